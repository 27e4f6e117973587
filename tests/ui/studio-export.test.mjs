// Clip Studio's export and preview through the real program's loopback bridge: projects saved
// with studio_project_save over lavfi clips with sidecars in its clips folder, rendered by the
// real ffmpeg, followed through the event stream and the log, cancelled, and given a library
// track that the fake service serves only when asked.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitFor, listen, failure, mediaFile } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const mediaDir = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');

// Made once under the build folder and kept.
const made = (name, args) => mediaFile(mediaDir, name, args);
const clip = (seconds) => made(`studio-export-${seconds}s.mp4`, ['-f', 'lavfi', '-i', `testsrc2=size=1280x720:rate=30:duration=${seconds}`,
  '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast',
  '-pix_fmt', 'yuv420p', '-g', '30', '-c:a', 'aac', '-shortest']);
const tone = () => made('studio-export-tone.m4a', ['-f', 'lavfi', '-i', 'sine=frequency=220:duration=8', '-c:a', 'aac']);

// The clip with its 26-key sidecar, as the recorder leaves one.
function putClip(clips, name, source, seconds) {
  const file = join(clips, name);
  copyFileSync(source, file);
  const meta = {
    file, kind: 'manual', label: name, round: 3, map: 'Ascent', agent: 'Jett', queue: 'competitive', match_id: 'm-1',
    created_ms: 1000, duration_ms: seconds * 1000, bytes: statSync(file).size, score: 0, kept: false, favorite: false,
    posted: false, post_url: null, kills: [], kills_exact: false, heads: [], kills_refined_ms: null,
    heads_checked: false, marks: [], marks_checked: false, width: 1280, height: 720, edited_from: null,
  };
  writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(meta, null, 2));
}

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height',
    '-show_entries', 'format=duration', '-of', 'json', file], { encoding: 'utf8' });
  const j = JSON.parse(out);
  return { width: j.streams[0].width, height: j.streams[0].height, duration: Number(j.format.duration) };
}

describe('Clip Studio exports through the real program', () => {
  let app;
  let events;
  let clips;
  const log = () => (existsSync(join(app.dataDir, 'kelvane.log')) ? readFileSync(join(app.dataDir, 'kelvane.log'), 'utf8') : '');
  const of = (jobId) => events.seen.filter((e) => e.payload.jobId === jobId);
  const final = (jobId) => of(jobId).filter((e) => e.event === 'studio-export-done' || e.event === 'studio-export-failed');
  const ended = (jobId) => waitFor(() => final(jobId).length > 0, 120000, `the end of ${jobId}`,
    () => JSON.stringify(of(jobId)) + app.output());
  const save = (project) => app.invoke('studio_project_save', { project });
  const twoClips = (name, extra = {}) => save({
    name, transition: 'none',
    items: [{ file: 'a.mp4', segments: [{ start: 0, end: 3 }] }, { file: 'b.mp4', segments: [{ start: 1, end: 4 }] }],
    ...extra,
  });
  const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    const source = clip(4);
    const longer = clip(20);
    app = await startProgram(program, { BRENX_UI_TRACK_AUDIO: tone() });
    clips = join(app.dataDir, 'clips');
    mkdirSync(clips, { recursive: true });
    putClip(clips, 'a.mp4', source, 4);
    putClip(clips, 'b.mp4', source, 4);
    putClip(clips, 'long.mp4', longer, 20);
    events = listen(app, /^studio-export-/);
    await events.ready;
    await app.invoke('sign_in', { identifier: 'ana', password: 'right-password' });
  });
  after(async () => {
    await events?.stop();
    app?.stop();
  });

  test('an export answers its job at once and ends in one done event with the new clip', async () => {
    const project = await twoClips('Ace round');
    const reply = await app.invoke('studio_export', { id: project.id, resolution: 720 });
    assert.deepEqual(Object.keys(reply), ['jobId']);
    assert.match(reply.jobId, /^j_[0-9a-z]{12}$/);
    await ended(reply.jobId);

    const mine = of(reply.jobId);
    const progress = mine.filter((e) => e.event === 'studio-export-progress').map((e) => e.payload);
    assert.deepEqual(progress[0], { jobId: reply.jobId, pct: 0, stage: 'preparing' });
    const rendering = progress.filter((p) => p.stage === 'rendering').map((p) => p.pct);
    assert.ok(rendering.length >= 2 && rendering.every((p, i) => i === 0 || p > rendering[i - 1]), String(rendering));
    assert.ok(rendering.at(-1) <= 99);
    assert.deepEqual(progress.slice(-2).map((p) => [p.stage, p.pct]), [['finishing', 99], ['done', 100]]);
    assert.deepEqual(progress.map((p) => p.stage).filter((s, i, a) => s !== a[i - 1]),
      ['preparing', 'rendering', 'finishing', 'done']);

    const ends = final(reply.jobId);
    assert.equal(ends.length, 1);
    assert.equal(ends[0].event, 'studio-export-done');
    assert.equal(mine.at(-1).event, 'studio-export-done', 'nothing comes after the end');
    const { clip: made, warnings, credit, cuts } = ends[0].payload;
    assert.equal(Object.keys(made).length, 26);
    assert.equal(made.file, join(clips, 'Ace round.mp4'));
    assert.equal(made.kind, 'studio');
    assert.equal(made.label, 'Ace round');
    assert.equal(made.map, 'Ascent');
    assert.deepEqual(warnings, []);
    assert.equal(credit, null);
    assert.deepEqual(cuts, []);

    const out = probe(made.file);
    assert.deepEqual([out.width, out.height], [1280, 720]);
    assert.ok(Math.abs(out.duration - 6) < 0.3, String(out.duration));
    assert.ok(existsSync(join(clips, 'Ace round.json')));
    assert.ok(existsSync(join(clips, 'Ace round.jpg')));
    assert.match(log(), /Clip Studio: exporting "Ace round"\.\n/);
    assert.match(log(), /Clip Studio: saved "Ace round" \(\d+\.\ds\) to your clips\.\n/);
    assert.equal(app.count('^MUSIC EXPORT'), 0, 'music from no library sends no record');
    assert.deepEqual(listing(join(app.dataDir, 'studio', 'work')), [], 'the render folder goes');
  });

  test('a cancel during the render ends in one failed event and leaves no clip', async () => {
    const project = await save({ name: 'Long one', items: [{ file: 'long.mp4', segments: [{ start: 0, end: 20 }] }] });
    const before = listing(clips);
    const lines = log().split('\n').length;
    const { jobId } = await app.invoke('studio_export', { id: project.id });
    await waitFor(() => of(jobId).some((e) => e.payload.stage === 'rendering'), 60000, 'the render');
    assert.equal(await app.invoke('studio_export_cancel', { jobId }), true);
    await ended(jobId);
    const ends = final(jobId);
    assert.equal(ends.length, 1);
    assert.deepEqual(ends[0], { event: 'studio-export-failed', payload: { jobId, error: 'Export cancelled.', cancelled: true } });
    assert.equal(await app.invoke('studio_export_cancel', { jobId }), false, 'the job is gone');
    assert.deepEqual(listing(clips), before);
    assert.ok(!log().split('\n').slice(lines - 1).some((l) => l.includes('the export failed')), log());

    // A cancel right after the answer: still exactly one failed event.
    const quick = await app.invoke('studio_export', { id: project.id });
    assert.equal(await app.invoke('studio_export_cancel', { jobId: quick.jobId }), true);
    await ended(quick.jobId);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(final(quick.jobId).map((e) => [e.event, e.payload.cancelled]), [['studio-export-failed', true]]);
    assert.deepEqual(listing(clips), before);
    assert.equal(await app.invoke('studio_export_cancel', { jobId: 'j_unknown' }), false);
  });

  test('a library track that is not on this PC is downloaded first and credited', async () => {
    const project = await twoClips('With music', {
      audio: {
        gameVolume: 0.5, duck: true,
        music: { source: 'library', trackId: 'trk-real', file: 'trk-real.m4a', name: 'Real Tune — Mira',
          title: 'Real Tune', artist: 'Mira', licenseType: 'CC-BY', licenseVersion: '4.0', volume: 0.6 },
      },
    });
    assert.equal(project.audio.music.missing, true);
    const { jobId } = await app.invoke('studio_export', { id: project.id, resolution: 540 });
    await waitFor(() => app.count('^SERVICE GET /api/music/tracks/trk-real/download$') === 1, 10000, 'the download');
    await ended(jobId);
    const [end] = final(jobId);
    assert.equal(end.event, 'studio-export-done', JSON.stringify(end.payload));
    assert.deepEqual(end.payload.credit, {
      credit: 'Music: Real Tune by Mira (CC BY 4.0)', licenseType: 'CC-BY', required: true,
      trackId: 'trk-real', title: 'Real Tune', artist: 'Mira',
    });
    await waitFor(() => app.count('^MUSIC EXPORT') === 1, 10000, 'the music-export record', app.output);
    const line = app.output().split('\n').find((l) => l.startsWith('MUSIC EXPORT '));
    assert.deepEqual(JSON.parse(line.slice('MUSIC EXPORT '.length)), { trackId: 'trk-real', projectId: project.id });
    assert.deepEqual(probe(end.payload.clip.file).height, 540);
  });

  test('a preview answers a 540-line file in previews, which keeps the three newest before it', async () => {
    const project = await twoClips('Preview me');
    const previews = join(app.dataDir, 'previews');
    mkdirSync(previews, { recursive: true });
    const old = ['old-1.mp4', 'old-2.mp4', 'old-3.mp4', 'old-4.mp4', 'old-5.mp4'];
    old.forEach((name, i) => {
      writeFileSync(join(previews, name), 'an older preview');
      const t = Date.now() / 1000 - 600 + i * 60;
      utimesSync(join(previews, name), t, t);
    });
    const path = await app.invoke('studio_preview', { id: project.id, jobId: 'j_test1', from: 1, seconds: 2 });
    assert.equal(typeof path, 'string');
    assert.equal(join(path, '..'), previews);
    const out = probe(path);
    assert.deepEqual([out.width, out.height], [960, 540]);
    assert.ok(Math.abs(out.duration - 2) < 0.25, String(out.duration));
    assert.deepEqual(listing(previews), [...old.slice(2), path.slice(previews.length + 1)].sort());
    // The events come on their own stream and may follow the answer.
    const progress = () => of('j_test1').map((e) => e.payload.stage);
    await waitFor(() => progress().at(-1) === 'done', 10000, 'the preview\'s last progress event',
      () => JSON.stringify(progress()));
    assert.equal(progress()[0], 'preparing');
    assert.equal(final('j_test1').length, 0, 'a preview answers; it sends no end event');
  });

  test('bad projects get one sentence and write nothing', async () => {
    const before = { clips: listing(clips), previews: listing(join(app.dataDir, 'previews')) };
    assert.equal(await failure(app.invoke('studio_export', { id: 'p_nothere' })), 'That project is gone.');
    assert.equal(await failure(app.invoke('studio_preview', { id: 'p_nothere', jobId: 'j_bad1' })), 'That project is gone.');
    assert.equal(await failure(app.invoke('studio_preview', { id: 'p_nothere', jobId: 'x_bad1' })), 'That is not a preview job.');

    const empty = await save({ name: 'Empty' });
    putClip(clips, 'doomed.mp4', clip(4), 4);
    const gone = await save({ name: 'Gone', items: [{ file: 'doomed.mp4', segments: [{ start: 0, end: 2 }] }] });
    for (const suffix of ['.mp4', '.json']) execFileSync('rm', [join(clips, `doomed${suffix}`)]);
    // The preview's sentence names the preview.
    const cases = [
      [empty.id, 'Add at least one clip before exporting.', 'Add at least one clip before previewing.'],
      [gone.id, '1 clip in this project was deleted from your library. Remove it before exporting.',
        '1 clip in this project was deleted from your library. Remove it before previewing.'],
    ];
    for (const [id, sentence, previewSentence] of cases) {
      const { jobId } = await app.invoke('studio_export', { id });
      await ended(jobId);
      assert.deepEqual(final(jobId), [{ event: 'studio-export-failed', payload: { jobId, error: sentence, cancelled: false } }]);
      assert.ok(log().includes(`Clip Studio: the export failed: ${sentence}\n`), log());
      assert.equal(await failure(app.invoke('studio_preview', { id, jobId: 'j_bad2' })), previewSentence);
    }
    assert.deepEqual(listing(clips), before.clips);
    assert.deepEqual(listing(join(app.dataDir, 'previews')), before.previews);
    assert.deepEqual(listing(join(app.dataDir, 'studio', 'work')), []);
  });
});
