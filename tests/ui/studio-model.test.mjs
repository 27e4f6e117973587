// Clip Studio's page arithmetic and wording, imported from the shipped file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageId, splitLibrary, cardContext, sortProjects, agoWords, projectLine, deleteQuestion, clipFilter, addAll, moveSel, clipLength,
  newProject, newProjectName, noKillsLine, readStyle, bannerText, projectStyle, montageArgs, songFileError, importedSong,
  songLine, trayLine,
} from '../../ui/studio-model.js';

const DAY = 86400000;
const clip = (file, more = {}) => ({ file, kind: 'double', label: '2K \u00b7 Ascent', created_ms: 1000, duration_ms: 12000, ...more });
const lib = (more = {}) => ({ source: 'library', trackId: 'trk', title: 'Beat Street', beatGrid: [0, 500], ...more });

test('page ids and the library split', () => {
  let n = 0;
  const seq = () => ((n++ % 36) + 0.5) / 36;
  assert.equal(pageId('p', seq), 'p_01234567');
  assert.match(pageId('i'), /^i_[0-9a-z]{8}$/);
  const { clips, videos, byName } = splitLibrary([clip('a', { created_ms: 1 }), clip('v', { kind: 'studio', created_ms: 5 }),
    clip('b', { created_ms: 3 }), null, { file: 7 }]);
  assert.deepEqual(clips.map((c) => c.file), ['b', 'a']);
  assert.deepEqual(videos.map((c) => c.file), ['v']);
  assert.equal(byName.get('v').kind, 'studio');
  assert.deepEqual(sortProjects({ projects: [{ id: 'p_a', updatedMs: 1 }, { id: 'p_b', updatedMs: 9 }, { name: 'no id' }] })
    .map((p) => p.id), ['p_b', 'p_a']);
  assert.deepEqual(sortProjects('nonsense'), []);
});

test('project cards: how long ago, clips or deleted clips, names', () => {
  const now = Date.UTC(2026, 5, 1);
  const cases = [[null, 'just now'], [now - 59000, 'just now'], [now - 61000, '1m ago'], [now - 7200000, '2h ago'],
    [now - 29 * DAY, '29d ago'], [now - 31 * DAY, 'a date']];
  for (const [t, want] of cases) assert.equal(agoWords(t, now, () => 'a date'), want, String(t));
  assert.deepEqual(projectLine({ clipCount: 1, updatedMs: now }, now), { text: '1 clip \u00b7 edited just now', bad: false });
  assert.deepEqual(projectLine({ clipCount: 4, missing: 2, updatedMs: now }, now), { text: '2 clips deleted \u00b7 edited just now', bad: true });
  assert.equal(deleteQuestion({ name: 'Ace <b>day</b>' }), 'Delete \u201cAce <b>day</b>\u201d? Your clips and anything you exported stay.');
  assert.equal(deleteQuestion({ name: '' }), 'Delete \u201cthis project\u201d? Your clips and anything you exported stay.');
});

test('picker search: every word, rounds as r14, and the filters', () => {
  const clips = [clip('a', { round: 14, map: 'Ascent', agent: 'Jett' }), clip('b', { round: 4, map: 'Bind', kind: 'ace', label: 'Ace', favorite: true }),
    clip('c', { round: 1, kept: true })];
  const f = (over) => clipFilter(clips, { q: '', event: '', map: '', agent: '', kept: false, fav: false, ...over }).map((c) => c.file);
  assert.deepEqual(f({ q: 'r14' }), ['a']);
  assert.deepEqual(f({ q: 'r4' }), ['b'], 'r4 is not round 14');
  assert.deepEqual(f({ q: 'ASCENT jett' }), ['a']);
  assert.deepEqual(f({ event: 'ace' }), ['b']);
  assert.deepEqual(f({ fav: true }), ['b']);
  assert.deepEqual(f({ kept: true }), ['c']);
  assert.equal(cardContext(clips[0]), 'Jett \u00b7 Ascent \u00b7 R14');
  assert.equal(cardContext(clip('m', { round: 0, map: null, created_ms: new Date(2026, 0, 1, 9, 5).getTime() })), '09:05',
    'an F8 clip has no round');
});

test('Add all appends the unselected oldest first; a fully selected day is removed', () => {
  const day = [clip('new', { created_ms: 30 }), clip('mid', { created_ms: 20 }), clip('old', { created_ms: 10 })];
  assert.deepEqual(addAll(['x', 'mid'], day), ['x', 'mid', 'old', 'new']);
  assert.deepEqual(addAll(['old', 'x', 'new', 'mid'], day), ['x']);
  assert.deepEqual(moveSel(['a', 'b', 'c'], 0, 2), ['b', 'c', 'a']);
  assert.deepEqual(moveSel(['a', 'b', 'c'], 2, -5), ['c', 'a', 'b']);
});

test('a new project from the picker', () => {
  const now = new Date(2026, 2, 9, 12).getTime();
  const clips = [clip('a', { map: 'Ascent' }), clip('b', { map: 'Ascent' })];
  assert.equal(clipLength(clips[0], { durationS: 9.5 }), 9.5);
  assert.equal(clipLength(clips[0], null), 12);
  const p = newProject({ clips, lengths: [9.5, 0.1], music: lib(), now });
  assert.equal(p.name, 'Ascent highlights');
  assert.match(p.id, /^p_[0-9a-z]{8}$/);
  assert.deepEqual(p.items.map((i) => [i.file, i.segments, i.transition]),
    [['a', [{ start: 0, end: 9.5, speed: 1 }], null], ['b', [{ start: 0, end: 0.2, speed: 1 }], null]]);
  assert.deepEqual([p.version, p.aspect, p.focusX, p.template, p.transition, p.look, p.beatSync, p.createdMs, p.updatedMs],
    [1, '9:16', 0.5, 'none', 'quickfade', 'none', true, now, now]);
  assert.deepEqual(p.audio, { gameVolume: 1, music: lib(), duck: true });
  assert.deepEqual(p.branding, { outro: false, watermark: false });
  assert.equal('beatSync' in newProject({ clips, lengths: [1, 1], now }), false, 'no library song, no beat sync');
  assert.equal(newProjectName([clip('a', { map: 'Ascent' }), clip('b', { map: 'Bind' })], now), 'Highlights \u00b7 9 Mar');
  assert.equal(trayLine(2, 75.4), '2 clips \u00b7 1:15 total');
});

test('Auto Montage: styles, arguments and the banner', () => {
  assert.equal(readStyle({ getItem: () => 'velocity' }), 'velocity');
  assert.equal(readStyle({ getItem: () => 'wild' }), 'tight');
  assert.equal(readStyle({ getItem: () => { throw new Error('denied'); } }), 'tight');
  assert.equal(noKillsLine(1), '1 clip has no kill times (F8 or older clips), so Brenx keeps about 3 seconds of it.');
  assert.equal(noKillsLine(2), '2 clips have no kill times (F8 or older clips), so Brenx keeps about 3 seconds of each.');
  assert.deepEqual(montageArgs({ files: ['a'], style: 'tight', music: lib() }),
    { files: ['a'], template: 'none', aspect: '9:16', style: 'tight', music: lib() });
  assert.deepEqual(montageArgs({ files: ['a'], style: 'velocity', project: { id: 'p_1', aspect: '16:9', audio: { music: null } } }),
    { files: ['a'], template: 'velocity', aspect: '16:9', id: 'p_1', music: null });
  assert.equal(projectStyle({ template: 'velocity', montageStyle: 'tight' }, 'standard'), 'velocity', 'a velocity project rebuilds as velocity');
  assert.equal(projectStyle({ template: 'none' }, 'standard'), 'standard');

  const withSong = (music, more = {}) => ({ template: 'none', audio: { music }, ...more });
  const cases = [
    ['velocity', withSong(lib({ dropMs: 4000 })), 'Every headshot on a beat of Beat Street, the first one on its drop: fast in, slow-mo on the shot, a clean cut on the next beat.'],
    ['velocity', withSong(lib({ beatGrid: [] })), 'Every headshot on a beat of a steady 150 BPM: fast in, slow-mo on the shot, a clean cut on the next beat.'],
    ['tight', withSong(lib({ title: '' })), 'Kill, cut, next kill, cuts nudged onto the beat of your song, ending on your best moment.'],
    ['tight', withSong(lib(), { beatSync: false }), 'Kill, cut, next kill, ending on your best moment.'],
    ['standard', withSong(lib()), 'Ordered by match, trimmed to the kills, cut on the beat of Beat Street, ending on your best moment.'],
    ['standard', withSong({ source: 'file', file: 'a.mp3', beatGrid: [0] }), 'Ordered by match, trimmed to the kills, ending on your best moment.'],
  ];
  for (const [style, project, want] of cases) assert.equal(bannerText(project, style), want);
});

test('an own song: kinds and size checked before anything is sent', () => {
  assert.equal(songFileError('loop.FLAC', 10), 'Use an MP3, M4A, WAV or OGG file.');
  assert.equal(songFileError('song.Mp3', 31 * 1024 * 1024), 'That file is over 30 MB. Pick a shorter track or a smaller file.');
  assert.equal(songFileError('song.ogg', 30 * 1024 * 1024), null);
  assert.deepEqual(importedSong({ file: 'x-1.mp3', volume: 1 }, 'My song.mp3'), { file: 'x-1.mp3', volume: 0.6, name: 'My song' });
  assert.equal(importedSong({ name: 'Kept' }, 'a.mp3').name, 'Kept');
  assert.equal(songLine({ artist: 'Mira', bpm: 127.6, beatGrid: [0] }), 'Mira \u00b7 128 BPM \u00b7 every cut lands on its beat');
  assert.equal(songLine({ artist: { x: 1 } }), 'No steady beat found in this one, so cuts fall on a steady 150 BPM.');
});
