// A share whose checksum is not computed yet, in the desktop app: the list
// shows it preparing, a receiver who comes meanwhile waits and then gets
// the file with the right checksum. Shares restored without a checksum are
// prepared at start; two huge sparse files hold both preparing slots until
// one is deleted. The real app, the development service and headless
// Chromium, in a loopback-only namespace.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, launchBrowser, launchChromiumProfile, savedShare, startAppWithShares, startLocalService, tempDir,
  waitFor,
} from '../helpers.mjs';

const SERVICE = 'http://127.0.0.1:8080';
const SLOTS = 2;  // checksums computed at once
const ID = '3f2e1d0c-9b8a-4766-8554-43322110ffee';
const BIG = '7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d';
let dir;
let signal;
let app;
let receivers;
let content;
let cfg;

before(async () => {
  dir = tempDir();
  signal = await startLocalService(dir.path);
  const shares = [];
  for (let i = 0; i < SLOTS; i++) {
    const huge = join(dir.path, `huge-${i}.bin`);
    writeFileSync(huge, '');
    truncateSync(huge, 256 * 2 ** 30);
    shares.push(savedShare(`huge-${i}`, huge, 256 * 2 ** 30));
  }
  const file = join(dir.path, 'report.pdf');
  content = randomBytes(3 << 20);
  writeFileSync(file, content);
  shares.push(savedShare(ID, file, content.length));
  const big = join(dir.path, 'film.mp4');
  writeFileSync(big, randomBytes(24 << 20));
  shares.push(savedShare(BIG, big, 24 << 20));
  ({ app, cfg } = await startAppWithShares(dir.path, shares));
  receivers = await launchBrowser();
});

after(async () => {
  await receivers?.close();
  await app?.stop();
  await signal?.stop();
  dir?.remove();
});

test('a receiver who comes while the share is preparing waits and gets the verified file', async () => {
  const share = async () => (await app.call('GetAllTransfers')).find((t) => t.ID === ID);
  assert.equal((await share()).DownloadStatus, 'preparing');
  await app.page.click('#previous-transfers-btn', { force: true });
  await app.page.waitForFunction((id) => [...document.querySelectorAll('#transfers-table-body tr')]
    .some((r) => r.textContent.includes('report.pdf') && r.textContent.includes('Preparing… 0%')), ID);

  const context = await receivers.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(`${SERVICE}/dl/${ID}`);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  const downloaded = page.waitForEvent('download', { timeout: 60_000 });
  await page.click('#download');
  await page.waitForFunction(() => document.body.dataset.state === 'preparing', null, { timeout: 30_000 });
  assert.match(await page.textContent('#message'), /The sender is preparing the file/);

  await app.call('DeleteTransfer', 'huge-0');  // frees a slot
  await page.waitForFunction(() => ['done', 'failed', 'mismatch'].includes(document.body.dataset.state), null,
    { timeout: 60_000 });
  assert.match(await page.textContent('#message'), /Checksum verified/);
  const want = await blake2b256Hex(content);
  assert.equal(await page.evaluate(() => document.body.dataset.checksum), want);
  assert.deepEqual(readFileSync(await (await downloaded).path()), content);
  await context.close();

  await waitFor(() => JSON.parse(readFileSync(join(cfg, 'transfers.json'), 'utf8'))
    .find((t) => t.id === ID).fileChecksum === want);
  await waitFor(async () => (await share()).Downloads === 1);
  await app.page.waitForFunction(() => [...document.querySelectorAll('#transfers-table-body tr')]
    .some((r) => r.textContent.includes('report.pdf') && !r.textContent.includes('Preparing')));
});

test('the list shows a receiver that broke off as waiting to resume, and its download as resumed when it comes back', async () => {
  const share = async () => (await app.call('GetAllTransfers')).find((t) => t.ID === BIG);
  await waitFor(async () => (await share()).DownloadStatus === 'Available', { timeout: 60_000 });
  const row = (...parts) => app.page.waitForFunction((want) => [...document.querySelectorAll('#transfers-table-body tr')]
    .some((r) => r.textContent.includes('film.mp4') && want.every((w) => r.textContent.includes(w))), parts,
  { timeout: 60_000 });
  const profile = join(dir.path, 'receiver-profile');
  const visit = async (stopAt, during = async () => {}) => {
    const context = await launchChromiumProfile(profile);
    try {
      const page = context.pages()[0] || await context.newPage();
      await page.goto(`${SERVICE}/dl/${BIG}`);
      await page.waitForFunction(() => document.body.dataset.state === 'ready');
      await page.click('#download');
      if (stopAt) {
        await page.waitForFunction((p) => Number(document.getElementById('bar').value) >= p, stopAt, { polling: 20 });
        return;
      }
      await during();
      await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: 60_000 });
    } finally {
      await context.close();  // the whole browser, as a person closes it
    }
  };
  await visit(20);
  await row('Waiting to resume: ');
  assert.equal((await share()).WaitingToResume.length, 1);
  assert.ok((await share()).WaitingToResume[0].Received >= 0.1 * (24 << 20));
  // While it runs, the download shows where it was taken up.
  await visit(0, () => waitFor(async () => (await share()).Running.some((d) => d.ResumedFrom > 0), { interval: 20 }));
  await waitFor(async () => (await share()).Downloads === 1);
  assert.deepEqual((await share()).WaitingToResume, [], 'taken up');
});
