// Auto Montage through the real program's loopback bridge: clips made by ffmpeg with sidecars
// (kill times given and already refined, since a test pattern has no kill feed to read), the
// fake service answering a match's highlights, an ace montage saved and rebuilt tight in place,
// a velocity montage over an imported song with a breakdown and a drop, and the sentences bad
// input gets.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { failure, startProgram, waitFor } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const fixture = process.env.BRENX_MONTAGE_FIXTURE;
const media = process.env.BRENX_UI_MEDIA;

// The service's highlight of match m3's round 1: one headshot kill 1 s into a 4 s clip.
const highlights = {
  events: [{ kind: 'multikill', label: '1K', round: 1, startMs: 10000, endMs: 14000, score: 5,
    kills: [11000], killsExact: true, heads: [11000] }],
};

function putClip(clips, name, seconds, fields) {
  const file = join(clips, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  const meta = {
    file, kind: 'multikill', label: name, round: 1, map: null, agent: null, queue: null, match_id: 'm1',
    created_ms: 1759140000000, duration_ms: seconds * 1000, bytes: 0, score: 0, kept: false, favorite: false,
    posted: false, post_url: null, kills: [], kills_exact: true, heads: [], kills_refined_ms: 0,
    heads_checked: true, marks: [], marks_checked: false, width: 320, height: 180, edited_from: null,
    ...fields,
  };
  writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(meta, null, 2));
}

describe('Auto Montage through the bridge', () => {
  let app;
  let clips;
  let projects;
  let song;
  const listing = () => (existsSync(projects) ? readdirSync(projects).sort() : []);

  before(async () => {
    assert.ok(program && fixture && media, 'BRENX_UI_APP, BRENX_MONTAGE_FIXTURE and BRENX_UI_MEDIA must be set');
    app = await startProgram(program, { BRENX_UI_HIGHLIGHTS: JSON.stringify(highlights) });
    clips = join(app.dataDir, 'clips');
    projects = join(app.dataDir, 'studio', 'projects');
    mkdirSync(clips, { recursive: true });
    putClip(clips, 'a.mp4', 4, { kind: 'ace', round: 2, kills: [600, 1500, 3000], heads: [1500, 3000], score: 30 });
    putClip(clips, 'b.mp4', 3, { round: 1, kills: [2000], heads: [2000], score: 10 });
    putClip(clips, 'c.mp4', 4, { round: 3, kills: [1200, 2500], heads: [2500], score: 20 });
    // No kill times: they come from the match's highlights.
    putClip(clips, 'd.mp4', 4, { match_id: 'm3', created_ms: 1759150000000, kills_refined_ms: null,
      heads_checked: false });
    putClip(clips, 'n.mp4', 4, { kills: [1000, 2000] });
    song = execFileSync(fixture, ['song', media], { encoding: 'utf8' }).trim();
    // Signed in last: the slow making above leaves no idle connection to the bridge behind.
    await app.invoke('sign_in', { identifier: 'ana', password: 'right-password' });
  });
  after(() => app?.stop());

  let ace;

  test('an ace montage is saved with ACE on the ace clip', async () => {
    ace = await app.invoke('studio_auto_montage', { files: ['a.mp4', 'b.mp4', 'd.mp4'], template: 'ace' });
    assert.equal(ace.name, 'Ace — auto');
    assert.equal(ace.aspect, '9:16');
    assert.equal(ace.template, 'ace');
    assert.equal(ace.transition, 'quickfade');
    assert.deepEqual(ace.items.map((i) => i.file), ['b.mp4', 'd.mp4', 'a.mp4']);
    assert.equal(ace.texts.length, 1);
    assert.equal(ace.texts[0].text, 'ACE');
    assert.equal(ace.texts[0].style, 'impact');
    // The ace clip's item starts after the first two, each overlapping the one before by the
    // transition.
    assert.ok(ace.texts[0].start > 0, JSON.stringify(ace.texts[0]));
    const file = join(projects, `${ace.id}.json`);
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), ace);
    // d's one kill at 1 s came from the service, asked once. The fake's line reaches this test
    // through the program's output, which may come after the answer.
    const asked = () => app.count('^SERVICE POST /api/kelvane/highlights$');
    await waitFor(() => asked() >= 1, 10000, 'the highlights request', app.output);
    assert.equal(asked(), 1);
    assert.deepEqual(ace.items[1].segments.map((s) => [s.start, s.end]), [[0, 2.5]]);
  });

  test('rebuilt tight with its id, it keeps id, name and creation time', async () => {
    const tight = await app.invoke('studio_auto_montage', {
      files: ['a.mp4', 'b.mp4', 'd.mp4'], template: 'ace', id: ace.id, style: 'tight',
    });
    assert.equal(tight.id, ace.id);
    assert.equal(tight.name, ace.name);
    assert.equal(tight.createdMs, ace.createdMs);
    assert.equal(tight.transition, 'none');
    assert.equal(tight.montageStyle, 'tight');
    assert.deepEqual(listing(), [`${ace.id}.json`]);
    assert.deepEqual(JSON.parse(readFileSync(join(projects, `${ace.id}.json`), 'utf8')), tight);
    assert.equal(app.count('^SERVICE POST /api/kelvane/highlights$'), 1, 'the kills are in the sidecar now');
  });

  test('a velocity montage lands its first headshot on the song\'s drop', async () => {
    const base64 = `data:audio/wav;base64,${readFileSync(song).toString('base64')}`;
    const music = await app.invoke('studio_import_audio', { name: 'Drop.wav', base64 });
    assert.ok(music.dropMs > 0, JSON.stringify(music.dropMs));

    const velocity = await app.invoke('studio_auto_montage', {
      files: ['a.mp4', 'b.mp4', 'c.mp4'], template: 'velocity', music,
    });
    assert.equal(velocity.template, 'velocity');
    assert.equal(velocity.beatSync, false);
    assert.equal(velocity.audio.gameVolume, 0.25);
    assert.equal(velocity.audio.duck, false);
    const { cuts, startOffsetMs, dropMs } = velocity.audio.music;
    assert.ok(cuts.length >= 1, JSON.stringify(velocity.audio.music));
    assert.equal(startOffsetMs, cuts[0][0]);
    assert.ok(cuts[0][0] <= dropMs && dropMs < cuts[0][1], JSON.stringify(cuts));
    const dropOnVideo = (dropMs - cuts[0][0]) / 1000;
    const file = join(projects, `${velocity.id}.json`);
    const headshot = Number(execFileSync(fixture, ['headshot', file, clips], { encoding: 'utf8' }).trim());
    assert.ok(Math.abs(headshot - dropOnVideo) <= 0.025, `headshot ${headshot} s, drop ${dropOnVideo} s`);
  });

  test('bad input gets one sentence and saves nothing', async () => {
    const before = listing();
    assert.equal(await failure(app.invoke('studio_auto_montage', { files: ['nope.mp4', '../a.json'] })),
      'Pick at least one clip from your library.');
    assert.equal(await failure(app.invoke('studio_auto_montage', { files: ['n.mp4'], template: 'velocity' })),
      'None of these clips has a confirmed headshot kill, and velocity edits use headshots only. '
      + "Clips from before Kelvane 0.9.6 don't record headshots; pick clips from matches played since.");
    assert.deepEqual(listing(), before);
  });
});
