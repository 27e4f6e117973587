// The workspace's layer and stage: the grid of top bar, banner, notice, stage, transport, timeline,
// toolbar and panel (the stage's row takes what the others leave, the stage fitted into it), and the
// live preview on two video elements (the idle one preloads the next piece) with texts, effects and
// the aspect frame drawn over it.
import { button, clamp, h, stringOr } from './dom.js';
import { applyPreview, fxAt, LOOK_CSS, segOutAt, segRateAt, textAnimStyle } from './fx.js';
import { localMediaUrl } from './library.js';
import { aspectFrame, ASPECTS, fitZoom, itemAt, pieceAtOutput } from './studio-layout.js';
import { fitStage } from './timeline.js';
import {
  parts, begin, change, clipOf, D, end, P, px, redo, seek, setElements, sizes, total, undo, W,
} from './studio-ws-core.js';
import { music } from './studio-ws-music.js';
import { onTimelinePointer, onWheel, paintHead, paintTimeline, zoom } from './studio-ws-timeline.js';

const TOOLS = [
  ['trim', 'Trim'], ['speed', 'Speed'], ['effects', 'Effects'], ['text', 'Text'], ['audio', 'Audio'],
  ['transition', 'Transition'], ['format', 'Format'], ['template', 'Template'], ['branding', 'Branding'],
];
export function buildLayer() {
  const root = h('div', 'sw');
  root.id = 'sw';
  root.setAttribute('role', 'dialog');
  root.setAttribute('aria-label', 'Clip Studio workspace');
  const name = h('input', 'sw-name');
  name.id = 'sw-name';
  name.maxLength = 80;
  name.value = P.name;
  name.setAttribute('aria-label', 'Project name');
  name.addEventListener('focus', () => begin());
  name.addEventListener('input', () => { P.name = name.value; });
  name.addEventListener('change', () => end());
  name.addEventListener('blur', () => end());
  const aspects = h('div', 'sw-seg');
  for (const [a, label] of ASPECTS) {
    const b = button('sw-asp', a, () => change(() => { P.aspect = a; }), label);
    b.dataset.aspect = a;
    aspects.append(b);
  }
  const save = h('span', 'sw-save', '');
  save.id = 'sw-save';
  save.setAttribute('aria-live', 'polite');
  const smooth = h('span', 'sw-smooth', '');
  smooth.id = 'sw-smooth';
  const top = h('header', 'sw-top',
    button('btn sm', 'Back', () => parts.back()), name, aspects,
    button('btn sm', 'Undo', () => undo(), 'Undo (Ctrl+Z)'), button('btn sm', 'Redo', () => redo(), 'Redo (Ctrl+Shift+Z)'),
    button('btn sm', 'Delete', () => parts.deleteSelected(), 'Delete the selection'),
    smooth, save,
    button('btn sm', 'Preview', () => W.renders.preview()),
    button('btn primary sm', 'Export', () => W.renders.openExport()));
  top.querySelectorAll('button')[0].id = 'sw-back';
  const btns = top.querySelectorAll('button');
  btns[btns.length - 5].id = 'sw-undo';
  btns[btns.length - 4].id = 'sw-redo';
  btns[btns.length - 3].id = 'sw-delete';
  btns[btns.length - 2].id = 'sw-preview';
  btns[btns.length - 1].id = 'sw-export';

  const bannerBox = h('div', 'sw-banner hidden');
  bannerBox.id = 'sw-banner';
  const noticeBox = h('div', 'sw-notice hidden');
  noticeBox.id = 'sw-notice';
  noticeBox.setAttribute('role', 'status');

  const vids = [0, 1].map((i) => {
    const v = document.createElement('video');
    v.className = 'sw-v';
    v.id = `sw-v${i}`;
    v.playsInline = true;
    v.preload = 'auto';
    return v;
  });
  const smoothVid = document.createElement('video');
  smoothVid.className = 'sw-vs';
  smoothVid.id = 'sw-vs';
  smoothVid.preload = 'auto';
  const texts = h('div', 'sw-texts');
  const overlay = h('div', 'ce-overlay sw-ov');
  const dip = h('div', 'sw-dip');
  const frame = h('div', 'sw-frame');
  frame.id = 'sw-frame';
  const gap = h('div', 'sw-gap hidden', h('strong', null, 'Clip deleted'),
    h('span', null, 'This clip is no longer on this PC. Remove it from the timeline to export.'));
  gap.id = 'sw-gap';
  const wm = h('div', 'sw-wm hidden', 'Brenx');
  const stage = h('div', 'sw-stage', ...vids, smoothVid, dip, overlay, texts, frame, wm, gap);
  stage.id = 'sw-stage';
  stage.addEventListener('pointerdown', onStagePointer);
  const area = h('div', 'sw-area', stage);
  const dock = h('aside', 'sw-dock hidden');
  dock.id = 'sw-dock';
  const playBtn = button('btn sm sw-play', 'Play', () => (W.playing ? pause() : play()));
  playBtn.id = 'sw-play';
  const time = h('span', 'sw-time', '');
  time.id = 'sw-time';
  const transport = h('div', 'sw-transport', playBtn, time,
    button('btn sm', '−', () => zoom(false), 'Zoom out'), button('btn sm', 'Fit', () => { W.pps = fitZoom(tl.clientWidth, total()); paintTimeline(); }),
    button('btn sm', '+', () => zoom(true), 'Zoom in'));
  const strip = h('div', 'sw-strip');
  const head = h('div', 'sw-head');
  const tl = h('div', 'sw-tl', strip, head);
  tl.id = 'sw-tl';
  tl.addEventListener('pointerdown', onTimelinePointer);
  tl.addEventListener('wheel', onWheel, { passive: false });
  const tools = h('nav', 'sw-tools');
  for (const [id, label] of TOOLS) {
    const b = button('sw-tool', label, () => parts.openTool(W.tool === id ? null : id));
    b.dataset.tool = id;
    tools.append(b);
  }
  const panel = h('section', 'sw-panel hidden');
  panel.id = 'sw-panel';
  const layer = h('div', 'sw-layer');
  layer.id = 'sw-layer';
  root.append(top, bannerBox, noticeBox, h('div', 'sw-main', area, dock), transport, tl, tools, panel, layer);
  // Over the studio tab's pane, so the tabs stay in reach; a page without the tab gets it whole.
  (document.getElementById('pane-studio') || document.body).append(root);
  setElements({
    root, name, save, smooth, aspects, banner: bannerBox, noticeBox, vids, smoothVid, texts, overlay, dip, frame, gap, wm,
    stage, area, dock, play: playBtn, time, tl, strip, head, tools, panel, layer, textEls: new Map(),
  });
  for (const v of vids) v.addEventListener('error', () => {});
  D.graph = h('div', 'ce-graph sw-graph');
  paintBanner();
  fitStage(area, stage, 16 / 9);
  // The stage is sized from its area here, so it is not watched itself: its own resize would
  // repaint everything a second time.
  D.ro = new ResizeObserver(() => {
    if (!W) return;
    fitStage(D.area, D.stage, 16 / 9);
    D.size = null;
    paintTimeline();
    paintStage(W.o);
  });
  for (const el of [area, tl]) D.ro.observe(el);
}

function paintBanner() {
  const b = W.banner;
  D.banner.classList.toggle('hidden', !b);
  if (!b) return;
  // Auto Montage's banner comes built, with its own buttons.
  if (b instanceof Node) { D.banner.replaceChildren(b); return; }
  const words = typeof b === 'string' ? b : stringOr(b.text);
  D.banner.replaceChildren(h('span', null, words), button('link', 'Keep editing', () => { W.banner = null; paintBanner(); }));
}

function fileSrc(it) {
  const clip = clipOf(it);
  return clip ? localMediaUrl(clip.file) : '';
}

// The element for this file: the one that holds it, else the idle one, loaded at the source second.
function elementFor(file, src) {
  const [a, b] = D.vids;
  if (a.dataset.file === file) return a;
  if (b.dataset.file === file) return b;
  const idle = D.vids[0] === D.vids[W.act || 0] ? b : a;
  idle.dataset.file = file;
  idle.src = src;
  return idle;
}

export function showFrame(force) {
  if (!W) return;
  const smooth = W.renders.smoothVideo();
  D.stage.classList.toggle('smooth', !!smooth);
  if (smooth) {
    if (force && Math.abs(smooth.currentTime - W.o) > 0.05) smooth.currentTime = W.o;
    paintStage(W.o);
    return;
  }
  const at = pieceAtOutput(W.lay, W.o);
  const row = at ? W.lay.items[at.item] : null;
  D.root.dataset.item = row ? String(at.item) : '';
  if (!row || row.missing || !at.piece) {
    D.gap.classList.toggle('hidden', !row || !row.missing);
    for (const v of D.vids) { v.classList.remove('on'); if (!v.paused) v.pause(); }
    paintStage(W.o);
    return;
  }
  D.gap.classList.add('hidden');
  const v = elementFor(row.item.file, fileSrc(row.item));
  const k = D.vids.indexOf(v);
  if (W.act !== k) {
    W.act = k;
    for (const x of D.vids) x.classList.toggle('on', x === v);
    D.vids[1 - k].pause();
    force = true;
  } else if (!v.classList.contains('on')) v.classList.add('on');
  if (force || Math.abs(v.currentTime - at.src) > 0.3) {
    if (!v.seeking || force) v.currentTime = at.src;
  }
  setRate(v, segRateAt(at.piece.seg, at.src));
  const vol = clamp(P.audio.gameVolume, 0, 1);
  if (v.volume !== vol) v.volume = vol;
  if (v.muted !== vol <= 0.001) v.muted = vol <= 0.001;
  if (W.playing && v.paused) v.play().catch(() => {});
  if (!W.playing && !v.paused) v.pause();
  preloadNext(at);
  paintStage(W.o);
}

// Asked only when it changes: each setting costs the media element work, even the same rate.
function setRate(v, rate) {
  if (v.playbackRate !== rate) v.playbackRate = rate;
}

// The idle element loads the next piece's file at its start. Loading a file is slow work of the
// media element, so it runs after the frame that crossed into a piece rather than inside it.
function preloadNext(at) {
  const row = W.lay.items[at.item];
  const last = at.piece.index === row.pieces.length - 1;
  const next = last ? W.lay.items[at.item + 1] : null;
  if (!next || next.missing || !next.pieces.length || next.item.file === row.item.file) return;
  if (D.vids[1 - W.act].dataset.file === next.item.file || W.preloading === next.item.file) return;
  W.preloading = next.item.file;
  const w = W;
  setTimeout(() => {
    if (w.closed || w.preloading !== next.item.file) return;
    w.preloading = '';
    const idle = D.vids[1 - w.act];
    if (idle.dataset.file === next.item.file || D.vids[w.act].dataset.file === next.item.file) return;
    idle.dataset.file = next.item.file;
    idle.src = fileSrc(next.item);
    idle.currentTime = next.pieces[0].seg.start;
  }, 0);
}

export function play() {
  if (!W || !W.lay.items.length) return;
  if (W.o >= total() - 0.02) W.o = 0;
  W.playing = true;
  W.live = false;
  W.lastTs = 0;
  D.play.textContent = 'Pause';
  D.root.classList.add('playing');
  showFrame(true);
  W.renders.play();
  music.sync(true);
  cancelAnimationFrame(W.frame);
  W.frame = requestAnimationFrame(tick);
}

export function pause() {
  if (!W) return;
  W.playing = false;
  cancelAnimationFrame(W.frame);
  D.play.textContent = 'Play';
  D.root.classList.remove('playing');
  for (const v of D.vids) if (!v.paused) v.pause();
  W.renders.pause();
  music.sync(false);
}

// One animation frame of playback: the playhead follows the element that plays.
function tick(ts) {
  if (!W || !W.playing) return;
  // Another tab was chosen: the workspace is out of sight and stops.
  const pane = D.root.parentElement;
  if (pane && pane.id === 'pane-studio' && !pane.classList.contains('on')) { pause(); return; }
  const dt = W.lastTs ? Math.min(0.1, (ts - W.lastTs) / 1000) : 0;
  W.lastTs = ts;
  const smooth = W.renders.smoothVideo();
  let o = W.o;
  if (smooth) {
    o = smooth.ended ? total() : smooth.currentTime;
  } else {
    const at = pieceAtOutput(W.lay, o);
    const row = at && W.lay.items[at.item];
    const v = D.vids[W.act || 0];
    if (!row || row.missing || !at.piece) o += dt;
    else if (!v.paused && !v.seeking && v.readyState >= 2 && v.dataset.file === row.item.file) {
      const src = Math.max(at.piece.seg.start, v.currentTime);
      o = Math.max(o, at.piece.start + segOutAt(at.piece.seg, src));
      setRate(v, segRateAt(at.piece.seg, src));
      if (src >= at.piece.seg.end - 0.02) o = Math.max(o, at.piece.end);
    }
    if (at && at.piece && o >= at.piece.end - 1e-6) o = Math.max(o, at.piece.end + 1e-6);
    const soloRow = W.solo >= 0 ? W.lay.items[W.solo] : null;
    if (soloRow && o >= soloRow.end) { W.o = soloRow.start; pause(); seek(soloRow.start); return; }
  }
  if (o >= total()) {
    W.o = total();
    pause();
    paintHead();
    return;
  }
  const crossed = itemAt(W.lay, o) !== itemAt(W.lay, W.o) || (pieceAtOutput(W.lay, o) || {}).piece !== (pieceAtOutput(W.lay, W.o) || {}).piece;
  W.o = o;
  if (!smooth) showFrame(crossed);
  else paintStage(o);
  music.sync(false);
  paintHead();
  W.frame = requestAnimationFrame(tick);
}

export function onVisibility() {
  if (document.hidden && W && W.playing) pause();
}

// Texts, effects, the look and the join dips over the stage at output second o.
export function paintStage(o) {
  const { sw, sh } = sizes();
  const frame = aspectFrame(P.aspect, P.focusX);
  const fw = frame.w * sw;
  const fl = frame.left * sw;
  D.frame.style.setProperty('--fw', `${Math.round(fw)}px`);
  D.frame.style.setProperty('--fl', `${Math.round(fl)}px`);
  const smooth = D.stage.classList.contains('smooth');
  if (!smooth) {
    applyPreview(fxAt(P.effects || [], W.cuts, o, sw, sh), {
      els: [...D.vids, D.texts], overlay: D.overlay, look: LOOK_CSS[P.look] || '',
    });
    D.dip.style.opacity = String(dipAt(o));
  } else {
    D.dip.style.opacity = '0';
  }
  // Texts: the visible ones and the selected one, faded.
  const seen = new Set();
  for (const t of P.texts) {
    const on = t.start <= o && o < t.end;
    const picked = t.id === W.selText;
    let e = D.textEls.get(t.id);
    if (!on && !picked) { if (e) e.classList.add('off'); continue; }
    if (!e) {
      e = h('div', 'ce-tx sw-tx');
      e.dataset.id = t.id;
      e.addEventListener('pointerdown', (ev) => dragText(ev, t.id));
      D.textEls.set(t.id, e);
      D.texts.append(e);
    }
    seen.add(t.id);
    if (e.textContent !== t.text) e.textContent = t.text;
    e.className = `ce-tx sw-tx tx-${t.style}${picked ? ' on' : ''}${!on || smooth ? ' ghost' : ''}`;
    e.style.fontSize = `${Math.max(8, t.size * sh)}px`;
    e.style.left = `${fl + t.x * fw}px`;
    e.style.top = `${t.y * sh}px`;
    const anim = on && !smooth ? textAnimStyle(t.anim, o - t.start, t.end - t.start, fw, sh) : { transform: '', opacity: 1 };
    e.style.transform = `translate(${-t.x * 100}%, ${-t.y * 100}%) ${anim.transform || ''}`;
    e.style.opacity = String(on ? anim.opacity : 0.4);
  }
  for (const [id, e] of D.textEls) if (!P.texts.some((t) => t.id === id)) { e.remove(); D.textEls.delete(id); }
}

// A black dip into an item that enters with a fade.
function dipAt(o) {
  for (const row of W.lay.items.slice(1)) {
    const tr = row.item.transition || P.transition;
    if ((tr !== 'fade' && tr !== 'quickfade') || row.overlap <= 0) continue;
    const mid = row.start + row.overlap / 2;
    const half = row.overlap / 2;
    if (Math.abs(o - mid) <= half) return 1 - Math.abs(o - mid) / half;
  }
  return 0;
}

// The stage: drag the aspect frame, drag or scale a text, aim a zoom or punch.
function onStagePointer(e) {
  W.live = true;
  W.renders.touched();
  const rect = D.stage.getBoundingClientRect();
  const tx = e.target.closest('.sw-tx');
  if (tx) return;
  const fx = W.tool === 'effects' && W.selFx ? (P.effects || []).find((f) => f.id === W.selFx) : null;
  if (fx && (fx.kind === 'zoom' || fx.kind === 'punch')) {
    change(() => { fx.x = clamp((e.clientX - rect.left) / rect.width, 0, 1); fx.y = clamp((e.clientY - rect.top) / rect.height, 0, 1); });
    return;
  }
  if (P.aspect === '16:9') return;
  const x0 = e.clientX;
  const f0 = P.focusX;
  const frame = aspectFrame(P.aspect, f0);
  const free = (1 - frame.w) * rect.width;
  if (free <= 0) return;
  begin();
  D.stage.setPointerCapture(e.pointerId);
  const move = (ev) => { P.focusX = clamp(f0 + (ev.clientX - x0) / free, 0, 1); paintStage(W.o); };
  const up = () => {
    D.stage.removeEventListener('pointermove', move);
    D.stage.removeEventListener('pointerup', up);
    end();
  };
  D.stage.addEventListener('pointermove', move);
  D.stage.addEventListener('pointerup', up);
}

function dragText(e, id) {
  e.stopPropagation();
  const t = P.texts.find((x) => x.id === id);
  if (!t) return;
  W.selText = id;
  W.selFx = null;
  W.live = true;
  const rect = D.stage.getBoundingClientRect();
  const frame = aspectFrame(P.aspect, P.focusX);
  const el = e.currentTarget;
  const r = el.getBoundingClientRect();
  const corner = e.clientX > r.right - 10 && e.clientY > r.bottom - 10;
  const x0 = e.clientX;
  const y0 = e.clientY;
  const s0 = { x: t.x, y: t.y, size: t.size };
  begin();
  el.setPointerCapture(e.pointerId);
  const move = (ev) => {
    const dx = (ev.clientX - x0) / (frame.w * rect.width);
    const dy = (ev.clientY - y0) / rect.height;
    if (corner) t.size = clamp(s0.size + dy * 0.3, 0.03, 0.2);
    else { t.x = clamp(s0.x + dx, 0, 1); t.y = clamp(s0.y + dy, 0, 1); }
    paintStage(W.o);
  };
  const up = () => {
    el.removeEventListener('pointermove', move);
    el.removeEventListener('pointerup', up);
    end();
  };
  el.addEventListener('pointermove', move);
  el.addEventListener('pointerup', up);
}

Object.assign(parts, { showFrame, pause });
