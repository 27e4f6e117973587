// Clip Studio's music arithmetic and the music browser's pure rules, imported from the shipped file.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The remembered tracks live in the web view's storage; Node has none, so a small one stands in.
const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
};
store.set('brenx.studio.music.seen.v1', JSON.stringify([{ id: 'old', title: 'Old' }, { id: 7, title: 'bad' }]));

const {
  isLibrary, fmtDur, licenseLabel, fadeOf, songEdited, songAtOutput, editedBeats, songLeftS, shortBy,
  beatsOnOutput, fadeGain, downsample, knownTrack, rememberTracks, searchParams, classifyError, offlineList,
  previewFresh, validTrack,
} = await import('../../ui/music.js');

const lib = (more = {}) => ({ source: 'library', trackId: 'trk', file: 'trk.m4a', ...more });
const own = (more = {}) => ({ source: 'file', file: 'a.mp3', ...more });
const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} != ${b}`);

test('kinds, lengths and labels', () => {
  assert.equal(isLibrary(lib()), true);
  assert.equal(isLibrary(lib({ trackId: '' })), false);
  assert.equal(isLibrary(own({ trackId: 'trk' })), false);
  assert.equal(isLibrary(null), false);
  assert.deepEqual([fmtDur(0), fmtDur(59499), fmtDur(59500), fmtDur(125000), fmtDur(NaN)], ['0:00', '0:59', '1:00', '2:05', '0:00']);
  assert.deepEqual([licenseLabel('CC-BY', '4.0'), licenseLabel('CC0', ''), licenseLabel('CC0')], ['CC BY 4.0', 'CC0', 'CC0']);
});

test('fades: the music\'s own finite value, else the default of its kind', () => {
  assert.deepEqual([fadeOf(lib(), 'fadeIn'), fadeOf(lib(), 'fadeOut')], [1, 2]);
  assert.deepEqual([fadeOf(own(), 'fadeIn'), fadeOf(own(), 'fadeOut')], [0, 1]);
  assert.deepEqual([fadeOf(lib({ fadeIn: 0 }), 'fadeIn'), fadeOf(own({ fadeOut: null }), 'fadeOut')], [0, 1]);
});

test('an edited song: its stretches back to back, its beats carried through them', () => {
  const m = lib({ cuts: [[10000, 12000], [20000, 21000]], beatGrid: [9500, 10500, 11500, 20000, 20900, 21000] });
  assert.equal(songEdited(m), true);
  assert.equal(songEdited(lib({ cuts: [] })), false);
  near(songAtOutput(m, 0.5), 10.5, 'first stretch');
  near(songAtOutput(m, 2.25), 20.25, 'second stretch');
  assert.equal(songAtOutput(m, 3), null, 'past its end');
  assert.deepEqual(editedBeats(m), [0.5, 1.5, 2, 2.9]);
  near(songLeftS(m), 3, 'sum of stretches');
});

test('song left and how short it falls', () => {
  near(songLeftS(lib({ durationMs: 30000, startOffsetMs: 10000 })), 20, 'library');
  assert.equal(songLeftS(lib({ durationMs: 5000, startOffsetMs: 9000 })), 0);
  assert.equal(songLeftS(own({ durationMs: 30000 })), Infinity, 'an own file has no known end');
  near(shortBy(lib({ durationMs: 30000, startOffsetMs: 10000 }), 25), 5, 'a 30 s song from 10 s under 25 s');
  assert.equal(shortBy(lib({ durationMs: 30000, startOffsetMs: 10000 }), 20.04), 0, 'within 0.05 s');
  assert.equal(shortBy(own(), 600), 0);
});

test('beats on the output: at or after the start offset, shifted, up to the end', () => {
  const m = lib({ startOffsetMs: 1000, beatGrid: [0, 500, 1000, 1500, 3000, 9000] });
  assert.deepEqual(beatsOnOutput(m, 2), [0, 0.5, 2]);
  assert.deepEqual(beatsOnOutput(own({ beatGrid: [0, 500] }), 10), []);
});

test('fade gain: up over the fade in, down to 0 at the song\'s end and 0 past it', () => {
  const m = lib({ durationMs: 10000 });
  near(fadeGain(m, 0, 20), 0, 'start');
  near(fadeGain(m, 0.5, 20), 0.5, 'half way in');
  near(fadeGain(m, 5, 20), 1, 'middle');
  near(fadeGain(m, 9, 20), 0.5, 'half way out');
  assert.equal(fadeGain(m, 10, 20), 0, 'at the end');
  assert.equal(fadeGain(m, 12, 20), 0, 'past it');
  near(fadeGain(own(), 9.5, 10), 0.5, 'an own song fades out over 1 s before the video ends');
  near(fadeGain(own(), 0, 10), 1, 'and does not fade in');
});

test('waveform bars: the highest peak of each share, between 8 and 100', () => {
  assert.deepEqual(downsample([], 4), [8, 8, 8, 8]);
  assert.deepEqual(downsample(undefined, 2), [8, 8]);
  assert.deepEqual(downsample([0.1, 0.9, 0.02, 0.5, 2, 'x'], 3), [90, 50, 100]);
  assert.deepEqual(downsample([0.5], 3), [50, 50, 50], 'fewer peaks than bars');
});

test('remembered tracks: valid ones only, most recent last, at most 150', () => {
  assert.equal(knownTrack('old').title, 'Old');
  assert.equal(knownTrack(7), null);
  rememberTracks([{ id: 'a', title: 'A' }, { id: 'b' }, null, { id: 'old', title: 'Old again' }]);
  assert.equal(knownTrack('b'), null, 'no title');
  const saved = JSON.parse(store.get('brenx.studio.music.seen.v1'));
  assert.deepEqual(saved.map((t) => t.id), ['a', 'old']);
  rememberTracks(Array.from({ length: 160 }, (_, i) => ({ id: `t${i}`, title: `T${i}` })));
  const full = JSON.parse(store.get('brenx.studio.music.seen.v1'));
  assert.equal(full.length, 150);
  assert.equal(full[149].id, 't159');
  assert.equal(validTrack({ id: 'x', title: { en: 'x' } }), false, 'a title of another kind');
});

test('search parameters from the filters', () => {
  assert.deepEqual(searchParams({ q: '  ', mood: '', genre: '', bpm: '', page: 1 }), { page: 1, limit: 20 });
  assert.deepEqual(searchParams({ q: ' rain ', mood: 'dark', genre: 'lo-fi', bpm: 'mid', page: 2 }),
    { page: 2, limit: 20, q: 'rain', mood: 'dark', genre: 'lo-fi', bpmMin: 100, bpmMax: 130 });
  assert.deepEqual(searchParams({ bpm: 'slow', page: 1 }), { page: 1, limit: 20, bpmMax: 99 });
  assert.deepEqual(searchParams({ bpm: 'faster', page: 1 }), { page: 1, limit: 20, bpmMin: 161 });
});

test('errors told apart by their wording', () => {
  const cases = [
    ['Could not reach Brenx: connection refused', 'offline', ''],
    ['TypeError: Failed to fetch', 'offline', ''],
    ['The request Timed Out', 'offline', ''],
    ['Sign in to Brenx again.', 'error', 'Sign in to Brenx again to use the music library.'],
    ['The music library is not available in your region', 'error', 'The music library is not available right now.'],
    ['Error: Something broke', 'error', 'Something broke'],
    ['', 'error', 'The music library could not load.'],
  ];
  for (const [err, mode, msg] of cases) assert.deepEqual(classifyError(err), { mode, msg }, err);
});

test('offline list: filtered locally, cached first, most recently seen first', () => {
  const seen = [
    { id: 'a', title: 'Alpha', artist: 'Mira', moods: ['Hype'], genres: ['Trap'], bpm: 140 },
    { id: 'b', title: 'Bravo', artist: 'Kai', moods: ['chill'], bpm: 90 },
    { id: 'c', title: 'Charlie', artist: 'Mira', moods: ['hype'], bpm: 150 },
  ];
  const cached = new Set(['a']);
  const none = { q: '', mood: '', genre: '', bpm: '' };
  assert.deepEqual(offlineList(seen, none, cached).map((t) => t.id), ['a', 'c', 'b']);
  assert.deepEqual(offlineList(seen, { ...none, mood: 'hype', bpm: 'fast' }, cached).map((t) => t.id), ['a', 'c']);
  assert.deepEqual(offlineList(seen, { ...none, q: 'mira', genre: 'trap' }, new Set()).map((t) => t.id), ['a']);
  assert.deepEqual(offlineList(seen, { ...none, bpm: 'slow' }, cached).map((t) => t.id), ['b']);
});

test('a preview link is used again only with more than 30 s left', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  assert.equal(previewFresh({ url: 'u', expiresAt: now + 20000 }, now), false, 'expires in 20 s');
  assert.equal(previewFresh({ url: 'u', expiresAt: now + 31000 }, now), true);
  assert.equal(previewFresh({ url: 'u', expiresAt: '2026-01-01T00:01:00Z' }, now), true, 'a date text');
  assert.equal(previewFresh({ url: 'u', expiresAt: null }, now), false);
  assert.equal(previewFresh(null, now), false);
});
