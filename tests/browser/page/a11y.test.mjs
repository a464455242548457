// An automated accessibility check (axe-core, WCAG 2 A and AA) of every view
// of the app's page and of its dialogs, in headless Chromium against the
// stand-in bridge. Serious and critical findings fail.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { axeFindings } from '../helpers.mjs';
import { pageUnderTest, standInScript } from './stand_in.mjs';

const the = pageUnderTest();


const later = new Date(Date.now() + 72 * 3600e3).toISOString();
const rows = [
  { ID: 'a', FilePath: 'home/u/notes.txt', FileName: 'notes.txt', FileSize: 1536, TimeOutUTC: later, DownloadStatus: 'downloading', Downloads: 2, URL: 'http://h/dl/a', IsEnabled: true, PreparedBytes: 1536 },
  { ID: 'b', FilePath: 'home/u/big.iso', FileName: 'big.iso', FileSize: 4e9, TimeOutUTC: later, DownloadStatus: 'preparing', Downloads: 0, URL: 'http://h/dl/b', IsEnabled: true, PreparedBytes: 1e9 },
  { ID: 'c', FilePath: 'home/u/old.bin', FileName: 'old.bin', FileSize: 10, TimeOutUTC: '2020-01-01T00:00:00Z', DownloadStatus: '', Downloads: 0, URL: 'http://h/dl/c', IsEnabled: false },
  { ID: 'd', FilePath: 'home/u/gone.bin', FileName: 'gone.bin', FileSize: 10, TimeOutUTC: later, DownloadStatus: 'Available', Downloads: 0, URL: 'http://h/dl/d', IsEnabled: true, FileMissing: true },
  { ID: 'e', FilePath: 'home/u/locked.bin', FileName: 'locked.bin', FileSize: 10, TimeOutUTC: later, DownloadStatus: 'unavailable', Downloads: 0, URL: 'http://h/dl/e', IsEnabled: true, Error: 'permission denied' },
];

for (const colorScheme of ['light', 'dark'])
test(`every view and dialog passes an accessibility check (${colorScheme} theme)`, async () => {
  const context = await the.browser.newContext({ colorScheme });
  const page = await context.newPage();
  await page.addInitScript(standInScript);
  await page.goto(the.server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await page.evaluate((r) => Object.assign(window.__answers, {
    GetAllTransfers: r,
    GetNewTransfer: r[0],
    // A 1x1 PNG.
    GetQRCode: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
    GetServiceAddress: { url: 'https://signal.example.org', source: 'saved', saved: 'https://signal.example.org' },
  }), rows);
  const found = {};
  const check = async (name) => {
    const f = await axeFindings(page);
    if (f.length) found[name] = f;
  };
  await check('add');
  await page.click('#previous-transfers-btn');
  await page.waitForSelector('table, .transfer, [data-id]');
  await check('transfers');
  // Both dialogs live in the list view, opened as the user opens them.
  await page.click('.share-btn[data-id="a"]');
  await page.waitForSelector('#qrcode img');
  await check('link dialog');
  await page.click('#closeModalBtn');
  await page.click('.delete-btn[data-id="a"]');
  await page.waitForSelector('#delete-confirm-modal[open]');
  await check('delete dialog');
  await page.click('#delete-cancel-btn');
  await page.click('#support-btn');
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Support');
  await check('support');
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await context.close();
  assert.deepEqual(found, {});
  // The theme follows the system's.
  const [r, g, b] = background.match(/\d+/g).map(Number);
  assert.equal((r + g + b) / 3 < 128, colorScheme === 'dark', background);
});
