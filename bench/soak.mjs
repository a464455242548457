// Soak: ottersend-cli serves one share to 200 receivers in a row, honest ones
// mixed with receivers that abort, vanish or fall silent; then 50 shares at
// once, each downloaded. Every honest download is verified. The sender's
// RSS, threads and open files are sampled along the way; a sanitizer build
// of the CLI (build-asan) reports through its log, which is checked at the
// end. Prints one JSON line. Not a test: nothing passes or fails.
//
//   tests/netns-run node bench/soak.mjs CLI SIGNAL [RECEIVERS] [SHARES]
// with CLI and SIGNAL absolute paths or relative to the working directory.
import { randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import {
  blake2b256Hex, downloadWithPage, launchBrowser, scriptedReceiver, startCli, startSignal, tempDir, waitFor,
} from '../tests/browser/helpers.mjs';

const [cliArg, signalArg, receivers = '200', shareCount = '50'] = process.argv.slice(2);
const cliBin = resolve(cliArg);
const signalBin = resolve(signalArg);
process.env.OTTERSEND_CLI = cliBin;
process.env.OTTERSEND_SIGNAL = signalBin;

function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { rssMiB: +(field('VmRSS') / 1024).toFixed(1), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}

const dir = tempDir();
const signal = await startSignal(dir.path);
const browser = await launchBrowser();
const settings = { ICEConnectionTimeout: 10e9 };
const report = { receivers: Number(receivers), shares: Number(shareCount), kinds: {}, samples: {} };
let failures = 0;

try {
  // ---- one share, receivers in a row ----
  const file = join(dir.path, 'soak.bin');
  writeFileSync(file, randomBytes(4 << 20));
  const want = readFileSync(file);
  const wantHash = await blake2b256Hex(want);
  const cli = await startCli(join(dir.path, 'one'), signal.url, ['share', file], settings);
  const [, id, url] = await cli.started;
  const pid = cli.child.pid;
  report.samples.armed = sample(pid);

  const kinds = ['honest', 'honest', 'honest', 'honest', 'honest', 'honest', 'abort', 'vanish', 'silent', 'garbage'];
  const background = [];
  const silentRunning = () => background.length;
  for (let i = 0; i < Number(receivers); i++) {
    const kind = kinds[Math.floor(Math.random() * kinds.length)];
    report.kinds[kind] = (report.kinds[kind] || 0) + 1;
    if (kind === 'honest') {
      const got = await downloadWithPage(browser, url);
      if (got.state !== 'done' || got.checksum !== wantHash || !got.bytes || Buffer.compare(got.bytes, want) !== 0) {
        failures++;
        console.error(`receiver ${i}: ${got.state} ${got.message}`);
      }
    } else if (kind === 'abort') {
      await scriptedReceiver(browser, signal.url, id, async (ch, events, ack, next) => {
        await next((e) => e === 'META');
        ack({ type: 'ack', subject: 'meta', window: 8 });
        await next((e) => e === 'CHUNK:5');
        ch.close();
      });
    } else if (kind === 'garbage') {
      await scriptedReceiver(browser, signal.url, id, async (ch, events, ack, next) => {
        await next((e) => e === 'META');
        for (let k = 0; k < 100; k++) ch.send(k % 2 ? 'x'.repeat(70_000) : '{"type":"ack","subject":"chunk","chunkIndex":7}');
        ch.close();
      });
    } else if (kind === 'silent') {
      // Falls silent after the first chunk; the sender's idle limit ends it.
      // Runs alongside the next receivers.
      if (silentRunning() < 4) {
        const p = scriptedReceiver(browser, signal.url, id, async (ch, events, ack, next, closed) => {
          await next((e) => e === 'META');
          ack({ type: 'ack', subject: 'meta' });
          await next((e) => e === 'CHUNK:1');
          return closed;
        }).finally(() => background.splice(background.indexOf(p), 1));
        background.push(p);
      }
    } else {
      // Vanishes mid-transfer: the tab goes without closing the channel.
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(url);
      await page.waitForFunction(() => document.body.dataset.state === 'ready');
      await page.click('#download');
      await page.waitForFunction(() => document.body.dataset.state === 'receiving', null, { timeout: 60_000 })
        .catch(() => {});
      await context.close();
    }
    if ((i + 1) % 50 === 0 || i === 19) report.samples[`after${i + 1}`] = sample(pid);
  }
  await Promise.all(background);
  // Every session ended (idle limit, ICE timeout): the sender is back at rest.
  await new Promise((r) => setTimeout(r, 15_000));
  report.samples.afterReceivers = sample(pid);
  report.failedHonest = failures;
  report.downloadsCounted = await waitFor(() => {
    const list = JSON.parse(readFileSync(join(dir.path, 'one', 'cfg', 'transfers.json'), 'utf8'));
    return list[0].downloads;
  });
  const code = await cli.stop();
  report.sanitizerReports = (cli.errors().match(/ERROR: (Address|Leak|Thread)Sanitizer|runtime error:/g) || []).length;
  report.exitCode = code;

  // ---- many shares at once ----
  const files = Array.from({ length: Number(shareCount) }, (_, i) => {
    const f = join(dir.path, `many-${i}.bin`);
    writeFileSync(f, randomBytes(256 * 1024 + i));
    return f;
  });
  const many = await startCli(join(dir.path, 'many'), signal.url, ['share', ...files], settings);
  await waitFor(() => many.output().trim().split('\n').length === files.length, { timeout: 120_000 });
  const links = many.output().trim().split('\n').map((l) => l.split(' ')[1]);
  report.samples.manyArmed = sample(many.child.pid);
  // Eight receivers at a time.
  let next = 0;
  let manyFailed = 0;
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (next < links.length) {
      const i = next++;
      const got = await downloadWithPage(browser, links[i]);
      if (got.state !== 'done' || !got.bytes || Buffer.compare(got.bytes, readFileSync(files[i])) !== 0) manyFailed++;
    }
  }));
  await new Promise((r) => setTimeout(r, 5_000));
  report.samples.manyAfter = sample(many.child.pid);
  report.failedMany = manyFailed;
  await many.stop();
  report.sanitizerReports += (many.errors().match(/ERROR: (Address|Leak|Thread)Sanitizer|runtime error:/g) || []).length;
} finally {
  await browser.close();
  await signal.stop();
  dir.remove();
}
console.log(JSON.stringify(report));
