// A service that turns against its users: it stands in front of the real
// one and has each receiver's offer answered by a sender of its own, which
// announces a file of the registered name and size and sends other bytes
// with their checksum. A link that pins its sender is refused through it
// and nothing is received; the same link through the honest service
// downloads and verifies. ottersend-signal, two ottersend-cli (the sender
// and the impostor), headless Chromium and Firefox ESR, in a loopback-only
// namespace.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  downloadWithPuppeteer, launchBrowser, launchFirefox, serveFolder, startCli, startSignal, tempDir,
} from '../helpers.mjs';

const UNVERIFIED = "This link's sender could not be verified. Do not trust a file from this download.";

let dir;
let signal;
let cli;
let link;       // as the app prints it: the real service, the ID and the pin
let content;
let fake;       // what the impostor shares under the same name
let impostorApp;
let victimID;
let impostorID;
let browser;
let firefox;
let hostile;

// The hostile service: passes everything on to the real one, but hands
// each receiver's offer for the shared file to an impostor's share instead,
// so that the impostor's app answers it. The impostor is a second app that
// shares a file of the same name and size with other bytes.
// With `share`, it changes what the share's lookup says instead. With
// `alsoFingerprint`, it adds that fingerprint to each answer and writes the
// impostor's own in capitals, as browsers that read attribute names in any
// case would still take it.
async function startHostile(upstream, { victimID = '', impostorID = '', share = null, alsoFingerprint = '' } = {}) {
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    let body = Buffer.concat(chunks);
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/api/offer') {
      const offer = JSON.parse(body);
      if (offer.transferID === victimID) offer.transferID = impostorID;
      body = Buffer.from(JSON.stringify(offer));
    }
    const up = await fetch(`${upstream}${req.url}`, {
      method: req.method, headers: { 'Content-Type': req.headers['content-type'] || 'text/plain' },
      body: req.method === 'GET' || req.method === 'HEAD' ? undefined : body,
    });
    let answer = Buffer.from(await up.arrayBuffer());
    if (share && req.url.startsWith('/api/shares/') && up.status === 200) {
      answer = Buffer.from(JSON.stringify({ ...JSON.parse(answer), ...share }));
    }
    // The answer, asked for or in the offer's reply.
    const answered = (path.startsWith('/api/answer/') && up.status === 200)
      || (path === '/api/offer' && up.status === 201 && 'sdp' in JSON.parse(answer));
    if (alsoFingerprint && answered) {
      const reply = JSON.parse(answer);
      reply.sdp = reply.sdp.replace(/^a=fingerprint:(.*)$/m, `a=fingerprint:sha-256 ${alsoFingerprint}\r\na=FINGERPRINT:$1`);
      answer = Buffer.from(JSON.stringify(reply));
    }
    res.writeHead(up.status, { 'Content-Type': up.headers.get('content-type') || 'application/octet-stream' });
    res.end(answer);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  const share = async (name, bytes, host) => {
    mkdirSync(join(dir.path, host));
    const file = join(dir.path, host, name);
    writeFileSync(file, bytes);
    const app = await startCli(join(dir.path, host), signal.url, ['share', file], { HostID: `${host}-host-id` });
    const [, id, url] = await app.started;
    return { app, id, url };
  };
  content = randomBytes(200_000);
  fake = randomBytes(content.length);
  const sender = await share('report.pdf', content, 'sender');
  const other = await share('report.pdf', fake, 'impostor');
  cli = sender.app;
  impostorApp = other.app;
  link = sender.url;
  victimID = sender.id;
  impostorID = other.id;
  hostile = await startHostile(signal.url, { victimID, impostorID });
  browser = await launchBrowser();
  const downloads = join(dir.path, 'firefox');
  mkdirSync(downloads);
  firefox = await launchFirefox(downloads);
});

after(async () => {
  hostile?.close();
  await firefox?.close();
  await browser?.close();
  await cli?.stop();
  await impostorApp?.stop();
  await signal?.stop();
  dir?.remove();
});

// The link as the hostile service would hand it out: same path and '#'.
const through = (service, url) => service + new URL(url).pathname + new URL(url).hash;

test('the app prints a link that pins its sender', () => {
  assert.match(link, /\/dl\/[^#]+#fp=[A-Za-z0-9_-]{22}$/);
});

// Opens `url` in Chromium and downloads: the page's end state and message,
// its note about the sender before and after, and the bytes saved.
// `connected`: waits for the page to connect ahead of the click before
// reading its note.
async function receive(url, { initScript = null, locale, connected = false } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, locale });
  const page = await context.newPage();
  if (initScript) await page.addInitScript(initScript);
  const note = () => page.evaluate(() => {
    const n = document.getElementById('sender-check');
    return n.hidden ? '' : n.textContent;
  });
  try {
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    if (connected) await page.waitForFunction(() => document.body.dataset.ahead === 'connected');
    const before = await note();
    const downloaded = page.waitForEvent('download', { timeout: 60_000 }).catch(() => null);
    await page.click('#download');
    await page.waitForFunction(() => ['done', 'failed', 'mismatch', 'unverified'].includes(document.body.dataset.state),
      null, { timeout: 60_000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${await page.evaluate(() => document.body.dataset.state)}: ${await page.textContent('#message')}`);
    });
    const state = await page.evaluate(() => document.body.dataset.state);
    const bytes = state === 'done' ? readFileSync(await (await downloaded).path()) : null;
    const sink = await page.evaluate(() => document.body.dataset.sink || '');
    const button = await page.evaluate(() => !document.getElementById('download').hidden);
    return { state, message: await page.textContent('#message'), before, after: await note(), bytes, sink, button };
  } finally {
    await context.close();
  }
}

test('through a hostile service the pinned link is refused and nothing is received', async () => {
  const got = await receive(through(hostile.url, link));
  assert.equal(got.state, 'unverified', got.message);
  assert.equal(got.message, UNVERIFIED);
  assert.equal(got.after, '', 'no word of a verified sender beside the warning');
  assert.equal(got.button, false, 'nothing offered to try again with that sender');
  assert.equal(impostorApp.errors().includes('data channel opened'), false, 'the impostor never got a channel');

  const fox = await downloadWithPuppeteer(firefox, through(hostile.url, link));
  assert.equal(fox.state, 'unverified', fox.message);
  assert.equal(fox.message, UNVERIFIED);
  assert.deepEqual(readdirSync(firefox.downloadDir), []);
  // The impostor never got as far as a channel: it sent nothing.
  assert.equal(impostorApp.errors().includes('data channel opened'), false);
});

test('without its pin the same link falls to the impostor, and the page says it cannot check the sender', async () => {
  // What every link was before links carried a pin.
  const got = await receive(through(hostile.url, link).split('#')[0]);
  assert.equal(got.before, 'This link does not say who its sender is, so the sender cannot be checked.');
  assert.equal(got.state, 'done', got.message);
  assert.deepEqual(got.bytes, fake, "the impostor's bytes, verified against its own checksum");
});

test('the pinned link through the honest service downloads, and the page says the sender was verified', async () => {
  const got = await receive(link, { connected: true });
  assert.equal(got.before, 'The sender was verified by this link.', 'said once the page connected, before the click');
  assert.equal(got.state, 'done', got.message);
  assert.match(got.message, /Checksum verified/);
  assert.equal(got.after, 'The sender was verified by this link.');
  assert.deepEqual(got.bytes, content);

  const fox = await downloadWithPuppeteer(firefox, link);
  assert.equal(fox.state, 'done', fox.message);
  assert.deepEqual(fox.bytes, content);
});

test('a sender that announces another file than the page showed is refused', async () => {
  // Shown as another name, or as a smaller file, than the sender announces;
  // the second to a German reader, who is told why in German.
  const cases = [
    [{ fileName: 'invoice.pdf' }, 'en-US', 'The download failed: the sender announced another file than the one this link shares'],
    [{ fileSize: 1000 }, 'de-DE',
      'Der Download ist fehlgeschlagen: der Absender hat eine andere Datei angekündigt als die, die dieser Link freigibt'],
  ];
  for (const [shown, locale, message] of cases) {
    const lying = await startHostile(signal.url, { share: shown });
    try {
      const got = await receive(through(lying.url, link), { locale });
      assert.equal(got.state, 'failed', JSON.stringify(shown));
      assert.equal(got.message, message);
    } finally {
      lying.close();
    }
  }
});

// The page as static files from a server of the receiver's choosing: the
// service's own export, served from another origin.
async function serveExportedPage(serviceURL) {
  const root = join(dir.path, 'own-page');
  execFileSync(process.env.OTTERSEND_SIGNAL, ['--export-page', root, '--page-service', serviceURL]);
  // Under a folder of the site, as a copy is usually served.
  return serveFolder(root, '/ottersend/');
}

test('a copy of the page served from elsewhere downloads and verifies, from a pasted link too', async () => {
  const own = await serveExportedPage(signal.url);
  try {
    const { pathname, hash } = new URL(link);
    const id = decodeURIComponent(pathname.split('/').pop());
    const got = await receive(`${own.url}#id=${encodeURIComponent(id)}&${hash.slice(1)}`);
    assert.equal(got.state, 'done', got.message);
    assert.equal(got.after, 'The sender was verified by this link.');
    assert.equal(got.sink, 'private-file');
    assert.deepEqual(got.bytes, content);
    // Without a private file system, streamed through the copy's own
    // service worker, in its folder.
    const streamed = await receive(`${own.url}#id=${encodeURIComponent(id)}&${hash.slice(1)}`,
      { initScript: () => { delete StorageManager.prototype.getDirectory; } });
    assert.equal(streamed.state, 'done', streamed.message);
    assert.equal(streamed.sink, 'stream');
    assert.deepEqual(streamed.bytes, content);

    // Opened without a share, it asks for the link.
    const context = await browser.newContext({ acceptDownloads: true });
    try {
      const page = await context.newPage();
      await page.goto(own.url);
      await page.waitForFunction(() => document.body.dataset.state === 'ask');
      await page.fill('#link-input', link);
      await page.click('#link-form button');
      await page.waitForFunction(() => document.body.dataset.state === 'ready');
      assert.match(page.url(), /#.*fp=/);
      const downloaded = page.waitForEvent('download');
      await page.click('#download');
      await page.waitForFunction(() => ['done', 'failed', 'unverified'].includes(document.body.dataset.state));
      assert.match(await page.textContent('#message'), /Checksum verified/);
      assert.deepEqual(readFileSync(await (await downloaded).path()), content);
    } finally {
      await context.close();
    }
  } finally {
    own.close();
  }
});

test('an answer that lists the sender\'s fingerprint beside its own is refused', async () => {
  // Anyone who relayed one of the sender's answers knows its fingerprint.
  const pem = readFileSync(join(dir.path, 'sender', 'cfg', 'certificate.pem'), 'utf8');
  const der = Buffer.from(pem.split('-----BEGIN CERTIFICATE-----')[1].split('-----END')[0].replace(/\s/g, ''), 'base64');
  const fingerprint = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
  const sly = await startHostile(signal.url, { victimID, impostorID, alsoFingerprint: fingerprint });
  try {
    const got = await receive(through(sly.url, link));
    assert.equal(got.state, 'unverified', got.message);
    const saved = readdirSync(firefox.downloadDir);
    const fox = await downloadWithPuppeteer(firefox, through(sly.url, link));
    assert.equal(fox.state, 'unverified', fox.message);
    assert.deepEqual(readdirSync(firefox.downloadDir), saved, 'nothing more saved');
  } finally {
    sly.close();
  }
});
