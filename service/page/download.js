// The download page: looks the share up, connects to the sender's app over
// WebRTC through the signaling service, receives the file and saves it.
import { CATALOGS } from './catalogs.js';
import { formatETA, formatFileSize, formatPercent, formatSpeed } from './format.js';
import {
  N_, chooseLanguage, describe, formatDate, formatNumber, language, t, tn, translatePage, useLanguage,
} from './i18n.js';
import { discardPartial, findPartial, partialSink, removeStalePartials } from './partial-download.js';
import { DISCONNECTED_GRACE_MS, Lanes, newConnection, waitForGathering, wantsMediaSection } from './lanes.js';
import { DamagedBlock, FileChanged, KeptMismatch, Receiver, SenderFailure } from './receiver.js';
import { answerMatches, pinOf } from './sender-pin.js';

const ANSWER_WAIT_MS = 60_000;
const ANSWER_POLL_MS = 500;
// The service may hold an ask for the answer, or the reply to the offer,
// this long and sends the answer as soon as it comes (a service without
// that answers at once).
const ANSWER_HOLD_S = 2;
const OFFER_RETRIES = 60;
// The service may be away for a moment (a restart, a proxy failing over):
// network errors and 5xx answers are tried again for this long in a row,
// and a sender it calls offline just after it came back is given this long
// to poll again.
const SERVICE_PATIENCE_MS = 30_000;
const SERVICE_RETRY_MS = 1_000;
// Times an offer the service lost (while its share is still there) is
// posted again.
const OFFER_REPOSTS = 3;

const $ = (id) => document.getElementById(id);

// What the link says: the share's ID in its path (/dl/<id>) and, after the
// '#' (which the browser never sends anywhere), the sender's pin ("fp").
// A page served as static files from another origin takes the ID and the
// service's address from the '#' too ("id", "service"), or the address from
// its <meta name="ottersend-service">.
const linkParams = new URLSearchParams(location.hash.slice(1));
const servedByService = /\/dl\/[^/]+\/?$/.test(location.pathname);
const transferID = servedByService
  ? decodeURIComponent(location.pathname.split('/').filter(Boolean).pop())
  : linkParams.get('id') || '';
const pin = pinOf(linkParams);
const service = serviceBase();
// What a partial download is kept under: the service and the share.
const linkKey = `${service || location.origin}|${transferID}`;

// The service's base URL, without a final '/': '' for this page's own
// origin; null when the one given is not an http(s) address.
function serviceBase() {
  const given = linkParams.get('service') || document.querySelector('meta[name="ottersend-service"]')?.content || '';
  if (given === '') return '';
  try {
    const url = new URL(given);
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
    return (url.origin + url.pathname).replace(/\/+$/, '');
  } catch {
    return null;
  }
}
const api = (path) => `${service}${path}`;

function setState(state, message) {
  document.body.dataset.state = state;
  $('message').textContent = message;
}

function showSenderCheck(text) {
  $('sender-check').textContent = text;
  $('sender-check').hidden = false;
}

class Failure extends Error {
  constructor(state, message) {
    super(message);
    this.state = state;
  }
}

// Files up to this size may be collected in memory and saved at the end,
// where the browser can neither write a file nor stream a download.
const MEMORY_LIMIT = 512 * 1024 * 1024;
// Chunks the page holds for the download stream before a write waits.
const STREAM_BUFFERED_CHUNKS = 8;
// How often a running download tells the service worker it is still needed.
const KEEPALIVE_MS = 10_000;
// How long the browser may take to begin the download once asked.
const DOWNLOAD_START_MS = 15_000;

class UnsupportedBrowser extends Error {}

// Saves a blob (held in memory, or a file of the private file system) as an
// ordinary download; its URL is let go after `keepMs`, then `done` runs.
function saveBlob(blob, name, keepMs, done = () => {}) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => {
    URL.revokeObjectURL(url);
    done();
  }, keepMs);
}

// Writes straight to a file the user picked (where the browser lets a page
// do that and somebody is there to pick).
async function filePickerSink(suggestedName) {
  const handle = await window.showSaveFilePicker({ suggestedName });
  let writable = null;
  return {
    kind: 'file',
    async open() { writable = await handle.createWritable(); },
    async write(bytes) { await writable.write(bytes); },
    async truncate(size) { await writable.truncate(size); },
    async close() { await writable.close(); },
    abort() { writable?.abort().catch(() => {}); },
  };
}

// Streams the bytes as an ordinary download through the page's service
// worker: the browser writes them to disk as they come, under a temporary
// name until the download completes. A download that fails (or fails its
// checksum) is broken off, and the browser never completes the file.
async function streamSink() {
  // Served by the service, the worker lies at its root; as static files,
  // beside the page.
  const registration = servedByService
    ? await navigator.serviceWorker.register('/sw.js', { scope: '/' })
    : await navigator.serviceWorker.register('sw.js');
  const worker = registration.active || await new Promise((resolve, reject) => {
    const installing = registration.installing || registration.waiting;
    if (!installing) return reject(new Error(N_('no service worker')));
    installing.addEventListener('statechange', () => {
      if (installing.state === 'activated') resolve(installing);
      if (installing.state === 'redundant') reject(new Error(N_('the service worker was not installed')));
    });
  });
  const channel = new MessageChannel();
  const port = channel.port1;
  let credits = 0;          // chunks the worker's stream has room for
  const pending = [];       // chunks waiting for room
  let roomFreed = null;     // wakes a write waiting for the pending queue to shrink
  let cancelled = false;
  let frame = null;
  let keepalive = null;
  const pump = () => {
    while (credits > 0 && pending.length > 0) {
      const bytes = pending.shift();
      credits--;
      port.postMessage({ type: 'chunk', bytes: bytes.buffer }, [bytes.buffer]);
    }
    if (pending.length < STREAM_BUFFERED_CHUNKS && roomFreed) {
      const wake = roomFreed;
      roomFreed = null;
      wake();
    }
  };
  let started;
  const ready = new Promise((resolve) => {
    port.onmessage = ({ data }) => {
      if (data.type === 'ready') resolve();
      else if (data.type === 'started') started?.();
      else if (data.type === 'pull') {
        credits++;
        pump();
      } else if (data.type === 'cancelled') {
        cancelled = true;
        roomFreed?.();
      }
    };
  });
  const failIfCancelled = () => {
    if (cancelled) throw new Error(N_('the download was cancelled in the browser'));
  };
  const finish = () => {
    clearInterval(keepalive);
    // The browser has the download by now; the frame only started it.
    setTimeout(() => frame?.remove(), 60_000);
  };
  return {
    kind: 'stream',
    async open(meta) {
      const token = crypto.randomUUID();
      worker.postMessage({ type: 'stream', token, name: meta.name, size: meta.size }, [channel.port2]);
      await ready;
      keepalive = setInterval(() => worker.postMessage({ type: 'keepalive' }), KEEPALIVE_MS);
      const fetched = new Promise((resolve, reject) => {
        started = resolve;
        setTimeout(() => reject(new Error(N_('the browser did not start the download'))), DOWNLOAD_START_MS);
      });
      frame = document.createElement('iframe');
      frame.hidden = true;
      frame.src = new URL(`stream/${token}`, registration.scope).href;
      document.body.append(frame);
      await fetched;
    },
    async write(bytes) {
      failIfCancelled();
      // A view of part of a larger buffer is copied: only whole buffers move.
      const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
      pending.push(own);
      pump();
      while (pending.length >= STREAM_BUFFERED_CHUNKS && !cancelled) await new Promise((r) => { roomFreed = r; });
      failIfCancelled();
    },
    // Completes the browser's download; one cancelled there is no file.
    async close() {
      while (pending.length > 0 && !cancelled) await new Promise((r) => { roomFreed = r; });
      finish();
      failIfCancelled();
      port.postMessage({ type: 'close' });
    },
    abort() {
      pending.length = 0;
      port.postMessage({ type: 'abort', reason: 'the file failed its check or the transfer broke off' });
      finish();
    },
  };
}

// A finished file is saved from the private file system as a download and
// removed this much later (the browser has copied it by then).
const PRIVATE_KEEP_MS = 5 * 60_000;

// Whether the private file system can take a file of `size` bytes.
async function privateRoomFor(size) {
  if (!window.isSecureContext || !navigator.storage?.getDirectory || !navigator.storage.estimate
    || !window.FileSystemFileHandle?.prototype.createWritable) return false;
  const { quota = 0, usage = 0 } = await navigator.storage.estimate();
  return quota - usage > size * 1.05 + 16 * 1024 * 1024;
}

// Collects the file in memory and saves it at the end: the last resort,
// for small files only.
function memorySink(suggestedName) {
  let parts = [];
  let name = suggestedName;
  return {
    kind: 'memory',
    async open(meta) { name = meta.name || name; },
    async write(bytes) { parts.push(bytes); },
    async truncate() { parts = []; },
    async close() {
      saveBlob(new Blob(parts), name, 60_000);
      parts = [];
    },
    abort() { parts = []; },
  };
}

// Where the bytes go: the private file system, where the download can be
// continued after the page closed (saved from there once verified); else a
// file the user picks; else a download streamed to disk; else (small files
// only) memory. Null when the user cancelled.
async function chooseSink(share) {
  // (What an earlier visit kept of this file takes no more room.)
  const kept = (await findPartial(linkKey, share).catch(() => null))?.bytes || 0;
  if (await privateRoomFor(share.fileSize - kept).catch(() => false)) {
    try {
      return await partialSink(linkKey, share, (blob, name, done) => saveBlob(blob, name, PRIVATE_KEEP_MS, done));
    } catch (e) {
      console.warn('The private file system is not available:', e);
    }
  }
  // Automated browsers have nobody to answer a save dialog.
  if (window.showSaveFilePicker && !navigator.webdriver) {
    try {
      return await filePickerSink(share.fileName);
    } catch (e) {
      if (e.name === 'AbortError') return null;  // the user cancelled
    }
  }
  // Firefox keeps a download answered by the service worker in memory
  // until it ends (measured: about the whole file); Chromium streams it to
  // disk.
  if ('serviceWorker' in navigator && window.isSecureContext) {
    try {
      return await streamSink();
    } catch (e) {
      console.warn('Streaming the download is not available:', e);
    }
  }
  if (share.fileSize <= MEMORY_LIMIT) return memorySink(share.fileName);
  throw new UnsupportedBrowser(t('This browser cannot save a file this large from this page (it offers neither '
    + 'file access nor download streaming here, as in a private window). Open the link in a normal window of '
    + 'Firefox, Chrome or Edge.'));
}

async function json(res) {
  try {
    return await res.json();
  } catch {
    return {};
  }
}

// Texts shown from several places, translated where shown.
const UNREADABLE_MESSAGE = N_('The sender cannot read the file any more: it was moved, deleted or changed '
  + 'on their computer. Ask them to share it again.');
const OFFLINE_MESSAGE = N_('The sender is offline: their Ottersend app is closed or not connected. Try again later.');
const DAMAGED_MESSAGE = N_('The file arrived damaged (its checksum does not match), so it was not saved. Please download it again.');
const UNVERIFIED_MESSAGE = N_("This link's sender could not be verified. Do not trust a file from this download.");

// A request to the service that outlasts a short absence of it: network
// errors and 5xx answers are tried again, up to SERVICE_PATIENCE_MS in a
// row; then the last error or answer stands. `onTrouble` hears of each try
// that failed.
async function fetchPatiently(url, options, onTrouble = () => {}) {
  const giveUp = Date.now() + SERVICE_PATIENCE_MS;
  for (;;) {
    let res = null;
    let error = null;
    try {
      res = await fetch(url, options);
      if (res.status < 500) return res;
    } catch (e) {
      error = e;
    }
    if (Date.now() >= giveUp) {
      if (res) return res;
      throw error;
    }
    onTrouble();
    await new Promise((r) => setTimeout(r, SERVICE_RETRY_MS));
  }
}

const RECONNECTING_MESSAGE = N_('The connection to the service was lost. Reconnecting…');

// Waits for the sender's answer. A busy sender (serving other receivers)
// keeps this receiver in its queue for as long as it takes; an offline one
// fails at once; an online one that does not answer fails after a minute.
// A service that was away for a moment (restarted between two of the page's
// requests, say) may have lost the offer: while the share is still there
// the offer is posted again (`repost` gives the new client ID, and the
// answer when it came with the reply), and a sender
// the service then calls offline is given a while to come back.
// `resuming`: the download had begun, and the page says it is reconnecting.
async function fetchAnswer(offer, repost, resuming = false) {
  let deadline = Date.now() + ANSWER_WAIT_MS;
  let troubleUntil = 0;  // after trouble with the service, the sender may still be reconnecting
  let reposts = 0;
  const trouble = () => {
    troubleUntil = Date.now() + SERVICE_PATIENCE_MS;
    setState('connecting', t(RECONNECTING_MESSAGE));
  };
  while (Date.now() < deadline) {
    const asked = Date.now();
    const res = await fetchPatiently(...answerRequest(offer.clientID), trouble);
    if (res.status === 200) return (await json(res)).sdp;
    if (res.status === 404) {
      const share = await fetchPatiently(api(`/api/shares/${encodeURIComponent(transferID)}`), { cache: 'no-store' }, trouble);
      if (share.status !== 200 || reposts >= OFFER_REPOSTS) {
        throw new Failure('failed', t('The share was withdrawn while connecting.'));
      }
      reposts++;
      troubleUntil = Date.now() + SERVICE_PATIENCE_MS;
      const reposted = await repost();
      offer.clientID = reposted.clientID;
      if (reposted.sdp) return reposted.sdp;
      continue;
    }
    const inTrouble = Date.now() < troubleUntil;
    const { sender } = await json(res);
    if (sender === 'offline' && !inTrouble) throw new Failure('offline', t(OFFLINE_MESSAGE));
    if (sender === 'busy') {
      setState('busy', t('The sender is busy with other downloads. You are in the queue; the download starts by itself.'));
      deadline = Date.now() + ANSWER_WAIT_MS;
    } else if (resuming) {
      setState('reconnecting', t(RECONNECTING_TO_SENDER));
    } else {
      setState('connecting', t('Waiting for the sender…'));
    }
    // A service that held the ask until its time was up is asked again at
    // once; one that answered at once, a moment later.
    await new Promise((r) => setTimeout(r, Math.max(0, asked + ANSWER_POLL_MS - Date.now())));
  }
  throw new Failure('failed', tn('The sender did not answer within {count} second. Their Ottersend app may be closed or offline.',
    'The sender did not answer within {count} seconds. Their Ottersend app may be closed or offline.', ANSWER_WAIT_MS / 1000));
}

// The request that posts an offer, held by the service until the sender's
// answer comes (for fetch: its URL and options).
function offerRequest(sdp) {
  return [api(`/api/offer?wait=${ANSWER_HOLD_S}`), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ transferID, sdp }),
  }];
}

// The request that asks for an offer's answer, held by the service until it
// comes.
function answerRequest(clientID) {
  return [api(`/api/answer/${encodeURIComponent(clientID)}?wait=${ANSWER_HOLD_S}`), { cache: 'no-store' }];
}

// Posts the offer. A service that says too many receivers are connecting
// from this address (a group behind one router) is asked again shortly.
// The service may hold the reply until the sender's answer comes, and then
// gives it too (a service without that answers at once).
async function postOffer(sdp) {
  for (let attempt = 0; ; attempt++) {
    const res = await fetchPatiently(...offerRequest(sdp), () => setState('connecting', t(RECONNECTING_MESSAGE)));
    if (res.status !== 429 || attempt >= OFFER_RETRIES) return res;
    setState('busy', t('Many receivers are connecting right now. You are in the queue; the download starts by itself.'));
    const wait = 1000 * (Number(res.headers.get('Retry-After')) || 1);
    await new Promise((r) => setTimeout(r, wait + Math.random() * 1000));
  }
}

// Takes the offer back from the service, so that the sender does not answer
// a receiver that has gone.
function withdraw(clientID) {
  navigator.sendBeacon(api(`/api/offer/${encodeURIComponent(clientID)}/withdraw`));
}

// How often the progress is drawn while receiving.
const PROGRESS_EVERY_MS = 100;

// `startBytes`: what was held when this visit's download began (a download
// continued); the speed counts what came since.
function showProgress(received, total, startedAt, startBytes = 0) {
  $('progress').hidden = false;
  $('bar').value = total > 0 ? (received / total) * 100 : 100;
  const seconds = (performance.now() - startedAt) / 1000;
  const speed = seconds > 0 ? (received - startBytes) / seconds : 0;
  // What is known so far: no speed before the first bytes, no time left at
  // the end.
  $('progress-facts').textContent = [
    t('{received} of {total}', { received: formatFileSize(received), total: formatFileSize(total) }),
    formatPercent(received, total),
    speed > 0 ? formatSpeed(speed) : '',
    received < total ? formatETA(total - received, speed) : '',
  ].filter(Boolean).join(' · ');
}

// Keeps the screen on while a download runs, where the browser offers it
// (a phone that locks its screen would suspend the page). The browser drops
// the lock while the page is hidden; it is taken again when the page is
// shown. Returns the release.
function holdScreenAwake() {
  if (!navigator.wakeLock) return () => {};
  let lock = null;
  let held = true;
  const take = () => {
    if (!held || lock || document.visibilityState !== 'visible') return;
    navigator.wakeLock.request('screen').then((l) => {
      if (!held) return l.release().catch(() => {});
      lock = l;
      l.addEventListener('release', () => { if (lock === l) lock = null; });
    }, () => {});
  };
  document.addEventListener('visibilitychange', take);
  take();
  return () => {
    held = false;
    document.removeEventListener('visibilitychange', take);
    lock?.release().catch(() => {});
    lock = null;
  };
}

// A connection lost while the file came: the download goes on over a new
// one.
class ConnectionLost extends Error {}

// How long the page goes on trying to reach the sender again after a lost
// connection; how long between tries. (How long a connection may stay
// interrupted before it is given up: DISCONNECTED_GRACE_MS, lanes.js.)
const RECONNECT_PATIENCE_MS = 5 * 60_000;
const RECONNECT_DELAY_MS = 2_000;
const RECONNECTING_TO_SENDER = N_('Connection lost, reconnecting…');

function connectionConfig(share) {
  return {
    iceServers: share.iceServers || [],
    iceTransportPolicy: share.iceTransportPolicy === 'relay' ? 'relay' : 'all',
  };
}

// The first connection of a download is made ready while the page waits for
// the click: its offer made and its candidates gathered (Chromium takes a
// tenth of a second for that), and, while the sender takes receivers and
// the page holds no part of the file, connected ahead: the offer posted, the
// sender's answer applied and its channel opened, so that the click only
// asks for the file (every round trip of the connection's set-up, seven in
// all, is then behind it). The sender counts, shows and tells nothing of a
// receiver that has not asked for the file, and lets it go when others wait
// for its slot. One older than PREPARED_FOR_MS is let go, and made afresh
// when the click comes near: its candidates may name a mapping in the
// receiver's router that has lapsed since, and it holds sockets (a relay's
// allocation, a sender's slot) for nothing. Its age is read from the wall
// clock, which goes on while the computer sleeps.
const PREPARED_FOR_MS = 20_000;
// How often a connection made ahead asks for an answer that did not come
// with the offer's reply (each ask waits up to ANSWER_HOLD_S).
const AHEAD_ASKS = 5;
// { pc, madeAt, ready, held, ahead, expiry }: the connection waiting for the
// click; `ahead` resolves true once it was connected ahead.
let prepared = null;

function isFresh(p) {
  const age = Date.now() - p.madeAt;
  return age >= 0 && age < PREPARED_FOR_MS;
}

function dropPrepared() {
  if (!prepared) return;
  clearTimeout(prepared.expiry);
  prepared.dropped = true;
  // An offer posted ahead and not answered yet is taken back.
  if (prepared.clientID && !prepared.answered) withdraw(prepared.clientID);
  prepared.pc.close();
  prepared = null;
  delete document.body.dataset.ahead;
}

// Keeps the sender's file channel of `pc` and the messages it brings until a
// download takes them (`take(push)`); `channel` is null until it came.
function holdChannel(pc) {
  const held = {
    channel: null,
    closed: false,
    messages: [],
    push: null,
    onChannel: null,  // hears of the channel once it came
    onClose: null,
    take(push) {
      held.push = push;
      for (const m of held.messages.splice(0)) push(m);
    },
  };
  pc.addEventListener('datachannel', ({ channel }) => {
    if (channel.label !== 'fileTransfer' || held.channel) return;
    channel.binaryType = 'arraybuffer';
    held.channel = channel;
    channel.addEventListener('message', (e) => (held.push ? held.push(e.data) : held.messages.push(e.data)));
    channel.addEventListener('close', () => {
      held.closed = true;
      held.onClose?.();
    });
    held.onChannel?.(channel);
  });
  return held;
}

// Readies a connection unless a fresh one waits. Where WebRTC cannot even
// be started none is readied: the download's own connection then says why.
function prepareConnection(share) {
  if (prepared && isFresh(prepared)) return;
  dropPrepared();
  let pc;
  try {
    pc = newConnection(connectionConfig(share), wantsMediaSection(share));
  } catch {
    return;
  }
  const ready = pc.createOffer().then((offer) => pc.setLocalDescription(offer));
  ready.catch(() => {});  // heard by the download that takes it
  const p = { pc, madeAt: Date.now(), ready, held: holdChannel(pc), dropped: false };
  p.ahead = share.sender === 'online' ? connectAhead(share, p) : Promise.resolve(false);
  p.expiry = setTimeout(() => { if (prepared === p) dropPrepared(); }, PREPARED_FOR_MS);
  prepared = p;
}

// Connects the prepared `p` ahead of the click; true once the sender's
// answer is applied. Anything short of that (a part of the file held, to be
// checked before connecting; the service in trouble; a sender that does not
// answer at once; an answer the link does not pin) leaves the connection to
// the click, which goes the whole way and says what went wrong.
async function connectAhead(share, p) {
  try {
    await p.ready;
    if (await findPartial(linkKey, share).catch(() => null)) return false;
    await waitForGathering(p.pc);
    if (p.dropped) return false;
    const res = await fetch(...offerRequest(p.pc.localDescription.sdp));
    if (res.status !== 201) return false;
    let { clientID, sdp } = await json(res);
    p.clientID = clientID;
    // A sender slower than the reply's hold answers a moment later; a busy
    // or offline one is left to the click, which waits in its queue.
    for (let asks = 0; typeof sdp !== 'string'; asks++) {
      if (p.dropped || asks >= AHEAD_ASKS) {
        withdraw(clientID);
        return false;
      }
      const a = await fetch(...answerRequest(clientID));
      const body = await json(a);
      if (a.status === 200) sdp = body.sdp;
      else if (a.status !== 202 || body.sender !== 'online') {
        withdraw(clientID);
        return false;
      }
    }
    p.answered = true;
    if (p.dropped || (pin && !answerMatches(sdp, pin))) return false;
    await p.pc.setRemoteDescription({ type: 'answer', sdp });
    // The channel is up: the sender proved the certificate the link pins,
    // which the reader may know before deciding to download.
    p.held.onChannel = () => {
      if (p.dropped) return;
      document.body.dataset.ahead = 'connected';
      if (pin) showSenderCheck(t('The sender was verified by this link.'));
    };
    return true;
  } catch {
    return false;
  }
}

// The prepared connection, if it is fresh, for the download to use; null
// otherwise. Either way none is left waiting.
function takePrepared() {
  const p = prepared;
  if (!p || !isFresh(p)) {
    dropPrepared();
    return null;
  }
  clearTimeout(p.expiry);
  prepared = null;
  return p;
}

// The prepared connection for the download, and whether it was connected
// ahead and is still up. One that applied no answer goes the whole way
// with the offer it made; one whose connection made ahead is gone is let go.
async function takeConnection() {
  const p = takePrepared();
  if (!p) return { made: null, ahead: false };
  const ahead = await p.ahead;
  const up = !p.held.closed && !['disconnected', 'failed', 'closed'].includes(p.pc.connectionState);
  if (ahead && up) return { made: p, ahead: true };
  if (!ahead && p.pc.remoteDescription === null) return { made: p, ahead: false };
  p.pc.close();
  return { made: null, ahead: false };
}

// One connection to the sender, given to `receiver`: resolves with the
// file once verified; rejects with why this connection ended.
// `onChannel` hears when the file channel opens.
async function connectOnce(share, receiver, onChannel) {
  const config = connectionConfig(share);
  const mediaSection = wantsMediaSection(share);
  const { made, ahead } = await takeConnection();
  delete document.body.dataset.ahead;
  const pc = made?.pc ?? newConnection(config, mediaSection);
  const held = made?.held ?? holdChannel(pc);
  let lanes = null;  // the further connections, once the file channel is there
  let succeeded = false;
  let interrupted = null;
  const ended = new Promise((resolve, reject) => {
    const lost = () => reject(new ConnectionLost(t('The sender closed the connection before the file was complete.')));
    pc.addEventListener('connectionstatechange', () => {
      clearTimeout(interrupted);
      if (pc.connectionState === 'failed') reject(new ConnectionLost(t('Could not connect to the sender.')));
      // A connection interrupted for long (the sender's computer went away)
      // is given up for a new one.
      if (pc.connectionState === 'disconnected') {
        interrupted = setTimeout(() => reject(new ConnectionLost(t('the connection was interrupted'))), DISCONNECTED_GRACE_MS);
      }
    });
    held.onChannel = (channel) => {
      lanes = new Lanes(pc, config, {
        pin,
        mediaSection,
        onLost: () => reject(new ConnectionLost(t('A connection to the sender was lost.'))),
      });
      const { push, attempt } = receiver.attach((text) => channel.readyState === 'open' && channel.send(text), lanes);
      lanes.onMessage = push;
      if (channel.readyState === 'open') onChannel();
      else channel.addEventListener('open', onChannel);
      // What the channel brought before the click comes first.
      held.take(push);
      held.onClose = lost;
      if (held.closed) lost();
      // A failed download closes its channel: a sender that said why it
      // stops waits for that.
      attempt.then(resolve, (e) => {
        channel.close();
        reject(e);
      });
    };
    if (held.channel) held.onChannel(held.channel);
  });
  try {
    if (!ahead) await offerAndAnswer(pc, made, receiver);
    const done = await ended;
    succeeded = true;
    return done;
  } finally {
    clearTimeout(interrupted);
    // The end acknowledgement goes out before the connection closes.
    if (succeeded) {
      setTimeout(() => {
        pc.close();
        lanes?.close();
      }, 1000);
    } else {
      pc.close();
      lanes?.close();
    }
  }
}

// Posts the offer of `pc` (made ahead as `made`, or now) and applies the
// sender's answer.
async function offerAndAnswer(pc, made, receiver) {
  if (made) await made.ready;
  else await pc.setLocalDescription(await pc.createOffer());
  await waitForGathering(pc);
  // Posts the offer; gives the client ID the service named it by and,
  // when it came while the service held the reply, the sender's answer.
  const post = async () => {
    const res = await postOffer(pc.localDescription.sdp);
    if (res.status === 404) throw new Failure('unknown', t('This link is unknown or has expired.'));
    if (!res.ok) {
      // The service's own reason is English: other languages get ours.
      const reason = language() === 'en' ? (await json(res)).error : '';
      throw new Failure('failed', reason || t('The service refused the request ({status}).', { status: res.status }));
    }
    const { clientID, sdp } = await json(res);
    return { clientID, sdp: typeof sdp === 'string' ? sdp : null };
  };
  const posted = await post();
  const offer = { clientID: posted.clientID };
  if (!receiver.meta) setState('connecting', t('Waiting for the sender…'));
  const onLeave = () => withdraw(offer.clientID);
  window.addEventListener('pagehide', onLeave);
  let sdp;
  try {
    sdp = posted.sdp ?? await fetchAnswer(offer, post, receiver.meta !== null);
  } catch (e) {
    withdraw(offer.clientID);
    throw e;
  } finally {
    window.removeEventListener('pagehide', onLeave);
  }
  // Only the sender the link names may answer: an answer from anyone
  // else is never applied, so nothing connects and nothing is received.
  if (pin && !answerMatches(sdp, pin)) throw new Failure('unverified', t(UNVERIFIED_MESSAGE));
  await pc.setRemoteDescription({ type: 'answer', sdp });
}

// Whether a download that ended with `e` may go on over a new connection:
// the connection was lost, or the sender could not be reached again.
function mayReconnect(e) {
  return e instanceof ConnectionLost || e instanceof TypeError
    || (e instanceof Failure && (e.state === 'offline' || e.state === 'failed'));
}

async function download(share) {
  // One download at a time: a second click while the file's place is being
  // chosen would start another beside it.
  if ($('download').disabled) return;
  $('download').disabled = true;
  // A connection not ready yet gathers while the file's place is chosen.
  prepareConnection(share);
  let sink;
  try {
    sink = await chooseSink(share);
  } catch (e) {
    $('download').disabled = false;
    setState('failed', e.message);
    return;
  }
  if (!sink) {  // nothing chosen: stay ready
    $('download').disabled = false;
    return;
  }
  document.body.dataset.sink = sink.kind;
  $('discard').hidden = true;
  setState('connecting', t('Connecting to the sender…'));
  const releaseScreen = holdScreenAwake();
  let startedAt = 0;
  let startBytes = 0;
  let channelOpened = false;
  let progressShownAt = -Infinity;
  // The progress last heard and not yet drawn, and the draw it waits for.
  let progressDue = null;
  let progressTimer = 0;
  const drawProgress = () => {
    clearTimeout(progressTimer);
    progressTimer = 0;
    // A draw that comes after the download moved on (verifying, done,
    // failed) would only set the bar back.
    if (!progressDue || !['receiving', 'reconnecting'].includes(document.body.dataset.state)) return;
    progressShownAt = performance.now();
    showProgress(progressDue.received, progressDue.total, startedAt, startBytes);
    progressDue = null;
  };
  const receiver = new Receiver({
    sink,
    // The file the page showed, and no other.
    expected: { name: share.fileName, size: share.fileSize },
    onPreparing: (prepared, size) => setState('preparing', t('The sender is preparing the file ({percent}); the download starts by itself.',
      { percent: formatPercent(Math.min(prepared, size), size) })),
    onMeta: (meta) => {
      startedAt = performance.now();
      startBytes = receiver.received;
      setState('receiving', t('Receiving {name}…', { name: meta.name }));
      showProgress(startBytes, meta.size, startedAt, startBytes);
    },
    onProgress: (received, total) => {
      if (document.body.dataset.state !== 'receiving') setState('receiving', t('Receiving {name}…', { name: share.fileName }));
      // Chunks come far more often than anyone reads: ten times a second,
      // and once more at the end of a tenth in which some came, so that the
      // bar shows what came last when they stop (a sender gone quiet).
      progressDue = { received, total };
      const wait = progressShownAt + PROGRESS_EVERY_MS - performance.now();
      if (wait <= 0 || received >= total) drawProgress();
      else progressTimer ||= setTimeout(drawProgress, wait);
    },
    onVerify: () => setState('verifying', t('Verifying the file…')),
  });

  let lostSince = 0;  // when the connection was lost; 0 while connected
  let final = false;  // the download cannot be tried again
  try {
    if (sink.kept) {
      setState('connecting', t('Checking what was received before…'));
      await receiver.preload();
    }
    for (;;) {
      let done;
      try {
        done = await connectOnce(share, receiver, () => {
          channelOpened = true;
          lostSince = 0;
        });
      } catch (e) {
        if (e instanceof KeptMismatch) {
          // What was kept is not part of the sender's file: start over.
          await receiver.startOver();
          continue;
        }
        // Once the file is on its way, a lost connection is taken up again.
        if (!receiver.meta || receiver.finished || !mayReconnect(e)) throw e;
        lostSince ||= Date.now();
        if (Date.now() - lostSince > RECONNECT_PATIENCE_MS) throw e;
        setState('reconnecting', t(RECONNECTING_TO_SENDER));
        await new Promise((r) => setTimeout(r, RECONNECT_DELAY_MS));
        continue;
      }
      if (done.mismatch) {
        // Nothing was saved: no bar that looks like a finished download.
        $('progress').hidden = true;
        setState('mismatch', t(DAMAGED_MESSAGE));
      } else if (done.verified) {
        showProgress(done.size, done.size, startedAt, startBytes);
        setState('done', t('Download complete: {name}. Checksum verified.', { name: done.name }));
        if (pin) showSenderCheck(t('The sender was verified by this link.'));
      } else {
        showProgress(done.size, done.size, startedAt, startBytes);
        setState('done', t('Download complete: {name}. The sender gave no checksum to verify.', { name: done.name }));
      }
      document.body.dataset.checksum = done.checksum;
      return;
    }
  } catch (e) {
    // What was received is kept where it can be continued, unless the file
    // itself was the trouble.
    const keep = sink.suspend && (receiver.received > 0 || sink.kept?.bytes > 0)
      && !(e instanceof DamagedBlock || e instanceof SenderFailure
        || (e instanceof Failure && (e.state === 'unverified' || e.state === 'unknown')));
    if (keep) {
      await receiver.written().catch(() => {});  // what is kept is what was written
      await sink.suspend();
    } else await sink.abort();
    const message = e instanceof Failure ? e.message
      : e instanceof ConnectionLost ? e.message
      : e instanceof SenderFailure && e.reason === 'unreadable' ? t(UNREADABLE_MESSAGE)
      : e instanceof DamagedBlock ? t(DAMAGED_MESSAGE)
      : e instanceof FileChanged ? t('The file changed on the sender\'s side while it was sent. Please download it again.')
      : channelOpened ? t('The download failed: {cause}', { cause: describe(e) })
        : t('Could not connect to the sender: {cause}', { cause: describe(e) });
    setState(e instanceof DamagedBlock ? 'mismatch' : e instanceof Failure ? e.state : 'failed', message);
    if (e instanceof DamagedBlock) $('progress').hidden = true;
    // Trying again cannot help while the sender cannot read its file, nor
    // with a sender the link does not name.
    final = (e instanceof SenderFailure && e.reason === 'unreadable') || (e instanceof Failure && e.state === 'unverified');
    // An earlier connection's word on the sender does not stand beside this one's.
    if (e instanceof Failure && e.state === 'unverified') $('sender-check').hidden = true;
  } finally {
    clearTimeout(progressTimer);
    releaseScreen();
    // The button says what a click does now: continue what is kept, or
    // download from the start (the part, if any, was completed or dropped).
    await offerToContinue(share);
    $('download').disabled = false;
    $('download').hidden = final;
  }
}

// A copy of the page served from elsewhere, opened without a share: it asks
// for the link and takes the service's address, the ID and the pin from it.
function askForLink() {
  setState('ask', t('Paste the download link you were sent.'));
  $('link-form').hidden = false;
  $('link-form').addEventListener('submit', (event) => {
    event.preventDefault();
    let url;
    try {
      url = new URL($('link-input').value.trim());
    } catch {
      url = null;
    }
    const m = url && /^(.*)\/dl\/([^/]+)\/?$/.exec(url.pathname);
    if (!m || (url.protocol !== 'https:' && url.protocol !== 'http:')) {
      setState('ask', t('That is not a download link. Paste the whole link, as you were sent it.'));
      return;
    }
    const params = new URLSearchParams(url.hash.slice(1));
    params.set('service', url.origin + m[1]);
    params.set('id', decodeURIComponent(m[2]));
    location.hash = params.toString();
    location.reload();
  });
}

// Offers to continue what an earlier visit (or this one) received of the
// share, with a way to throw it away. True when there is something.
async function offerToContinue(share) {
  const partial = await findPartial(linkKey, share).catch(() => null);
  if (!partial) {
    $('download').textContent = t('Download');
    $('discard').hidden = true;
    return false;
  }
  const percent = Math.floor((100 * partial.bytes) / Math.max(partial.size, 1));
  $('download').textContent = t('Continue download ({percent} % received)', { percent: formatNumber(percent) });
  $('discard').hidden = false;
  return true;
}

async function main() {
  useLanguage(chooseLanguage(CATALOGS), CATALOGS);
  translatePage();
  removeStalePartials().catch(() => {});
  if (service === null) {
    setState('unknown', t('This link does not name a valid service address.'));
    return;
  }
  if (!transferID && !servedByService) {
    askForLink();
    return;
  }
  if (!transferID) {
    setState('unknown', t('This link is unknown or has expired.'));
    return;
  }
  let share;
  try {
    // A service restarting, or one of several going down, is waited for.
    const res = await fetchPatiently(api(`/api/shares/${encodeURIComponent(transferID)}`), { cache: 'no-store' },
      () => setState('loading', t(RECONNECTING_MESSAGE)));
    if (res.status === 404) {
      setState('unknown', t('This link is unknown or has expired.'));
      return;
    }
    if (!res.ok) throw new Error(`status ${res.status}`);
    share = await res.json();
  } catch (e) {
    setState('failed', t('The share could not be looked up ({cause}).', { cause: e.message }));
    return;
  }
  $('file').hidden = false;
  $('file-name').textContent = share.fileName;
  $('file-size').textContent = formatFileSize(share.fileSize);
  $('file-expiry').textContent = t('available until {date}', { date: formatDate(new Date(share.expiresUTC)) });
  $('download').hidden = false;
  $('download').addEventListener('click', () => download(share));
  // A receiver about to click whose prepared connection grew old gets a
  // fresh one (not while a download runs: Chromium tells a disabled button
  // of the pointer too).
  for (const type of ['pointerenter', 'focus']) {
    $('download').addEventListener(type, () => {
      if (!$('download').disabled) prepareConnection(share);
    });
  }
  $('discard').addEventListener('click', async () => {
    await discardPartial(linkKey).catch(() => {});
    await offerToContinue(share);
    setState('ready', t('What was received was discarded. Ready to download.'));
  });
  prepareConnection(share);
  const partial = await offerToContinue(share);
  if (!pin) showSenderCheck(t('This link does not say who its sender is, so the sender cannot be checked.'));
  if (share.sender === 'offline') {
    setState('ready', t('The sender seems to be offline right now. You can still try to download.'));
  } else {
    setState('ready', partial ? t('Part of this file was received before; the download continues from there.') : t('Ready to download.'));
  }
}

main();
