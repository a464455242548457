// Downloads the page can continue: the bytes go to a file of the origin's
// private file system, written in place by a worker (partial-worker.js), and
// a record in the origin's IndexedDB names the file, the link it is for and
// the file it is part of (name, size, checksum, block size). Opening the
// same link again finds the record and offers to continue; a verified
// download is saved from there as an ordinary download and its partial file
// removed; "Discard" removes it at once, and partial downloads untouched
// for 72 hours (the longest a share lives) are removed at the next visit.

// Records live in IndexedDB, written with strict durability: a record is on
// disk before the first byte of its download is, so that a browser that
// goes away (closed, killed, crashed) still knows what its partial file is.
// (Firefox writes localStorage out seconds later, and lost records that
// way.)
import { N_ } from './i18n.js';

const DB_NAME = 'ottersend-partials';
const STORE = 'records';
// Records of the page's earlier versions, in localStorage: moved over when
// met.
const OLD_RECORD_PREFIX = 'ottersend-partial:';
const ENTRY_PREFIX = 'partial-';
// Files of the page's earlier private-file downloads, which it no longer
// makes.
const OLD_PREFIX = 'download-';
export const PARTIAL_KEEP_MS = 72 * 60 * 60_000;
// A partial file without a record is being made by another page (its
// record follows at once) or was left by a crash: removed once this old.
const ORPHAN_MS = 60 * 60_000;

let opened = null;  // the database, opened once per page
const inUse = new Set();  // partial files this page has open
function database() {
  opened ||= new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => {
      // A newer page that needs another layout is not held up by this one.
      request.result.onversionchange = () => {
        request.result.close();
        opened = null;
      };
      resolve(request.result);
    };
    request.onerror = () => reject(request.error);
  }).catch((e) => {
    opened = null;  // tried again next time
    throw e;
  });
  return opened;
}

// Runs `work(store)` in one transaction; gives what its last request gave
// once the transaction is complete (for writes: on disk).
async function inStore(mode, work) {
  const db = await database();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, mode, { durability: 'strict' });
    const request = work(tx.objectStore(STORE));
    tx.oncomplete = () => resolve(request?.result);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

function validRecord(r) {
  return r && typeof r.entry === 'string' && r.entry.startsWith(ENTRY_PREFIX) && typeof r.size === 'number' ? r : null;
}

async function writeRecord(key, record) {
  try {
    await inStore('readwrite', (store) => store.put({ ...record, updated: Date.now() }, key));
  } catch { /* storage refused: the download goes on, it only cannot be continued */ }
}

async function dropRecord(key) {
  try {
    await inStore('readwrite', (store) => store.delete(key));
  } catch { /* nothing to drop */ }
}

// Moves the records of the page's earlier versions over, once per page;
// each leaves localStorage only once it is in the database.
let moved = null;
function moveOldRecords() {
  moved ||= (async () => {
    const old = [];
    try {
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k?.startsWith(OLD_RECORD_PREFIX)) old.push(k);
      }
    } catch { return; }  // storage refused
    for (const k of old) {
      try {
        const r = validRecord(JSON.parse(localStorage.getItem(k)));
        if (r) await inStore('readwrite', (store) => store.put(r, k.slice(OLD_RECORD_PREFIX.length)));
        localStorage.removeItem(k);
      } catch { /* left where it is, for the next visit */ }
    }
  })();
  return moved;
}

async function readRecord(key) {
  await moveOldRecords();
  try {
    return validRecord(await inStore('readonly', (store) => store.get(key)));
  } catch {
    return null;
  }
}

async function removeEntry(name) {
  const root = await navigator.storage.getDirectory();
  await root.removeEntry(name).catch(() => {});
}

// What this browser holds of the file that the link `key` shares:
// {bytes, name, size} when something was received before, else null.
export async function findPartial(key, share) {
  const record = await readRecord(key);
  if (!record || !navigator.storage?.getDirectory) return null;
  if (record.name !== share.fileName || record.size !== share.fileSize) return null;
  try {
    const root = await navigator.storage.getDirectory();
    const file = await (await root.getFileHandle(record.entry)).getFile();
    return file.size > 0 ? { bytes: Math.min(file.size, record.size), name: record.name, size: record.size } : null;
  } catch {
    return null;
  }
}

// Removes what was received for the link `key`.
export async function discardPartial(key) {
  const record = await readRecord(key);
  await dropRecord(key);
  if (record) await removeEntry(record.entry);
}

// Removes partial downloads untouched for PARTIAL_KEEP_MS, and partial
// files no record names.
export async function removeStalePartials() {
  if (!window.isSecureContext || !navigator.storage?.getDirectory) return;
  await moveOldRecords();
  const named = new Set();
  let keys = [];
  let records = [];
  try {
    await inStore('readonly', (store) => {
      const k = store.getAllKeys();
      k.onsuccess = () => { keys = k.result; };
      const r = store.getAll();
      r.onsuccess = () => { records = r.result; };
      return r;
    });
  } catch { /* no records to go by: only orphans are removed */ }
  for (const [i, key] of keys.entries()) {
    const r = validRecord(records[i]);
    if (!r || !(Date.now() - r.updated < PARTIAL_KEEP_MS)) {
      if (r) await removeEntry(r.entry);
      await dropRecord(key);
    } else {
      named.add(r.entry);
    }
  }
  const root = await navigator.storage.getDirectory();
  for await (const [name, handle] of root.entries()) {
    if (!(name.startsWith(ENTRY_PREFIX) || name.startsWith(OLD_PREFIX)) || named.has(name) || handle.kind !== 'file') continue;
    // A file this page writes (its record may have come after the records
    // were read), or one that cannot be read (another page writes it), is
    // in use: Firefox would remove it from under its writer.
    if (inUse.has(name)) continue;
    const file = await handle.getFile().catch(() => null);
    if (file && Date.now() - file.lastModified > ORPHAN_MS) await root.removeEntry(name).catch(() => {});
  }
}

// The worker, as a function per request.
function startWorker() {
  const worker = new Worker(new URL('partial-worker.js', import.meta.url));
  let nextID = 0;
  const waiting = new Map();
  const failed = (message) => {
    for (const { reject } of waiting.values()) reject(new Error(message));
    waiting.clear();
  };
  worker.onmessage = ({ data }) => {
    const w = waiting.get(data.id);
    waiting.delete(data.id);
    if (data.error) w?.reject(new Error(data.error));
    else w?.resolve(data.result);
  };
  worker.onerror = (e) => failed(e.message || 'the download worker failed');
  const call = (op, args = {}, transfer = []) => new Promise((resolve, reject) => {
    const id = nextID++;
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, op, ...args }, transfer);
  });
  return { call, stop: () => worker.terminate() };
}

// Bytes written to the file at once.
const WRITE_BATCH = 1 << 20;

// A sink for the link `key` that keeps what it received: it continues the
// file an earlier visit left (sink.kept: {bytes, checksum, blockSize}, what
// the receiver may take up when the sender announces the same file), or
// starts one. Throws where the browser offers no such file.
// `save(blob, name, done)` saves the finished file.
export async function partialSink(key, share, save) {
  let record = await readRecord(key);
  if (record && (record.name !== share.fileName || record.size !== share.fileSize)) {
    await discardPartial(key);
    record = null;
  }
  const worker = startWorker();
  let entry = record?.entry || `${ENTRY_PREFIX}${crypto.randomUUID()}`;
  inUse.add(entry);
  let length;
  try {
    length = await worker.call('open', { name: entry });
  } catch (e) {
    inUse.delete(entry);
    worker.stop();
    throw e;
  }
  if (!record) length = 0;
  let meta = null;
  let ended = false;
  // Bytes go to the worker in batches: one message per chunk cost the page
  // more than the hashing. A closed tab loses what had not reached the file
  // yet (the batch being filled, and those queued for the worker); what is
  // in the file is what counts when the download continues.
  let batch = null;  // the batch being filled, written at `batchAt`
  let batched = 0;   // bytes in it
  let batchAt = 0;
  // Batches the worker has written and handed back: filled again instead
  // of a new megabyte made (and cleared) for each.
  const spares = [];
  const flush = async () => {
    if (ended) throw new Error(N_('the download\'s file is closed'));
    if (batched === 0) return;
    const bytes = batch.buffer;
    const args = { at: batchAt, bytes, length: batched };
    batch = null;
    batched = 0;
    const written = await worker.call('write', args, [bytes]);
    if (written?.byteLength === WRITE_BATCH) spares.push(written);
  };
  // Closes the file once; every caller waits for that, and hears whether the
  // last bytes reached it: a download is complete only if they did.
  let ending = null;
  const end = () => {
    ending ||= (async () => {
      let failure = null;
      try {
        await flush();
      } catch (e) {
        failure = e;
      }
      ended = true;
      // Closed either way, so that the file can be opened again at once.
      try {
        await worker.call('close');
      } catch (e) {
        failure ??= e;
      }
      worker.stop();
      inUse.delete(entry);
      if (failure) throw failure;
    })();
    return ending;
  };
  return {
    kind: 'private-file',
    kept: record && length > 0
      ? { bytes: Math.min(length, record.size), checksum: record.checksum, blockSize: record.blockSize || 0,
          name: record.name, size: record.size }
      : null,
    async open(m) {
      meta = m;
      record = { entry, name: m.name, size: m.size, checksum: m.checksum || '', blockSize: record?.blockSize || 0 };
      await writeRecord(key, record);
    },
    // The file being received changed on the sender's side: the record
    // follows.
    renew(m) { return this.open(m); },
    remember({ blockSize }) {
      if (!record || record.blockSize === blockSize) return;
      record.blockSize = blockSize;
      writeRecord(key, record);
    },
    async write(bytes) {
      if (ending) throw new Error(N_('the download\'s file is closed'));
      for (let i = 0; i < bytes.length;) {
        if (!batch) {
          batch = new Uint8Array(spares.pop() ?? WRITE_BATCH);
          batchAt = length;
        }
        const n = Math.min(bytes.length - i, WRITE_BATCH - batched);
        batch.set(bytes.subarray(i, i + n), batched);
        batched += n;
        length += n;
        i += n;
        if (batched === WRITE_BATCH) await flush();
      }
    },
    async read(at, size) {
      await flush();
      return new Uint8Array(await worker.call('read', { at, length: size }));
    },
    async truncate(size) {
      batch = null;
      batched = 0;
      await worker.call('truncate', { size });
      length = size;
    },
    // Saves the file, once it holds the whole of it. A file that did not
    // take its last bytes (the disk or the origin's quota full) is kept to
    // be continued, and the download fails.
    async close() {
      await end();
      const root = await navigator.storage.getDirectory();
      const file = await (await root.getFileHandle(entry)).getFile();
      if (meta && file.size !== meta.size) {
        // Short of its end, it is continued at the next visit; longer than
        // the file, none of it is worth keeping.
        if (file.size > meta.size) await this.abort();
        throw new Error(N_('the saved file is not the size of the file sent'));
      }
      await dropRecord(key);
      save(file, meta?.name || share.fileName, () => removeEntry(entry));
    },
    // Keeps what was received, to be continued later: what reached the
    // file is what counts then.
    async suspend() {
      await end().catch(() => {});
      if (record) await writeRecord(key, record);
    },
    // Drops the part, its record and its file, as far as each can be.
    async abort() {
      record = null;  // nothing left to keep
      await dropRecord(key).catch(() => {});
      await end().catch(() => {});
      await removeEntry(entry).catch(() => {});
    },
  };
}
