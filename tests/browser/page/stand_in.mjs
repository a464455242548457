// Serves the page from frontend/ over loopback HTTP and replaces the
// desktop bridge with a scripted stand-in that the test controls.
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser, serveFolder } from '../helpers.mjs';

const root = fileURLToPath(new URL('../../../frontend/', import.meta.url));

export async function servePage() {
  const served = await serveFolder(root);
  return { url: `${served.url}index.html`, close: served.close };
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
