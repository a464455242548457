// A receiver that may reach the sender only through a TURN relay: coturn in
// the namespace, the service telling the page to use relay candidates only,
// the sender given the relay in its settings. ottersend-signal,
// ottersend-cli, coturn and headless Chromium, in a loopback-only namespace.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  blake2b256Hex, downloadWithPage, launchBrowser, startCli, startSignal, tempDir,
} from '../helpers.mjs';

let dir;
let browser;
let turn;
let turnLog = '';
const relay = { urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'receiver', credential: 'test-secret' };

before(async () => {
  dir = tempDir();
  // Loopback peers are allowed here only because everything runs on
  // loopback; a real relay refuses them.
  turn = spawn('turnserver', ['-n', '--no-cli', '--no-tls', '--no-dtls', '--listening-ip', '127.0.0.1',
    '--relay-ip', '127.0.0.1', '--listening-port', '3478', '--lt-cred-mech', '--realm', 'ottersend.test',
    '--user', `${relay.username}:${relay.credential}`, '--allow-loopback-peers', '--log-file', 'stdout',
    '--verbose'], { stdio: ['ignore', 'pipe', 'pipe'] });
  turn.stdout.on('data', (d) => { turnLog += d; });
  turn.stderr.on('data', (d) => { turnLog += d; });
  for (let i = 0; i < 100 && !/listener opened on|Total (UDP|General) servers/i.test(turnLog); i++) await sleep(100);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  turn?.kill('SIGTERM');
  dir?.remove();
});

test('a receiver that may use only a TURN relay gets the file', async () => {
  const ice = join(dir.path, 'ice.json');
  writeFileSync(ice, JSON.stringify([relay]));
  const signal = await startSignal(dir.path, ['--ice-servers', ice, '--ice-relay-only']);
  const file = join(dir.path, 'relayed.bin');
  const content = randomBytes(1 << 20);
  writeFileSync(file, content);
  const cli = await startCli(join(dir.path, 'sender'), signal.url, ['share', file], {
    ICEServersList: [{ URLs: relay.urls, Username: relay.username, Credential: relay.credential }],
  });
  try {
    const [, , url] = await cli.started;
    // The relay reports now and then what it carried from the peer to each
    // allocation (not when one ends): the receiver's page stays open until
    // a report shows the whole file, which came that way and not directly.
    const carried = () => [...turnLog.matchAll(/peer usage: realm=<ottersend\.test>, username=<receiver>, rp=\d+, rb=(\d+)/g)]
      .reduce((sum, m) => sum + Number(m[1]), 0);
    const got = await downloadWithPage(browser, url, {
      afterEnd: async () => {
        for (let i = 0; i < 300 && carried() < content.length; i++) await sleep(100);
      },
    });
    assert.equal(got.state, 'done', got.message);
    assert.ok(got.bytes && Buffer.compare(got.bytes, content) === 0, 'saved bytes equal the file');
    assert.equal(got.checksum, await blake2b256Hex(content));
    assert.ok(carried() >= content.length, `the relay carried ${carried()} bytes from the sender`);
  } finally {
    await cli.stop();
    await signal.stop();
  }
});
