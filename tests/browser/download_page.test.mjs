// The download page of the development service in headless Chromium.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startSignal, tempDir } from './helpers.mjs';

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
  const page = await browser.newPage();
  await page.goto(`${signal.url}/dl/no-such-share`);
  await page.waitForFunction(() => document.body.dataset.state !== 'loading');
  assert.equal(await page.evaluate(() => document.body.dataset.state), 'unknown');
  assert.equal(await page.textContent('#message'), 'This link is unknown or has expired.');
  assert.equal(await page.isHidden('#download'), true);
  await page.close();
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
  const page = await browser.newPage();
  await page.goto(`${signal.url}/dl/abc`);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  assert.equal(await page.textContent('#file-name'), '<b>report</b>.pdf');
  assert.equal(await page.textContent('#file-size'), '1.5 KB');
  assert.equal(await page.isVisible('#download'), true);
  await page.close();
});
