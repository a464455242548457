// The sender's side of the file-sending protocol against receivers that
// misbehave in ways the download page never does.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { crc32 } from 'node:zlib';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  launchBrowser, savedDownloads, scriptedReceiver, shareFiles, shareLog, startSignal, tempDir, waitFor, whenPrepared,
} from '../helpers.mjs';

const CHUNK = 32768;
let dir;
let signal;
let browser;
let cli;
const shares = {};  // case name -> { id, file }
const cases = ['dupAck', 'textIndex', 'wrongIndex', 'secondMeta', 'capitalAck', 'flood', 'junk', 'deleted', 'silent', 'noisy',
  'binary', 'damaged', 'resume', 'lanes', 'earlyEnd'];

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  browser = await launchBrowser();
  const files = cases.map((name) => {
    const file = join(dir.path, `${name}.bin`);
    // The bytes case: a pattern that shows a byte out of place, and a last
    // chunk of its own length.
    const bytes = name === 'binary' ? Buffer.from(Array.from({ length: 4 * CHUNK + 1000 }, (_, i) => i % 251))
      : name === 'resume' ? Buffer.from(Array.from({ length: (5 << 19) + 1000 }, (_, i) => (i * 7) % 253))
      : Buffer.alloc(name === 'flood' ? 20 * CHUNK : 5 * CHUNK, name.length);
    writeFileSync(file, bytes);
    return file;
  });
  let links;
  ({ cli, links } = await shareFiles(dir.path, signal.url, files));
  cases.forEach((name, i) => { shares[name] = { id: links[i].id, file: files[i] }; });
  // The scripted receivers expect META first.
  for (const { id } of links) await whenPrepared(cli, id);
});

after(async () => {
  await cli?.stop();
  await browser?.close();
  await signal?.stop();
  dir?.remove();
});

const lines = (name, ...fragments) => shareLog(cli, shares[name].id, ...fragments);
const downloads = (name) => savedDownloads(join(dir.path, 'work', 'cfg'), shares[name].id);
// The download count once the app has heard how a download that it does
// not count ended (a counted one is saved just after this line).
const countedAtEnd = async (name) => {
  await waitFor(() => lines(name, 'Transfer ended').length === 1);
  return downloads(name);
};

test('a duplicated chunk acknowledgement closes the channel', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.dupAck.id, async (ch, events, ack, next, closed) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta' });
    await next((e) => e === 'CHUNK:1');
    ack({ type: 'ack', subject: 'chunk', chunkIndex: 1 });
    ack({ type: 'ack', subject: 'chunk', chunkIndex: 1 });
    await next((e) => e === 'CHUNK:2');
    ack({ type: 'ack', subject: 'chunk', chunkIndex: 2 });
    return closed;
  });
  assert.deepEqual(got.events, ['META', 'CHUNK:1', 'CHUNK:2']);
  assert.equal(got.closed, true);
  await waitFor(() => lines('dupAck', 'chunk index mismatch', 'expected=2 received=1').length === 1);
  assert.equal(await countedAtEnd('dupAck'), 0, 'broken off: not a download');
});

test('a text chunk index is logged, counts as 0 and fails the index check', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.textIndex.id, async (ch, events, ack, next, closed) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta' });
    await next((e) => e === 'CHUNK:1');
    ack({ type: 'ack', subject: 'chunk', chunkIndex: '1' });
    return closed;
  });
  assert.deepEqual(got.events, ['META', 'CHUNK:1']);
  await waitFor(() => lines('textIndex', 'failed to unmarshal').length === 1);
  await waitFor(() => lines('textIndex', 'chunk index mismatch', 'expected=1 received=0').length === 1);
});

test('a wrong chunk index closes the channel and counts no download', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.wrongIndex.id, async (ch, events, ack, next, closed) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta' });
    await next((e) => e === 'CHUNK:1');
    ack({ type: 'ack', subject: 'chunk', chunkIndex: 5 });
    return closed;
  });
  assert.equal(got.closed, true);
  await waitFor(() => lines('wrongIndex', 'chunk index mismatch', 'expected=1 received=5').length === 1);
  assert.equal(await countedAtEnd('wrongIndex'), 0);
  await waitFor(() => lines('wrongIndex', 'Reset the transfer').length === 1);
});

test('a second meta acknowledgement starts no second sender', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.secondMeta.id, async (ch, events, ack, next) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta' });
    ack({ type: 'ack', subject: 'meta' });
    for (let i = 1; i <= 5; i++) {
      await next((e) => e === `CHUNK:${i}`);
      ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    }
    await next((e) => e === 'EOF');
    ack({ type: 'ack', subject: 'eof' });
  });
  assert.deepEqual(got.events, ['META', 'CHUNK:1', 'CHUNK:2', 'CHUNK:3', 'CHUNK:4', 'CHUNK:5', 'EOF']);
  assert.equal(got.closed, true);
  assert.equal(lines('secondMeta', 'ignoring meta acknowledgement').length, 1);
});

test('a receiver that asks for bytes gets each chunk as "DATA:" and its bytes, in order', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.binary.id, async (ch, events, ack, next) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 2, binary: true });
    for (let i = 1; i <= 5; i++) {
      await next((e) => e === `DATA:${i}`);
      ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    }
    await next((e) => e === 'EOF');
    ack({ type: 'ack', subject: 'eof' });
  });
  assert.deepEqual(got.events, ['META', 'DATA:1', 'DATA:2', 'DATA:3', 'DATA:4', 'DATA:5', 'EOF']);
  assert.equal(got.bytes.length, 4 * CHUNK + 1000);
  assert.equal(got.bytes.sha256, createHash('sha256').update(readFileSync(shares.binary.file)).digest('hex'),
    'the file, byte for byte');
  assert.equal(got.closed, true);
  assert.equal(lines('binary', 'meta is acknowledged', 'binary=true').length, 1);
  await waitFor(() => downloads('binary') === 1);  // the whole file, its end acknowledged
});

test('a receiver that asks for the early end hears "EOF" right behind the last chunk, before it acknowledged any', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.earlyEnd.id, async (ch, events, ack, next, closed) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 8, binary: true, earlyEnd: true });
    // A sender that waits for the acknowledgements first closes the
    // channel at its idle limit instead.
    if (await Promise.race([next((e) => e === 'EOF'), closed]) !== 'EOF') return 'closed';
    for (let i = 1; i <= 5; i++) ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    ack({ type: 'ack', subject: 'eof', verified: true });
    return 'EOF';
  });
  assert.equal(got.result, 'EOF');
  assert.deepEqual(got.events, ['META', 'DATA:1', 'DATA:2', 'DATA:3', 'DATA:4', 'DATA:5', 'EOF']);
  assert.equal(got.closed, true);
  await waitFor(() => downloads('earlyEnd') === 1);  // its end acknowledged after every chunk's
});

test('a receiver that holds part of the file gets the blocks\' checksums and the rest, numbered in the whole file', async () => {
  const file = readFileSync(shares.resume.file);
  const MiB = 1 << 20;
  const crcs = [0, 1, 2].map((i) => crc32(file.subarray(i * MiB, (i + 1) * MiB)).toString(16).padStart(8, '0')).join('');
  const got = await scriptedReceiver(browser, signal.url, shares.resume.id, async (ch, events, ack, next) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 8, binary: true, offset: 2 * 1048576, blocks: true });
    await next((e) => e.startsWith('BLOCKS:'));
    for (let i = 65; i <= 81; i++) {
      await next((e) => e.startsWith('DATA:'));
      ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    }
    await next((e) => e === 'EOF');
    ack({ type: 'ack', subject: 'eof', verified: true });
  });
  assert.deepEqual(JSON.parse(got.events[1].slice(7)), { offset: 2 * MiB, chunkSize: CHUNK, blockSize: MiB, crc32: crcs });
  assert.equal(got.events.filter((e) => e.startsWith('DATA:')).length, 17);
  assert.equal(got.bytes.sha256, createHash('sha256').update(file.subarray(2 * MiB)).digest('hex'), 'the rest, byte for byte');
  await waitFor(() => downloads('resume') === 1);  // a resumed download counts when it finishes

  // A receiver that takes larger chunks gets them, counted from the same
  // place (2 MiB is chunk 16 of 128 KiB), with as many bytes in flight as
  // its window of 32 KiB chunks allows.
  const large = await scriptedReceiver(browser, signal.url, shares.resume.id, async (ch, events, ack, next) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 8, binary: true, offset: 2 * 1048576, blocks: true, chunkSize: 131072 });
    await next((e) => e.startsWith('BLOCKS:'));
    for (let i = 17; i <= 21; i++) {
      await next((e) => e.startsWith('DATA:'));
      ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    }
    await next((e) => e === 'EOF');
    ack({ type: 'ack', subject: 'eof', verified: true });
  });
  assert.deepEqual(JSON.parse(large.events[1].slice(7)), { offset: 2 * MiB, chunkSize: 131072, blockSize: MiB, crc32: crcs });
  assert.equal(large.events.filter((e) => e.startsWith('DATA:')).length, 5);
  assert.equal(large.bytes.sha256, createHash('sha256').update(file.subarray(2 * MiB)).digest('hex'), 'the rest, byte for byte');
  await waitFor(() => downloads('resume') === 2);

  // An offset off the blocks (or past the end) cannot be taken up: the
  // whole file comes, from chunk 1.
  // (The scripts run in the page: each names its offset itself.)
  const offAt = [1000, 3 * MiB];
  const scripts = [
    async (ch, events, ack, next) => {
      await next((e) => e === 'META');
      ack({ type: 'ack', subject: 'meta', window: 1, binary: false, offset: 1000 });
      await next((e) => e.startsWith('CHUNK:'));
      ch.close();
    },
    async (ch, events, ack, next) => {
      await next((e) => e === 'META');
      ack({ type: 'ack', subject: 'meta', window: 1, binary: false, offset: 3 * 1048576 });
      await next((e) => e.startsWith('CHUNK:'));
      ch.close();
    },
  ];
  for (const [i, script] of scripts.entries()) {
    const again = await scriptedReceiver(browser, signal.url, shares.resume.id, script);
    assert.equal(JSON.parse(again.events[1].slice(7)).offset, 0, `offset ${offAt[i]}`);
    assert.equal(again.events[2], 'CHUNK:1', `offset ${offAt[i]}`);
  }
  assert.equal(lines('resume', 'cannot resume from the receiver\'s offset').length, 2);
  assert.equal(downloads('resume'), 2);
});

test('lanes: granted up to four with blocks, chunks numbered; offers not granted or not acceptable are refused', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.lanes.id, async (ch, events, ack, next) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 4, binary: true, blocks: true, lanes: 9 });
    await next((e) => e.startsWith('BLOCKS:'));
    // Lanes 0 and 4 were not granted; lane 1's offer is not a browser's.
    ch.send(JSON.stringify({ type: 'lane', lane: 0, sdp: 'v=0' }));
    ch.send(JSON.stringify({ type: 'lane', lane: 4, sdp: 'v=0' }));
    ch.send(JSON.stringify({ type: 'lane', lane: 1, sdp: 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n' }));
    for (let i = 1; i <= 5; i++) {
      await next((e) => e === `DATA#${i}`);
      ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    }
    await next((e) => e === 'EOF');
    ack({ type: 'ack', subject: 'eof', verified: true });
  });
  assert.equal(JSON.parse(got.events[1].slice(7)).lanes, 4, 'at most four connections in all');
  assert.deepEqual(got.events.slice(2), ['DATA#1', 'DATA#2', 'DATA#3', 'DATA#4', 'DATA#5', 'EOF']);
  assert.equal(got.bytes.sha256, createHash('sha256').update(readFileSync(shares.lanes.file)).digest('hex'));
  // The log is in order: once the end is there, so are the offers' warnings.
  await waitFor(() => lines('lanes', 'eof is acknowledged').length === 1);
  assert.equal(lines('lanes', 'lane offer refused').length, 1);
  assert.equal(lines('lanes', 'lane not granted').length, 2);
  await waitFor(() => downloads('lanes') === 1);
});

test('a receiver that found the file damaged says so, and it is not counted', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.damaged.id, async (ch, events, ack, next, closed) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta', window: 8, binary: true });
    for (let i = 1; i <= 5; i++) {
      await next((e) => e === `DATA:${i}`);
      ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    }
    await next((e) => e === 'EOF');
    ack({ type: 'ack', subject: 'eof', verified: false });
    return closed;
  });
  assert.equal(got.closed, true);
  assert.equal(lines('damaged', 'the receiver found the file damaged').length, 1);
  assert.equal(await countedAtEnd('damaged'), 0);
});

test('values are compared exactly: "ACK" has no effect', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.capitalAck.id, async (ch, events, ack, next, closed, sleep) => {
    await next((e) => e === 'META');
    ack({ type: 'ACK', subject: 'meta' });
    await sleep(1000);
    const before = events.length;
    ack({ type: 'ack', subject: 'meta' });
    await next((e) => e === 'CHUNK:1');
    ack({ type: 'ack', subject: 'eof' });
    return before;
  });
  assert.equal(got.result, 1, 'nothing but META before the real acknowledgement');
  assert.equal(got.closed, true, 'an end acknowledgement mid-file closes the channel');
  assert.equal(lines('capitalAck', 'end acknowledged before the file was sent').length, 1);
  assert.equal(await countedAtEnd('capitalAck'), 0, 'an end claimed before the file is not a download');
});

test('an acknowledgement flood is dropped beyond the queue without stalling the channel', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.flood.id, async (ch, events, ack, next, closed, sleep) => {
    await next((e) => e === 'META');
    // Before any sender runs: ten are queued, the rest dropped.
    for (let i = 1; i <= 40; i++) ack({ type: 'ack', subject: 'chunk', chunkIndex: i });
    await sleep(500);
    ack({ type: 'ack', subject: 'meta' });
    await next((e) => e === 'CHUNK:11');
    await sleep(300);
    ack({ type: 'ack', subject: 'eof' });
    return closed;
  });
  assert.equal(got.closed, true);
  assert.deepEqual(got.events, ['META', ...Array.from({ length: 11 }, (_, i) => `CHUNK:${i + 1}`)]);
  // Thirty were dropped; the warnings about one receiver stop after ten.
  await waitFor(() => lines('flood', 'further warnings').length === 1);
  assert.equal(lines('flood', 'ack queue full').length, 10);
});

test('a receiver that floods the channel with messages it has no use for is closed, and the log stays small', async () => {
  // What the receiver sends is queued at once; the sender ends the session
  // once the messages reach it.
  await scriptedReceiver(browser, signal.url, shares.junk.id, async (ch, events, ack, next) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta' });
    for (let i = 0; i < 5000 && ch.readyState === 'open'; i++) ch.send(i % 2 ? 'x' : '{"type":"nack"}');
  });
  await waitFor(() => lines('junk', 'receiver floods the data channel').length === 1);
  assert.ok(lines('junk', 'received message').length <= 70, `${lines('junk', 'received message').length} messages logged`);
});

test('a file deleted after sharing: the sender says it cannot read it and closes the channel', async () => {
  rmSync(shares.deleted.file);
  const got = await scriptedReceiver(browser, signal.url, shares.deleted.id, async (ch, events, ack, next, closed) => closed);
  assert.equal(got.result, true, 'the receiver is not left waiting');
  assert.deepEqual(got.events, ['FAILED:unreadable']);
  await waitFor(() => lines('deleted', 'failed to open file').length === 1);
  // It never asked for the file: no download began, and none ended.
  await waitFor(() => lines('deleted', 'data channel closed before its receiver asked for the file').length === 1);
  assert.deepEqual(lines('deleted', 'Transfer ended'), []);
  assert.equal(downloads('deleted'), 0);
});

test('a receiver that stops acknowledging is closed after the idle limit, chatter or not', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.silent.id, async (ch, events, ack, next, closed, sleep) => {
    await next((e) => e === 'META');
    ack({ type: 'ack', subject: 'meta' });
    await next((e) => e === 'CHUNK:1');
    const start = Date.now();
    let open = true;
    closed.then(() => { open = false; });
    // Messages that move nothing on do not keep the channel.
    while (open && ch.readyState === 'open') {
      ch.send('still here');
      ack({ type: 'ack', subject: 'meta' });
      await sleep(5000);
    }
    await closed;
    return Date.now() - start;
  });
  assert.equal(got.closed, true);
  assert.ok(got.result >= 29_000 && got.result < 40_000, `closed after ${got.result} ms`);
  await waitFor(() => lines('silent', 'receiver idle, closing the data channel', 'waitingFor="chunk acknowledgement"').length === 1);
  assert.equal(await countedAtEnd('silent'), 0);
});

test('what a receiver sends reaches the log capped and its warnings rate-limited', async () => {
  const got = await scriptedReceiver(browser, signal.url, shares.noisy.id, async (ch, events, ack, next, closed, sleep) => {
    await next((e) => e === 'META');
    ch.send('x'.repeat(256 * 1024));
    for (let i = 0; i < 50; i++) ch.send('not json');
    await sleep(1000);
    ch.close();
    return true;
  });
  assert.equal(got.result, true);
  await waitFor(() => lines('noisy', 'further warnings').length === 1);
  const mine = lines('noisy');
  assert.equal(lines('noisy', 'failed to unmarshal').length, 10);
  assert.ok(mine.every((l) => l.length < 2048), 'no line carries the whole message');
  assert.equal(lines('noisy', '(262144 bytes)').length, 2, 'the big message is logged once received, once as not JSON');
});
