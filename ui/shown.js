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

// The slow beat that every breathing or pulsing mark on a page follows: two steps a cycle (full
// opacity, then 0.35, and back every 1.6 s), written as custom properties on the marks
// that are drawn now (`--breathe`, an opacity; `--pulse`, a ring's growth from 0 to 1). WebKitGTK
// without a GPU composites and uploads the whole window in software for every frame, so an
// animation at the display's rate costs one to two cores; a step every 800 ms costs little more
// than a frame a second. The beat stops while the window is hidden, and for users who ask for
// less motion every mark stays still at full strength.
export function beat(selector, cycleMs = 1600) {
  const lessMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  let out = false;
  let marked = [];
  const tick = () => {
    out = !out && !lessMotion.matches;
    for (const e of marked) {
      e.style.removeProperty('--breathe');
      e.style.removeProperty('--pulse');
      if (!e.style.length) e.removeAttribute('style');
    }
    marked = [];
    if (!out) return;
    // Only the marks that are drawn now: a hidden pane's marks are left alone.
    for (const e of document.querySelectorAll(selector)) {
      if (!e.getClientRects().length) continue;
      e.style.setProperty('--breathe', '0.35');
      e.style.setProperty('--pulse', '0.6');
      marked.push(e);
    }
  };
  lessMotion.addEventListener('change', tick);
  whileShown(tick, cycleMs / 2);
}
