// Shared pieces of the browser tests: Debian's chromium driven by
// playwright-core, and the development signaling service on a free port.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'ottersend-browser-'));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
}

// Starts a program and resolves once a line of its standard output matches.
export function startProcess(cmd, args, ready, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const started = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(ready);
      if (m) resolve(m);
    });
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}: ${err}`)));
  });
  return {
    child, started,
    output: () => out,
    errors: () => err,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on('exit', (code) => resolve(code));
      child.kill('SIGTERM');
    }),
  };
}

export async function startSignal(dir) {
  const bin = process.env.OTTERSEND_SIGNAL;
  if (!bin) throw new Error('OTTERSEND_SIGNAL names the ottersend-signal binary');
  const proc = startProcess(bin, ['--listen', '127.0.0.1:0', '--db', join(dir, 'signal.db')], /^listening (http\S+)$/m);
  const [, url] = await proc.started;
  return { ...proc, url };
}

// Starts `ottersend-cli` with a settings file tuned for tests (no STUN
// servers, fast polling) merged with `settings`, and loopback ICE.
export async function startCli(dir, server, args, settings = {}) {
  const { mkdirSync, writeFileSync } = await import('node:fs');
  const cfg = join(dir, 'cfg');
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, 'settings.json'), JSON.stringify({
    HostID: 'test-host', PollingPeriod: 200e6, ICEConnectionTimeout: 30e9, GatheringTimeout: 5e9,
    BufferSize: 32768, ICEServersList: [], ...settings,
  }));
  const bin = process.env.OTTERSEND_CLI;
  if (!bin) throw new Error('OTTERSEND_CLI names the ottersend-cli binary');
  return startProcess(bin, ['--config-dir', cfg, '--server', server, ...args], /^(\S+) (http\S+)$/m,
    { OTTERSEND_ICE_LOOPBACK: '1' });
}

// Opens a share's link, clicks Download and waits for the page to finish.
// Returns the page's final state, message, checksum and the saved bytes.
export async function downloadWithPage(browser, url, { timeout = 120_000 } = {}) {
  const { readFileSync } = await import('node:fs');
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  try {
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    const downloaded = page.waitForEvent('download', { timeout }).catch(() => null);
    await page.click('#download');
    await page.waitForFunction(
      () => ['done', 'failed', 'mismatch', 'unknown', 'offline'].includes(document.body.dataset.state), null, { timeout });
    const state = await page.evaluate(() => document.body.dataset.state);
    const message = await page.textContent('#message');
    const checksum = await page.evaluate(() => document.body.dataset.checksum || '');
    let bytes = null;
    if (state === 'done' || state === 'mismatch') {
      const d = await downloaded;
      if (d) bytes = readFileSync(await d.path());
    }
    return { state, message, checksum, bytes };
  } finally {
    await context.close();
  }
}

export async function blake2b256Hex(bytes) {
  const { blake2b } = await import('@noble/hashes/blake2');
  const { bytesToHex } = await import('@noble/hashes/utils');
  return bytesToHex(blake2b(bytes, { dkLen: 32 }));
}

export async function waitFor(predicate, { timeout = 30_000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Connects a scripted receiver (a page of the test's own, not the download
// page) to a share and runs `behavior` on its "fileTransfer" channel. The
// behavior gets (channel, events, ack) and resolves with anything; `events`
// lists what arrived: "META", "CHUNK:<index>", "EOF", "OTHER".
export async function scriptedReceiver(browser, signalURL, transferID, behavior) {
  const page = await browser.newPage();
  try {
    // A page of the service's origin without the download page's script policy.
    await page.goto(`${signalURL}/api/shares/${transferID}`);
    return await page.evaluate(async ({ transferID, behavior }) => {
      const pc = new RTCPeerConnection();
      pc.createDataChannel('probe');
      const channel = new Promise((resolve) => {
        pc.ondatachannel = (e) => { if (e.channel.label === 'fileTransfer') resolve(e.channel); };
      });
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') return r();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
        setTimeout(r, 2000);
      });
      const res = await fetch('/api/offer', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ transferID, sdp: pc.localDescription.sdp }),
      });
      const { clientID } = await res.json();
      for (;;) {
        const a = await fetch(`/api/answer/${clientID}`);
        if (a.status === 200) {
          await pc.setRemoteDescription({ type: 'answer', sdp: (await a.json()).sdp });
          break;
        }
        await new Promise((r) => setTimeout(r, 200));
      }
      const ch = await channel;
      ch.binaryType = 'arraybuffer';
      const events = [];
      const listeners = [];
      const decoder = new TextDecoder();
      ch.onmessage = (e) => {
        const text = typeof e.data === 'string' ? e.data : decoder.decode(e.data);
        let ev = 'OTHER';
        if (text.startsWith('META:')) ev = 'META';
        else if (text.startsWith('CHUNK:')) ev = `CHUNK:${JSON.parse(text.slice(6)).index}`;
        else if (text === 'EOF') ev = 'EOF';
        events.push(ev);
        for (const l of listeners) l(ev);
      };
      const closed = new Promise((r) => { ch.onclose = () => r(true); });
      const next = (pred) => new Promise((r) => {
        listeners.push((ev) => pred(ev) && r(ev));
      });
      const ack = (obj) => ch.send(JSON.stringify(obj));
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      if (ch.readyState !== 'open') await new Promise((r) => { ch.onopen = r; });
      // eslint-disable-next-line no-new-func
      const run = new Function('ch', 'events', 'ack', 'next', 'closed', 'sleep', `return (${behavior})(ch, events, ack, next, closed, sleep);`);
      const result = await run(ch, events, ack, next, closed, sleep);
      const wasClosed = await Promise.race([closed, sleep(5000).then(() => false)]);
      pc.close();
      return { result, events, closed: wasClosed };
    }, { transferID, behavior: behavior.toString() });
  } finally {
    await page.close();
  }
}
