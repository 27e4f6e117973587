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
