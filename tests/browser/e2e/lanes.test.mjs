// Downloads over several connections ("lanes"): the real download page in
// Chromium and Firefox ESR, ottersend-cli and the service, in a
// loopback-only network namespace. The page asks for lanes over a long
// round trip, and only where its sockets are small (Chromium, to a sender
// that takes no video section): here the connection's statistics are made
// to report the round trip, and the share's facts to lack the sender's
// word where a test plays an older sender. It holds its chunk
// acknowledgements back until its lanes are open, so that the sender,
// window full, spreads the rest of the file over all of them however fast
// this machine is.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, downloadWithPage, downloadWithPuppeteer, launchBrowser, launchFirefox, savedDownloads, shareFiles,
  shareLog, startSignal, tempDir, waitFor,
} from '../helpers.mjs';

const MiB = 1 << 20;
let dir;
let signal;
let chromium;
let firefox;
let cli;
let links;
const files = [];

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  [chromium, firefox] = await Promise.all([launchBrowser(), launchFirefox(join(dir.path, 'firefox-downloads'))]);
  for (const name of ['chromium.bin', 'firefox.bin', 'lost.bin', 'wide-50.bin', 'wide-100.bin']) {
    const file = join(dir.path, name);
    writeFileSync(file, randomBytes(12 * MiB + 777));
    files.push(file);
  }
  ({ cli, links } = await shareFiles(dir.path, signal.url, files));
});

after(async () => {
  await cli?.stop();
  await chromium?.close();
  await firefox?.close();
  await signal?.stop();
  dir?.remove();
});

// Runs in the page before its own script. Makes every connection report a
// round trip of `rttMs`; counts the lanes that opened and the messages
// they carried; holds chunk acknowledgements back until `lanes` lanes are
// open; with `closeAfter`, closes the first lane once it carried that many
// messages; with `olderSender`, drops from the share's facts that its
// sender takes video sections, as a sender from before them.
function laneWatch({ rttMs = 50, lanes = 0, closeAfter = 0, olderSender = false }) {
  const seen = { opened: 0, messages: 0 };
  window.laneWatch = seen;
  if (olderSender) {
    const fetchShare = window.fetch;
    window.fetch = async (...args) => {
      const res = await fetchShare(...args);
      if (!String(args[0]).includes('/api/shares/') || !res.ok) return res;
      const share = await res.json();
      delete share.takesMediaSections;
      return new Response(JSON.stringify(share), { status: res.status, headers: res.headers });
    };
  }
  const held = [];
  const send = RTCDataChannel.prototype.send;
  const flush = () => {
    while (seen.opened >= lanes && held.length) {
      const [channel, message] = held.shift();
      if (channel.readyState === 'open') send.call(channel, message);
    }
  };
  RTCDataChannel.prototype.send = function (message) {
    if (seen.opened < lanes && typeof message === 'string' && message.includes('"subject":"chunk"')) {
      held.push([this, message]);
      return;
    }
    send.call(this, message);
  };
  const Original = RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    async getStats(...args) {
      const report = await super.getStats(...args);
      const pretended = new Map();
      report.forEach((s, id) => pretended.set(id, s.type === 'candidate-pair' ? { ...s, currentRoundTripTime: rttMs / 1000 } : s));
      return pretended;
    }

    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', ({ channel }) => {
        if (channel.label !== 'fileTransferLane') return;
        const first = seen.opened === 0;
        let carried = 0;
        channel.addEventListener('open', () => {
          seen.opened++;
          flush();
        });
        channel.addEventListener('message', () => {
          seen.messages++;
          if (first && closeAfter > 0 && ++carried === closeAfter) channel.close();
        });
      });
    }
  };
}

// Chromium's UDP sockets in this namespace with a receive buffer of at
// least 1 MiB (`ss` gives each socket's process on its first line and its
// buffers on the next).
function largeReceiveBuffers() {
  const lines = execFileSync('ss', ['-uampn']).toString().split('\n');
  return lines.filter((line, i) => /"chromium"/.test(line) && Number(/\brb(\d+)\b/.exec(lines[i + 1] ?? '')?.[1]) >= MiB)
    .length;
}

test('Chromium to an older sender: the page adds three lanes, the chunks come over all four connections, the file is exact', async () => {
  const { id, url } = links[0];
  let seen;
  const got = await downloadWithPage(chromium, url, {
    initScript: [laneWatch, { lanes: 3, olderSender: true }],
    afterEnd: async (page) => { seen = await page.evaluate(() => window.laneWatch); },
  });
  assert.equal(got.state, 'done', got.message);
  assert.match(got.message, /Checksum verified/);
  assert.equal(got.checksum, await blake2b256Hex(readFileSync(files[0])));
  assert.ok(got.bytes && Buffer.compare(got.bytes, readFileSync(files[0])) === 0, 'saved bytes equal the file');
  // The message: what the sender saw of this download, its chunks left out.
  assert.equal(seen.opened, 3, shareLog(cli, id).filter((l) => !l.includes('send chunk')).join('\n'));
  assert.ok(seen.messages > 0, 'lanes carried chunks');
  // The log is in order: once its end is there, so is the rest.
  await waitFor(() => shareLog(cli, id, 'Transfer ended').length === 1);
  assert.equal(shareLog(cli, id, 'lane opened').length, 3);
  assert.equal(shareLog(cli, id, 'meta is acknowledged', 'lanes=4', 'window=32').length, 1);
  // The end came right behind the last chunk, and the lanes' end after the
  // file was whole was no loss: the download counts.
  assert.equal(shareLog(cli, id, 'sending EOF behind the last chunk').length, 1);
  assert.deepEqual(shareLog(cli, id, 'a lane closed'), []);
  await waitFor(() => savedDownloads(join(dir.path, 'work', 'cfg'), id) === 1);
  // Every chunk went out once: nothing was lost between the lanes.
  assert.equal(shareLog(cli, id, 'send chunk').length, Math.ceil((12 * MiB + 777) / (128 * 1024)));
});

// A video section the sender answers inactive makes Chromium enlarge the
// connection's sockets; over them one connection carries more than four,
// and a wider window more over a long round trip only.
test('Chromium with the larger socket buffers asks for one connection and a window for its round trip', async () => {
  for (const [n, rttMs, window] of [[3, 50, 32], [4, 100, 48]]) {
    const { id, url } = links[n];
    let buffered = 0;
    let downloading = true;
    const watching = (async () => {
      while (downloading) {
        buffered = Math.max(buffered, largeReceiveBuffers());
        await new Promise((resolve) => { setTimeout(resolve, 20); });
      }
    })();
    const got = await downloadWithPage(chromium, url, { initScript: [laneWatch, { rttMs }] })
      .finally(() => { downloading = false; });
    await watching;
    assert.equal(got.state, 'done', `${rttMs} ms: ${got.message}`);
    assert.ok(got.bytes && Buffer.compare(got.bytes, readFileSync(files[n])) === 0, `${rttMs} ms: saved bytes equal the file`);
    await waitFor(() => shareLog(cli, id, 'Transfer ended').length === 1);
    assert.equal(shareLog(cli, id, 'meta is acknowledged', 'lanes=1', `window=${window}`).length, 1, `${rttMs} ms`);
    assert.equal(shareLog(cli, id, 'lane opened').length, 0, `${rttMs} ms`);
    assert.ok(buffered >= 1, `${rttMs} ms: no socket takes 1 MiB or more`);
  }
});

// Firefox carries more over one connection than over four (bench/run rtt),
// and its sockets hold the wider window's bursts.
test('Firefox asks for no lanes and the wider window over a long round trip; the file is exact', async () => {
  const { id, url } = links[1];
  const got = await downloadWithPuppeteer(firefox, url, { initScript: [laneWatch, { rttMs: 100 }] });
  assert.equal(got.state, 'done', got.message);
  assert.ok(got.bytes && Buffer.compare(got.bytes, readFileSync(files[1])) === 0, 'saved bytes equal the file');
  await waitFor(() => shareLog(cli, id, 'Transfer ended').length === 1);
  assert.equal(shareLog(cli, id, 'meta is acknowledged', 'lanes=1', 'window=48').length, 1);
  assert.equal(shareLog(cli, id, 'lane opened').length, 0);
});

test('a lane lost mid-download (an older sender): the page continues on new connections from what it held, exact', async () => {
  const { id, url } = links[2];
  // Twelve chunks of 128 KiB on one of four lanes: several whole blocks of
  // 1 MiB have arrived.
  const got = await downloadWithPage(chromium, url, { initScript: [laneWatch, { lanes: 3, closeAfter: 12, olderSender: true }] });
  assert.equal(got.state, 'done', got.message);
  assert.ok(got.bytes && Buffer.compare(got.bytes, readFileSync(files[2])) === 0,
    'saved bytes equal the file');
  await waitFor(() => shareLog(cli, id, 'the receiver resumes its download').length >= 1);  // continued from what it held
});

// Below 15 ms a narrower window carries as much, with fewer packets in flight.
test('over a short round trip the page asks for no lanes, even of an older sender, and below 15 ms a narrower window', async () => {
  const file = join(dir.path, 'short.bin');
  writeFileSync(file, randomBytes(MiB));
  const short = await shareFiles(join(dir.path, 'short'), signal.url, [file]);
  try {
    const { id, url } = short.links[0];
    const cases = [[29, true, 32], [10, true, 16], [10, false, 16]];
    for (const [i, [rttMs, olderSender, window]] of cases.entries()) {
      const got = await downloadWithPage(chromium, url, { initScript: [laneWatch, { rttMs, olderSender }] });
      assert.equal(got.state, 'done', `${rttMs} ms: ${got.message}`);
      await waitFor(() => shareLog(short.cli, id, 'Transfer ended').length === i + 1);
      const asked = shareLog(short.cli, id, 'meta is acknowledged').at(-1);
      assert.ok(asked.includes('lanes=1') && asked.includes(`window=${window}`), `${rttMs} ms, older sender ${olderSender}: ${asked}`);
    }
    assert.equal(shareLog(short.cli, id, 'lane opened').length, 0);
  } finally {
    await short.cli.stop();
  }
});
