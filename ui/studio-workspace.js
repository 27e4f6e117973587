// Clip Studio's workspace: the full-window layer in which one project is edited. A live preview
// of the source clips on two video elements (the idle one preloads the next piece), one
// filmstrip timeline under a fixed centre playhead, the tools, undo and a save 900 ms after every
// change. The renders it asks the program for live in studio-render.js.
import { h, svgIcon } from './dom.js';
import { localMediaUrl, clipName, momentLabel, mapNameOf, agentNameOf, plural } from './library.js';
import {
  fmt, fmtShort, trimTrack, splitAt, removePiece, cutRange, tighten, toOutput, MIN_PIECE,
} from './timeline.js';
import {
  EFFECTS, FX_BY_ID, LOOKS, LOOK_CSS, CURVES, TEXT_ANIMS, segOutAt, segRateAt, segLen, presetRamp, fxAt,
  newEffect, textAnimStyle, applyPreview, wordsOnBeats, steadyBeats, isCutTransition, fxIcon, curveEditor,
  curveIcon, curveName, hasRamp,
} from './fx.js';
import {
  isLibrary, fmtDur, fadeOf, songEdited, songAtOutput, editedBeats, songLeftS, shortBy, beatsOnOutput, fadeGain,
  downsample, knownTrack, licenseLabel, rememberTracks,
} from './music.js';
import {
  completeProject, savedCopy, layoutProject, pieceAtOutput, itemAt, openingZoom, fitZoom, zoomStep, rulerStep,
  effectLanes, bandTip, aspectFrame, newText, pushUndo, stripError, TEXT_STYLES, TRANSITIONS, ASPECTS,
  speedBadge, withCurve, songBarSpans, centredOffset, maxStartOffset,
} from './studio-layout.js';
import { createRenders } from './studio-render.js';
import { pageId, TEMPLATES, songFileError, importedSong, montageArgs } from './studio-model.js';

const invoke = (cmd, args) => window.__BRENX__.core.invoke(cmd, args);
const invokeFile = (cmd, args, key, file) => window.__BRENX__.core.invokeFile(cmd, args, key, file);

// The page state and the one music browser belong to studio.js, which imports this module: it is
// reached lazily, so the workspace also opens on a page that has not loaded the studio tab.
let studio = null;
import('./studio.js').then((m) => { studio = m; }, () => {});
const studioState = () => (studio && studio.studioState ? studio.studioState() : null);
const musicBrowser = () => (studio && studio.musicBrowser ? studio.musicBrowser() : null);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const text = (v) => (typeof v === 'string' ? v : '');

const TOOLS = [
  ['trim', 'Trim'], ['speed', 'Speed'], ['effects', 'Effects'], ['text', 'Text'], ['audio', 'Audio'],
  ['transition', 'Transition'], ['format', 'Format'], ['template', 'Template'], ['branding', 'Branding'],
];
const SAVE_WORDS = { dirty: 'Saving…', saving: 'Saving…', saved: 'Saved', error: 'Not saved' };
const LEAVE_ASK = 'Leave without saving? Your last changes are not saved.';
const MOMENT_WORDS = {
  ace: 'ACE', quad: '4K', triple: 'TRIPLE KILL', double: '2K', matchMvp: 'MATCH MVP', teamMvp: 'TEAM MVP', rankup: 'RANK UP',
};

// The one open workspace (null when closed).
let W = null;
let P = null;
let D = null;

function button(cls, label, onClick, title) {
  const b = h('button', cls, label);
  b.type = 'button';
  if (title) b.title = title;
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

function library() {
  const st = safeState();
  // The tab's library when it has loaded one; else the workspace reads the library itself.
  const by = st && st.byName;
  if (by instanceof Map && by.size) return by;
  return null;
}
function safeState() {
  try {
    return studioState();
  } catch {
    return null;
  }
}

// What the workspace holds now, for the page tests.
export function workspaceState() {
  if (!W) return null;
  const { o, sel, selText, selFx, tool, range, save, saveErr, playing, live, ver, trimSel } = W;
  return { o, sel, selText, selFx, tool, range, save, saveErr, playing, live, ver, trimSel, project: savedCopy(P), total: W.lay.total };
}

// ---- opening and closing ------------------------------------------------------------------------

export async function openWorkspace(project, { banner = null, onClose = null, hooks = {} } = {}) {
  if (W) closeLayer();
  const isNew = !isObj(project) || !project.updatedMs;
  P = completeProject(project);
  W = {
    sel: P.items.length ? 0 : -1, selText: null, selFx: null, tool: null, toolJoin: -1,
    o: 0, playing: false, solo: -1, pps: 40, undo: [], redo: [], before: null,
    save: isNew ? 'dirty' : 'saved', saveTimer: 0, saveErr: '', saving: null, stored: isNew ? null : savedCopy(P), ver: 0,
    trimSel: 0, range: null, lib: library(), info: new Map(), missingFiles: new Set(P.items.filter((i) => i.missing).map((i) => i.file)),
    paths: new Map(), pathAsked: new Set(), noticeTimer: 0, frame: 0, lastTs: 0, live: false, leaveAsked: false,
    onClose, hooks, banner, lay: null, closed: false, audioBusy: '', beatsBusy: false,
  };
  buildLayer();
  setSave(W.save);
  relayout();
  W.renders = createRenders(api());
  if (!W.lib) await loadLibrary();
  paintAll();
  const lens = W.lay.items.map((r) => r.len).filter((l) => l > 0);
  W.pps = openingZoom(D.tl.clientWidth || 900, W.lay.total, lens);
  seek(0);
  paintAll();
  for (const it of P.items) fetchInfo(it.file);
  if (isNew) save();
  W.renders.opened(!isNew);
  fetchWaveform();
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('visibilitychange', onVisibility);
  return { close: () => back() };
}

async function loadLibrary() {
  try {
    const r = await invoke('clips_list', {});
    const clips = Array.isArray(r) ? r : isObj(r) && Array.isArray(r.clips) ? r.clips : [];
    W.lib = new Map(clips.filter(isObj).map((c) => [clipName(c.file), c]));
  } catch {
    W.lib = new Map();
  }
  relayout();
}

const clipOf = (it) => (W && W.lib ? W.lib.get(it.file) || null : null);
const isMissing = (it) => !!it && (!!it.missing || W.missingFiles.has(it.file) || (W.lib && W.lib.size >= 0 && !W.lib.has(it.file)));

async function fetchInfo(file) {
  const st = safeState();
  const shared = st && st.info;
  const cached = shared instanceof Map ? shared.get(file) : isObj(shared) ? shared[file] : null;
  if (cached) { W.info.set(file, cached); return; }
  if (W.info.has(file)) return;
  const clip = W.lib && W.lib.get(file);
  if (!clip) return;
  W.info.set(file, null);
  try {
    const info = await invoke('clips_edit_info', { file: clip.file });
    if (!W || !isObj(info)) return;
    W.info.set(file, info);
    if (shared instanceof Map) shared.set(file, info);
    else if (isObj(shared)) shared[file] = info;
    paintTimeline();
    if (W.tool === 'trim') paintTool();
  } catch {
    if (W) W.info.delete(file);
  }
}

const clipLen = (file) => {
  const info = W.info.get(file);
  if (info && isNum(info.durationS)) return info.durationS;
  const clip = W.lib && W.lib.get(file);
  return clip && isNum(clip.duration_ms) ? clip.duration_ms / 1000 : 0;
};

// Back: waits for the save; a failed save keeps the workspace, and only a second Back, after
// asking, leaves the unsaved changes behind.
async function back() {
  if (!W || W.closing) return;
  pause();
  if (W.save !== 'saved' || W.saving) await flushSave();
  if (!W) return;
  if (W.save === 'error') {
    if (!W.leaveAsked) {
      W.leaveAsked = true;
      notice(`Not saved: ${W.saveErr}`);
      return;
    }
    const leave = await confirmBox(LEAVE_ASK, 'Leave', 'Stay');
    if (!leave || !W) return;
  }
  finish(W.stored);
}

// Leaves the workspace as Back does (after its save); resolves once it is closed, or at once when
// none is open. A failed save keeps it open.
export async function closeWorkspace() {
  if (W) await back();
  return !W;
}

function finish(project) {
  const onClose = W.onClose;
  closeLayer();
  if (onClose) onClose(project);
}

function closeLayer() {
  if (!W) return;
  W.closed = true;
  clearTimeout(W.saveTimer);
  clearTimeout(W.noticeTimer);
  cancelAnimationFrame(W.frame);
  W.renders.drop();
  for (const v of D.vids) unload(v);
  try {
    const mb = musicBrowser();
    if (mb && mb.stopPreview) mb.stopPreview();
  } catch {}
  document.removeEventListener('keydown', onKey, true);
  document.removeEventListener('visibilitychange', onVisibility);
  D.root.remove();
  W = null;
  P = null;
  D = null;
}

function unload(v) {
  v.pause();
  v.removeAttribute('src');
  delete v.dataset.file;
  v.load();
}

// ---- changes, undo and saving -------------------------------------------------------------------

const snapshot = () => JSON.stringify({ ...savedCopy(P), updatedMs: 0 });

function begin() {
  if (W.before === null) W.before = snapshot();
}
function end() {
  if (W.before === null) return;
  const before = W.before;
  W.before = null;
  if (snapshot() !== before) {
    pushUndo(W.undo, before);
    W.redo = [];
  }
  touched();
}
// One undoable change.
function change(fn) {
  begin();
  fn();
  end();
}

function touched() {
  W.ver += 1;
  relayout();
  W.leaveAsked = false;
  setSave('dirty');
  clearTimeout(W.saveTimer);
  W.saveTimer = setTimeout(save, 900);
  W.renders.changed();
  paintAll();
}

function restore(snap) {
  const updated = P.updatedMs;
  P = completeProject(JSON.parse(snap));
  P.updatedMs = updated;
  W.sel = clamp(W.sel, -1, P.items.length - 1);
  if (W.selText && !P.texts.some((t) => t.id === W.selText)) W.selText = null;
  if (W.selFx && !(P.effects || []).some((f) => f.id === W.selFx)) W.selFx = null;
  W.range = null;
  touched();
}
function undo() {
  if (!W.undo.length) return;
  W.redo.push(snapshot());
  restore(W.undo.pop());
}
function redo() {
  if (!W.redo.length) return;
  pushUndo(W.undo, snapshot());
  restore(W.redo.pop());
}

function setSave(state) {
  W.save = state;
  D.save.textContent = SAVE_WORDS[state];
  D.save.className = `sw-save ${state}`;
  D.save.title = state === 'saved' ? 'Saved on this PC' : state === 'error' ? W.saveErr : '';
}

function save() {
  if (!W) return Promise.resolve();
  clearTimeout(W.saveTimer);
  if (W.saving) {
    W.saveAgain = true;
    return W.saving;
  }
  const ver = W.ver;
  const w = W;
  P.updatedMs = Date.now();
  setSave('saving');
  const copy = savedCopy(P);
  w.saving = invoke('studio_project_save', { project: copy }).then((stored) => {
    if (w.closed) return;
    if (isObj(stored) && typeof stored.id === 'string' && stored.id && stored.id !== P.id) P.id = stored.id;
    w.stored = isObj(stored) ? stored : { ...copy, id: P.id };
    if (w.ver === ver) setSave('saved');
    else setSave('dirty');
    w.renders.saved();
  }, (e) => {
    if (w.closed) return;
    w.saveErr = stripError(e);
    setSave('error');
  }).finally(() => {
    w.saving = null;
    if (w.saveAgain && !w.closed) {
      w.saveAgain = false;
      save();
    }
  });
  return w.saving;
}

// The pending save now, and the one in flight: what Back, Preview and Export wait for.
async function flushSave() {
  while (W && W.saving) await W.saving;
  if (W && W.save === 'dirty') await save();
  while (W && W.saving) await W.saving;
}

// ---- layout and the playhead ---------------------------------------------------------------------

function relayout() {
  W.lay = layoutProject(P, isMissing);
  W.cuts = dressedCuts();
}
const total = () => W.lay.total;

function seek(o, { keepPlaying = true } = {}) {
  W.o = clamp(o, 0, total());
  if (!keepPlaying) pause();
  W.renders.seeked();
  showFrame(true);
  paintHead();
}

// ---- the stage: two elements for the live preview --------------------------------------------------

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

function showFrame(force) {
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

function play() {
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

function pause() {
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

function onVisibility() {
  if (document.hidden && W && W.playing) pause();
}

// Texts, effects, the look and the join dips over the stage at output second o.
function paintStage(o) {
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

// Dressed cuts between items, for the live effects.
function dressedCuts() {
  const cuts = [];
  for (const row of W.lay.items.slice(1)) {
    const tr = row.item.transition || P.transition;
    if (isCutTransition(tr)) cuts.push({ kind: tr === 'zoomblur' ? 'zoomblur' : tr, at: row.start });
  }
  return cuts;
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

// ---- music under the video ----------------------------------------------------------------------

const music = {
  el: null,
  file: '',
  audio() {
    if (!this.el) {
      this.el = new Audio();
      this.el.preload = 'auto';
    }
    return this.el;
  },
  // The song second under output second o, or null where the song is silent.
  at(m, o) {
    if (songEdited(m)) {
      const s = songAtOutput(m, o);
      return s === null || s === undefined ? null : s;
    }
    const off = (Number(m.startOffsetMs) || 0) / 1000;
    const len = isNum(m.durationMs) && m.durationMs > 0 ? m.durationMs / 1000 : 0;
    if (!isLibrary(m) && len > 0) return (off + o) % len;
    const s = off + o;
    return len > 0 && s >= len ? null : s;
  },
  sync(hard) {
    if (!W) return;
    const m = P.audio.music;
    const a = this.el;
    if (!m || !W.playing || W.renders.smoothVideo()) { if (a && !a.paused) a.pause(); return; }
    const path = this.path(m);
    if (!path) return;
    const el = this.audio();
    const src = localMediaUrl(path);
    if (this.file !== src) { this.file = src; el.src = src; hard = true; }
    const s = this.at(m, W.o);
    if (s === null) { if (!el.paused) el.pause(); return; }
    if (hard || Math.abs(el.currentTime - s) > 0.3) el.currentTime = s;
    const ducking = P.audio.duck && P.audio.gameVolume > 0;
    const gain = isLibrary(m) ? fadeGain(m, W.o, total()) : 1;
    el.volume = clamp((isNum(m.volume) ? m.volume : 0.6) * (ducking ? 0.6 : 1) * gain, 0, 1);
    if (el.paused) el.play().catch(() => {});
  },
  path(m) {
    if (typeof m.path === 'string' && m.path) return m.path;
    if (W.paths.has(m.file)) return W.paths.get(m.file);
    if (!W.pathAsked.has(m.file)) {
      W.pathAsked.add(m.file);
      invoke('studio_audio_path', { file: m.file }).then((p) => {
        if (W && typeof p === 'string') W.paths.set(m.file, p);
      }, () => {});
    }
    return '';
  },
};

// The waveform of a library song the browser never listed: one search by its title.
async function fetchWaveform() {
  const m = P.audio.music;
  if (!m || !isLibrary(m) || knownTrack(m.trackId) || W.waveAsked === m.trackId) return;
  W.waveAsked = m.trackId;
  try {
    await invoke('studio_music_search', { params: { q: text(m.title).slice(0, 80), limit: 50 } }).then((r) => {
      const tracks = isObj(r) && Array.isArray(r.tracks) ? r.tracks : [];
      rememberTracks(tracks);
      if (W) paintTimeline();
    });
  } catch {}
}

// Beats on the output timeline, in seconds.
function beatsOnTimeline() {
  const m = P.audio.music;
  if (!m || !Array.isArray(m.beatGrid) || !m.beatGrid.length) return [];
  const t = total();
  if (songEdited(m)) return editedBeats(m).filter((b) => b <= t);
  if (isLibrary(m)) return beatsOnOutput(m, t);
  const off = (Number(m.startOffsetMs) || 0) / 1000;
  const len = isNum(m.durationMs) && m.durationMs > 0 ? m.durationMs / 1000 : 0;
  const out = [];
  for (let r = 0; r < (len > 0 ? 50 : 1); r += 1) {
    for (const g of m.beatGrid) {
      const b = g / 1000 + r * len - off;
      if (b >= 0 && b <= t) out.push(b);
    }
    if (len > 0 && r * len - off > t) break;
  }
  return out.sort((a, b) => a - b);
}

// ---- the layer -----------------------------------------------------------------------------------

function buildLayer() {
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
    button('btn sm', 'Back', () => back()), name, aspects,
    button('btn sm', 'Undo', () => undo(), 'Undo (Ctrl+Z)'), button('btn sm', 'Redo', () => redo(), 'Redo (Ctrl+Shift+Z)'),
    button('btn sm', 'Delete', () => deleteSelected(), 'Delete the selection'),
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
    const b = button('sw-tool', label, () => openTool(W.tool === id ? null : id));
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
  D = {
    root, name, save, smooth, aspects, banner: bannerBox, noticeBox, vids, smoothVid, texts, overlay, dip, frame, gap, wm,
    stage, area, dock, play: playBtn, time, tl, strip, head, tools, panel, layer, textEls: new Map(),
  };
  for (const v of vids) v.addEventListener('error', () => {});
  D.graph = h('div', 'ce-graph sw-graph');
  W.graph = makeGraph();
  paintBanner();
  const ro = new ResizeObserver(() => { if (W) { D.size = null; paintTimeline(); paintStage(W.o); } });
  for (const el of [area, stage, tl]) ro.observe(el);
}

// The stage's and the timeline's sizes, read again only after a resize: a read in every animation
// frame, after that frame's style writes, forces a layout of the whole workspace.
function sizes() {
  if (!D.size) D.size = { tl: D.tl.clientWidth || 900, sw: D.stage.clientWidth || 960, sh: D.stage.clientHeight || 540 };
  return D.size;
}

function paintBanner() {
  const b = W.banner;
  D.banner.classList.toggle('hidden', !b);
  if (!b) return;
  // Auto Montage's banner comes built, with its own buttons.
  if (b instanceof Node) { D.banner.replaceChildren(b); return; }
  const words = typeof b === 'string' ? b : text(b.text);
  D.banner.replaceChildren(h('span', null, words), button('link', 'Keep editing', () => { W.banner = null; paintBanner(); }));
}

function notice(msg) {
  if (!W) return;
  D.noticeBox.textContent = String(msg);
  D.noticeBox.classList.remove('hidden');
  clearTimeout(W.noticeTimer);
  W.noticeTimer = setTimeout(() => D && D.noticeBox.classList.add('hidden'), 4200);
}

// A small question over the workspace; answers true for the first button.
function confirmBox(question, yes, no) {
  return new Promise((resolve) => {
    const box = h('div', 'sw-confirm');
    box.setAttribute('role', 'alertdialog');
    const done = (v) => { box.remove(); resolve(v); };
    box.append(h('p', null, question), h('div', 'sw-row', button('btn primary sm', yes, () => done(true)), button('btn sm', no, () => done(false))));
    D.layer.append(box);
    box.querySelector('button').focus();
  });
}

function paintAll() {
  if (!W) return;
  D.name.value === P.name || document.activeElement === D.name || (D.name.value = P.name);
  for (const b of D.aspects.children) b.classList.toggle('on', b.dataset.aspect === P.aspect);
  D.root.dataset.aspect = P.aspect;
  D.wm.classList.toggle('hidden', !P.branding.watermark);
  for (const b of D.tools.children) b.classList.toggle('on', b.dataset.tool === W.tool);
  D.root.querySelector('#sw-undo').disabled = !W.undo.length;
  D.root.querySelector('#sw-redo').disabled = !W.redo.length;
  paintTimeline();
  paintTool();
  showFrame(false);
  W.renders.paint();
}

// ---- the timeline --------------------------------------------------------------------------------

function zoom(up) {
  W.pps = zoomStep(W.pps, up);
  paintTimeline();
}

function onWheel(e) {
  e.preventDefault();
  if (e.ctrlKey) {
    W.pps = clamp(e.deltaY < 0 ? W.pps * 1.15 : W.pps / 1.15, 2, 200);
    paintTimeline();
  } else {
    seek(W.o + (e.deltaY || e.deltaX) / 2 / W.pps);
  }
}

const px = (s) => `${(s * W.pps).toFixed(1)}px`;

function paintTimeline() {
  if (!W) return;
  const T = total();
  const lay = W.lay;
  const kids = [];
  // The ruler.
  const ruler = h('div', 'sw-ruler');
  const step = rulerStep(W.pps);
  for (let s = 0; s <= T + step; s += step) {
    const tick = h('span', 'sw-tick', fmtShort(s));
    tick.style.left = px(s);
    const minor = h('span', 'sw-tick minor');
    minor.style.left = px(s + step / 2);
    ruler.append(tick, minor);
  }
  kids.push(ruler);
  const beats = h('div', 'sw-beats');
  for (const b of beatsOnTimeline()) {
    const t = h('i', 'sw-beat');
    t.style.left = px(b);
    beats.append(t);
  }
  kids.push(beats);
  // Clip blocks.
  const clips = h('div', 'sw-clips');
  if (!lay.items.length) clips.append(h('span', 'sw-hint', 'Press + to add more clips'));
  lay.items.forEach((row, i) => {
    const block = h('div', `sw-block${i === W.sel ? ' on' : ''}${row.missing ? ' missing' : ''}`);
    block.dataset.i = String(i);
    block.tabIndex = 0;
    block.style.left = px(row.start);
    const w = row.len * W.pps;
    block.style.width = `${w.toFixed(1)}px`;
    if (w < 24) block.classList.add('thin');
    const clip = clipOf(row.item);
    if (row.missing) {
      const rm = button('link sw-remove', 'remove it', (e) => { e.stopPropagation(); removeItem(i); });
      block.append(h('span', 'sw-bname', 'Clip deleted — ', rm));
    } else {
      const info = W.info.get(row.item.file);
      const strip = info && typeof info.strip === 'string' ? localMediaUrl(info.strip) : '';
      const len = clipLen(row.item.file) || 1;
      for (const pc of row.pieces) {
        const slice = h('i', 'sw-slice');
        slice.style.width = `${((segLen(pc.seg) / Math.max(row.len, 1e-6)) * 100).toFixed(2)}%`;
        if (strip) {
          slice.style.backgroundImage = `url(${JSON.stringify(strip)})`;
          const sw = (len / Math.max(pc.seg.end - pc.seg.start, 0.05)) * 100;
          slice.style.backgroundSize = `${sw.toFixed(1)}% 100%`;
          slice.style.backgroundPosition = `${((pc.seg.start / Math.max(len - (pc.seg.end - pc.seg.start), 1e-6)) * 100).toFixed(1)}% 0`;
        }
        block.append(slice);
      }
      block.append(h('span', 'sw-bname', clip ? momentLabel(clip) : row.item.file));
      const badge = speedBadge(row.item);
      if (badge === 'curve' ? w >= 64 : badge) block.append(h('span', 'sw-badge', badge === 'curve' ? '⤻' : badge));
      for (const side of ['l', 'r']) {
        const hd = h('i', `sw-th ${side}`);
        hd.dataset.side = side;
        block.append(hd);
      }
    }
    clips.append(block);
    if (i > 0) {
      const dia = button('sw-join', '◆', (e) => { e.stopPropagation(); openTool('transition', i); }, 'Transition');
      dia.style.left = px(row.start + row.overlap / 2);
      clips.append(dia);
    }
  });
  const plus = button('sw-plus', '+', (e) => { e.stopPropagation(); addClips(); }, 'Add clips');
  plus.style.left = `calc(${px(T)} + 8px)`;
  clips.append(plus);
  if (lay.items.length) {
    clips.append(h('span', 'sw-hint start', lay.items.length > 1 ? 'Drag a clip to reorder it' : 'Click a clip to trim it · scroll to scrub'));
  }
  kids.push(clips);
  // Effects.
  const fxTrack = h('div', 'sw-fxt');
  const { band, pills } = effectLanes(P.effects || [], T);
  if (band.length) {
    const b = h('div', 'sw-band', band.map((f) => (FX_BY_ID[f.kind] || { label: f.kind }).label).join(' · '));
    b.title = bandTip(band);
    b.style.width = px(T);
    fxTrack.append(b);
  }
  for (const { fx, lane } of pills) {
    const p = h('div', `sw-pill fx${fx.id === W.selFx ? ' on' : ''}`, (FX_BY_ID[fx.kind] || { label: fx.kind }).label);
    p.dataset.fx = fx.id;
    p.style.left = px(fx.start);
    p.style.width = px(Math.max(0.05, fx.end - fx.start));
    p.style.top = `${lane * 12 + (band.length ? 12 : 0)}px`;
    fxTrack.append(p);
  }
  kids.push(fxTrack);
  // Texts.
  const txt = h('div', 'sw-txt');
  for (const t of P.texts) {
    const p = h('div', `sw-pill tx${t.id === W.selText ? ' on' : ''}`, t.text);
    p.dataset.text = t.id;
    p.style.left = px(t.start);
    p.style.width = px(t.end - t.start);
    txt.append(p);
  }
  kids.push(txt);
  kids.push(audioLane(T));
  D.strip.replaceChildren(...kids);
  D.strip.style.width = `calc(${px(T)} + 60px)`;
  W.renders.paintLane();
  paintHead();
}

function audioLane(T) {
  const m = P.audio.music;
  const lane = h('div', 'sw-audio');
  lane.id = 'sw-lane';
  lane.tabIndex = 0;
  if (!m) {
    lane.append(button('sw-addmusic', 'Add music', (e) => { e.stopPropagation(); openTool('audio'); }));
    return lane;
  }
  if (!isLibrary(m)) {
    const pill = h('div', 'sw-song own', 'Your own file — it loops to fill the video');
    pill.style.width = px(T);
    if (isNum(m.bpm)) pill.append(h('span', 'sw-bpm', ` · ${Math.round(m.bpm)} BPM`));
    lane.append(pill);
    return lane;
  }
  const left = songLeftS(m);
  const covered = Math.min(T, isNum(left) ? left : T);
  const song = h('div', 'sw-song lib');
  song.style.width = px(covered);
  const track = knownTrack(m.trackId);
  const peaks = track && Array.isArray(track.waveform) ? track.waveform : [];
  const bars = Math.max(1, Math.floor((covered * W.pps) / 3));
  const wave = h('div', 'sw-wave');
  if (peaks.length) {
    for (const v of downsample(peaks, Math.min(bars, 600))) {
      const b = h('i');
      b.style.height = `${v}%`;
      wave.append(b);
    }
  }
  const dl = studioDownload(m);
  let line = `${text(m.title) || text(m.name)} · ${text(m.artist)} ${isNum(m.durationMs) ? fmtDur(m.durationMs) : ''}`.trim();
  line += songEdited(m) ? ' · edited to fit' : ` · from ${fmtDur(Number(m.startOffsetMs) || 0)}`;
  if (dl !== null) line += ` · downloading ${dl}%`;
  else if (m.missing) line += ' · downloads again at export';
  song.append(wave, h('span', 'sw-songname', line));
  for (const [k, side] of [['fadeIn', 'in'], ['fadeOut', 'out']]) {
    const f = fadeOf(m, k);
    if (f > 0) {
      const r = h('i', `sw-fade ${side}`);
      r.style.width = px(Math.min(f, covered));
      song.append(r);
    }
  }
  lane.append(song);
  const short = shortBy(m, T);
  if (short > 0) {
    const silent = h('div', 'sw-silence', `Song ends · ${short.toFixed(1)} s of silence`);
    silent.style.left = px(covered);
    silent.style.width = px(short);
    lane.append(silent);
  }
  return lane;
}

function studioDownload(m) {
  const st = safeState();
  const dl = st && st.music && st.music.download;
  return dl && m && dl.trackId === m.trackId && isNum(dl.pct) && dl.pct < 100 ? Math.round(dl.pct) : null;
}

function paintHead() {
  if (!W) return;
  const x = sizes().tl / 2 - W.o * W.pps;
  D.strip.style.transform = `translateX(${x.toFixed(1)}px)`;
  D.time.textContent = `${fmt(W.o)} / ${fmt(total())}`;
  const i = itemAt(W.lay, W.o);
  D.root.dataset.item = i >= 0 ? String(i) : '';
  if (W.tool === 'speed') W.graph.paint();
}

// Pointer on the timeline: scrub on empty space, move or trim a block, move text and effect pills.
function onTimelinePointer(e) {
  if (e.button !== 0 || e.target.closest('button')) return;
  const x0 = e.clientX;
  const o0 = W.o;
  const block = e.target.closest('.sw-block');
  const pill = e.target.closest('.sw-pill');
  const lane = e.target.closest('.sw-song.lib');
  const handle = e.target.closest('.sw-th');
  const tOf = (cx) => o0 + (cx - D.tl.getBoundingClientRect().left - D.tl.clientWidth / 2) / W.pps;
  let moved = false;
  D.tl.setPointerCapture(e.pointerId);
  let onMove;
  let onUp;
  if (handle && block) {
    const i = Number(block.dataset.i);
    const it = P.items[i];
    const side = handle.dataset.side;
    begin();
    const len = clipLen(it.file) || Infinity;
    const seg0 = { ...(side === 'l' ? it.segments[0] : it.segments[it.segments.length - 1]) };
    onMove = (ev) => {
      const ds = (ev.clientX - x0) / W.pps * (seg0.speed || 1);
      const segs = it.segments;
      if (side === 'l') segs[0].start = clamp(seg0.start + ds, 0, segs[0].end - 0.5);
      else segs[segs.length - 1].end = clamp(seg0.end + ds, segs[segs.length - 1].start + 0.5, len);
      relayout();
      paintTimeline();
    };
    onUp = () => end();
  } else if (block) {
    const i = Number(block.dataset.i);
    onMove = (ev) => {
      if (!moved && Math.abs(ev.clientX - x0) <= 6) return;
      moved = true;
      block.classList.add('lift');
      block.style.transform = `translateX(${ev.clientX - x0}px)`;
    };
    onUp = (ev) => {
      if (!moved) {
        W.sel = i;
        W.selText = null;
        W.selFx = null;
        seek(W.lay.items[i].start);
        paintAll();
        return;
      }
      const t = tOf(ev.clientX) + (o0 - o0);
      const at = W.lay.items.map((r) => r.start).concat(total());
      let to = 0;
      at.forEach((s, k) => { if (Math.abs(s - (W.lay.items[i].start + (ev.clientX - x0) / W.pps)) < Math.abs(at[to] - (W.lay.items[i].start + (ev.clientX - x0) / W.pps))) to = k; });
      void t;
      if (to > i) to -= 1;
      if (to !== i) change(() => { const [it] = P.items.splice(i, 1); P.items.splice(to, 0, it); W.sel = to; });
      else paintTimeline();
    };
  } else if (pill) {
    const fxId = pill.dataset.fx;
    const tId = pill.dataset.text;
    const obj = fxId ? (P.effects || []).find((f) => f.id === fxId) : P.texts.find((t) => t.id === tId);
    if (!obj) return;
    const rect = pill.getBoundingClientRect();
    const stretch = e.clientX > rect.right - 8;
    const s0 = obj.start;
    const e0 = obj.end;
    const minLen = fxId ? 0.05 : 0.3;
    if (fxId) { W.selFx = fxId; W.selText = null; } else { W.selText = tId; W.selFx = null; }
    begin();
    onMove = (ev) => {
      moved = true;
      const d = (ev.clientX - x0) / W.pps;
      if (stretch) obj.end = clamp(e0 + d, s0 + minLen, total());
      else {
        const len = e0 - s0;
        obj.start = clamp(s0 + d, 0, Math.max(0, total() - len));
        obj.end = obj.start + len;
      }
      paintTimeline();
    };
    onUp = () => { end(); if (!moved) paintAll(); };
  } else if (lane) {
    const m = P.audio.music;
    const off0 = Number(m.startOffsetMs) || 0;
    const maxOff = maxStartOffset(m);
    begin();
    onMove = (ev) => {
      if (!moved && Math.abs(ev.clientX - x0) <= 3) return;
      moved = true;
      let off = clamp(off0 - ((ev.clientX - x0) / W.pps) * 1000, 0, maxOff);
      const grid = Array.isArray(m.beatGrid) ? m.beatGrid : [];
      const snap = grid.find((b) => Math.abs(b - off) / 1000 * W.pps <= 6);
      if (snap !== undefined) off = clamp(snap, 0, maxOff);
      m.startOffsetMs = Math.round(off);
      delete m.cuts;
      paintTimeline();
    };
    onUp = () => { end(); if (!moved) openTool('audio'); };
  } else {
    onMove = (ev) => {
      if (!moved && Math.abs(ev.clientX - x0) < 3) return;
      moved = true;
      seek(o0 - (ev.clientX - x0) / W.pps);
    };
    onUp = (ev) => { if (!moved) seek(tOf(ev.clientX)); };
  }
  const up = (ev) => {
    D.tl.removeEventListener('pointermove', onMove);
    D.tl.removeEventListener('pointerup', up);
    D.tl.removeEventListener('pointercancel', up);
    onUp(ev);
  };
  D.tl.addEventListener('pointermove', onMove);
  D.tl.addEventListener('pointerup', up);
  D.tl.addEventListener('pointercancel', up);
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

// ---- selection and removal ----------------------------------------------------------------------

function removeItem(i) {
  change(() => {
    P.items.splice(i, 1);
    W.sel = Math.min(W.sel, P.items.length - 1);
  });
}

function deleteSelected() {
  if (W.tool === 'trim' && W.sel >= 0) {
    if (W.range && Math.abs(W.range.b - W.range.a) >= 0.2) return trimEdit((s) => cutRange(s, W.range.a, W.range.b));
    const segs = P.items[W.sel].segments;
    if (segs.length > 1) return trimEdit((s) => removePiece(s, clamp(W.trimSel, 0, s.length - 1)));
  }
  if (W.selFx) {
    const id = W.selFx;
    W.selFx = null;
    return change(() => { P.effects = (P.effects || []).filter((f) => f.id !== id); });
  }
  if (W.selText) {
    const id = W.selText;
    W.selText = null;
    return change(() => { P.texts = P.texts.filter((t) => t.id !== id); });
  }
  if (W.sel >= 0) removeItem(W.sel);
}

// The picker in "add" mode over the workspace: the clips go on the end, the first one selected.
function addClips() {
  if (!studio || !studio.openPicker) return;
  pause();
  const w = W;
  D.root.classList.add('hidden');
  studio.openPicker('add', {
    onAdd: (items) => {
      if (w.closed) return;
      D.root.classList.remove('hidden');
      const added = (Array.isArray(items) ? items : []).filter(isObj);
      if (!added.length) return;
      const first = P.items.length;
      change(() => { P.items.push(...added.map((it) => completeProject({ items: [it] }).items[0])); W.sel = first; });
      for (const it of added) fetchInfo(it.file);
      seek(W.lay.items[first].start);
    },
    onCancel: () => { if (!w.closed) D.root.classList.remove('hidden'); },
  });
}

// "Create another": the workspace closes and the picker opens for a new project.
export function createAnother() {
  if (studio && studio.openPicker) studio.openPicker('new');
}

// ---- keys ------------------------------------------------------------------------------------------

function onKey(e) {
  if (!W) return;
  const tag = (e.target && e.target.tagName) || '';
  const typing = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (e.target && e.target.isContentEditable);
  if (typing || D.layer.children.length && e.key !== 'Escape') return;
  if (W.renders.onKey(e)) { e.preventDefault(); e.stopPropagation(); return; }
  const ctrl = e.ctrlKey || e.metaKey;
  const k = e.key;
  // The speed curve moves its points with the arrows and removes them with Delete.
  if (D.graph.contains(e.target) && !ctrl && k !== 'Escape' && k !== ' ') return;
  const block = e.target && e.target.closest && e.target.closest('.sw-block');
  let done = true;
  if (ctrl && (k === 'z' || k === 'Z') && !e.shiftKey) undo();
  else if (ctrl && ((k === 'z' || k === 'Z') && e.shiftKey || k === 'y' || k === 'Y')) redo();
  else if (k === ' ' && !block) (W.playing ? pause() : play());
  else if (k === 'Escape') {
    if (W.tool) openTool(null);
    else if (W.selText || W.selFx) { W.selText = null; W.selFx = null; paintAll(); } else done = false;
  } else if (k === 'Delete' || k === 'Backspace') deleteSelected();
  else if ((k === 's' || k === 'S') && !ctrl && W.tool === 'trim') split();
  else if (block && (k === 'ArrowLeft' || k === 'ArrowRight')) {
    const i = Number(block.dataset.i);
    const j = clamp(i + (k === 'ArrowLeft' ? -1 : 1), 0, P.items.length - 1);
    if (e.altKey || e.shiftKey) change(() => { const [it] = P.items.splice(i, 1); P.items.splice(j, 0, it); W.sel = j; });
    else { W.sel = j; seek(W.lay.items[j].start); paintAll(); }
    const b = D.root.querySelector(`.sw-block[data-i="${j}"]`);
    if (b) b.focus();
  } else if (block && (k === 'Enter' || k === ' ')) { W.sel = Number(block.dataset.i); paintAll(); }
  else if (e.target && e.target.id === 'sw-lane' && P.audio.music && ['ArrowLeft', 'ArrowRight', 'Home'].includes(k)) {
    const m = P.audio.music;
    const maxOff = maxStartOffset(m);
    change(() => {
      m.startOffsetMs = k === 'Home' ? 0 : clamp((Number(m.startOffsetMs) || 0) + (k === 'ArrowLeft' ? -1 : 1) * (e.shiftKey ? 5000 : 500), 0, maxOff);
      delete m.cuts;
    });
  } else if (k === 'ArrowLeft' || k === 'ArrowRight') {
    seek(Math.round((W.o + (k === 'ArrowLeft' ? -1 : 1) * (e.shiftKey ? 1 : 0.1)) * 1000) / 1000);
  }
  else done = false;
  if (done) { e.preventDefault(); e.stopPropagation(); }
}

// ---- tools ------------------------------------------------------------------------------------------

function openTool(id, join = -1) {
  W.tool = id;
  W.toolJoin = id === 'transition' ? join : -1;
  if ((id === 'trim' || id === 'speed') && W.sel < 0 && W.lay.items.length) W.sel = itemAt(W.lay, W.o);
  W.solo = id === 'trim' ? W.sel : -1;
  if (id === 'trim' || id === 'format' || id === 'text') W.live = true;
  W.range = null;
  W.trimSel = 0;
  if (id !== 'audio') hideDock();
  paintAll();
}

function panel(title, ...kids) {
  D.panel.classList.remove('hidden');
  D.panel.replaceChildren(h('div', 'sw-ph', h('strong', null, title), button('btn sm sw-done', '✓', () => openTool(null), 'Close')), ...kids);
}

function paintTool() {
  if (!W) return;
  const t = W.tool;
  if (!t) { D.panel.classList.add('hidden'); D.panel.replaceChildren(); return; }
  ({ trim: trimPanel, speed: speedPanel, effects: effectsPanel, text: textPanel, audio: audioPanel,
    transition: transitionPanel, format: formatPanel, template: templatePanel, branding: brandingPanel })[t]();
}

const selItem = () => (W.sel >= 0 ? P.items[W.sel] : null);

// The source second under the playhead inside the selected item.
function srcAtHead() {
  const at = pieceAtOutput(W.lay, W.o);
  return at && at.item === W.sel ? at.src : null;
}

function trimEdit(fn) {
  const it = selItem();
  if (!it) return;
  if (isMissing(it)) return notice('That clip was deleted — remove it from the timeline.');
  const next = fn(it.segments);
  if (next === it.segments) return;
  if (!next || !next.length) return notice('At least one piece of the clip has to stay.');
  change(() => { it.segments = next.map((s) => ({ ...s })); W.range = null; W.trimSel = clamp(W.trimSel, 0, next.length - 1); });
}

function split() {
  const t = srcAtHead();
  if (t !== null) trimEdit((s) => splitAt(s, t));
}

function trimPanel() {
  const it = selItem();
  if (!it) return panel('Trim', h('p', 'sw-note', 'Select a clip on the timeline.'));
  if (isMissing(it)) return panel('Trim', h('p', 'sw-note', 'That clip was deleted — remove it from the timeline.'));
  const info = W.info.get(it.file) || {};
  const duration = clipLen(it.file);
  const kills = Array.isArray(info.kills) ? info.kills.filter(isNum) : [];
  const host = h('div', 'sw-trim');
  const track = trimTrack(host, {
    get: () => ({
      segs: it.segments, sel: W.trimSel, range: W.range, duration, kills,
      marks: Array.isArray(info.marks) ? info.marks : [],
    }),
    set: (patch) => {
      if (patch.segs) {
        if (!patch.segs.length) { notice('At least one piece of the clip has to stay.'); return; }
        it.segments = patch.segs;
      }
      if ('sel' in patch) W.trimSel = patch.sel;
      if ('range' in patch) W.range = patch.range;
    },
    begin: () => begin(),
    end: () => end(),
    seek: (t) => { W.live = true; seek(W.lay.items[W.sel].start + toOutput(it.segments, t, 'cut')); },
    changed: () => { relayout(); track.paint(); paintTimeline(); paintButtons(); },
  });
  if (typeof info.strip === 'string') track.setStrip(localMediaUrl(info.strip), {});
  const n = it.segments.length;
  const del = button('btn sm', `Delete part ${W.trimSel + 1} of ${n}`, () => trimEdit((s) => removePiece(s, W.trimSel)));
  const cut = button('btn sm', 'Cut selection', () => W.range && trimEdit((s) => cutRange(s, W.range.a, W.range.b)));
  cut.id = 'sw-cut';
  const tight = button('btn sm', 'Tighten to the kills', () => trimEdit(() => tighten(kills, duration, { exact: info.killsExact !== false }) || it.segments));
  tight.disabled = !kills.length;
  if (!kills.length) tight.title = 'Brenx has no kill times for this clip. Drag across the filmstrip to select dead space instead.';
  function paintButtons() {
    const r = W.range ? Math.abs(W.range.b - W.range.a) : 0;
    cut.classList.toggle('hidden', r < 0.2);
    cut.textContent = `Cut selection (${r.toFixed(1)}s)`;
    del.classList.toggle('hidden', it.segments.length < 2);
    del.textContent = `Delete part ${W.trimSel + 1} of ${it.segments.length}`;
  }
  const splitB = button('btn sm', 'Split', () => split(), 'Split at the playhead (S)');
  splitB.id = 'sw-split';
  panel('Trim', host, h('div', 'sw-row', splitB, del, cut, tight, button('btn sm', 'Undo', () => undo()),
    button('btn sm', 'Use the whole clip', () => trimEdit((s) => [{ ...s[0], start: 0, end: duration || s[s.length - 1].end, ramp: undefined, freeze: undefined }].map(clean)))));
  paintButtons();
  track.paint();
  const at = srcAtHead();
  if (at !== null) track.paintHead(at);
}

const clean = (s) => Object.fromEntries(Object.entries(s).filter(([, v]) => v !== undefined));

// The piece of the selected item that the curve editor draws: the one under the playhead, else
// the first. The curve it edits goes on every piece.
function curvePiece() {
  const it = selItem();
  if (!it || !it.segments.length || !W.lay.items[W.sel]) return null;
  const at = pieceAtOutput(W.lay, W.o);
  const k = at && at.item === W.sel && at.piece ? at.piece.index : 0;
  return { it, k, seg: it.segments[k], at: at && at.item === W.sel && at.piece && at.piece.index === k ? at.src : null };
}

const killsOf = (file) => {
  const info = W.info.get(file) || {};
  return Array.isArray(info.kills) ? info.kills.filter(isNum) : [];
};

function makeGraph() {
  return curveEditor(D.graph, {
    get: () => {
      const c = W && curvePiece();
      if (!c) return { ramp: [], span: 1, kills: [], head: null };
      const span = Math.max(c.seg.end - c.seg.start, 1e-6);
      return {
        ramp: hasRamp(c.seg) ? c.seg.ramp : [], span,
        kills: killsOf(c.it.file).filter((k) => k >= c.seg.start && k <= c.seg.end).map((k) => (k - c.seg.start) / span),
        head: c.at === null ? null : clamp((c.at - c.seg.start) / span, 0, 1),
      };
    },
    // Live while a point is dragged: the timeline and the stage follow, the panel stays.
    set: (points) => {
      const it = selItem();
      if (!it) return;
      it.segments = withCurve(it.segments, points);
      relayout();
      paintTimeline();
      showFrame(false);
    },
    begin: () => begin(),
    end: () => end(),
    seek: (f) => {
      const c = curvePiece();
      if (!c) return;
      W.live = true;
      const piece = W.lay.items[W.sel].pieces[c.k];
      seek(piece.start + segOutAt(c.seg, c.seg.start + f * (c.seg.end - c.seg.start)));
    },
  });
}

function speedPanel() {
  const it = selItem();
  if (!it) return panel('Speed', h('p', 'sw-note', 'Select a clip on the timeline.'));
  const kills = killsOf(it.file);
  const setAll = (fn) => change(() => { it.segments = it.segments.map((s) => clean(fn({ ...s }))); });
  const row = h('div', 'sw-row');
  for (const sp of [0.25, 0.5, 1, 1.5, 2]) {
    const b = button(`btn sm${!it.segments.some((s) => s.ramp) && it.segments.every((s) => s.speed === sp) ? ' on' : ''}`, `${sp}×`,
      () => setAll((s) => ({ ...s, speed: sp, ramp: undefined })));
    b.dataset.speed = String(sp);
    row.append(b);
  }
  const killIn = (s) => {
    const k = kills.find((x) => x >= s.start && x <= s.end);
    return k === undefined ? 0.5 : (k - s.start) / Math.max(s.end - s.start, 1e-6);
  };
  const first = it.segments[0];
  const name = curveName(hasRamp(first) ? first.ramp : [], killIn(first));
  const curves = h('div', 'sw-row');
  for (const c of CURVES) {
    const b = button(`btn sm sw-curve${name === c.id ? ' on' : ''}`, '', () => setAll((s) => ({
      ...s, speed: 1, ramp: presetRamp(c.id, killIn(s)), smooth: s.smooth || 'blend',
    })), c.sub);
    b.dataset.curve = c.id;
    b.append(curveIcon(c.id), h('span', null, c.label));
    curves.append(b);
  }
  if (name === 'custom') {
    const b = button('btn sm sw-curve on', 'Custom');
    b.disabled = true;
    curves.append(b);
  }
  const fill = h('div', 'sw-row');
  for (const [v, label] of [[undefined, 'Plain'], ['blend', 'Smooth'], ['flow', 'Optical flow']]) {
    fill.append(button(`btn sm${it.segments[0].smooth === v ? ' on' : ''}`, label, () => setAll((s) => ({ ...s, smooth: v }))));
  }
  // One editor for the open workspace: the panel is rebuilt after every change and takes the
  // same element back, with its picked point and the keyboard focus.
  if (W.graphFor !== it.id) { W.graph.pick = -1; W.graphFor = it.id; }
  const focused = D.graph.contains(document.activeElement);
  panel('Speed', h('span', 'sw-label', 'Normal'), row, h('span', 'sw-label', 'Curve'), curves, D.graph,
    h('span', 'sw-label', 'Slow-motion fill'), fill);
  W.graph.paint();
  if (focused) D.graph.focus({ preventScroll: true });
}

function effectsPanel() {
  const tiles = h('div', 'sw-tiles');
  for (const fx of EFFECTS) {
    const b = button('sw-tile', '', () => addEffect(fx.id), fx.hint);
    b.dataset.kind = fx.id;
    b.append(fxIcon(fx.icon || []), h('span', null, fx.label));
    tiles.append(b);
  }
  const f = W.selFx ? (P.effects || []).find((x) => x.id === W.selFx) : null;
  const kids = [tiles];
  if (f) {
    const strength = h('input');
    strength.type = 'range';
    strength.min = '0';
    strength.max = '100';
    strength.value = String(Math.round(f.amount * 100));
    strength.setAttribute('aria-label', 'Strength');
    strength.addEventListener('pointerdown', () => begin());
    strength.addEventListener('input', () => { begin(); f.amount = Number(strength.value) / 100; paintStage(W.o); });
    strength.addEventListener('change', () => end());
    kids.push(h('div', 'sw-row', h('span', 'sw-label', (FX_BY_ID[f.kind] || { label: f.kind }).label), strength,
      button('btn sm', 'Start here', () => change(() => { f.start = clamp(W.o, 0, f.end - 0.05); })),
      button('btn sm', 'End here', () => change(() => { f.end = clamp(W.o, f.start + 0.05, total()); })),
      button('btn sm', 'Copy to every beat', () => copyToBeats(f)),
      button('btn sm', 'Remove', () => { W.selFx = null; change(() => { P.effects = P.effects.filter((x) => x !== f); }); })));
  }
  const look = h('select');
  look.setAttribute('aria-label', 'Look');
  for (const [id, label] of Object.entries(LOOKS)) {
    const o = h('option', null, label);
    o.value = id;
    look.append(o);
  }
  look.value = P.look;
  look.addEventListener('change', () => change(() => { P.look = look.value; }));
  kids.push(h('div', 'sw-row', h('span', 'sw-label', 'Look'), look));
  panel('Effects', ...kids);
}

function addEffect(kind) {
  const def = FX_BY_ID[kind];
  P.effects = P.effects || [];
  if (def && def.place === 'whole') {
    const had = P.effects.find((f) => f.kind === kind);
    if (had) { W.selFx = had.id; paintAll(); return; }
  }
  const f = newEffect(kind, W.o, total(), pageId('f'));
  W.selFx = f.id;
  W.selText = null;
  change(() => { P.effects.push(f); });
}

function copyToBeats(f) {
  const i = itemAt(W.lay, W.o);
  const row = W.lay.items[i];
  const beats = beatsOnTimeline().filter((b) => row && b >= row.start && b < row.end && Math.abs(b - f.start) > 1e-3);
  if (!beats.length) return notice('No beats inside this clip.');
  const len = f.end - f.start;
  change(() => {
    for (const b of beats) P.effects.push({ ...f, id: pageId('f'), start: b, end: Math.min(total(), b + len) });
  });
}

function textPanel() {
  const styles = h('div', 'sw-row');
  const t = W.selText ? P.texts.find((x) => x.id === W.selText) : null;
  for (const [id, s] of Object.entries(TEXT_STYLES)) {
    const b = button(`sw-style${t && t.style === id ? ' on' : ''}`, s.sample, () => {
      if (t) change(() => { t.style = id; t.size = s.size; });
      else addText(id);
    }, s.label);
    b.dataset.style = id;
    styles.append(b);
  }
  const kids = [styles];
  if (t) {
    const input = h('input', 'sw-textin');
    input.value = t.text;
    input.maxLength = 80;
    input.setAttribute('aria-label', 'Text');
    input.addEventListener('input', () => { begin(); t.text = input.value.slice(0, 80); paintStage(W.o); });
    input.addEventListener('change', () => end());
    const size = h('input');
    size.type = 'range';
    size.min = '0.03';
    size.max = '0.2';
    size.step = '0.005';
    size.value = String(t.size);
    size.setAttribute('aria-label', 'Size');
    size.addEventListener('input', () => { begin(); t.size = clamp(Number(size.value), 0.03, 0.2); paintStage(W.o); });
    size.addEventListener('change', () => end());
    const anim = h('select');
    anim.setAttribute('aria-label', 'Animation');
    for (const a of TEXT_ANIMS) { const o = h('option', null, a.label); o.value = a.id; anim.append(o); }
    anim.value = t.anim;
    anim.addEventListener('change', () => { change(() => { t.anim = anim.value; }); seek(t.start); play(); });
    kids.push(h('div', 'sw-row', input, size, anim));
  }
  const row = W.lay.items[itemAt(W.lay, W.o)];
  const clip = row ? clipOf(row.item) : null;
  if (clip) {
    const chips = h('div', 'sw-row');
    const place = [mapNameOf(clip), agentNameOf(clip)].filter(Boolean).map((s) => s.toUpperCase()).join(' • ');
    if (place) chips.append(button('sw-chip', place, () => addText('tag', place)));
    const m = momentTitle(clip);
    if (m) chips.append(button('sw-chip', m, () => addText('impact', m)));
    if (chips.children.length) kids.push(h('span', 'sw-label', 'From this clip'), chips);
  }
  const words = h('input', 'sw-words');
  words.placeholder = 'Words on the beat';
  words.setAttribute('aria-label', 'Words on the beat');
  kids.push(h('div', 'sw-row', words, button('btn sm', 'Words on the beat', () => wordsOnTheBeat(words.value))));
  panel('Text', ...kids);
}

function momentTitle(clip) {
  if (clip.kind === 'clutch') {
    const m = /1v(\d)/i.exec(text(clip.label));
    return m ? `1v${m[1]} CLUTCH` : 'CLUTCH';
  }
  return MOMENT_WORDS[clip.kind] || '';
}

function addText(style, words) {
  const t = newText(style, W.o, total(), pageId('t'));
  if (words) t.text = words.slice(0, 80);
  W.selText = t.id;
  W.selFx = null;
  change(() => { P.texts.push(t); });
}

function wordsOnTheBeat(words) {
  let beats = beatsOnTimeline();
  if (!beats.length) beats = steadyBeats(150, total());
  const placed = wordsOnBeats(words, beats, W.o, 2, total());
  if (!placed.length) return notice('No beats left after the playhead — move it earlier.');
  change(() => {
    for (const w of placed) {
      P.texts.push({ id: pageId('t'), text: w.text, style: 'lyric', start: w.start, end: w.end, x: 0.5, y: 0.45, size: TEXT_STYLES.lyric.size, anim: w.anim });
    }
  });
}

function transitionPanel() {
  const join = W.toolJoin;
  const it = join > 0 ? P.items[join] : null;
  const current = it ? it.transition || P.transition : P.transition;
  const row = h('div', 'sw-row');
  for (const [id, label] of TRANSITIONS) {
    const b = button(`btn sm${id === current ? ' on' : ''}`, label, () => change(() => {
      if (it) it.transition = id;
      else { P.transition = id; for (const x of P.items) x.transition = null; }
    }));
    b.dataset.transition = id;
    row.append(b);
  }
  const kids = [h('span', 'sw-label', it ? `Into clip ${join + 1}` : 'Every join'), row];
  if (it) kids.push(button('btn sm', 'Use for every join', () => change(() => { P.transition = current; for (const x of P.items) x.transition = null; })));
  panel('Transition', ...kids);
}

function formatPanel() {
  const row = h('div', 'sw-row');
  for (const [a, label] of ASPECTS) row.append(button(`btn sm${a === P.aspect ? ' on' : ''}`, `${a} ${label}`, () => change(() => { P.aspect = a; })));
  panel('Format', row, h('p', 'sw-note', P.aspect === '16:9' ? 'The whole screen, as recorded.' : 'Drag the frame on the video to choose what stays in.'));
}

// What a template writes on the video, from the project's clips: [text, style, start, x, y] or
// null, and the note when the clips lack what it names.
function templateText(id) {
  const rows = W.lay.items.filter((r) => !r.missing && clipOf(r.item));
  const clip = (r) => clipOf(r.item);
  if (id === 'highlights') {
    const c = rows.length ? clip(rows[0]) : null;
    const place = c ? [mapNameOf(c), agentNameOf(c)].filter(Boolean).map((x) => x.toUpperCase()).join(' • ') : '';
    return place ? { text: place, style: 'tag', start: 0, x: 0.04, y: 0.06 } : { note: 'No map on these clips — sets the format only' };
  }
  if (id === 'clutch' || id === 'ace') {
    const r = rows.find((x) => clip(x).kind === id);
    if (!r) return { note: `No ${id} in these clips — sets the format only` };
    return { text: id === 'ace' ? 'ACE' : momentTitle(clip(r)), style: 'impact', start: r.start };
  }
  if (id === 'best-of-day') {
    const days = new Map();
    for (const r of rows) {
      const d = new Date(clip(r).created_ms || 0);
      const key = `${d.getDate()} ${d.toLocaleString('en', { month: 'long' }).toUpperCase()}`;
      days.set(key, (days.get(key) || 0) + 1);
    }
    const best = [...days.entries()].sort((a, b) => b[1] - a[1])[0];
    return best ? { text: `BEST OF ${best[0]}`, style: 'tag', start: 0 } : null;
  }
  return null;
}

function applyTemplate(tpl) {
  const t = templateText(tpl.id);
  change(() => {
    P.template = tpl.id;
    P.texts = P.texts.filter((x) => !String(x.id).startsWith('t_tpl'));
    if (tpl.aspect) P.aspect = tpl.aspect;
    if (tpl.transition) { P.transition = tpl.transition; for (const it of P.items) it.transition = null; }
    if (t && t.text) {
      const made = newText(t.style, t.start, total(), `t_tpl${pageId('t').slice(2)}`);
      made.text = t.text.slice(0, 80);
      made.end = Math.min(total(), made.start + 2.8);
      if (t.x !== undefined) { made.x = t.x; made.y = t.y; }
      P.texts.push(made);
    }
  });
}

// Velocity edit: the project rebuilt from its clips, cut to the song's beats; its texts are kept.
async function velocityEdit() {
  if (!P.audio.music) return notice('Add a song first (Audio): a velocity edit is cut to its beats.');
  const ok = await confirmBox('Rebuild this project as a velocity edit? Its clips are re-cut: one shot per kill, on the beat, with speed curves, effects and velocity cuts. Your text is kept.', 'Rebuild', 'Cancel');
  if (!ok || !W) return;
  await flushSave();
  if (!W) return;
  const w = W;
  const files = [...new Set(P.items.filter((it) => !isMissing(it)).map((it) => it.file))];
  const texts = P.texts.slice();
  try {
    const built = await invoke('studio_auto_montage', montageArgs({ files, style: 'velocity', project: P }));
    if (w.closed) return;
    if (!isObj(built) || !built.id) throw 'Auto Montage did not return a project.';
    built.texts = [...(Array.isArray(built.texts) ? built.texts : []), ...texts];
    const stored = await invoke('studio_project_save', { project: built });
    if (w.closed) return;
    const project = isObj(stored) ? stored : built;
    const text = 'Every headshot on a beat: fast in, slow-mo on the shot, a clean cut on the next beat.';
    if (studio && studio.showMontage) studio.showMontage(project, files, text, 'velocity');
    else openWorkspace(project, { banner: text, onClose: w.onClose, hooks: w.hooks });
  } catch (e) {
    if (!w.closed) notice(`Couldn't build the velocity edit: ${stripError(e)}`);
  }
}

function templatePanel() {
  const row = h('div', 'sw-row');
  for (const tpl of TEMPLATES) {
    const b = button(`btn sm${tpl.id === P.template ? ' on' : ''}`, tpl.name, () => (tpl.id === 'velocity' ? velocityEdit() : applyTemplate(tpl)));
    const t = tpl.id === 'velocity' || tpl.id === 'none' ? null : templateText(tpl.id);
    if (t && t.note) b.title = t.note;
    b.dataset.template = tpl.id;
    row.append(b);
  }
  panel('Template', row);
}

function brandingPanel() {
  const sw = (label, key) => {
    const c = h('input');
    c.type = 'checkbox';
    c.checked = !!P.branding[key];
    c.addEventListener('change', () => change(() => { P.branding[key] = c.checked; }));
    return h('label', 'sw-switch', c, label);
  };
  panel('Branding', sw('Brenx outro', 'outro'), sw('Watermark', 'watermark'));
}

// ---- audio -------------------------------------------------------------------------------------------

function hideDock() {
  if (!D.dock.classList.contains('hidden')) {
    try { musicBrowser().stopPreview(); } catch {}
    const st = safeState();
    if (st && st.music && st.music.where === 'work') st.music.where = null;
  }
  D.dock.classList.add('hidden');
}

function browseMusic() {
  const mb = musicBrowser();
  if (!mb) return notice('The music library is not available right now.');
  const st = safeState();
  if (st && st.music) st.music.where = 'work';
  try {
    D.dock.classList.remove('hidden');
    mb.mount(D.dock, {
      current: P.audio.music && P.audio.music.trackId || null, words: { add: 'Add', replace: 'Replace' }, nowLabel: 'In your video',
      onPick: (m) => pickSong(m), onRemove: () => change(() => { P.audio.music = null; }), onClose: () => hideDock(), onPreview: () => pause(),
    });
  } catch (e) {
    notice(String(e));
  }
}

// A library song put into the project: the previous volume wins, beat sync turns on when never set.
export function pickSong(m) {
  if (!W || !isObj(m)) return;
  const old = P.audio.music;
  change(() => {
    const volume = old && isNum(old.volume) ? old.volume : isNum(m.volume) ? m.volume : 0.6;
    P.audio.music = { ...m, volume };
    if (P.beatSync === undefined && Array.isArray(m.beatGrid) && m.beatGrid.length) P.beatSync = true;
  });
  fetchWaveform();
}

async function ownFile(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  const refused = songFileError(file.name, file.size);
  if (refused) return notice(refused);
  W.audioBusy = 'Adding…';
  paintTool();
  const w = W;
  try {
    const r = await invokeFile('studio_import_audio', { name: file.name }, 'base64', file);
    if (w.closed) return;
    const old = P.audio.music;
    change(() => {
      P.audio.music = { ...importedSong(r, file.name), volume: old && isNum(old.volume) ? old.volume : 0.6 };
    });
  } catch (e) {
    if (!w.closed) notice(`Couldn't add that track: ${stripError(e)}`);
  }
  w.audioBusy = '';
  if (!w.closed) paintTool();
}

async function findBeat() {
  const m = P.audio.music;
  if (!m || W.beatsBusy) return;
  W.beatsBusy = true;
  paintTool();
  const w = W;
  try {
    const r = await invoke('studio_detect_beats', { file: m.file });
    if (w.closed) return;
    const beats = isObj(r) && Array.isArray(r.beatsMs) ? r.beatsMs.filter(isNum) : [];
    if (!beats.length) notice('No steady beat found in that file.');
    else change(() => { m.beatGrid = beats.map(Math.round); if (isNum(r.bpm)) m.bpm = r.bpm; });
  } catch (e) {
    if (!w.closed) notice(`Couldn't find the beat: ${stripError(e)}`);
  }
  w.beatsBusy = false;
  if (!w.closed) paintTool();
}

function slider(label, value, max, onInput) {
  const s = h('input');
  s.type = 'range';
  s.min = '0';
  s.max = String(max);
  s.value = String(Math.round(value * 100));
  s.setAttribute('aria-label', label);
  s.addEventListener('input', () => { begin(); onInput(Number(s.value) / 100); });
  s.addEventListener('change', () => end());
  return h('label', 'sw-slider', h('span', 'sw-label', label), s);
}

// The whole song with the stretches the video uses marked; a click centres the video there.
function songBar(m) {
  const spans = songBarSpans(m, total());
  if (!spans) return null;
  const bar = h('div', 'sw-wholebar');
  bar.id = 'sw-wholebar';
  bar.title = 'The whole song: click to centre your video there';
  const track = isLibrary(m) ? knownTrack(m.trackId) : null;
  const peaks = track && Array.isArray(track.waveform) ? track.waveform : [];
  const wave = h('div', 'sw-wholewave');
  if (peaks.length) {
    for (const v of downsample(peaks, 120)) {
      const b = h('i');
      b.style.height = `${v}%`;
      wave.append(b);
    }
  }
  bar.append(wave);
  for (const [a, b] of spans) {
    const used = h('span', 'sw-used');
    used.style.left = `${(a * 100).toFixed(2)}%`;
    used.style.width = `${((b - a) * 100).toFixed(2)}%`;
    bar.append(used);
  }
  bar.addEventListener('click', (e) => {
    const music = P.audio.music;
    if (!music) return;
    const r = bar.getBoundingClientRect();
    const off = centredOffset(music, total(), (e.clientX - r.left) / (r.width || 1));
    change(() => { music.startOffsetMs = off; delete music.cuts; });
  });
  return bar;
}

function audioPanel() {
  const m = P.audio.music;
  const kids = [];
  kids.push(h('div', 'sw-row', slider('Game sound', P.audio.gameVolume, 100, (v) => { P.audio.gameVolume = v; }),
    button('btn sm', P.audio.gameVolume <= 0.001 ? 'Unmute' : 'Mute', () => change(() => { P.audio.gameVolume = P.audio.gameVolume <= 0.001 ? 1 : 0; }))));
  const file = h('input');
  file.type = 'file';
  file.accept = '.mp3,.m4a,.wav,.ogg,audio/*';
  file.className = 'hidden';
  file.addEventListener('change', () => ownFile(file));
  if (!m) {
    kids.push(h('strong', 'sw-songt', 'No music'));
    kids.push(h('div', 'sw-row', button('btn sm', 'Browse music', () => browseMusic()),
      button('btn sm', W.audioBusy || 'Your own file', () => file.click()), file));
    return panel('Audio', ...kids);
  }
  const lib = isLibrary(m);
  const name = text(m.title) || text(m.name) || 'Your song';
  const line = lib
    ? [text(m.artist), licenseLabel(text(m.licenseType), text(m.licenseVersion)), isNum(m.durationMs) ? fmtDur(m.durationMs) : '', m.missing ? 'downloads again at export' : ''].filter(Boolean).join(' · ')
    : `Your own file · ${isNum(m.bpm) ? Math.round(m.bpm) : '—'} BPM · it loops to fill the video`;
  kids.push(h('strong', 'sw-songt', name), h('span', 'sw-note', line));
  kids.push(h('span', 'sw-note', lib ? (m.licenseType === 'CC-BY' ? 'CC BY — the credit is written for you when you export.' : 'CC0 — free to post, no credit needed.') : 'Only add music you have the rights to post.'));
  const bar = songBar(m);
  if (bar) kids.push(bar);
  kids.push(h('div', 'sw-row', button('btn sm', lib ? 'Change song' : 'Browse music', () => browseMusic()),
    button('btn sm', W.audioBusy || (lib ? 'Your own file' : 'Replace file'), () => file.click()), file,
    button('btn sm', 'Remove', () => change(() => { P.audio.music = null; }))));
  kids.push(slider('Music', isNum(m.volume) ? m.volume : 0.6, 200, (v) => { m.volume = v; }));
  const fades = h('div', 'sw-row');
  for (const [k, label, def] of [['fadeIn', 'Fade in', lib ? 1 : 0], ['fadeOut', 'Fade out', lib ? 2 : 1]]) {
    const on = fadeOf(m, k) > 0;
    fades.append(button(`btn sm${on ? ' on' : ''}`, label, () => change(() => { m[k] = on ? 0 : def || 1; })));
  }
  fades.append(button(`btn sm${P.audio.duck ? ' on' : ''}`, 'Duck music under game audio', () => change(() => { P.audio.duck = !P.audio.duck; })));
  const grid = Array.isArray(m.beatGrid) && m.beatGrid.length > 0;
  if (grid) {
    const b = button(`btn sm${P.beatSync ? ' on' : ''}`, 'Sync cuts to beat', () => change(() => { P.beatSync = !P.beatSync; }));
    b.id = 'sw-beatsync';
    fades.append(b);
  } else if (!lib) {
    fades.append(button('btn sm', W.beatsBusy ? 'Listening…' : 'Find the beat', () => findBeat()));
  }
  kids.push(fades);
  const short = lib ? shortBy(m, total()) : 0;
  if (short > 0) kids.push(h('p', 'sw-warn', `The song ends ${short.toFixed(1)} s before your video does — the rest is silent. Drag the song earlier on its lane, or pick a longer one.`));
  const sync = h('p', 'sw-note sw-syncline', W.renders.syncLine());
  sync.id = 'sw-syncline';
  kids.push(sync);
  panel('Audio', ...kids);
}

// ---- what the render module reaches --------------------------------------------------------------

function api() {
  return {
    get P() { return P; },
    get W() { return W; },
    get D() { return D; },
    invoke,
    total,
    save: () => flushSave(),
    notice,
    pause,
    seek,
    showFrame,
    paintAll,
    paintTool,
    change,
    isMissing,
    clipOf,
    beatsOnTimeline,
    selectItem: (i) => { W.sel = i; seek(W.lay.items[i].start); paintAll(); },
    close: (project) => finish(project),
    createAnother,
    reloadStudio: () => { if (studio && studio.libraryChanged) studio.libraryChanged().catch(() => {}); },
    hooks: () => W.hooks,
    studio: () => safeState(),
    px,
    svgIcon,
    plural,
    reducedMotion,
  };
}
