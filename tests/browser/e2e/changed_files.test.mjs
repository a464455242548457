// Files that change after they were shared: edited in place, grown, cut
// short. The download page never saves bytes that do not match what it is
// told, and a share whose file can still be served keeps serving.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { appendFileSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { downloadWithPage, launchBrowser, shareFiles, shareLog, startSignal, tempDir, waitFor, whenPrepared } from '../helpers.mjs';

let dir;
let signal;
let browser;
let cli;
const SIZE = 3 * 32768 + 100;
const cases = ['edited', 'grown', 'cut'];
const shares = {};  // case name -> { id, url, file, original }

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  browser = await launchBrowser();
  const files = cases.map((name) => {
    const file = join(dir.path, `${name}.bin`);
    const original = randomBytes(SIZE);
    writeFileSync(file, original);
    return { file, original };
  });
  let links;
  ({ cli, links } = await shareFiles(dir.path, signal.url, files.map((f) => f.file)));
  cases.forEach((name, i) => { shares[name] = { ...links[i], ...files[i] }; });
  for (const name of cases) await whenPrepared(cli, shares[name].id);
});

after(async () => {
  await cli?.stop();
  await browser?.close();
  await signal?.stop();
  dir?.remove();
});

const lines = (name, ...fragments) => shareLog(cli, shares[name].id, ...fragments);

test('a file edited in place after its checksum is prepared again and arrives as it is now', async () => {
  const { file, url } = shares.edited;
  const now = Buffer.from(readFileSync(file));
  randomBytes(4096).copy(now, 8192);
  writeFileSync(file, now);
  const got = await downloadWithPage(browser, url);
  assert.equal(got.state, 'done', got.message);
  assert.ok(got.bytes && Buffer.compare(got.bytes, now) === 0, 'the saved file is the edited one');
  assert.equal(lines('edited', 'file changed since its checksum was made, preparing it again').length, 1);
  // Once prepared again, the next receiver is served at once.
  const again = await downloadWithPage(browser, url);
  assert.equal(again.state, 'done', again.message);
  assert.equal(lines('edited', 'file checksum calculated').length, 2);
});

test('a file that grew after sharing is sent as far as the size it was shared with', async () => {
  const { file, url, original } = shares.grown;
  appendFileSync(file, randomBytes(50_000));
  const got = await downloadWithPage(browser, url);
  assert.equal(got.state, 'done', got.message);
  assert.ok(got.bytes && Buffer.compare(got.bytes, original) === 0, 'the saved file is the shared prefix');
});

test('a file cut short after sharing makes the share unavailable, and the page saves nothing', async () => {
  const { file, url } = shares.cut;
  truncateSync(file, SIZE - 10);
  const got = await downloadWithPage(browser, url, { timeout: 60_000 });
  assert.notEqual(got.state, 'done', got.message);
  assert.equal(got.bytes, null);
  await waitFor(() => lines('cut', 'file changed since it was shared, the share is unavailable').length === 1);
  await waitFor(async () => (await fetch(`${signal.url}/api/shares/${shares.cut.id}`)).status === 404);
});
