// The receiving side of the file-sending protocol. The sender announces the
// file ("META:{name,size,checksum}"), sends numbered chunks
// ("CHUNK:{data,index}", base64) and ends with "EOF". A sender still
// computing the file's checksum says so first ("PREPARING:{prepared,size}",
// repeated as it goes on); one that cannot read the file says so
// ("FAILED:{reason}") and closes. The meta
// acknowledgement asks for a window: up to WINDOW chunks may be in flight,
// each acknowledged on arrival; and for chunks as bytes ("DATA:" and the
// file's bytes, numbered by their order), which saves a third of the
// traffic and the decoding. Messages are handled strictly one after
// another.
//
// A download continues where it stopped: the receiver outlives a channel
// (attach() gives it the next one) and may start from what a sink kept from
// an earlier visit. The meta acknowledgement asks for the blocks' checksums
// ("blocks") and gives the bytes held as "offset" (whole blocks); the sender
// answers "BLOCKS:{offset,chunkSize,blockSize,crc32}" and sends from there.
// What was kept is read back, hashed and checked block by block first; each
// block is checked as it completes; the whole file's BLAKE2b-256 is checked
// at the end over every byte, old and new. Bytes the sender sends again that
// the receiver already holds are dropped. A sender that answers no
// "BLOCKS:" sends the whole file.
//
// Lanes: a receiver that asks for "lanes" may be granted further
// connections in "BLOCKS:" ("lanes": how many in all). Their offers and
// answers ("LANE:{lane,sdp}") go over the first channel, through the
// `lanes` that attach() is given (lanes.js); every chunk then comes as
// "DATA#<index>:" and its bytes, on any of them, and is put back in order
// here. Acknowledgements stay in order, on the first channel.
// BLAKE2b compiled to WebAssembly: an order of magnitude faster than the
// same hash in JavaScript, which is what kept the page from keeping up.
import './hash-wasm/blake2b.umd.min.js';
import { crc32 } from './crc32.js';
import { N_, TranslatableError } from './i18n.js';

const { createBLAKE2b } = globalThis.hashwasm;

// A fresh BLAKE2b-256.
async function newHasher() {
  const hasher = await createBLAKE2b(256);
  hasher.init();
  return hasher;
}

const decoder = new TextDecoder();

// Chunks in flight: enough to keep a link with a round trip of 100 ms busy.
// Counted in the sender's own chunks (32 KiB); a sender that sends larger
// ones keeps as many bytes in flight.
export const WINDOW = 32;
// The window over a round trip of WIDE_WINDOW_RTT_MS or more, where the
// receiving sockets hold a burst (Chromium's with a video section,
// `newConnection` in lanes.js, and Firefox's): through an emulated
// 100 Mbit/s link at 100 ms, 4.2 against 3.8 MB/s (Chromium) and 3.9
// against 3.6 (Firefox) with 32. Over a shorter one more in flight than
// WINDOW carries nothing more and overflows the queue before a slow link
// (at 0 ms and 50 ms a window of 48 or 64 lost hundreds of packets there
// and got a third of what 32 got: every loss costs the data channel
// round trips to recover).
export const WIDE_WINDOW = 48;
export const WIDE_WINDOW_RTT_MS = 75;
// The window below a round trip of NARROW_WINDOW_RTT_MS: 512 KiB in flight
// over 15 ms still carry 35 MB/s, more than the page saves (about 30 MB/s
// over loopback). More in flight carried nothing more (0 and 10 ms through
// an emulated 100 Mbit/s link: the same rates with 16 as with 32) and cost
// the sender a quarter more CPU, which its data channel spends on every
// packet in flight at each acknowledgement.
export const NARROW_WINDOW = 16;
export const NARROW_WINDOW_RTT_MS = 15;

// The window to ask for over a round trip of `rttMs` (null: unknown);
// `burst`: whether the receiving sockets hold a wide window's burst.
export function windowFor(rttMs, burst = true) {
  if (rttMs === null) return WINDOW;
  if (rttMs < NARROW_WINDOW_RTT_MS) return NARROW_WINDOW;
  return burst && rttMs >= WIDE_WINDOW_RTT_MS ? WIDE_WINDOW : WINDOW;
}

// The largest chunk asked for: every message costs the page (and the
// sender) about as much as its bytes, so fewer larger ones go further. The
// sender may send smaller ones; BLOCKS says which.
export const CHUNK_SIZE = 128 * 1024;

function fromBase64(s) {
  if (Uint8Array.fromBase64) return Uint8Array.fromBase64(s);
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Whether a message (string or ArrayBuffer) starts with an ASCII prefix,
// without decoding all of it.
function hasPrefix(data, prefix) {
  if (typeof data === 'string') return data.startsWith(prefix);
  const head = new Uint8Array(data, 0, Math.min(prefix.length, data.byteLength));
  return head.length === prefix.length && [...head].every((b, i) => b === prefix.charCodeAt(i));
}

export class ProtocolError extends TranslatableError {}
// The sender said why it stops (`reason`: "unreadable" when it cannot read
// the file any more).
export class SenderFailure extends TranslatableError {
  constructor(reason) {
    super(N_('the sender stopped: {reason}'), { reason });
    this.reason = reason;
  }
}
// A block of the file did not match its checksum: the sender's file is not
// what it announced (it changed while it was sent).
export class DamagedBlock extends TranslatableError {}
// What an earlier visit kept does not match the file the sender has now:
// the download has to start over, from an empty sink.
export class KeptMismatch extends TranslatableError {}
// The sender announced another file than the one this receiver holds part
// of, and the sink cannot start over.
export class FileChanged extends TranslatableError {}

// Pieces in which kept bytes are read back.
const READ_BACK = 1 << 20;

// Chunks acknowledged while still on their way to the sink. A chunk is
// acknowledged once hashed and queued for writing, not once written: the
// sender keeps sending while the disk works. Past this many, acknowledging
// waits for the sink, which holds the sender back when the disk is slower
// than the link.
const WRITES_QUEUED = 64;

function sameFile(a, b) {
  return a.name === b.name && a.size === b.size && (a.checksum || '').toLowerCase() === (b.checksum || '').toLowerCase();
}

export class Receiver {
  // sink: {open(meta), write(bytes), close(), abort()} (abort drops what it
  // holds as far as it can and never fails), and where it can:
  // truncate(n) (start over), read(at, n) with kept: {bytes, name, size,
  // checksum, blockSize} (what it holds from an earlier visit), renew(meta)
  // and remember({blockSize}) (its record follows the file).
  // window, binary and chunkSize: what the meta acknowledgement asks for
  // (the page asks for chunks of up to CHUNK_SIZE as bytes, and the window
  // its lane set's plan gives; benchmarks ask for less).
  // expected: {name, size} of the file the receiver was shown; an
  // announcement of any other is refused.
  constructor({ sink, send = () => false, window = WINDOW, binary = true, chunkSize = CHUNK_SIZE, expected = null,
    onPreparing = () => {},
    onMeta = () => {}, onProgress = () => {}, onVerify = () => {} }) {
    this.expected = expected;
    this.askedWindow = window;  // asked for without a lane set
    this.window = window;       // asked for by the latest meta acknowledgement
    this.binary = binary;
    this.chunkSize = chunkSize;
    this.onPreparing = onPreparing;
    this.onVerify = onVerify;
    this.sink = sink;
    this.onMeta = onMeta;
    this.onProgress = onProgress;
    this.meta = null;
    this.finished = false;
    this.generation = 0;
    this.writing = Promise.resolve();  // the sink's writes, one after another
    this.writesQueued = [];            // each write given to `writing` and not done, oldest first
    this.writeError = null;            // the first write that failed
    this.queue = this.reset();
    this.kept = sink.kept || null;  // what the sink holds from an earlier visit
    const { push, attempt } = this.attach(send);
    // For callers that use one channel: its messages, and its outcome.
    this.push = push;
    this.done = attempt;
  }

  // Forgets every byte: the sink was emptied. In turn with the messages
  // (the hasher is made asynchronously).
  async reset() {
    this.received = 0;        // bytes hashed and given to the sink
    this.hasher = null;
    this.blocks = null;       // {size, crcs}
    this.blockCrc = 0;        // CRC of the current block so far
    this.crcValid = false;    // blockCrc covers the current block from its start
    this.kept = null;
    this.preloaded = null;    // the kept part, read back: {bytes, blockSize, crcs, tailCrc}
    this.hasher = await newHasher();
  }

  // Hands bytes to the sink behind those before them. Waits only while too
  // many writes are queued; a write that fails ends the download at the
  // next message.
  async write(bytes) {
    this.writing = this.writing.then(() => (this.writeError ? undefined : this.sink.write(bytes)))
      .catch((e) => { this.writeError ??= e; })
      .finally(() => { this.writesQueued.shift(); });
    this.writesQueued.push(this.writing);
    // The writes end in order: waiting for the oldest frees one place.
    while (this.writesQueued.length > WRITES_QUEUED) await this.writesQueued[0];
    if (this.writeError) throw this.writeError;
  }

  // Waits until every queued write is in the sink.
  async written() {
    await this.writing;
    if (this.writeError) throw this.writeError;
  }

  // Reads back, hashes and sums by blocks what the sink kept from an
  // earlier visit, before any channel: a sender waits for no receiver that
  // long. `onRead` hears how far it came.
  async preload(onRead = () => {}) {
    if (!this.kept || !(this.kept.bytes > 0) || !this.sink.read || !this.sink.truncate || this.preloaded) return;
    // Only whole blocks are kept: they are what the sender's checksums can
    // vouch for. The bytes past the last one (the end of a write cut short
    // by a closing browser may be anything) are dropped and come again.
    const blockSize = this.kept.blockSize > 0 ? this.kept.blockSize : 0;
    const whole = blockSize > 0 ? this.kept.bytes - (this.kept.bytes % blockSize) : 0;
    if (whole < this.kept.bytes) {
      await this.sink.truncate(whole);
      this.kept = { ...this.kept, bytes: whole };
    }
    const kept = this.kept;
    if (whole === 0) return;
    const hasher = await newHasher();
    const crcs = [];
    let crc = 0;
    let at = 0;
    while (at < kept.bytes) {
      const bytes = await this.sink.read(at, Math.min(READ_BACK, kept.bytes - at));
      if (bytes.length === 0) break;
      hasher.update(bytes);
      for (let i = 0; blockSize > 0 && i < bytes.length;) {
        const n = Math.min(bytes.length - i, blockSize - ((at + i) % blockSize));
        crc = crc32(bytes.subarray(i, i + n), crc);
        i += n;
        if ((at + i) % blockSize === 0) {
          crcs.push(crc);
          crc = 0;
        }
      }
      at += bytes.length;
      onRead(at, kept.bytes);
    }
    if (at < whole) {
      // The part is shorter than it was a moment ago: nothing of it is
      // taken.
      await this.sink.truncate(0);
      this.kept = null;
      return;
    }
    this.preloaded = { bytes: at, hasher, blockSize, crcs, tailCrc: crc };
  }

  // Empties the sink and forgets every byte, in turn with the messages.
  startOver() {
    this.queue = this.queue.then(async () => {
      await this.written();
      await this.sink.truncate(0);
      await this.reset();
    });
    return this.queue;
  }

  // Takes the next channel: the sender announces the file again, and the
  // download continues. Gives push(data), which takes the channel's
  // messages (and its lanes'), and the promise of its outcome: the file's
  // facts once verified, or the error that ended the channel's part.
  // Messages of an earlier channel that are still queued are dropped (the
  // sender sends them again); one being handled finishes first. `lanes`
  // ({plan(), open(count, send), answer(n, sdp), settle()}, lanes.js) says how
  // many connections and what window to ask for and makes the connections
  // the sender grants; without it none are asked for, and the window is
  // the one this receiver was made with.
  attach(send, lanes = null) {
    const generation = ++this.generation;
    const attempt = new Promise((resolve, reject) => {
      this.resolveAttempt = resolve;
      this.rejectAttempt = reject;
    });
    attempt.catch(() => {});
    this.queue = this.queue.then(() => {
      this.awaitingMeta = true;
      this.awaitingBlocks = false;
      this.skip = 0;
      this.next = 1;
      this.early = new Map();  // index -> bytes of chunks that came before their turn
      this.laneSet = lanes;
      this.lanesAsked = 1;
      this.lanesGranted = 1;
      this.endCame = false;  // "EOF" came while chunks were still on their way on other lanes
    });
    const push = (data) => {
      if (generation !== this.generation) return;
      // Taken at once, not in turn: the channel closes right after it.
      if (hasPrefix(data, 'FAILED:')) {
        const text = typeof data === 'string' ? data : decoder.decode(data);
        let reason = 'unknown';
        try { reason = String(JSON.parse(text.slice(7)).reason); } catch { /* the reason stays unknown */ }
        this.fail(new SenderFailure(reason), generation);
        return;
      }
      this.queue = this.queue.then(() => {
        if (generation !== this.generation || this.finished) return undefined;
        return this.handle(data, send);
      }).catch((e) => this.fail(e, generation));
    };
    return { push, attempt };
  }

  // Ends the part of the channel of `generation` (none after): the
  // messages it still has are dropped. Only a download that has to start
  // over may go on, on another channel.
  fail(e, generation = this.generation) {
    if (this.finished || generation !== this.generation) return;
    this.generation++;
    if (!(e instanceof KeptMismatch)) this.finished = true;
    this.rejectAttempt(e);
  }

  // Hashes bytes that follow the `received` ones and checks each block they
  // complete.
  feed(bytes) {
    this.hasher.update(bytes);
    if (!this.blocks) return;
    const size = this.blocks.size;
    for (let pos = this.received, i = 0; i < bytes.length;) {
      const blockEnd = Math.min((Math.floor(pos / size) + 1) * size, this.meta.size);
      const n = Math.min(bytes.length - i, blockEnd - pos);
      this.blockCrc = crc32(bytes.subarray(i, i + n), this.blockCrc);
      pos += n;
      i += n;
      if (pos !== blockEnd) continue;
      const index = Math.ceil(pos / size) - 1;
      if (this.crcValid && this.blockCrc !== this.blocks.crcs[index]) {
        throw new DamagedBlock(N_('block {block} does not match the sender\'s checksum'), { block: index + 1 });
      }
      this.blockCrc = 0;
      this.crcValid = true;
    }
  }

  // The sender sends from byte `offset` on, in chunks of `chunkSize`.
  startAt(offset, chunkSize) {
    this.awaitingBlocks = false;
    this.next = Math.floor(offset / chunkSize) + 1;
    this.skip = this.received - offset;
  }

  // A chunk that names its number: taken in its turn, with those held back
  // for it.
  async takeNumbered(bytes, index, send) {
    if (index > this.next) {
      // Chunks held back for an earlier one still on its way on another
      // lane: the window bounds them; twice it is a sender that does not
      // keep to it.
      if (this.early.size >= 2 * Math.max(this.window, 1) || this.early.has(index)) {
        throw new ProtocolError(N_('chunk {index} arrived out of turn'), { index });
      }
      this.early.set(index, bytes);
      return;
    }
    await this.take(bytes, index, send);
    while (this.early.has(this.next)) {
      const held = this.early.get(this.next);
      this.early.delete(this.next);
      await this.take(held, this.next, send);
    }
    // The end came before the last chunks, which other lanes carried.
    if (this.endCame && this.received === this.meta.size) await this.finish(send);
  }

  // One chunk of the file, numbered `index`.
  async take(bytes, index, send) {
    if (!this.meta || this.awaitingMeta) throw new ProtocolError(N_('data arrived before the file was announced'));
    if (this.awaitingBlocks) {
      // A sender that knows nothing of offsets sends the whole file.
      this.startAt(0, 1);
    }
    if (index !== this.next) throw new ProtocolError(N_('chunk {index} arrived, expected {next}'), { index, next: this.next });
    this.next++;
    let data = bytes;
    if (this.skip > 0) {
      const drop = Math.min(this.skip, data.length);
      data = data.subarray(drop);
      this.skip -= drop;
    }
    const length = data.length;  // the sink may take the buffer away
    // Never more than announced: the sinks were chosen for that size.
    if (this.received + length > this.meta.size) throw new ProtocolError(N_('the sender sent more than the file'));
    if (length > 0) {
      this.feed(data);
      this.received += length;
      await this.write(data);
    }
    this.onProgress(this.received, this.meta.size);
    send(JSON.stringify({ type: 'ack', subject: 'chunk', chunkIndex: index }));
  }

  async announced(meta, send) {
    if (!this.awaitingMeta) throw new ProtocolError(N_('the sender announced the file twice'));
    if (typeof meta.size !== 'number' || meta.size < 0) throw new ProtocolError(N_('bad file announcement'));
    if (this.expected && (meta.name !== this.expected.name || meta.size !== this.expected.size)) {
      throw new ProtocolError(N_('the sender announced another file than the one this link shares'));
    }
    this.awaitingMeta = false;
    if (!this.meta) {
      const kept = this.preloaded;
      if (kept && kept.bytes > 0 && sameFile(this.kept, meta) && kept.bytes <= meta.size) {
        // What an earlier visit received, hashed already; its blocks are
        // compared with the sender's when they come.
        this.hasher = kept.hasher;
        this.received = kept.bytes;
        this.blockCrc = kept.tailCrc;
      } else if (this.kept && this.kept.bytes > 0) {
        await this.sink.truncate(0);  // another file than the one kept: start over
        await this.reset();
      }
      this.meta = meta;
      this.onMeta(meta);
      await this.sink.open(meta);
    } else if (!sameFile(this.meta, meta)) {
      // The file changed on the sender's side while this page waited.
      if (!this.sink.truncate) throw new FileChanged(N_('the file changed on the sender\'s side'));
      await this.written();
      await this.sink.truncate(0);
      await this.reset();
      this.meta = meta;
      await this.sink.renew?.(meta);
      this.onMeta(meta);
    }
    this.awaitingBlocks = true;
    // Whole blocks of what is held, when the block size is known.
    const blockSize = this.blocks?.size || this.preloaded?.blockSize || 0;
    const offset = blockSize > 0 ? this.received - (this.received % blockSize) : 0;
    const plan = this.laneSet ? await this.laneSet.plan() : { count: 1, window: this.askedWindow };
    this.window = plan.window;
    this.lanesAsked = plan.count;
    // The end may come right behind the last chunk (a round trip sooner).
    const ack = { type: 'ack', subject: 'meta', window: this.window, binary: this.binary, blocks: true, earlyEnd: true };
    if (offset > 0) ack.offset = offset;
    if (this.chunkSize > 0) ack.chunkSize = this.chunkSize;
    if (this.lanesAsked > 1) ack.lanes = this.lanesAsked;
    send(JSON.stringify(ack));
  }

  blocksAnnounced(b) {
    if (!this.awaitingBlocks) throw new ProtocolError(N_('block checksums arrived unasked'));
    const count = b.blockSize > 0 ? Math.ceil(this.meta.size / b.blockSize) : 0;
    if (!(b.chunkSize > 0) || !(b.offset >= 0) || b.offset % b.chunkSize !== 0
      || b.offset > this.received || typeof b.crc32 !== 'string') {
      throw new ProtocolError(N_('bad block checksums'));
    }
    if (b.blockSize > 0 && b.crc32.length === 8 * count && /^[0-9a-f]*$/i.test(b.crc32)) {
      const crcs = new Uint32Array(count);
      for (let i = 0; i < count; i++) crcs[i] = parseInt(b.crc32.slice(8 * i, 8 * i + 8), 16);
      const kept = this.preloaded;
      if (kept && !this.blocks) {
        // The part kept from an earlier visit, block by block: one that
        // does not match means starting over.
        if (kept.blockSize === b.blockSize) {
          kept.crcs.forEach((crc, i) => {
            if (crc !== crcs[i]) throw new KeptMismatch(N_('the kept part does not match the sender\'s file (block {block})'), { block: i + 1 });
          });
          this.crcValid = true;
        } else {
          this.crcValid = this.received % b.blockSize === 0;
          this.blockCrc = 0;
        }
      } else if (this.blocks?.size !== b.blockSize) {
        // Blocks are checked from the first one this receiver sees whole.
        this.crcValid = this.received % b.blockSize === 0;
        this.blockCrc = 0;
      }
      this.blocks = { size: b.blockSize, crcs };
      this.sink.remember?.({ blockSize: b.blockSize });
    }
    return b;
  }

  async handle(data, send) {
    if (typeof data !== 'string' && hasPrefix(data, 'DATA:')) return this.take(new Uint8Array(data, 5), this.next, send);
    if (typeof data !== 'string' && hasPrefix(data, 'DATA#')) {
      const head = new Uint8Array(data, 5, Math.min(17, data.byteLength - 5));
      const colon = head.indexOf(58);  // ':'
      const digits = colon > 0 ? decoder.decode(head.subarray(0, colon)) : '';
      if (!/^[0-9]+$/.test(digits)) throw new ProtocolError(N_('a chunk without its number'));
      return this.takeNumbered(new Uint8Array(data, 5 + colon + 1), Number(digits), send);
    }
    const text = typeof data === 'string' ? data : decoder.decode(data);
    if (text.startsWith('PREPARING:')) {
      if (!this.awaitingMeta) return;  // late: the file is already on its way
      const { prepared, size } = JSON.parse(text.slice(10));
      if (typeof prepared === 'number' && typeof size === 'number') this.onPreparing(prepared, size);
    } else if (text.startsWith('META:')) {
      await this.announced(JSON.parse(text.slice(5)), send);
    } else if (text.startsWith('BLOCKS:')) {
      const b = this.blocksAnnounced(JSON.parse(text.slice(7)));
      this.startAt(b.offset, b.chunkSize);
      // Granted lanes are opened beside the download, which goes on at once
      // on the first channel.
      const lanes = Math.min(Number.isInteger(b.lanes) ? b.lanes : 1, this.lanesAsked);
      if (lanes > 1 && this.laneSet) {
        this.lanesGranted = lanes;
        this.laneSet.open(lanes, send).catch(() => {});
      }
    } else if (text.startsWith('LANE:')) {
      const { lane, sdp } = JSON.parse(text.slice(5));
      this.laneSet?.answer(lane, sdp).catch(() => {});
    } else if (text.startsWith('CHUNK:')) {
      const { data: b64, index } = JSON.parse(text.slice(6));
      await this.take(fromBase64(b64), index, send);
    } else if (text === 'EOF') {
      if (!this.meta || this.awaitingMeta) throw new ProtocolError(N_('the file ended before it was announced'));
      if (this.received === this.meta.size) return this.finish(send);
      // Over lanes the end, right behind the last chunk on the first
      // channel, may overtake chunks on the others.
      if (this.lanesGranted > 1 && !this.endCame) {
        this.endCame = true;
        return undefined;
      }
      throw new ProtocolError(N_('the file ended short'));
    }
    return undefined;
  }

  // Every chunk is in and the sender said the end: the file is checked and
  // saved, and the sender hears how it checked out.
  async finish(send) {
    // The lanes carry nothing more, and their closing is no loss.
    this.laneSet?.settle();
    await this.written();
    this.onVerify();
    const checksum = this.hasher.digest('hex');
    const expected = (this.meta.checksum || '').toLowerCase();
    const mismatch = expected !== '' && expected !== checksum;
    // A file that fails its check is never saved under its name: the sink
    // drops what it holds instead of completing it.
    if (mismatch) await this.sink.abort?.();
    else await this.sink.close();
    this.finished = true;
    // Tells the sender whether the file checked out (nothing when it gave
    // no checksum): only a verified file counts as downloaded.
    send(JSON.stringify({ type: 'ack', subject: 'eof', verified: expected === '' ? undefined : !mismatch }));
    this.resolveAttempt({
      name: this.meta.name,
      size: this.received,
      checksum,
      verified: expected !== '' && expected === checksum,
      mismatch,
    });
  }
}
