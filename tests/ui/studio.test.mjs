// Clip Studio's music cache as the music panel meets it, against the real program: the tracks
// are placed in studio/music-cache of its data folder as a download leaves them, and the panel's
// command answers which of them this PC holds.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { startProgram } from './kit.mjs';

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
