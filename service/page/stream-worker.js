// The download page's service worker: it turns the bytes the page receives
// into an ordinary browser download, written to disk as they come, so that
// no file has to fit in memory. The page hands it a message port and a
// token, then opens stream/<token> under the worker's scope in a hidden
// frame; this worker answers
// that request with a stream fed from the port.
//
// Flow control: the stream asks for a chunk whenever its queue has room
// ("pull"), and the page sends one chunk per request, so at most a few
// chunks wait here however slow the disk is.

const QUEUED_CHUNKS = 8;
// A stream whose frame never came to fetch it is forgotten after this long.
const UNCLAIMED_MS = 60_000;

const streams = new Map();  // token -> { stream, port, name, size }

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const { type, token, name, size } = event.data || {};
  // The page says it is still there now and then while a download runs: a
  // worker with events keeps running.
  if (type === 'keepalive') return;
  if (type !== 'stream' || typeof token !== 'string' || !event.ports[0]) return;
  const port = event.ports[0];
  let controller;
  const stream = new ReadableStream({
    start(c) { controller = c; },
    pull() { port.postMessage({ type: 'pull' }); },
    // The user cancelled the download in the browser.
    cancel() { port.postMessage({ type: 'cancelled' }); },
  }, new CountQueuingStrategy({ highWaterMark: QUEUED_CHUNKS }));
  port.onmessage = ({ data }) => {
    try {
      if (data.type === 'chunk') controller.enqueue(new Uint8Array(data.bytes));
      else if (data.type === 'close') controller.close();
      else if (data.type === 'abort') controller.error(new Error(data.reason || 'the download failed'));
    } catch {
      // The stream has already ended (cancelled by the user).
    }
  };
  streams.set(token, { stream, port, name: String(name), size: Number(size) });
  setTimeout(() => streams.delete(token), UNCLAIMED_MS);
  port.postMessage({ type: 'ready' });
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  // Under the worker's own scope: the service's root, or the folder of a
  // copy of the page served elsewhere.
  const prefix = `${new URL(self.registration.scope).pathname}stream/`;
  if (url.origin !== self.location.origin || !url.pathname.startsWith(prefix)) return;
  const token = url.pathname.slice(prefix.length);
  const entry = streams.get(token);
  if (!entry) return;  // unknown: the service answers 404
  streams.delete(token);
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(entry.name)}`,
    'X-Content-Type-Options': 'nosniff',
    // Nothing of it is kept in the browser's cache: it goes to disk once.
    'Cache-Control': 'no-store',
  };
  if (Number.isSafeInteger(entry.size) && entry.size >= 0) headers['Content-Length'] = String(entry.size);
  event.respondWith(new Response(entry.stream, { headers }));
  entry.port.postMessage({ type: 'started' });
});
