// Two instances of the service on one PostgreSQL server that the test
// starts: the sender registers and polls through instance A, the receiver's
// page talks to instance B only. ottersend-signal, ottersend-cli and
// headless Chromium, in a loopback-only namespace.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, downloadWithPage, launchBrowser, startCli, startPostgres, startSignal, tempDir,
} from '../helpers.mjs';

let dir;
let postgres;
let browser;

before(async () => {
  dir = tempDir();
  postgres = await startPostgres();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  postgres?.stop();
  dir?.remove();
});

test('a share registered through one instance is downloaded through another', async () => {
  const a = await startSignal(join(dir.path), ['--db', postgres.uri]);
  const b = await startSignal(join(dir.path), ['--db', postgres.uri]);
  const file = join(dir.path, 'shared.bin');
  const content = randomBytes(1 << 20);
  writeFileSync(file, content);
  const cli = await startCli(join(dir.path, 'sender'), a.url, ['share', file]);
  try {
    const [, , link] = await cli.started;
    // The same link, at the other instance.
    const url = link.replace(a.url, b.url);
    assert.notEqual(url, link);
    const got = await downloadWithPage(browser, url);
    assert.equal(got.state, 'done', got.message);
    assert.ok(got.bytes && Buffer.compare(got.bytes, content) === 0, 'saved bytes equal the file');
    assert.equal(got.checksum, await blake2b256Hex(content));
  } finally {
    await cli.stop();
    await a.stop();
    await b.stop();
  }
  // Their logs (on standard output), whole once they have stopped.
  await Promise.all([a, b].map((s) => (s.child.stdout.readableEnded ? null
    : new Promise((r) => s.child.stdout.once('end', r)))));
  assert.match(b.output(), /offer queued/, 'the receiver talked to B');
  assert.doesNotMatch(a.output(), /offer queued/, 'and not to A');
  assert.match(a.output(), /offer handed to host/, 'the sender polled A');
});
