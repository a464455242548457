// Shared pieces of the browser tests: Debian's chromium driven by
// playwright-core, and the development signaling service on a free port.
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// Serves the files of folder `root` over loopback HTTP under `prefix`
// ('/' or '/folder/'), `index.html` for the folder itself:
// { url (of the folder), close }.
export async function serveFolder(root, prefix = '/') {
  const { createServer } = await import('node:http');
  const { readFile } = await import('node:fs/promises');
  const { extname, normalize } = await import('node:path');
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = createServer(async (req, res) => {
    const full = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const path = full.startsWith(prefix) ? full.slice(prefix.length) || 'index.html' : null;
    try {
      if (path === null) throw new Error('outside the folder');
      const body = await readFile(join(root, path));
      res.writeHead(200, { 'Content-Type': types[extname(path)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}${prefix}`, close: () => server.close() };
}

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'ottersend-browser-'));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// Chromium with a profile kept in `dir` from one launch to the next (what
// a person's browser is): one context, downloads accepted.
export async function launchChromiumProfile(dir) {
  return chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, acceptDownloads: true,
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
      if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
      child.on('exit', (code) => resolve(code));
      child.kill('SIGTERM');
    }),
  };
}

export async function startSignal(dir, args = []) {
  const bin = process.env.OTTERSEND_SIGNAL;
  if (!bin) throw new Error('OTTERSEND_SIGNAL names the ottersend-signal binary');
  const proc = startProcess(bin, ['--listen', '127.0.0.1:0', '--db', join(dir, 'signal.db'), ...args],
    /^listening (http\S+)$/m);
  const [, url] = await proc.started;
  return { ...proc, url };
}

// Starts `ottersend-cli` with a settings file tuned for tests (no STUN
// servers, fast polling) merged with `settings`, and loopback ICE.
export async function startCli(dir, server, args, settings = {}, env = {}) {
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
    { OTTERSEND_ICE_LOOPBACK: '1', ...env });
}

// Opens a share's link, clicks Download and waits for the page to finish.
// Returns the page's final state, message, checksum and the saved bytes.
// `beforeClick` runs once the page is ready (to start several together);
// `afterGoto(page)` runs once the page is loaded, before it is ready;
// `afterClick(page)` once the download was asked for;
// `afterEnd(page)` once it finished, while it is still open.
export async function downloadWithPage(browser, url, {
  timeout = 120_000, afterGoto = null, beforeClick = null, afterClick = null, afterEnd = null, context: options = {},
  initScript = null,
} = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  // A function, or [function, its argument].
  if (initScript) await page.addInitScript(...[].concat(initScript));
  try {
    await page.goto(url);
    await afterGoto?.(page);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    await beforeClick?.();
    const downloaded = page.waitForEvent('download', { timeout }).catch(() => null);
    await page.click('#download');
    await afterClick?.(page);
    await page.waitForFunction(
      () => ['done', 'failed', 'mismatch', 'unknown', 'offline', 'unverified'].includes(document.body.dataset.state), null, { timeout });
    const state = await page.evaluate(() => document.body.dataset.state);
    const message = await page.textContent('#message');
    const checksum = await page.evaluate(() => document.body.dataset.checksum || '');
    const sink = await page.evaluate(() => document.body.dataset.sink || '');
    // What the page still offers: the Download button, the progress bar.
    const shown = await page.evaluate(() => ({
      button: !document.getElementById('download').hidden, bar: !document.getElementById('progress').hidden,
    }));
    let bytes = null;
    if (state === 'done' || state === 'mismatch') {
      // A damaged file must not be saved: a download streamed for it is
      // broken off, and one saved at the end comes at once.
      const d = state === 'done' ? await downloaded
        : await Promise.race([downloaded, new Promise((r) => setTimeout(() => r(null), 2000))]);
      const path = d ? await d.path().catch(() => null) : null;
      if (path) bytes = readFileSync(path);
    }
    await afterEnd?.(page);  // while the page is still open
    return { state, message, checksum, bytes, sink, shown };
  } finally {
    await context.close();
  }
}

// The lines of a process's log (`startCli`) about one share, in order, that
// contain every fragment.
export function shareLog(proc, id, ...fragments) {
  return proc.errors().split('\n')
    .filter((l) => l.includes(`transferID=${id}`) && fragments.every((f) => l.includes(f)));
}

// Waits until `proc` (a CLI) has made the checksum of share `id`: until then
// a receiver hears PREPARING before META, and a busy machine with a
// sanitizer build takes a while to hash even a small file.
export async function whenPrepared(proc, id) {
  await waitFor(() => shareLog(proc, id, 'file checksum calculated').length > 0, { timeout: 300_000, interval: 100 });
}

// The download count of one share in a saved transfers file.
export function savedDownloads(cfgDir, id) {
  const list = JSON.parse(readFileSync(join(cfgDir, 'transfers.json'), 'utf8'));
  return list.find((t) => t.id === id).downloads;
}

export async function blake2b256Hex(bytes) {
  const { blake2b } = await import('@noble/hashes/blake2');
  const { bytesToHex } = await import('@noble/hashes/utils');
  return bytesToHex(blake2b(bytes, { dkLen: 32 }));
}

// A meeting point for `n` parties: each awaits the returned function, which
// resolves once all have arrived.
export function barrier(n) {
  let arrived = 0;
  let release;
  const all = new Promise((r) => { release = r; });
  return () => {
    if (++arrived === n) release();
    return all;
  };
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
// lists what arrived: "META", "CHUNK:<index>", "DATA:<n>" (the n-th chunk
// sent as bytes), "EOF", "FAILED:<reason>", "OTHER"; `bytes` how many file
// bytes the DATA chunks carried and their SHA-256 (hex). `expose` names
// functions of the test that the behavior may call as `window.<name>` (to
// step in turn with another receiver).
export async function scriptedReceiver(browser, signalURL, transferID, behavior, { expose = {} } = {}) {
  const page = await browser.newPage();
  try {
    for (const [name, fn] of Object.entries(expose)) await page.exposeFunction(name, fn);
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
      const bytes = { length: 0, parts: [] };
      ch.onmessage = (e) => {
        const text = typeof e.data === 'string' ? e.data : decoder.decode(e.data);
        let ev = 'OTHER';
        if (typeof e.data !== 'string' && text.startsWith('DATA:')) {
          const data = new Uint8Array(e.data, 5);
          bytes.length += data.length;
          bytes.parts.push(data);
          ev = `DATA:${events.filter((x) => x.startsWith('DATA:')).length + 1}`;
        } else if (typeof e.data !== 'string' && text.startsWith('DATA#')) {
          const colon = text.indexOf(':');
          const data = new Uint8Array(e.data, colon + 1);
          bytes.length += data.length;
          bytes.parts.push(data);
          ev = text.slice(0, colon);
        } else if (text.startsWith('META:')) ev = 'META';
        else if (text.startsWith('CHUNK:')) ev = `CHUNK:${JSON.parse(text.slice(6)).index}`;
        else if (text === 'EOF') ev = 'EOF';
        else if (text.startsWith('FAILED:')) ev = `FAILED:${JSON.parse(text.slice(7)).reason}`;
        else if (text.startsWith('BLOCKS:')) ev = text;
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
      const whole = new Uint8Array(bytes.length);
      bytes.parts.reduce((at, part) => { whole.set(part, at); return at + part.length; }, 0);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
      const sha256 = [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
      return { result, events, bytes: { length: bytes.length, sha256 }, closed: wasClosed };
    }, { transferID, behavior: behavior.toString() });
  } finally {
    await page.close();
  }
}

// Debian's Firefox ESR, headless, driven by puppeteer-core over WebDriver
// BiDi. Downloads land in `downloadDir` without asking. `profile`: a
// folder that keeps the profile from one launch to the next.
export async function launchFirefox(downloadDir, { profile } = {}) {
  const { default: puppeteer } = await import('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    ...(profile ? { userDataDir: profile } : {}),
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    extraPrefsFirefox: {
      'media.peerconnection.ice.loopback': true,
      'media.peerconnection.ice.obfuscate_host_addresses': false,
      'browser.download.dir': downloadDir,
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      // Receivers run side by side in background tabs: no throttling.
      'dom.min_background_timeout_value': 4,
      'dom.timeout.enable_budget_timer_throttling': false,
      'dom.suspend_inactive.enabled': false,
    },
  });
  browser.downloadDir = downloadDir;
  return browser;
}

// Quits a browser from launchFirefox as a user closing it does, and waits
// until it has exited. (puppeteer's close kills the process once the
// browser has acknowledged the request, which can cut short what Firefox
// writes on the way out, the origin's storage included.)
export async function quitFirefox(browser) {
  const proc = browser.process();
  if (proc && proc.exitCode === null && proc.signalCode === null) {
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    await browser.connection.send('browser.close', {}).catch(() => {});
    await exited;
  }
  await browser.close().catch(() => {});
}

// downloadWithPage for a browser from launchFirefox. Firefox goes on writing
// the file after the page is done, and closing the page's context would cut
// the download short: so it waits until every download of this file name in
// the folder is whole, then reads the one under the file's own name.
export async function downloadWithPuppeteer(browser, url, {
  timeout = 120_000, beforeClick = null, afterClick = null, initScript = null, afterEnd = null,
} = {}) {
  const { readdirSync, readFileSync, statSync } = await import('node:fs');
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  try {
    if (initScript) await page.evaluateOnNewDocument(...[].concat(initScript));
    await page.goto(url);
    // Several pages run at once, most of them in background tabs, which get
    // no animation frames and throttled timers: the test polls the page
    // itself, and the click is a DOM click rather than input to the focused
    // tab.
    const pageState = () => page.evaluate(() => document.body.dataset.state);
    await waitFor(async () => (await pageState()) === 'ready', { interval: 100 });
    const { fileName, fileSize } = await page.evaluate(async () => {
      const id = location.pathname.split('/').pop();
      return (await fetch(`/api/shares/${id}`)).json();
    });
    await beforeClick?.();
    await page.evaluate(() => document.getElementById('download').click());
    await afterClick?.(page);
    const message = () => page.evaluate(() => document.getElementById('message').textContent);
    await waitFor(async () => ['done', 'failed', 'mismatch', 'unknown', 'offline', 'unverified'].includes(await pageState()),
      { timeout, interval: 100 }).catch(async () => {
      throw new Error(`the page did not finish: ${await pageState()}: ${await message()}`);
    });
    const state = await pageState();
    const checksum = await page.evaluate(() => document.body.dataset.checksum || '');
    const sink = await page.evaluate(() => document.body.dataset.sink || '');
    let bytes = null;
    if (state === 'done' || state === 'mismatch') {
      const dot = fileName.lastIndexOf('.');
      const [stem, ext] = dot > 0 ? [fileName.slice(0, dot), fileName.slice(dot)] : [fileName, ''];
      const ours = (f) => f.startsWith(stem) && (f.endsWith(ext) || f.endsWith('.part'));
      await waitFor(() => {
        const names = readdirSync(browser.downloadDir).filter(ours);
        return names.length > 0 && !names.some((f) => f.endsWith('.part'))
          && names.every((f) => statSync(join(browser.downloadDir, f)).size === fileSize);
      }, { timeout: state === 'done' ? 60_000 : 2000, interval: 100 }).catch(() => {});
      try {
        bytes = readFileSync(join(browser.downloadDir, fileName));
      } catch {
        bytes = null;
      }
    }
    await afterEnd?.(page);
    return { state, message: await message(), checksum, bytes, sink };
  } finally {
    await context.close();
  }
}

// The development service on 127.0.0.1:8080, as the app's `-l` expects it.
// haproxy before several instances of the service, as a deployment runs
// them: each checked every half second (GET /appversion) and taken out after
// two failed checks; a request whose connection to an instance fails goes
// to another. { url, stop }.
export async function startHaproxy(dir, backends) {
  const { writeFileSync } = await import('node:fs');
  const { createServer } = await import('node:net');
  const port = await new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const config = join(dir, 'haproxy.cfg');
  writeFileSync(config, [
    'global', '  maxconn 2000',
    'defaults', '  mode http', '  timeout connect 2s', '  timeout client 30s', '  timeout server 30s',
    '  option http-keep-alive', '  option forwardfor', '  retries 3', '  option redispatch 1',
    '  retry-on conn-failure empty-response',
    'frontend receivers_and_hosts', `  bind 127.0.0.1:${port}`, '  default_backend signal',
    '  http-request set-header X-Forwarded-Proto http',
    'backend signal', '  balance roundrobin', '  option httpchk GET /appversion', '  http-check expect status 200',
    ...backends.map((url, i) => `  server s${i} ${url.replace('http://', '')} check inter 500ms fall 2 rise 2`),
  ].join('\n') + '\n');
  const proxy = spawn('haproxy', ['-f', config, '-db'], { stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  const exited = new Promise((resolve) => proxy.on('exit', resolve));
  await waitFor(async () => {
    if (proxy.exitCode !== null) throw new Error('haproxy exited');
    return (await fetch(`${url}/appversion`).catch(() => null))?.ok;
  });
  return {
    url,
    stop: async () => {
      if (proxy.exitCode === null) proxy.kill('SIGTERM');
      await exited;
    },
  };
}

export async function startLocalService(dir, args = []) {
  const signal = startProcess(process.env.OTTERSEND_SIGNAL,
    ['--listen', '127.0.0.1:8080', '--db', join(dir, 'signal.db'), ...args], /^listening/m);
  await signal.started;
  return signal;
}

// One element of a saved transfers file: a live share of `file` on the
// local service, with no checksum yet unless given.
export function savedShare(id, file, size, fields = {}) {
  return {
    id, hostID: 'h', filePath: file, fileName: file.split('/').pop(), fileSize: size, isEnabled: true, isTest: false,
    fileChecksum: '', timeOutUTC: new Date(Date.now() + 3600e3).toISOString(), url: `http://127.0.0.1:8080/dl/${id}`,
    downloads: 0, ...fields,
  };
}

// The desktop app on the local service (or as `args` say), with `shares`
// saved from an earlier run in its configuration folder under `dir`;
// serving on loopback.
export async function startAppWithShares(dir, shares, { env = {}, args = ['-l'] } = {}) {
  const { mkdirSync, writeFileSync } = await import('node:fs');
  const cfg = join(dir, 'config', 'ottersend');
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, 'settings.json'), JSON.stringify({ PollingPeriod: 200e6, ICEServersList: [] }));
  writeFileSync(join(cfg, 'transfers.json'), JSON.stringify(shares));
  const app = await startApp(join(dir, 'config'), { OTTERSEND_ICE_LOOPBACK: '1', ...env }, args);
  return { app, cfg };
}

// Starts the desktop app (`OTTERSEND_APP`, headless, offscreen) on the
// development service with `XDG_CONFIG_HOME` at `configHome`, and connects
// to its page over the remote-debugging port. `call(method, ...args)` calls
// the page's bridge.
export async function startApp(configHome, env = {}, args = ['-l']) {
  const { chromium: pw } = await import('playwright-core');
  const proc = startProcess(process.env.OTTERSEND_APP, args, /Ottersend/, {
    QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9333', XDG_CONFIG_HOME: configHome, ...env,
  });
  const browser = await waitFor(() => pw.connectOverCDP('http://127.0.0.1:9333', { noDefaults: true }).catch(() => null),
    { timeout: 60_000, interval: 250 });
  const page = await waitFor(() => browser.contexts()[0]?.pages()[0], { timeout: 30_000 });
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 30_000 });
  const call = (method, ...args) => page.evaluate(
    async ([m, a]) => (await import('qrc:/frontend/bridge.js')).call(m, ...a), [method, args]);
  return {
    ...proc, browser, page, call,
    stop: async () => {
      await browser.close().catch(() => {});
      return proc.stop();
    },
  };
}

// Serious and critical findings of an accessibility check (axe-core, WCAG 2
// A and AA) of what a page (playwright) shows now, one line each.
export async function axeFindings(page) {
  const { createRequire } = await import('node:module');
  await page.addScriptTag({ path: createRequire(import.meta.url).resolve('axe-core/axe.min.js') });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
  }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

// A private PostgreSQL server (initdb and pg_ctl of Debian's package) in a
// temporary folder of its own, reached through a Unix socket there; as root
// it runs as the package's "postgres" user, since PostgreSQL refuses root.
// Resolves to its connection URI and a stop function, which also removes it.
export async function startPostgres() {
  const { execFileSync } = await import('node:child_process');
  const { chownSync, existsSync, mkdtempSync, readdirSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const version = readdirSync('/usr/lib/postgresql').find((v) => existsSync(`/usr/lib/postgresql/${v}/bin/initdb`));
  if (!version) throw new Error('PostgreSQL is not installed (scripts/setup installs it)');
  const bin = `/usr/lib/postgresql/${version}/bin`;
  const home = mkdtempSync(join(tmpdir(), 'ottersend-postgres-'));
  const root = process.getuid() === 0;
  if (root) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']).toString());
    const gid = Number(execFileSync('id', ['-g', 'postgres']).toString());
    chownSync(home, uid, gid);
  }
  const run = (cmd, args) => (root ? execFileSync('runuser', ['-u', 'postgres', '--', cmd, ...args], { stdio: 'ignore' })
    : execFileSync(cmd, args, { stdio: 'ignore' }));
  const data = join(home, 'data');
  run(`${bin}/initdb`, ['-D', data, '-A', 'trust', '-U', 'postgres', '-E', 'UTF8', '--no-sync']);
  const start = () => run(`${bin}/pg_ctl`, ['-D', data, '-l', join(home, 'server.log'), '-w', '-o',
    `-k ${home} -c listen_addresses='' -p 5432 -F`, 'start']);
  start();
  return {
    uri: `postgresql:///postgres?host=${home}&port=5432&user=postgres`,
    // An outage (the server stopped as a crash stops it), and its end.
    down: () => run(`${bin}/pg_ctl`, ['-D', data, '-m', 'immediate', 'stop']),
    up: start,
    stop: () => {
      try {
        run(`${bin}/pg_ctl`, ['-D', data, '-m', 'immediate', 'stop']);
      } catch {
        // down already
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Receivers that take a slot of a share and hardly move: each acknowledges
// one chunk every `everyMs` (under the sender's idle limit) until the
// sender closes its channel; with `asks` false, each takes the file's
// announcement and never asks for the file (a page connected ahead whose
// reader does not click). Started one after another, as the service
// queues only a few offers of one address at a time; resolves once all
// hold a slot, with `done`, which settles when every one has been closed.
export async function slowReceivers(browser, signalURL, cli, transferID, n, { everyMs = 5_000, asks = true } = {}) {
  const taken = () => shareLog(cli, transferID, 'received offer').length;
  const before = taken();
  const runs = [];
  for (let i = 0; i < n; i++) {
    runs.push(scriptedReceiver(browser, signalURL, transferID, `async (ch, events, ack, next, closed, sleep) => {
      await next((e) => e === 'META');
      if (!${asks}) return closed;
      ack({ type: 'ack', subject: 'meta' });
      let gone = false;
      closed.then(() => { gone = true; });
      for (let i = 1; !gone; i++) {
        if (!events.includes('CHUNK:' + i)) await Promise.race([next((e) => e === 'CHUNK:' + i), closed]);
        await Promise.race([sleep(${everyMs}), closed]);
        if (!gone) ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
      }
      return events.length;
    }`));
    await waitFor(() => taken() >= before + i + 1);
  }
  return { done: Promise.allSettled(runs) };
}

// A fresh service and a CLI sharing `size` random bytes, once the share is
// prepared: `{ signal, cli, id, url, file, content }`. The caller stops both.
export async function startSharing(dir, size) {
  const { randomBytes } = await import('node:crypto');
  const { writeFileSync } = await import('node:fs');
  const signal = await startSignal(dir);
  const file = join(dir, 'file.bin');
  const content = randomBytes(size);
  writeFileSync(file, content);
  const cli = await startCli(join(dir, 'work'), signal.url, ['share', file]);
  const [, id, url] = await cli.started;
  await whenPrepared(cli, id);
  return { signal, cli, id, url, file, content };
}

// A CLI sharing `files` with the service at `signalURL`, once it has printed
// every link: `{ cli, links }`, links[i] = { id, url } of files[i].
export async function shareFiles(dir, signalURL, files) {
  const cli = await startCli(join(dir, 'work'), signalURL, ['share', ...files]);
  const lines = () => cli.output().split('\n').filter(Boolean);
  await waitFor(() => lines().length === files.length);
  const links = lines().map((line) => {
    const [id, url] = line.split(' ');
    return { id, url };
  });
  return { cli, links };
}

const STUN_MAGIC = 0x2112a442;
// A STUN server (binding requests only) that answers every request, when
// `answers`, with the asker's port at 203.0.113.7, an address outside this
// namespace, so that the sender gains a server-reflexive candidate; else it
// only counts them. Gives {url, asked, close()}.
export async function startStunServer(answers) {
  const socket = createSocket('udp4');
  const server = { asked: 0, close: () => socket.close() };
  socket.on('message', (msg, from) => {
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001 || msg.readUInt32BE(4) !== STUN_MAGIC) return;
    server.asked++;
    if (!answers) return;
    const reply = Buffer.alloc(32);
    reply.writeUInt16BE(0x0101, 0);  // binding success
    reply.writeUInt16BE(12, 2);
    msg.copy(reply, 4, 4, 20);       // the magic cookie and the transaction
    reply.writeUInt16BE(0x0020, 20); // XOR-MAPPED-ADDRESS
    reply.writeUInt16BE(8, 22);
    reply.writeUInt16BE(0x0001, 24); // IPv4
    reply.writeUInt16BE(from.port ^ (STUN_MAGIC >>> 16), 26);
    reply.writeUInt32BE((((203 << 24) | (113 << 8) | 7) ^ STUN_MAGIC) >>> 0, 28);
    socket.send(reply, from.port, from.address);
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  server.url = `stun:127.0.0.1:${socket.address().port}`;
  return server;
}
