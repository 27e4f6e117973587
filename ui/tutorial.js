// A guided tour inside a dialog: a scrim that dims everything but a spotlight around the step's
// control, and a card with the step's words. Texts are set as text, never as markup.

const GAP = 14;
const EDGE = 8;
const RING = 6;

export function createTour({ host, steps, onEnd }) {
  const layer = document.createElement('div');
  layer.className = 'tour hidden';
  layer.setAttribute('role', 'dialog');
  layer.setAttribute('aria-modal', 'true');
  const spot = document.createElement('div');
  spot.className = 'tour-spot';
  const card = document.createElement('div');
  card.className = 'tour-card';
  card.setAttribute('aria-live', 'polite');
  const mk = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const head = mk('div', 'tour-head');
  const count = mk('span', 'tour-count mono');
  const skip = mk('button', 'btn ghost sm tour-skip', 'Skip tour');
  skip.type = 'button';
  head.append(count, skip);
  const title = mk('h3', 'tour-title');
  const body = mk('p', 'tour-body');
  const foot = mk('div', 'tour-foot');
  const dots = mk('div', 'tour-dots');
  const back = mk('button', 'btn sm tour-back', 'Back');
  back.type = 'button';
  const next = mk('button', 'btn primary sm tour-next', 'Next');
  next.type = 'button';
  foot.append(dots, back, next);
  card.append(head, title, body, foot);
  layer.append(spot, card);
  host.append(layer);

  let index = -1;
  let returnFocus = null;
  const isOpen = () => index >= 0;

  function place() {
    if (!isOpen()) return;
    const hb = host.getBoundingClientRect();
    const step = steps[index];
    const target = step.target ? step.target() : null;
    const tb = target && target.getClientRects().length ? target.getBoundingClientRect() : null;
    const cw = card.offsetWidth;
    const ch = card.offsetHeight;
    let left;
    let top;
    if (!tb || (tb.width === 0 && tb.height === 0)) {
      spot.style.cssText = `left:${hb.width / 2}px;top:${hb.height / 2}px;width:0;height:0`;
      left = (hb.width - cw) / 2;
      top = (hb.height - ch) / 2;
    } else {
      const x = tb.left - hb.left - RING;
      const y = tb.top - hb.top - RING;
      const w = tb.width + 2 * RING;
      const h = tb.height + 2 * RING;
      spot.style.cssText = `left:${x}px;top:${y}px;width:${w}px;height:${h}px`;
      const below = y + h + GAP;
      const above = y - GAP - ch;
      if (below + ch + EDGE <= hb.height) { top = below; left = x + w / 2 - cw / 2; }
      else if (above >= EDGE) { top = above; left = x + w / 2 - cw / 2; }
      else {
        top = y + h / 2 - ch / 2;
        left = x + w + GAP + cw + EDGE <= hb.width ? x + w + GAP : x - GAP - cw;
      }
      top = Math.min(Math.max(EDGE, top), hb.height - ch - EDGE);
    }
    left = Math.min(Math.max(EDGE, left), hb.width - cw - EDGE);
    card.style.left = `${Math.round(left)}px`;
    card.style.top = `${Math.round(Math.max(EDGE, top))}px`;
  }

  function show(i) {
    index = i;
    const step = steps[i];
    if (step.before) step.before();
    count.textContent = `${i + 1} of ${steps.length}`;
    title.textContent = step.title;
    body.textContent = step.body;
    dots.replaceChildren(...steps.map((_, j) => mk('i', j === i ? 'on' : '')));
    back.classList.toggle('hidden', i === 0);
    next.textContent = i === 0 ? 'Show me' : i === steps.length - 1 ? 'Done' : 'Next';
    layer.classList.remove('hidden');
    requestAnimationFrame(() => {
      place();
      next.focus();
    });
  }

  function stop(finished = false) {
    if (!isOpen()) return;
    index = -1;
    layer.classList.add('hidden');
    if (onEnd) onEnd(finished);
    if (returnFocus && returnFocus.isConnected) returnFocus.focus();
    returnFocus = null;
  }

  function start() {
    if (!steps.length) return;
    returnFocus = document.activeElement;
    show(0);
  }

  skip.addEventListener('click', () => stop(false));
  back.addEventListener('click', () => { if (index > 0) show(index - 1); });
  next.addEventListener('click', () => (index === steps.length - 1 ? stop(true) : show(index + 1)));
  layer.addEventListener('keydown', (e) => {
    if (!isOpen()) return;
    if (e.key === 'Escape') stop(false);
    else if (e.key === 'ArrowRight') { if (index < steps.length - 1) show(index + 1); }
    else if (e.key === 'ArrowLeft') { if (index > 0) show(index - 1); }
    else if (e.key === 'Tab') {
      const btns = [skip, back, next].filter((b) => !b.classList.contains('hidden'));
      const at = btns.indexOf(document.activeElement);
      const to = e.shiftKey ? (at <= 0 ? btns.length - 1 : at - 1) : (at + 1) % btns.length;
      btns[to].focus();
    } else return;
    e.preventDefault();
    e.stopPropagation();
  });
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => place()).observe(host);

  return { start, stop: () => stop(false), open: isOpen };
}
