// The Clip Studio workspace's arithmetic and wording: where items and pieces sit on the output
// timeline, the zoom and ruler, the effect lanes, the export dialog's names and sizes and the
// beat-sync tips. Pure: no DOM, no IPC, no clock of its own.
import { segLen, segSrcAt, cleanRamp, FX_BY_ID } from './fx.js';
import { fmtShort } from './timeline.js';
import { pageId } from './studio-model.js';
import { isLibrary, cutsOf } from './music.js';
import { isRecord, finiteOr, stringOr, clamp } from './dom.js';

// How much the live preview overlaps two items at a join, by transition (seconds).
export const OVERLAP = Object.freeze({
  none: 0, soft: 0.12, fade: 0.5, quickfade: 0.25, slide: 0.4,
  whip: 0, zoomblur: 0, flash: 0, glitch: 0, smoothzoom: 0.12,
});

export const TRANSITIONS = Object.freeze([
  ['none', 'Cut'], ['soft', 'Soft cut'], ['quickfade', 'Quick fade'], ['fade', 'Fade'], ['slide', 'Slide'],
  ['whip', 'Whip'], ['zoomblur', 'Zoom'], ['flash', 'Flash'], ['glitch', 'Glitch'], ['smoothzoom', 'Smooth zoom'],
]);

// Text styles: label, default size (fraction of the frame height) and the sample on the button.
export const TEXT_STYLES = Object.freeze({
  impact: { label: 'Impact', size: 0.1, sample: 'ACE' },
  clean: { label: 'Clean', size: 0.06, sample: 'Clean' },
  tag: { label: 'Tag', size: 0.035, sample: 'TAG' },
  caption: { label: 'Caption', size: 0.045, sample: 'Caption' },
  lyric: { label: 'Lyric', size: 0.24, sample: 'WORD' },
});

export const ASPECTS = Object.freeze([['16:9', 'YouTube'], ['9:16', 'TikTok · Reels · Shorts'], ['1:1', 'Square']]);
const ASPECT_RATIO = { '16:9': 16 / 9, '9:16': 9 / 16, '1:1': 1 };

export const PRESETS = Object.freeze([
  { id: 'tiktok', aspect: '9:16', name: 'TikTok · Reels · Shorts', sizes: { 1080: [1080, 1920], 720: [720, 1280] } },
  { id: 'youtube', aspect: '16:9', name: 'YouTube', sizes: { 1080: [1920, 1080], 720: [1280, 720] } },
  { id: 'square', aspect: '1:1', name: 'Square', sizes: { 1080: [1080, 1080], 720: [720, 720] } },
]);

const STAGE_WORDS = { preparing: 'Preparing', rendering: 'Rendering', finishing: 'Finishing', done: 'Done' };


// The open project, completed with the defaults the workspace relies on.
export function completeProject(raw, newId = pageId) {
  const p = isRecord(raw) ? JSON.parse(JSON.stringify(raw)) : {};
  p.version = 1;
  p.name = stringOr(p.name, 'Untitled');
  p.aspect = stringOr(p.aspect, '16:9');
  p.focusX = finiteOr(p.focusX, 0.5);
  p.template = stringOr(p.template, 'none');
  p.transition = stringOr(p.transition, 'quickfade');
  p.look = stringOr(p.look, 'none');
  p.texts = Array.isArray(p.texts) ? p.texts.filter(isRecord) : [];
  p.items = (Array.isArray(p.items) ? p.items.filter(isRecord) : []).map((it) => {
    const item = { ...it, id: stringOr(it.id, '') || newId('i'), transition: it.transition ?? null };
    item.segments = (Array.isArray(it.segments) ? it.segments.filter(isRecord) : []).map((s) => {
      const seg = { start: finiteOr(s.start, 0), end: finiteOr(s.end, 0), speed: finiteOr(s.speed, 1) };
      for (const k of ['ramp', 'smooth', 'freeze']) if (s[k] !== undefined && s[k] !== null) seg[k] = s[k];
      return seg;
    });
    return item;
  });
  p.effects = (Array.isArray(p.effects) ? p.effects.filter(isRecord) : []).map((f) => ({
    ...f, id: stringOr(f.id, '') || newId('f'), amount: finiteOr(f.amount, 0.6), x: finiteOr(f.x, 0.5), y: finiteOr(f.y, 0.5),
  }));
  const a = isRecord(p.audio) ? p.audio : {};
  p.audio = { ...a, gameVolume: finiteOr(a.gameVolume, 1), music: isRecord(a.music) ? a.music : null, duck: typeof a.duck === 'boolean' ? a.duck : true };
  const b = isRecord(p.branding) ? p.branding : {};
  p.branding = { outro: b.outro === true, watermark: b.watermark === true };
  p.texts = p.texts.map((t) => ({
    ...t, id: stringOr(t.id, '') || newId('t'), text: stringOr(t.text, ''), style: stringOr(t.style, 'impact'),
    start: finiteOr(t.start, 0), end: finiteOr(t.end, 0), x: finiteOr(t.x, 0.5), y: finiteOr(t.y, 0.15), size: finiteOr(t.size, 0.08),
    anim: stringOr(t.anim, 'none'),
  }));
  return p;
}

// What is saved: a deep copy without the items' missing marks.
export function savedCopy(p) {
  const c = JSON.parse(JSON.stringify(p));
  for (const it of c.items || []) delete it.missing;
  return c;
}

// Whether two copies of a project hold the same work, whenever and by whom each was stored: the
// stamps are left out, a member that is null counts as absent (the program leaves such members
// out), and the order of members does not count.
export function sameSavedContent(a, b) {
  const stable = (v) => {
    if (Array.isArray(v)) return `[${v.map(stable).join(',')}]`;
    if (!isRecord(v)) return JSON.stringify(v);
    const keys = Object.keys(v).filter((k) => v[k] !== null && v[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${stable(v[k])}`).join(',')}}`;
  };
  const work = (p) => {
    const c = savedCopy(completeProject(p, () => ''));
    for (const k of ['id', 'createdMs', 'updatedMs']) delete c[k];
    return stable(c);
  };
  return work(a) === work(b);
}

// Where every item and piece sits on the output timeline. `missing(item)` tells a missing clip.
export function layoutProject(p, missing = (it) => !!it.missing) {
  const items = [];
  let prev = null;
  for (const [i, it] of (p.items || []).entries()) {
    const len = (it.segments || []).reduce((s, seg) => s + segLen(seg), 0);
    let start = 0;
    let overlap = 0;
    if (prev) {
      const tr = it.transition || p.transition;
      overlap = Math.min(OVERLAP[tr] ?? 0, prev.len / 3, len / 3);
      start = prev.start + prev.len - overlap;
    }
    let at = start;
    const pieces = (it.segments || []).map((seg, k) => {
      const l = segLen(seg);
      const piece = { item: i, index: k, start: at, end: at + l, seg };
      at += l;
      return piece;
    });
    const row = { index: i, item: it, start, len, end: start + len, overlap, pieces, missing: missing(it) };
    if (prev && prev.pieces.length) prev.pieces[prev.pieces.length - 1].end = start;
    items.push(row);
    prev = row;
  }
  const total = prev ? prev.start + prev.len : 0;
  return { items, total };
}

// The item under output second o (the later one inside an overlap), or -1.
export function itemAt(lay, o) {
  if (!lay.items.length) return -1;
  for (let i = lay.items.length - 1; i >= 0; i -= 1) if (o >= lay.items[i].start - 1e-9) return i;
  return 0;
}

// The piece under output second o, with the source second there.
export function pieceAtOutput(lay, o) {
  const i = itemAt(lay, o);
  if (i < 0) return null;
  const row = lay.items[i];
  const pieces = row.pieces;
  if (!pieces.length) return { item: i, piece: null, src: 0 };
  let k = pieces.findIndex((pc) => o < pc.end - 1e-9);
  if (k < 0) k = pieces.length - 1;
  const pc = pieces[k];
  const within = clamp(o - pc.start, 0, segLen(pc.seg));
  return { item: i, piece: pc, src: segSrcAt(pc.seg, within) };
}

// Zoom in pixels per output second.
export function fitZoom(viewW, total) {
  return clamp((viewW * 0.46) / Math.max(total, 0.001), 2, 80);
}
export function openingZoom(viewW, total, lens) {
  let z = fitZoom(viewW, total);
  const shortest = lens.length ? Math.min(...lens) : 0;
  if (shortest > 0 && shortest * z < 48) z = Math.max(z, Math.min(60, 48 / shortest));
  return z;
}
export const zoomStep = (pps, up, factor = 1.5) => clamp(up ? pps * factor : pps / factor, 2, 200);

// The ruler's labelled step: the first that is at least 64 px apart.
export function rulerStep(pps) {
  for (const s of [1, 2, 5, 10, 15, 30, 60, 120]) if (s * pps >= 64) return s;
  return 120;
}

// The effects track: long effects join one band, the others stack in at most three lanes.
export function effectLanes(effects, total) {
  const longest = Math.max(1, 0.6 * total);
  const band = [];
  const pills = [];
  const lanesEnd = [-Infinity, -Infinity, -Infinity];
  for (const f of [...effects].sort((a, b) => a.start - b.start)) {
    if (f.end - f.start >= longest) { band.push(f); continue; }
    let lane = lanesEnd.findIndex((e) => e <= f.start);
    if (lane < 0) lane = lanesEnd.indexOf(Math.min(...lanesEnd));
    lanesEnd[lane] = Math.max(lanesEnd[lane], f.end);
    pills.push({ fx: f, lane });
  }
  return { band, pills };
}
export function bandTip(band) {
  const labels = band.map((f) => (FX_BY_ID[f.kind] ? FX_BY_ID[f.kind].label : String(f.kind)));
  return `${labels.join(' · ')} — on the whole video. Open Effects to change them.`;
}

// The aspect frame inside the 16:9 stage: its width fraction and left edge at focusX.
export function aspectFrame(aspect, focusX) {
  const w = (ASPECT_RATIO[aspect] || 16 / 9) / (16 / 9);
  return { w, left: (1 - w) * clamp(finiteOr(focusX, 0.5), 0, 1) };
}

// A new text at the playhead, by style.
export function newText(style, o, total, id) {
  const start = Math.max(0, Math.min(o, total - 0.5));
  let end = Math.min(total, start + 2.5);
  if (style === 'lyric') end = Math.min(end, start + 0.9);
  end = Math.max(end, start + 0.5);
  const pos = { caption: [0.5, 0.86], tag: [0.5, 0.08], lyric: [0.5, 0.45] }[style] || [0.5, 0.16];
  const text = style === 'impact' ? 'YOUR TITLE' : style === 'lyric' ? 'WORD' : 'Your text';
  const t = { id, text, style, start, end, x: pos[0], y: pos[1], size: (TEXT_STYLES[style] || TEXT_STYLES.impact).size, anim: 'none' };
  if (style === 'lyric') t.anim = 'slam';
  return t;
}

// Export names: runs of characters a file name cannot hold become one space.
export function exportFileName(name) {
  const n = String(name || '').replace(/[\\/:*?"<>|]+/g, ' ').trim();
  return n || 'Clip Studio';
}
export const presetForAspect = (aspect) => (PRESETS.find((p) => p.aspect === aspect) || PRESETS[0]).id;
export const presetById = (id) => PRESETS.find((p) => p.id === id) || PRESETS[0];
export const stageWord = (stage) => (stage == null ? 'Starting' : STAGE_WORDS[stage] || String(stage));
export const lengthText = (s) => fmtShort(s);

// The whole edit is rendered small for smooth playback only between half a second and two minutes.
export const smoothEligible = (total) => total >= 0.5 && total <= 120;
// The Preview button starts one second before the playhead.
export const previewFrom = (o) => Math.max(0, o - 1);

// A beat-sync marker: where it sits on the lane and what its tip says.
export function syncMarker(cut) {
  const before = finiteOr(cut.before, 0);
  const after = finiteOr(cut.after, before);
  const n = finiteOr(cut.item, 0) + 1;
  if (cut.synced) {
    const d = after - before;
    const tip = Math.abs(d) < 0.01
      ? `Cut into clip ${n} is already on the beat.`
      : `Cut into clip ${n} moves ${Math.abs(d).toFixed(2)} s ${d > 0 ? 'later' : 'earlier'} onto the beat when you export.`;
    return { at: after, missed: false, tip };
  }
  const why = {
    'no-beat': 'No beat within 1.5 s — this cut stays where you put it.',
    'no-room': 'Every beat in reach would cut off a kill or run past the clip — this cut stays where you put it.',
    missing: 'The clip is missing, so this cut cannot move.',
  }[cut.reason] || 'This cut stays where you put it.';
  return { at: before, missed: true, tip: why };
}

// The Audio tool's beat-sync line.
export function syncLine({ beatSync, hasGrid, items, waiting, cuts }) {
  if (!hasGrid) return '';
  if (!beatSync) return 'Your cuts stay exactly where you put them.';
  if (items < 2) return 'Add a second clip and its cut lands on the beat.';
  if (waiting || !cuts) return 'Checking where your cuts land…';
  const n = cuts.length;
  const k = cuts.filter((c) => c.synced).length;
  let s = `${k} of ${n} ${n === 1 ? 'cut lands' : 'cuts land'} on the beat when you export`;
  const m = n - k;
  if (m > 0) s += ` · ${m} ${m === 1 ? 'stays' : 'stay'} put (hover its marker on the lane for why)`;
  return s;
}

// Undo history: at most 100 snapshots, the oldest dropped.
export const UNDO_MAX = 100;
export function pushUndo(stack, snap) {
  stack.push(snap);
  while (stack.length > UNDO_MAX) stack.shift();
  return stack;
}

// The item's speed badge: "<speed>×" for a constant speed other than 1.
export function speedBadge(item) {
  const segs = item.segments || [];
  if (segs.some((s) => Array.isArray(s.ramp) && s.ramp.length >= 2)) return 'curve';
  const sp = segs.length ? segs[0].speed : 1;
  return sp !== 1 && segs.every((s) => s.speed === sp) ? `${sp}×` : '';
}

// The latest start a song may be given in the video: a second before its end (0 when its length
// is not known).
export function maxStartOffset(music) {
  return Math.max(0, finiteOr(music && music.durationMs, 0) - 1000);
}

// The Audio tool's bar of the whole song: the stretches the video uses, as [from, to] fractions
// of the song, or null when the song's length is not known. An edited song uses its cuts; a
// library song the video's length from its start; the player's own file loops, so its stretch
// wraps round to the start.
export function songBarSpans(music, total) {
  const len = finiteOr(music && music.durationMs, 0);
  if (!(len > 0)) return null;
  const f = (ms) => clamp(ms / len, 0, 1);
  const cuts = cutsOf(music);
  if (cuts.length) return cuts.map(([a, b]) => [f(a), f(b)]);
  const off = clamp(finiteOr(music.startOffsetMs, 0), 0, len);
  const need = Math.max(0, total) * 1000;
  if (isLibrary(music)) return [[f(off), f(off + need)]];
  if (need >= len) return [[0, 1]];
  const end = off + need;
  return end <= len ? [[f(off), f(end)]] : [[f(off), 1], [0, f(end - len)]];
}

// A click on the song's bar at `fraction` of the song: the start that centres the video's span
// there, within the limits of the lane.
export function centredOffset(music, total, fraction) {
  const len = finiteOr(music && music.durationMs, 0);
  const at = clamp(finiteOr(fraction, 0), 0, 1) * len - (Math.max(0, total) * 1000) / 2;
  return Math.round(clamp(at, 0, maxStartOffset(music)));
}

// The Speed tool's curve put on every piece of an item, at speed 1, its slow motion blended
// unless a fill was chosen; a curve that ends flat leaves the pieces at normal speed.
export function withCurve(segments, points) {
  const ramp = cleanRamp(points);
  return segments.map((s) => {
    const q = { ...s, speed: 1 };
    if (ramp.length) {
      q.ramp = ramp.map((p) => ({ ...p }));
      q.smooth = s.smooth || 'blend';
    } else delete q.ramp;
    return q;
  });
}
