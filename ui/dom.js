// The page's small DOM helpers: writes that skip unchanged values (a paint runs every two
// seconds and must not touch what did not change) and the one inline notice every screen uses.
// Texts are only ever set as text, never as markup. The value helpers at the top are the pages'
// one copy of each; nothing here touches the page when the module loads, so the pure modules
// tested under Node import them too.

// ---- values --------------------------------------------------------------------------------------

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
// A finite number as it is, anything else (NaN, a string, null) as the fallback.
export const finiteOr = (v, fallback) => (isFiniteNumber(v) ? v : fallback);
export const finiteOrNull = (v) => finiteOr(v, null);
// A JSON object: not null and not an array.
export const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const stringOr = (v, fallback = '') => (typeof v === 'string' ? v : fallback);
export const trimmedOrNull = (v) => (typeof v === 'string' && v.trim() ? v.trim() : null);
export const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// ---- the page ------------------------------------------------------------------------------------

export const $ = (id) => document.getElementById(id);

export function el(x) {
  return typeof x === 'string' ? $(x) : x;
}
export function setText(x, text) {
  const e = el(x);
  const t = text === null || text === undefined ? '' : String(text);
  if (e.textContent !== t) e.textContent = t;
}
export function setCls(x, cls, on) {
  const e = el(x);
  if (e.classList.contains(cls) !== !!on) e.classList.toggle(cls, !!on);
}
export function show(x, on) {
  setCls(x, 'hidden', !on);
}
export function setAttr(x, name, value) {
  const e = el(x);
  if (value === null || value === undefined) {
    if (e.hasAttribute(name)) e.removeAttribute(name);
  } else if (e.getAttribute(name) !== String(value)) {
    e.setAttribute(name, String(value));
  }
}

// ---- pop-ups --------------------------------------------------------------------------------------

// A pop-up that hangs above its button opens below it instead when the part of the page that
// shows it has no room for it there: the nearest box that clips it (a scrolled list) or the window
// would hide its top. Judged afresh at each opening, since the list may have scrolled meanwhile.
function placeInSight(btn, pop) {
  setAttr(pop, 'data-side', null);
  const r = pop.getBoundingClientRect();
  if (r.bottom > btn.getBoundingClientRect().top) return;
  let top = 0;
  for (let a = pop.parentElement; a; a = a.parentElement) {
    if (getComputedStyle(a).overflowY !== 'visible') top = Math.max(top, a.getBoundingClientRect().top + a.clientTop);
  }
  if (r.top < top) setAttr(pop, 'data-side', 'below');
}

// One behaviour for every small pop-up: its button toggles it; a press outside the button's
// wrapper, focus leaving it, or Escape closes it. A menu also closes on an item's click, and Down
// and Up walk its visible items. The listeners on the document are there only while it is open, so
// a pop-up built with a card leaves none behind when the card goes. `onToggle(open)` hears each
// change; the answer's `close()` shuts it from outside.
export function popover(btn, pop, isMenu = false, onToggle = null) {
  if (!btn || !pop) return null;
  const wrap = btn.closest('.pop-wrap') || btn.parentElement;
  const isOpen = () => !pop.classList.contains('hidden');
  const items = () => [...pop.querySelectorAll('[role="menuitem"]')].filter((i) => !i.classList.contains('hidden'));
  const onPress = (e) => {
    if (!wrap.contains(e.target)) setOpen(false);
  };
  // Taken in the capture phase, so an open pop-up gets Escape before anything behind it.
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    btn.focus();
    setOpen(false);
  };
  function setOpen(on, fromKeyboard = false) {
    if (on === isOpen()) return;
    show(pop, on);
    if (on) placeInSight(btn, pop);
    setAttr(btn, 'aria-expanded', on ? 'true' : 'false');
    const listen = on ? document.addEventListener : document.removeEventListener;
    listen.call(document, 'pointerdown', onPress, true);
    listen.call(document, 'keydown', onKey, true);
    if (on && isMenu && fromKeyboard) items()[0]?.focus();
    onToggle?.(on);
  }
  btn.addEventListener('click', (e) => {
    e.preventDefault();
    // A click without a pointer came from the keyboard.
    setOpen(!isOpen(), e.detail === 0);
  });
  wrap.addEventListener('focusout', (e) => {
    if (e.relatedTarget && !wrap.contains(e.relatedTarget)) setOpen(false);
  });
  const close = () => setOpen(false);
  if (!isMenu) return { close };
  pop.addEventListener('click', (e) => {
    if (e.target.closest('[role="menuitem"]')) setOpen(false);
  });
  pop.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const list = items();
    if (!list.length) return;
    const at = list.indexOf(document.activeElement);
    const step = e.key === 'ArrowDown' ? 1 : -1;
    list[(at + step + list.length) % list.length].focus();
  });
  return { close };
}

// A control that shows the program's value, painted from replies. A reply asked for before the
// program stored the user's change tells of the value before it: painted after the change, it
// would set the control back on screen while the program keeps the new value. So a change is on
// its way until its command is answered, and the count of answered changes moves on then: a
// request takes the count when it goes out (`changeMark`), and its reply paints a control only
// when no change of it is on its way and none was answered since (`unchangedSince`). A paint of
// values no request brought (no mark) paints every control.
let changesAsked = 0;
const changedAt = new Map();
const onTheirWay = new Map();

// `asked` is the promise of the command that makes the change; what it settles to is passed on.
export function changeAsked(id, asked) {
  onTheirWay.set(id, (onTheirWay.get(id) ?? 0) + 1);
  const answered = () => {
    changesAsked += 1;
    changedAt.set(id, changesAsked);
    const left = onTheirWay.get(id) - 1;
    if (left > 0) onTheirWay.set(id, left);
    else onTheirWay.delete(id);
  };
  return Promise.resolve(asked).finally(answered);
}
export const changeMark = () => changesAsked;
export const unchangedSince = (id, mark = Infinity) => mark === Infinity
  || (!onTheirWay.has(id) && (changedAt.get(id) ?? 0) <= mark);

// A switch shows the program's value; a click asks for the opposite and the next reply shows
// what the program made of it.
export function setSwitch(id, on, mark) {
  if (!unchangedSince(id, mark)) return;
  setCls(id, 'off', !on);
  setAttr(id, 'aria-checked', on ? 'true' : 'false');
}

const TONE_ICON = { info: 'i-tone-info', warn: 'i-tone-warn', error: 'i-tone-error' };

export function svgIcon(id) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'ic');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

// The one inline notice of every screen. Rebuilt only when its signature changes, so a button
// inside keeps keyboard focus through the two-second repaint.
export function paintCallout(box, c) {
  if (!c) {
    show(box, false);
    box.calloutSig = null;
    return;
  }
  const tone = c.tone || 'info';
  const actions = c.actions || [];
  const sig = JSON.stringify([tone, c.title || '', c.text || '', actions.map((a) => a.label), !!c.stack]);
  const cls = ['callout', tone].concat(c.stack ? ['stack'] : []).join(' ');
  if (box.className.replace(/\s*\bhidden\b/, '') !== cls) box.className = cls;
  show(box, true);
  if (box.calloutSig === sig) return;
  box.calloutSig = sig;
  const body = document.createElement('div');
  body.className = 'co-body';
  const title = document.createElement('div');
  title.className = 'co-t';
  title.textContent = c.title || '';
  const text = document.createElement('div');
  text.className = 'co-x';
  text.textContent = c.text || '';
  body.append(title, text);
  const row = document.createElement('div');
  row.className = 'co-a';
  for (const a of actions) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = a.cls || 'btn sm';
    b.textContent = a.label;
    b.addEventListener('click', () => a.onClick(b));
    row.append(b);
  }
  box.replaceChildren(svgIcon(TONE_ICON[tone] || TONE_ICON.info), body, ...(actions.length ? [row] : []));
}

// A new element with its class and children; strings become text nodes, so outside texts never
// become markup.
export function h(tag, cls, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

// ---- keys held down --------------------------------------------------------------------------------

// A key held down acts once, on every control of every page, native buttons too: the X server
// repeats a held key as press after press, and each press of Enter on a button clicks it, each
// press of Space or Escape runs a screen's own key, each press of Delete or Backspace removes the
// next thing selected. So a repeat of those keys goes no further than the window, its default
// prevented, and never reaches a control or a question that the first press brought up. Typing
// repeats as anywhere, but only into the field the key went down in: a character, Delete and
// Backspace in a field that takes text, Enter where it starts a new line. A field that the first
// press opened and focused (a caption box) takes none of the repeats. Tab, the arrows and the
// other keys that walk or step repeat everywhere.
//
// The web view marks a press as a repeat when it saw no release of the key since its last press,
// and a release that another window took never reaches it: a question the program asked, opened
// by an Enter still down as the question came up, leaves the next real press of Enter marked as a
// repeat. So a repeat counts as a held key only when the page saw that key go down, and not up,
// since it last had the keyboard; losing the keyboard forgets the keys down, whose releases then
// go elsewhere. (While a question of the program's own is up, its window takes the presses of a
// key held from before, and the window behind it those of a key still held as it goes.)
const ONCE_KEYS = new Set(['Enter', ' ', 'Escape', 'Delete', 'Backspace']);
const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);
// Each key down, with the element it went down on.
const keysDown = new Map();
let keysHeard = false;

// Whether a press of the key types into its target: a character, Delete or Backspace into any
// field that takes text, Enter into a box of several lines. (Tab, the arrows and the like walk.)
function typesWith(e) {
  const t = e.target;
  const k = e.key || '';
  if (!t || !(k.length === 1 || k === 'Enter' || k === 'Delete' || k === 'Backspace')) return false;
  if (t.isContentEditable || t.tagName === 'TEXTAREA') return true;
  return k !== 'Enter' && t.tagName === 'INPUT' && TEXT_INPUTS.has(t.type);
}

// Taken first, in the window's capture phase, before any screen's own keys can stop a press on
// its way.
function keyDownSeen(e) {
  if (!e.repeat || !keysDown.has(e.code)) {
    keysDown.set(e.code, e.target);
    return;
  }
  if (typesWith(e) ? keysDown.get(e.code) === e.target : !ONCE_KEYS.has(e.key)) return;
  e.preventDefault();
  e.stopPropagation();
}

// Every page calls this once as it starts; more calls change nothing.
export function keysActOnce() {
  if (keysHeard) return;
  keysHeard = true;
  window.addEventListener('keydown', keyDownSeen, true);
  window.addEventListener('keyup', (k) => keysDown.delete(k.code), true);
  window.addEventListener('blur', (b) => { if (b.target === window) keysDown.clear(); });
}

// Cards and rows that the user opens are elements of their own rather than buttons, so that
// controls can sit inside them. `asButton` makes one act as a button: it takes focus, and Enter or
// Space on it does what a click does. The keys are read last, on the window: a key pressed in a
// control inside (the key's target is that control) or one a screen's own keys took (its default
// prevented, or stopped on its way) stays theirs. Space's default is prevented, so the list around
// does not scroll.
const keyButtons = new WeakSet();
let keyButtonsHeard = false;

function keyButtonKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  if (!keyButtons.has(e.target) || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  e.target.click();
}

export function asButton(e) {
  e.tabIndex = 0;
  e.setAttribute('role', 'button');
  keyButtons.add(e);
  if (!keyButtonsHeard) {
    keyButtonsHeard = true;
    keysActOnce();
    window.addEventListener('keydown', keyButtonKey);
  }
  return e;
}

// A button (never a form's submit) with its class, label, click action and tip.
export function button(cls, label, onClick = null, title = '') {
  const b = h('button', cls, label);
  b.type = 'button';
  if (title) b.title = title;
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

// A failure's words for the page: its message, without the "Error: " that a thrown Error's
// text starts with.
export function errorText(e) {
  return String(e && e.message !== undefined ? e.message : e ?? '').replace(/^Error: /, '');
}

// An image that shows only once it loaded: a failed or missing picture leaves no broken icon.
export function artImg(src, cls, alt = '') {
  const img = document.createElement('img');
  img.className = cls ? `${cls} hidden` : 'hidden';
  img.alt = alt;
  if (src) {
    img.addEventListener('load', () => img.classList.remove('hidden'));
    img.addEventListener('error', () => img.classList.add('hidden'));
    img.src = src;
  }
  return img;
}

// Art never shows half-loaded or broken: hidden until it loads, hidden again on an error.
export function setImg(img, src, onShown) {
  const want = src || '';
  if (img.dataset.src === want) return;
  img.dataset.src = want;
  if (!want) {
    img.onload = img.onerror = null;
    img.removeAttribute('src');
    show(img, false);
    if (onShown) onShown(false);
    return;
  }
  show(img, false);
  if (onShown) onShown(false);
  img.onload = () => {
    show(img, true);
    if (onShown) onShown(true);
  };
  img.onerror = () => {
    show(img, false);
    if (onShown) onShown(false);
  };
  img.src = want;
}

// A picked file's bytes as base64, for the commands that take a file. The engine's own encoder
// when it has one (one pass over the bytes); else the tail of a data URL, sliced rather than
// copied. Rejects with the reason when the file cannot be read.
export async function fileBase64(file) {
  if (typeof Uint8Array.prototype.toBase64 === 'function' && typeof file.arrayBuffer === 'function') {
    return new Uint8Array(await file.arrayBuffer()).toBase64();
  }
  const url = await new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error?.message || 'the file could not be read');
    r.readAsDataURL(file);
  });
  return url.slice(url.indexOf(',') + 1);
}

// Two base64 letters for each 12 bits, laid out as the engine reads a 16-bit word, made at first use.
let letterPairs = null;

// Base64 in place: the last `n` bytes of `out` (whose length is the base64's, four letters for
// each three bytes) become their base64 from the start on. Each write lands on bytes already read,
// since the input starts at least a third of the way in. A plain function, not an async one: the
// engine optimizes its loop while it runs only there.
function base64InPlace(out, n) {
  if (!letterPairs) {
    const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const pairs = new Uint8Array(8192);
    for (let i = 0; i < 4096; i += 1) {
      pairs[2 * i] = abc.charCodeAt(i >> 6);
      pairs[2 * i + 1] = abc.charCodeAt(i & 63);
    }
    letterPairs = new Uint16Array(pairs.buffer);
  }
  const pairs = letterPairs;
  const words = new Uint16Array(out.buffer, out.byteOffset, out.length >> 1);
  const off = out.length - n;
  const end = off + n - (n % 3);
  let o = 0;
  for (let i = off; i < end; i += 3) {
    const x = (out[i] << 16) | (out[i + 1] << 8) | out[i + 2];
    words[o] = pairs[x >>> 12];
    words[o + 1] = pairs[x & 4095];
    o += 2;
  }
  if (end < off + n) {
    // The last one or two bytes, padded with '='.
    const two = end + 1 < off + n;
    const x = (out[end] << 16) | (two ? out[end + 1] << 8 : 0);
    words[o] = pairs[x >>> 12];
    words[o + 1] = pairs[x & 4095];
    out[2 * o + 3] = 61;
    if (!two) out[2 * o + 2] = 61;
  }
}

// A picked file's base64 as ASCII bytes, for a body sent as bytes: the file is read into the
// tail of the one buffer and encoded there, with no 40-million-character string made, copied
// and encoded again on the way. Fresh memory is what costs most here (more than the encoding),
// so there is no second buffer for the file's bytes. Rejects when the file cannot be read.
export async function fileBase64Bytes(file) {
  const n = file.size;
  let buf = new ArrayBuffer(Math.ceil(n / 3) * 4);
  const off = buf.byteLength - n;
  let reader = null;
  try {
    reader = file.stream().getReader({ mode: 'byob' });
  } catch {
    // An engine without byte streams of files: the bytes are read whole, then copied in.
    new Uint8Array(buf, off).set(new Uint8Array(await file.arrayBuffer()));
  }
  for (let at = off; reader && at < buf.byteLength;) {
    const { value, done } = await reader.read(new Uint8Array(buf, at));
    if (done) throw 'the file could not be read';
    buf = value.buffer;
    at += value.byteLength;
  }
  const out = new Uint8Array(buf);
  base64InPlace(out, n);
  return out;
}
