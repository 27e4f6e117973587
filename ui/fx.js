// The velocity-edit tools that the clip editor and Clip Studio share: the catalogue (effects, cut
// transitions, text animations, looks, speed-curve presets, with the renderer's ids and numbers so
// that what the window previews is what renders), the arithmetic of speed curves, pieces and
// effect envelopes, and the small components that draw them (the curve editor, icons, the live
// preview on a playing <video>). The arithmetic is pure and runs under Node as well.
import { clamp } from './dom.js';

export const SPEED_MIN = 0.1;
export const SPEED_MAX = 10;
export const CUT_FX_S = 0.18;
export const SMOOTH_ZOOM_S = 0.4;
export const SMOOTH_ZOOM_PEAK = 0.35;
export const CUT_FLASH_S = 0.14;
const PUNCH_RISE_S = 0.05;

// Line icons on a 24-unit square.
const IC = {
  punch: ['M4 12h4M16 12h4M12 4v4M12 16v4', 'M9 9l6 6M15 9l-6 6'],
  zoom: ['M5 5h5M5 5v5M19 19h-5M19 19v-5', 'M9 9l6 6'],
  shake: ['M4 8l3 8M9 6l3 12M15 6l-3 12M20 8l-3 8'],
  rgb: ['M9 12a4 4 0 1 0 0.01 0', 'M15 12a4 4 0 1 0 0.01 0'],
  flash: ['M13 3L6 13h5l-1 8 7-10h-5z'],
  glitch: ['M4 7h10M8 12h12M4 17h8'],
  blur: ['M4 8h12M4 12h16M4 16h10'],
  stutter: ['M5 6v12M10 6v12M15 6v12M20 6v12'],
  glow: ['M12 8a4 4 0 1 0 0.01 0', 'M12 2v2M12 20v2M2 12h2M20 12h2'],
  sharpen: ['M12 3l9 18H3z'],
  vignette: ['M3 5h18v14H3z', 'M12 8a5 4 0 1 0 0.01 0'],
  fadein: ['M4 18L20 6', 'M4 18h16'],
  fadeout: ['M4 6l16 12', 'M4 18h16'],
};

const row = (id, label, len, place, tone, hint) => Object.freeze({ id, label, len, place, tone, hint, icon: IC[id] });

// In the order the panel shows them. `place`: at the playhead, over the whole video, or pinned to
// the start or the end.
export const EFFECTS = Object.freeze([
  row('punch', 'Punch zoom', 0.3, 'at', 'camera', 'A hard zoom-in that eases back out. Put it on a kill or a beat.'),
  row('zoom', 'Push in', 1.2, 'at', 'camera', 'A smooth zoom across the range, toward the point you pick on the video.'),
  row('shake', 'Shake', 0.45, 'at', 'camera', 'Camera shake. Short on an impact, longer for chaos.'),
  row('rgb', 'RGB split', 0.4, 'at', 'hit', 'Chromatic aberration: the colours pull apart, then settle.'),
  row('flash', 'Flash', 0.2, 'at', 'hit', 'A white flash that fades out. Hits hardest on the beat.'),
  row('glitch', 'Glitch', 0.3, 'at', 'hit', 'Jumps, colour tearing and noise.'),
  row('blur', 'Motion blur', 0.5, 'at', 'time', 'Blends frames so fast motion streaks.'),
  row('stutter', 'Stutter', 0.6, 'at', 'time', 'Drops to 20 fps: the choppy, fast-forward look.'),
  row('glow', 'Glow', 0, 'whole', 'grade', 'A bloom over the bright parts.'),
  row('sharpen', 'Sharpen', 0, 'whole', 'grade', 'Crisper edges.'),
  row('vignette', 'Vignette', 0, 'whole', 'grade', 'Darker edges, eyes to the middle.'),
  row('fadein', 'Fade in', 0.6, 'start', 'grade', 'From black at the start.'),
  row('fadeout', 'Fade out', 0.6, 'end', 'grade', 'To black at the end.'),
]);

export const FX_BY_ID = Object.freeze(Object.fromEntries(EFFECTS.map((e) => [e.id, e])));

export const CUT_TRANSITIONS = Object.freeze([
  { id: 'whip', label: 'Whip', sub: 'fast pan' },
  { id: 'zoomblur', label: 'Zoom', sub: 'zoom blur' },
  { id: 'flash', label: 'Flash', sub: 'white hit' },
  { id: 'glitch', label: 'Glitch', sub: 'RGB tear' },
  { id: 'smoothzoom', label: 'Smooth zoom', sub: 'eased zoom-through' },
]);
const CUT_IDS = new Set(CUT_TRANSITIONS.map((c) => c.id));
export const isCutTransition = (id) => CUT_IDS.has(id);

export const TEXT_ANIMS = Object.freeze([
  { id: 'none', label: 'None' }, { id: 'pop', label: 'Pop' }, { id: 'slam', label: 'Slam' },
  { id: 'shake', label: 'Shake' }, { id: 'rise', label: 'Rise' }, { id: 'flicker', label: 'Flicker' },
  { id: 'glitch', label: 'Glitch' }, { id: 'fade', label: 'Fade' },
]);

export const LOOKS = Object.freeze({
  none: 'None', vivid: 'Vivid', cinematic: 'Cinematic', mono: 'Mono', punch: 'Punch', neon: 'Neon',
  teal: 'Teal & orange', crush: 'Crush',
});

// The CSS twin of each grade: close to the rendered one, not identical.
export const LOOK_CSS = Object.freeze({
  none: '',
  vivid: 'saturate(1.35) contrast(1.06)',
  cinematic: 'contrast(1.12) saturate(.85) brightness(.98)',
  mono: 'grayscale(1) contrast(1.1)',
  punch: 'contrast(1.22) saturate(1.7) brightness(1.02)',
  neon: 'saturate(1.6) contrast(1.12) hue-rotate(-8deg)',
  teal: 'saturate(1.25) contrast(1.08) sepia(.12) hue-rotate(-12deg)',
  crush: 'contrast(1.4) brightness(.95) saturate(1.3)',
});

// Curve presets; `points` builds the raw row for the kill's place c.
export const CURVES = Object.freeze([
  { id: 'velocity', label: 'Velocity', sub: 'fast · slow-mo on the kill · fast',
    points: (c) => [[0, 3], [c - 0.14, 3], [c - 0.04, 0.35], [c + 0.06, 0.35], [c + 0.16, 2.5], [1, 2.5]] },
  { id: 'hero', label: 'Hero', sub: 'a long slow-mo in the middle',
    points: (c) => [[0, 1], [c - 0.2, 1], [c - 0.1, 0.3], [c + 0.1, 0.3], [c + 0.2, 1], [1, 1]] },
  { id: 'bullet', label: 'Bullet', sub: 'a sudden, very slow moment',
    points: (c) => [[0, 4], [c - 0.05, 4], [c, 0.15], [c + 0.08, 0.15], [c + 0.13, 4], [1, 4]] },
  { id: 'slowhit', label: 'Slow hit', sub: 'eases into the hit',
    points: (c) => [[0, 1], [c - 0.08, 1], [c, 0.25], [c + 0.15, 0.25], [c + 0.25, 1], [1, 1]] },
  { id: 'montage', label: 'Montage', sub: 'a speed wave',
    points: () => [[0, 0.6], [0.25, 2.5], [0.5, 0.6], [0.75, 2.5], [1, 0.6]] },
  { id: 'rampin', label: 'Ramp up', sub: 'slow to fast', points: () => [[0, 0.3], [1, 3]] },
  { id: 'rampout', label: 'Ramp down', sub: 'fast to slow', points: () => [[0, 3], [1, 0.3]] },
]);

const FLAT = 1e-9;

// ---- speed curves ------------------------------------------------------------------------------

// The renderer's cleaning of a curve: finite points, clamped, sorted, 0.005 apart, at most 16,
// pinned at both ends; fewer than two or a flat curve is no curve (an empty list).
export function cleanRamp(points) {
  const kept = [];
  for (const p of Array.isArray(points) ? points : []) {
    if (!p || !Number.isFinite(p.t) || !Number.isFinite(p.speed)) continue;
    kept.push({ t: clamp(p.t, 0, 1), speed: clamp(p.speed, SPEED_MIN, SPEED_MAX) });
  }
  if (kept.length < 2) return [];
  kept.sort((a, b) => a.t - b.t);
  let out = [];
  for (const p of kept) if (!out.length || Math.abs(p.t - out[out.length - 1].t) >= 0.005) out.push(p);
  out = out.slice(0, 16);
  if (out.length < 2) return [];
  if (out[0].t > 0) out.unshift({ t: 0, speed: out[0].speed });
  if (out[out.length - 1].t < 1) out.push({ t: 1, speed: out[out.length - 1].speed });
  const first = out[0].speed;
  if (out.every((p) => Math.abs(p.speed - first) <= 1e-6)) return [];
  return out;
}

function stretches(points, span) {
  const out = [];
  for (let i = 0; i + 1 < (points || []).length; i++) {
    const a = points[i].t * span;
    const b = points[i + 1].t * span;
    if (b - a > FLAT) out.push({ a, b, s0: points[i].speed, s1: points[i + 1].speed, k: (points[i + 1].speed - points[i].speed) / (b - a) });
  }
  return out;
}

function outTime(g, u) {
  const x = Math.max(0, u - g.a);
  return Math.abs(g.k) < FLAT ? x / g.s0 : Math.log((g.s0 + g.k * x) / g.s0) / g.k;
}

export function rampOutLen(points, span) {
  let total = 0;
  for (const g of stretches(points, span)) total += outTime(g, g.b);
  return total;
}

export function rampSourceToOut(points, span, u) {
  let total = 0;
  for (const g of stretches(points, span)) {
    if (u > g.b) total += outTime(g, g.b);
    else return total + outTime(g, Math.max(g.a, u));
  }
  return total;
}

export function rampOutToSource(points, span, o) {
  let before = 0;
  for (const g of stretches(points, span)) {
    const len = outTime(g, g.b);
    if (o <= before + len) {
      const x = Math.max(0, o - before);
      return Math.abs(g.k) < FLAT ? g.a + x * g.s0 : g.a + (g.s0 * (Math.exp(g.k * x) - 1)) / g.k;
    }
    before += len;
  }
  return span;
}

export function rampSpeedAt(points, span, u) {
  for (const g of stretches(points, span)) {
    if (u <= g.b) return g.s0 + (g.s1 - g.s0) * clamp((u - g.a) / (g.b - g.a), 0, 1);
  }
  return points && points.length ? points[points.length - 1].speed : 1;
}

// ---- pieces ------------------------------------------------------------------------------------

export const hasRamp = (piece) => !!piece && Array.isArray(piece.ramp) && piece.ramp.length >= 2;
const speedOf = (piece) => (piece.speed ? piece.speed : 1);
const heldOf = (piece) => (Array.isArray(piece.freeze) ? piece.freeze[1] : 0);

function baseOut(piece, t) {
  return hasRamp(piece)
    ? rampSourceToOut(piece.ramp, piece.end - piece.start, t - piece.start)
    : (t - piece.start) / speedOf(piece);
}

function baseSrc(piece, o) {
  return hasRamp(piece)
    ? piece.start + rampOutToSource(piece.ramp, piece.end - piece.start, o)
    : piece.start + o * speedOf(piece);
}

export function segLen(piece) {
  const span = piece.end - piece.start;
  return heldOf(piece) + (hasRamp(piece) ? rampOutLen(piece.ramp, span) : span / speedOf(piece));
}

export function segOutAt(piece, t) {
  const o = baseOut(piece, t);
  return Array.isArray(piece.freeze) && t > piece.freeze[0] ? o + piece.freeze[1] : o;
}

export function segSrcAt(piece, o) {
  if (!Array.isArray(piece.freeze)) return baseSrc(piece, o);
  const [at, held] = piece.freeze;
  const k = baseOut(piece, at);
  if (o < k) return baseSrc(piece, o);
  if (o <= k + held) return at;
  return baseSrc(piece, o - held);
}

export function segRateAt(piece, t) {
  const r = hasRamp(piece) ? rampSpeedAt(piece.ramp, piece.end - piece.start, t - piece.start) : speedOf(piece);
  return clamp(r, 0.0625, 16);
}

export function presetRamp(id, kill) {
  const preset = CURVES.find((c) => c.id === id);
  if (!preset) return [];
  const c = clamp(Number.isFinite(kill) ? kill : 0.5, 0.15, 0.85);
  return cleanRamp(preset.points(c).map(([t, speed]) => ({ t: clamp(t, 0, 1), speed })));
}

export function curveName(points, kill) {
  if (!points || points.length < 2) return 'none';
  for (const c of CURVES) {
    const p = presetRamp(c.id, kill);
    if (p.length === points.length
        && p.every((q, i) => Math.abs(q.t - points[i].t) <= 1e-6 && Math.abs(q.speed - points[i].speed) <= 1e-6)) {
      return c.id;
    }
  }
  return 'custom';
}

// ---- effect envelopes ------------------------------------------------------------------------

const jump = (t) => ((((Math.floor(30 * t) * 7) % 5) + 5) % 5 - 2) / 2;
const GLITCH_Q = [1, -0.6, 1.6, 0.2, -1.2];

// Everything the effects and dressed cuts do at output second t to a w × h frame.
export function fxAt(effects, cuts, t, w, h) {
  let z = 0; let dx = 0; let dy = 0; let r = 0; let rgb = 0; let flash = 0; let dark = 0;
  let blur = 0; let glow = 0; let vignette = 0; let sharpen = 0; let glitch = false; let stutter = false;
  for (const f of effects || []) {
    if (!(f.start <= t && t <= f.end)) continue;
    const a = Number.isFinite(f.amount) ? f.amount : 0.6;
    const d = Math.max(1e-6, f.end - f.start);
    const p = (t - f.start) / d;
    const ox = ((Number.isFinite(f.x) ? f.x : 0.5) - 0.5) * w;
    const oy = ((Number.isFinite(f.y) ? f.y : 0.5) - 0.5) * h;
    switch (f.kind) {
      case 'punch': {
        const e = (1 - p) ** 2 * Math.min(1, (t - f.start) / Math.min(PUNCH_RISE_S, d / 3));
        z += (0.08 + 0.32 * a) * e; dx += 0.5 * ox * e; dy += 0.5 * oy * e;
        break;
      }
      case 'zoom': {
        const s = 3 * p * p - 2 * p * p * p;
        const A = 0.1 + 0.5 * a;
        z += A * s; dx += ((ox * A) / (1 + A)) * s; dy += ((oy * A) / (1 + A)) * s;
        break;
      }
      case 'shake': {
        const px = (0.004 + 0.016 * a) * w;
        dx += px * (Math.sin(41 * t) + 0.6 * Math.sin(97 * t + 1.3));
        dy += 0.8 * px * (Math.sin(53 * t + 0.7) + 0.5 * Math.sin(89 * t));
        r += (0.004 + 0.012 * a) * Math.sin(31 * t + 2.1);
        z += 0.03 + 0.05 * a;
        break;
      }
      case 'glitch': {
        dx += (0.01 + 0.03 * a) * w * jump(t);
        z += 0.04; glitch = true;
        const q = GLITCH_Q[Math.floor((t - f.start) * 15) % 5];
        rgb = Math.max(rgb, Math.abs((8 + 22 * a) * q));
        break;
      }
      case 'rgb': rgb = Math.max(rgb, (3 + 11 * a) * (1 + 1.2 * Math.exp(-(t - f.start) / 0.12))); break;
      case 'flash': flash += 0.9 * a * (1 - p) ** 2; break;
      case 'fadein': dark = Math.max(dark, 1 - p); break;
      case 'fadeout': dark = Math.max(dark, p); break;
      case 'blur': blur = Math.max(blur, 0.1 + 0.3 * a); break;
      case 'glow': glow = Math.max(glow, 0.25 + 0.5 * a); break;
      case 'vignette': vignette = Math.max(vignette, 0.25 + 0.45 * a); break;
      case 'sharpen': sharpen = Math.max(sharpen, a); break;
      case 'stutter': stutter = true; break;
      default: break;
    }
  }
  for (const c of cuts || []) {
    const hd = c.kind === 'flash' ? 0.07 : c.kind === 'smoothzoom' ? 0.2 : 0.09;
    if (!(c.at - hd <= t && t <= c.at + hd)) continue;
    const before = t < c.at;
    const q = before ? (t - (c.at - hd)) / hd : 1 - (t - c.at) / hd;
    switch (c.kind) {
      case 'whip': dx += (before ? 1 : -1) * 0.45 * w * q * q; z += 0.1; blur = Math.max(blur, q); break;
      case 'zoomblur': z += 0.8 * q * q; blur = Math.max(blur, q); break;
      case 'smoothzoom': z += 0.35 * q * q * (3 - 2 * q); if (q > 0.4) blur = Math.max(blur, q); break;
      case 'flash': flash += 0.9 * q * q; break;
      case 'glitch': dx += 0.03 * w * jump(t); z += 0.04; glitch = true; rgb = Math.max(rgb, 26); break;
      default: break;
    }
  }
  const Z = Math.max(1, 1 + z);
  const mx = (w / 2) * (1 - 1 / Z);
  const my = (h / 2) * (1 - 1 / Z);
  return {
    Z, cx: clamp(dx, -mx, mx), cy: clamp(dy, -my, my), r,
    rgb: (rgb * Math.max(w, h)) / 1920, flash: Math.min(1, flash), dark, blur, glow, vignette, sharpen, glitch, stutter,
  };
}

// A new effect where the renderer's cleaning expects it.
export function newEffect(kind, at, total, id) {
  const def = FX_BY_ID[kind];
  const len = def ? def.len : 0.4;
  let start = at;
  let end = at + len;
  if (def && def.place === 'whole') { start = 0; end = total; }
  else if (def && def.place === 'start') { start = 0; end = Math.min(total, len); }
  else if (def && def.place === 'end') { start = Math.max(0, total - len); end = total; }
  end = Math.min(end, total);
  if (end - start < 0.05) start = Math.max(0, end - Math.max(0.1, len));
  return { id, kind, start, end, amount: 0.6, x: 0.5, y: 0.5 };
}

// ---- text animations and beats -----------------------------------------------------------------

const FADE_IN = { fade: 0.25, rise: 0.18, pop: 0.05, slam: 0.05, shake: 0.05, glitch: 0.05 };

export function textAnimStyle(anim, tau, dur, W = 1000, H = 560) {
  let s = 1; let x = 0; let y = 0; let o = 1;
  const fi = FADE_IN[anim];
  if (fi) o = Math.min(o, tau / fi);
  if (anim && anim !== 'none') {
    const fo = anim === 'fade' ? 0.25 : 0.08;
    o = Math.min(o, Math.max(0, (dur - tau) / fo));
  }
  if (anim === 'pop') s = 1 + 0.35 * Math.exp(-9 * tau) * Math.cos(28 * tau);
  else if (anim === 'slam') {
    s = 1 + 1.4 * Math.max(0, 1 - tau / 0.14) ** 2;
    if (tau >= 0.14) {
      const e = 1.2 * Math.exp(-14 * (tau - 0.14));
      x = e * Math.sin(90 * tau); y = e * Math.sin(71 * tau);
    }
  } else if (anim === 'shake') {
    x = 0.6 * (Math.sin(47 * tau) + 0.5 * Math.sin(113 * tau));
    y = 0.6 * (Math.sin(59 * tau + 1) + 0.5 * Math.sin(97 * tau));
  } else if (anim === 'rise') y = 8 * Math.max(0, 1 - tau / 0.25) ** 3;
  else if (anim === 'glitch') { if (tau < 0.3) x = ((Math.floor(30 * tau) * 7) % 5) - 2; }
  else if (anim === 'flicker') { if (tau < 0.3 && Math.floor(24 * tau) % 2 === 0) o = 0; }
  return {
    transform: `translate(${((x * W) / 100).toFixed(1)}px, ${((y * H) / 100).toFixed(1)}px) scale(${s.toFixed(4)})`,
    opacity: clamp(o, 0, 1),
  };
}

export function steadyBeats(bpm, total, from = 0) {
  const out = [];
  if (!(bpm > 0)) return out;
  const step = 60 / bpm;
  for (let i = 0; ; i++) {
    const t = from + i * step;
    if (t > total + 1e-6) break;
    out.push(t);
  }
  return out;
}

export function wordsOnBeats(words, beats, from, every = 2, total = Infinity) {
  const list = String(words || '').split(/\s+/).filter(Boolean).slice(0, 20);
  const grid = (beats || []).filter((b) => b >= from - 1e-6 && b < total);
  const out = [];
  list.forEach((w, i) => {
    const start = grid[i * every];
    if (start === undefined) return;
    const nextBeat = grid[(i + 1) * every];
    const next = nextBeat !== undefined ? nextBeat : Math.min(total, start + 0.9);
    out.push({ text: w.toUpperCase(), start, end: Math.min(total, Math.max(start + 0.3, next - 0.04)), anim: i % 2 === 0 ? 'slam' : 'pop' });
  });
  return out;
}

// ---- components --------------------------------------------------------------------------------

const SVG = 'http://www.w3.org/2000/svg';
const svgEl = (name, attrs = {}) => {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
};

// The live preview: one transform on every moving layer, the look and the extras on the video,
// and the overlay's custom properties. Only values that changed are written.
export function applyPreview(w, { els = [], overlay = null, look = '', filterId = 'fx-live' } = {}) {
  const moved = !(w.Z === 1 && w.cx === 0 && w.cy === 0 && w.r === 0);
  let transform = '';
  if (moved) {
    const c = Math.cos(-w.r);
    const s = Math.sin(-w.r);
    const tx = -(c * w.cx - s * w.cy) * w.Z;
    const ty = -(s * w.cx + c * w.cy) * w.Z;
    transform = `translate(${tx.toFixed(1)}px, ${ty.toFixed(1)}px) rotate(${(-w.r).toFixed(4)}rad) scale(${w.Z.toFixed(4)})`;
  }
  const svgOn = w.rgb > 0.5 || w.blur > 0.05;
  if (svgOn && typeof document !== 'undefined') {
    const f = document.getElementById(filterId);
    if (f) {
      const off = Math.min(40, w.rgb);
      const set = (sel, attr, v) => { const n = f.querySelector(sel); if (n && n.getAttribute(attr) !== v) n.setAttribute(attr, v); };
      set('[data-fx-part="blur"]', 'stdDeviation', `${(w.blur * 18).toFixed(1)} 0`);
      set('[data-fx-part="red"]', 'dx', String(-off));
      set('[data-fx-part="blue"]', 'dx', String(off));
    }
  }
  const extras = [];
  if (w.glow > 0) extras.push(`brightness(${(1 + 0.15 * w.glow).toFixed(3)}) contrast(${(1 + 0.08 * w.glow).toFixed(3)})`);
  if (w.sharpen > 0) extras.push(`contrast(${(1 + 0.06 * w.sharpen).toFixed(3)})`);
  const filter = [svgOn ? `url(#${filterId})` : '', look || '', ...extras].filter(Boolean).join(' ');
  for (const e of els) {
    if (e.style.transform !== transform) e.style.transform = transform;
    if (e.tagName === 'VIDEO' && e.style.filter !== filter) e.style.filter = filter;
  }
  if (overlay) {
    const props = [['--fx-flash', w.flash], ['--fx-dark', Math.min(1, w.dark)], ['--fx-vig', w.vignette]];
    for (const [k, v] of props) {
      const s = v.toFixed(3);
      if (overlay.style.getPropertyValue(k) !== s) overlay.style.setProperty(k, s);
    }
    if (overlay.classList.contains('glitch') !== !!w.glitch) overlay.classList.toggle('glitch', !!w.glitch);
  }
  return { transform, filter };
}

export function fxIcon(paths) {
  const svg = svgEl('svg', { viewBox: '0 0 24 24', width: 24, height: 24, class: 'fx-ic', 'aria-hidden': 'true', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' });
  for (const d of [].concat(paths || [])) svg.append(svgEl('path', { d }));
  return svg;
}

export function curveIcon(id) {
  const svg = svgEl('svg', { viewBox: '0 0 48 24', width: 48, height: 24, class: 'fx-curve-ic', 'aria-hidden': 'true', fill: 'none', stroke: 'currentColor' });
  svg.append(svgEl('line', { x1: 0, y1: 12, x2: 48, y2: 12, 'stroke-opacity': 0.3 }));
  const pts = id === 'none' ? [] : presetRamp(id, 0.55);
  const y = (s) => 12 - (Math.log10(s) / 1) * 10;
  const d = pts.length ? pts.map((p, i) => `${i ? 'L' : 'M'}${(p.t * 48).toFixed(1)} ${y(p.speed).toFixed(1)}`).join('') : 'M0 12L48 12';
  svg.append(svgEl('path', { d, 'stroke-width': 2 }));
  return svg;
}

const PAD = 10;
const GRID = [10, 4, 2, 1, 0.5, 0.25, 0.1];
const GRID_LABEL = { 10: '10×', 2: '2×', 1: '1×', 0.5: '0.5×', 0.1: '0.1×' };
const hundredths = (v) => Math.round(v * 100) / 100;

// The speed curve of one piece over its span, on a log scale from 0.1× to 10×.
export function curveEditor(root, hooks) {
  root.classList.add('fx-graph');
  root.tabIndex = 0;
  root.setAttribute('role', 'application');
  root.setAttribute('aria-label', 'Speed curve. Arrow keys move the picked point; Tab picks the next; Delete removes it; Insert adds one at the playhead.');
  const svg = svgEl('svg', { preserveAspectRatio: 'none' });
  const tip = document.createElement('div');
  tip.className = 'fx-tip hidden';
  root.replaceChildren(svg, tip);
  let pick = -1;
  let W = 600; let H = 150;

  const toY = (s) => PAD + (1 - (Math.log10(s) + 1) / 2) * (H - 2 * PAD);
  const fromY = (y) => 10 ** ((1 - (y - PAD) / (H - 2 * PAD)) * 2 - 1);
  const toX = (t) => PAD + t * (W - 2 * PAD);
  const fromX = (x) => clamp((x - PAD) / (W - 2 * PAD), 0, 1);
  const current = () => {
    const r = hooks.get().ramp;
    return r && r.length >= 2 ? r.map((p) => ({ ...p })) : null;
  };
  const working = () => current() || [{ t: 0, speed: 1 }, { t: 0.5, speed: 1 }, { t: 1, speed: 1 }];

  function paint() {
    const box = root.getBoundingClientRect();
    W = box.width || 600; H = box.height || 150;
    svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    const g = hooks.get();
    const kids = [];
    for (const s of GRID) {
      kids.push(svgEl('line', { x1: PAD, x2: W - PAD, y1: toY(s), y2: toY(s), class: s === 1 ? 'fx-g one' : 'fx-g' }));
      if (GRID_LABEL[s]) {
        const t = svgEl('text', { x: 2, y: toY(s) - 2, class: 'fx-gl' });
        t.textContent = GRID_LABEL[s];
        kids.push(t);
      }
    }
    for (const k of g.kills || []) {
      if (k < 0 || k > 1) continue;
      const x = toX(k);
      kids.push(svgEl('path', { d: `M${x} ${H - 9}l4 4-4 4-4-4z`, class: 'fx-kill' }));
    }
    const pts = current();
    const shown = pts || [{ t: 0, speed: 1 }, { t: 1, speed: 1 }];
    const line = shown.map((p, i) => `${i ? 'L' : 'M'}${toX(p.t).toFixed(1)} ${toY(p.speed).toFixed(1)}`).join('');
    kids.push(svgEl('path', { d: `${line}L${toX(1)} ${toY(1)}L${toX(0)} ${toY(1)}z`, class: 'fx-area' }));
    kids.push(svgEl('path', { d: line, class: 'fx-line' }));
    if (g.head !== null && g.head !== undefined) kids.push(svgEl('line', { x1: toX(g.head), x2: toX(g.head), y1: 0, y2: H, class: 'fx-head' }));
    shown.forEach((p, i) => {
      kids.push(svgEl('circle', { cx: toX(p.t), cy: toY(p.speed), r: i === pick ? 7 : 5.5, class: `fx-pt${i === pick ? ' on' : ''}${pts ? '' : ' faded'}`, 'data-i': i }));
    });
    svg.replaceChildren(...kids);
    if (pts && pick >= 0 && pick < pts.length) {
      const s = pts[pick].speed;
      tip.textContent = `${s < 1 ? s.toFixed(2) : s.toFixed(1)}×`;
      tip.style.left = `${toX(pts[pick].t)}px`;
      tip.style.top = `${toY(s) - 26}px`;
      tip.classList.remove('hidden');
    } else tip.classList.add('hidden');
  }

  const local = (e) => {
    const b = root.getBoundingClientRect();
    return { x: ((e.clientX - b.left) / (b.width || 1)) * W, y: ((e.clientY - b.top) / (b.height || 1)) * H };
  };
  const hit = (p, pts) => pts.findIndex((q) => Math.hypot(toX(q.t) - p.x, toY(q.speed) - p.y) <= 9);
  const keepT = (pts, i, t) => (i === 0 ? 0 : i === pts.length - 1 ? 1 : clamp(t, pts[i - 1].t + 0.01, pts[i + 1].t - 0.01));
  const snapSpeed = (s) => { const v = clamp(s, SPEED_MIN, SPEED_MAX); return Math.abs(Math.log10(v)) < 0.04 ? 1 : hundredths(v); };

  root.addEventListener('pointerdown', (e) => {
    const p = local(e);
    const pts = working();
    const i = hit(p, pts);
    if (i < 0) { pick = -1; hooks.seek(fromX(p.x)); paint(); return; }
    pick = i;
    hooks.begin();
    root.setPointerCapture?.(e.pointerId);
    const move = (ev) => {
      const q = local(ev);
      pts[i] = { t: keepT(pts, i, fromX(q.x)), speed: snapSpeed(fromY(q.y)) };
      hooks.set(pts.map((x) => ({ ...x })));
      paint();
    };
    const up = () => {
      root.removeEventListener('pointermove', move);
      root.removeEventListener('pointerup', up);
      root.removeEventListener('pointercancel', up);
      hooks.end();
      paint();
    };
    root.addEventListener('pointermove', move);
    root.addEventListener('pointerup', up);
    root.addEventListener('pointercancel', up);
    paint();
  });

  function addAt(t, speed) {
    const pts = working();
    if (pts.length >= 16) return;
    const nt = clamp(t, 0.01, 0.99);
    const np = { t: nt, speed: clamp(speed, SPEED_MIN, SPEED_MAX) };
    pts.push(np);
    pts.sort((a, b) => a.t - b.t);
    pick = pts.indexOf(np);
    hooks.begin();
    hooks.set(pts);
    hooks.end();
    paint();
  }

  root.addEventListener('dblclick', (e) => {
    const p = local(e);
    if (hit(p, working()) >= 0) return;
    addAt(fromX(p.x), snapSpeed(fromY(p.y)));
  });

  function removePick() {
    const pts = current();
    if (!pts || pick <= 0 || pick >= pts.length - 1) return;
    pts.splice(pick, 1);
    pick = -1;
    hooks.begin();
    hooks.set(pts);
    hooks.end();
    paint();
  }

  root.addEventListener('keydown', (e) => {
    const pts = current();
    const g = hooks.get();
    let handled = true;
    if (e.key === 'Insert' || e.key === '+') {
      const head = g.head === null || g.head === undefined ? 0.5 : g.head;
      addAt(head, pts ? rampSpeedAt(pts, 1, head) : 1);
    } else if (e.key === 'Delete' || e.key === 'Backspace') removePick();
    else if (e.key === 'Tab') {
      const n = (pts || working()).length;
      pick = e.shiftKey ? (pick <= 0 ? n - 1 : pick - 1) : (pick + 1) % n;
      paint();
    } else if (pts && pick >= 0 && pick < pts.length && ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'].includes(e.key)) {
      const p = pts[pick];
      if (e.key === 'ArrowUp') p.speed = hundredths(clamp(p.speed * 1.1, SPEED_MIN, SPEED_MAX));
      else if (e.key === 'ArrowDown') p.speed = hundredths(clamp(p.speed / 1.1, SPEED_MIN, SPEED_MAX));
      else if (pick > 0 && pick < pts.length - 1) p.t = keepT(pts, pick, p.t + (e.key === 'ArrowRight' ? 0.02 : -0.02));
      hooks.begin();
      hooks.set(pts);
      hooks.end();
      paint();
    } else handled = false;
    if (handled) { e.preventDefault(); e.stopPropagation(); }
  });

  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => paint()).observe(root);

  return {
    paint, addAt, removePick,
    get pick() { return pick; },
    set pick(i) { pick = i; },
  };
}
