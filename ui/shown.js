// Work that a page does only while its window is seen. The shell tells a page when its window is
// shown or hidden (the event "window-visibility", payload {"visible": true|false}); the page's
// own visibility state counts too, for windows that may not listen to events.
import { events } from './bridge.js';

// Calls `change(visible)` whenever the window comes into or goes out of sight, and once now.
function followShown(change) {
  let shellSaysVisible = true;
  let was = null;
  const follow = () => {
    const visible = shellSaysVisible && document.visibilityState !== 'hidden';
    if (visible !== was) change((was = visible));
  };
  document.addEventListener('visibilitychange', follow);
  events.listen('window-visibility', (e) => {
    shellSaysVisible = Boolean(e.payload && e.payload.visible);
    follow();
  });
  follow();
}

// Runs `first` (by default `fn`) at once and then `fn` every `ms` milliseconds while the window
// is shown, and not at all while it is hidden. Returns whether it runs now.
export function whileShown(fn, ms, first = fn) {
  let timer = null;
  followShown((visible) => {
    if (visible && timer === null) {
      first();
      timer = setInterval(fn, ms);
    } else if (!visible && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  });
  return timer !== null;
}

// `fn`, run only while the window is shown: a hidden page hears of a change and lets it be, as
// it asks for everything when it is shown again.
export function onlyShown(fn) {
  let visible = true;
  followShown((v) => {
    visible = v;
  });
  return (...args) => {
    if (visible) fn(...args);
  };
}

// One timer for every step a page takes each second (a running clock, the beat below), so that
// what they change is drawn in one frame a second rather than in one frame each: WebKitGTK
// without a GPU draws and uploads the window's changed part in software for every frame. The
// timer runs only while the window is shown and a step has something to do (`wanted`: a clock
// with a match to time, a beat with a mark drawn): an idle page then wakes its process for
// nothing, where each wake also kept the engine's allocator and collector threads busy. Whatever
// may give a step work again calls `wakeSecond`.
const everySecondFns = new Map();
let secondShown = null;
let secondTimer = null;

function secondWanted() {
  for (const wanted of everySecondFns.values()) if (wanted()) return true;
  return false;
}

export function wakeSecond() {
  const run = Boolean(secondShown) && secondWanted();
  if (run && secondTimer === null) {
    secondTimer = setInterval(() => {
      for (const f of everySecondFns.keys()) f();
      wakeSecond();
    }, 1000);
  } else if (!run && secondTimer !== null) {
    clearInterval(secondTimer);
    secondTimer = null;
  }
}

export function everySecond(fn, wanted = () => true) {
  everySecondFns.set(fn, wanted);
  if (secondShown === null) {
    followShown((visible) => {
      secondShown = visible;
      wakeSecond();
    });
  } else {
    wakeSecond();
  }
}

// The slow beat that every breathing or pulsing mark on a page follows: two steps a cycle (full
// opacity for a second, then 0.35 for a second), taken on the page's shared second and written
// as the class `beat-low` on the marks that are drawn now (the page's style says what the faint
// step is: a lower opacity, a grown ring). An animation at the display's rate would cost one to
// two cores; a step on the second that a clock changes anyway costs next to nothing more. A class
// that changes only opacity or a transform is drawn again in the mark alone, where a changed
// custom property made WebKit lay the page out again. The beat stops while the window is hidden,
// and for users who ask for less motion every mark stays still at full strength.
export function beat(selector) {
  const lessMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  let out = false;
  let marked = [];
  const tick = () => {
    out = !out && !lessMotion.matches;
    for (const e of marked) e.classList.remove('beat-low');
    marked = [];
    if (!out) return;
    // Only the marks that are drawn now: a hidden pane's marks are left alone.
    for (const e of document.querySelectorAll(selector)) {
      if (!e.getClientRects().length) continue;
      e.classList.add('beat-low');
      marked.push(e);
    }
  };
  // Whether a mark is drawn now, so that the beat has something to step.
  const drawn = () => !lessMotion.matches && [...document.querySelectorAll(selector)].some((e) => e.getClientRects().length);
  lessMotion.addEventListener('change', () => {
    tick();
    wakeSecond();
  });
  everySecond(tick, () => marked.length > 0 || drawn());
  // A mark that comes into the page, or into sight (its pane or box shown, its tone set), wakes
  // the second again; while the second runs, or when no mark is among the changed nodes, this
  // costs no lay-out.
  const touches = (n) => n.nodeType === 1 && (n.matches(selector) || n.querySelector(selector) !== null);
  new MutationObserver((records) => {
    if (secondTimer !== null) return;
    for (const r of records) {
      if (r.type === 'attributes' ? touches(r.target) : [...r.addedNodes].some(touches)) {
        wakeSecond();
        return;
      }
    }
  }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'data-tone', 'hidden'] });
}
