// "Make GIF": one to six seconds of a clip, picked on the trimmer and previewed looping and
// muted, made into a GIF in the player's saved GIFs on Brenx by clips_make_gif. Nothing renders
// until "Make GIF". One dialog; opening it on another clip replaces its state, and a late answer
// for the previous clip is dropped. The trimmer comes from its own module, loaded with the
// dialog: without it the range is still moved by the keys and the GIF still made.
import { mapNameOf, shownValue, versioned, thumbnailUrl } from './library.js';
import { $, setText, show, finiteOr, errorText } from './dom.js';

export const GIF_MIN_S = 1;
export const GIF_MAX_S = 6;

const round2 = (v) => Math.round(v * 100) / 100;
// Any value read as a number, 0 when it is none.
const numberOr0 = (v) => finiteOr(Number(v), 0);

// The range after a change, kept inside 1 to 6 s and the clip. The previous range tells which end
// moved: dragging one handle past 6 s drags the other end along rather than refusing.
export function clampGifRange(prev, next, duration) {
  const d = Math.max(0, numberOr0(duration));
  const c = (v) => Math.min(d, Math.max(0, numberOr0(v)));
  let a = c(Math.min(numberOr0(next.start), numberOr0(next.end)));
  let b = c(Math.max(numberOr0(next.start), numberOr0(next.end)));
  const startMoved = !!prev && Math.abs(a - prev.start) > 1e-6 && Math.abs(b - prev.end) <= 1e-6;
  if (b - a > GIF_MAX_S) {
    if (startMoved) b = a + GIF_MAX_S;
    else a = b - GIF_MAX_S;
  }
  if (b - a < GIF_MIN_S) {
    if (startMoved) {
      a = Math.max(0, b - GIF_MIN_S);
      b = Math.min(d, a + GIF_MIN_S);
    } else {
      b = Math.min(d, a + GIF_MIN_S);
      a = Math.max(0, b - GIF_MIN_S);
    }
  }
  return { start: round2(a), end: round2(b) };
}

// A beat before the first kill, the rest after it: four seconds from 1 s before the kill.
export function defaultGifRange(duration, kills) {
  const d = Math.max(0, numberOr0(duration));
  const first = (Array.isArray(kills) ? kills : []).map(Number).find((k) => Number.isFinite(k) && k >= 0 && k <= d);
  const start = first === undefined ? 0 : Math.max(0, first - 1);
  return clampGifRange(null, { start, end: start + 4 }, d);
}

export function gifTitleFor(clip, kindLabel) {
  const what = shownValue(kindLabel) || shownValue(clip && clip.label) || 'Clip';
  const map = mapNameOf(clip);
  return map ? `${what} on ${map}` : what;
}

// The dialog's words for an answered GIF: the service's title only when it is text.
export function doneWords(item, name) {
  const title = item && typeof item.title === 'string' && item.title.trim() ? item.title : name || 'Your GIF';
  return `${title} is in your saved GIFs.`;
}

const gm = {
  invoke: null,
  mediaUrl: null,
  clip: null,
  duration: 0,
  range: { start: 0, end: 4 },
  busy: false,
  kills: [],
  timeline: null,
  track: null,
  frame: 0,
  skipSeek: false,
};

let timelineLoad = null;
function loadTimeline() {
  if (!timelineLoad) {
    timelineLoad = import('./timeline.js').then((m) => {
      gm.timeline = m;
      return m;
    });
    timelineLoad.catch(() => {
      timelineLoad = null;
    });
  }
  return timelineLoad;
}

const video = () => $('gm-video');

function line(id, text) {
  setText(id, text);
  show(id, !!text);
}

function paint() {
  const { start, end } = gm.range;
  const fmt = gm.timeline && gm.timeline.fmt;
  setText('gm-range', fmt ? `${fmt(start)} \u2013 ${fmt(end)}` : '');
  setText('gm-len', `${(end - start).toFixed(1)} s`);
  if (gm.track) gm.track.paint();
}

function seekTo(t) {
  const v = video();
  if (gm.duration > 0) v.currentTime = Math.min(gm.duration, Math.max(0, t));
}

function setRange(next, { seek = true } = {}) {
  gm.range = clampGifRange(gm.range, next, gm.duration);
  paint();
  if (seek) seekTo(gm.range.start);
}

// Keeps the preview inside the range: at its end, or well before its start, back to the start.
function keepInRange() {
  const v = video();
  const t = v.currentTime;
  if (t >= gm.range.end - 0.02 || t < gm.range.start - 0.25) {
    v.currentTime = gm.range.start;
    if (v.paused && !gm.busy) v.play().catch(() => {});
  }
}

function frameLoop() {
  if (!gm.clip) return;
  keepInRange();
  if (gm.track) gm.track.paintHead(video().currentTime);
  gm.frame = requestAnimationFrame(frameLoop);
}

function buildTrack(m) {
  gm.track = m.trimTrack($('gm-track'), {
    get: () => ({
      segs: [{ start: gm.range.start, end: gm.range.end, speed: 1 }],
      sel: 0,
      range: null,
      duration: gm.duration,
      kills: gm.kills,
      marks: [],
    }),
    set: (patch) => {
      if (patch.range) {
        gm.skipSeek = true;
        setRange({ start: patch.range.a, end: patch.range.b }, { seek: false });
      } else if (patch.segs && patch.segs[0]) {
        gm.skipSeek = true;
        setRange({ start: patch.segs[0].start, end: patch.segs[0].end }, { seek: false });
      }
    },
    begin: () => {},
    end: () => seekTo(gm.range.start),
    // Drags go through the clamp without seeking; a click seeks.
    seek: (t) => {
      if (gm.skipSeek) {
        gm.skipSeek = false;
        return;
      }
      seekTo(t);
    },
    changed: paint,
  });
  $('gm-track').setAttribute('aria-label', 'GIF range');
}

function setBusy(on) {
  gm.busy = on;
  const make = $('gm-make');
  make.disabled = on;
  setText(make, on ? 'Making\u2026' : 'Make GIF');
  $('gm-cancel').disabled = on;
  $('gm-name').disabled = on;
}

export async function openGifMaker(clip, { kindLabel } = {}) {
  if (!clip) return;
  cancelAnimationFrame(gm.frame);
  gm.clip = clip;
  gm.duration = 0;
  gm.range = { start: 0, end: 4 };
  gm.kills = [];
  setBusy(false);
  const what = shownValue(kindLabel) || shownValue(clip.label);
  setText('gm-meta', [what, mapNameOf(clip)].filter(Boolean).join(' \u00b7 '));
  $('gm-name').value = gifTitleFor(clip, kindLabel);
  line('gm-state', '');
  line('gm-err', '');
  show('gm-form', true);
  show('gm-done', false);
  show('gif-maker-modal', true);
  const v = video();
  v.muted = true;
  v.loop = false;
  v.src = versioned(gm.mediaUrl(clip.file), clip);
  v.load();
  gm.frame = requestAnimationFrame(frameLoop);
  setTimeout(() => {
    if (gm.clip === clip) $('gm-make').focus();
  }, 50);

  try {
    const m = await loadTimeline();
    if (gm.clip !== clip) return;
    if (!gm.track) buildTrack(m);
  } catch (e) {
    if (gm.clip === clip) line('gm-err', `The trimmer could not be loaded: ${e && e.message ? e.message : e}`);
  }
  if (gm.track) gm.track.setStrip('');
  paint();

  let info;
  try {
    info = await gm.invoke('clips_edit_info', { file: clip.file });
  } catch (e) {
    if (gm.clip === clip) line('gm-err', errorText(e));
    return;
  }
  if (gm.clip !== clip) return;
  const ms = Number(clip.duration_ms);
  gm.duration = Number(info && info.durationS) > 0 ? Number(info.durationS) : ms > 0 ? ms / 1000 : 0;
  gm.kills = Array.isArray(info && info.kills) ? info.kills.filter((k) => Number.isFinite(Number(k))).map(Number) : [];
  gm.range = defaultGifRange(gm.duration, gm.kills);
  if (gm.track) {
    if (info && typeof info.strip === 'string' && info.strip) {
      gm.track.setStrip(gm.mediaUrl(info.strip));
    } else {
      thumbnailUrl(clip).then((url) => {
        if (url && gm.clip === clip && gm.track) gm.track.setStrip(url, { tiled: true });
      });
    }
  }
  paint();
  seekTo(gm.range.start);
  v.play().catch(() => {});
}

export function closeGifMaker() {
  if (gm.busy || !gm.clip) return;
  cancelAnimationFrame(gm.frame);
  gm.clip = null;
  const v = video();
  v.pause();
  v.removeAttribute('src');
  v.load();
  show('gif-maker-modal', false);
}

async function make() {
  const clip = gm.clip;
  if (gm.busy || !clip || !(gm.duration > 0)) return;
  setBusy(true);
  line('gm-err', '');
  line('gm-state', 'Making the GIF and adding it to your saved GIFs\u2026');
  const name = $('gm-name').value.slice(0, 60);
  try {
    const reply = await gm.invoke('clips_make_gif', { file: clip.file, start: gm.range.start, end: gm.range.end, title: name });
    setBusy(false);
    line('gm-state', '');
    if (gm.clip !== clip) return;
    setText('gm-done-t', doneWords(reply && reply.item, name));
    show('gm-form', false);
    show('gm-done', true);
    $('gm-done-btn').focus();
  } catch (e) {
    setBusy(false);
    line('gm-state', '');
    if (gm.clip !== clip) return;
    line('gm-err', errorText(e));
    // Disabling the button while busy took the focus away; the dialog keeps its keys.
    $('gm-make').focus();
  }
}

// The dialog is modal: while it is open its keys are taken before anything behind it.
function onKey(e) {
  if (!gm.clip || $('gif-maker-modal').classList.contains('hidden')) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    closeGifMaker();
    return;
  }
  if ((e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') || e.target === $('gm-name') || !(gm.duration > 0)) return;
  if ($('gm-form').classList.contains('hidden')) return;
  e.preventDefault();
  const len = gm.range.end - gm.range.start;
  const step = (e.shiftKey ? 1 : 0.1) * (e.key === 'ArrowLeft' ? -1 : 1);
  const start = Math.min(Math.max(0, gm.duration - len), Math.max(0, gm.range.start + step));
  gm.range = { start: round2(start), end: round2(start + len) };
  paint();
  seekTo(gm.range.start);
}

export function initGifMaker({ invoke, mediaUrl }) {
  gm.invoke = invoke;
  gm.mediaUrl = mediaUrl;
  for (const id of ['gm-close', 'gm-cancel', 'gm-done-btn']) $(id).addEventListener('click', closeGifMaker);
  $('gm-make').addEventListener('click', make);
  $('gm-open').addEventListener('click', () => invoke('open_brenx', { path: '/' }).catch(() => {}));
  document.addEventListener('keydown', onKey, true);
  video().addEventListener('timeupdate', () => {
    if (gm.clip) keepInRange();
  });
}
