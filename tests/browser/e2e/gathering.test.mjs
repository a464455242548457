// A sender or a page one of whose STUN servers never answers (down, or its
// port blocked by the network): the answer, and the page's offer, go out
// once another one answered, not at the end of a gathering limit. Two STUN
// servers on loopback: one that answers with a mapping as a router's would,
// one that only listens. ottersend-signal, ottersend-cli and headless
// Chromium, in a loopback-only namespace.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, downloadWithPage, launchBrowser, startCli, startSharing, startSignal, startStunServer, tempDir,
} from '../helpers.mjs';

let dir;
let browser;
const servers = [];

before(async () => {
  dir = tempDir();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.close();
  dir?.remove();
});

test('a STUN server that never answers does not hold the sender\'s answer', async () => {
  const answering = await startStunServer(true);
  const silent = await startStunServer(false);
  servers.push(answering, silent);
  const signal = await startSignal(dir.path);
  const file = join(dir.path, 'file.bin');
  const content = randomBytes(256 << 10);
  writeFileSync(file, content);
  // A gathering limit longer than the stack takes to give up on the silent
  // server (some 40 s): an answer that waited for all servers would go out
  // only after the stack said gathering was complete.
  const cli = await startCli(join(dir.path, 'sender'), signal.url, ['share', file], {
    ICEServersList: [{ URLs: [answering.url, silent.url] }], GatheringTimeout: 120e9,
  });
  try {
    const [, , url] = await cli.started;
    const got = await downloadWithPage(browser, url);
    assert.equal(got.state, 'done', got.message);
    assert.ok(got.bytes && Buffer.compare(got.bytes, content) === 0, 'saved bytes equal the file');
    assert.equal(got.checksum, await blake2b256Hex(content));
    const log = cli.errors();
    assert.match(log, /ICE candidate check.*203\.0\.113\.7/, 'the answering server gave a candidate');
    assert.ok(silent.asked > 0, 'the silent server was asked');
    // The answer went out while the stack still waited for the silent
    // server (its gathering ends once the connection stands).
    const answered = log.indexOf('Send answer to signaling server');
    const completed = log.indexOf('ICE gathering completed');
    assert.ok(answered >= 0 && (completed < 0 || completed > answered), 'the answer went out before gathering completed');
  } finally {
    await cli.stop();
    await signal.stop();
  }
});

// The page's own gathering, on its clock (faked, so that the test need not
// wait for a time): with a candidate from the answering server in, the
// offer is ready a second later, while the browser still waits for the
// silent one, and not only at the page's limit of 2 s.
test('the page\'s offer waits a second for the STUN servers after one answered', async () => {
  const answering = await startStunServer(true);
  const silent = await startStunServer(false);
  servers.push(answering, silent);
  const signal = await startSignal(dir.path);
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${signal.url}/assets/`).catch(() => {});
    // Stopped: page time moves only as the test says.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.evaluate(async ({ base, urls }) => {
      const { newConnection, waitForGathering } = await import(`${base}lanes.js`);
      const pc = newConnection({ iceServers: [{ urls }] }, false);
      const heard = new Promise((r) => pc.addEventListener('icecandidate', (e) => {
        if (e.candidate?.type === 'srflx') r();
      }));
      await pc.setLocalDescription(await pc.createOffer());
      window.pc = pc;
      window.gathered = false;
      waitForGathering(pc).then(() => { window.gathered = true; });
      await heard;
    }, { base: `${signal.url}/assets/`, urls: [answering.url, silent.url] });
    await page.clock.runFor(999);
    assert.equal(await page.evaluate(() => window.gathered), false, 'not before the second is up');
    await page.clock.runFor(2);
    assert.equal(await page.evaluate(async () => { await Promise.resolve(); return window.gathered; }), true, 'ready once it is');
    const facts = await page.evaluate(() => ({ state: window.pc.iceGatheringState, sdp: window.pc.localDescription.sdp }));
    assert.notEqual(facts.state, 'complete', 'the browser still waits for the silent server');
    assert.match(facts.sdp, /203\.0\.113\.7/, 'the offer holds the answering server\'s candidate');
    assert.ok(silent.asked > 0, 'the silent server was asked');
  } finally {
    await context.close();
    await signal.stop();
  }
});

// Without ICE servers the answer waits for the stack's whole gathering, as
// it always did; gathering it without pauses between the stack's phases
// still gives the TCP candidates of its last phase.
test('the sender\'s answer holds its UDP and TCP candidates, gathered to the end', async () => {
  const plain = join(dir.path, 'plain');
  mkdirSync(plain);
  const { signal, cli, url } = await startSharing(plain, 64 << 10);
  try {
    const got = await downloadWithPage(browser, url);
    assert.equal(got.state, 'done', got.message);
    const log = cli.errors();
    const completed = log.indexOf('ICE gathering completed');
    const answered = log.indexOf('Send answer to signaling server');
    assert.ok(completed >= 0 && completed < answered, 'the answer went out once gathering completed');
    const gathered = log.slice(0, completed);
    assert.match(gathered, /ICE candidate check.* udp .*typ host/i, 'a UDP host candidate');
    assert.match(gathered, /ICE candidate check.* tcp .*typ host tcptype passive/i, 'a TCP host candidate');
  } finally {
    await cli.stop();
    await signal.stop();
  }
});
