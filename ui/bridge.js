// The pages' one door to the program. In the program's own window the shell hands calls to a
// script message handler and answers each with {"ok": value} or {"err": sentence}; events arrive
// through window.__BRENX_EVENT__. In a browser (tests) the same calls go to the loopback bridge
// that served the page: POST /ipc/<command>, events from /events.
import { fileBase64, fileBase64Bytes } from './dom.js';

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

let invokeReply;
let invokeFile;
let convertFileSrc;
let stream = null;

// A reply as it came, with its value parsed once, when first asked for: a caller that polls can
// tell an unchanged reply by its text without parsing it.
function reply(text, parse) {
  let parsed = false;
  let value;
  return {
    text,
    value: () => {
      if (!parsed) {
        value = parse(text);
        parsed = true;
      }
      return value;
    },
  };
}

// The last reply to each call without arguments. The shell answers such a call "=" when its reply
// is that text again, so a poll whose answer did not change moves and allocates next to nothing;
// the call says whether this page holds one, as a page loaded anew holds none.
const SAME = '=';

// The shell's answer to one message: its text comes as the reply's message, which rejects the
// call with an Error of that message (the shell makes no JavaScript value of its own).
export async function shellReply(message) {
  try {
    return String(await handler.postMessage(message));
  } catch (e) {
    if (e instanceof Error) return e.message;
    throw e;
  }
}

const heldReplies = new Map();

async function ask(cmd, args) {
  const plain = Object.keys(args).length === 0;
  const held = plain && heldReplies.has(cmd);
  const text = await shellReply(JSON.stringify(held ? { cmd, args, held } : { cmd, args }));
  if (held && text === SAME) return heldReplies.get(cmd);
  if (plain) heldReplies.set(cmd, text);
  return text;
}

if (handler) {
  invokeReply = async (cmd, args = {}) => {
    // The shell answers {"ok":value} or {"err":sentence}, compact.
    const text = await ask(cmd, args);
    if (!text.startsWith('{"ok":')) {
      const r = JSON.parse(text);
      if ('err' in r) throw r.err;
    }
    return reply(text, (t) => JSON.parse(t).ok);
  };
  invokeFile = async (cmd, args, key, file) => invoke(cmd, { ...args, [key]: await fileBase64(file) });
  convertFileSrc = (path) => `${env.media}${encodePath(path)}`;
  window.__BRENX_EVENT__ = deliver;
} else {
  const label = windowLabel();
  const parse = (t) => {
    try {
      return JSON.parse(t);
    } catch {
      return null;
    }
  };
  const post = async (cmd, body) => {
    const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Brenx-Window': label },
      body,
    });
    const text = await res.text().catch(() => '');
    if (!res.ok) {
      const err = parse(text);
      throw (err && err.error) || `The bridge answered ${res.status}.`;
    }
    return reply(text, parse);
  };
  invokeReply = async (cmd, args = {}) => {
    const json = JSON.stringify(args);
    // A large body goes as a blob: the engine uploads a string body several times slower.
    return post(cmd, json.length > 1 << 20 ? new Blob([json]) : json);
  };
  // Base64 needs no escaping in JSON, so the body is the arguments' text with the file's base64
  // put between the quotes of `key`, as bytes: no string of the whole body is made, and the blob
  // copies bytes instead of encoding a string (which took longer than the upload).
  invokeFile = async (cmd, args, key, file) => {
    const { [key]: _, ...rest } = args;
    const json = JSON.stringify({ ...rest, [key]: '' });
    const body = new Blob([json.slice(0, -2), await fileBase64Bytes(file), json.slice(-2)]);
    return (await post(cmd, body)).value();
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

const invoke = async (cmd, args = {}) => (await invokeReply(cmd, args)).value();

async function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  if (!handler) openStream();
  return () => listeners.get(event).delete(fn);
}

// What saves the page's pending work at once (Clip Studio's save that waits for its timer). The
// shell calls window.__BRENX_FLUSH__ before the program ends and goes on once its promise settles
// (each saver's call answered) or after a short bound.
const savers = new Set();
function beforeExit(fn) {
  savers.add(fn);
  return () => savers.delete(fn);
}
window.__BRENX_FLUSH__ = () =>
  Promise.allSettled([...savers].map((fn) => Promise.resolve().then(fn))).then(() => true);

export const core = { invoke, invokeReply, invokeFile, convertFileSrc };
export const events = { listen };
window.__BRENX__ = Object.freeze({
  core: Object.freeze(core), event: Object.freeze(events), exit: Object.freeze({ beforeExit }),
});
