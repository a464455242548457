// The only module that knows how the app is reached: QWebChannel's object
// "app". Calls answer {ok, value} or {ok: false, error}; errors become
// rejected Promises.
const app = new Promise((resolve) => {
  // qwebchannel.js is served by Qt at this address.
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
let subscribed = false;

// Subscribes to a named event; events sent before this are not delivered.
export async function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
  if (subscribed) return;
  subscribed = true;
  const bound = await app;
  bound.event.connect((event, args) => {
    for (const l of listeners.get(event) || []) l(...args);
  });
}
