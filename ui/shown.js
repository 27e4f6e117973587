// Work that a page does only while its window is seen. The shell tells a page when its window is
// shown or hidden (the event "window-visibility", payload {"visible": true|false}); the page's
// own visibility state counts too, for windows that may not listen to events.
import { events } from './bridge.js';

// Runs `fn` at once and then every `ms` milliseconds while the window is shown, and not at all
// while it is hidden. Returns whether it runs now.
export function whileShown(fn, ms) {
  let shellSaysVisible = true;
  let timer = null;
  const follow = () => {
    const visible = shellSaysVisible && document.visibilityState !== 'hidden';
    if (visible && timer === null) {
      fn();
      timer = setInterval(fn, ms);
    } else if (!visible && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  document.addEventListener('visibilitychange', follow);
  events.listen('window-visibility', (e) => {
    shellSaysVisible = Boolean(e.payload && e.payload.visible);
    follow();
  });
  follow();
  return timer !== null;
}

// One timer for every step a page takes each second (a running clock, the beat below), so that
// what they change is drawn in one frame a second rather than in one frame each: WebKitGTK
// without a GPU draws and uploads the window's changed part in software for every frame.
const everySecondFns = new Set();
let secondStarted = false;

export function everySecond(fn) {
  everySecondFns.add(fn);
  if (secondStarted) return;
  secondStarted = true;
  whileShown(() => {
    for (const f of everySecondFns) f();
  }, 1000);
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
  lessMotion.addEventListener('change', tick);
  everySecond(tick);
}
