// One transfer for the benchmarks: engine_bench serves FILE in MODE
// (stopwait or raw) and headless Chromium receives it with a page that
// acknowledges (stopwait) or counts (raw) and discards the bytes.
// Prints the sender's result line. Run inside tests/netns-run.
import { spawn } from 'node:child_process';
import { statSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { launchBrowser } from '../tests/browser/helpers.mjs';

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
await page.evaluate(async ({ id, mode, size }) => {
  const pc = new RTCPeerConnection();
  pc.createDataChannel('probe');
  const channel = new Promise((r) => { pc.ondatachannel = (e) => e.channel.label === 'fileTransfer' && r(e.channel); });
  await pc.setLocalDescription(await pc.createOffer());
  const res = await fetch('/api/offer', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ transferID: id, sdp: pc.localDescription.sdp }) });
  const { clientID } = await res.json();
  for (;;) {
    const a = await fetch(`/api/answer/${clientID}`);
    if (a.status === 200) { await pc.setRemoteDescription({ type: 'answer', sdp: (await a.json()).sdp }); break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  const ch = await channel;
  ch.binaryType = 'arraybuffer';
  const decoder = new TextDecoder();
  await new Promise((resolve) => {
    let received = 0;
    ch.onclose = resolve;
    ch.onmessage = (e) => {
      if (mode === 'raw') {
        received += e.data.byteLength;
        if (received >= size) ch.send('done');
        return;
      }
      const head = decoder.decode(new Uint8Array(e.data, 0, Math.min(16, e.data.byteLength)));
      if (head.startsWith('META:')) ch.send(JSON.stringify({ type: 'ack', subject: 'meta' }));
      else if (head === 'EOF') ch.send(JSON.stringify({ type: 'ack', subject: 'eof' }));
      else if (head.startsWith('CHUNK:')) {
        const text = decoder.decode(e.data);
        const index = Number(text.slice(text.lastIndexOf(':') + 1, -1));
        ch.send(JSON.stringify({ type: 'ack', subject: 'chunk', chunkIndex: index }));
      }
    };
  });
}, { id, mode, size });
await exited;
await browser.close();
console.log(JSON.stringify(results[results.length - 1]));
