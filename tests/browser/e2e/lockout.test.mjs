// Receivers that hold a share's every slot and hardly move must not keep an
// honest receiver out: while it waits, the slowest gives its slot up.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { downloadWithPage, launchBrowser, shareLog, slowReceivers, startSharing, tempDir } from '../helpers.mjs';

const SLOTS = 8;  // kMaxDownloadsPerShare

for (const [holders, asks] of [['receivers that hardly move', true], ['pages that never ask for the file', false]]) {
  test(`a share whose slots are held by ${holders} still serves an honest one`, async () => {
    await holdAndServe(asks);
  });
}

async function holdAndServe(asks) {
  const dir = tempDir();
  const { signal, cli, id, url, content } = await startSharing(dir.path, 4 * 1024 * 1024);
  const browser = await launchBrowser();
  try {
    const slow = await slowReceivers(browser, signal.url, cli, id, SLOTS, { asks });
    const got = await downloadWithPage(browser, url);
    assert.equal(got.state, 'done', got.message);
    assert.ok(got.bytes && Buffer.compare(got.bytes, content) === 0, 'saved bytes equal the file');
    assert.equal(shareLog(cli, id, 'receiver too slow while others wait, giving its slot up',
      `state=${asks ? 'downloading' : '"not asked"'}`).length, 1, 'one slot was given up for the one receiver that waited');
    await cli.stop();
    await slow.done;
  } finally {
    await cli.stop();
    await browser.close();
    await signal.stop();
    dir.remove();
  }
}
