// The clip editor: which pieces of one clip stay, their speed, captions and lyric words, effects,
// the look, what happens between pieces, the frame shape and the game-audio volume. Everything in
// the dialog is preview on the original file (the script skips cut pieces, sets the playback rate
// and draws text, look and effects with CSS); saving sends the edit, a small description, to the
// program, which renders it once with ffmpeg. Texts from the clip and from the program are set as
// text, never as markup.
import {
  SPEEDS, outputLength, toOutput, toSource, pieceAt, splitAt, removePiece, cutRange, tighten,
  outputSize, fmt, fitStage, trimTrack, MIN_PIECE,
} from './timeline.js';
import {
  EFFECTS, FX_BY_ID, CUT_TRANSITIONS, TEXT_ANIMS, CURVES, LOOKS, LOOK_CSS, cleanRamp, hasRamp,
  segLen, segRateAt, presetRamp, curveName, fxAt, newEffect, textAnimStyle, applyPreview,
  curveEditor, curveIcon, fxIcon, isCutTransition,
} from './fx.js';
import { createTour } from './tutorial.js';

export {
  SPEEDS, FADE_S, MIN_PIECE, fadeLen, outputLength, toOutput, toSource, pieceAt, splitAt, cutRange,
  tighten, outputSize,
} from './timeline.js';
import { jumpTarget, nextMarker, prevMarker } from './kill-marks.js';
import { clamp } from './dom.js';
export { LOOKS, LOOK_CSS } from './fx.js';

// The program's sentence for a render that was cancelled. Only this text is a cancel: an ffmpeg
// failure whose own words say "canceled" is an error the player must see.
export const kExportCancelled = 'Export cancelled.';
export const isCancelled = (err) => String(err).includes(kExportCancelled);

const UNDO_CAP = 80;
const PREVIEW_S = 6;
const TOUR_KEY = 'brenx.editor.tutorialSeen';
// Marks, for as long as it lasts, that this window holds an edit not saved. The page's storage
// outlives the page's web process: a window loaded again after that process ended can say that
// the edit is gone, instead of showing the Dashboard without a word.
const UNSAVED_KEY = `brenx.editor.unsaved.${(window.__BRENX_ENV__ || {}).window || 'main'}`;
let unsavedMarked = false;
const NO_KILLS_TITLE = 'Brenx has no kill times for this clip (F8 clips have none). Drag across the timeline to select dead space instead.';
const INEXACT_TITLE = 'This match was stored before Brenx kept every kill time, so only the run-up and the tail can be trimmed. Cut the gaps between kills by selecting them.';
const CUT_ALL = 'That would cut everything — at least one piece has to stay.';

const hundredths = (v) => Math.round(v * 100) / 100;

// A small element builder: text only ever as text.
function h(tag, props = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
    else if (k === 'disabled') e.disabled = !!v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of kids.flat()) if (c !== null && c !== undefined && c !== false) e.append(c);
  if (tag === 'button' && !props.type) e.type = 'button';
  return e;
}

let ctx = null;
let D = {};
let E = null;
let track = null;
let graph = null;
let tour = null;
let raf = 0;
let dipTimer = 0;

const byId = (id) => document.getElementById(id);
const setTextIf = (e, t) => { const s = t === null || t === undefined ? '' : String(t); if (e.textContent !== s) e.textContent = s; };
const showIf = (e, on) => { if (e.classList.contains('hidden') === !!on) e.classList.toggle('hidden', !on); };

function versioned(url, clip) {
  if (!url) return '';
  return `${url}${url.includes('?') ? '&' : '?'}v=${Number(clip && clip.bytes) || 0}`;
}

// ---- the edit and its history --------------------------------------------------------------------

function freshEdit(duration) {
  return {
    segs: duration > 0 ? [{ start: 0, end: duration, speed: 1 }] : [],
    texts: [], aspect: 'original', cropX: 0.5, transition: 'cut', look: 'none', volume: 1, effects: [],
  };
}

const snapshot = () => JSON.stringify({
  segs: E.segs, texts: E.texts, aspect: E.aspect, cropX: E.cropX, transition: E.transition,
  look: E.look, volume: E.volume, effects: E.effects,
});

function restore(text) {
  Object.assign(E, JSON.parse(text));
  E.sel = clamp(E.sel, 0, Math.max(0, E.segs.length - 1));
  if (!E.texts.some((t) => t.id === E.textSel)) E.textSel = null;
  if (!E.effects.some((f) => f.id === E.fxSel)) E.fxSel = null;
}

function begin() {
  if (E && E.pending === null) E.pending = snapshot();
}

function commit() {
  if (!E || E.pending === null) return;
  const before = E.pending;
  E.pending = null;
  if (before === snapshot()) return;
  E.undo.push(before);
  if (E.undo.length > UNDO_CAP) E.undo.shift();
  E.redo = [];
  E.dirty = true;
}

// One discrete, undoable change.
function change(fn) {
  begin();
  fn();
  commit();
  paint();
}

function undo() {
  if (!E || !E.undo.length || E.busy) return;
  E.redo.push(snapshot());
  restore(E.undo.pop());
  E.dirty = true;
  paint();
}

function redo() {
  if (!E || !E.redo.length || E.busy) return;
  E.undo.push(snapshot());
  restore(E.redo.pop());
  E.dirty = true;
  paint();
}

// The edit as the renderer reads it: no ids, blank texts left out, `none` as an empty text.
export function editRecord(e) {
  return {
    segments: e.segs.map((p) => {
      const s = { start: p.start, end: p.end, speed: hasRamp(p) ? 1 : p.speed };
      if (hasRamp(p)) s.ramp = p.ramp.map((q) => ({ t: q.t, speed: q.speed }));
      if (p.smooth === 'blend' || p.smooth === 'flow') s.smooth = p.smooth;
      return s;
    }),
    texts: e.texts.filter((t) => String(t.text).trim()).map((t) => ({
      text: t.text, start: t.start, end: t.end, x: t.x, y: t.y, size: t.size,
      style: t.style === 'lyric' ? 'lyric' : '', anim: t.anim && t.anim !== 'none' ? t.anim : '',
    })),
    aspect: e.aspect,
    cropX: hundredths(e.cropX),
    transition: e.transition,
    look: e.look,
    volume: Math.round(e.volume * 20) / 20,
    effects: e.effects.map((f) => ({ kind: f.kind, start: f.start, end: f.end, amount: f.amount, x: f.x, y: f.y })),
  };
}

// ---- time ----------------------------------------------------------------------------------------

const duration = () => (E && E.info ? E.info.durationS : 0);
const srcNow = () => D.video.currentTime || 0;
const outLen = () => outputLength(E.segs, E.transition);
const outNow = () => toOutput(E.segs, srcNow(), E.transition);

function seekSrc(t) {
  if (!E) return;
  D.video.currentTime = clamp(t, 0, duration() || 0);
  paintHead();
}

const seekOut = (o) => seekSrc(toSource(E.segs, o, E.transition));

function dip() {
  if (E.transition !== 'fade') return;
  D.stage.classList.remove('dip');
  void D.stage.offsetWidth;
  D.stage.classList.add('dip');
  clearTimeout(dipTimer);
  dipTimer = setTimeout(() => D.stage.classList.remove('dip'), 320);
}

// While playing: skip the cut parts, set the piece's rate, repaint the head. The loop runs on
// animation frames only, so it stops by itself in a hidden window.
function frame() {
  raf = 0;
  if (!E || D.video.paused) { if (E) paintHead(); return; }
  const segs = E.segs;
  const t = srcNow();
  const i = pieceAt(segs, t);
  if (i < 0) {
    const next = segs.find((p) => p.start > t);
    if (next) { D.video.currentTime = next.start; dip(); }
    else { D.video.pause(); if (segs.length) D.video.currentTime = segs[segs.length - 1].end - 0.03; }
  } else {
    const p = segs[i];
    if (t >= p.end - 0.03) {
      if (i + 1 < segs.length) { D.video.currentTime = segs[i + 1].start; dip(); }
      else D.video.pause();
    } else {
      const r = segRateAt(p, t);
      if (Math.abs(D.video.playbackRate - r) > 0.01) D.video.playbackRate = r;
    }
  }
  paintHead();
  if (!D.video.paused) raf = requestAnimationFrame(frame);
}

function loop() {
  if (!raf) raf = requestAnimationFrame(frame);
}

function togglePlay() {
  if (!E || !E.info || !E.segs.length) return;
  if (!D.video.paused) { D.video.pause(); return; }
  const t = srcNow();
  const last = E.segs[E.segs.length - 1];
  const inCutAtEnd = pieceAt(E.segs, t) < 0 && !E.segs.some((p) => p.start > t);
  if (Math.abs(last.end - t) <= 0.05 || inCutAtEnd) D.video.currentTime = E.segs[0].start;
  D.video.play().catch(() => {});
  loop();
}

// ---- painting ------------------------------------------------------------------------------------

// The stage's size as the last fit set it: reading it back every frame would force a layout.
let stageWH = [640, 360];
const stageSize = () => stageWH;

function dressedCuts() {
  if (!isCutTransition(E.transition)) return [];
  const cuts = [];
  let at = 0;
  E.segs.forEach((p, i) => {
    if (i > 0) cuts.push({ kind: E.transition, at });
    at += segLen(p);
  });
  return cuts;
}

// The top bar's readout: the output length, the finished frame and the count of pieces.
function paintReadout() {
  const info = E.info;
  if (!info) { setTextIf(D.readout, ''); return; }
  const [w, h] = outputSize(E.aspect, info.width, info.height);
  setTextIf(D.readout, `${fmt(outLen())} · ${w}×${h}${E.segs.length > 1 ? ` · ${E.segs.length} pieces` : ''}`);
}

// The stage's video: the crop's place, and the volume the window can play (at most 100%).
function paintVideo() {
  const pos = `${Math.round(E.cropX * 100)}% 50%`;
  if (D.video.style.objectPosition !== pos) D.video.style.objectPosition = pos;
  D.video.volume = Math.min(1, E.volume);
  D.video.muted = E.volume <= 0.001;
}

function paint() {
  if (!E) return;
  const info = E.info;
  paintReadout();
  D.undo.disabled = !E.undo.length || E.busy;
  D.redo.disabled = !E.redo.length || E.busy;
  D.del.disabled = E.segs.length < 2 || E.busy;
  D.split.disabled = !info || E.busy;
  D.startOver.disabled = !info || E.busy;
  const rangeLen = E.range ? Math.abs(E.range.b - E.range.a) : 0;
  showIf(D.cut, rangeLen >= MIN_PIECE);
  D.cut.disabled = rangeLen < MIN_PIECE || E.busy;
  setTextIf(D.cutLen, `${rangeLen.toFixed(1)}s`);
  const kills = info ? info.kills || [] : [];
  D.tighten.disabled = !kills.length || E.busy;
  D.tighten.title = !kills.length ? NO_KILLS_TITLE
    : info.killsExact ? `Cut the dead time around your ${kills.length} kill${kills.length === 1 ? '' : 's'}` : INEXACT_TITLE;
  const tall = E.aspect === '9:16';
  D.stage.classList.toggle('tall', tall);
  const ratio = tall ? 9 / 16 : info && info.width > 0 && info.height > 0 ? info.width / info.height : 16 / 9;
  const [fw, fh] = fitStage(D.area, D.stage, ratio);
  stageWH = [fw || 640, fh || 360];
  paintVideo();
  const asking = !D.ask.classList.contains('hidden');
  showIf(D.toolbar, !E.tool && !asking);
  showIf(D.panel, !!E.tool && !asking);
  paintPanel();
  paintFxStrip();
  track.paint();
  paintHead();
}

function paintHead() {
  if (!E) return;
  const t = srcNow();
  const len = outLen();
  const o = toOutput(E.segs, t, E.transition);
  track.paintHead(t);
  setTextIf(D.time, `${fmt(o)} / ${fmt(len)}`);
  if (D.fxHead) D.fxHead.style.left = `${len > 0 ? ((o / len) * 100).toFixed(3) : 0}%`;
  if (E.tool === 'speed' && E.speedMode === 'curve') graph.paint();
  const [sw, sh] = stageSize();
  applyPreview(fxAt(E.effects, dressedCuts(), o, sw, sh), { els: [D.video, D.texts], overlay: D.overlay, look: LOOK_CSS[E.look] || '' });
  const playing = !D.video.paused;
  D.play.classList.toggle('on', playing);
  const name = playing ? 'Pause' : 'Play the edit';
  if (D.play.getAttribute('aria-label') !== name) { D.play.setAttribute('aria-label', name); D.play.title = name; }
  const marks = E.markers;
  showIf(D.prevKill, marks.length > 0);
  showIf(D.nextKill, marks.length > 0);
  if (marks.length) {
    D.prevKill.disabled = prevMarker(marks, t) === null;
    D.nextKill.disabled = nextMarker(marks, t) === null;
  }
  paintTexts(o, sw, sh);
}

// Every text keeps its element while it exists, hidden outside its time: an element made or shown
// again during playback would have to be measured, forcing a layout in the middle of a frame.
function paintTexts(o, sw, sh) {
  const live = new Set();
  for (const t of E.texts) {
    live.add(t.id);
    const inTime = o >= t.start && o <= t.end;
    const picked = t.id === E.textSel;
    let el = E.textEls.get(t.id);
    if (!el) {
      el = h('div', { class: 'ce-tx', 'data-id': t.id });
      E.textEls.set(t.id, el);
      D.texts.append(el);
    }
    const lyric = t.style === 'lyric';
    const cls = `ce-tx${lyric ? ' tx-lyric' : ''}${picked ? ' on' : ''}${picked && !inTime ? ' ghost' : ''}${inTime || picked ? '' : ' off'}`;
    if (el.className !== cls) el.className = cls;
    setTextIf(el, t.text);
    const fs = `${Math.max(8, t.size * sh)}px`;
    if (el.style.fontSize !== fs) el.style.fontSize = fs;
    // Measured only when what sizes it changed, never on every frame.
    const sizeSig = `${t.text}|${fs}|${lyric}`;
    if (el.sizeSig !== sizeSig) {
      el.sizeSig = sizeSig;
      el.boxW = el.offsetWidth;
      el.boxH = el.offsetHeight;
    }
    if (!inTime && !picked) continue;
    const left = `${Math.round(t.x * Math.max(0, sw - el.boxW))}px`;
    const top = `${Math.round(t.y * Math.max(0, sh - el.boxH))}px`;
    if (el.style.left !== left) el.style.left = left;
    if (el.style.top !== top) el.style.top = top;
    let transform = '';
    let opacity = '';
    if (inTime && !picked && t.anim && t.anim !== 'none') {
      const a = textAnimStyle(t.anim, o - t.start, t.end - t.start, sw, sh);
      transform = a.transform;
      opacity = String(a.opacity);
    }
    if (el.style.transform !== transform) el.style.transform = transform;
    if (el.style.opacity !== opacity) el.style.opacity = opacity;
  }
  for (const [id, el] of E.textEls) {
    if (!live.has(id)) { el.remove(); E.textEls.delete(id); }
  }
  const f = E.effects.find((x) => x.id === E.fxSel);
  const dot = f && (f.kind === 'zoom' || f.kind === 'punch');
  showIf(D.dot, !!dot);
  if (dot) { D.dot.style.left = `${(f.x * 100).toFixed(2)}%`; D.dot.style.top = `${(f.y * 100).toFixed(2)}%`; }
}

// ---- the effects strip ---------------------------------------------------------------------------

function paintFxStrip() {
  const on = E.effects.length > 0 || E.tool === 'effects';
  showIf(D.fxStrip, on);
  if (!on) return;
  const len = outLen();
  const sig = JSON.stringify([len, E.fxSel, E.effects]);
  if (D.fxStrip.dataset.sig === sig) return;
  D.fxStrip.dataset.sig = sig;
  const kids = E.effects.map((f) => {
    const def = FX_BY_ID[f.kind];
    const w = Math.max(0.05, f.end - f.start);
    return h('div', {
      class: `ce-pill tone-${def ? def.tone : 'x'}${f.id === E.fxSel ? ' on' : ''}`,
      'data-id': f.id,
      title: `${def ? def.label : f.kind} · ${fmt(f.start)}–${fmt(f.end)}`,
      style: null,
    }, def ? def.label : f.kind);
  });
  D.fxHead = h('div', { class: 'ce-fx-head' });
  D.fxStrip.replaceChildren(...kids, D.fxHead);
  kids.forEach((k, i) => {
    const f = E.effects[i];
    k.style.left = `${len > 0 ? ((f.start / len) * 100).toFixed(3) : 0}%`;
    k.style.width = `${len > 0 ? ((Math.max(0.05, f.end - f.start) / len) * 100).toFixed(3) : 0}%`;
  });
}

function fxStripDown(e) {
  if (!E || E.busy) return;
  const box = D.fxStrip.getBoundingClientRect();
  const len = outLen();
  const at = (x) => clamp((x - box.left) / (box.width || 1), 0, 1) * len;
  const pill = e.target.closest('.ce-pill');
  if (!pill) { seekOut(at(e.clientX)); return; }
  const f0 = E.effects.find((f) => f.id === pill.dataset.id);
  if (!f0) return;
  E.fxSel = f0.id;
  E.tool = 'effects';
  begin();
  const pb = pill.getBoundingClientRect();
  const mode = e.clientX - pb.left <= 6 ? 'l' : pb.right - e.clientX <= 6 ? 'r' : 'move';
  const x0 = e.clientX;
  const { start: s0, end: e0 } = f0;
  let moved = false;
  D.fxStrip.setPointerCapture?.(e.pointerId);
  paint();
  const move = (ev) => {
    if (!moved && Math.abs(ev.clientX - x0) < 3) return;
    moved = true;
    const d = ((ev.clientX - x0) / (box.width || 1)) * len;
    const f = E.effects.find((x) => x.id === f0.id);
    if (!f) return;
    if (mode === 'l') f.start = clamp(s0 + d, 0, f.end - 0.05);
    else if (mode === 'r') f.end = clamp(e0 + d, f.start + 0.05, len);
    else { const l = e0 - s0; f.start = clamp(s0 + d, 0, Math.max(0, len - l)); f.end = f.start + l; }
    E.dirty = true;
    paint();
  };
  const up = () => {
    D.fxStrip.removeEventListener('pointermove', move);
    D.fxStrip.removeEventListener('pointerup', up);
    D.fxStrip.removeEventListener('pointercancel', up);
    commit();
    if (!moved) seekOut(f0.start);
    paint();
  };
  D.fxStrip.addEventListener('pointermove', move);
  D.fxStrip.addEventListener('pointerup', up);
  D.fxStrip.addEventListener('pointercancel', up);
}

// ---- the tool panels -----------------------------------------------------------------------------

const TOOL_TITLES = { speed: 'Speed', effects: 'Effects', text: 'Text', frame: 'Format', look: 'Look', audio: 'Audio' };

function openTool(tool) {
  if (!E || E.busy) return;
  E.tool = tool;
  if (tool === 'speed') {
    const p = E.segs[E.sel];
    E.speedMode = p && hasRamp(p) ? 'curve' : 'normal';
  }
  paint();
}

function closeTool() {
  if (!E) return;
  E.tool = null;
  paint();
}

function choice(label, sub, on, onClick, { icon = null, ...more } = {}) {
  return h('button', { class: `ce-choice${on ? ' on' : ''}`, 'aria-pressed': on ? 'true' : 'false', on: { click: onClick }, ...more },
    icon, h('span', { class: 'ce-choice-l', text: label }), sub ? h('span', { class: 'ce-choice-s', text: sub }) : null);
}

// A slider that changes the edit live and commits one undo step when let go.
function slider(min, max, step, value, onInput, label) {
  const input = h('input', { type: 'range', min, max, step, 'aria-label': label });
  input.value = String(value);
  input.addEventListener('pointerdown', () => begin());
  input.addEventListener('keydown', () => begin());
  input.addEventListener('input', () => { begin(); onInput(Number(input.value)); E.dirty = true; panelShowsNow(); paintLive(); });
  input.addEventListener('change', () => { commit(); paint(); });
  return input;
}

// What a slider or typing changes, without rebuilding the panel that holds the focus.
function paintLive() {
  paintReadout();
  paintVideo();
  D.fxStrip.dataset.sig = '';
  paintFxStrip();
  for (const fn of E.liveLabels) fn();
  paintHead();
}

// The panel is built again whenever a value it shows differs from what it was built with (an undo
// puts back words, a volume or a crop), except for what its own slider or field just wrote.
function panelSig() {
  return JSON.stringify([E.tool, E.speedMode, E.sel, E.fxSel, E.textSel, E.busy, snapshot()]);
}
const panelShowsNow = () => { if (E.tool) D.panelBody.dataset.sig = panelSig(); };

function paintPanel() {
  if (!E.tool) { D.panelBody.dataset.sig = ''; return; }
  const sig = panelSig();
  if (D.panelBody.dataset.sig === sig) return;
  D.panelBody.dataset.sig = sig;
  setTextIf(D.panelTitle, TOOL_TITLES[E.tool]);
  E.liveLabels = [];
  const build = { speed: speedPanel, effects: effectsPanel, text: textPanel, frame: framePanel, look: lookPanel, audio: audioPanel }[E.tool];
  D.panelBody.replaceChildren(...build());
}

function killFraction(p) {
  const k = (E.info.kills || []).find((t) => t >= p.start && t <= p.end);
  return k === undefined ? undefined : (k - p.start) / (p.end - p.start);
}

function speedPanel() {
  const p = E.segs[E.sel];
  if (!p) return [];
  const len = segLen(p);
  const sub = E.segs.length > 1 ? `Piece ${E.sel + 1} of ${E.segs.length} · ${fmt(len)} in the edit` : `The whole clip · ${fmt(len)}`;
  const modes = h('div', { class: 'ce-row' },
    choice('Normal', null, E.speedMode === 'normal', () => { E.speedMode = 'normal'; paint(); }),
    choice('Curve', null, E.speedMode === 'curve', () => { E.speedMode = 'curve'; paint(); }));
  const out = [h('p', { class: 'ce-sub', text: sub }), modes];
  const setPiece = (fn) => change(() => { const q = { ...E.segs[E.sel] }; fn(q); E.segs = E.segs.map((x, i) => (i === E.sel ? q : x)); });
  if (E.speedMode === 'curve') {
    const kill = killFraction(p);
    const name = curveName(hasRamp(p) ? p.ramp : [], kill);
    const presets = h('div', { class: 'ce-row wrap' },
      choice('None', 'normal speed', name === 'none', () => setPiece((q) => { delete q.ramp; q.speed = 1; })),
      ...CURVES.map((c) => choice(c.label, c.sub, name === c.id, () => {
        setPiece((q) => { q.ramp = presetRamp(c.id, kill); q.speed = 1; q.smooth = q.smooth || 'blend'; });
        E.speedMode = 'curve';
        seekSrc(E.segs[E.sel].start);
      }, { icon: curveIcon(c.id), 'data-curve': c.id })),
      name === 'custom' ? choice('Custom', 'your own', true, () => {}, { disabled: true }) : null);
    const lenLine = h('p', { class: 'ce-note mono' });
    const sayLen = () => { const q = E.segs[E.sel]; if (q) setTextIf(lenLine, `${fmt(q.end - q.start)} of clip → ${fmt(segLen(q))} in the edit`); };
    sayLen();
    E.liveLabels.push(sayLen);
    const smooth = h('div', { class: 'ce-row' }, h('span', { class: 'ce-label', text: 'Slow-mo' }),
      choice('Plain', null, !p.smooth, () => setPiece((q) => { delete q.smooth; }), { title: 'Repeats frames: fastest to save, can stutter' }),
      choice('Smooth', null, p.smooth === 'blend', () => setPiece((q) => { q.smooth = 'blend'; }), { title: 'Blends neighbouring frames, and blurs the fast parts: smooth, quick to save' }),
      choice('Optical flow', null, p.smooth === 'flow', () => setPiece((q) => { q.smooth = 'flow'; }), { title: 'Optical flow: invents the frames in between. The smoothest, and many times slower to save' }));
    const hint = kill !== undefined
      ? 'The diamonds under the graph are your kills — the slow part of a preset goes on the first one.'
      : 'Double-click the graph to add a point. Drag points up to speed up, down to slow down.';
    out.push(presets, D.graph, lenLine, smooth, h('p', { class: 'ce-note', text: hint }));
    requestAnimationFrame(() => graph.paint());
  } else {
    out.push(h('div', { class: 'ce-row' }, ...SPEEDS.map((s) => choice(`${s}×`, null, !hasRamp(p) && p.speed === s,
      () => setPiece((q) => { delete q.ramp; q.speed = s; }), { 'data-speed': s }))));
  }
  return out;
}

function addEffect(kind) {
  const def = FX_BY_ID[kind];
  if (def.place === 'whole') {
    const have = E.effects.find((f) => f.kind === kind);
    if (have) { E.fxSel = have.id; paint(); return; }
  }
  change(() => {
    const f = newEffect(kind, outNow(), outLen(), `f_${++E.counter}`);
    E.effects = [...E.effects, f].sort((a, b) => a.start - b.start);
    E.fxSel = f.id;
  });
}

function effectsPanel() {
  const tiles = h('div', { class: 'ce-tiles' }, ...EFFECTS.map((d) => h('button', {
    class: `ce-tile tone-${d.tone}`, title: `${d.hint} Adds it at the playhead.`, 'data-fx': d.id, on: { click: () => addEffect(d.id) },
  }, fxIcon(d.icon), h('span', { text: d.label }))));
  const out = [h('p', { class: 'ce-sub', text: 'Click one to add it at the playhead. It goes on the strip under the filmstrip; drag it there to move it, an end to make it longer.' }), tiles];
  const f = E.effects.find((x) => x.id === E.fxSel);
  if (!f) {
    out.push(h('p', { class: 'ce-note', text: 'Nothing picked. Add an effect, or click one on the strip to change it.' }));
    return out;
  }
  const def = FX_BY_ID[f.kind];
  const edit = (fn) => change(() => { E.effects = E.effects.map((x) => (x.id === f.id ? fn({ ...x }) : x)); });
  const strength = h('span', { class: 'ce-label' });
  const say = () => { const g = E.effects.find((x) => x.id === f.id); if (g) setTextIf(strength, `Strength · ${Math.round(g.amount * 100)}%`); };
  say();
  E.liveLabels.push(say);
  out.push(h('div', { class: 'ce-picked' },
    h('b', { text: def ? def.label : f.kind }),
    h('span', { class: 'mono', text: `${fmt(f.start)} → ${fmt(f.end)}` }),
    h('p', { class: 'ce-note', text: `${def ? def.hint : ''}${f.kind === 'zoom' || f.kind === 'punch' ? ' Click the video to set where it zooms.' : ''}` }),
    h('label', { class: 'ce-slider' }, strength, slider(0, 100, 5, Math.round(f.amount * 100), (v) => {
      const g = E.effects.find((x) => x.id === f.id);
      if (g) g.amount = v / 100;
    }, 'Strength')),
    h('div', { class: 'ce-row' },
      h('button', { class: 'btn sm', text: 'Start here', on: { click: () => edit((x) => ({ ...x, start: Math.max(0, Math.min(outNow(), x.end - 0.05)) })) } }),
      h('button', { class: 'btn sm', text: 'End here', on: { click: () => edit((x) => ({ ...x, end: Math.min(outLen(), Math.max(outNow(), x.start + 0.05)) })) } }),
      h('button', { class: 'btn sm danger', text: 'Remove', on: { click: () => change(() => { E.effects = E.effects.filter((x) => x.id !== f.id); E.fxSel = null; }) } }))));
  return out;
}

function addText(lyric) {
  change(() => {
    const o = outNow();
    const len = outLen();
    const end = Math.min(len, o + (lyric ? 0.9 : 2.5));
    const t = {
      id: ++E.counter, text: lyric ? 'WORD' : 'Your text', start: Math.max(0, Math.min(o, end - (lyric ? 0.3 : 0.5))), end,
      x: 0.5, y: lyric ? 0.45 : 0.12, size: lyric ? 0.24 : 0.07, style: lyric ? 'lyric' : '', anim: lyric ? 'slam' : 'none',
    };
    E.texts = [...E.texts, t];
    E.textSel = t.id;
    E.tool = 'text';
  });
  requestAnimationFrame(() => { const f = byId('ce-text-field'); if (f) { f.focus(); f.select(); } });
}

function textPanel() {
  const t = E.texts.find((x) => x.id === E.textSel);
  const out = [h('div', { class: 'ce-row' },
    h('button', { class: 'btn sm', text: '+ Add text', on: { click: () => addText(false) } }),
    h('button', { class: 'btn sm', text: '+ Lyric word', title: 'One big word that slams in — the lyric look', on: { click: () => addText(true) } }))];
  out.push(h('div', { class: 'ce-row wrap' }, ...E.texts.map((x) => h('button', {
    class: `ce-chip${x.id === E.textSel ? ' on' : ''}`, title: `${fmt(x.start)}–${fmt(x.end)}`, text: x.text.trim() ? x.text : '(empty)',
    on: { click: () => { E.textSel = x.id; seekOut(x.start); paint(); } },
  }))));
  if (t) {
    const field = h('input', { id: 'ce-text-field', type: 'text', maxlength: 80, 'aria-label': 'Text' });
    field.value = t.text;
    field.addEventListener('focus', () => begin());
    field.addEventListener('input', () => {
      begin();
      const g = E.texts.find((x) => x.id === t.id);
      if (g) g.text = field.value.slice(0, 80);
      E.dirty = true;
      panelShowsNow();
      paintHead();
    });
    field.addEventListener('change', () => { commit(); paint(); });
    field.addEventListener('blur', () => { commit(); paint(); });
    const lyric = t.style === 'lyric';
    const edit = (fn) => change(() => { E.texts = E.texts.map((x) => (x.id === t.id ? fn({ ...x }) : x)); });
    out.push(field,
      h('label', { class: 'ce-slider' }, h('span', { class: 'ce-label', text: 'Size' }),
        slider(30, lyric ? 400 : 160, 1, Math.round(t.size * 1000), (v) => {
          const g = E.texts.find((x) => x.id === t.id);
          if (g) g.size = clamp(v / 1000, 0.03, lyric ? 0.4 : 0.16);
        }, 'Size')),
      h('span', { class: 'mono', text: `${fmt(t.start)} → ${fmt(t.end)}` }),
      h('div', { class: 'ce-row' },
        h('button', { class: 'btn sm', text: 'Start here', on: { click: () => edit((x) => ({ ...x, start: Math.max(0, Math.min(outNow(), x.end - 0.3)) })) } }),
        h('button', { class: 'btn sm', text: 'End here', on: { click: () => edit((x) => ({ ...x, end: Math.max(outNow(), x.start + 0.3) })) } }),
        h('button', { class: 'btn sm danger', text: 'Remove', on: { click: () => change(() => { E.texts = E.texts.filter((x) => x.id !== t.id); E.textSel = null; }) } })));
  }
  out.push(h('div', { class: 'ce-row wrap' }, ...TEXT_ANIMS.map((a) => h('button', {
    class: `ce-chip${t && (t.anim || 'none') === a.id ? ' on' : ''}`, text: a.label, disabled: !t, 'data-anim': a.id,
    on: { click: () => change(() => { E.texts = E.texts.map((x) => (x.id === E.textSel ? { ...x, anim: a.id } : x)); }) },
  }))));
  return out;
}

function framePanel() {
  const { width = 0, height = 0 } = E.info || {};
  const note = height > width ? 'Vertical, as now' : height === width ? 'Square, as recorded' : 'Landscape, as recorded';
  const out = [h('div', { class: 'ce-row' },
    choice('Original', note, E.aspect === 'original', () => change(() => { E.aspect = 'original'; })),
    choice('Vertical', 'TikTok · Reels · Shorts', E.aspect === '9:16', () => change(() => { E.aspect = '9:16'; })))];
  if (E.aspect === '9:16' && !(height > width)) {
    out.push(h('label', { class: 'ce-slider' }, h('span', { class: 'ce-label', text: 'What to keep' }),
      slider(0, 100, 1, Math.round(E.cropX * 100), (v) => { E.cropX = v / 100; }, 'What to keep')),
    h('p', { class: 'ce-note', text: 'Slide to keep the part of the screen that matters.' }));
  }
  return out;
}

function lookPanel() {
  const one = E.segs.length < 2;
  const looks = h('div', { class: 'ce-row wrap' }, ...Object.entries(LOOKS).map(([id, label]) => {
    const sw = h('i', { class: 'ce-swatch' });
    sw.style.filter = LOOK_CSS[id] || 'none';
    return choice(label, null, E.look === id, () => change(() => { E.look = id; }), { icon: sw, 'data-look': id });
  }));
  const joins = [['cut', 'Hard cut', null], ['fade', 'Quick fade', '0.3 s'], ...CUT_TRANSITIONS.map((c) => [c.id, c.label, c.sub])];
  const between = h('div', { class: 'ce-row wrap' }, ...joins.map(([id, label, sub]) => choice(label, sub, E.transition === id,
    () => change(() => { E.transition = id; }), { disabled: id !== 'cut' && one, 'data-join': id })));
  return [h('span', { class: 'ce-label', text: 'Colour' }), looks, h('span', { class: 'ce-label', text: 'Between pieces' }), between,
    one ? h('p', { class: 'ce-note', text: 'Split the clip (S) to have cuts between pieces.' }) : null].filter(Boolean);
}

function audioPanel() {
  const silent = !E.info || !E.info.hasAudio;
  const label = h('span', { class: 'ce-label' });
  const note = h('p', { class: 'ce-note' });
  const say = () => {
    const n = Math.round(E.volume * 100);
    setTextIf(label, n === 0 ? 'Muted' : `Game audio · ${n}%`);
    setTextIf(note, silent ? 'This clip was recorded without game audio.' : n > 100 ? 'Above 100% is applied when saved; the preview tops out at 100%.' : '');
  };
  say();
  E.liveLabels.push(say);
  const s = slider(0, 200, 5, Math.round(E.volume * 100), (v) => { E.volume = v / 100; }, 'Game audio');
  s.disabled = silent;
  return [h('label', { class: 'ce-slider' }, label, s), note];
}

// ---- edits ---------------------------------------------------------------------------------------

function doSplit() {
  if (!E || !E.info || E.busy) return;
  const t = srcNow();
  const next = splitAt(E.segs, t);
  if (next === E.segs) return;
  change(() => { E.segs = next; E.sel = pieceAt(next, t); });
}

function doDelete() {
  if (!E || E.segs.length < 2 || E.busy) return;
  change(() => {
    E.segs = removePiece(E.segs, E.sel);
    E.sel = Math.min(E.sel, E.segs.length - 1);
  });
  seekSrc(E.segs[E.sel].start);
}

function doCut() {
  if (!E || !E.range || E.busy) return;
  const { a, b } = E.range;
  const next = cutRange(E.segs, a, b);
  if (!next.length) { showError(CUT_ALL); return; }
  const hi = Math.max(a, b);
  change(() => {
    E.segs = next;
    E.range = null;
    const i = next.findIndex((p) => p.start >= hi);
    E.sel = i < 0 ? 0 : i;
  });
}

function doTighten() {
  if (!E || !E.info || E.busy) return;
  const pieces = tighten(E.info.kills || [], E.info.durationS, { exact: !!E.info.killsExact });
  if (!pieces) return;
  change(() => { E.segs = pieces; E.sel = 0; E.range = null; });
  seekSrc(pieces[0].start);
}

function startOver() {
  if (!E || !E.info || E.busy) return;
  change(() => {
    Object.assign(E, freshEdit(E.info.durationS));
    E.sel = 0; E.textSel = null; E.fxSel = null; E.range = null;
  });
}

function showError(text) {
  setTextIf(D.error, text);
  showIf(D.error, !!text);
}

// ---- preview -------------------------------------------------------------------------------------

function openPreview() {
  if (!E || E.busy || !E.info || E.preview) return;
  D.video.pause();
  const from = Math.max(0, outNow() - 1);
  const pv = { from, pct: 0, path: null, error: null };
  E.preview = pv;
  paintPreview();
  const ed = E;
  ctx.invoke('clips_preview', { file: ed.clip.file, edit: editRecord(ed), from, seconds: PREVIEW_S }).then((path) => {
    if (E !== ed || ed.preview !== pv) return;
    pv.path = path;
    paintPreview();
  }, (err) => {
    if (E !== ed || ed.preview !== pv) return;
    if (isCancelled(err)) { closePreview(); return; }
    pv.error = String(err);
    paintPreview();
  });
}

function paintPreview() {
  const pv = E && E.preview;
  showIf(D.pv, !!pv);
  if (!pv) return;
  const rendering = !pv.path && !pv.error;
  showIf(D.pvBusy, rendering);
  setTextIf(D.pvPct, `${Math.round(pv.pct)}%`);
  D.pvBar.style.width = `${pv.pct}%`;
  showIf(D.pvError, !!pv.error);
  if (pv.error) setTextIf(D.pvError, `Preview failed\n${pv.error}`);
  setTextIf(D.pvTitle, pv.path ? `Preview · ${fmt(pv.from)}–${fmt(pv.from + PREVIEW_S)} · as it saves, at 540p` : '');
  showIf(D.pvVideo, !!pv.path);
  if (pv.path) {
    const src = ctx.mediaUrl(pv.path);
    if (D.pvVideo.getAttribute('src') !== src) {
      D.pvVideo.src = src;
      D.pvVideo.muted = true;
      D.pvVideo.loop = true;
      D.pvVideo.play().catch(() => {});
    }
  }
}

function closePreview() {
  if (!E || !E.preview) return;
  const pv = E.preview;
  E.preview = null;
  if (!pv.path && !pv.error) ctx.invoke('clips_render_cancel', { file: E.clip.file, preview: true }).catch(() => {});
  D.pvVideo.pause();
  D.pvVideo.removeAttribute('src');
  D.pvVideo.load();
  paintPreview();
}

// ---- saving --------------------------------------------------------------------------------------

function setBusyButtons(busy) {
  for (const b of [D.save, D.replace, D.askYes, D.askNo, D.previewBtn]) b.disabled = busy;
  showIf(D.cancel, busy);
}

function askReplace() {
  if (!E || E.busy || !E.info) return;
  setTextIf(D.askBody, E.clip.posted
    ? 'The original clip on this PC is overwritten with this edit, and this cannot be undone. It is already posted on Brenx: the post keeps the version you posted — only the file on this PC changes.'
    : 'The original clip on this PC is overwritten with this edit, and this cannot be undone. Its details (match, round, Keep) stay with it.');
  showIf(D.ask, true);
  paint();
  D.askNo.focus();
}

function hideAsk() {
  showIf(D.ask, false);
  if (E) paint();
}

async function save(replace) {
  if (!E || E.busy || !E.info) return;
  const ed = E;
  hideAsk();
  closePreview();
  ed.busy = true;
  ed.saveWord = replace ? 'Replacing' : 'Saving';
  setBusyButtons(true);
  showError('');
  D.video.pause();
  const at = srcNow();
  // The original is moved aside during the swap: the player must not hold it open.
  if (replace) { D.video.removeAttribute('src'); D.video.load(); }
  setTextIf(D.state, `${ed.saveWord} — rendering on this PC…`);
  paint();
  try {
    const rec = await ctx.invoke('clips_render', { file: ed.clip.file, edit: editRecord(ed), replace });
    if (E !== ed) return;
    ed.busy = false;
    closeNow();
    if (ed.onSaved) ed.onSaved(rec, { replaced: replace });
  } catch (err) {
    if (E !== ed) return;
    ed.busy = false;
    // Not saved after all: the edit is the page's alone again.
    ed.taken = false;
    markUnsaved();
    setBusyButtons(false);
    if (isCancelled(err)) setTextIf(D.state, 'Cancelled — nothing was saved.');
    else { setTextIf(D.state, ''); showError(String(err)); }
    if (replace) {
      D.video.addEventListener('loadedmetadata', () => { if (E === ed) seekSrc(at); }, { once: true });
      D.video.src = versioned(ctx.mediaUrl(ed.clip.file), ed.clip);
      D.video.load();
    }
    paint();
  }
}

function onProgress({ payload }) {
  if (!E) return;
  const pct = payload && Number.isFinite(payload.pct) ? clamp(payload.pct, 0, 100) : null;
  if (pct === null) return;
  if (E.preview && !E.preview.path && !E.preview.error) {
    E.preview.pct = pct;
    paintPreview();
  } else if (E.busy) {
    // The program renders the save: it is the program's now, and lands without this page.
    if (!E.taken) {
      E.taken = true;
      markUnsaved();
    }
    setTextIf(D.state, `${E.saveWord} — ${Math.round(pct)}%`);
  }
}

// ---- opening and closing -------------------------------------------------------------------------

export function openEditor(clip, { onSaved } = {}) {
  if (!ctx) return;
  if (E && E.busy) return;
  if (E) closeNow();
  E = {
    clip, onSaved, info: null, ...freshEdit(0), sel: 0, textSel: null, fxSel: null, range: null,
    undo: [], redo: [], pending: null, busy: false, taken: false, tool: null, speedMode: null,
    preview: null, saveWord: 'Saving', counter: 0, markers: [], textEls: new Map(), liveLabels: [],
  };
  const ed = E;
  let dirty = false;
  Object.defineProperty(ed, 'dirty', {
    enumerable: true,
    get: () => dirty,
    set: (v) => { dirty = !!v; markUnsaved(); },
  });
  setTextIf(D.title, clip && clip.label ? clip.label : 'Clip');
  showError('');
  showIf(D.ask, false);
  setBusyButtons(false);
  setTextIf(D.state, 'Opening…');
  D.texts.replaceChildren();
  D.fxStrip.dataset.sig = '';
  D.panelBody.dataset.sig = '';
  track.setStrip('');
  showIf(D.modal, true);
  D.video.src = versioned(ctx.mediaUrl(clip.file), clip);
  D.video.load();
  paint();
  D.modal.focus();
  ctx.invoke('clips_edit_info', { file: clip.file }).then((info) => {
    if (E !== ed) return;
    ed.info = info;
    ed.segs = [{ start: 0, end: info.durationS, speed: 1 }];
    ed.markers = (info.marks || []).map((m) => ({ ms: Math.round(m.t * 1000), head: !!m.head }));
    if (info.strip) track.setStrip(versioned(ctx.mediaUrl(info.strip), clip));
    else posterStrip(ed);
    setTextIf(D.state, '');
    paint();
    maybeTour(ed);
  }, (err) => {
    if (E !== ed) return;
    setTextIf(D.state, '');
    showError(String(err));
  });
}

// Without a filmstrip the clip's poster is tiled along the track, so it is never a black bar.
async function posterStrip(ed) {
  let url = null;
  try {
    if (ctx.thumbnailUrl) url = await ctx.thumbnailUrl(ed.clip);
    else url = versioned(ctx.mediaUrl(await ctx.invoke('clips_thumbnail', { file: ed.clip.file })), ed.clip);
  } catch { url = null; }
  if (url && E === ed && !ed.info.strip) track.setStrip(url, { tiled: true });
}

function closeNow() {
  if (raf) cancelAnimationFrame(raf);
  raf = 0;
  if (tour && tour.open()) tour.stop();
  D.video.pause();
  D.video.removeAttribute('src');
  D.video.load();
  D.pvVideo.pause();
  D.pvVideo.removeAttribute('src');
  showIf(D.pv, false);
  showIf(D.modal, false);
  E = null;
  markUnsaved();
}

// An edit whose save the program is rendering is not marked: the save lands whether or not this
// page lives to hear of it.
function markUnsaved() {
  const now = !!(E && E.dirty && !E.taken);
  if (now === unsavedMarked) return;
  unsavedMarked = now;
  try {
    if (now) window.localStorage.setItem(UNSAVED_KEY, '1');
    else window.localStorage.removeItem(UNSAVED_KEY);
  } catch { /* nowhere to keep it */ }
}

// Whether this page was loaded again after its web process ended while an edit was not saved.
// A reloaded page keeps the mark until the user has seen the note (lostEditNoteSeen), so a page
// whose process ends again before that says so too; a fresh start forgets it and says nothing.
export function unsavedEditLost() {
  let marked = false;
  const reloaded = (window.__BRENX_ENV__ || {}).reloaded === true;
  try {
    marked = window.localStorage.getItem(UNSAVED_KEY) === '1';
    if (!reloaded) window.localStorage.removeItem(UNSAVED_KEY);
  } catch { /* nowhere it was kept */ }
  return marked && reloaded;
}

// The note of the lost edit was seen: a later reload says nothing of it, unless an edit made
// since is not saved either.
export function lostEditNoteSeen() {
  if (unsavedMarked) return;
  try {
    window.localStorage.removeItem(UNSAVED_KEY);
  } catch { /* nowhere it was kept */ }
}

function requestClose() {
  if (!E || E.busy) return;
  if (E.preview) closePreview();
  if (E.dirty && !window.confirm('Close the editor? This edit has not been saved.')) return;
  closeNow();
}

// ---- the tour ------------------------------------------------------------------------------------

const storage = {
  get() { try { return window.localStorage.getItem(TOUR_KEY) === '1'; } catch { return true; } },
  set() { try { window.localStorage.setItem(TOUR_KEY, '1'); } catch { /* nowhere to keep it */ } },
};

async function tourSeen() {
  try { return (await ctx.invoke('editor_tutorial_seen')) === true; } catch { return storage.get(); }
}

async function maybeTour(ed) {
  if (await tourSeen()) return;
  setTimeout(() => {
    if (E === ed && !ed.busy && !tour.open()) startTour();
  }, 350);
}

function startTour() {
  if (!E || E.busy) return;
  closePreview();
  D.video.pause();
  tour.start();
}

function tourSteps() {
  // Each step shows with the toolbar out: an open panel is closed first.
  const step = (id, title, body) => ({
    target: id ? () => byId(id) : null, title, body, before: () => { if (E && E.tool) closeTool(); },
  });
  return [
    step(null, 'Your clip editor', 'A one-minute tour of the tools that turn a clip into an edit. Skip it any time; the ? up top brings it back.'),
    step('ce-track', 'The timeline', 'This is your clip. Drag across it to select dead space, then Cut. Drag a piece\'s white edge to trim it. S splits at the playhead.'),
    step('ce-tighten', 'Tighten to the kills', 'One click keeps a little around each of your kills and cuts the walking in between.'),
    step('ce-tool-speed', 'Speed and slow-mo', 'A steady speed, or a Curve: fast in, slow-mo on the kill, fast out. Pick Velocity and the slow part lands on your kill.'),
    step('ce-tool-effects', 'Effects', 'Punch zoom, shake, RGB split, flash, glitch, glow. Each goes on at the playhead; drag it along the strip under the timeline.'),
    step('ce-tool-text', 'Text', 'Captions, or one big Lyric word that slams, pops or glitches in.'),
    step('ce-tool-look', 'Look and transitions', 'Colour grades, and what happens between pieces: hard cut, fade, or a whip, zoom, flash or glitch cut.'),
    step('ce-tool-frame', 'Vertical', 'Format, then Vertical, crops to 9:16 for TikTok, Reels and Shorts. Slide to keep what matters in frame.'),
    step('ce-saves', 'Preview and save', 'Preview renders six seconds with every effect, exactly as it will look. Save as new clip keeps your original; post it from Clips.'),
  ];
}

async function markTourSeen() {
  try { await ctx.invoke('set_editor_tutorial_seen', { seen: true }); } catch { storage.set(); }
}

// ---- keyboard and pointer on the stage -----------------------------------------------------------

function inField(e) {
  const t = e.target;
  return t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
}

function onKey(e) {
  if (!E || D.modal.classList.contains('hidden') || (tour && tour.open())) return;
  if (!D.ask.classList.contains('hidden')) {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); hideAsk(); }
    return;
  }
  if (inField(e)) return;
  if (D.graph.contains(e.target) && e.key !== 'Escape' && e.key !== ' ') return;
  const ctrl = e.ctrlKey || e.metaKey;
  const k = e.key;
  let done = true;
  if (k === 'Escape') {
    if (E.preview) closePreview();
    else if (E.tool) closeTool();
    else requestClose();
  } else if (ctrl && (k === 'z' || k === 'Z')) { if (e.shiftKey) redo(); else undo(); }
  else if (ctrl && (k === 'y' || k === 'Y')) redo();
  else if (ctrl) done = false;
  else if (k === ' ') togglePlay();
  else if (k === 's' || k === 'S') doSplit();
  else if (k === 'Delete' || k === 'Backspace') {
    if (E.tool === 'effects' && E.fxSel) change(() => { E.effects = E.effects.filter((f) => f.id !== E.fxSel); E.fxSel = null; });
    else if (E.range) doCut();
    else doDelete();
  } else if (k === 'ArrowLeft' || k === 'ArrowRight') {
    seekSrc(srcNow() + (k === 'ArrowLeft' ? -1 : 1) * (e.shiftKey ? 1 : 0.1));
  } else done = false;
  if (done) { e.preventDefault(); e.stopPropagation(); }
}

function stageDown(e) {
  if (!E || E.busy || !E.info) return;
  const [sw, sh] = stageSize();
  const box = D.stage.getBoundingClientRect();
  const el = e.target.closest('.ce-tx');
  if (el) {
    const t = E.texts.find((x) => String(x.id) === el.dataset.id);
    if (!t) return;
    E.textSel = t.id;
    E.tool = 'text';
    begin();
    paint();
    const ox = e.clientX - el.getBoundingClientRect().left;
    const oy = e.clientY - el.getBoundingClientRect().top;
    D.stage.setPointerCapture?.(e.pointerId);
    const move = (ev) => {
      const g = E.texts.find((x) => x.id === t.id);
      if (!g) return;
      const node = E.textEls.get(t.id);
      const fw = Math.max(1, sw - (node ? node.boxW : 0));
      const fh = Math.max(1, sh - (node ? node.boxH : 0));
      g.x = clamp((ev.clientX - box.left - ox) / fw, 0, 1);
      g.y = clamp((ev.clientY - box.top - oy) / fh, 0, 1);
      E.dirty = true;
      paintHead();
    };
    const up = () => {
      D.stage.removeEventListener('pointermove', move);
      D.stage.removeEventListener('pointerup', up);
      commit();
      paint();
    };
    D.stage.addEventListener('pointermove', move);
    D.stage.addEventListener('pointerup', up);
    return;
  }
  const f = E.effects.find((x) => x.id === E.fxSel);
  if (f && (f.kind === 'zoom' || f.kind === 'punch')) {
    const x = clamp((e.clientX - box.left) / (box.width || 1), 0, 1);
    const y = clamp((e.clientY - box.top) / (box.height || 1), 0, 1);
    change(() => { E.effects = E.effects.map((g) => (g.id === f.id ? { ...g, x, y } : g)); });
  }
}

// ---- start-up ------------------------------------------------------------------------------------

export function initEditor({ invoke, mediaUrl, thumbnailUrl } = {}) {
  ctx = { invoke, mediaUrl, thumbnailUrl };
  const ids = {
    modal: 'clip-editor-modal', title: 'ce-title', readout: 'ce-readout', state: 'ce-state', error: 'ce-error',
    undo: 'ce-undo', redo: 'ce-redo', startOver: 'ce-start-over', help: 'ce-help', previewBtn: 'ce-preview-btn',
    replace: 'ce-replace', save: 'ce-save', cancel: 'ce-cancel', close: 'ce-close', area: 'ce-stage-area',
    stage: 'ce-stage', video: 'ce-video', texts: 'ce-texts', overlay: 'ce-overlay', dot: 'ce-dot', pv: 'ce-preview',
    pvTitle: 'ce-pv-title', pvClose: 'ce-pv-close', pvBusy: 'ce-pv-busy', pvPct: 'ce-pv-pct', pvBar: 'ce-pv-bar',
    pvError: 'ce-pv-error', pvVideo: 'ce-pv-video', prevKill: 'ce-prev-kill', play: 'ce-play', nextKill: 'ce-next-kill',
    time: 'ce-time', split: 'ce-split', del: 'ce-delete', cut: 'ce-cut', cutLen: 'ce-cut-len', tighten: 'ce-tighten',
    track: 'ce-track', fxStrip: 'ce-fxstrip', toolbar: 'ce-toolbar', panel: 'ce-panel', panelTitle: 'ce-panel-title',
    panelDone: 'ce-panel-done', panelBody: 'ce-panel-body', ask: 'ce-ask', askBody: 'ce-ask-body', askNo: 'ce-ask-no',
    askYes: 'ce-ask-yes',
  };
  D = Object.fromEntries(Object.entries(ids).map(([k, id]) => [k, byId(id)]));
  if (!D.modal) return;
  D.graph = h('div', { class: 'ce-graph' });

  track = trimTrack(D.track, {
    get: () => (E ? {
      segs: E.segs, sel: E.sel, range: E.range, duration: duration(),
      kills: E.info ? E.info.kills || [] : [], marks: E.info ? E.info.marks || [] : [],
    } : { segs: [], sel: -1, range: null, duration: 0, kills: [], marks: [] }),
    set: (patch) => { if (E) Object.assign(E, patch); },
    begin, end: commit,
    seek: seekSrc,
    changed: () => paint(),
  });

  graph = curveEditor(D.graph, {
    get: () => {
      const p = E && E.segs[E.sel];
      if (!p) return { ramp: [], span: 1, kills: [], head: null };
      const span = p.end - p.start;
      const t = srcNow();
      return {
        ramp: hasRamp(p) ? p.ramp : [], span,
        kills: (E.info.kills || []).filter((k) => k >= p.start && k <= p.end).map((k) => (k - p.start) / span),
        head: t >= p.start && t <= p.end ? (t - p.start) / span : null,
      };
    },
    set: (points) => {
      const p = { ...E.segs[E.sel] };
      const ramp = cleanRamp(points);
      if (ramp.length) { p.ramp = ramp; p.speed = 1; p.smooth = p.smooth || 'blend'; } else { delete p.ramp; p.speed = 1; }
      E.segs = E.segs.map((x, i) => (i === E.sel ? p : x));
      E.dirty = true;
      track.paint();
      for (const fn of E.liveLabels) fn();
      paintReadout();
    },
    begin, end: () => { commit(); paint(); },
    seek: (f) => { const p = E.segs[E.sel]; if (p) seekSrc(p.start + f * (p.end - p.start)); },
  });

  tour = createTour({
    host: D.modal,
    steps: tourSteps(),
    onEnd: () => { markTourSeen(); },
  });

  const click = (el, fn) => el.addEventListener('click', fn);
  click(D.undo, undo);
  click(D.redo, redo);
  click(D.startOver, startOver);
  click(D.help, startTour);
  click(D.previewBtn, openPreview);
  click(D.pvClose, closePreview);
  click(D.save, () => save(false));
  click(D.replace, askReplace);
  click(D.askNo, hideAsk);
  click(D.askYes, () => save(true));
  // The save of this clip, not a render of another clip asked later nor this clip's preview.
  click(D.cancel, () => { if (E) ctx.invoke('clips_render_cancel', { file: E.clip.file }).catch(() => {}); });
  click(D.close, requestClose);
  click(D.play, togglePlay);
  click(D.split, doSplit);
  click(D.del, doDelete);
  click(D.cut, doCut);
  click(D.tighten, doTighten);
  click(D.prevKill, () => { const i = prevMarker(E.markers, srcNow()); if (i !== null) seekSrc(jumpTarget(E.markers[i])); });
  click(D.nextKill, () => { const i = nextMarker(E.markers, srcNow()); if (i !== null) seekSrc(jumpTarget(E.markers[i])); });
  click(D.panelDone, closeTool);
  for (const b of D.toolbar.querySelectorAll('[data-tool]')) click(b, () => openTool(b.dataset.tool));
  D.fxStrip.addEventListener('pointerdown', fxStripDown);
  D.stage.addEventListener('pointerdown', stageDown);
  for (const ev of ['play', 'pause', 'seeked', 'loadedmetadata']) D.video.addEventListener(ev, () => { if (E) { paintHead(); if (ev === 'play') loop(); } });
  document.addEventListener('keydown', onKey, true);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => { if (E) paint(); }).observe(D.area);
  const shell = window.__BRENX__;
  if (shell && shell.event) shell.event.listen('clips-render-progress', onProgress);
}

// For the page tests and the benchmark: the open edit's state, read-only.
export function editorState() {
  if (!E) return null;
  return JSON.parse(JSON.stringify({
    segs: E.segs, texts: E.texts, effects: E.effects, transition: E.transition, look: E.look, aspect: E.aspect,
    sel: E.sel, range: E.range, undo: E.undo.length, redo: E.redo.length, dirty: E.dirty, busy: E.busy, tool: E.tool,
    record: editRecord(E),
  }));
}
