// What the Clip Studio workspace asks the program to compute or render, and how it follows the
// answers: the beat-sync preview on the music lane, the background smooth-playback render of the
// whole edit, the Preview button's short render and the export dialog. Events are routed by job id.
import { button, h, isRecord, isFiniteNumber, stringOr, clamp, errorText } from './dom.js';
import { events } from './bridge.js';
import { localMediaUrl, thumbnailUrl, plural } from './library.js';
import { fmt, fmtShort } from './timeline.js';
import { isLibrary, shortBy } from './music.js';
import {
  savedCopy, smoothEligible, previewFrom, syncMarker, syncLine, PRESETS, presetById, presetForAspect,
  exportFileName, stageWord,
} from './studio-layout.js';
import { pageId } from './studio-model.js';

const CANCELLED = 'Export cancelled.';
const CANCEL_NOTE = 'Export cancelled. Nothing was saved.';

// The export dialog outlives one opening of the workspace, as the export itself does.
const EXP = {
  step: 'setup', preset: 'tiktok', res: '1080p', q: 'standard', jobId: null, clip: null, error: '', open: false,
  pct: 0, stage: null, warnings: [], credit: null, musicPct: null, cancelled: false, early: [], projectId: null,
  filename: '', sent: '', waiting: false,
};
export const exportState = () => EXP;

let active = null;
let listening = false;

function listenOnce() {
  if (listening) return;
  listening = true;
  const on = (name, fn) => events.listen(name, (e) => { try { fn(isRecord(e && e.payload) ? e.payload : {}); } catch (err) { console.error(err); } });
  on('studio-export-progress', (p) => active && active.progress(p));
  on('studio-export-warning', (p) => exportEvent('warning', p));
  on('studio-export-done', (p) => exportEvent('done', p));
  on('studio-export-failed', (p) => exportEvent('failed', p));
  on('studio-music-progress', (p) => {
    if (EXP.step === 'progress' && active && active.songId() === p.trackId && isFiniteNumber(p.pct)) {
      EXP.musicPct = p.pct;
      active.paintExport();
    }
  });
}

// Export events: for the running job, or kept while its command has not answered yet.
function exportEvent(kind, p) {
  if (EXP.step !== 'progress') return;
  if (!EXP.jobId) {
    if (EXP.waiting) EXP.early.push([kind, p]);
    return;
  }
  if (p.jobId !== EXP.jobId) return;
  applyExport(kind, p);
}

function addWarning(w) {
  if (typeof w === 'string' && w && !EXP.warnings.includes(w)) EXP.warnings.push(w);
}

function applyExport(kind, p) {
  if (kind === 'warning') addWarning(p.warning);
  else if (kind === 'done') {
    EXP.step = 'done';
    EXP.pct = 100;
    EXP.jobId = null;
    EXP.clip = isRecord(p.clip) ? p.clip : null;
    for (const w of Array.isArray(p.warnings) ? p.warnings : []) addWarning(w);
    EXP.credit = isRecord(p.credit) && typeof p.credit.credit === 'string' && p.credit.credit ? p.credit : null;
    EXP.open = true;
    if (active) active.exportDone();
  } else if (kind === 'failed') {
    EXP.jobId = null;
    if (p.cancelled === true) {
      EXP.step = 'setup';
      EXP.cancelled = true;
    } else {
      EXP.step = 'failed';
      EXP.error = errorText(stringOr(p.error)) || 'Something went wrong while rendering.';
    }
    EXP.open = true;
  }
  if (active) active.paintExport();
}

export function createRenders(ctx) {
  listenOnce();
  const invoke = ctx.invoke;
  let bs = null;
  let bsSeq = 0;
  let bsWaiting = false;
  let bsTimer = 0;
  let px = null;
  let pxTimer = 0;
  let pv = null;
  let dead = false;

  const hook = (name) => {
    const own = ctx.hooks() && ctx.hooks()[name];
    if (typeof own === 'function') return own;
    const st = ctx.studio();
    if (st && typeof st[name] === 'function') return st[name];
    if (st && isRecord(st.deps) && typeof st.deps[name] === 'function') return st.deps[name];
    return null;
  };
  const cancel = (jobId) => { if (jobId) invoke('studio_export_cancel', { jobId }).catch(() => {}); };

  // ---- beat-sync preview ----
  const music = () => ctx.P.audio.music;
  const hasGrid = () => { const m = music(); return !!m && Array.isArray(m.beatGrid) && m.beatGrid.length > 0; };
  function scheduleSync() {
    clearTimeout(bsTimer);
    const P = ctx.P;
    if (!(P.beatSync === true && hasGrid() && P.items.length >= 2)) {
      bs = null;
      bsWaiting = false;
      bsSeq += 1;
      return;
    }
    bsWaiting = true;
    bsTimer = setTimeout(async () => {
      const seq = ++bsSeq;
      let answer = null;
      try {
        const r = await invoke('studio_beat_sync_preview', { project: savedCopy(ctx.P) });
        if (isRecord(r) && Array.isArray(r.cuts)) answer = { cuts: r.cuts.filter(isRecord), synced: r.synced === true };
      } catch {}
      if (dead || seq !== bsSeq) return;
      bs = answer;
      bsWaiting = false;
      paintLane();
      if (ctx.W.tool === 'audio') {
        const line = ctx.D.root.querySelector('#sw-syncline');
        if (line) line.textContent = lineText();
      }
    }, 450);
  }
  function lineText() {
    const P = ctx.P;
    return syncLine({ beatSync: P.beatSync === true, hasGrid: hasGrid(), items: P.items.length, waiting: bsWaiting, cuts: bs ? bs.cuts : null });
  }
  function paintLane() {
    const lane = ctx.D && ctx.D.root.querySelector('#sw-lane');
    if (!lane) return;
    for (const m of lane.querySelectorAll('.sw-sync')) m.remove();
    if (!bs) return;
    for (const cut of bs.cuts) {
      const m = syncMarker({ ...cut, synced: bs.synced && cut.synced === true });
      const e = h('i', `sw-sync${m.missed ? ' missed' : ''}`);
      e.style.left = ctx.px(m.at);
      e.title = m.tip;
      lane.append(e);
    }
  }

  // ---- smooth playback ----
  const current = () => px && px.path && px.ver === ctx.W.ver;
  function paintSmooth() {
    const el = ctx.D.smooth;
    if (px && px.building) { el.textContent = `Smoothing playback ${Math.round(px.pct)}%`; el.title = ''; }
    else if (current()) { el.textContent = 'Smooth playback'; el.title = 'Playing the edit as it exports'; }
    else { el.textContent = ''; el.title = ''; }
  }
  function scheduleSmooth() {
    clearTimeout(pxTimer);
    pxTimer = setTimeout(startSmooth, 300);
  }
  async function startSmooth() {
    const { P, W } = ctx;
    if (dead || !P.items.length || W.save !== 'saved' || !smoothEligible(ctx.total())) return;
    if (px && px.ver === W.ver && (px.building || px.path)) return;
    if (px && px.building) cancel(px.jobId);
    const jobId = pageId('j');
    const mine = { ver: W.ver, jobId, pct: 0, building: true, path: null, error: null };
    px = mine;
    paintSmooth();
    try {
      const path = await invoke('studio_preview', { id: P.id, jobId, from: 0, seconds: ctx.total() });
      if (dead || px !== mine) return;
      mine.building = false;
      if (typeof path !== 'string' || !path) throw new Error('no preview');
      mine.path = path;
      const v = ctx.D.smoothVid;
      v.src = localMediaUrl(path);
      v.dataset.path = path;
    } catch (e) {
      if (dead || px !== mine) return;
      mine.building = false;
      mine.error = e === CANCELLED ? null : errorText(e);
      if (e !== CANCELLED) px = null;
    }
    paintSmooth();
    ctx.showFrame(true);
  }
  // A ready file that cannot play (deleted under it, for one) is dropped: the live stage takes
  // over and the next save renders it again.
  function smoothFailed() {
    if (!px || !px.path) return;
    px = null;
    const v = ctx.D.smoothVid;
    v.removeAttribute('src');
    delete v.dataset.path;
    v.load();
    paintSmooth();
    if (ctx.W.playing) ctx.pause();
    ctx.showFrame(true);
  }
  ctx.D.smoothVid.addEventListener('error', () => { if (!dead && ctx.D.smoothVid.getAttribute('src')) smoothFailed(); });
  function smoothVideo() {
    const W = ctx.W;
    if (!current() || W.live || ['format', 'text', 'trim'].includes(W.tool)) return null;
    return ctx.D.smoothVid;
  }

  // ---- the Preview button ----
  async function preview() {
    ctx.pause();
    await ctx.save();
    if (dead) return;
    const P = ctx.P;
    const from = previewFrom(ctx.W.o);
    const jobId = pageId('j');
    closePreview();
    pv = { jobId, pct: 0, from, path: null, error: null };
    paintPreview();
    const mine = pv;
    try {
      const path = await invoke('studio_preview', { id: P.id, jobId, from, seconds: 6 });
      if (dead || pv !== mine) return;
      mine.path = String(path);
    } catch (e) {
      if (dead || pv !== mine) return;
      if (e === CANCELLED) { closePreview(); return; }
      mine.error = errorText(e);
    }
    paintPreview();
  }
  function closePreview() {
    if (!pv) return;
    if (!pv.path && !pv.error) cancel(pv.jobId);
    pv = null;
    const box = ctx.D.layer.querySelector('.sw-pv');
    if (box) {
      const v = box.querySelector('video');
      if (v) { v.pause(); v.removeAttribute('src'); v.load(); }
      box.remove();
    }
  }
  function paintPreview() {
    const layer = ctx.D.layer;
    let box = layer.querySelector('.sw-pv');
    if (!pv) { if (box) box.remove(); return; }
    if (!box) {
      box = h('div', 'sw-pv');
      box.setAttribute('role', 'dialog');
      layer.append(box);
    }
    const close = h('button', 'btn sm', 'Close');
    close.type = 'button';
    close.addEventListener('click', () => closePreview());
    if (pv.error) {
      box.replaceChildren(h('strong', null, 'Preview failed'), h('p', 'sw-err', pv.error), close);
    } else if (pv.path) {
      const v = document.createElement('video');
      v.src = localMediaUrl(pv.path);
      v.loop = true;
      v.autoplay = true;
      v.muted = false;
      box.replaceChildren(h('strong', null, `Preview · ${fmt(pv.from)}–${fmt(pv.from + 6)} · as it exports, at 540p`), v, close);
    } else {
      const bar = h('div', 'ce-bar', h('i'));
      bar.firstChild.style.width = `${clamp(pv.pct, 0, 100)}%`;
      box.replaceChildren(h('strong', null, 'Rendering the preview…'), bar, h('span', 'sw-pvpct', `${Math.round(pv.pct)}%`),
        h('p', 'sw-note', 'Every effect, rendered on this PC at 540p. Close to stop.'), close);
    }
  }

  // ---- the export dialog ----
  function openExport() {
    const { P } = ctx;
    const miss = P.items.findIndex((it) => ctx.isMissing(it));
    if (miss >= 0) {
      ctx.selectItem(miss);
      ctx.notice('A clip in this project was deleted. Remove it from the timeline, then export.');
      return;
    }
    if (EXP.step === 'done' || EXP.step === 'failed') EXP.step = 'setup';
    if (EXP.step === 'setup') {
      EXP.preset = presetForAspect(P.aspect);
      EXP.filename = exportFileName(P.name);
    }
    EXP.open = true;
    paintExport();
  }
  function closeExport() {
    EXP.open = false;
    if (EXP.step === 'done' || EXP.step === 'failed') EXP.step = 'setup';
    paintExport();
  }
  async function startExport() {
    const P = ctx.P;
    const preset = presetById(EXP.preset);
    if (preset.aspect !== P.aspect) ctx.change(() => { P.aspect = preset.aspect; });
    Object.assign(EXP, {
      warnings: [], credit: null, musicPct: null, step: 'progress', pct: 0, stage: null, cancelled: false, early: [],
      jobId: null, error: '', clip: null, waiting: true,
    });
    paintExport();
    await ctx.save();
    if (EXP.step !== 'progress') return;
    const filename = EXP.filename.trim() || P.name || 'Clip Studio';
    EXP.projectId = P.id;
    EXP.sent = filename;
    try {
      const r = await invoke('studio_export', {
        id: P.id, preset: preset.id, resolution: EXP.res === '720p' ? 720 : 1080, quality: EXP.q, filename,
      });
      if (EXP.step !== 'progress') return;
      if (!isRecord(r) || typeof r.jobId !== 'string' || !r.jobId) throw 'The export did not start.';
      EXP.jobId = r.jobId;
      EXP.waiting = false;
      const early = EXP.early.filter(([, p]) => p.jobId === r.jobId);
      EXP.early = [];
      for (const [kind, p] of early) if (EXP.jobId === r.jobId) applyExport(kind, p);
    } catch (e) {
      EXP.waiting = false;
      if (EXP.step !== 'progress') return;
      EXP.step = 'failed';
      EXP.error = errorText(e) || 'Something went wrong while rendering.';
      EXP.open = true;
    }
    paintExport();
  }
  function cancelExport() {
    cancel(EXP.jobId);
    Object.assign(EXP, { jobId: null, step: 'setup', cancelled: true, waiting: false });
    paintExport();
  }
  function exportDone() {
    const clip = EXP.clip;
    if (clip && EXP.credit) {
      const seed = hook('seedCaption');
      if (seed && typeof clip.file === 'string') seed(clip.file, `\n\n${EXP.credit.credit}`);
    }
    const lib = hook('onLibraryChanged');
    if (lib) lib();
    ctx.reloadStudio();
  }
  function setupNotes() {
    const P = ctx.P;
    const preset = presetById(EXP.preset);
    const notes = [];
    if (preset.aspect !== P.aspect) {
      notes.push(`Your project is ${P.aspect}. This switches it to ${preset.aspect}, framed where your focus is — check it in the preview if you're unsure.`);
    }
    const m = P.audio.music;
    const short = m && isLibrary(m) ? shortBy(m, ctx.total()) : 0;
    if (short > 0) notes.push(`The song ends ${short.toFixed(1)} s before the video — the rest will be silent.`);
    if (!notes.length && EXP.cancelled) notes.push(CANCEL_NOTE);
    return notes;
  }
  function choice(label, on, onClick) {
    const b = h('button', `btn sm${on ? ' on' : ''}`, label);
    b.type = 'button';
    b.setAttribute('aria-pressed', String(!!on));
    b.addEventListener('click', onClick);
    return b;
  }
  function paintExport() {
    if (dead) return;
    const D = ctx.D;
    const top = D.root.querySelector('#sw-export');
    if (top) top.textContent = EXP.step === 'progress' && !EXP.open ? `Exporting ${Math.round(EXP.pct)}%` : 'Export';
    let box = D.layer.querySelector('.sw-exp');
    if (!EXP.open) { if (box) box.remove(); return; }
    if (!box) {
      box = h('div', 'sw-exp');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-label', 'Export');
      box.addEventListener('pointerdown', (e) => { if (e.target === box) closeExport(); });
      D.layer.append(box);
    }
    const P = ctx.P;
    const n = P.items.length;
    const head = h('div', 'sw-exph', h('strong', 'sw-expt', EXP.step === 'done' ? 'Your video' : 'Export video'),
      h('span', 'sw-note', `${P.name} · ${fmtShort(ctx.total())} · ${plural(n, 'clip')}`), button('btn sm', 'Close', () => closeExport()));
    const card = h('div', 'sw-expcard');
    card.dataset.step = EXP.step;
    if (EXP.step === 'setup') {
      const presets = h('div', 'sw-row');
      for (const p of PRESETS) {
        const [w, hh] = p.sizes[EXP.res === '720p' ? 720 : 1080];
        const b = choice(`${p.name} · ${w} × ${hh}`, EXP.preset === p.id, () => { EXP.preset = p.id; paintExport(); });
        b.dataset.preset = p.id;
        presets.append(b);
      }
      const res = h('div', 'sw-row', choice('1080p', EXP.res === '1080p', () => { EXP.res = '1080p'; paintExport(); }),
        choice('720p', EXP.res === '720p', () => { EXP.res = '720p'; paintExport(); }),
        choice('Standard', EXP.q === 'standard', () => { EXP.q = 'standard'; paintExport(); }),
        choice('High', EXP.q === 'high', () => { EXP.q = 'high'; paintExport(); }));
      const name = h('input', 'sw-expname');
      name.value = EXP.filename;
      name.setAttribute('aria-label', 'File name');
      name.addEventListener('input', () => { EXP.filename = name.value; });
      const notes = h('div', 'sw-notes', ...setupNotes().map((t) => h('p', 'sw-note', t)));
      const go = button('btn primary', 'Export', () => startExport());
      go.id = 'sw-go';
      card.append(presets, res, name, notes, go);
    } else if (EXP.step === 'progress') {
      const bar = h('div', 'ce-bar', h('i'));
      bar.firstChild.style.width = `${clamp(EXP.pct, 0, 100)}%`;
      const stage = isFiniteNumber(EXP.musicPct) && EXP.musicPct < 100 ? `Downloading your song ${Math.round(EXP.musicPct)}%` : stageWord(EXP.stage);
      card.append(h('strong', 'sw-exppct', `${Math.round(EXP.pct)}%`), bar, h('span', 'sw-expstage', stage),
        h('ul', 'sw-warns', ...EXP.warnings.map((w) => h('li', null, w))),
        h('p', 'sw-note', 'You can close this and keep editing — the export carries on.'),
        button('btn sm', 'Cancel export', () => cancelExport()));
    } else if (EXP.step === 'done') {
      const clip = EXP.clip || {};
      const label = stringOr(clip.label) || P.name;
      const preset = presetById(EXP.preset);
      const size = isFiniteNumber(clip.width) && isFiniteNumber(clip.height) ? [clip.width, clip.height] : preset.sizes[EXP.res === '720p' ? 720 : 1080];
      const secs = isFiniteNumber(clip.duration_ms) ? clip.duration_ms / 1000 : ctx.total();
      const poster = h('img', 'sw-poster hidden');
      poster.alt = '';
      if (typeof clip.file === 'string') {
        thumbnailUrl(clip).then((url) => { if (url) { poster.onload = () => poster.classList.remove('hidden'); poster.src = url; } });
      }
      const actions = h('div', 'sw-row');
      if (clip.posted !== true) {
        actions.append(button('btn primary sm', 'Post to Brenx', () => {
          const compose = hook('openComposer');
          if (compose) compose(clip, { caption: EXP.credit ? `\n\n${EXP.credit.credit}` : '' });
        }));
      }
      actions.append(
        button('btn sm', 'Open file', () => invoke('studio_open', { path: clip.file }).catch(() => { const p = hook('openPreview'); if (p) p(clip); })),
        button('btn sm', 'Show in folder', () => invoke('clips_reveal', { file: clip.file }).catch((e) => ctx.notice(errorText(e)))),
        button('btn sm', 'Create another', () => {
          EXP.open = false;
          EXP.step = 'setup';
          ctx.close(ctx.W.stored);
          ctx.createAnother();
        }));
      card.append(poster, h('strong', 'sw-explabel', label), h('span', 'sw-expline', `${fmtShort(secs)} · ${size[0]}×${size[1]} · saved to Clips`),
        h('ul', 'sw-warns', ...EXP.warnings.map((w) => h('li', null, w))), ...[creditBox()].filter(Boolean), actions);
    } else {
      card.append(h('strong', null, 'The export failed'), h('p', 'sw-err', EXP.error),
        h('div', 'sw-row', button('btn sm', 'Back to editing', () => closeExport()), button('btn primary sm', 'Retry', () => { EXP.step = 'setup'; startExport(); })));
    }
    box.replaceChildren(h('div', 'sw-expbox', head, card));
  }
  function creditBox() {
    const c = EXP.credit;
    if (!c) return null;
    const required = c.required === true;
    const lic = stringOr(c.licenseType) === 'CC-BY' ? 'CC BY' : stringOr(c.licenseType);
    const textEl = h('p', 'sw-credit', c.credit);
    const copy = button('btn sm', 'Copy', async () => {
      let ok = false;
      try { await navigator.clipboard.writeText(c.credit); ok = true; } catch {
        const r = document.createRange();
        r.selectNodeContents(textEl);
        const s = getSelection();
        s.removeAllRanges();
        s.addRange(r);
        try { ok = document.execCommand('copy'); } catch {}
      }
      copy.textContent = ok ? 'Copied' : 'Select and copy it';
      setTimeout(() => { copy.textContent = 'Copy'; }, 1800);
    });
    return h('div', 'sw-creditbox', h('span', 'sw-label', `${required ? 'Required' : 'Optional'} · ${lic}`), textEl,
      h('span', 'sw-note', required ? 'CC BY needs this credit wherever you post the video. Post to Brenx adds it to your caption for you.'
        : 'CC0 needs no credit — adding it is a kind nod to the artist.'), copy);
  }

  // ---- progress routing ----
  function progress(p) {
    const pct = isFiniteNumber(p.pct) ? p.pct : null;
    if (pv && p.jobId === pv.jobId) {
      if (pct !== null) pv.pct = clamp(pct, 0, 100);
      paintPreview();
    } else if (px && p.jobId === px.jobId) {
      if (pct !== null) px.pct = clamp(pct, 0, 100);
      paintSmooth();
    } else if (EXP.jobId && p.jobId === EXP.jobId && EXP.step === 'progress') {
      if (pct !== null) EXP.pct = clamp(Math.round(pct), 0, 100);
      EXP.stage = stringOr(p.stage) || null;
      paintExport();
    }
  }

  const self = {
    opened(stored) {
      px = null;
      paintSmooth();
      scheduleSync();
      if (stored) scheduleSmooth();
      if (EXP.open) paintExport();
    },
    changed() {
      const v = ctx.D.smoothVid;
      if (!v.paused) v.pause();
      scheduleSync();
      paintSmooth();
    },
    saved() { scheduleSmooth(); },
    seeked() {
      const v = smoothVideo();
      if (v && Math.abs(v.currentTime - ctx.W.o) > 0.05) v.currentTime = ctx.W.o;
    },
    touched() {
      const v = ctx.D.smoothVid;
      if (!v.paused) v.pause();
    },
    play() {
      const v = smoothVideo();
      if (v) {
        v.currentTime = ctx.W.o;
        v.play().catch(() => {});
      }
    },
    pause() { const v = ctx.D.smoothVid; if (!v.paused) v.pause(); },
    smoothVideo,
    paint() { paintSmooth(); paintExport(); },
    paintLane,
    syncLine: lineText,
    preview,
    openExport,
    paintExport,
    exportDone,
    progress,
    songId: () => { const m = music(); return m && m.trackId; },
    onKey(e) {
      if (e.key !== 'Escape') return false;
      if (pv) { closePreview(); return true; }
      if (EXP.open) { closeExport(); return true; }
      return false;
    },
    drop() {
      dead = true;
      clearTimeout(bsTimer);
      clearTimeout(pxTimer);
      if (px && px.building) cancel(px.jobId);
      closePreview();
      px = null;
      const v = ctx.D.smoothVid;
      v.pause();
      v.removeAttribute('src');
      v.load();
      if (active === self) active = null;
    },
  };
  active = self;
  return self;
}
