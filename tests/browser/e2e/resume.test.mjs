// Downloads that stop and go on: a browser closed half-way and opened again
// on the same link continues where it stopped; a connection lost while the
// page stays open (the link down, the sender's app restarted) is taken up
// by itself; a file changed on the sender's side in between starts over and
// is never reported verified for wrong bytes. Real parts: the service, the
// CLI, Chromium with a kept profile and Firefox with a kept profile.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, launchChromiumProfile, launchFirefox, quitFirefox, savedDownloads, shareLog, startCli, startSignal, tempDir,
  waitFor, whenPrepared,
} from '../helpers.mjs';

// The chunks the page asks for, and this sender sends (its blocks are whole
// chunks of that size).
const CHUNK = 128 * 1024;
const MiB = 1 << 20;
let dir;
let signal;

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
});

after(async () => {
  await signal?.stop();
  dir?.remove();
});

const state = (page) => page.evaluate(() => document.body.dataset.state);
const percent = (page) => page.evaluate(() => Number(document.getElementById('bar').value));
const chunksSent = (cli, id) => shareLog(cli, id, 'send chunk').length;

// Stops the sending CLI (SIGSTOP) as soon as its log says it sent `n`
// chunks of share `s` in all, however fast the machine (the page's
// progress, polled, can be read too late to stop anything). Fails if the
// sender exits first, or has not got that far within `timeout` ms (a
// download that failed on the way sends nothing more).
function stopSenderAfter(s, n, timeout = 120_000) {
  const { child } = s.cli;
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      finish();
      reject(new Error(`the sender ${why} after ${chunksSent(s.cli, s.id)} of ${n} chunks`));
    };
    const ended = (code) => fail(`exited (${code})`);
    const timer = setTimeout(() => fail(`sent no more in ${timeout} ms`), timeout);
    const finish = () => {
      clearTimeout(timer);
      child.stderr.off('data', check);
      child.off('exit', ended);
    };
    function check() {
      if (chunksSent(s.cli, s.id) < n) return;
      finish();
      child.kill('SIGSTOP');
      resolve();
    }
    child.stderr.on('data', check);
    child.once('exit', ended);
    check();
    if (child.exitCode !== null && chunksSent(s.cli, s.id) < n) ended(child.exitCode);
  });
}

// The same once it sent `percent` of the file's chunks. The page has by
// then received all but the sender's window of them, so it gets at least
// half as far.
const stopSenderAt = (s, percent) => stopSenderAfter(s, Math.ceil((Math.ceil(s.size / CHUNK) * percent) / 100));

// Checks that a visit continued after what the page kept (`button` says how
// much): from the last whole block of 1 MiB of it (what had not reached the
// disk when the browser went is not kept), the sender sending the rest
// once, numbered in the whole file. Gives where it continued.
function assertContinued(s, button) {
  const kept = /^Continue download \((\d+) % received\)$/.exec(button);
  assert.ok(kept, `the page offers to continue: ${button}`);
  const resumed = shareLog(s.cli, s.id, 'the receiver resumes its download');
  assert.equal(resumed.length, 1);
  const offset = Number(/offset=(\d+)/.exec(resumed[0])[1]);
  assert.ok(offset > 0 && offset % MiB === 0 && Math.abs(offset - (Number(kept[1]) / 100) * s.size) <= MiB + s.size / 100,
    `continued at ${offset} with ${kept[1]} % kept`);
  const session = /session=(\d+)/.exec(resumed[0])[1];
  const rest = shareLog(s.cli, s.id, 'send chunk', `session=${session} `).map((l) => Number(/chunkIndex=(\d+)/.exec(l)[1]));
  const after = offset / CHUNK;  // chunks are numbered from 1
  assert.deepEqual(rest, Array.from({ length: Math.ceil(s.size / CHUNK) - after }, (_, i) => after + 1 + i));
  return offset;
}

// Shares `bytes` as a file of the test: { file, size, cli, id, url, cfg, work }.
async function share(name, bytes) {
  const file = join(dir.path, name);
  writeFileSync(file, bytes);
  const work = join(dir.path, `work-${name}`);
  const cli = await startCli(work, signal.url, ['share', file]);
  const [, id, url] = await cli.started;
  // The visits below are timed against the download's progress, not the
  // checksum's.
  await whenPrepared(cli, id);
  return { file, size: bytes.length, cli, id, url, work, cfg: join(work, 'cfg') };
}

// Opens share `s`'s link in Chromium's kept profile, clicks the button and,
// when `stopAt` (percent) is given, has the sender hold still once it sent
// that much and closes the whole browser once the page got half as far.
// Otherwise waits for the end: { state, message, button, bytes }.
async function chromiumVisit(profile, s, { stopAt = null, during = null, beforeClick = null } = {}) {
  const context = await launchChromiumProfile(profile);
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(s.url);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    const button = await page.textContent('#download');
    await beforeClick?.(page);
    const downloaded = page.waitForEvent('download', { timeout: 120_000 }).catch(() => null);
    const stopped = stopAt !== null ? stopSenderAt(s, stopAt) : null;
    await page.click('#download');
    if (stopAt !== null) {
      await stopped;
      await page.waitForFunction((p) => Number(document.getElementById('bar').value) >= p, stopAt / 2, { polling: 20 });
      return { button, at: await percent(page) };
    }
    await during?.(page);
    // Ended, and the button enabled again: it says what a click does now.
    await page.waitForFunction(() => ['done', 'failed', 'mismatch', 'unverified'].includes(document.body.dataset.state)
      && !document.getElementById('download').disabled, null, { timeout: 120_000 });
    const result = {
      button, state: await state(page), message: await page.textContent('#message'), after: await page.textContent('#download'),
    };
    const d = result.state === 'done' ? await downloaded : null;
    const path = d ? await d.path() : null;
    return { ...result, bytes: path ? readFileSync(path) : null };
  } finally {
    await context.close();
    s.cli.child.kill('SIGCONT');
  }
}

test('Chromium closed at about 60 % continues from there when the link is opened again, and the file is exact', async (t) => {
  const bytes = randomBytes(24 * MiB + 12345);
  const s = await share('closed-tab.bin', bytes);
  const profile = join(dir.path, 'chromium-profile');
  try {
    const first = await chromiumVisit(profile, s, { stopAt: 60 });
    assert.equal(first.button, 'Download');
    assert.ok(first.at < 100, `stopped at ${first.at} %`);
    // The sender hears the channel close: a download broken off, not counted.
    await waitFor(() => shareLog(s.cli, s.id, 'Transfer ended').length === 1);

    const out = process.env.OTTERSEND_SCREENSHOTS;
    const second = await chromiumVisit(profile, s, {
      beforeClick: async (page) => { if (out) await page.screenshot({ path: join(out, 'download-page-continue.png') }); },
    });
    assert.equal(second.state, 'done', second.message);
    assert.match(second.message, /Checksum verified/);
    assert.ok(second.bytes && Buffer.compare(second.bytes, bytes) === 0, `the saved file equals the shared one (${second.bytes?.length} of ${bytes.length} bytes)`);
    const offset = assertContinued(s, second.button);
    assert.equal(second.after, 'Download', 'nothing is left to continue');
    t.diagnostic(`closed at ${first.at.toFixed(1)} %, continued at ${(100 * offset / bytes.length).toFixed(1)} %`);
    await waitFor(() => savedDownloads(s.cfg, s.id) === 1);  // counted once, when it finished
  } finally {
    await s.cli.stop();
  }
});

// Has the page's writing worker refuse the write that would end the file
// `size` bytes long, as a full disk or quota does.
function refuseLastWrite(page, size) {
  return page.evaluate((end) => {
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message, transfer) {
      if (message?.op !== 'write' || message.at + message.length !== end) return post.call(this, message, transfer);
      const refused = { id: message.id, error: 'QuotaExceededError: no room left (the test)' };
      setTimeout(() => this.dispatchEvent(new MessageEvent('message', { data: refused })));
    };
  }, size);
}

test('a last write the disk refuses is no finished download: the part is kept and the next visit completes it', async () => {
  const bytes = randomBytes(5 * MiB + 777);
  const s = await share('refused-end.bin', bytes);
  const profile = join(dir.path, 'chromium-profile-refused');
  try {
    const first = await chromiumVisit(profile, s, { beforeClick: (page) => refuseLastWrite(page, bytes.length) });
    assert.equal(first.state, 'failed', first.message);
    assert.match(first.message, /^The download failed: .*QuotaExceededError/);
    assert.match(first.after, /^Continue download \(\d+ % received\)$/);
    // The sender heard no end acknowledgement: nothing counted.
    await waitFor(() => shareLog(s.cli, s.id, 'Transfer ended').length === 1);
    assert.equal(savedDownloads(s.cfg, s.id), 0);

    const second = await chromiumVisit(profile, s);
    assert.equal(second.state, 'done', second.message);
    assert.match(second.message, /Checksum verified/);
    assert.ok(second.bytes && Buffer.compare(second.bytes, bytes) === 0, 'the saved file equals the shared one');
    assertContinued(s, second.button);
    assert.equal(second.after, 'Download');
  } finally {
    await s.cli.stop();
  }
});

test('a file changed on the sender\'s side between two visits starts over and is verified whole', async () => {
  const s = await share('changed-between.bin', randomBytes(12 * MiB));
  const profile = join(dir.path, 'chromium-profile-changed');
  try {
    await chromiumVisit(profile, s, { stopAt: 50 });
    // New content of the same size and time stamp but one second later: the
    // sender prepares it again and announces another checksum.
    const changed = randomBytes(12 * MiB);
    writeFileSync(s.file, changed);
    execFileSync('touch', ['-d', '@2000000000', s.file]);
    const second = await chromiumVisit(profile, s);
    assert.match(second.button, /^Continue download/);
    assert.equal(second.state, 'done', second.message);
    assert.ok(second.bytes && Buffer.compare(second.bytes, changed) === 0, 'the new file, not the old part');
    assert.equal(shareLog(s.cli, s.id, 'the receiver resumes its download').length, 0);
  } finally {
    await s.cli.stop();
  }
});

test('a kept part damaged on the receiver\'s disk is found before it is used, and the file comes whole', async () => {
  const bytes = randomBytes(12 * MiB);
  const s = await share('damaged-part.bin', bytes);
  const profile = join(dir.path, 'chromium-profile-damaged');
  try {
    await chromiumVisit(profile, s, { stopAt: 50 });
    const second = await chromiumVisit(profile, s, {
      // A byte of the first block of the part is changed where it lies.
      beforeClick: (page) => page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        for await (const [name, handle] of root.entries()) {
          if (!name.startsWith('partial-')) continue;
          const w = await handle.createWritable({ keepExistingData: true });
          await w.write({ type: 'write', position: 1000, data: new Uint8Array([1, 2, 3]) });
          await w.close();
        }
      }),
    });
    assert.match(second.button, /^Continue download/);
    assert.equal(second.state, 'done', second.message);
    assert.match(second.message, /Checksum verified/);
    assert.ok(second.bytes && Buffer.compare(second.bytes, bytes) === 0, 'the file, not the damaged part');
    // The page asked to continue, found the part damaged when the blocks'
    // checksums came, and started over on a new connection.
    assert.equal(shareLog(s.cli, s.id, 'the receiver resumes its download').length, 1);
    assert.equal(shareLog(s.cli, s.id, 'meta is acknowledged').length, 3);
  } finally {
    await s.cli.stop();
  }
});

test('a link down for 5 s and a sender restarted mid-download: the open page goes on by itself', async () => {
  const bytes = randomBytes(24 * MiB);
  const s = await share('interrupted.bin', bytes);
  const profile = join(dir.path, 'chromium-profile-interrupted');
  let cli = s.cli;
  try {
    const got = await chromiumVisit(profile, s, {
      during: async (page) => {
        // The loopback link of this namespace goes down for 5 s: nothing
        // reaches the sender or the service.
        await page.waitForFunction(() => Number(document.getElementById('bar').value) >= 25, null, { polling: 20 });
        execFileSync('ip', ['link', 'set', 'lo', 'down']);
        await new Promise((r) => setTimeout(r, 5000));
        execFileSync('ip', ['link', 'set', 'lo', 'up']);
        // The namespace's default route went with the link; it comes back.
        execFileSync('ip', ['route', 'replace', 'default', 'dev', 'lo', 'src', '127.0.0.1']);
        // The sending app is stopped and started again once it sent another
        // quarter of the file (the page continues from at most where the
        // link went down, so it is far from the end).
        await stopSenderAfter(s, chunksSent(cli, s.id) + Math.ceil(bytes.length / CHUNK / 4));
        const stopped = cli.stop();
        cli.child.kill('SIGCONT');
        await stopped;
        await page.waitForFunction(() => document.body.dataset.state === 'reconnecting', null, { timeout: 60_000 });
        assert.equal(await page.textContent('#message'), 'Connection lost, reconnecting…');
        // (`serve` prints no links: the page's end shows it came back.)
        cli = await startCli(s.work, signal.url, ['serve']);
        cli.started.catch(() => {});
      },
    });
    assert.equal(got.state, 'done', got.message);
    assert.match(got.message, /Checksum verified/);
    assert.ok(got.bytes && Buffer.compare(got.bytes, bytes) === 0, 'the saved file equals the shared one');
    assert.equal(shareLog(cli, s.id, 'the receiver resumes its download').length, 1, 'the restarted app sent the rest');
  } finally {
    await cli.stop();
  }
});

test('Firefox closed half-way continues from there when the link is opened again', async () => {
  const bytes = randomBytes(16 * MiB + 999);
  const s = await share('firefox-closed.bin', bytes);
  const downloads = join(dir.path, 'firefox-downloads');
  const profile = join(dir.path, 'firefox-profile');
  mkdirSync(downloads);
  mkdirSync(profile);
  // `stopAt` as in chromiumVisit (Firefox takes a while to quit, long
  // enough to finish a download this small: the sender holds still).
  const visit = async (stopAt) => {
    const firefox = await launchFirefox(downloads, { profile });
    try {
      const page = (await firefox.pages())[0] || await firefox.newPage();
      await page.goto(s.url);
      await waitFor(async () => (await state(page)) === 'ready');
      const button = await page.evaluate(() => document.getElementById('download').textContent);
      const stopped = stopAt !== null ? stopSenderAt(s, stopAt) : null;
      await page.evaluate(() => document.getElementById('download').click());
      if (stopAt !== null) {
        await stopped;
        await waitFor(async () => (await percent(page)) >= stopAt / 2, { interval: 20, timeout: 60_000 }).catch(async (e) => {
          throw new Error(`${e.message}: ${await state(page)}: ${await page.evaluate(() => document.getElementById('message').textContent)}`);
        });
        return { button };
      }
      await waitFor(async () => ['done', 'failed', 'mismatch'].includes(await state(page)), { timeout: 120_000 });
      const message = await page.evaluate(() => document.getElementById('message').textContent);
      const saved = join(downloads, 'firefox-closed.bin');
      if ((await state(page)) === 'done') {
        await waitFor(() => { try { return readFileSync(saved).length === bytes.length; } catch { return false; } },
          { timeout: 60_000 });
      }
      return { button, state: await state(page), message, bytes: (await state(page)) === 'done' ? readFileSync(saved) : null };
    } finally {
      await quitFirefox(firefox);
      s.cli.child.kill('SIGCONT');
    }
  };
  try {
    await visit(50);
    const second = await visit(null);
    assert.equal(second.state, 'done', second.message);
    assert.ok(second.bytes && Buffer.compare(second.bytes, bytes) === 0, `the saved file equals the shared one (${second.bytes?.length} of ${bytes.length} bytes)`);
    assert.equal(await blake2b256Hex(second.bytes), await blake2b256Hex(bytes));
    assertContinued(s, second.button);
  } finally {
    await s.cli.stop();
  }
});
