// Serves the page from frontend/ over loopback HTTP and replaces the
// desktop bridge with a scripted stand-in that the test controls.
import { createServer } from 'node:http';
import { after, before } from 'node:test';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../helpers.mjs';

const root = fileURLToPath(new URL('../../../frontend/', import.meta.url));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function servePage() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    try {
      const body = await readFile(join(root, path || 'index.html'));
      res.writeHead(200, { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}

// The page's server and a browser, from a test file's first test to its
// last: { server, browser } once the first test runs.
export function pageUnderTest() {
  const the = {};
  before(async () => {
    the.server = await servePage();
    the.browser = await launchBrowser();
  });
  after(async () => {
    await the.browser?.close();
    the.server?.close();
  });
  return the;
}

// Runs in the page before its scripts: a QWebChannel whose object "app"
// answers from window.__answers (method -> value, or {error}) and records
// calls in window.__calls; window.__emit(name, ...args) sends an event.
export function standInScript() {
  window.__calls = [];
  window.__answers = { IsProduction: true, GetAllTransfers: [], GetNewTransfer: null };
  window.__pending = {};
  const listeners = [];
  window.__emit = (name, ...args) => listeners.forEach((fn) => fn(name, args));
  const app = new Proxy({}, {
    get(_, method) {
      if (method === 'event') return { connect: (fn) => listeners.push(fn) };
      if (method === 'then') return undefined;  // not a thenable
      return (...args) => {
        window.__calls.push([method, ...args]);
        if (window.__pending[method]) return new Promise((r) => { window.__pending[method] = r; });
        const a = window.__answers[method];
        if (typeof a === 'function') return Promise.resolve(a(...args));
        if (a && typeof a === 'object' && 'error' in a && Object.keys(a).length === 1) return Promise.resolve({ ok: false, error: a.error });
        return Promise.resolve({ ok: true, value: a === undefined ? null : a });
      };
    },
  });
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function QWebChannel(_transport, ready) { setTimeout(() => ready({ objects: { app } }), 0); };
}
