// Two instances of the service on one PostgreSQL server that the test
// starts. First the sender registers and polls through instance A while the
// receiver's page talks to instance B only; then both behind haproxy, as a
// deployment runs them, with faults while receivers come: one instance
// killed (SIGKILL), and the database restarted. ottersend-signal,
// ottersend-cli and headless Chromium (the download page saving and
// verifying the file), in a loopback-only namespace.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, downloadWithPage, launchBrowser, startCli, startHaproxy, startPostgres, startSignal, tempDir,
  waitFor,
} from '../helpers.mjs';

const RECONNECTING = 'The connection to the service was lost. Reconnecting…';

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

// Two instances and their proxy, and a file shared through it.
async function cluster(name, size) {
  const base = join(dir.path, name);
  const instances = [
    await startSignal(base, ['--db', postgres.uri, '--behind-proxy', '127.0.0.1']),
    await startSignal(base, ['--db', postgres.uri, '--behind-proxy', '127.0.0.1']),
  ];
  const proxy = await startHaproxy(dir.path, instances.map((s) => s.url));
  const file = join(dir.path, `${name}.bin`);
  const content = randomBytes(size);
  writeFileSync(file, content);
  const cli = await startCli(join(base, 'sender'), proxy.url, ['share', file]);
  const [, , link] = await cli.started;
  const checksum = await blake2b256Hex(content);
  const stop = async () => {
    await cli.stop();
    await proxy.stop();
    await Promise.all(instances.map((s) => s.stop()));
  };
  return { instances, proxy, cli, link, content, checksum, stop };
}

function assertReceived(got, c, who) {
  assert.equal(got.state, 'done', `${who}: ${got.message}`);
  assert.ok(got.bytes && Buffer.compare(got.bytes, c.content) === 0, `${who}: saved bytes equal the file`);
  assert.equal(got.checksum, c.checksum, who);
}

test('one of two instances killed while receivers come: every receiver gets the file', async () => {
  const c = await cluster('killed', 8 << 20);
  try {
    const [a] = c.instances;
    const early = [downloadWithPage(browser, c.link), downloadWithPage(browser, c.link)];
    // Once a receiver has asked through the proxy, instance A dies at once.
    await waitFor(() => c.instances.some((s) => /offer queued/.test(s.output())));
    a.child.kill('SIGKILL');
    const during = [1, 2, 3].map(() => downloadWithPage(browser, c.link));
    const got = await Promise.all([...early, ...during]);
    got.forEach((g, i) => assertReceived(g, c, `receiver ${i + 1}`));
    // The sender carried on through the survivor with nothing done.
    assertReceived(await downloadWithPage(browser, c.link), c, 'a receiver after');
  } finally {
    await c.stop();
  }
});

test('the database restarted while receivers come: every receiver gets the file', async () => {
  const c = await cluster('restarted', 4 << 20);
  try {
    assertReceived(await downloadWithPage(browser, c.link), c, 'a receiver before');
    postgres.down();
    // Receivers arrive while it is down: each page waits for the service.
    let waiting = 0;
    const during = [1, 2].map(() => downloadWithPage(browser, c.link, {
      afterGoto: async (page) => {
        await page.waitForFunction((m) => document.getElementById('message').textContent === m, RECONNECTING);
        waiting++;
      },
    }));
    await waitFor(() => waiting === 2);
    postgres.up();
    const got = await Promise.all(during);
    got.forEach((g, i) => assertReceived(g, c, `receiver ${i + 1}`));
    assertReceived(await downloadWithPage(browser, c.link), c, 'a receiver after');
  } finally {
    await c.stop();
  }
});
