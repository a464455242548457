// Transfers across the emulated link of bench/run's round-trip section: two
// network namespaces made by rtt-link, the sender in one (address
// 10.99.0.1), headless Chromium receivers in the other. Node stays outside
// both and drives each Chromium over its pipe; the browser itself is started
// through a small wrapper that enters the namespace. Not a test: it prints
// one JSON line of figures.
//
//   node bench/rtt.mjs engine BENCH FILE WINDOW RECEIVERS [text]
//       engine_bench serves FILE in the sender namespace (its in-process
//       signaling service listens on the sender's address, so signaling
//       crosses the link too). RECEIVERS pages, each in a browsing context of
//       its own in one Chromium, download it at once with the download page's
//       receiver, which checks the file and keeps none of it; the meta
//       acknowledgement asks for WINDOW chunks in flight and for chunks as
//       bytes, as the download page does (0: asks for neither, which is
//       stop-and-wait with base64 chunks; `text`: a window, base64 chunks). Prints the sender's result line plus, per
//       page, the time from META to EOF as the page saw it.
//   node bench/rtt.mjs reference BYTES
//       the reference: a data channel between a Chromium page in each
//       namespace, BYTES sent as 64 KiB binary messages, as many in flight as
//       the buffer allows (refilled below 256 KiB, paused above 1 MiB); the
//       receiver counts bytes and answers "done" when all arrived. Timed at
//       the sender from the first message to that answer.
//   node bench/rtt.mjs table RESULTS
//       prints bench/run's table from RESULTS, one JSON line per
//       measurement: {"rtt", "kind", "load", "result", "link"} where kind
//       is page-chromium, page-firefox, page-four (four Chromium pages at
//       once), windowed, stopwait, stopwait16 (16 MiB), reference or four, load
//       the machine's 1-minute load average when it began, result what the
//       commands above printed and link delayline's counters for the
//       sender-to-receiver direction during that measurement (out_bytes,
//       queue_drops) with the UDP datagrams dropped for full socket buffers
//       in each namespace (socket_drops_rcv, socket_drops_snd).
//
// Environment: RTT_SND_NS, RTT_RCV_NS (namespace names, default snd and rcv),
// RTT_SND_ADDR (default 10.99.0.1).
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { receiveWithPageReceiver } from './page_receiver.mjs';

const sndNS = process.env.RTT_SND_NS || 'snd';
const rcvNS = process.env.RTT_RCV_NS || 'rcv';
const sndAddr = process.env.RTT_SND_ADDR || '10.99.0.1';
// Nothing here should take this long; a stuck transfer ends the run.
const deadlineMs = 600_000;

const dir = mkdtempSync(join(tmpdir(), 'ottersend-rtt-'));
const cleanups = [() => rmSync(dir, { recursive: true, force: true })];
async function cleanup() {
  while (cleanups.length) {
    try { await cleanups.pop()(); } catch { /* keep cleaning */ }
  }
}
const watchdog = setTimeout(async () => {
  console.error('rtt.mjs: no result in time');
  await cleanup();
  process.exit(1);
}, deadlineMs);

// Chromium in namespace `ns`: playwright-core starts the wrapper, which
// becomes Chromium in that namespace (same process, same pipes).
async function launchIn(ns) {
  const wrapper = join(dir, `chromium-${ns}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  const browser = await chromium.launch({
    executablePath: wrapper,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  cleanups.push(() => browser.close());
  return browser;
}

// The receiver: the download page's own, counting the bytes and keeping
// none (bench/page_receiver.mjs). Window 0 asks for stop-and-wait.
function receive(page, { id, window, binary }) {
  return receiveWithPageReceiver(page, { id, window: Math.max(window, 1), binary });
}

async function engine(bench, file, window, receivers, binary) {
  const child = spawn('ip', ['netns', 'exec', sndNS, 'env', `OTTERSEND_BENCH_HOST=${sndAddr}`, bench,
    'serve', file, 'stopwait', String(receivers)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  cleanups.push(async () => { if (child.exitCode === null) { child.kill('SIGTERM'); await exited; } });
  const lines = [];
  const first = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => { lines.push(JSON.parse(l)); if (lines.length === 1) resolve(lines[0]); });
    child.on('exit', (code) => reject(new Error(`engine_bench exited with ${code}`)));
  });
  const { url, id } = await first;
  const origin = new URL(url).origin;

  const browser = await launchIn(rcvNS);
  // A context each: separate renderer processes, as separate visitors have.
  const pages = [];
  for (let i = 0; i < receivers; i++) {
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${origin}/api/shares/${id}`);
    pages.push(page);
  }
  const seen = await Promise.all(pages.map((page) => receive(page, { id, window, binary })));
  const code = await exited;
  if (code !== 0) throw new Error(`engine_bench exited with ${code}`);
  return { ...lines[lines.length - 1], window, binary, pages: seen };
}

async function reference(bytes, lanes = 1) {
  const [sender, receiver] = await Promise.all([launchIn(sndNS), launchIn(rcvNS)]);
  const [a, b] = await Promise.all([sender.newPage(), receiver.newPage()]);
  const offers = await a.evaluate(async (lanes) => {
    const gathered = (pc) => new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
    });
    window.pcs = [];
    window.dcs = [];
    const offers = [];
    for (let i = 0; i < lanes; i++) {
      const pc = new RTCPeerConnection();
      const dc = pc.createDataChannel('reference');
      dc.opened = new Promise((r) => { dc.onopen = r; });
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      window.pcs.push(pc);
      window.dcs.push(dc);
      offers.push(pc.localDescription.sdp);
    }
    return offers;
  }, lanes);
  const answers = await b.evaluate(async ({ offers, bytes }) => {
    let received = 0;
    const answers = [];
    window.pcs = [];
    for (const offer of offers) {
      const pc = new RTCPeerConnection();
      window.pcs.push(pc);
      pc.ondatachannel = (e) => {
        const ch = e.channel;
        ch.binaryType = 'arraybuffer';
        ch.onmessage = (m) => {
          received += m.data.byteLength;
          if (received >= bytes) ch.send('done');
        };
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') return r();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
      });
      answers.push(pc.localDescription.sdp);
    }
    return answers;
  }, { offers, bytes });
  const seconds = await a.evaluate(async ({ answers, bytes }) => {
    for (let i = 0; i < answers.length; i++) await window.pcs[i].setRemoteDescription({ type: 'answer', sdp: answers[i] });
    await Promise.all(window.dcs.map((dc) => dc.opened));
    const done = new Promise((r) => { for (const dc of window.dcs) dc.onmessage = (m) => m.data === 'done' && r(); });
    const message = new Uint8Array(64 * 1024);
    crypto.getRandomValues(message);
    for (const dc of window.dcs) dc.bufferedAmountLowThreshold = 256 * 1024;
    const t0 = performance.now();
    let sent = 0;
    // Each message goes to the lane with the least buffered; when every
    // lane holds more than 1 MiB, the first to drain is waited for.
    while (sent < bytes) {
      let dc = window.dcs.reduce((a, b) => (b.bufferedAmount < a.bufferedAmount ? b : a));
      if (dc.bufferedAmount > 1024 * 1024) {
        dc = await new Promise((r) => { for (const c of window.dcs) c.onbufferedamountlow = () => r(c); });
        for (const c of window.dcs) c.onbufferedamountlow = null;
      }
      const n = Math.min(message.length, bytes - sent);
      dc.send(n === message.length ? message : message.subarray(0, n));
      sent += n;
    }
    await done;
    return (performance.now() - t0) / 1000;
  }, { answers, bytes });
  return { mode: 'reference', bytes, lanes, seconds: +seconds.toFixed(3) };
}

// MB/s (10^6 bytes) of one result, and the median of several.
const rate = (r) => r.bytes / 1e6 / r.seconds;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function table(file) {
  const runs = readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const of = (rtt, kind) => runs.filter((r) => r.rtt === rtt && r.kind === kind);
  const rtts = [...new Set(runs.map((r) => r.rtt))].sort((a, b) => a - b);
  const mbs = (rtt, kind) => {
    const xs = of(rtt, kind).map((r) => rate(r.result));
    return xs.length ? median(xs) : NaN;
  };
  const spread = (rtt, kind) => {
    const xs = of(rtt, kind).map((r) => rate(r.result));
    if (!xs.length) return 'n/a';
    const m = median(xs).toFixed(2);
    return xs.length === 1 ? m : `${m} (${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)})`;
  };
  const x = (v) => (Number.isFinite(v) ? `${v.toFixed(2)}×` : 'n/a');
  // Sender CPU per MB of file sent, and RSS growth, over the engine's runs.
  const cpuPerMB = (rs) => (rs.length ? median(rs.map((r) => r.result.cpu_seconds / (r.result.bytes / 1e6))) : NaN);
  const rssMiB = (rs) => (rs.length ? Math.max(...rs.map((r) => r.result.rss_growth_kib)) / 1024 : NaN);
  // Link use: bytes that left delayline towards the receiver per byte of
  // file, and packets dropped at its full queue.
  const wire = (rs) => (rs.length ? median(rs.map((r) => r.link.out_bytes / (r.result.bytes))).toFixed(2) : 'n/a');
  const drops = (rs) => (rs.length ? String(median(rs.map((r) => r.link.queue_drops))) : 'n/a');
  const sockets = (rs) => (rs.length
    ? `${median(rs.map((r) => r.link.socket_drops_rcv ?? 0))}+${median(rs.map((r) => r.link.socket_drops_snd ?? 0))}` : 'n/a');
  const n = Math.max(...runs.map((r) => runs.filter((q) => q.rtt === r.rtt && q.kind === r.kind).length));

  // What a receiver gets: the download page saving and checking 16 MiB.
  if (runs.some((r) => r.kind.startsWith('page-') || r.kind.startsWith('large-'))) {
    const perMB = (key) => (rs) => (rs.length ? median(rs.map((r) => r.result[key] / (r.result.bytes / 1e6))) : NaN);
    const browserCpu = perMB('browser_cpu_seconds');
    // The sending app's (ottersend-cli's) CPU over the same download.
    const senderCpu = perMB('sender_cpu_seconds');
    const rows = [['round trip', 'Chromium page', 'Firefox page', 'reference', 'Chr/ref', 'Ffx/ref', 'Ffx/Chr',
      'Chr/its 0 ms', 'Ffx/its 0 ms', 'browser CPU s/MB (Chr, Ffx)', 'sender CPU s/MB (Chr, Ffx)']];
    for (const rtt of rtts) {
      const c = mbs(rtt, 'page-chromium');
      const f = mbs(rtt, 'page-firefox');
      const ref = mbs(rtt, 'reference');
      rows.push([`${rtt} ms`, spread(rtt, 'page-chromium'), spread(rtt, 'page-firefox'), spread(rtt, 'reference'),
        x(c / ref), x(f / ref), x(f / c), x(c / mbs(0, 'page-chromium')), x(f / mbs(0, 'page-firefox')),
        `${browserCpu(of(rtt, 'page-chromium')).toFixed(3)}, ${browserCpu(of(rtt, 'page-firefox')).toFixed(3)}`,
        `${senderCpu(of(rtt, 'page-chromium')).toFixed(4)}, ${senderCpu(of(rtt, 'page-firefox')).toFixed(4)}`]);
    }
    const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
    console.log(`the download page saving the file, MB/s, median of ${n} run(s) (min–max), 16 MiB; `
      + 'reference: a raw Chromium-to-Chromium data channel');
    for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd());
    if (runs.some((r) => r.kind === 'page-four')) {
      console.log('four Chromium pages at once, MB/s together: ' + rtts.filter((rtt) => of(rtt, 'page-four').length)
        .map((rtt) => `${rtt} ms ${spread(rtt, 'page-four')} (${x(mbs(rtt, 'page-four') / mbs(0, 'page-four'))} of 0 ms, `
          + `browser CPU ${browserCpu(of(rtt, 'page-four')).toFixed(3)} s/MB, losses ${wire(of(rtt, 'page-four'))} / `
          + `${drops(of(rtt, 'page-four'))} / ${sockets(of(rtt, 'page-four'))})`).join('; '));
    }
    if (runs.some((r) => r.kind.startsWith('large-'))) {
      const large = [['round trip', 'Chromium page', 'Firefox page', 'Ffx/Chr', 'Chr/its 0 ms', 'Ffx/its 0 ms',
        'browser CPU s/MB (Chr, Ffx)', 'sender CPU s/MB (Chr, Ffx)']];
      for (const rtt of rtts.filter((r) => of(r, 'large-chromium').length || of(r, 'large-firefox').length)) {
        const c = mbs(rtt, 'large-chromium');
        const f = mbs(rtt, 'large-firefox');
        large.push([`${rtt} ms`, spread(rtt, 'large-chromium'), spread(rtt, 'large-firefox'), x(f / c),
          x(c / mbs(0, 'large-chromium')), x(f / mbs(0, 'large-firefox')),
          `${browserCpu(of(rtt, 'large-chromium')).toFixed(3)}, ${browserCpu(of(rtt, 'large-firefox')).toFixed(3)}`,
          `${senderCpu(of(rtt, 'large-chromium')).toFixed(4)}, ${senderCpu(of(rtt, 'large-firefox')).toFixed(4)}`]);
      }
      const size = runs.find((r) => r.kind.startsWith('large-')).result.size;
      const w = large[0].map((_, i) => Math.max(...large.map((r) => r[i].length)));
      console.log(`the same page with ${size / 1048576} MiB, MB/s, median of ${n} run(s) (min–max): `
        + 'set-up and the data channel\'s start a smaller part of the time');
      for (const r of large) console.log(r.map((c, i) => c.padEnd(w[i])).join('  ').trimEnd());
    }
    const setup = (rs) => (rs.length && rs.every((r) => r.result.setup_seconds !== undefined)
      ? median(rs.map((r) => r.result.setup_seconds)).toFixed(2) : 'n/a');
    console.log('  set-up, click to the file\'s announcement, s (median; Chr, Ffx): ' + rtts.map((rtt) =>
      `${rtt} ms ${setup(of(rtt, 'page-chromium'))}, ${setup(of(rtt, 'page-firefox'))}`).join('; '));
    const unsaved = runs.filter((r) => (r.kind.startsWith('page-') || r.kind.startsWith('large-')) && !r.result.saved_equal).length;
    if (unsaved) console.log(`${unsaved} page run(s) saved a file that differs from the shared one`);
    console.log('  losses (link bytes per file byte / queue drops / socket drops rcv+snd): ' + rtts.map((rtt) =>
      `${rtt} ms: Chr ${wire(of(rtt, 'page-chromium'))} / ${drops(of(rtt, 'page-chromium'))} / ${sockets(of(rtt, 'page-chromium'))}, `
      + `Ffx ${wire(of(rtt, 'page-firefox'))} / ${drops(of(rtt, 'page-firefox'))} / ${sockets(of(rtt, 'page-firefox'))}`).join('; '));
    console.log('');
  }
  if (!runs.some((r) => ['windowed', 'stopwait', 'four'].includes(r.kind))) return;
  console.log(`the engine alone: MB/s, median of ${n} run(s) (min–max); windowed and reference move 16 MiB, stop-and-wait 2 MiB`);
  const rows = [['round trip', 'windowed (32)', 'stop-and-wait', 'reference', 'win/ref', 'win/s&w', 'CPU s/MB', 'RSS MiB']];
  for (const rtt of rtts) {
    const w = of(rtt, 'windowed');
    rows.push([`${rtt} ms`, spread(rtt, 'windowed'), spread(rtt, 'stopwait'), spread(rtt, 'reference'),
      x(mbs(rtt, 'windowed') / mbs(rtt, 'reference')), x(mbs(rtt, 'windowed') / mbs(rtt, 'stopwait')),
      cpuPerMB(w).toFixed(4), rssMiB(w).toFixed(1)]);
  }
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd());

  console.log('losses, median per run: bytes the link carried to the receiver per file byte / packets dropped at its '
    + 'full queue / datagrams dropped at full socket buffers in the receiver+sender namespace');
  for (const rtt of rtts) {
    const part = (kind) => `${kind} ${wire(of(rtt, kind))} / ${drops(of(rtt, kind))} / ${sockets(of(rtt, kind))}`;
    console.log(`  ${rtt} ms: ${['windowed', 'stopwait', 'reference'].map(part).join('   ')}`);
  }

  const ratio = (rtt) => x(mbs(rtt, 'windowed') / mbs(rtt, 'reference'));
  console.log(`windowed vs reference: ${[50, 100].map((r) => `${ratio(r)} at ${r} ms`).join(', ')} (target >= 0.90)`);
  console.log(`windowed vs stop-and-wait: ${rtts.map((r) => `${x(mbs(r, 'windowed') / mbs(r, 'stopwait'))} at ${r} ms`).join(', ')} (target >= 8)`);
  for (const rtt of rtts) {
    const four = of(rtt, 'four');
    if (!four.length) continue;
    const agg = mbs(rtt, 'four');
    const atZero = rtt !== 0 && of(0, 'four').length ? `, ${x(agg / mbs(0, 'four'))} of four at 0 ms` : '';
    console.log(`4 receivers at ${rtt} ms: ${spread(rtt, 'four')} MB/s together vs ${mbs(rtt, 'windowed').toFixed(2)} MB/s alone: ` +
      `${x(agg / mbs(rtt, 'windowed'))} (target >= 2.5)${atZero}   losses ${wire(four)} / ${drops(four)} / ${sockets(four)}`);
    const last = four[Math.floor(four.length / 2)].result;
    console.log(`  one run's receivers started at ${last.starts.join(', ')} s and ended at ${last.ends.join(', ')} s`);
  }
  const engine = runs.filter((r) => ['windowed', 'stopwait', 'stopwait16', 'four'].includes(r.kind));
  const windowed = runs.filter((r) => r.kind === 'windowed');
  console.log(`sender CPU: ${cpuPerMB(windowed).toFixed(4)} s per MB (windowed, one receiver), ` +
    `${cpuPerMB(runs.filter((r) => r.kind === 'four')).toFixed(4)} s per MB (4 receivers)`);
  if (of(0, 'stopwait16').length)
    console.log(`sender CPU at 0 ms, 16 MiB: windowed ${cpuPerMB(of(0, 'windowed')).toFixed(4)} s per MB, ` +
      `stop-and-wait ${cpuPerMB(of(0, 'stopwait16')).toFixed(4)} s per MB (target: windowed no more)`);
  console.log(`sender RSS growth: at most ${rssMiB(engine).toFixed(1)} MiB in any run ` +
    `(${rssMiB(windowed).toFixed(1)} MiB with one receiver, ${rssMiB(runs.filter((r) => r.kind === 'four')).toFixed(1)} MiB with 4)`);
  const loads = runs.map((r) => r.load).filter((l) => typeof l === 'number');
  if (loads.length)
    console.log(`machine load (1-minute average as each measurement began): median ${median(loads).toFixed(2)}, ` +
      `${Math.min(...loads).toFixed(2)}–${Math.max(...loads).toFixed(2)}`);
}

try {
  const [what, ...args] = process.argv.slice(2);
  let result;
  if (what === 'engine' && (args.length === 4 || (args.length === 5 && args[4] === 'text')))
    result = await engine(args[0], args[1], Number(args[2]), Number(args[3]), Number(args[2]) > 0 && args.length === 4);
  else if (what === 'reference' && (args.length === 1 || args.length === 2))
    result = await reference(Number(args[0]), Number(args[1] || 1));
  else if (what === 'table' && args.length === 1) table(args[0]);
  else {
    console.error('usage: node bench/rtt.mjs engine BENCH FILE WINDOW RECEIVERS [text] | reference BYTES [LANES] | table RESULTS');
    process.exitCode = 2;
  }
  if (result) console.log(JSON.stringify(result));
} catch (e) {
  console.error(`rtt.mjs: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  clearTimeout(watchdog);
  await cleanup();
}
