// The download page receiving a large file from ottersend-cli, in headless
// Chromium and in Firefox ESR: the browser's memory (PSS of all its
// processes) before the download and at its peak during it, the rate, and
// whether the saved file equals the shared one. Prints one JSON line per
// browser. Run inside tests/netns-run:
//   node bench/receive.mjs SIGNAL CLI FILE
// RECEIVE_BROWSERS=chromium (or firefox) measures one browser only;
// RECEIVE_PAGES=N has N Chromium pages (a context each) download the file at
// once, timed from the clicks to the last verified file, bytes counted for
// all; RECEIVE_TRACE=1 prints each browser process's PSS every 5 seconds;
// RECEIVE_SCREENSHOT=DIR saves the finished page as DIR/chromium.png or
// DIR/firefox.png, to see what its receiver saw; RECEIVE_SILENT_STUN=1 gives
// the sender two STUN servers on loopback, one that answers and one that
// never does (in one namespace only, not across an emulated link);
// RECEIVE_READ_MS=N has the reader look at the ready page for N ms before
// clicking (default 0, at once; the page connects to the sender meanwhile).
//
// Across bench/run's emulated link: run in the receivers' namespace, with
// RECEIVE_SND_NS naming the sender's namespace (the service and the CLI run
// there), RECEIVE_LISTEN=0.0.0.0:0 and RECEIVE_LINK_HOST the sender's
// address on the link, which the receivers' links name. Each line also gives the bytes, the seconds from the click to
// the verified file, and the CPU seconds the browser's processes, and the
// sending CLI, spent in that time.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import {
  launchBrowser, launchFirefox, startCli, startSignal, startStunServer, tempDir, waitFor,
} from '../tests/browser/helpers.mjs';

const [signalBin, cliBin, file] = process.argv.slice(2);
const dir = tempDir();
// A program that runs `bin` in the sender's namespace, when there is one.
function inSenderNamespace(bin) {
  const ns = process.env.RECEIVE_SND_NS;
  if (!ns) return bin;
  const wrapper = join(dir.path, `in-${ns}-${basename(bin)}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} ${bin} "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}
process.env.OTTERSEND_SIGNAL = inSenderNamespace(signalBin);
process.env.OTTERSEND_CLI = inSenderNamespace(cliBin);
const size = statSync(file).size;
const b2 = (path) => execFileSync('b2sum', ['-l', '256', path]).toString().split(' ')[0];
const want = b2(file);

// The processes below `root`, but for those below `exclude`.
function descendants(root, exclude) {
  const parent = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      parent.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const below = (pid, top) => {
    for (let p = pid; p > 1; p = parent.get(p)) if (p === top) return true;
    return false;
  };
  return [...parent.keys()].filter((p) => p !== root && below(p, root) && !exclude.some((x) => below(p, x)));
}

function pssMiB(pids) {
  let kib = 0;
  for (const pid of pids) {
    try {
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
      if (m) kib += Number(m[1]);
    } catch { /* gone */ }
  }
  return kib / 1024;
}

const signal = await startSignal(dir.path, process.env.RECEIVE_LISTEN ? ['--listen', process.env.RECEIVE_LISTEN] : []);
// The service listens on every address of the sender's namespace: the CLI
// reaches it on loopback (the only place it accepts plain http), receivers
// at RECEIVE_LINK_HOST.
const stun = process.env.RECEIVE_SILENT_STUN ? [await startStunServer(true), await startStunServer(false)] : [];
// The app's own polling period and gathering limit, as a user's app has
// them: its polls wait at the service for a receiver, so the period does not
// set how soon one is answered. Through a link (RECEIVE_LINK_HOST) it also
// gathers as a user's app does, without candidates on loopback (with them
// Chromium's set-up at 0 ms took 0.14 s instead of 0.08, Firefox's 0.09
// instead of 0.03). Alone in a namespace, loopback is the only way in.
const cli = await startCli(join(dir.path, 'work'), signal.url.replace('//0.0.0.0:', '//127.0.0.1:'), ['share', file],
  { PollingPeriod: 2e9, GatheringTimeout: 10e9, ...(stun.length ? { ICEServersList: [{ URLs: stun.map((s) => s.url) }] } : {}) },
  { OTTERSEND_ICE_LOOPBACK: process.env.RECEIVE_LINK_HOST ? '0' : '1' });
const link = new URL((await cli.started)[2]);
const sharedAt = Date.now();
if (process.env.RECEIVE_LINK_HOST) link.hostname = process.env.RECEIVE_LINK_HOST;
const url = link.href;
// The checksum is computed after the link is given: wait for it.
await waitFor(() => {
  const t = JSON.parse(readFileSync(join(dir.path, 'work', 'cfg', 'transfers.json'), 'utf8'));
  return t[0]?.fileChecksum;
}, { timeout: 300_000, interval: 500 });
// A receiver opens the link some time after it was made, once the app
// polls: its first poll comes a period after the share was made.
await new Promise((r) => setTimeout(r, Math.max(0, sharedAt + 2500 - Date.now())));
const ours = [signal.child.pid, cli.child.pid];
const browserMemory = () => pssMiB(descendants(process.pid, ours));

// CPU seconds the processes have spent so far (user and system).
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch { /* gone */ }
  }
  return ticks / 100;  // USER_HZ
}
const browserCpu = () => cpuSeconds(descendants(process.pid, ours));
// The same by kind of process (Chromium's --type and --utility-sub-type,
// Firefox's -contentproc kind), to say where the time went.
function cpuByKind() {
  const kinds = {};
  for (const pid of descendants(process.pid, ours)) {
    let kind = 'main';
    try {
      // Chromium rewrites its command line into one string.
      const line = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
      const type = line.match(/--type=(\S+)/)?.[1];
      const sub = line.match(/--utility-sub-type=(\S+)/)?.[1].split('.').pop();
      if (type) kind = sub ? `${type}:${sub}` : type;
      else if (line.includes('-contentproc')) kind = `content:${line.split(' ').pop()}`;
      else if (!/chrom|firefox/.test(line.split(' ')[0])) continue;
    } catch { continue; }
    kinds[kind] = (kinds[kind] || 0) + cpuSeconds([pid]);
  }
  return kinds;
}

const pages = Number(process.env.RECEIVE_PAGES || 1);

async function measure(name, open) {
  let peak = 0;
  let before = 0;
  let sampler = null;
  let cpuBefore = 0;
  let cpu = 0;
  let senderBefore = 0;
  let sender = 0;
  let kindsBefore = {};
  let kinds = {};
  const started = { at: 0 };
  let seconds = 0;
  const { equal, setup } = await open({
    // When the page says the file is complete, before its context goes.
    atEnd: () => {
      seconds = (Date.now() - started.at) / 1000;
      cpu = browserCpu() - cpuBefore;
      sender = cpuSeconds([cli.child.pid]) - senderBefore;
      kinds = Object.fromEntries(Object.entries(cpuByKind())
        .map(([k, v]) => [k, Number((v - (kindsBefore[k] || 0)).toFixed(2))]).filter(([, v]) => v > 0));
    },
    beforeClick: async () => {
      before = browserMemory();
      cpuBefore = browserCpu();
      senderBefore = cpuSeconds([cli.child.pid]);
      kindsBefore = cpuByKind();
      started.at = Date.now();
      sampler = setInterval(() => {
        peak = Math.max(peak, browserMemory());
        if (process.env.RECEIVE_TRACE) {
          const pids = descendants(process.pid, ours);
          console.error(pids.map((p) => `${readFileSync(`/proc/${p}/comm`, 'utf8').trim()}:${Math.round(pssMiB([p]))}`).join(' '));
        }
      }, process.env.RECEIVE_TRACE ? 5000 : 250);
    },
  });
  clearInterval(sampler);
  console.log(JSON.stringify({
    browser: name, size, before_mib: Math.round(before), peak_mib: Math.round(peak),
    growth_mib: Math.round(peak - before), mb_per_s: Number((pages * size / 1e6 / seconds).toFixed(1)),
    saved_equal: equal, pages, bytes: pages * size, seconds: Number(seconds.toFixed(3)), setup_seconds: Number(setup.toFixed(3)),
    browser_cpu_seconds: Number(cpu.toFixed(2)),
    browser_cpu_by_process: kinds, sender_cpu_seconds: Number(sender.toFixed(2)),
  }));
}

// The page's own flow, with the click, in one page or several at once
// (`page` and `waitSaved`, which resolves to the saved file's path, one or a
// list); resolves once every saved file is whole.
async function receive(page, beforeClick, atEnd, waitSaved) {
  const all = [page].flat();
  await Promise.all(all.map((p) => p.goto(url)));
  const state = (p) => p.evaluate(() => document.body.dataset.state);
  await waitFor(async () => (await Promise.all(all.map(state))).every((s) => s === 'ready'));
  const readMs = Number(process.env.RECEIVE_READ_MS) || 0;
  if (readMs > 0) await new Promise((r) => setTimeout(r, readMs));
  await beforeClick();
  // Set-up, timed by the page's own clock: from the click to the file's
  // announcement (offer, answer, connection, META).
  await Promise.all(all.map((p) => p.evaluate(() => {
    window.benchClickedAt = performance.now();
    new MutationObserver(() => {
      if (document.body.dataset.state === 'receiving') window.benchAnnouncedAt ??= performance.now();
    }).observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
    document.getElementById('download').click();
  })));
  await waitFor(async () => (await Promise.all(all.map(state))).every((s) => ['done', 'failed', 'mismatch'].includes(s)),
    { timeout: 3_600_000, interval: 100 });
  atEnd();
  const setups = await Promise.all(all.map((p) => p.evaluate(() => (window.benchAnnouncedAt - window.benchClickedAt) / 1000)));
  for (const p of all) {
    const s = await state(p);
    if (s !== 'done') throw new Error(`the page ended ${s}: ${await p.evaluate(() => document.getElementById('message').textContent)}`);
  }
  if (process.env.RECEIVE_SCREENSHOT) {
    const engine = (await all[0].evaluate(() => navigator.userAgent)).includes('Firefox/') ? 'firefox' : 'chromium';
    await all[0].screenshot({ path: join(process.env.RECEIVE_SCREENSHOT, `${engine}.png`) });
  }
  // Checked before the browser's context (and with it the file) goes.
  const saved = await Promise.all([waitSaved].flat().map((wait) => wait()));
  return { equal: saved.every((path) => path !== null && b2(path) === want), setup: Math.max(...setups) };
}

const wanted = (process.env.RECEIVE_BROWSERS || 'chromium,firefox').split(',');
try {
  if (wanted.includes('chromium')) {
  const chromium = await launchBrowser();
  await measure('chromium', async ({ beforeClick, atEnd }) => {
    const contexts = await Promise.all(Array.from({ length: pages }, () => chromium.newContext({ acceptDownloads: true })));
    const all = await Promise.all(contexts.map((c) => c.newPage()));
    const downloads = all.map((p) => p.waitForEvent('download', { timeout: 3_600_000 }));
    const r = await receive(all, beforeClick, atEnd, downloads.map((d) => async () => (await d).path()));
    await Promise.all(contexts.map((c) => c.close()));
    return r;
  });
  await chromium.close();
  }

  if (wanted.includes('firefox')) {
  const downloads = join(dir.path, 'firefox');
  mkdirSync(downloads);
  const firefox = await launchFirefox(downloads);
  await measure('firefox', async ({ beforeClick, atEnd }) => {
    const context = await firefox.createBrowserContext();
    const page = await context.newPage();
    const target = join(downloads, basename(file));
    const r = await receive(page, beforeClick, atEnd, async () => {
      await waitFor(() => readdirSync(downloads).every((f) => !f.endsWith('.part'))
        && statSync(target, { throwIfNoEntry: false })?.size === size, { timeout: 600_000, interval: 250 });
      return target;
    });
    await context.close();
    return r;
  });
  await firefox.close();
  }
} finally {
  await cli.stop();
  await signal.stop();
  for (const s of stun) s.close();
  dir.remove();
}
