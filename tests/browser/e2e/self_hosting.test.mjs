// A service that strangers can reach: served over HTTPS with a certificate
// of the test's own, and polls from someone who holds only a share's link.
// ottersend-signal, ottersend-cli and headless Chromium, in a loopback-only
// namespace.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { blake2b256Hex, downloadWithPage, launchBrowser, startCli, startSignal, tempDir } from '../helpers.mjs';

let dir;
let browser;

before(async () => {
  dir = tempDir();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  dir?.remove();
});

test('a download through a service on HTTPS', async () => {
  const cert = join(dir.path, 'cert.pem');
  const key = join(dir.path, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const signal = await startSignal(dir.path, ['--tls-cert', cert, '--tls-key', key]);
  assert.match(signal.url, /^https:\/\/127\.0\.0\.1:\d+$/);
  const file = join(dir.path, 'over-tls.bin');
  const content = randomBytes(1 << 20);
  writeFileSync(file, content);
  // The app trusts the test's certificate as a team would trust its own
  // authority; the browser is told to accept it.
  const cli = await startCli(join(dir.path, 'tls'), signal.url, ['share', file], {}, { OTTERSEND_CA_BUNDLE: cert });
  try {
    const [, , url] = await cli.started;
    assert.ok(url.startsWith(signal.url));
    const got = await downloadWithPage(browser, url, { context: { ignoreHTTPSErrors: true } });
    assert.equal(got.state, 'done', got.message);
    assert.equal(got.checksum, await blake2b256Hex(content));
    assert.deepEqual(got.bytes, content);
  } finally {
    await cli.stop();
    await signal.stop();
  }
});

test('someone who holds only the link cannot take the receivers', async () => {
  const signal = await startSignal(dir.path);
  const file = join(dir.path, 'wanted.bin');
  const content = randomBytes(300_000);
  writeFileSync(file, content);
  const cli = await startCli(join(dir.path, 'owner'), signal.url, ['share', file]);
  const [, id, url] = await cli.started;
  // Polls as a host would, without the header and naming another host, and
  // answers whoever it hears of.
  const statuses = new Set();
  let stealing = true;
  const thief = (async () => {
    while (stealing) {
      for (const headers of [{}, { Authorization: 'Bearer not-the-host' }]) {
        const res = await fetch(`${signal.url}/sender`, {
          method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
          body: JSON.stringify({ transferID: id, type: 'poll' }),
        });
        statuses.add(res.status);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  try {
    for (let i = 0; i < 2; i++) {
      const got = await downloadWithPage(browser, url);
      assert.equal(got.state, 'done', got.message);
      assert.deepEqual(got.bytes, content);
    }
  } finally {
    stealing = false;
    await thief;
    await cli.stop();
    await signal.stop();
  }
  assert.deepEqual([...statuses], [409], 'no offer ever went to the link holder');
});
