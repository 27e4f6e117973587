// Film in the real program: its thread's first cycle over a data folder prepared by the test,
// its commands through the loopback bridge, a Film link from a second launch, and the media
// server serving a file of the Film folder. Run under a private X server like the page tests.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, existsSync, readFileSync, copyFileSync, renameSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { startProgram, waitFor } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const KEY = 'brenx-20240307-181502';
const CUT_KEY = 'brenx-20240308-191502';

// A 60 s, 160x90 test pattern, made once beside the program in the build folder.
function recording60s() {
  const target = join(dirname(program), 'test-media', 'film-60s.mp4');
  if (existsSync(target)) return target;
  mkdirSync(dirname(target), { recursive: true });
  const tmp = `${target}.${process.pid}.mp4`;
  const made = spawnSync('ffmpeg', ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc2=size=160x90:rate=30', '-t', '60', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30',
    '-pix_fmt', 'yuv420p', tmp]);
  assert.equal(made.status, 0, String(made.stderr));
  renameSync(tmp, target);
  return target;
}

function writeJson(path, value) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, JSON.stringify(value));
}

describe('Film in the running program', () => {
  let app;
  let recording;
  let cutRecording;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program);
    // An uncut match whose report is gone; Film holds its 3 MB recording. The first cycle runs
    // 15 s after the start.
    recording = join(app.dataDir, 'clips', 'raw', `${KEY}.mp4`);
    mkdirSync(join(recording, '..'), { recursive: true });
    writeFileSync(recording, Buffer.alloc(3 * 1048576 + 100, 1));
    writeJson(join(app.dataDir, 'film', KEY, 'film.json'), {
      key: KEY, recording, created_ms: Date.now(), played_ms: Date.now(), cut: false, release: true,
    });
    // A read match waiting to be cut, played a minute earlier, so that the cycle reaches it after
    // the entry above: two lost fights and one won fight, each with sight.
    cutRecording = join(app.dataDir, 'clips', 'raw', `${CUT_KEY}.mp4`);
    copyFileSync(recording60s(), cutRecording);
    writeJson(join(app.dataDir, 'aim', `${CUT_KEY}.json`), {
      fights: [{ life: 1, death_ms: 10000, sight: { enemy_seen_ms: 5000 } },
        { life: 2, death_ms: 30000, sight: { enemy_seen_ms: 25000 } }],
      won: [{ life: 3, start_ms: 45000, end_ms: 46000, bullets: [1], sight: { enemy_seen_ms: 44000, reaction_ms: 200 } }],
    });
    writeJson(join(app.dataDir, 'film', CUT_KEY, 'film.json'), {
      key: CUT_KEY, recording: cutRecording, created_ms: Date.now(), played_ms: Date.now() - 60000, cut: false,
      release: true,
    });
  });
  after(() => app?.stop());

  test('the first cycle ends the entry whose facts are gone and removes its recording', async () => {
    const want = "Film: the match's facts are gone, so no fights were cut. Removed the match recording (3 MB).";
    const logged = async () => (await app.invoke('snapshot')).log.some((l) => l.endsWith(`  ${want}`));
    await waitFor(logged, 40000, 'the Film log line', app.output);
    assert.equal(existsSync(recording), false);
    const entry = JSON.parse(readFileSync(join(app.dataDir, 'film', KEY, 'film.json'), 'utf8'));
    assert.equal(entry.cut, true);
  });

  test('a read match gets its clips, thumbnails and seen frames, then its previews', async () => {
    const mb = Math.floor(statSync(cutRecording).size / 1048576);
    const want = `Film: 2 lost fights and 1 won fight ready to review. Removed the match recording (${mb} MB).`;
    const logged = async () => (await app.invoke('snapshot')).log.some((l) => l.endsWith(`  ${want}`));
    await waitFor(logged, 60000, 'the cut line', app.output);
    const dir = join(app.dataDir, 'film', CUT_KEY);
    for (const name of ['fight-1.mp4', 'fight-2.mp4', 'fight-w3-1.mp4', 'fight-1.jpg', 'fight-2.jpg',
      'fight-w3-1.jpg', 'fight-1-seen.jpg', 'fight-2-seen.jpg']) assert.ok(existsSync(join(dir, name)), name);
    assert.equal(existsSync(cutRecording), false);
    const previews = ['fight-1-p.mp4', 'fight-2-p.mp4', 'fight-w3-1-p.mp4'];
    await waitFor(async () => previews.every((p) => existsSync(join(dir, p))), 60000, 'the previews', app.output);
  });

  test('the pages may load a file of the Film folder', async () => {
    const clip = join(app.dataDir, 'film', KEY, 'fight-1.jpg');
    writeFileSync(clip, 'image');
    const url = `${app.origin}/media${clip.split('/').map(encodeURIComponent).join('/')}`;
    const res = await fetch(url, { headers: { 'X-Brenx-Token': app.token } });
    assert.equal(res.status, 200);
    assert.equal(await res.text(), 'image');
    const outside = `${app.origin}/media${join(app.dataDir, 'state.json').split('/').map(encodeURIComponent).join('/')}`;
    writeFileSync(join(app.dataDir, 'state.json'), '{}');
    assert.equal((await fetch(outside, { headers: { 'X-Brenx-Token': app.token } })).status, 403);
  });

  test('film_delete refuses a bad key and removes a match with its aim files', async () => {
    await assert.rejects(app.invoke('film_delete', { key: '../x' }), /^Error: not a film key$/);
    const aim = join(app.dataDir, 'aim');
    writeJson(join(aim, `${KEY}.json`), {});
    writeJson(join(aim, `${KEY}.review.json`), {});
    assert.equal(await app.invoke('film_delete', { key: KEY }), null);
    assert.equal(existsSync(join(app.dataDir, 'film', KEY)), false);
    assert.equal(existsSync(join(aim, `${KEY}.json`)), false);
    assert.equal(existsSync(join(aim, `${KEY}.review.json`)), false);
  });

  test('film_set_keep_raw stores the switch and says so', async () => {
    assert.equal(await app.invoke('film_set_keep_raw', { on: true }), null);
    const state = JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'));
    assert.equal(state.aimKeepRaw, true);
    assert.deepEqual(await app.invoke('film_settings'), { analysis: false, keepRaw: true });
    const log = (await app.invoke('snapshot')).log;
    assert.ok(log.some((l) => l.endsWith('  Film (testing): match recordings are kept after they are read. Each is 2 GB or more.')));
  });

  test('a second launch with a Film link hands it to the running program', async () => {
    const second = spawn(program, ['brenx-kelvane://film?life=+7&key=abc'], { env: app.env });
    let said = '';
    second.stdout.on('data', (d) => (said += d));
    second.stderr.on('data', (d) => (said += d));
    const code = await new Promise((resolve) => second.on('exit', resolve));
    assert.equal(code, 0, said);
    // The program's own window is a page that takes Film links too, so the link reaches either
    // that page or this test first; whoever takes it, it is taken once, and as it was given.
    let link = null;
    const end = Date.now() + 3000;
    while (link === null && Date.now() < end) {
      link = await app.invoke('film_take_link');
      if (link === null) await new Promise((r) => setTimeout(r, 20));
    }
    if (link !== null) assert.deepEqual(link, { key: 'abc', life: 7 });
    assert.equal(await app.invoke('film_take_link'), null);
  });
});

// The exchange with the service and the storage cap in the running program: a signed-in user's
// read match gets its review from the fake service in the first cycle, and a smaller cap set
// through the bridge deletes the oldest clips that are not kept.
describe('Film and the service, and the storage cap, in the running program', () => {
  const REVIEW_KEY = 'Match-20240309-201502';
  let app;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program);
    // Signed in well before the first cycle, 15 s after the start.
    await app.invoke('sign_in', { identifier: 'ana', password: 'right-password' });
    writeJson(join(app.dataDir, 'aim', `${REVIEW_KEY}.json`), { fights: [], readable: true });
    writeJson(join(app.dataDir, 'film', REVIEW_KEY, 'film.json'), {
      key: REVIEW_KEY, recording: join(app.dataDir, 'clips', 'raw', `${REVIEW_KEY}.mp4`), created_ms: Date.now(),
      played_ms: Date.now(), cut: true,
    });
  });
  after(() => app?.stop());

  test('the first cycle sends the facts and keeps the review', async () => {
    const review = join(app.dataDir, 'aim', `${REVIEW_KEY}.review.json`);
    const want = "Film: Brenx's review of your last match is in.";
    const logged = async () => (await app.invoke('snapshot')).log.some((l) => l.endsWith(`  ${want}`));
    await waitFor(async () => existsSync(review) && await logged(), 40000, 'the review', app.output);
    assert.equal(readFileSync(review, 'utf8'),
      '{"fights":[{"lead":"whiff","life":1,"notes":[]}],"rulesVersion":1}');
    assert.equal(app.count('^SERVICE POST /api/kelvane/aim$'), 1);
    const entry = JSON.parse(readFileSync(join(app.dataDir, 'film', REVIEW_KEY, 'film.json'), 'utf8'));
    assert.equal(entry.uploaded, true);
  });

  test('set_clip_cap deletes the oldest clips that are not kept until the rest fit', async () => {
    const clips = join(app.dataDir, 'clips');
    mkdirSync(clips, { recursive: true });
    const mib = 1048576;
    const t = Date.now() - 3600000;
    // 1,600 MiB by their sidecars over a cap of 1 GiB; the oldest is kept.
    const made = [['kept', t, true], ['old', t + 1, false], ['mid', t + 2, false], ['new', t + 3, false]];
    for (const [name, created, kept] of made) {
      const file = join(clips, `${name}.mp4`);
      writeFileSync(file, 'clip');
      writeFileSync(join(clips, `${name}.json`), JSON.stringify({
        file, kind: 'ace', label: name, round: 1, map: 'Ascent', agent: 'Jett', queue: 'competitive', match_id: '',
        created_ms: created, duration_ms: 10000, bytes: 400 * mib, score: 1, kept, favorite: false, posted: false,
        post_url: null, kills: [], kills_exact: true, heads: [], kills_refined_ms: 0, heads_checked: true, marks: [],
        marks_checked: true, width: 1280, height: 720, edited_from: null,
      }));
    }
    assert.equal(await app.invoke('set_clip_cap', { gb: 1 }), null);
    for (const name of ['old', 'mid']) {
      assert.equal(existsSync(join(clips, `${name}.mp4`)), false, name);
      assert.equal(existsSync(join(clips, `${name}.json`)), false, name);
    }
    for (const name of ['kept', 'new']) {
      assert.ok(existsSync(join(clips, `${name}.mp4`)), name);
      assert.ok(existsSync(join(clips, `${name}.json`)), name);
    }
    const state = JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'));
    assert.equal(state.clipCapBytes, 1073741824);
  });
});
