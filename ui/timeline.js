// The one trimmer of the web UI, shared by the clip editor, the GIF maker and Clip Studio's Trim
// tool: the arithmetic of kept pieces in source seconds (the same sums as the renderer, so the
// window and the rendered file agree on lengths and positions) and `trimTrack`, the filmstrip
// component. The component keeps no state of its own: it reads and writes through the caller's
// hooks, so each editor keeps its own undo. The arithmetic is pure and runs under Node as well.
import { segLen, segOutAt, segSrcAt, hasRamp } from './fx.js';
import { markerLabel, markIcon } from './kill-marks.js';
import { clamp } from './dom.js';

export const SPEEDS = Object.freeze([0.25, 0.5, 0.75, 1, 1.5, 2]);
export const FADE_S = 0.3;
export const MIN_PIECE = 0.2;


export const pieceLen = (piece) => segLen(piece);

export function fadeLen(pieces) {
  if (!pieces.length) return FADE_S;
  return Math.min(FADE_S, Math.min(...pieces.map(pieceLen)) / 3);
}

const fadeOf = (pieces, transition) => (transition === 'fade' && pieces.length >= 2 ? fadeLen(pieces) : 0);

export function outputLength(pieces, transition) {
  const sum = pieces.reduce((s, p) => s + pieceLen(p), 0);
  return sum - fadeOf(pieces, transition) * Math.max(0, pieces.length - 1);
}

// A time inside a cut lands where the next piece starts; a time after the last piece at the end.
export function toOutput(pieces, t, transition) {
  const fade = fadeOf(pieces, transition);
  let acc = 0;
  for (let i = 0; i < pieces.length; i++) {
    const p = pieces[i];
    if (t < p.start) return acc;
    if (t <= p.end) return acc + segOutAt(p, t);
    acc += pieceLen(p) - (i < pieces.length - 1 ? fade : 0);
  }
  return acc;
}

export function toSource(pieces, o, transition) {
  if (!pieces.length) return 0;
  const fade = fadeOf(pieces, transition);
  let acc = 0;
  for (let i = 0; i < pieces.length; i++) {
    const p = pieces[i];
    const len = pieceLen(p);
    if (o <= acc + len || i === pieces.length - 1) return Math.min(p.end, segSrcAt(p, clamp(o - acc, 0, len)));
    acc += len - fade;
  }
  return 0;
}

export const pieceAt = (pieces, t) => pieces.findIndex((p) => p.start <= t && t < p.end);

// Splitting closer than MIN_PIECE to an edge, or in a cut, gives back the very list given, so a
// caller can tell that nothing happened.
export function splitAt(pieces, t) {
  const i = pieceAt(pieces, t);
  if (i < 0) return pieces;
  const p = pieces[i];
  if (t - p.start < MIN_PIECE || p.end - t < MIN_PIECE) return pieces;
  return [...pieces.slice(0, i), { ...p, end: t }, { ...p, start: t }, ...pieces.slice(i + 1)];
}

// The last piece never goes: deleting the whole clip is the caller's decision.
export function removePiece(pieces, i) {
  if (pieces.length < 2 || !(i >= 0 && i < pieces.length)) return pieces;
  return pieces.filter((_, j) => j !== i);
}

// Cuts [a, b] out, dropping leftovers shorter than MIN_PIECE. May answer an empty list: callers
// refuse that.
export function cutRange(pieces, a, b) {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  const out = [];
  for (const p of pieces) {
    if (hi <= p.start || lo >= p.end) { out.push(p); continue; }
    if (lo - p.start >= MIN_PIECE) out.push({ ...p, end: lo });
    if (p.end - hi >= MIN_PIECE) out.push({ ...p, start: hi });
  }
  return out;
}

// "Tighten to the kills": a window around each kill, a longer run-up before the first and a longer
// tail after the last; close windows merge so a fast double stays one piece. Without every kill
// time only the run-up and the tail are cut: a kill in the middle would go with the walking.
export function tighten(kills, duration, opts = {}) {
  const o = { before: 3, after: 1.5, lead: 4.5, tail: 2.5, join: 1, exact: true, ...opts };
  const ks = (kills || []).filter((k) => Number.isFinite(k) && k >= 0 && k <= duration).sort((x, y) => x - y);
  if (!ks.length) return null;
  const first = ks[0];
  const last = ks[ks.length - 1];
  if (!o.exact) return [{ start: Math.max(0, first - o.lead), end: Math.min(duration, last + o.tail), speed: 1 }];
  const out = [];
  ks.forEach((k, i) => {
    const start = Math.max(0, k - (i === 0 ? o.lead : o.before));
    const end = Math.min(duration, k + (i === ks.length - 1 ? o.tail : o.after));
    const prev = out[out.length - 1];
    if (prev && start <= prev.end + o.join) prev.end = Math.max(prev.end, end);
    else out.push({ start, end, speed: 1 });
  });
  return out;
}

const even = (v) => Math.max(1, Math.round(v / 2)) * 2;

// The finished frame, by the renderer's rule.
export function outputSize(aspect, width, height) {
  if (aspect === '9:16') return [1080, 1920];
  if (height > width && width > 1080) return [1080, even((height * 1080) / width)];
  if (height <= width && height > 1080) return [even((width * 1080) / height), 1080];
  return [width, height];
}

export function fmt(seconds) {
  const v = Math.max(0, Number(seconds) || 0);
  let m = Math.floor(v / 60);
  let s = (Math.round((v - m * 60) * 10) / 10);
  if (s >= 60) { m += 1; s -= 60; }
  return `${m}:${s.toFixed(1).padStart(4, '0')}`;
}

export function fmtShort(seconds) {
  const v = Math.round(Math.max(0, Number(seconds) || 0));
  return `${Math.floor(v / 60)}:${String(v % 60).padStart(2, '0')}`;
}

// A box of the given width-to-height ratio fitted into the area less the padding, set from
// script in whole pixels: a CSS aspect-ratio box capped on both axes loses its ratio.
export function fitStage(area, stage, ratio, padding = 16) {
  const aw = Math.max(0, area.clientWidth - 2 * padding);
  const ah = Math.max(0, area.clientHeight - 2 * padding);
  let w = aw;
  let h = ratio > 0 ? w / ratio : ah;
  if (h > ah) { h = ah; w = h * ratio; }
  w = Math.floor(w); h = Math.floor(h);
  const set = (k, v) => { if (stage.style[k] !== v) stage.style[k] = v; };
  set('width', `${w}px`);
  set('height', `${h}px`);
  set('left', `${Math.floor((area.clientWidth - w) / 2)}px`);
  set('top', `${Math.floor((area.clientHeight - h) / 2)}px`);
  return [w, h];
}

// ---- the track ---------------------------------------------------------------------------------

const pct = (t, d) => `${((t / d) * 100).toFixed(3)}%`;

export function trimTrack(root, hooks) {
  root.classList.add('tt');
  root.setAttribute('role', 'slider');
  root.setAttribute('aria-valuemin', '0');
  root.tabIndex = 0;
  const strip = document.createElement('div');
  strip.className = 'tt-strip';
  const layer = document.createElement('div');
  layer.className = 'tt-pieces';
  const head = document.createElement('div');
  head.className = 'tt-head';
  root.replaceChildren(strip, layer, head);

  function paint() {
    const g = hooks.get();
    const d = g.duration;
    if (!(d > 0)) { layer.replaceChildren(); return; }
    root.setAttribute('aria-valuemax', String(d));
    const kids = [];
    const cut = (a, b) => {
      if (b - a < 0.01) return;
      const c = document.createElement('div');
      c.className = 'tt-cut';
      c.style.left = pct(a, d);
      c.style.width = pct(b - a, d);
      kids.push(c);
    };
    let prevEnd = 0;
    g.segs.forEach((p, i) => {
      cut(prevEnd, p.start);
      prevEnd = p.end;
      const e = document.createElement('div');
      e.className = `tt-piece${i === g.sel ? ' on' : ''}`;
      e.style.left = pct(p.start, d);
      e.style.width = pct(p.end - p.start, d);
      e.dataset.i = String(i);
      const badge = hasRamp(p) ? 'Curve' : p.speed && p.speed !== 1 ? `${p.speed}×` : '';
      if (badge) {
        const b = document.createElement('span');
        b.className = 'tt-speed';
        b.textContent = badge;
        e.append(b);
      }
      for (const side of ['l', 'r']) {
        const h = document.createElement('div');
        h.className = `tt-h ${side}`;
        h.dataset.i = String(i);
        h.dataset.side = side;
        e.append(h);
      }
      kids.push(e);
    });
    cut(prevEnd, d);
    if (g.range) {
      const lo = Math.min(g.range.a, g.range.b);
      const hi = Math.max(g.range.a, g.range.b);
      const r = document.createElement('div');
      r.className = 'tt-range';
      r.style.left = pct(lo, d);
      r.style.width = pct(hi - lo, d);
      kids.push(r);
    }
    const marks = g.marks || [];
    if (marks.length) {
      marks.forEach((m, i) => {
        const k = document.createElement('button');
        k.type = 'button';
        k.className = `tt-mark${m.head ? ' is-head' : ''}`;
        k.style.left = pct(clamp(m.t, 0, d), d);
        k.title = markerLabel(marks, i);
        k.dataset.t = String(m.t);
        k.tabIndex = -1;
        k.append(markIcon(!!m.head));
        kids.push(k);
      });
    } else {
      for (const t of g.kills || []) {
        const k = document.createElement('div');
        k.className = 'tt-kill';
        k.style.left = pct(clamp(t, 0, d), d);
        k.title = `Kill at ${fmt(t)}`;
        kids.push(k);
      }
    }
    layer.replaceChildren(...kids);
  }

  let lastHead = '';
  function paintHead(t) {
    const d = hooks.get().duration;
    if (!(d > 0)) return;
    const v = clamp(t, 0, d);
    const left = pct(v, d);
    if (left !== lastHead) { head.style.left = left; lastHead = left; }
    const now = v.toFixed(1);
    if (root.getAttribute('aria-valuenow') !== now) root.setAttribute('aria-valuenow', now);
  }

  function setStrip(url, { tiled = false } = {}) {
    strip.style.backgroundImage = url ? `url("${String(url).replace(/"/g, '%22')}")` : 'none';
    strip.classList.toggle('tiled', !!tiled);
  }

  const timeAt = (clientX) => {
    const b = root.getBoundingClientRect();
    return clamp((clientX - b.left) / (b.width || 1), 0, 1) * hooks.get().duration;
  };

  root.addEventListener('pointerdown', (e) => {
    const g = hooks.get();
    if (!(g.duration > 0) || e.button > 0) return;
    const mark = e.target.closest('.tt-mark');
    if (mark) {
      hooks.seek(Math.max(0, Number(mark.dataset.t) - 2));
      return;
    }
    const handle = e.target.closest('.tt-h');
    root.setPointerCapture?.(e.pointerId);
    if (handle) {
      e.preventDefault();
      const i = Number(handle.dataset.i);
      const left = handle.dataset.side === 'l';
      hooks.begin();
      hooks.set({ sel: i });
      const move = (ev) => {
        const cur = hooks.get();
        const segs = cur.segs.slice();
        const p = { ...segs[i] };
        const t = timeAt(ev.clientX);
        const lo = i > 0 ? segs[i - 1].end : 0;
        const hi = i < segs.length - 1 ? segs[i + 1].start : cur.duration;
        if (left) p.start = Math.max(lo, Math.min(t, p.end - MIN_PIECE));
        else p.end = Math.min(hi, Math.max(t, p.start + MIN_PIECE));
        segs[i] = p;
        hooks.set({ segs });
        hooks.seek(left ? p.start : p.end - 0.05);
        hooks.changed();
      };
      const up = () => {
        root.removeEventListener('pointermove', move);
        root.removeEventListener('pointerup', up);
        root.removeEventListener('pointercancel', up);
        hooks.end();
        hooks.changed();
      };
      root.addEventListener('pointermove', move);
      root.addEventListener('pointerup', up);
      root.addEventListener('pointercancel', up);
      return;
    }
    const t0 = timeAt(e.clientX);
    const x0 = e.clientX;
    let dragging = false;
    const move = (ev) => {
      if (!dragging && Math.abs(ev.clientX - x0) < 4) return;
      dragging = true;
      const t = timeAt(ev.clientX);
      hooks.set({ range: { a: t0, b: t } });
      hooks.seek(t);
      hooks.changed();
    };
    const up = () => {
      root.removeEventListener('pointermove', move);
      root.removeEventListener('pointerup', up);
      root.removeEventListener('pointercancel', up);
      if (!dragging) {
        const i = pieceAt(hooks.get().segs, t0);
        hooks.set(i >= 0 ? { range: null, sel: i } : { range: null });
        hooks.seek(t0);
      }
      hooks.changed();
    };
    root.addEventListener('pointermove', move);
    root.addEventListener('pointerup', up);
    root.addEventListener('pointercancel', up);
  });

  return { paint, paintHead, setStrip, root };
}
