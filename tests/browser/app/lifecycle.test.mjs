// The desktop app at the end of a session: SIGTERM (as at logout) ends it
// the orderly way, saving its files. The real app on the local service, in a
// loopback-only namespace.
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { savedShare, startAppWithShares, startLocalService, tempDir, waitFor } from '../helpers.mjs';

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
