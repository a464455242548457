// The download page of the development service in headless Chromium.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { axeFindings, launchBrowser, launchFirefox, startSignal, tempDir, waitFor } from './helpers.mjs';

let dir;
let signal;
let browser;

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await signal?.stop();
  dir?.remove();
});

test('an unknown share shows the unknown-share state', async () => {
  const context = await browser.newContext({ bypassCSP: true });  // for the accessibility check's script
  const page = await context.newPage();
  await page.goto(`${signal.url}/dl/no-such-share`);
  await page.waitForFunction(() => document.body.dataset.state !== 'loading');
  assert.equal(await page.evaluate(() => document.body.dataset.state), 'unknown');
  assert.equal(await page.textContent('#message'), 'This link is unknown or has expired.');
  assert.equal(await page.isHidden('#download'), true);
  assert.deepEqual(await axeFindings(page), [], 'accessible');
  await context.close();
});

test('a registered share shows its name as text and offers the download', async () => {
  const meta = JSON.stringify({
    filename: '<b>report</b>.pdf', filesize: 1536, timeoutUTC: new Date(Date.now() + 3600e3).toISOString(),
    hostID: 'h', hostVersion: '', isTest: true,
  });
  const res = await fetch(`${signal.url}/sender`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clientID: '', transferID: 'abc', type: 'control', sdp: meta, command: 10, timeUTC: '0001-01-01T00:00:00Z' }),
  });
  assert.equal(res.status, 202);
  // The check's script goes in past the page's content policy.
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  await page.goto(`${signal.url}/dl/abc`);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  assert.equal(await page.textContent('#file-name'), '<b>report</b>.pdf');
  assert.equal(await page.textContent('#file-size'), '2 KB');
  assert.equal(await page.isVisible('#download'), true);
  assert.deepEqual(await axeFindings(page), [], 'accessible');
  await context.close();
});

test('a part received before is offered to continue or discard, and one untouched for 72 h is removed', async () => {
  const meta = JSON.stringify({
    filename: 'half.bin', filesize: 3 * 1048576, timeoutUTC: new Date(Date.now() + 3600e3).toISOString(),
    hostID: 'h', hostVersion: '', isTest: true,
  });
  await fetch(`${signal.url}/sender`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clientID: '', transferID: 'half', type: 'control', sdp: meta, command: 10, timeUTC: '0001-01-01T00:00:00Z' }),
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${signal.url}/dl/half`);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  assert.equal(await page.textContent('#download'), 'Download');
  assert.equal(await page.isHidden('#discard'), true);
  // What a page closed half-way leaves, and what an earlier version of the
  // page (records in localStorage) left three days ago.
  await page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    for (const [name, size] of [['partial-kept', 1572864], ['partial-old', 1000]]) {
      const w = await (await root.getFileHandle(name, { create: true })).createWritable();
      await w.write(new Uint8Array(size));
      await w.close();
    }
    const record = (entry, name, size, updated) => JSON.stringify({ entry, name, size, checksum: 'ab', blockSize: 1048576, updated });
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open('ottersend-partials', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('records');
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    await new Promise((resolve, reject) => {
      const tx = db.transaction('records', 'readwrite');
      tx.objectStore('records').put(JSON.parse(record('partial-kept', 'half.bin', 3145728, Date.now())), `${location.origin}|half`);
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
    localStorage.setItem(`ottersend-partial:${location.origin}|gone`, record('partial-old', 'old.bin', 5000, Date.now() - 73 * 3600e3));
  });
  const records = () => page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('ottersend-partials', 1);
    open.onsuccess = () => {
      const keys = open.result.transaction('records').objectStore('records').getAllKeys();
      keys.onsuccess = () => { open.result.close(); resolve(keys.result.map((k) => k.split('|')[1])); };
    };
    open.onerror = () => reject(open.error);
  }));
  const entries = () => page.evaluate(async () => {
    const names = [];
    for await (const [name] of (await navigator.storage.getDirectory()).entries()) names.push(name);
    return names.sort();
  });
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  assert.equal(await page.textContent('#download'), 'Continue download (50 % received)');
  assert.equal(await page.isVisible('#discard'), true);
  await page.waitForFunction(() => !localStorage.getItem(`ottersend-partial:${location.origin}|gone`));
  await waitFor(async () => (await entries()).length === 1);
  assert.deepEqual(await entries(), ['partial-kept'], 'the stale part is removed');
  assert.deepEqual(await records(), ['half']);

  await page.click('#discard');
  await page.waitForFunction(() => document.getElementById('discard').hidden);
  assert.equal(await page.textContent('#download'), 'Download');
  assert.deepEqual(await entries(), []);
  assert.deepEqual(await records(), []);
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  await context.close();
});

test('a receiver waits in the queue of a busy sender and learns within 15 s that it went offline', async () => {
  const meta = JSON.stringify({
    filename: 'a.bin', filesize: 10, timeoutUTC: new Date(Date.now() + 3600e3).toISOString(),
    hostID: 'h', hostVersion: '', isTest: true,
  });
  // The share's host names itself, as the app does.
  const send = (body, headers = {}) => fetch(`${signal.url}/sender`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer h', ...headers },
    body: JSON.stringify(body),
  });
  await send({ clientID: '', transferID: 'busy', type: 'control', sdp: meta, command: 10, timeUTC: '0001-01-01T00:00:00Z' });
  // The sender polls as one at its limit does.
  const poll = () => send({ clientID: '', transferID: 'busy', type: 'poll', sdp: '', command: 0, timeUTC: '0001-01-01T00:00:00Z' },
    { 'X-Ottersend-Busy': '1' });
  await poll();
  let polling = setInterval(poll, 300);
  try {
    const page = await browser.newPage();
    await page.clock.install();
    await page.goto(`${signal.url}/dl/busy`);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    await page.click('#download');
    await page.waitForFunction(() => document.body.dataset.state === 'busy');
    assert.match(await page.textContent('#message'), /busy with other downloads/);
    // Still queued after 70 s of the page's time, well past how long it waits
    // for an answer: a busy sender does not time the receiver out. Between
    // jumps the page asks twice, so it has heard "busy" after each.
    const asks = () => page.waitForRequest((r) => r.url().includes('/api/answer/'));
    for (let jump = 0; jump < 7; jump++) {
      await page.clock.fastForward(10_000);
      await asks();
      await asks();
    }
    assert.equal(await page.evaluate(() => document.body.dataset.state), 'busy');
    // The app goes away: it stops polling.
    clearInterval(polling);
    polling = null;
    const gone = Date.now();
    await page.waitForFunction(() => document.body.dataset.state === 'offline', null, { timeout: 20_000 });
    assert.ok(Date.now() - gone < 15_000, `offline shown after ${Date.now() - gone} ms`);
    assert.match(await page.textContent('#message'), /The sender is offline/);
    await page.close();
  } finally {
    if (polling) clearInterval(polling);
  }
});

// What a phone shows of the page: how far it reaches past the screen's
// width, whether the file's name fits, and the Download button's height.
function measure() {
  const root = document.documentElement;
  const name = document.getElementById('file-name');
  return {
    sideways: root.scrollWidth - root.clientWidth,
    cardRight: document.querySelector('.card').getBoundingClientRect().right,
    nameFits: name.scrollWidth <= name.clientWidth,
    name: name.textContent,
    button: document.getElementById('download').getBoundingClientRect().height,
    askingForALink: document.getElementById('link-form').getClientRects().length > 0,
  };
}

test('on a phone the page fits the screen, a long name wraps whole and the button takes a finger', async () => {
  const long = 'Quarterly-report-of-the-regional-office-with-every-appendix-and-figure-2026-final-v3.pdf';
  const meta = JSON.stringify({
    filename: long, filesize: 48 << 20, timeoutUTC: new Date(Date.now() + 3600e3).toISOString(),
    hostID: 'h', hostVersion: '', isTest: true,
  });
  await fetch(`${signal.url}/sender`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clientID: '', transferID: 'phone', type: 'control', sdp: meta, command: 10, timeUTC: '0001-01-01T00:00:00Z' }),
  });
  const out = process.env.OTTERSEND_SCREENSHOTS;
  for (const width of [320, 360, 414]) {
    const context = await browser.newContext({
      viewport: { width, height: 740 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
    });
    const page = await context.newPage();
    await page.goto(`${signal.url}/dl/phone`);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    const m = await page.evaluate(measure);
    assert.equal(m.sideways, 0, `${width} px: nothing to scroll sideways`);
    assert.ok(m.cardRight <= width, `${width} px: the card ends at ${m.cardRight}`);
    assert.ok(m.nameFits && m.name === long, `${width} px: the whole name, wrapped`);
    assert.ok(m.button >= 44, `${width} px: the button is ${m.button} px tall`);
    assert.equal(m.askingForALink, false, 'the page of a link asks for none');
    if (out && width === 360) await page.screenshot({ path: join(out, 'download-page-phone.png') });
    await context.close();
  }

  const downloads = join(dir.path, 'firefox');
  mkdirSync(downloads, { recursive: true });
  const firefox = await launchFirefox(downloads);
  try {
    const page = await firefox.newPage();
    await page.setViewport({ width: 360, height: 740 });
    await page.goto(`${signal.url}/dl/phone`);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    const m = await page.evaluate(measure);
    assert.equal(m.sideways, 0, 'Firefox: nothing to scroll sideways');
    assert.ok(m.cardRight <= 360 && m.nameFits && m.button >= 44, JSON.stringify(m));
    // Firefox draws a progress bar's track white unless the page draws it.
    const track = await page.evaluate(() => {
      document.getElementById('progress').hidden = false;
      return getComputedStyle(document.getElementById('bar')).backgroundColor;
    });
    assert.equal(track, 'rgb(27, 38, 54)', 'the track in the page\'s own dark colour');
    if (out) await page.screenshot({ path: join(out, 'download-page-phone-firefox.png') });
  } finally {
    await firefox.close();
  }
});
