// One link shared with a group: several receivers at once in Chromium and
// Firefox ESR, the window of chunks in flight as each side sees it on the
// wire, and receivers that leave.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  barrier, blake2b256Hex, downloadWithPage, downloadWithPuppeteer, launchBrowser, launchFirefox, scriptedReceiver,
  savedDownloads, shareLog, startCli, startSignal, tempDir, waitFor,
} from '../helpers.mjs';

const CHUNK = 32768;
let dir;
let signal;
let chromium;
let firefox;
let downloadDir;
let cli;
const shares = {};  // case name -> { id, url, file }
const SIZES = {
  chromium: 24 << 20, firefox: 24 << 20, stopAndWait: 4 * CHUNK, window: 20 * CHUNK, leaver: 1 << 20,
  splitOne: 96 * CHUNK, splitFirst: 96 * CHUNK, splitSecond: 96 * CHUNK,
};

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  chromium = await launchBrowser();
  downloadDir = join(dir.path, 'firefox-downloads');
  mkdirSync(downloadDir);
  firefox = await launchFirefox(downloadDir);
  const names = Object.keys(SIZES);
  const files = names.map((name) => {
    const file = join(dir.path, `${name}.bin`);
    writeFileSync(file, randomBytes(SIZES[name]));
    return file;
  });
  cli = await startCli(join(dir.path, 'work'), signal.url, ['share', ...files]);
  await waitFor(() => cli.output().trim().split('\n').length === names.length);
  cli.output().trim().split('\n').forEach((line, i) => {
    const [id, url] = line.split(' ');
    shares[names[i]] = { id, url, file: files[i] };
  });
});

after(async () => {
  await cli?.stop();
  await chromium?.close();
  await firefox?.close();
  await signal?.stop();
  dir?.remove();
});

const lines = (name, ...fragments) => shareLog(cli, shares[name].id, ...fragments);
const downloads = (name) => savedDownloads(join(dir.path, 'work', 'cfg'), shares[name].id);

const browsers = {
  chromium: (url, options) => downloadWithPage(chromium, url, options),
  firefox: (url, options) => downloadWithPuppeteer(firefox, url, options),
};

// Queues every message a page sends on a data channel until the test calls
// window.releaseSends().
const holdSends = () => {
  const send = RTCDataChannel.prototype.send;
  let held = [];
  RTCDataChannel.prototype.send = function hold(data) {
    if (held) held.push([this, data]);
    else send.call(this, data);
  };
  window.releaseSends = () => {
    const queued = held;
    held = null;
    for (const [channel, data] of queued) send.call(channel, data);
  };
};

for (const [name, download] of Object.entries(browsers)) {
  test(`three ${name} receivers download one share at the same time`, async () => {
    const { url, file } = shares[name];
    // All three pages are ready before any starts: a busy receiver page can
    // hold up the loading of the others in the same browser. Each page holds
    // back what it sends on its channels (its first request included) until
    // the sender has all three channels open, so that the three downloads
    // run together however slowly one of them connects.
    const beforeClick = barrier(3);
    const afterClick = async (page) => {
      await waitFor(() => lines(name, 'data channel opened').length >= 3);
      await page.evaluate(() => window.releaseSends());
    };
    const got = await Promise.all([1, 2, 3].map(() => download(url, { beforeClick, afterClick, initScript: holdSends })));
    const want = await blake2b256Hex(readFileSync(file));
    for (const g of got) {
      assert.equal(g.state, 'done', g.message);
      assert.match(g.message, /Checksum verified/);
      assert.equal(g.checksum, want);
      // Both write to the private file system as the bytes come, and save
      // the verified file from there.
      assert.equal(g.sink, 'private-file', 'written to disk as it comes');
    }
    // What was saved: Chromium hands the bytes over, Firefox saves them in
    // its download folder (under three names).
    const saved = name === 'chromium' ? got.map((g) => g.bytes)
      : readdirSync(downloadDir).filter((f) => f.startsWith('firefox')).map((f) => readFileSync(join(downloadDir, f)));
    assert.equal(saved.length, 3);
    for (const bytes of saved) assert.ok(bytes && Buffer.compare(bytes, readFileSync(file)) === 0, 'saved bytes equal the file');
    await waitFor(() => downloads(name) === 3);
    // Each on a session of its own, all three open before the first closed.
    const events = cli.errors().split('\n').filter((l) => l.includes(`transferID=${shares[name].id}`))
      .map((l) => (l.includes('data channel opened') ? 'open' : l.includes('data channel closed') ? 'close' : null))
      .filter(Boolean);
    assert.deepEqual(events.slice(0, 4), ['open', 'open', 'open', 'close']);
    const sessions = new Set(lines(name, 'data channel opened').map((l) => l.match(/session=(\d+)/)[1]));
    assert.equal(sessions.size, 3);
  });
}

test('a receiver that asks for no window gets one chunk at a time', async () => {
  const got = await scriptedReceiver(chromium, signal.url, shares.stopAndWait.id, async (ch, events, ack, next, closed, sleep) => {
    // Each acknowledgement waits long enough for an eager sender to be seen.
    const send = async (subject, chunkIndex) => {
      await sleep(300);
      events.push(chunkIndex ? `ACK:${chunkIndex}` : `ACK:${subject}`);
      ack(chunkIndex ? { type: 'ack', subject, chunkIndex } : { type: 'ack', subject });
    };
    await next((e) => e === 'META');
    await send('meta');
    for (let i = 1; i <= 4; i++) {
      await next((e) => e === `CHUNK:${i}`);
      await send('chunk', i);
    }
    await next((e) => e === 'EOF');
    await send('eof');
    return closed;
  });
  assert.deepEqual(got.events, [
    'META', 'ACK:meta', 'CHUNK:1', 'ACK:1', 'CHUNK:2', 'ACK:2', 'CHUNK:3', 'ACK:3', 'CHUNK:4', 'ACK:4', 'EOF', 'ACK:eof',
  ]);
  assert.equal(got.closed, true);
  assert.equal(lines('stopAndWait', 'meta is acknowledged', 'window=1').length, 1);
});

test('a windowed transfer keeps its window and closes on an acknowledgement out of order', async () => {
  const got = await scriptedReceiver(chromium, signal.url, shares.window.id, async (ch, events, ack, next, closed, sleep) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 8 });
    await next((e) => e === 'CHUNK:8');
    await sleep(500);
    const inFlight = events.length - 1;
    ack({ type: 'ack', subject: 'chunk', chunkIndex: 1 });
    await next((e) => e === 'CHUNK:9');
    ack({ type: 'ack', subject: 'chunk', chunkIndex: 3 });
    await closed;
    return inFlight;
  });
  assert.equal(got.result, 8, 'eight chunks unacknowledged, not more');
  assert.deepEqual(got.events, ['META', ...Array.from({ length: 9 }, (_, i) => `CHUNK:${i + 1}`)]);
  assert.equal(got.closed, true);
  await waitFor(() => lines('window', 'chunk index mismatch', 'expected=2 received=3').length === 1);
  await waitFor(() => shareLog(cli, shares.window.id, 'Transfer ended').length === 1);
  assert.equal(downloads('window'), 0, 'closed mid-file: not a download');
});

// Three receivers of one share, and of two shares: the sender's uplink is
// the same. Each asks for a window of 48; alone, one has its whole window
// in flight (the sender's bound is 48 chunks); with three, a third of the
// bound each (16).
for (const [title, firstShare, otherShare] of [
  ['of one share', 'splitOne', 'splitOne'], ['of two shares', 'splitFirst', 'splitSecond'],
]) test(`receivers ${title} split the chunks in flight, and take them back when they leave`, async () => {
  // The receivers step in turn: each tells the test how far it got and
  // waits for the others.
  const steps = {};
  const step = (name) => steps[name] ??= (() => { let go; const p = new Promise((r) => { go = r; }); return { p, go }; })();
  // A scripted receiver in one of the two roles; all end by acknowledging
  // every chunk as it comes, then the end.
  const behavior = (role) => `async (ch, events, ack, next, closed, sleep) => {
    const role = '${role}';
    let acked = 0;
    const count = () => events.filter((e) => e.startsWith('DATA:')).length;
    // An event that came already, or the next one like it.
    const arrived = (want) => (events.includes(want) ? Promise.resolve() : next((e) => e === want));
    const ackUpTo = async (n) => {
      while (acked < n) {
        await arrived('DATA:' + (acked + 1));
        ack({ type: 'ack', subject: 'chunk', chunkIndex: ++acked });
      }
    };
    const seen = {};
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 48, binary: true });
    if (role === 'first') {
      await arrived('DATA:48');
      await sleep(300);
      seen.alone = count();
      await window.reached('first-full');
      // The two others now hold their parts: acknowledging 32 leaves 16 in
      // flight, which is this receiver's third; one more lets one more go.
      await ackUpTo(32);
      await sleep(300);
      seen.afterThirtyTwo = count();
      await ackUpTo(33);
      await arrived('DATA:49');
      await sleep(300);
      seen.afterThirtyThree = count();
      await window.reached('first-checked');
      // The others have gone: the whole window is this one's again.
      await ackUpTo(34);
      await arrived('DATA:' + (34 + 48));
      await sleep(300);
      seen.again = count();
    } else {
      await arrived('DATA:16');
      await window.reached('other-full');
      seen.joined = count();
    }
    await ackUpTo(96);
    await arrived('EOF');
    ack({ type: 'ack', subject: 'eof' });
    await closed;
    return seen;
  }`;
  let others;
  const reached = async (name) => {
    if (name === 'first-full') {
      const joined = [step('other-full-0'), step('other-full-1')];
      let n = 0;
      const other = () => scriptedReceiver(chromium, signal.url, shares[otherShare].id, behavior('other'), {
        expose: { reached: async (what) => (what === 'other-full' ? (joined[n++].go(), step('first-checked').p) : reached(what)) },
      });
      others = Promise.all([other(), other()]);
      await Promise.all(joined.map((j) => j.p));
      // Both hold at least their third; a moment for the sender to have
      // sent each what it is due.
      await new Promise((r) => { setTimeout(r, 300); });
    } else if (name === 'first-checked') {
      step('first-checked').go();
      await others;  // the others download their rest and leave
    }
  };
  const first = await scriptedReceiver(chromium, signal.url, shares[firstShare].id, behavior('first'), { expose: { reached } });
  const rest = await others;
  assert.deepEqual(first.result, { alone: 48, afterThirtyTwo: 48, afterThirtyThree: 49, again: 82 });
  // The one that joined first may have had 24 before the third came.
  for (const g of rest) assert.ok(g.result.joined >= 16 && g.result.joined <= 24, JSON.stringify(g.result));
  for (const [g, name] of [[first, firstShare], ...rest.map((g) => [g, otherShare])]) {
    const want = createHash('sha256').update(readFileSync(shares[name].file)).digest('hex');
    assert.deepEqual(g.bytes, { length: 96 * CHUNK, sha256: want });
    assert.equal(g.closed, true);
  }
  const counted = firstShare === otherShare ? { [firstShare]: 3 } : { [firstShare]: 1, [otherShare]: 2 };
  for (const [name, n] of Object.entries(counted)) await waitFor(() => downloads(name) === n);
});

test('a receiver that opens the link and closes the tab does not hold up the next one', async () => {
  const { url } = shares.leaver;
  const download = async () => {
    const got = await downloadWithPage(chromium, url);
    assert.equal(got.state, 'done', got.message);
  };
  await download();
  // The leaver's offer reaches the service, then the tab goes.
  const context = await chromium.newContext();
  const page = await context.newPage();
  const offered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/offer');
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  await page.click('#download');
  await offered;
  await context.close();
  await download();
  // The next receiver had its file while the sender's wait for the leaver,
  // had it taken the leaver's offer, was still running (30 s): it did not
  // wait behind it.
  assert.deepEqual(lines('leaver', 'ICE connection timed out'), []);
});
