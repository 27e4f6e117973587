// The Clip Studio workspace's base: the open project `P`, the workspace state `W` and its elements
// `D`, the clips and their edit info, changes with undo and redo, the save 900 ms after a change,
// the playhead, notices and the panel frame. The parts above it (music, timeline, layout, tools)
// register in `parts` what this base and the parts below them call back.
import { button, clamp, errorText, h, isFiniteNumber, isRecord } from './dom.js';
import { isCutTransition } from './fx.js';
import { clipName } from './library.js';
import { completeProject, layoutProject, pushUndo, sameSavedContent, savedCopy } from './studio-layout.js';
import { clipInfo, studioState } from './studio-state.js';

export const invoke = (cmd, args) => window.__BRENX__.core.invoke(cmd, args);
export const invokeFile = (cmd, args, key, file) => window.__BRENX__.core.invokeFile(cmd, args, key, file);

// The workspace's change not yet stored, kept in the page's storage at each change and let go when
// its save lands. The storage outlives the page's web process: the page loaded again stores the
// change, unless the program holds another copy than the one the change was made on (`base`, the
// project's `updatedMs` as this page last had it from the program): one saved since, by another
// hand or by a save of this page whose answer the page did not live to hear, is never replaced.
const PENDING_KEY = `brenx.studio.pending.${(window.__BRENX_ENV__ || {}).window || 'main'}`;

function keepPending(w) {
  if (!P || !P.id) return;
  try {
    window.localStorage.setItem(PENDING_KEY, JSON.stringify({
      id: P.id, base: w.stored ? w.stored.updatedMs : null, project: savedCopy(P),
    }));
  } catch { /* nowhere to keep it */ }
}
export function dropPending() {
  try {
    window.localStorage.removeItem(PENDING_KEY);
  } catch { /* nowhere it was kept */ }
}

const SAVE_WORDS = { dirty: 'Saving…', saving: 'Saving…', saved: 'Saved', error: 'Not saved' };
// The one open workspace (null when closed). The modules that read them see each new value.
export let W = null;
export let P = null;
export let D = null;
export function setOpen(w, p) {
  W = w;
  P = p;
}
export function setElements(d) {
  D = d;
}

// What the parts above register for this base and each other: `paintTimeline`, `paintHead`,
// `showFrame`, `pause`, `openTool`, `paintTool`, `deleteSelected`, `addClips`, `back` and
// `openWorkspace`.
export const parts = {};

export function library() {
  const st = studioState();
  // The tab's library when it has loaded one; else the workspace reads the library itself.
  const by = st && st.byName;
  if (by instanceof Map && by.size) return by;
  return null;
}

export const clipOf = (it) => (W && W.lib ? W.lib.get(it.file) || null : null);
export const isMissing = (it) => !!it && (!!it.missing || W.missingFiles.has(it.file) || (W.lib && W.lib.size >= 0 && !W.lib.has(it.file)));

export async function loadLibrary() {
  try {
    const r = await invoke('clips_list', {});
    const clips = Array.isArray(r) ? r : isRecord(r) && Array.isArray(r.clips) ? r.clips : [];
    W.lib = new Map(clips.filter(isRecord).map((c) => [clipName(c.file), c]));
  } catch {
    W.lib = new Map();
  }
  relayout();
}

export async function fetchInfo(file) {
  if (W.info.get(file)) return;
  const clip = W.lib && W.lib.get(file);
  if (!clip) return;
  const w = W;
  const info = await clipInfo(file, clip.file);
  if (W !== w || !isRecord(info)) return;
  W.info.set(file, info);
  parts.paintTimeline();
  if (W.tool === 'trim') parts.paintTool();
}

export const clipLen = (file) => {
  const info = W.info.get(file);
  if (info && isFiniteNumber(info.durationS)) return info.durationS;
  const clip = W.lib && W.lib.get(file);
  return clip && isFiniteNumber(clip.duration_ms) ? clip.duration_ms / 1000 : 0;
};

const snapshot = () => JSON.stringify({ ...savedCopy(P), updatedMs: 0 });

export function begin() {
  if (W.before === null) W.before = snapshot();
}
export function end() {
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
export function change(fn) {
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
  keepPending(W);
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
export function undo() {
  if (!W.undo.length) return;
  W.redo.push(snapshot());
  restore(W.undo.pop());
}
export function redo() {
  if (!W.redo.length) return;
  pushUndo(W.undo, snapshot());
  restore(W.redo.pop());
}

export function setSave(state) {
  W.save = state;
  D.save.textContent = SAVE_WORDS[state];
  D.save.className = `sw-save ${state}`;
  D.save.title = state === 'saved' ? 'Saved on this PC' : state === 'error' ? W.saveErr : '';
}

export function save() {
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
    if (isRecord(stored) && typeof stored.id === 'string' && stored.id && stored.id !== P.id) P.id = stored.id;
    w.stored = isRecord(stored) ? stored : { ...copy, id: P.id };
    if (w.ver === ver) {
      setSave('saved');
      dropPending();
    } else {
      setSave('dirty');
      keepPending(w);
    }
    w.renders.saved();
  }, (e) => {
    if (w.closed) return;
    w.saveErr = errorText(e);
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
export async function flushSave() {
  while (W && W.saving) await W.saving;
  if (W && W.save === 'dirty') await save();
  while (W && W.saving) await W.saving;
}
// The program's end waits for it too.
if (window.__BRENX__ && window.__BRENX__.exit) window.__BRENX__.exit.beforeExit(flushSave);

// The change a page that ended kept (keepPending), stored now; the sentence that says what became
// of it, or null when there was none. A copy older than what the program holds never replaces it.
export async function storePending() {
  let raw = null;
  let kept = null;
  try {
    raw = window.localStorage.getItem(PENDING_KEY);
    kept = JSON.parse(raw || 'null');
  } catch { kept = null; }
  // Let go only if no workspace opened meanwhile kept a change of its own there.
  const letGo = () => {
    try {
      if (window.localStorage.getItem(PENDING_KEY) === raw) dropPending();
    } catch { /* nowhere it was kept */ }
  };
  if (!isRecord(kept)) return null;
  if (typeof kept.id !== 'string' || !kept.id || !isRecord(kept.project)) {
    letGo();
    return null;
  }
  const name = typeof kept.project.name === 'string' && kept.project.name ? `“${kept.project.name}”` : 'a project';
  let text;
  try {
    const stored = await invoke('studio_project_get', { id: kept.id });
    if (!isRecord(stored) || !Number.isFinite(kept.base) || stored.updatedMs !== kept.base) {
      // Stored since: by the page's own save of this change, whose answer it did not live to hear,
      // in which case nothing is lost; or by another hand, whose copy stays.
      text = isRecord(stored) && sameSavedContent(stored, kept.project) ? null
        : `Clip Studio: the last change to ${name} could not be kept, since the project was saved again after it.`;
    } else {
      await invoke('studio_project_save', { project: { ...kept.project, id: kept.id, updatedMs: Date.now() } });
      text = `Clip Studio: the last change to ${name} was saved after the window stopped.`;
    }
  } catch (e) {
    text = `Clip Studio: the last change to ${name} is lost (${errorText(e)}).`;
  }
  letGo();
  return text;
}

export function relayout() {
  W.lay = layoutProject(P, isMissing);
  W.cuts = dressedCuts();
}
export const total = () => W.lay.total;

export function seek(o, { keepPlaying = true } = {}) {
  W.o = clamp(o, 0, total());
  if (!keepPlaying) parts.pause();
  W.renders.seeked();
  parts.showFrame(true);
  parts.paintHead();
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

// The stage's and the timeline's sizes, read again only after a resize: a read in every animation
// frame, after that frame's style writes, forces a layout of the whole workspace.
export function sizes() {
  if (!D.size) D.size = { tl: D.tl.clientWidth || 900, sw: D.stage.clientWidth || 960, sh: D.stage.clientHeight || 540 };
  return D.size;
}

export function notice(msg) {
  if (!W) return;
  D.noticeBox.textContent = String(msg);
  D.noticeBox.classList.remove('hidden');
  clearTimeout(W.noticeTimer);
  W.noticeTimer = setTimeout(() => D && D.noticeBox.classList.add('hidden'), 4200);
}

// A small question over the workspace; answers true for the first button.
export function confirmBox(question, yes, no) {
  return new Promise((resolve) => {
    const box = h('div', 'sw-confirm');
    box.setAttribute('role', 'alertdialog');
    const done = (v) => { box.remove(); resolve(v); };
    box.append(h('p', null, question), h('div', 'sw-row', button('btn primary sm', yes, () => done(true)), button('btn sm', no, () => done(false))));
    D.layer.append(box);
    // The safe answer takes the focus, so a key meant for what asked cannot say yes.
    box.querySelector('button:last-child').focus();
  });
}

export function paintAll() {
  if (!W) return;
  D.name.value === P.name || document.activeElement === D.name || (D.name.value = P.name);
  for (const b of D.aspects.children) b.classList.toggle('on', b.dataset.aspect === P.aspect);
  D.root.dataset.aspect = P.aspect;
  D.wm.classList.toggle('hidden', !P.branding.watermark);
  for (const b of D.tools.children) b.classList.toggle('on', b.dataset.tool === W.tool);
  D.root.querySelector('#sw-undo').disabled = !W.undo.length;
  D.root.querySelector('#sw-redo').disabled = !W.redo.length;
  parts.paintTimeline();
  parts.paintTool();
  parts.showFrame(false);
  W.renders.paint();
}

export const px = (s) => `${(s * W.pps).toFixed(1)}px`;

export function panel(title, ...kids) {
  D.panel.classList.remove('hidden');
  D.panel.replaceChildren(h('div', 'sw-ph', h('strong', null, title), button('btn sm sw-done', '✓', () => parts.openTool(null), 'Close')), ...kids);
}

export const selItem = () => (W.sel >= 0 ? P.items[W.sel] : null);

export function removeItem(i) {
  change(() => {
    P.items.splice(i, 1);
    W.sel = Math.min(W.sel, P.items.length - 1);
  });
}
