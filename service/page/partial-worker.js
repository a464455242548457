// The download page's worker for downloads it can continue: it holds the
// file in the origin's private file system open for writing in place (a
// synchronous access handle, which browsers give workers only), so that
// each piece written is in the file at once, and what a page received
// before it was closed is still there when the link is opened again.
//
// Requests {id, op, ...} are answered {id, result} or {id, error}, in order.
let handle = null;

self.onmessage = async ({ data }) => {
  const { id, op } = data;
  try {
    let result = null;
    const transfer = [];
    if (op === 'open') {
      const root = await navigator.storage.getDirectory();
      const file = await root.getFileHandle(data.name, { create: true });
      handle = await file.createSyncAccessHandle();
      result = handle.getSize();
    } else if (op === 'write') {
      const bytes = new Uint8Array(data.bytes, 0, data.length ?? data.bytes.byteLength);
      for (let done = 0; done < bytes.length;) {
        const n = handle.write(bytes.subarray(done), { at: data.at + done });
        if (n <= 0) throw new Error('the file took no more bytes');
        done += n;
      }
      handle.flush();
      // Back to the page, which fills it again.
      result = data.bytes;
      transfer.push(result);
    } else if (op === 'read') {
      const bytes = new Uint8Array(data.length);
      let done = 0;
      while (done < bytes.length) {
        const n = handle.read(bytes.subarray(done), { at: data.at + done });
        if (n === 0) break;
        done += n;
      }
      result = bytes.buffer.slice(0, done);
      transfer.push(result);
    } else if (op === 'truncate') {
      handle.truncate(data.size);
      handle.flush();
    } else if (op === 'close') {
      if (handle) {
        handle.flush();
        handle.close();
      }
      handle = null;
    }
    self.postMessage({ id, result }, transfer);
  } catch (e) {
    self.postMessage({ id, error: `${e.name}: ${e.message}` });
  }
};
