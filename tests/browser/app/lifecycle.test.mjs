// The desktop app's life: files given when it starts, a second start on the
// same settings, and SIGTERM (as at logout), which ends it the orderly way,
// saving its files. The real app on the local service, in a
// loopback-only namespace.
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  savedShare, startAppWithShares, startLocalService, startProcess, tempDir, waitFor,
} from '../helpers.mjs';

let dir;
let signal;

before(async () => {
  dir = tempDir();
  signal = await startLocalService(dir.path);
});

after(async () => {
  await signal?.stop();
  dir?.remove();
});

test('SIGTERM saves the files and shuts down in order', async () => {
  const file = join(dir.path, 'notes.txt');
  writeFileSync(file, 'notes');
  const id = 'a1b2c3d4-e5f6-4a5b-8c7d-9e0f1a2b3c4d';
  const { app, cfg } = await startAppWithShares(dir.path, [savedShare(id, file, 5)]);
  // Its checksum is computed and saved once it runs.
  await waitFor(() => JSON.parse(readFileSync(join(cfg, 'transfers.json'), 'utf8'))[0].fileChecksum !== '');
  const before = statSync(join(cfg, 'settings.json')).mtimeMs;
  const code = await app.stop();  // SIGTERM
  assert.equal(code, 0);
  assert.match(app.output(), /transfers saved successfully/);
  assert.match(app.output(), /Shutdown complete/);
  assert.ok(statSync(join(cfg, 'settings.json')).mtimeMs > before, 'the settings were saved');
  const saved = JSON.parse(readFileSync(join(cfg, 'transfers.json'), 'utf8'));
  assert.deepEqual(saved.map((t) => t.id), [id]);
});

test('files on the command line are shared, and a second start hands its files to the running app', async () => {
  const first = join(dir.path, 'first.txt');
  const second = join(dir.path, 'second.txt');
  writeFileSync(first, 'first');
  writeFileSync(second, 'second');
  const { app } = await startAppWithShares(join(dir.path, 'two'), [], { args: ['-l', first] });
  try {
    const files = async () => (await app.call('GetAllTransfers')).map((t) => t.FileName).sort();
    await waitFor(async () => (await files()).length === 1);
    assert.deepEqual(await files(), ['first.txt']);
    // The page shows the new share's link, though the share may have been
    // made before the page listened.
    const [share] = await app.call('GetAllTransfers');
    await app.page.waitForFunction((url) => document.getElementById('downloadURL')?.textContent === url, share.URL);
    const again = startProcess(process.env.OTTERSEND_APP, ['-l', second], /already running/, {
      QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_DISABLE_SANDBOX: '1', XDG_CONFIG_HOME: join(dir.path, 'two', 'config'),
    });
    await again.started;
    const code = await new Promise((r) => (again.child.exitCode !== null ? r(again.child.exitCode) : again.child.on('exit', r)));
    assert.equal(code, 0, 'the second start ends by itself');
    await waitFor(async () => (await files()).length === 2);
    assert.deepEqual(await files(), ['first.txt', 'second.txt']);
  } finally {
    await app.stop();
  }
});

test('a start after a crash takes over, and of two starts at once one runs', async () => {
  const home = join(dir.path, 'three', 'config');
  const { app: crashed } = await startAppWithShares(join(dir.path, 'three'), []);
  await crashed.browser.close().catch(() => {});
  await new Promise((r) => { crashed.child.on('exit', r); crashed.child.kill('SIGKILL'); });

  const env = {
    QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    XDG_CONFIG_HOME: home,
  };
  const starts = [0, 1].map(() => startProcess(process.env.OTTERSEND_APP, ['-l'], /already running/, env));
  for (const s of starts) s.started.catch(() => {});
  try {
    const first = await Promise.race(starts.map((s, i) => new Promise((r) => s.child.on('exit', (code) => r({ i, code })))));
    assert.equal(first.code, 0);
    assert.match(starts[first.i].output(), /already running/, 'the later start handed over');
    const survivor = starts[1 - first.i];
    // A third start is handed over too: the other start runs and answers.
    const third = startProcess(process.env.OTTERSEND_APP, ['-l'], /already running/, env);
    await third.started;
    assert.equal(await new Promise((r) => (third.child.exitCode !== null ? r(third.child.exitCode) : third.child.on('exit', r))), 0);
    assert.equal(survivor.child.exitCode, null, 'the other start runs');
    assert.doesNotMatch(survivor.errors(), /does not answer/);
  } finally {
    for (const s of starts) await s.stop();
  }
});
