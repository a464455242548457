// The engine end to end: ottersend-signal, ottersend-cli serving and headless
// Chromium (and Firefox ESR where the browser matters) opening the link. Runs inside a loopback-only network namespace.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  blake2b256Hex, downloadWithPage, downloadWithPuppeteer, launchBrowser, launchFirefox, startCli, startSignal,
  tempDir, waitFor,
} from '../helpers.mjs';

let dir;
let signal;
let browser;

before(async () => {
  dir = tempDir();
  signal = await startSignal(dir.path);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await signal?.stop();
  dir?.remove();
});

function transfers(cfgDir) {
  return JSON.parse(readFileSync(join(cfgDir, 'transfers.json'), 'utf8'));
}

test('files arrive intact, downloads are counted and the share serves again', async () => {
  const small = join(dir.path, 'buffer-plus-one.bin');
  const big = join(dir.path, 'random.bin');
  writeFileSync(small, randomBytes(32768 + 1));
  writeFileSync(big, randomBytes(3 * 1024 * 1024 + 123));
  const work = join(dir.path, 'serve1');
  const cli = await startCli(work, signal.url, ['share', small, big]);
  await cli.started;
  await waitFor(() => cli.output().trim().split('\n').length >= 2);
  const lines = cli.output().trim().split('\n').map((l) => l.split(' '));
  try {
    for (const [i, file] of [small, big].entries()) {
      const [, url] = lines[i];
      const got = await downloadWithPage(browser, url);
      assert.equal(got.state, 'done', got.message);
      assert.equal(got.sink, 'private-file', 'written to disk as it comes, where it can be continued');
      const want = readFileSync(file);
      assert.ok(got.bytes && Buffer.compare(got.bytes, want) === 0, 'saved bytes equal the file');
      assert.equal(got.checksum, await blake2b256Hex(want));
      assert.match(got.message, /Checksum verified/);
    }
    // After the channel closed: counted, saved, re-armed; a second download works.
    const cfg = join(work, 'cfg');
    await waitFor(() => transfers(cfg).every((t) => t.downloads === 1));
    const again = await downloadWithPage(browser, lines[0][1]);
    assert.equal(again.state, 'done', again.message);
    await waitFor(() => transfers(cfg).find((t) => t.id === lines[0][0]).downloads === 2);
    // The share registers again only after it saved the count.
    const inits = () => (cli.errors().match(/send to signalserver type=control/g) || []).length;
    await waitFor(() => inits() >= 2 + 3);
    assert.equal(inits(), 2 + 3, 'one init per share, then one per finished download');
    // The user hears of each finished download (the CLI's notifications are lines).
    assert.equal((cli.errors().match(/^Download finished: Someone downloaded buffer-plus-one\.bin\.$/mg) || []).length, 2);
    assert.match(cli.errors(), /^Download finished: Someone downloaded random\.bin\.$/m);
  } finally {
    await cli.stop();
  }
});

test('a browser without a private file system streams the file to disk, or else collects it in memory', async () => {
  const file = join(dir.path, 'in-memory.bin');
  writeFileSync(file, randomBytes(2 * 32768 + 77));
  const cli = await startCli(join(dir.path, 'serve-memory'), signal.url, ['share', file]);
  const [, , url] = await cli.started;
  try {
    for (const [sink, initScript] of [
      ['stream', () => { delete StorageManager.prototype.getDirectory; }],
      ['memory', () => { delete StorageManager.prototype.getDirectory; delete Navigator.prototype.serviceWorker; }],
    ]) {
      const got = await downloadWithPage(browser, url, { initScript });
      assert.equal(got.state, 'done', got.message);
      assert.equal(got.sink, sink);
      assert.ok(got.bytes && Buffer.compare(got.bytes, readFileSync(file)) === 0, `${sink}: saved bytes equal the file`);
    }
  } finally {
    await cli.stop();
  }
});

// The sender prepares a file again when it sees it changed (its size or
// modification time); this change leaves neither, so only the page's own
// check can find it.
test('a file changed without a trace after sharing is not saved, with a clear checksum warning', async () => {
  const downloads = join(dir.path, 'firefox-downloads');
  mkdirSync(downloads);
  const firefox = await launchFirefox(downloads);
  try {
    for (const [name, download] of [['chromium', (url) => downloadWithPage(browser, url)],
      ['firefox', (url) => downloadWithPuppeteer(firefox, url)]]) {
      const file = join(dir.path, `changed-${name}.bin`);
      // Larger than what a browser holds before it writes: part of the file
      // is on the disk when the check fails.
      writeFileSync(file, randomBytes(8 * 1024 * 1024));
      const work = join(dir.path, `serve2-${name}`);
      const cli = await startCli(work, signal.url, ['share', file]);
      const [, id, url] = await cli.started;
      try {
        // The checksum is computed after the link is given: once it is
        // stored, the content changes.
        await waitFor(() => transfers(join(work, 'cfg')).find((t) => t.id === id)?.fileChecksum);
        const times = join(dir.path, `times-${name}`);
        writeFileSync(times, '');
        execFileSync('touch', ['-r', file, times]);
        writeFileSync(file, randomBytes(8 * 1024 * 1024));
        execFileSync('touch', ['-r', times, file]);
        const got = await download(url);
        assert.equal(got.state, 'mismatch', `${name}: ${got.message}`);
        assert.match(got.message, /checksum does not match\), so it was not saved/);
        assert.equal(got.bytes, null, `${name}: nothing is saved under the file's name`);
        if (got.shown) assert.equal(got.shown.bar, false, `${name}: no full bar beside the message`);
        // Found at its first block, long before the end.
        assert.equal(got.checksum, '', `${name}: the page did not need the whole file to tell`);
      } finally {
        await cli.stop();
      }
    }
    assert.deepEqual(readdirSync(downloads), [], 'Firefox keeps no part of it either');
  } finally {
    await firefox.close();
  }
});

test('a file deleted after sharing ends the download with a clear message', async () => {
  const file = join(dir.path, 'gone.bin');
  writeFileSync(file, randomBytes(50_000));
  const work = join(dir.path, 'serve3');
  const cli = await startCli(work, signal.url, ['share', file]);
  const [, id, url] = await cli.started;
  try {
    await waitFor(() => transfers(join(work, 'cfg')).find((t) => t.id === id)?.fileChecksum);
    rmSync(file);
    const got = await downloadWithPage(browser, url, { timeout: 20_000 });
    assert.equal(got.state, 'failed', got.message);
    assert.match(got.message, /cannot read the file any more/);
    assert.equal(got.bytes, null);
    assert.equal(got.shown.button, false, 'no Download button that cannot work');
    // The receiver never asked for the file, so no download began: the
    // list shows the file missing, and no notice tells of a download.
    await waitFor(() => cli.errors().includes('data channel closed before its receiver asked for the file'));
    assert.doesNotMatch(cli.errors(), /Download stopped/);
  } finally {
    await cli.stop();
  }
});

// Keeps what became of the page's peer connections and which requests it
// made, and lets the test move the page's clock on (`window.clockAhead`,
// milliseconds).
function watchConnections() {
  window.connections = [];
  const Original = RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      const seen = { gathered: false, connected: false, closed: false };
      window.connections.push(seen);
      this.watched = seen;
      this.addEventListener('icegatheringstatechange', () => { seen.gathered ||= this.iceGatheringState === 'complete'; });
      this.addEventListener('connectionstatechange', () => { seen.connected ||= this.connectionState === 'connected'; });
    }

    close() {
      this.watched.closed = true;
      super.close();
    }
  };
  window.requests = [];
  const originalFetch = window.fetch;
  window.fetch = (resource, options = {}) => {
    window.requests.push(`${options.method || 'GET'} ${new URL(resource, location.href).pathname}`);
    return originalFetch(resource, options);
  };
  const beacon = navigator.sendBeacon.bind(navigator);
  navigator.sendBeacon = (url, data) => {
    window.requests.push(`POST ${new URL(url, location.href).pathname}`);
    return beacon(url, data);
  };
  window.clockAhead = 0;
  const now = Date.now;
  Date.now = () => now() + window.clockAhead;
}

test('the page connects ahead of the click; a reader who leaves is no download; one grown old is made afresh', async () => {
  const file = join(dir.path, 'ready.bin');
  writeFileSync(file, randomBytes(300_000));
  const work = join(dir.path, 'ready');
  const cli = await startCli(work, signal.url, ['share', file]);
  const [, id, url] = await cli.started;
  const want = readFileSync(file);
  const log = (fragment) => cli.errors().split('\n').filter((l) => l.includes(`transferID=${id}`) && l.includes(fragment));
  // Ready and connected, its one connection's offer posted and answered in
  // the reply, before any click.
  const readied = async (page) => {
    await page.waitForFunction(() => document.body.dataset.state === 'ready'
      && window.connections.length === 1 && document.body.dataset.ahead === 'connected');
    assert.deepEqual(await page.evaluate(() => window.requests), [`GET /api/shares/${id}`, 'POST /api/offer']);
  };
  try {
    // A reader who opens the link and leaves without clicking: the sender
    // announced the file, and counts, shows and tells nothing.
    const context = await browser.newContext();
    const leaver = await context.newPage();
    await leaver.addInitScript(watchConnections);
    await leaver.goto(url);
    await readied(leaver);
    await context.close();
    await waitFor(() => log('data channel closed before its receiver asked for the file').length === 1);
    assert.deepEqual(log('Transfer started'), []);
    assert.doesNotMatch(cli.errors(), /Download stopped/);

    const connections = (page) => page.evaluate(() => window.connections.map(({ connected, closed }) => ({ connected, closed })));
    let used;
    let requests;
    const fresh = await downloadWithPage(browser, url, {
      initScript: watchConnections,
      afterGoto: readied,
      afterEnd: async (page) => {
        used = await connections(page);
        requests = await page.evaluate(() => window.requests);
      },
    });
    assert.equal(fresh.state, 'done', fresh.message);
    assert.ok(Buffer.compare(fresh.bytes, want) === 0);
    assert.deepEqual(used.map((c) => c.connected), [true], 'the connection made ahead carried the download');
    assert.deepEqual(requests, [`GET /api/shares/${id}`, 'POST /api/offer'], 'the click posted nothing');
    await waitFor(() => transfers(join(work, 'cfg')).find((t) => t.id === id)?.downloads === 1);
    assert.equal(log('Transfer started').length, 1, 'one download began: the click\'s');

    let old;
    const later = await downloadWithPage(browser, url, {
      initScript: watchConnections,
      afterGoto: async (page) => {
        await readied(page);
        await page.evaluate(() => { window.clockAhead = 60_000; });
      },
      afterEnd: async (page) => { old = await connections(page); },
    });
    assert.equal(later.state, 'done', later.message);
    assert.ok(Buffer.compare(later.bytes, want) === 0);
    assert.equal(old.length, 2, 'a fresh connection for a click a minute later');
    assert.equal(old[0].closed, true, 'the old one let go');
    assert.equal(old[1].connected, true);
  } finally {
    await cli.stop();
  }
});

// Holds the storage's estimate, which choosing the file's place asks for,
// until the test lets it go (`window.releaseEstimates`); counts the asks.
function holdEstimates() {
  window.estimates = 0;
  const held = new Promise((resolve) => { window.releaseEstimates = resolve; });
  const estimate = StorageManager.prototype.estimate;
  StorageManager.prototype.estimate = async function () {
    window.estimates++;
    await held;
    return estimate.call(this);
  };
}

test('a second click while the file\'s place is chosen starts no second download', async () => {
  const file = join(dir.path, 'twice.bin');
  writeFileSync(file, randomBytes(300_000));
  const cli = await startCli(join(dir.path, 'twice'), signal.url, ['share', file]);
  const [, , url] = await cli.started;
  try {
    let offers;
    const got = await downloadWithPage(browser, url, {
      initScript: `(${watchConnections})(); (${holdEstimates})();`,
      // While the first click's download chooses the file's place; forced,
      // as a hand does not wait for the button to be enabled.
      afterClick: async (page) => {
        await page.waitForFunction(() => window.estimates === 1);
        await page.click('#download', { force: true });
        await page.evaluate(() => window.releaseEstimates());
      },
      afterEnd: async (page) => { offers = await page.evaluate(() => window.requests.filter((r) => r === 'POST /api/offer')); },
    });
    assert.equal(got.state, 'done', got.message);
    assert.ok(Buffer.compare(got.bytes, readFileSync(file)) === 0);
    assert.equal(offers.length, 1, 'one offer posted');
  } finally {
    await cli.stop();
  }
});

test('the download page during and after a download, for the record', async () => {
  const out = process.env.OTTERSEND_SCREENSHOTS;
  const file = join(dir.path, 'holiday photos.zip');
  writeFileSync(file, randomBytes(24 * 1024 * 1024));
  const cli = await startCli(join(dir.path, 'record'), signal.url, ['share', file]);
  try {
    const [, , url] = await cli.started;
    // Prepared before the receiver comes, so that its states are the usual ones.
    await waitFor(() => cli.errors().includes('file checksum calculated'));
    // The page has one theme of its own.
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 800, height: 500 } });
    const page = await context.newPage();
    // Every state the page passes through, however briefly; and the screen
    // lock it holds (a stand-in that records the page's requests).
    await page.addInitScript(() => {
      window.screenLock = [];
      Object.defineProperty(navigator, 'wakeLock', {
        value: {
          request: async (type) => {
            window.screenLock.push(`request ${type} while ${document.body.dataset.state}`);
            const lock = new EventTarget();
            lock.release = async () => { window.screenLock.push(`release while ${document.body.dataset.state}`); };
            return lock;
          },
        },
      });
      window.states = [];
      new MutationObserver(() => {
        const state = document.body?.dataset.state;
        if (state && window.states.at(-1) !== state) window.states.push(state);
      }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-state'] });
    });
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    await page.click('#download');
    await page.waitForFunction(() => document.body.dataset.state === 'receiving'
      && Number(document.getElementById('bar').value) > 20, null, { timeout: 60_000 });
    // How far, how fast it goes and how long it will take.
    assert.match(await page.textContent('#progress-facts'),
      /^\d+(\.\d+)? (Bytes|[KMG]B) of 24 MB · \d+% · \d+(\.\d+)? (Bytes|[KMG]B)\/s · \d+ (s|min) left$/);
    if (out) await page.screenshot({ path: join(out, 'download-page-receiving.png') });
    await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: 60_000 });
    assert.match(await page.textContent('#message'), /Checksum verified/);
    // At the end: no time left, and nothing dangling after the speed.
    assert.match(await page.textContent('#progress-facts'), /^24 MB of 24 MB · 100% · \d+(\.\d+)? (Bytes|[KMG]B)\/s$/);
    assert.deepEqual(await page.evaluate(() => window.states), ['ready', 'connecting', 'receiving', 'verifying', 'done']);
    assert.deepEqual(await page.evaluate(() => window.screenLock), ['request screen while connecting', 'release while done'],
      'the screen stays on from the start of the download to its end');
    if (out) await page.screenshot({ path: join(out, 'download-page-done.png') });
    await context.close();
  } finally {
    await cli.stop();
  }
});

test('the download page speaks German and French to browsers that prefer them, for the record', async () => {
  const out = process.env.OTTERSEND_SCREENSHOTS;
  const file = join(dir.path, 'Urlaubsfotos.zip');
  const bytes = randomBytes(3 * 1024 * 1024);
  writeFileSync(file, bytes);
  const cli = await startCli(join(dir.path, 'languages'), signal.url, ['share', file]);
  try {
    const [, , url] = await cli.started;
    const want = {
      de: { ready: 'Bereit zum Herunterladen.', button: 'Herunterladen', size: '3 MB', done: 'Download abgeschlossen: Urlaubsfotos.zip. Prüfsumme bestätigt.' },
      fr: { ready: 'Prêt à télécharger.', button: 'Télécharger', size: '3 Mo', done: 'Téléchargement terminé : Urlaubsfotos.zip. Somme de contrôle vérifiée.' },
    };
    for (const [lang, text] of Object.entries(want)) {
      let seen;
      const got = await downloadWithPage(browser, url, {
        context: { locale: lang === 'de' ? 'de-AT' : 'fr-FR', viewport: { width: 800, height: 500 } },
        afterGoto: async (page) => {
          await page.waitForFunction(() => document.body.dataset.state === 'ready');
          seen = await page.evaluate(() => ({
            lang: document.documentElement.lang, message: document.getElementById('message').textContent,
            button: document.getElementById('download').textContent, size: document.getElementById('file-size').textContent,
            title: document.title,
          }));
        },
        afterEnd: async (page) => { if (out) await page.screenshot({ path: join(out, `download-page-${lang}.png`) }); },
      });
      assert.deepEqual(seen && { lang: seen.lang, message: seen.message, button: seen.button, size: seen.size },
        { lang, message: text.ready, button: text.button, size: text.size });
      assert.notEqual(seen.title, 'Ottersend download');
      assert.equal(got.state, 'done', got.message);
      assert.equal(got.message, text.done);
      assert.ok(Buffer.compare(got.bytes, bytes) === 0, 'the saved file is the shared one');
    }
  } finally {
    await cli.stop();
  }
});
