// Deleting a share in the desktop app while receivers download it: every
// download ends and the share does not come back. The real app, the
// development service and headless Chromium receivers, in a loopback-only
// namespace.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  barrier, launchBrowser, savedShare, startAppWithShares, startLocalService, tempDir, waitFor,
} from '../helpers.mjs';

const ID = '7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09';
// Another share of the same app, which goes on being served.
const OTHER = '7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a10';
const SERVICE = 'http://127.0.0.1:8080';
let dir;
let signal;
let app;
let receivers;

before(async () => {
  dir = tempDir();
  signal = await startLocalService(dir.path);
  // Large enough to be mid-transfer for seconds.
  const file = join(dir.path, 'video.mkv');
  writeFileSync(file, Buffer.alloc(256 << 20, 7));
  const note = join(dir.path, 'note.txt');
  writeFileSync(note, 'still shared\n');
  ({ app } = await startAppWithShares(dir.path, [savedShare(ID, file, 256 << 20), savedShare(OTHER, note, 13)]));
  receivers = await launchBrowser();
});

after(async () => {
  await receivers?.close();
  await app?.stop();
  await signal?.stop();
  dir?.remove();
});

test('deleting a share during three downloads ends them all and the share stays deleted', async () => {
  const ready = barrier(3);
  const pages = await Promise.all([1, 2, 3].map(async () => {
    const page = await (await receivers.newContext()).newPage();
    await page.goto(`${SERVICE}/dl/${ID}`);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    await ready();
    await page.click('#download');
    return page;
  }));
  const state = (page) => page.evaluate(() => document.body.dataset.state);
  await waitFor(async () => (await Promise.all(pages.map(state))).every((s) => s === 'receiving'), { timeout: 60_000 });
  assert.equal((await app.call('GetAllTransfers')).find((t) => t.ID === ID).DownloadStatus, 'downloading');

  await app.call('DeleteTransfer', ID);

  // Each page tries to go on, and learns that the link is gone.
  await waitFor(async () => (await Promise.all(pages.map(state))).every((s) => s === 'unknown'), { timeout: 30_000 });
  for (const page of pages) {
    assert.equal(await page.textContent('#message'), 'This link is unknown or has expired.');
    assert.equal(await page.isHidden('#discard'), true, 'nothing kept to continue');
  }
  const listed = async () => (await app.call('GetAllTransfers')).map((t) => t.ID);
  assert.deepEqual(await listed(), [OTHER]);
  assert.equal((await fetch(`${SERVICE}/api/shares/${ID}`)).status, 404);
  // The other share is downloaded twice, each taken up at a poll of the app
  // after the delete: the deleted share had the same chances to come back.
  for (let i = 0; i < 2; i++) {
    const page = await (await receivers.newContext()).newPage();
    await page.goto(`${SERVICE}/dl/${OTHER}`);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    await page.click('#download');
    await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: 30_000 });
  }
  assert.equal((await fetch(`${SERVICE}/api/shares/${ID}`)).status, 404, 'still gone at the service');
  assert.deepEqual(await listed(), [OTHER], 'and in the app');
  const late = await (await receivers.newContext()).newPage();
  await late.goto(`${SERVICE}/dl/${ID}`);
  await late.waitForFunction(() => document.body.dataset.state === 'unknown');
});
