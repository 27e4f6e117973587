// Clip Studio's music as the music panel meets it, against the real program: the cache (tracks
// placed in studio/music-cache of its data folder as a download leaves them, and the command that
// answers which of them this PC holds), then the music library's commands against the fake
// service and audio host, with the download's progress read from the bridge's event stream.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { startProgram, waitFor, listen } from './kit.mjs';

const program = process.env.BRENX_UI_APP;

// The audio, then its record in the two-space form the program writes.
function putTrack(cache, id, audio, lastUsedMs, bytes = audio.length) {
  writeFileSync(join(cache, `${id}.m4a`), audio);
  const record = {
    trackId: id,
    sha256: createHash('sha256').update(audio).digest('hex'),
    bytes,
    verifiedMs: 1000,
    lastUsedMs,
    track: { id, title: `Title ${id}` },
  };
  writeFileSync(join(cache, `${id}.json`), JSON.stringify(record, null, 2));
}

describe('the music cache of the data folder', () => {
  let app;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program);
    const cache = join(app.dataDir, 'studio', 'music-cache');
    mkdirSync(cache, { recursive: true });
    const audio = Buffer.from('not really m4a, but the cache only counts bytes');
    putTrack(cache, 't-old', audio, 1000);
    putTrack(cache, 'b-tie', audio, 2000);
    putTrack(cache, 'a-tie', audio, 2000);
    putTrack(cache, 't-new', audio, 3000);
    // The audio is one byte longer than its record says.
    putTrack(cache, 't-size', audio, 4000, audio.length - 1);
    // A record that does not read.
    putTrack(cache, 't-broken', audio, 5000);
    writeFileSync(join(cache, 't-broken.json'), '{"trackId": "t-broken", ');
    // Audio whose extension is written in upper case is not the cache's.
    putTrack(cache, 't-upper', audio, 6000);
    renameSync(join(cache, 't-upper.m4a'), join(cache, 't-upper.M4A'));
  });
  after(() => app?.stop());

  test('studio_music_cached lists the tracks that are whole, newest use first', async () => {
    assert.deepEqual(await app.invoke('studio_music_cached'), ['t-new', 'a-tie', 'b-tie', 't-old']);
  });
});

describe('the music library through the real program', () => {
  let app;
  let events;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program);
    events = listen(app, 'studio-music-progress');
  });
  after(async () => {
    await events?.stop();
    app?.stop();
  });

  test('without a session the library asks for a sign-in', async () => {
    await assert.rejects(app.invoke('studio_music_search', { params: {} }),
      { message: 'Sign in to Brenx again to use the music library.' });
    await app.invoke('sign_in', { identifier: 'ana', password: 'right-password' });
  });

  test('search answers the service reply unchanged, and preview its link', async () => {
    const reply = await app.invoke('studio_music_search', { params: { q: ' beat ', bpmMin: 100 } });
    assert.equal(reply.total, 2);
    assert.deepEqual(reply.tracks.map((t) => t.id), ['trk-beat', 'bad-sum']);
    // The fake service's log line travels on the program's output, which may come after the reply.
    await waitFor(() => /^MUSIC SEARCH q=beat&bpmMin=100$/m.test(app.output()), 5000, 'the search in the service log',
      app.output);
    const preview = await app.invoke('studio_music_preview', { id: 'trk-beat' });
    assert.deepEqual(Object.keys(preview).sort(), ['expiresAt', 'url']);
    assert.match(preview.url, /^https:\/\/media\.brenx\.gg:\d+\/preview\/trk-beat\.m4a$/);
    assert.equal(preview.expiresAt, 1893456000000);
  });

  test('adding a track downloads it into the cache and reports progress to 100', async () => {
    const { tracks } = await app.invoke('studio_music_search', { params: {} });
    const music = await app.invoke('studio_music_add', { id: 'trk-beat', track: tracks[0] });
    assert.deepEqual(music, {
      source: 'library', file: 'trk-beat.m4a', name: 'Beat Street — Mira', volume: 0.6,
      trackId: 'trk-beat', title: 'Beat Street', artist: 'Mira', licenseType: 'CC0',
      beatGrid: [0, 500, 1000], durationMs: 90000, startOffsetMs: 0, fadeIn: 1.0, fadeOut: 2.0,
      missing: false,
    });
    await waitFor(() => events.seen.some((p) => p.pct === 100), 10000, 'the last progress event');
    const mine = events.seen.filter((p) => p.trackId === 'trk-beat').map((p) => p.pct);
    assert.equal(mine[0], 0);
    assert.equal(mine.at(-1), 100);
    assert.ok(mine.length > 2 && mine.every((p, i) => i === 0 || p > mine[i - 1]), String(mine));
    assert.ok(!JSON.stringify(events.seen).includes('signed-link-secret'));

    const cache = join(app.dataDir, 'studio', 'music-cache');
    const audio = readFileSync(join(cache, 'trk-beat.m4a'));
    assert.equal(audio.length, 3 << 20);
    const record = JSON.parse(readFileSync(join(cache, 'trk-beat.json'), 'utf8'));
    assert.equal(record.sha256, createHash('sha256').update(audio).digest('hex'));
    assert.equal(record.bytes, audio.length);
    assert.ok(record.verifiedMs > 0 && record.lastUsedMs >= record.verifiedMs);
    assert.equal(record.track.title, 'Beat Street');
    assert.deepEqual(await app.invoke('studio_music_cached'), ['trk-beat']);
  });

  test('bad input gets one sentence and leaves the cache as it was', async () => {
    const cache = join(app.dataDir, 'studio', 'music-cache');
    const before = readdirSync(cache).sort();
    await assert.rejects(app.invoke('studio_music_add', { id: 'bad-sum' }), {
      message: "The track could not be downloaded: The downloaded track did not match Brenx's " +
        'checksum, so it was deleted. Try adding it again.',
    });
    await assert.rejects(app.invoke('studio_music_add', { id: 'a/b' }),
      { message: 'That is not a music-library track.' });
    assert.deepEqual(readdirSync(cache).sort(), before);
    assert.ok(!app.output().includes('signed-link-secret'));
  });
});
