// The pages' one door to the program. In the program's own window the shell hands calls to a
// script message handler and answers each with {"ok": value} or {"err": sentence}; events arrive
// through window.__BRENX_EVENT__. In a browser (tests) the same calls go to the loopback bridge
// that served the page: POST /ipc/<command>, events from /events.
const env = window.__BRENX_ENV__ || {};
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brenx;
const listeners = new Map();

function deliver(event, payload) {
  for (const fn of listeners.get(event) || []) {
    try {
      fn({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

// The window this page is in, for the loopback bridge (the shell knows it in its own windows).
function windowLabel() {
  if (env.window) return env.window;
  if (!location.pathname.endsWith('/overlay.html')) return 'main';
  const card = new URLSearchParams(location.search).get('card');
  if (card === 'popout') return 'lobby-popout';
  return card ? `overlay-${card}` : 'overlay';
}

function encodePath(path) {
  return String(path).split('/').map(encodeURIComponent).join('/');
}

let invoke;
let convertFileSrc;
let stream = null;

if (handler) {
  invoke = async (cmd, args = {}) => {
    const text = await handler.postMessage(JSON.stringify({ cmd, args }));
    const reply = JSON.parse(text);
    if ('err' in reply) throw reply.err;
    return reply.ok;
  };
  convertFileSrc = (path) => `${env.media}${encodePath(path)}`;
  window.__BRENX_EVENT__ = deliver;
} else {
  const label = windowLabel();
  invoke = async (cmd, args = {}) => {
    const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Brenx-Window': label },
      body: JSON.stringify(args),
    });
    const body = await res.json().catch(() => null);
    if (!res.ok) throw (body && body.error) || `The bridge answered ${res.status}.`;
    return body;
  };
  convertFileSrc = (path) => `/media${encodePath(path)}`;
  // The stream opens with the first listener, so pages that never listen never connect.
  var openStream = () => {
    if (stream) return;
    stream = new EventSource(`/events?window=${encodeURIComponent(label)}`);
    stream.onmessage = (m) => {
      const { event, payload } = JSON.parse(m.data);
      deliver(event, payload);
    };
  };
}

async function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  if (!handler) openStream();
  return () => listeners.get(event).delete(fn);
}

export const core = { invoke, convertFileSrc };
export const events = { listen };
window.__BRENX__ = Object.freeze({ core: Object.freeze(core), event: Object.freeze(events) });
