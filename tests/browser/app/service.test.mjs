// The desktop app on a service of the user's choosing: named by
// OTTERSEND_SERVER, or saved from the Support view for later starts. The
// real app and a development service on a port the build does not know, in a
// loopback-only namespace.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { savedShare, startAppWithShares, startProcess, tempDir, waitFor } from '../helpers.mjs';

const OWN = 'http://127.0.0.1:8091';
let dir;
let signal;

before(async () => {
  dir = tempDir();
  signal = startProcess(process.env.OTTERSEND_SIGNAL,
    ['--listen', '127.0.0.1:8091', '--db', join(dir.path, 'signal.db')], /^listening/m);
  await signal.started;
});

after(async () => {
  await signal?.stop();
  dir?.remove();
});

// Starts the app with one saved share, as `how` says; checks the service it
// reports and that its share reaches that service; stops it.
async function runApp(id, how, wantSource) {
  const file = join(dir.path, `${id}.txt`);
  writeFileSync(file, id);
  const { app } = await startAppWithShares(dir.path, [savedShare(id, file, id.length, { url: `${OWN}/dl/${id}` })], how);
  try {
    const service = await app.call('GetServiceAddress');
    assert.equal(service.url, OWN);
    assert.equal(service.source, wantSource);
    // The service never heard of the share: the app's first poll there gets
    // 409 and it registers the share again, with that service.
    await waitFor(async () => (await fetch(`${OWN}/api/shares/${id}`)).status === 200, { timeout: 20_000 });
  } finally {
    await app.stop();
  }
}

test('OTTERSEND_SERVER names the service', async () => {
  await runApp('env-share', { env: { OTTERSEND_SERVER: `${OWN}/` }, args: [] }, 'environment');
});

test('an address saved from the Support view is used at the next start', async () => {
  writeFileSync(join(dir.path, 'config', 'ottersend', 'service.json'), JSON.stringify({ url: OWN }));
  await runApp('saved-share', { args: [] }, 'saved');
});
