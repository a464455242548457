// The only module that knows how the app is reached: QWebChannel's object
// "app". Calls answer {ok, value} or {ok: false, error}; errors become
// rejected Promises. Events arrive through the object's `event` signal.
const app = new Promise((resolve) => {
  // QWebChannel comes from qwebchannel.js, which the web view serves.
  // eslint-disable-next-line no-undef
  new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects.app));
});

export async function call(method, ...args) {
  const bound = await app;
  const reply = await bound[method](...args);
  if (!reply || reply.ok !== true) throw new Error(reply ? reply.error : `${method}: no reply`);
  return reply.value;
}

const listeners = new Map();
const connected = app.then((bound) => {
  bound.event.connect((name, args) => {
    for (const fn of listeners.get(name) || []) fn(...(args || []));
  });
});

// Subscribes to a named event for the life of the page. Occurrences sent
// before the subscription are not delivered.
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
  return connected;
}

// Withdraws a subscription made with on().
export function off(name, fn) {
  const list = listeners.get(name) || [];
  const i = list.indexOf(fn);
  if (i >= 0) list.splice(i, 1);
}

// Lines for the application log, through the shell's log calls.
export function logInfo(text) {
  call('LogInfo', text).catch(() => {});
}
export function logError(text) {
  call('LogError', text).catch(() => {});
}
