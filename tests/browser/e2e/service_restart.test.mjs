// The service away for a moment while a receiver waits for its answer: the
// download page tries again rather than giving up on the first network
// error, and the download goes through once the service is back.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { downloadWithPage, launchBrowser, shareLog, startCli, startSignal, tempDir, waitFor } from '../helpers.mjs';

test('the page waits out a restart of the service and then downloads', async () => {
  const dir = tempDir();
  let signal = await startSignal(dir.path);
  const port = new URL(signal.url).port;
  const file = join(dir.path, 'file.bin');
  const content = randomBytes(100_000);
  writeFileSync(file, content);
  const cli = await startCli(join(dir.path, 'work'), signal.url, ['share', file]);
  const browser = await launchBrowser();
  try {
    const [, id, url] = await cli.started;
    await waitFor(() => shareLog(cli, id, 'file checksum calculated').length === 1);
    // The sender stops polling for a moment, so that the offer waits at the
    // service when it goes away.
    cli.child.kill('SIGSTOP');
    const download = downloadWithPage(browser, url);
    await waitFor(() => signal.output().includes('offer queued'));
    await signal.stop();
    cli.child.kill('SIGCONT');
    await waitFor(() => shareLog(cli, id, 'polling failed').length > 0);
    signal = await startSignal(dir.path, ['--listen', `127.0.0.1:${port}`]);
    const got = await download;
    assert.equal(got.state, 'done', got.message);
    assert.ok(got.bytes && Buffer.compare(got.bytes, content) === 0, 'saved bytes equal the file');
  } finally {
    cli.child.kill('SIGCONT');
    await cli.stop();
    await browser.close();
    await signal.stop();
    dir.remove();
  }
});
