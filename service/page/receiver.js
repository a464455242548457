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
import { blake2b } from './noble/blake2.js';
import { bytesToHex } from './noble/utils.js';

const decoder = new TextDecoder();

// Chunks in flight: enough to keep a link with a round trip of 100 ms busy.
export const WINDOW = 32;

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

export class ProtocolError extends Error {}
// The sender said why it stops (`reason`: "unreadable" when it cannot read
// the file any more).
export class SenderFailure extends Error {
  constructor(reason) {
    super(`the sender stopped: ${reason}`);
    this.reason = reason;
  }
}

export class Receiver {
  // sink: {open(meta), write(bytes), close(), abort()}; send(text) acknowledges.
  // window and binary: what the meta acknowledgement asks for (the page
  // always asks for WINDOW chunks as bytes; benchmarks ask for less).
  // expected: {name, size} of the file the receiver was shown; an
  // announcement of any other is refused.
  constructor({ sink, send, window = WINDOW, binary = true, expected = null, onPreparing = () => {},
    onMeta = () => {}, onProgress = () => {}, onVerify = () => {} }) {
    this.expected = expected;
    this.window = window;
    this.binary = binary;
    this.onPreparing = onPreparing;
    this.onVerify = onVerify;
    this.sink = sink;
    this.send = send;
    this.onMeta = onMeta;
    this.onProgress = onProgress;
    this.meta = null;
    this.next = 1;
    this.received = 0;
    this.hasher = blake2b.create({ dkLen: 32 });
    this.finished = false;
    this.queue = Promise.resolve();
    this.done = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }

  // Takes one data-channel message (string or ArrayBuffer).
  push(data) {
    // Taken at once, not in turn: the channel closes right after it.
    if (hasPrefix(data, 'FAILED:')) {
      const text = typeof data === 'string' ? data : decoder.decode(data);
      let reason = 'unknown';
      try { reason = String(JSON.parse(text.slice(7)).reason); } catch { /* the reason stays unknown */ }
      this.fail(new SenderFailure(reason));
      return;
    }
    this.queue = this.queue.then(() => this.handle(data)).catch((e) => this.fail(e));
  }

  fail(e) {
    if (this.finished) return;
    this.finished = true;
    this.sink.abort?.();
    this.reject(e);
  }

  // One chunk of the file, numbered `index`.
  async take(bytes, index) {
    if (!this.meta) throw new ProtocolError('data arrived before the file was announced');
    if (index !== this.next) throw new ProtocolError(`chunk ${index} arrived, expected ${this.next}`);
    const length = bytes.length;  // the sink may take the buffer away
    // Never more than announced: the sinks were chosen for that size.
    if (this.received + length > this.meta.size) throw new ProtocolError('the sender sent more than the file');
    this.hasher.update(bytes);
    await this.sink.write(bytes);
    this.received += length;
    this.next++;
    this.onProgress(this.received, this.meta.size);
    this.send(JSON.stringify({ type: 'ack', subject: 'chunk', chunkIndex: index }));
  }

  async handle(data) {
    if (this.finished) return;
    if (typeof data !== 'string' && hasPrefix(data, 'DATA:')) return this.take(new Uint8Array(data, 5), this.next);
    const text = typeof data === 'string' ? data : decoder.decode(data);
    if (text.startsWith('PREPARING:')) {
      if (this.meta) return;  // late: the file is already on its way
      const { prepared, size } = JSON.parse(text.slice(10));
      if (typeof prepared === 'number' && typeof size === 'number') this.onPreparing(prepared, size);
    } else if (text.startsWith('META:')) {
      if (this.meta) throw new ProtocolError('the sender announced the file twice');
      const meta = JSON.parse(text.slice(5));
      if (typeof meta.size !== 'number' || meta.size < 0) throw new ProtocolError('bad file announcement');
      if (this.expected && (meta.name !== this.expected.name || meta.size !== this.expected.size)) {
        throw new ProtocolError('the sender announced another file than the one this link shares');
      }
      this.meta = meta;
      this.onMeta(meta);
      await this.sink.open(meta);
      this.send(JSON.stringify({ type: 'ack', subject: 'meta', window: this.window, binary: this.binary }));
    } else if (text.startsWith('CHUNK:')) {
      const { data: b64, index } = JSON.parse(text.slice(6));
      await this.take(fromBase64(b64), index);
    } else if (text === 'EOF') {
      if (!this.meta) throw new ProtocolError('the file ended before it was announced');
      if (this.received !== this.meta.size) throw new ProtocolError('the file ended short');
      this.onVerify();
      const checksum = bytesToHex(this.hasher.digest());
      const expected = (this.meta.checksum || '').toLowerCase();
      const mismatch = expected !== '' && expected !== checksum;
      // A file that fails its check is never saved under its name: the sink
      // drops what it holds instead of completing it.
      if (mismatch) this.sink.abort?.();
      else await this.sink.close();
      this.finished = true;
      // Tells the sender whether the file checked out (nothing when it gave
      // no checksum): only a verified file counts as downloaded.
      this.send(JSON.stringify({ type: 'ack', subject: 'eof', verified: expected === '' ? undefined : !mismatch }));
      this.resolve({
        name: this.meta.name,
        size: this.received,
        checksum,
        verified: expected !== '' && expected === checksum,
        mismatch,
      });
    }
  }
}
