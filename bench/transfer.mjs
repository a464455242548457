// One transfer for the benchmarks: engine_bench serves FILE in MODE
// (stopwait or raw) and headless Chromium receives it: with the download
// page's receiver asking for stop-and-wait (which checks the file and keeps
// none of it), or (raw: no protocol, the bytes alone) counting the bytes.
// Prints the sender's result line. Run inside tests/netns-run.
import { spawn } from 'node:child_process';
import { statSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { launchBrowser } from '../tests/browser/helpers.mjs';
import { openChannel, receiveWithPageReceiver } from './page_receiver.mjs';

const [bench, file, mode] = process.argv.slice(2);
const size = statSync(file).size;
const child = spawn(bench, ['serve', file, mode], {
  env: { ...process.env, OTTERSEND_ICE_LOOPBACK: '1' }, stdio: ['ignore', 'pipe', 'inherit'],
});
const exited = new Promise((r) => child.on('exit', r));
const lines = createInterface({ input: child.stdout });
const results = [];
const first = new Promise((resolve) => lines.on('line', (l) => { results.push(JSON.parse(l)); if (results.length === 1) resolve(results[0]); }));
const { url, id } = await first;
const origin = new URL(url).origin;

const browser = await launchBrowser();
const page = await browser.newPage();
await page.goto(`${origin}/api/shares/${id}`);
if (mode === 'raw') {
  await openChannel(page, id);
  await page.evaluate(async (size) => {
    const ch = window.benchChannel;
    await new Promise((resolve) => {
      let received = window.benchBacklog.reduce((n, d) => n + d.byteLength, 0);
      ch.onclose = resolve;
      ch.onmessage = (e) => {
        received += e.data.byteLength;
        if (received >= size) ch.send('done');
      };
    });
  }, size);
} else {
  const got = await receiveWithPageReceiver(page, { id, window: 1, binary: false });
  if (!got.verified) throw new Error(`the file arrived but did not verify: ${JSON.stringify(got)}`);
}
await exited;
await browser.close();
console.log(JSON.stringify(results[results.length - 1]));
