// Clip Studio's workspace: the full-window layer in which one project is edited. This module opens
// and closes it and holds its keys; its parts are the base (studio-ws-core.js: the project, undo and
// the save 900 ms after every change), the music (studio-ws-music.js), the timeline
// (studio-ws-timeline.js), the layer and its live stage (studio-ws-layout.js) and the tools
// (studio-ws-tools.js). The renders it asks the program for live in studio-render.js.
import { clamp, isRecord, reducedMotion, svgIcon } from './dom.js';
import { plural } from './library.js';
import { completeProject, maxStartOffset, openingZoom, savedCopy } from './studio-layout.js';
import { createRenders } from './studio-render.js';
import { musicBrowser, studioScreens, studioState } from './studio-state.js';
import {
  change, clipOf, confirmBox, D, dropPending, fetchInfo, flushSave, invoke, isMissing, library, loadLibrary, notice, P, paintAll,
  parts, px, redo, relayout, save, seek, setElements, setOpen, setSave, total, undo, W,
} from './studio-ws-core.js';
import { beatsOnTimeline, fetchWaveform } from './studio-ws-music.js';
import { buildLayer, onVisibility, pause, play, showFrame } from './studio-ws-layout.js';
import { deleteSelected, makeGraph, openTool, paintTool, split } from './studio-ws-tools.js';

export { pickSong } from './studio-ws-music.js';

const LEAVE_ASK = 'Leave without saving? Your last changes are not saved.';

// What the workspace holds now, for the page tests.
export function workspaceState() {
  if (!W) return null;
  const { o, sel, selText, selFx, tool, range, save, saveErr, playing, live, ver, trimSel } = W;
  return { o, sel, selText, selFx, tool, range, save, saveErr, playing, live, ver, trimSel, project: savedCopy(P), total: W.lay.total };
}

export async function openWorkspace(project, { banner = null, onClose = null, hooks = {} } = {}) {
  if (W) closeLayer();
  const isNew = !isRecord(project) || !project.updatedMs;
  const p = completeProject(project);
  setOpen({
    sel: p.items.length ? 0 : -1, selText: null, selFx: null, tool: null, toolJoin: -1,
    o: 0, playing: false, solo: -1, pps: 40, undo: [], redo: [], before: null,
    save: isNew ? 'dirty' : 'saved', saveTimer: 0, saveErr: '', saving: null, stored: isNew ? null : savedCopy(p), ver: 0,
    trimSel: 0, range: null, lib: library(), info: new Map(), missingFiles: new Set(p.items.filter((i) => i.missing).map((i) => i.file)),
    paths: new Map(), pathAsked: new Set(), noticeTimer: 0, frame: 0, lastTs: 0, live: false, leaveAsked: false,
    onClose, hooks, banner, lay: null, closed: false, audioBusy: '', beatsBusy: false,
  }, p);
  buildLayer();
  W.graph = makeGraph();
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
  // The tape and its song stop with their workspace.
  pause();
  W.closed = true;
  // Closed after its save, or left unsaved on the user's word: nothing is kept for a later page.
  dropPending();
  clearTimeout(W.saveTimer);
  clearTimeout(W.noticeTimer);
  cancelAnimationFrame(W.frame);
  W.renders.drop();
  if (D.ro) D.ro.disconnect();
  for (const v of D.vids) unload(v);
  try {
    const mb = musicBrowser();
    if (mb && mb.stopPreview) mb.stopPreview();
  } catch {}
  document.removeEventListener('keydown', onKey, true);
  document.removeEventListener('visibilitychange', onVisibility);
  D.root.remove();
  setOpen(null, null);
  setElements(null);
}

function unload(v) {
  v.pause();
  v.removeAttribute('src');
  delete v.dataset.file;
  v.load();
}

// The picker in "add" mode over the workspace: the clips go on the end, the first one selected.
function addClips() {
  if (!studioScreens.openPicker) return;
  pause();
  const w = W;
  D.root.classList.add('hidden');
  studioScreens.openPicker('add', {
    onAdd: (items) => {
      if (w.closed) return;
      D.root.classList.remove('hidden');
      const added = (Array.isArray(items) ? items : []).filter(isRecord);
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
  if (studioScreens.openPicker) studioScreens.openPicker('new');
}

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
    reloadStudio: () => { if (studioScreens.libraryChanged) studioScreens.libraryChanged().catch(() => {}); },
    hooks: () => W.hooks,
    studio: () => studioState(),
    px,
    svgIcon,
    plural,
    reducedMotion,
  };
}

Object.assign(parts, { addClips, back, openWorkspace });
