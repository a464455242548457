// The page's views in headless Chromium against a scripted stand-in for the
// desktop bridge.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { pageUnderTest, standInScript } from './stand_in.mjs';

const the = pageUnderTest();
let context;
let page;

const later = new Date(Date.now() + 72 * 3600e3).toISOString();
const rows = [
  { ID: 'a', FilePath: 'home/u/<b>bold<i>.txt', FileName: 'x', FileSize: 1536, TimeOutUTC: later, DownloadStatus: 'Available', Downloads: 2, URL: 'http://h/dl/a', IsEnabled: true },
  { ID: 'b', FilePath: 'C:\\data\\old.bin', FileName: 'old.bin', FileSize: 0, TimeOutUTC: '2020-01-01T00:00:00Z', DownloadStatus: '', Downloads: 0, URL: 'http://h/dl/b', IsEnabled: false },
];

beforeEach(async () => {
  await context?.close();
  context = await the.browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(the.server.url).origin });
  page = await context.newPage();
  await page.addInitScript(standInScript);
});

// The bridge answers `answers` from the page's first call on.
async function load(answers = {}) {
  await page.addInitScript((a) => Object.assign(window.__answers, a), answers);
  await page.goto(the.server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
}
const text = (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
// The views marked active, for the eye and for screen readers: the same one.
const active = async () => {
  const [seen, announced] = await page.evaluate(() => [
    [...document.querySelectorAll('.nav-btn.btn-active')].map((b) => b.id),
    [...document.querySelectorAll('.nav-btn[aria-current="page"]')].map((b) => b.id)]);
  assert.deepEqual(announced, seen, 'aria-current marks the view shown');
  return seen;
};
const dialogOpen = (id) => page.evaluate((i) => document.getElementById(i)?.open ?? false, id);

test('starts on the add view with Add marked; unknown views change nothing', async () => {
  await load();
  assert.deepEqual(await active(), ['add-transfer-btn']);
  assert.equal(await text('h1'), 'Add Transfer');
  assert.ok(await page.getByRole('button', { name: 'Select a file to share' }).isVisible());
  await page.click('#support-btn');
  assert.deepEqual(await active(), ['support-btn']);
  await page.evaluate(() => window.ottersend.changeView('elsewhere'));
  assert.deepEqual(await active(), ['support-btn']);
  assert.equal(await text('h1'), 'Support');
  await page.waitForFunction(() => window.__calls.some(([m, t]) => m === 'LogError' && t === 'changeView() received unknown view: elsewhere'));
});

test('the test badge shows only in test builds', async () => {
  await load();
  assert.equal(await page.evaluate(() => document.querySelector('.test-badge')), null);
  await page.addInitScript(() => { window.__answers.IsProduction = false; });
  await page.reload();
  await page.waitForFunction(() => document.querySelector('.test-badge'));
  assert.equal(await page.evaluate(() => document.querySelector('.test-badge').innerText), 'TEST\nVERSION');
  assert.equal(await page.evaluate(() => document.querySelector('.test-badge').nextElementSibling.id), 'nav-bottom');
});

for (const start of ['add-transfer-btn', 'previous-transfers-btn', 'support-btn']) {
  test(`"file-selected" from ${start} lands on the list with the dialog open`, async () => {
    await load({ GetAllTransfers: rows, GetQRCode: 'data:image/png;base64,iVBORw0KGgo=' });
    await page.evaluate((row) => { window.__answers.GetNewTransfer = row; window.__calls = []; }, rows[0]);
    await page.click(`#${start}`);
    await page.evaluate(() => window.__emit('file-selected', '/home/u/a.txt'));
    await page.waitForFunction(() => document.getElementById('downloadURL')?.textContent === 'http://h/dl/a');
    assert.deepEqual(await active(), ['previous-transfers-btn']);
    assert.equal(await dialogOpen('transferModal'), true);
    await page.waitForFunction(() => document.querySelector('#qrcode img'));
    const calls = await page.evaluate(() => window.__calls.filter(([m]) => m === 'GetNewTransfer').length);
    assert.equal(calls, 1, 'once per event');
  });
}

test('a share made before the page listened is shown once it listens', async () => {
  await load({ GetNewTransfer: rows[0], GetAllTransfers: rows, GetQRCode: 'data:image/png;base64,iVBORw0KGgo=' });
  await page.waitForFunction(() => document.getElementById('downloadURL')?.textContent === 'http://h/dl/a');
  assert.deepEqual(await active(), ['previous-transfers-btn']);
  assert.equal(await dialogOpen('transferModal'), true);
});

test('empty, filled and failed lists; markup stays text', async () => {
  await load();
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => !document.getElementById('transfers-empty').hidden);
  assert.match(await text('#transfers-empty'), /No transfers yet.*Your previous file transfers will appear here/);

  await page.evaluate((r) => { window.__answers.GetAllTransfers = r; }, rows);
  await page.evaluate(() => window.__emit('transfers-changed'));
  await page.waitForFunction(() => document.querySelectorAll('#transfers-table-body tr').length === 2);
  const cells = await page.evaluate(() => [...document.querySelectorAll('#transfers-table-body tr')].map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(cells[0].slice(0, 4), ['<b>bold<i>.txt', '2', '72h\u00a0left', '2 KB']);
  assert.deepEqual(cells[1].slice(0, 4), ['old.bin', '0', '', '0 Bytes']);
  assert.equal(await page.evaluate(() => document.querySelector('#transfers-table-body b')), null);
  const actions = await page.evaluate(() => [...document.querySelectorAll('#transfers-table-body tr')].map((tr) => tr.querySelectorAll('button').length));
  assert.deepEqual(actions, [2, 1], 'a disabled share has only the delete button');
  assert.equal(await page.evaluate(() => document.querySelector('#transfers-table-body tr:nth-child(2) td:nth-child(3)').title), '');

  await page.evaluate(() => { window.__answers.GetAllTransfers = { error: 'boom' }; });
  await page.evaluate(() => window.__emit('transfers-changed'));
  await page.waitForFunction(() => document.getElementById('transfers-empty').textContent === 'Error loading transfers');
  assert.equal(await page.evaluate(() => document.getElementById('transfers-list').hidden), false, 'the list keeps what it showed');
});

test('delete asks first; cancel keeps, delete removes the chosen share', async () => {
  await load({ GetAllTransfers: rows });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.delete-btn').length === 2);
  await page.click('.delete-btn[data-id="b"]');
  assert.equal(await dialogOpen('delete-confirm-modal'), true);
  await page.click('#delete-cancel-btn');
  assert.equal(await dialogOpen('delete-confirm-modal'), false);
  await page.click('.delete-btn[data-id="a"]');
  await page.click('.delete-btn[data-id="b"]', { force: true }).catch(() => {});
  await page.evaluate(() => { window.__answers.GetAllTransfers = []; });
  await page.click('#delete-confirm-btn');
  await page.waitForFunction(() => !document.getElementById('transfers-empty').hidden);
  const deletes = await page.evaluate(() => window.__calls.filter(([m]) => m === 'DeleteTransfer'));
  assert.deepEqual(deletes, [['DeleteTransfer', 'a']], 'exactly the share whose button opened the dialog');
  assert.equal(await dialogOpen('delete-confirm-modal'), false);
});

test('both dialogs name the file they are about, as text', async () => {
  await load({ GetAllTransfers: rows });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.delete-btn').length === 2);
  // The dialogs' names are what a screen reader announces.
  const named = (name) => page.getByRole('dialog', { name, exact: true }).isVisible();
  await page.click('.share-btn[data-id="a"]');
  assert.equal(await text('#transferModalTitle'), 'Link to <b>bold<i>.txt');
  assert.ok(await named('Link to <b>bold<i>.txt'));
  await page.click('#closeModalBtn');
  for (const [id, name] of [['b', 'old.bin'], ['a', '<b>bold<i>.txt']]) {
    await page.click(`.delete-btn[data-id="${id}"]`);
    assert.equal(await text('#delete-confirm-file'), name);
    assert.ok(await named('Confirm Delete'));
    await page.click('#delete-cancel-btn');
  }
  // A new share's dialog names the file just shared.
  await page.evaluate((t) => {
    window.__answers.GetNewTransfer = t;
    window.__emit('file-selected', t.FilePath);
  }, { ...rows[1], ID: 'n', FilePath: '/home/u/new report.pdf' });
  await page.waitForFunction(() => document.getElementById('transferModalTitle').textContent === 'Link to new report.pdf');
});

test('the list changes in place: a progress tick moves nothing, and an older reply never draws over a newer one', async () => {
  const downloading = (sent, speed) => ({ ...rows[0], FileSize: 1000, DownloadStatus: 'downloading', Running: [{ Sent: sent, Speed: speed }] });
  await load({ GetAllTransfers: [downloading(50, 1024), rows[1]] });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.delete-btn').length === 2);
  const layout = () => page.evaluate(() => [...document.querySelectorAll('#transfers-table-body button')]
    .map((b) => Math.round(b.getBoundingClientRect().left)));
  const before = await layout();
  await page.evaluate(() => {
    window.__row = document.querySelector('tr[data-id="a"]');
    document.querySelector('.delete-btn[data-id="a"]').focus();
  });
  // Ticks as a busy share sends them, the status growing and shrinking.
  for (const [sent, speed] of [[450, 12.5 * 1024 * 1024], [999, 900 * 1024], [1000, 3]]) {
    await page.evaluate((list) => {
      window.__answers.GetAllTransfers = list;
      window.__emit('transfers-changed');
    }, [downloading(sent, speed), rows[1]]);
    await page.waitForFunction((p) => document.querySelector('tr[data-id="a"] td:nth-child(3)').textContent.startsWith(`Downloading: ${p}%`),
      Math.floor(sent / 10));
    assert.deepEqual(await layout(), before, `buttons moved at ${sent}`);
  }
  assert.ok(await page.evaluate(() => document.querySelector('tr[data-id="a"]') === window.__row), 'the row was redrawn');
  assert.ok(await page.evaluate(() => document.activeElement === document.querySelector('.delete-btn[data-id="a"]')),
    'the focused button lost its focus');

  // Two loads at once, answered in the opposite order: the older list stays unseen.
  await page.evaluate((list) => {
    window.__answers.GetAllTransfers = () => new Promise((r) => { window.__older = () => r({ ok: true, value: list }); });
    window.__emit('transfers-changed');
  }, [downloading(10, 1), rows[1]]);
  await page.waitForFunction(() => window.__older);
  await page.evaluate((list) => {
    window.__answers.GetAllTransfers = list;
    window.__emit('transfers-changed');
  }, [rows[1]]);
  await page.waitForFunction(() => document.querySelectorAll('#transfers-table-body tr').length === 1);
  await page.evaluate(() => window.__older());
  // A timer set after the older answer runs once the page has handled it.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await page.$$eval('#transfers-table-body tr', (r) => r.map((x) => x.dataset.id)), ['b']);
});

test('share buttons rebind Share Link to the row shown last', async () => {
  await load({ GetAllTransfers: [rows[0], { ...rows[0], ID: 'c', URL: 'http://h/dl/c' }], ShareURL: null, GetQRCode: 'data:image/png;base64,AA==' });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.share-btn').length === 2);
  await page.click('.share-btn[data-id="a"]');
  await page.click('#closeModalBtn');
  await page.click('.share-btn[data-id="c"]');
  assert.equal(await text('#downloadURL'), 'http://h/dl/c');
  await page.evaluate(() => { delete navigator.__proto__.share; });
  await page.click('#shareBtn');
  await page.waitForFunction(() => window.__calls.some(([m]) => m === 'ShareURL'));
  const shares = await page.evaluate(() => window.__calls.filter(([m]) => m === 'ShareURL'));
  assert.deepEqual(shares, [['ShareURL', 'http://h/dl/c']]);
});

test('a late QR image of an earlier link never fills the dialog of the link shown', async () => {
  const second = { ...rows[0], ID: 'c', URL: 'http://h/dl/c' };
  await load({ GetAllTransfers: [rows[0], second] });
  await page.evaluate(() => {
    window.__answers.GetQRCode = (url) => (url.endsWith('/a')
      ? new Promise((r) => { window.__answerA = r; })
      : { ok: true, value: 'data:image/png;base64,Cc==' });
  });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.share-btn').length === 2);
  await page.click('.share-btn[data-id="a"]');
  await page.waitForFunction(() => window.__answerA);
  await page.click('#closeModalBtn');
  await page.click('.share-btn[data-id="c"]');
  await page.waitForFunction(() => document.querySelector('#qrcode img')?.src.endsWith('Cc=='));
  // The answer for "a" arrives last; a timer after it runs once the page has handled it.
  await page.evaluate(() => {
    window.__answerA({ ok: true, value: 'data:image/png;base64,AA==' });
    return new Promise((r) => setTimeout(r, 0));
  });
  assert.equal(await text('#downloadURL'), 'http://h/dl/c');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#qrcode img')].map((i) => i.src)),
    ['data:image/png;base64,Cc==']);

  // Shown again, "a" gets its own image.
  await page.evaluate(() => { window.__answers.GetQRCode = 'data:image/png;base64,AA=='; });
  await page.click('#closeModalBtn');
  await page.click('.share-btn[data-id="a"]');
  await page.waitForFunction(() => document.querySelector('#qrcode img')?.src.endsWith('AA=='));
});

test('copy shows its caption states and resets after two seconds', async () => {
  await page.clock.install();
  await load({ GetAllTransfers: rows, GetQRCode: 'data:image/png;base64,AA==' });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.share-btn').length === 1);
  await page.click('.share-btn');
  await page.clock.pauseAt(Date.now() + 1000);  // from here on, the test moves the page's time
  const caption = () => text('#copyIndicator');
  const copied = () => page.waitForFunction(() => document.getElementById('copyIndicator').textContent === 'Copied!');
  await page.click('#downloadURLContainer');
  await copied();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://h/dl/a');
  await page.clock.runFor(1999);
  assert.equal(await caption(), 'Copied!');
  await page.clock.runFor(1);
  assert.equal(await caption(), 'Click to copy');
  // Each click has its own timer: a second click does not postpone the first reset.
  await page.click('#downloadURLContainer');
  await copied();
  await page.clock.runFor(1000);
  await page.evaluate(() => { document.getElementById('copyIndicator').textContent = ''; });
  await page.click('#downloadURLContainer');
  await copied();
  await page.clock.runFor(1000);
  assert.equal(await caption(), 'Click to copy');
  // A status text in place of the link is not copied: nothing is written.
  await page.evaluate(() => {
    window.__answers.GetNewTransfer = null;
    window.__emit('file-selected', '/home/u/b.txt');
  });
  await page.waitForFunction(() => document.getElementById('downloadURL').textContent === 'No transfer URL available');
  await page.evaluate(() => {
    window.__writes = 0;
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    navigator.clipboard.writeText = (t) => { window.__writes++; return write(t); };
  });
  await page.click('#downloadURLContainer');
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.__writes), 0, 'status texts are never copied');
  assert.equal(await caption(), 'Click to copy');
});

test('the list shows each running download with its progress and speed, and who waits to resume', async () => {
  const cases = [
    [{ DownloadStatus: 'downloading', Running: [{ Sent: 450, Speed: 3.5 * 1024 * 1024 }, { Sent: 1000, Speed: 2048 }] },
      'Downloading: 45% at 4 MB/s, 100% at 2 KB/s'],
    [{ DownloadStatus: 'downloading', Running: [{ Sent: 700, ResumedFrom: 600, Speed: 2048 }], WaitingToResume: [{ Received: 300 }] },
      'Downloading: 70% at 2 KB/s (resumed); waiting to resume: 30%'],
    [{ DownloadStatus: 'Available', Running: [], WaitingToResume: [{ Received: 620 }, { Received: 999 }] },
      'Waiting to resume: 62%, 99%'],
  ];
  for (const [fields, text] of cases) {
    await load({ GetAllTransfers: [{ ...rows[0], FileSize: 1000, ...fields }] });
    await page.click('#previous-transfers-btn');
    await page.waitForFunction(() => document.querySelectorAll('.share-btn').length === 1);
    assert.equal(await page.evaluate(() => document.querySelector('#transfers-table-body tr td:nth-child(3)').textContent), text);
  }
});

test('the list says when the service cannot be reached', async () => {
  await load({ GetAllTransfers: [{ ...rows[0], ServiceUnreachable: true }] });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.share-btn').length === 1);
  assert.equal(await page.evaluate(() => document.querySelector('#transfers-table-body tr td:nth-child(3)').textContent),
    'Service unreachable: receivers cannot connect until it answers');
});

test('the list fits a window 600 pixels wide', async () => {
  await page.setViewportSize({ width: 600, height: 700 });
  const long = { ...rows[0], FilePath: `home/u/${'a-very-long-folder-name/'.repeat(6)}report.pdf`,
    DownloadStatus: 'downloading', FileSize: 4e9, Running: [{ Sent: 1e9, Speed: 3.5e6 }, { Sent: 2e9, Speed: 2e6 }] };
  await load({ GetAllTransfers: [long, rows[1]] });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.delete-btn').length === 2);
  const fit = await page.evaluate(() => {
    const main = document.getElementById('main-content');
    const right = Math.max(...[...document.querySelectorAll('.delete-btn, .share-btn')].map((b) => b.getBoundingClientRect().right));
    return { overflow: main.scrollWidth - main.clientWidth, right, width: main.getBoundingClientRect().right };
  });
  assert.ok(fit.overflow <= 0, `the view scrolls sideways by ${fit.overflow} px`);
  assert.ok(fit.right <= fit.width, `buttons end at ${fit.right} px of ${fit.width}`);
});

test('the link is reached with Tab and copied with Enter', async () => {
  await load({ GetAllTransfers: rows, GetQRCode: 'data:image/png;base64,AA==' });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('.share-btn').length === 1);
  await page.click('.share-btn');
  for (let i = 0; i < 5 && await page.evaluate(() => document.activeElement?.id) !== 'downloadURLContainer'; i++)
    await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'downloadURLContainer');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('copyIndicator').textContent === 'Copied!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://h/dl/a');
});

test('update area: latest, failed and newer', async () => {
  await load({ GetVersionInfo: { version: '1.0.0', buildDate: 'April 7, 2025' }, CheckForUpdates: null, IsUpdateAvailable: false });
  await page.click('#support-btn');
  await page.waitForFunction(() => document.getElementById('app-version').textContent === '1.0.0');
  await page.click('#check-for-updates');
  await page.waitForFunction(() => document.getElementById('update-check-container').textContent.includes('You have the latest version.'));
  assert.equal(await text('#check-for-updates'), 'Check Again');
  await page.evaluate(() => { window.__answers.CheckForUpdates = { error: 'offline' }; });
  await page.click('#check-for-updates');
  await page.waitForFunction(() => document.getElementById('update-check-container').textContent.includes('Update check failed. Please try again later.'));
  assert.equal(await text('#check-for-updates'), 'Try Again');
  await page.evaluate(() => {
    window.__answers.CheckForUpdates = null;
    window.__answers.IsUpdateAvailable = true;
    window.__answers.GetUpdateRecord = { appVersion: '2.0.0', appReleaseDate: '2030-01-01T00:00:00Z' };
  });
  await page.click('#check-for-updates');
  await page.waitForFunction(() => document.getElementById('download-update'));
  assert.match(await text('#update-check-container'), /New version available: 2\.0\.0/);
  await page.click('#download-update');
  assert.ok(await page.evaluate(() => window.__calls.some(([m]) => m === 'OpenUpdateURL')));
});

test('the list shows preparing, unavailable and missing files', async () => {
  const base = rows[0];
  await load({ GetAllTransfers: [
    { ...base, ID: 'p', FilePath: 'home/u/big.iso', DownloadStatus: 'preparing', FileSize: 1000, PreparedBytes: 420 },
    { ...base, ID: 'u', FilePath: 'home/u/locked.bin', DownloadStatus: 'unavailable', Error: 'failed to open file: denied' },
    { ...base, ID: 'm', FilePath: 'home/u/moved.txt', FileMissing: true },
  ] });
  await page.click('#previous-transfers-btn');
  await page.waitForFunction(() => document.querySelectorAll('#transfers-table-body tr').length === 3);
  const status = (i) => page.$eval(`#transfers-table-body tr:nth-child(${i}) td:nth-child(3)`, (c) => [c.textContent, c.title, c.className]);
  assert.deepEqual((await status(1)).slice(0, 1), ['Preparing… 42%']);
  assert.deepEqual(await status(2), ['Unavailable: the file cannot be read', 'failed to open file: denied', 'status error']);
  assert.equal((await status(3))[0], 'File missing: it was moved or deleted');
  assert.equal(await page.$$eval('.share-btn', (b) => b.length), 2, 'no link to share for the unreadable file');
});

test('coloured buttons keep their colour and label on hover', async () => {
  await load({ GetAllTransfers: rows });
  await page.click('#previous-transfers-btn');
  await page.waitForSelector('.share-btn');
  for (const sel of ['.share-btn', '.delete-btn']) {
    const look = () => page.$eval(sel, (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    const before = await look();
    await page.hover(sel);
    assert.deepEqual(await look(), before, sel);
    await page.mouse.move(0, 0);
  }
});

test('support view: the service in use, and an address saved for later starts', async () => {
  await load({
    GetServiceAddress: { url: 'https://env.example', source: 'environment', saved: 'https://old.example' },
    SaveServiceAddress: { error: 'not a service address: nope (it needs https://)' },
  });
  await page.click('#support-btn');
  await page.waitForFunction(() => document.getElementById('service-in-use').textContent === 'https://env.example');
  assert.equal(await text('#service-source'), ' (from OTTERSEND_SERVER)');
  assert.equal(await page.inputValue('#service-address'), 'https://old.example');
  await page.fill('#service-address', 'nope');
  await page.press('#service-address', 'Enter');
  await page.waitForFunction(() => document.getElementById('service-message').textContent.includes('not a service address'));
  await page.evaluate(() => { window.__answers.SaveServiceAddress = null; });
  await page.fill('#service-address', ' https://mine.example ');
  await page.click('#service-form button');
  await page.waitForFunction(() => document.getElementById('service-message').textContent.startsWith('Saved.'));
  assert.deepEqual(await page.evaluate(() => window.__calls.filter(([m]) => m === 'SaveServiceAddress').map(([, a]) => a)),
    ['nope', 'https://mine.example']);
});

test('a check whose view was left shows its result nowhere', async () => {
  await load({ GetVersionInfo: { version: '1.0.0', buildDate: 'x' }, IsUpdateAvailable: false });
  await page.click('#support-btn');
  await page.evaluate(() => { window.__pending.CheckForUpdates = true; });
  await page.click('#check-for-updates');
  await page.click('#support-btn');
  // A timer after the answer runs once the page has handled it.
  await page.evaluate(() => {
    window.__pending.CheckForUpdates({ ok: true, value: null });
    return new Promise((r) => setTimeout(r, 0));
  });
  assert.equal(await text('#check-for-updates'), 'Check for Updates');
});

test('a release found before the page listened is shown once at load', async () => {
  const record = { appVersion: '2.0.0', appReleaseDate: '2030-01-01T00:00:00Z' };
  await page.addInitScript((r) => { window.__answers.GetUpdateRecord = r; }, record);
  await load();
  await page.waitForFunction(() => document.querySelectorAll('.update-notification').length === 1);
  assert.match(await text('.update-notification p'), /Ottersend 2\.0\.0 has been released/);
  await page.evaluate((r) => {
    window.__emit('update-available', r);
    return new Promise((done) => setTimeout(done, 0));
  }, record);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.update-notification').length), 1, 'the same release once');
});

test('two update notices stack and each closes only itself; the date stays text', async () => {
  await load({ OpenUpdateURL: null });
  await page.evaluate(() => {
    window.__emit('update-available', { appReleaseDate: '<img src=x onerror=alert(1)>2030', appVersion: '2' });
    window.__emit('update-available', { appReleaseDate: '2031-01-01T00:00:00Z', appVersion: '3' });
  });
  await page.waitForFunction(() => document.querySelectorAll('.update-notification').length === 2);
  assert.equal(await page.evaluate(() => document.querySelector('.update-notification img')), null);
  assert.match(await text('.update-notification p'), /\(<img src=x onerror=alert\(1\)>2030\)\./);
  await page.click('.update-notification:last-child .later');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.update-notification').length), 1);
  await page.click('#support-btn');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.update-notification').length), 1, 'survives view changes');
  await page.click('.update-notification .download');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.update-notification').length), 0);
  assert.ok(await page.evaluate(() => window.__calls.some(([m]) => m === 'OpenUpdateURL')));
});
