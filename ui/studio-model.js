// Clip Studio's page arithmetic and wording: the library split, the picker's search and
// selection, new projects and items, the Auto Montage texts and the own-song checks. Pure: no
// DOM, no IPC, no clock of its own.
import { MONTHS, momentLabel, clipTitle, mapNameOf, agentNameOf, shownValue, clipName } from './library.js';
import { isLibrary } from './music.js';
import { finiteOrNull } from './dom.js';

export const STYLES = Object.freeze(['tight', 'standard', 'velocity']);
export const STYLE_NAME = Object.freeze({ tight: 'Tight', standard: 'Standard', velocity: 'Velocity' });
export const STYLE_KEY = 'brenx.studio.montageStyle';

export const TEMPLATES = Object.freeze([
  { id: 'none', name: 'None' },
  { id: 'highlights', name: 'Highlights', aspect: '16:9', transition: 'quickfade' },
  { id: 'clutch', name: 'Clutch', aspect: '9:16', transition: 'fade' },
  { id: 'ace', name: 'Ace', aspect: '9:16', transition: 'quickfade' },
  { id: 'best-of-day', name: 'Best of the day', aspect: '9:16', transition: 'quickfade' },
  { id: 'montage', name: 'Montage', aspect: '16:9', transition: 'quickfade' },
  { id: 'velocity', name: 'Velocity edit' },
]);

export const SONG_MAX_BYTES = 30 * 1024 * 1024;
const words = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
export const clipsWord = (n) => words(n, 'clip');
// A clip is known by its file name inside the clips folder: projects store that, and the library
// may list a full path.
export const nameOf = (c) => clipName(c?.file);

// A page-made id: the prefix letter, "_" and 8 base-36 characters of a random number.
export function pageId(prefix, random = Math.random) {
  let s = '';
  while (s.length < 8) s += Math.floor(random() * 36).toString(36);
  return `${prefix}_${s}`;
}

// The clip library as Clip Studio shows it: its own exports apart, newest first.
export function splitLibrary(list) {
  const all = (Array.isArray(list) ? list : []).filter((c) => c && typeof c.file === 'string' && c.file);
  const newest = (a, b) => (finiteOrNull(b.created_ms) ?? 0) - (finiteOrNull(a.created_ms) ?? 0);
  const clips = all.filter((c) => c.kind !== 'studio').sort(newest);
  const videos = all.filter((c) => c.kind === 'studio').sort(newest);
  return { clips, videos, byName: new Map(all.map((c) => [nameOf(c), c])) };
}

// Project summaries, newest first; a reply holding `projects` is taken too.
export function sortProjects(reply) {
  const list = Array.isArray(reply) ? reply : Array.isArray(reply?.projects) ? reply.projects : [];
  return list.filter((p) => p && typeof p.id === 'string' && p.id)
    .sort((a, b) => (finiteOrNull(b.updatedMs) ?? 0) - (finiteOrNull(a.updatedMs) ?? 0));
}

export function agoWords(ms, now, dateText = (t) => new Date(t).toLocaleDateString()) {
  const t = finiteOrNull(ms);
  if (!t) return 'just now';
  const s = (now - t) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 30 * 86400) return `${Math.floor(s / 86400)}d ago`;
  return dateText(t);
}

// The line under a project card, and whether it reads as bad.
export function projectLine(p, now, dateText) {
  const ago = agoWords(p.updatedMs, now, dateText);
  const missing = finiteOrNull(p.missing) ?? 0;
  if (missing > 0) return { text: `${words(missing, 'clip')} deleted \u00b7 edited ${ago}`, bad: true };
  return { text: `${words(finiteOrNull(p.clipCount) ?? 0, 'clip')} \u00b7 edited ${ago}`, bad: false };
}

export function projectName(p) {
  return typeof p?.name === 'string' && p.name.trim() ? p.name : 'Untitled';
}

export function deleteQuestion(p) {
  const name = typeof p?.name === 'string' && p.name.trim() ? `\u201c${p.name}\u201d` : '\u201cthis project\u201d';
  return `Delete ${name}? Your clips and anything you exported stay.`;
}

// The words a picker search looks through.
export function clipHaystack(c) {
  const round = finiteOrNull(c.round) > 0 ? c.round : null;
  return [momentLabel(c), clipTitle(c), shownValue(c.label), mapNameOf(c), agentNameOf(c),
    round !== null ? `r${round} round ${round}` : ''].filter(Boolean).join(' ').toLowerCase();
}

export function clipFilter(clips, f) {
  const q = String(f.q || '').toLowerCase().split(/\s+/).filter(Boolean);
  return clips.filter((c) => {
    if (f.event && c.kind !== f.event) return false;
    if (f.map && mapNameOf(c) !== f.map) return false;
    if (f.agent && agentNameOf(c) !== f.agent) return false;
    if (f.kept && !c.kept) return false;
    if (f.fav && !c.favorite) return false;
    if (!q.length) return true;
    const hay = clipHaystack(c);
    return q.every((w) => hay.includes(w));
  });
}

export const filtersOn = (f) => !!(String(f.q || '').trim() || f.event || f.map || f.agent || f.kept || f.fav);

// "Add all" on a day: every clip of it already chosen removes them all; otherwise the ones not
// chosen go on the end, oldest first.
export function addAll(sel, group) {
  const chosen = new Set(sel);
  if (group.every((c) => chosen.has(nameOf(c)))) {
    const drop = new Set(group.map(nameOf));
    return sel.filter((f) => !drop.has(f));
  }
  const fresh = group.filter((c) => !chosen.has(nameOf(c)))
    .sort((a, b) => (finiteOrNull(a.created_ms) ?? 0) - (finiteOrNull(b.created_ms) ?? 0)).map(nameOf);
  return sel.concat(fresh);
}

export function toggleSel(sel, file) {
  return sel.includes(file) ? sel.filter((f) => f !== file) : sel.concat(file);
}

export function moveSel(sel, from, to) {
  if (from < 0 || from >= sel.length) return sel;
  const at = Math.max(0, Math.min(sel.length - 1, to));
  const out = sel.slice();
  const [f] = out.splice(from, 1);
  out.splice(at, 0, f);
  return out;
}

// A clip's length in a project: the edit info's when known, else the library's.
export function clipLength(clip, info) {
  const d = finiteOrNull(info?.durationS);
  if (d !== null && d > 0) return d;
  return Math.max(0, (finiteOrNull(clip?.duration_ms) ?? 0) / 1000);
}

export function newItem(file, length, random = Math.random) {
  return { id: pageId('i', random), file, segments: [{ start: 0, end: Math.max(0.2, length), speed: 1 }], transition: null, missing: false };
}

export function newProjectName(clips, now) {
  const maps = new Set(clips.map((c) => mapNameOf(c)));
  if (maps.size === 1 && !maps.has(null)) return `${[...maps][0]} highlights`;
  const d = new Date(now);
  return `Highlights \u00b7 ${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

// A new project of the chosen clips, in order.
export function newProject({ clips, lengths, music = null, now, random = Math.random }) {
  const p = {
    version: 1, id: pageId('p', random), name: newProjectName(clips, now), createdMs: now, updatedMs: now,
    aspect: '9:16', focusX: 0.5, template: 'none', transition: 'quickfade',
    items: clips.map((c, i) => newItem(nameOf(c), lengths[i], random)), texts: [],
    audio: { gameVolume: 1, music: music || null, duck: true }, look: 'none',
    branding: { outro: false, watermark: false },
  };
  if (isLibrary(music)) p.beatSync = true;
  return p;
}

// The tray's line: how many and how long in all.
export function trayLine(n, totalS) {
  const s = Math.round(totalS);
  return `${clipsWord(n)} \u00b7 ${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} total`;
}

export function noKillsLine(k) {
  if (k <= 0) return '';
  return k === 1
    ? '1 clip has no kill times (F8 or older clips), so Brenx keeps about 3 seconds of it.'
    : `${k} clips have no kill times (F8 or older clips), so Brenx keeps about 3 seconds of each.`;
}

export function readStyle(storage) {
  try {
    const s = storage?.getItem(STYLE_KEY);
    return STYLES.includes(s) ? s : 'tight';
  } catch {
    return 'tight';
  }
}

const hasBeats = (m) => Array.isArray(m?.beatGrid) && m.beatGrid.length > 0;
const titleOf = (m) => (typeof m?.title === 'string' && m.title.trim() ? m.title.trim() : 'your song');

// The Auto Montage banner's sentence for a built project.
export function bannerText(project, style) {
  const m = project?.audio?.music || null;
  if (style === 'velocity' || project?.template === 'velocity') {
    let s = `Every headshot on a beat of ${hasBeats(m) ? titleOf(m) : 'a steady 150 BPM'}`;
    if (m && finiteOrNull(m.dropMs) !== null) s += ', the first one on its drop';
    return `${s}: fast in, slow-mo on the shot, a clean cut on the next beat.`;
  }
  const synced = isLibrary(m) && hasBeats(m) && project.beatSync !== false;
  if (style === 'tight') {
    return `Kill, cut, next kill${synced ? `, cuts nudged onto the beat of ${titleOf(m)}` : ''}, ending on your best moment.`;
  }
  return synced
    ? `Ordered by match, trimmed to the kills, cut on the beat of ${titleOf(m)}, ending on your best moment.`
    : 'Ordered by match, trimmed to the kills, ending on your best moment.';
}

// The style a project rebuilds with: its own, a velocity template counting as velocity.
export function projectStyle(project, fallback) {
  if (project?.template === 'velocity') return 'velocity';
  return STYLES.includes(project?.montageStyle) ? project.montageStyle : fallback;
}

// The arguments of studio_auto_montage.
export function montageArgs({ files, style, project = null, music = null }) {
  const args = { files, template: style === 'velocity' ? 'velocity' : 'none', aspect: project?.aspect || '9:16' };
  if (style === 'tight' || style === 'standard') args.style = style;
  if (project) {
    args.id = project.id;
    args.music = project.audio?.music ?? null;
  } else {
    args.music = music;
  }
  return args;
}

// An own song the page refuses before sending anything, or null.
export function songFileError(name, bytes) {
  if (!/\.(mp3|m4a|wav|ogg)$/i.test(String(name))) return 'Use an MP3, M4A, WAV or OGG file.';
  if (bytes > SONG_MAX_BYTES) return 'That file is over 30 MB. Pick a shorter track or a smaller file.';
  return null;
}

// The imported song as the page uses it.
export function importedSong(reply, fileName) {
  const m = { ...(reply && typeof reply === 'object' ? reply : {}), volume: 0.6 };
  if (typeof m.name !== 'string' || !m.name) m.name = String(fileName).replace(/\.[^.]*$/, '');
  return m;
}

// The velocity song box's second line.
export function songLine(m) {
  const parts = [];
  if (typeof m.artist === 'string' && m.artist.trim()) parts.push(m.artist.trim());
  if (finiteOrNull(m.bpm) !== null) parts.push(`${Math.round(m.bpm)} BPM`);
  if (!hasBeats(m)) return [...parts, 'No steady beat found in this one, so cuts fall on a steady 150 BPM.'].join(' \u00b7 ');
  return [...parts, 'every cut lands on its beat'].join(' \u00b7 ');
}

// What the library signature covers: a repaint only when one of these changed.
export function librarySig(list) {
  return JSON.stringify((list || []).map((c) => [c.file, !!c.favorite, !!c.kept, !!c.posted, finiteOrNull(c.bytes) ?? 0]));
}

// The clip card's context line: agent, map and round, else the time of day.
export function cardContext(c) {
  const round = finiteOrNull(c.round) > 0 ? c.round : null;
  const parts = [agentNameOf(c), mapNameOf(c), round !== null ? `R${round}` : null].filter(Boolean);
  if (parts.length) return parts.join(' \u00b7 ');
  const t = finiteOrNull(c.created_ms);
  if (t === null) return '';
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

