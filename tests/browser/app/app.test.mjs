// The real desktop app, headless (offscreen platform), driven over the
// remote-debugging port with playwright-core. Runs in a loopback-only
// namespace so the development service can take port 8080.
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startApp, startProcess, tempDir, waitFor } from '../helpers.mjs';

let dir;
let signal;
let app;
let page;

before(async () => {
  dir = tempDir();
  const record = join(dir.path, 'appversion.json');
  writeFileSync(record, JSON.stringify({
    appVersion: '9.9.9', appReleaseDate: '2099-01-01T00:00:00Z',
    appDownloadURL: 'https://example.invalid/download', appTextURL: 'https://example.invalid/<b>notes</b>',
  }));
  signal = startProcess(process.env.OTTERSEND_SIGNAL,
    ['--listen', '127.0.0.1:8080', '--db', join(dir.path, 'signal.db'), '--appversion', record], /^listening/m);
  await signal.started;
  // One live and one disabled share from an earlier run.
  mkdirSync(join(dir.path, 'config', 'ottersend'), { recursive: true });
  const file = join(dir.path, 'holiday photos.zip');
  writeFileSync(file, Buffer.alloc(3 * 1024 * 1024, 1));
  const old = join(dir.path, 'report.pdf');
  writeFileSync(old, Buffer.alloc(180 * 1024, 2));
  const share = (id, path, enabled, hours, downloads) => ({
    id, hostID: 'h', filePath: path, fileName: path.split('/').pop(), fileSize: enabled ? 3 * 1024 * 1024 : 180 * 1024,
    isEnabled: enabled, isTest: false, fileChecksum: '', timeOutUTC: new Date(Date.now() + hours * 3600e3).toISOString(),
    url: `http://127.0.0.1:8080/dl/${id}`, downloads,
  });
  writeFileSync(join(dir.path, 'config', 'ottersend', 'transfers.json'), JSON.stringify([
    share('5c1f3b6e-9a1d-4f53-8c57-1b2d3e4f5a6b', file, true, 71.6, 3),
    share('0e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a', old, false, -2, 1),
  ]));
  app = await startApp(join(dir.path, 'config'));
  ({ page } = app);
});

after(async () => {
  await app?.stop();
  await signal?.stop();
  dir?.remove();
});

test('the packed page loads and a bridge call answers', async () => {
  const info = await page.evaluate(async () => (await import('qrc:/frontend/bridge.js')).call('GetVersionInfo'));
  assert.equal(info.version, '1.0.0');
  assert.match(info.buildDate, /^[A-Z][a-z]+ \d{1,2}, \d{4}$/);
  const transfers = () => page.evaluate(async () => (await import('qrc:/frontend/bridge.js')).call('GetAllTransfers'));
  // A restored share without its checksum is prepared first.
  await waitFor(async () => (await transfers())[0]?.DownloadStatus !== 'preparing');
  const list = await transfers();
  assert.deepEqual(list.map((t) => t.FileName), ['holiday photos.zip', 'report.pdf'], 'restored, latest expiry first');
  assert.equal(list[0].DownloadStatus, 'Available');
  assert.equal(list[1].DownloadStatus, '');
});

test('an error result rejects the page\'s call', async () => {
  const message = await page.evaluate(async () => {
    const { call } = await import('qrc:/frontend/bridge.js');
    try {
      await call('GetQRCode', '');
      return 'resolved';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(message, 'no text to encode');
});

test('the start-up task checked for updates', async () => {
  // In production mode the start-up check is the check of the hour.
  const bridge = async (method) => page.evaluate(async (m) => (await import('qrc:/frontend/bridge.js')).call(m), method);
  await waitFor(async () => (await bridge('IsUpdateAvailable')) === true, { timeout: 10_000 });
  assert.equal(await bridge('GetUpdateURL'), 'https://example.invalid/download');
  // The check ends before the page listens; the page still shows it.
  await page.waitForFunction(() => document.querySelector('.update-notification')?.textContent.includes('9.9.9'),
    null, { timeout: 10_000 });
  await page.screenshot({ path: join(process.env.OTTERSEND_ARTIFACTS || dir.path, 'app.png') });
});

test('the views, for the record, in the light and the dark theme', async () => {
  const out = process.env.OTTERSEND_SCREENSHOTS;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const suffix = scheme === 'dark' ? '-dark' : '';
    const shot = async (name) => { if (out) await page.screenshot({ path: join(out, `${name}${suffix}.png`) }); };
    await page.click('#add-transfer-btn', { force: true });
    await shot('add-view');
    await page.click('#previous-transfers-btn', { force: true });
    await page.waitForFunction(() => document.querySelectorAll('#transfers-table-body tr').length === 2);
    const paths = await page.evaluate(() => [...document.querySelectorAll('#transfers-table-body tr td:first-child')].map((c) => c.textContent));
    assert.deepEqual(paths, ['holiday photos.zip', 'report.pdf']);
    await shot('transfers-list');
    await page.click('.share-btn', { force: true });
    await page.waitForFunction(() => document.querySelector('#qrcode img'));
    await shot('share-link-dialog');
    await page.click('#closeModalBtn', { force: true });
    await page.click('#support-btn', { force: true });
    await page.waitForFunction(() => document.getElementById('app-version').textContent === '1.0.0');
    // The notice of the release found at start is still on screen (once).
    if (scheme === 'light') await page.waitForFunction(() => document.querySelector('.update-notification'));
    await shot('support-view');
    await page.evaluate(() => document.querySelectorAll('.update-notification').forEach((n) => n.remove()));
  }
  await page.emulateMedia({ colorScheme: null });
});

test('navigation away from the packed page is refused', async () => {
  await page.evaluate(() => { window.location.href = 'https://example.invalid/'; });
  await waitFor(() => /navigation refused url=https:\/\/example\.invalid\//.test(app.output()));
  assert.equal(new URL(page.url()).protocol, 'qrc:');
});
