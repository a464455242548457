// The service away for a moment while a receiver waits for its answer: the
// download page tries again rather than giving up on the first network
// error, and the download goes through once the service is back.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { downloadWithPage, launchBrowser, shareLog, startSharing, startSignal, tempDir, waitFor } from '../helpers.mjs';

test('the page waits out a restart of the service and then downloads', async () => {
  const dir = tempDir();
  const sharing = await startSharing(dir.path, 100_000);
  const { cli, id, url, content } = sharing;
  let { signal } = sharing;
  const port = new URL(signal.url).port;
  const browser = await launchBrowser();
  try {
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
