// Clip Studio's workspace and its renders in Chromium, through the real program's bridge: real
// clips (lavfi, with sidecars) in the program's clips folder, projects saved and read by the
// program. The preview and export commands are answered by the test, shaped as the program
// answers them, and their events are sent through the program's `test_emit`.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, copyFileSync, writeFileSync, renameSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openProgram, closeProgram, waitFor, notHit, screenshot, twoFrames } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const mediaDir = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');

// A two-second clip with a tone, keyframes every 0.2 s so seeks land at once; made once.
function lavfi(name, colour) {
  const out = join(mediaDir, `studio-${name}`);
  if (existsSync(out)) return out;
  mkdirSync(mediaDir, { recursive: true });
  const tmp = `${out}.${process.pid}.mp4`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${colour}:size=640x360:rate=30:duration=2`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '6', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', tmp]);
  renameSync(tmp, out);
  return out;
}

function putClip(clips, name, colour, more = {}) {
  const file = join(clips, name);
  copyFileSync(lavfi(name, colour), file);
  const meta = {
    file, kind: 'ace', label: `Ace · ${name}`, round: 3, map: 'Ascent', agent: 'Jett', queue: null, match_id: '',
    created_ms: 1000, duration_ms: 2000, bytes: 1000, score: 0, kept: false, favorite: false,
    posted: false, post_url: null, kills: [], kills_exact: false, heads: [], kills_refined_ms: null,
    heads_checked: false, marks: [], marks_checked: false, width: 640, height: 360, edited_from: null, ...more,
  };
  writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(meta, null, 2));
  return file;
}

// A two-second tone for the player's own song; made once.
function tone() {
  const out = join(mediaDir, 'studio-tone-2s.wav');
  if (existsSync(out)) return out;
  mkdirSync(mediaDir, { recursive: true });
  const tmp = `${out}.${process.pid}.wav`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', tmp]);
  renameSync(tmp, out);
  return out;
}

const item = (file, segments = [{ start: 0, end: 2, speed: 1 }]) => ({ file, segments, transition: null });

describe('the Clip Studio workspace', () => {
  let app;
  let context;
  let page;
  const calls = [];
  const answers = new Map();
  let clipsDir;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    ({ app, context, page } = await openProgram(program));
    clipsDir = join(app.dataDir, 'clips');
    mkdirSync(clipsDir, { recursive: true });
    putClip(clipsDir, 'a.mp4', 'red');
    putClip(clipsDir, 'b.mp4', 'blue');
    const audio = join(app.dataDir, 'studio', 'audio');
    mkdirSync(audio, { recursive: true });
    writeFileSync(join(audio, 'song.mp3'), 'ID3 not really audio');
    await page.route('**/ipc/*', async (route) => {
      const cmd = new URL(route.request().url()).pathname.split('/').pop();
      // A signed-in, connected player: the sign-in view would cover the studio.
      if (cmd === 'snapshot') {
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'connected', log: [] }) });
      }
      const args = JSON.parse(route.request().postData() || '{}');
      calls.push([cmd, args]);
      if (!answers.has(cmd)) return route.continue();
      try {
        const reply = await answers.get(cmd)(args);
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply ?? null) });
      } catch (e) {
        return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: String(e) }) });
      }
    });
    await page.reload();
    await page.waitForFunction(() => window.__BRENX_PAGE__);
    await page.click('#nav [data-pane="studio"]');
  });
  after(() => closeProgram({ app, context }));

  const called = (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  const emit = (event, payload) => app.invoke('test_emit', { event, payload });
  const txt = (sel) => page.locator(sel).first().textContent();
  const waitText = (sel, want, what = sel) => waitFor(async () => {
    const t = await page.locator(sel).first().textContent().catch(() => null);
    return t !== null && (want instanceof RegExp ? want.test(t) : t === want);
  }, 20000, `${what} to read ${want}`);

  // A project stored by the program, opened in the workspace straight from the module.
  async function open(project) {
    const stored = await app.invoke('studio_project_save', { project: { name: 'Test', aspect: '16:9', ...project } });
    calls.length = 0;
    await page.evaluate(async (p) => {
      const m = await import('/studio-workspace.js');
      window.__closed = undefined;
      await m.openWorkspace(p, { onClose: (saved) => { window.__closed = saved ? saved.id : 'none'; } });
    }, stored);
    await waitText('#sw-save', 'Saved');
    return stored;
  }
  const stored = (id) => app.invoke('studio_project_get', { id });

  test('edits save 900 ms after a change: text, effect, trim, undo and redo', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    const p = await open({ items: [item('a.mp4'), item('b.mp4')] });
    // A text from the Text tool.
    await page.click('.sw-tool[data-tool="text"]');
    await page.click('.sw-style[data-style="impact"]');
    assert.equal(await txt('#sw-save'), 'Saving…');
    await waitText('#sw-save', 'Saved');
    assert.equal(await page.getAttribute('#sw-save', 'title'), 'Saved on this PC');
    assert.deepEqual((await stored(p.id)).texts.map((t) => t.text), ['YOUR TITLE']);
    assert.equal(await page.locator('.sw-pill.tx').count(), 1);
    // An effect, undone and redone.
    await page.click('.sw-tool[data-tool="effects"]');
    await page.click('.sw-tile[data-kind="punch"]');
    assert.equal(await page.locator('.sw-pill.fx').count(), 1);
    await page.keyboard.press('Control+z');
    assert.equal(await page.locator('.sw-pill.fx').count(), 0);
    await page.keyboard.press('Control+Shift+Z');
    assert.equal(await page.locator('.sw-pill.fx').count(), 1);
    await waitText('#sw-save', 'Saved');
    assert.deepEqual((await stored(p.id)).effects.map((f) => f.kind), ['punch']);

    // Trim: S splits the selected clip at the playhead, a handle drag trims its start.
    await page.click('.sw-block[data-i="0"]');
    await page.click('.sw-tool[data-tool="trim"]');
    for (let i = 0; i < 10; i += 1) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('s');
    await waitText('#sw-save', 'Saved');
    assert.deepEqual((await stored(p.id)).items[0].segments.map((s) => [s.start, s.end]), [[0, 1], [1, 2]]);
    await page.click('.sw-tool[data-tool="trim"]');
    // The click repaints the timeline; the handle is measured once that paint has put it in place.
    const handle = page.locator('.sw-block[data-i="0"] .sw-th.l');
    let box = null;
    await waitFor(async () => (box = await handle.boundingBox()) !== null, 10000, 'the trim handle drawn');
    const pps = await page.evaluate(() => {
      const b = document.querySelector('.sw-block[data-i="1"]');
      return parseFloat(b.style.left) / 1.75;
    });
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 2 + pps * 0.5, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    await waitText('#sw-save', 'Saved');
    const first = (await stored(p.id)).items[0].segments[0];
    assert.ok(Math.abs(first.start - 0.5) < 0.05, `trimmed start ${first.start}`);

    // Cutting a selection over the whole clip would leave nothing.
    await page.click('.sw-block[data-i="1"]');
    await page.click('.sw-tool[data-tool="trim"]');
    const tt = await page.locator('.sw-trim').boundingBox();
    await page.mouse.move(tt.x + 12, tt.y + 30);
    await page.mouse.down();
    await page.mouse.move(tt.x + tt.width - 12, tt.y + 30, { steps: 5 });
    await page.mouse.up();
    await page.click('#sw-cut');
    await waitText('#sw-notice', 'At least one piece of the clip has to stay.');
    assert.equal((await stored(p.id)).items[1].segments.length, 1);
    answers.delete('studio_preview');
  });

  test('playback crosses from item 1 into item 2 on the two video elements', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    await open({ transition: 'none', items: [item('a.mp4', [{ start: 0, end: 1, speed: 1 }]), item('b.mp4', [{ start: 0, end: 1.5, speed: 1 }])] });
    const shown = () => page.evaluate(() => {
      const v = document.querySelector('.sw-v.on');
      return v ? [v.id, v.dataset.file, document.getElementById('sw').dataset.item] : null;
    });
    await waitFor(async () => (await shown()) !== null, 20000, 'the first frame');
    const [firstId, firstFile] = await shown();
    assert.equal(firstFile, 'a.mp4');
    // The idle element holds the next item's clip before the join.
    await waitFor(() => page.evaluate((id) => [...document.querySelectorAll('.sw-v')].some((v) => v.id !== id && v.dataset.file === 'b.mp4'), firstId),
      20000, 'the next clip preloaded');
    await page.click('#sw-play');
    await waitFor(async () => {
      const s = await shown();
      return s && s[2] === '1' && s[1] === 'b.mp4';
    }, 30000, 'playback in item 2');
    const [secondId] = await shown();
    assert.notEqual(secondId, firstId);
    await waitFor(() => page.evaluate(() => !document.querySelector('.sw-v.on').paused && document.querySelector('.sw-v.on').currentTime > 0.1),
      20000, 'item 2 playing');
    await page.click('#sw-play');
    answers.delete('studio_preview');
  });

  test('Speed: a curve drawn on the graph goes on every piece, with undo, redo, the keys and the save', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    const p = await open({ transition: 'none', items: [item('a.mp4', [{ start: 0, end: 1, speed: 1 }, { start: 1, end: 2, speed: 1 }])] });
    const ws = () => page.evaluate(async () => (await import('/studio-workspace.js')).workspaceState());
    await page.click('.sw-tool[data-tool="speed"]');
    // No curve yet: a flat line at 1x, whose middle can be dragged.
    assert.equal(await page.locator('.sw-graph .fx-pt.faded').count(), 2);
    assert.equal(await page.locator('.sw-panel [data-speed="1"].on').count(), 1);
    const ends = await Promise.all([0, 1].map((i) => page.locator(`.sw-graph .fx-pt[data-i="${i}"]`).boundingBox()));
    const [cx, cy] = [(ends[0].x + ends[1].x + ends[1].width) / 2, ends[0].y + ends[0].height / 2];
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx, cy + 40, { steps: 4 });
    await page.mouse.up();
    await waitText('#sw-save', 'Saved');
    const curved = (await stored(p.id)).items[0].segments;
    assert.equal(curved.length, 2);
    for (const s of curved) {
      assert.deepEqual([s.speed, s.smooth, s.ramp.length], [1, 'blend', 3]);
      assert.ok(s.ramp[1].speed < 0.5, `dragged down to ${s.ramp[1].speed}`);
    }
    assert.deepEqual(curved[0].ramp, curved[1].ramp);
    assert.ok((await ws()).total > 2.5, 'the slow part makes the item longer');
    assert.equal(await page.locator('.sw-panel .sw-curve.on').textContent(), 'Custom');

    // Ctrl+Z on the focused graph is the workspace's undo.
    await page.keyboard.press('Control+z');
    await waitText('#sw-save', 'Saved');
    assert.equal((await stored(p.id)).items[0].segments.some((s) => s.ramp), false);
    await page.keyboard.press('Control+Shift+Z');
    await waitText('#sw-save', 'Saved');
    assert.deepEqual((await stored(p.id)).items[0].segments[1].ramp, curved[1].ramp);

    // The arrows and Delete belong to the graph while it has the focus: the playhead stays.
    const o = (await ws()).o;
    assert.equal(await page.getAttribute('.sw-graph .fx-pt.on', 'data-i'), '1');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowUp');
    await waitText('#sw-save', 'Saved');
    const moved = (await stored(p.id)).items[0].segments[0].ramp[1];
    assert.ok(Math.abs(moved.t - (curved[0].ramp[1].t - 0.02)) < 1e-9, `t ${moved.t}`);
    assert.ok(Math.abs(moved.speed - Math.round(curved[0].ramp[1].speed * 1.1 * 100) / 100) < 1e-9, `speed ${moved.speed}`);
    assert.equal((await ws()).o, o);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('sw-graph')), true);
    // Without its middle point the curve is flat again: normal speed.
    await page.keyboard.press('Delete');
    await waitText('#sw-save', 'Saved');
    assert.deepEqual((await stored(p.id)).items[0].segments.map((s) => [s.speed, 'ramp' in s]), [[1, false], [1, false]]);
    assert.equal(await page.locator('.sw-panel [data-speed="1"].on').count(), 1);

    // A preset is marked as the curve in use.
    await page.click('.sw-curve[data-curve="velocity"]');
    await waitText('#sw-save', 'Saved');
    assert.equal(await page.locator('.sw-curve.on').getAttribute('data-curve'), 'velocity');
    answers.delete('studio_preview');
  });

  test('Audio: the whole song with the part in use marked; a click centres the video there; an own file replaces it', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    const waveform = Array.from({ length: 240 }, (_, i) => (i % 10) / 10);
    answers.set('studio_music_search', () => ({ tracks: [{ id: 'trk_bar', title: 'Bar Song', artist: 'Tester', durationMs: 60000, waveform }] }));
    const p = await open({
      items: [item('a.mp4'), item('b.mp4')],
      audio: {
        gameVolume: 1, duck: true,
        music: { source: 'library', trackId: 'trk_bar', title: 'Bar Song', artist: 'Tester', licenseType: 'CC0', durationMs: 60000, startOffsetMs: 0, cuts: [[6000, 8000], [30000, 31750]], volume: 0.9 },
      },
    });
    await waitFor(() => called('studio_music_search').length === 1, 20000, 'the waveform asked for');
    await page.click('.sw-tool[data-tool="audio"]');
    const spans = () => page.$$eval('#sw-wholebar .sw-used', (els) => els.map((e) => [parseFloat(e.style.left), parseFloat(e.style.width)]));
    // The song edited to the clips: its two stretches.
    assert.deepEqual(await spans(), [[10, 3.33], [50, 2.92]]);
    assert.equal(await page.locator('#sw-wholebar .sw-wholewave i').count(), 120);
    const bar = await page.locator('#sw-wholebar').boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.25, bar.y + bar.height / 2);
    await waitText('#sw-save', 'Saved');
    const m = (await stored(p.id)).audio.music;
    assert.ok(Math.abs(m.startOffsetMs - (15000 - 1875)) <= (60000 / bar.width) * 2, `start ${m.startOffsetMs}`);
    assert.ok(!m.cuts || m.cuts.length === 0, 'the cuts are dropped');
    const [[left, width]] = await spans();
    assert.ok(Math.abs(left + width / 2 - 25) < 0.5, `centred at ${left + width / 2}`);
    assert.match(await txt('.sw-songname'), /· from 0:13/);
    await page.keyboard.press('Control+z');
    await waitText('#sw-save', 'Saved');
    assert.deepEqual((await stored(p.id)).audio.music.cuts, [[6000, 8000], [30000, 31750]]);

    // The player's own file, read by the page and imported by the program, keeps the volume; the
    // video is longer than the song, so the whole of it is in use.
    await page.setInputFiles('.sw-panel input[type=file]', tone());
    await waitFor(async () => (await stored(p.id)).audio.music.source === 'file', 30000, 'the own song saved');
    const own = (await stored(p.id)).audio.music;
    assert.deepEqual([own.name, own.volume], ['studio-tone-2s.wav', 0.9]);
    assert.equal(called('studio_import_audio')[0].name, 'studio-tone-2s.wav');
    assert.equal(called('studio_import_audio')[0].base64, readFileSync(tone()).toString('base64'));
    await waitText('.sw-panel .sw-songt', 'studio-tone-2s.wav');
    assert.deepEqual(await spans(), [[0, 100]]);
    answers.delete('studio_music_search');
    answers.delete('studio_preview');
  });

  test('smooth playback: progress, the rendered file, a removed file and a long project', async () => {
    const previews = join(app.dataDir, 'previews');
    mkdirSync(previews, { recursive: true });
    const ready = join(previews, 'preview-smooth.mp4');
    copyFileSync(lavfi('a.mp4', 'red'), ready);
    let release;
    let answer = ready;
    answers.set('studio_preview', () => new Promise((resolve) => { release = () => resolve(answer); }));
    await open({ items: [item('a.mp4'), item('b.mp4')] });
    await waitFor(() => called('studio_preview').length === 1, 20000, 'the smooth render');
    const job = called('studio_preview')[0];
    assert.equal(job.from, 0);
    assert.ok(Math.abs(job.seconds - 3.75) < 1e-9, `seconds ${job.seconds}`);
    await emit('studio-export-progress', { jobId: job.jobId, pct: 40.4, stage: 'rendering' });
    await waitText('#sw-smooth', 'Smoothing playback 40%');
    release();
    await waitText('#sw-smooth', 'Smooth playback');
    await page.click('#sw-play');
    await waitFor(() => page.evaluate(() => document.getElementById('sw-stage').classList.contains('smooth')
      && document.getElementById('sw-vs').currentTime > 0.1), 20000, 'the rendered file playing');
    await page.click('#sw-play');

    // The file in play was pruned: the live stage takes over, and the next save renders again.
    answer = join(previews, 'preview-pruned.mp4');
    await page.click('.sw-tool[data-tool="effects"]');
    await page.click('.sw-tile[data-kind="flash"]');
    await page.click('.sw-tool[data-tool="effects"]');
    await waitFor(() => called('studio_preview').length === 2, 20000, 'a render after the change');
    release();
    await waitFor(() => page.evaluate(() => !document.getElementById('sw-vs').getAttribute('src')), 20000, 'the broken file dropped');
    assert.equal(await txt('#sw-smooth'), '');
    assert.equal(await page.evaluate(() => document.getElementById('sw-stage').classList.contains('smooth')), false);
    answer = ready;
    await page.click('.sw-tool[data-tool="branding"]');
    await page.click('.sw-switch >> nth=0');
    await waitFor(() => called('studio_preview').length === 3, 20000, 'a render at the next save');
    release();
    await waitText('#sw-smooth', 'Smooth playback');

    // 130 s of video gets no smooth render.
    await open({ transition: 'none', items: Array.from({ length: 33 }, () => item('a.mp4', [{ start: 0, end: 2, speed: 0.5 }])) });
    assert.equal(await page.evaluate(async () => (await import('/studio-workspace.js')).workspaceState().total), 132);
    await page.click('.sw-tool[data-tool="branding"]');
    await page.click('.sw-switch >> nth=1');
    await waitText('#sw-save', 'Saved');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
    assert.equal(called('studio_preview').length, 0);
    answers.delete('studio_preview');
  });

  test('Preview renders six seconds from a second before the playhead, never below 0', async () => {
    answers.set('studio_preview', (a) => (a.seconds === 6 ? join(app.dataDir, 'previews', 'preview-smooth.mp4') : new Promise(() => {})));
    await open({ items: [item('a.mp4'), item('b.mp4')] });
    for (let i = 0; i < 4; i += 1) await page.keyboard.press('ArrowRight');
    await page.click('#sw-preview');
    await waitText('.sw-pv strong', 'Preview · 0:00.0–0:06.0 · as it exports, at 540p');
    const asked = called('studio_preview').filter((a) => a.seconds === 6);
    assert.equal(asked.length, 1);
    assert.equal(asked[0].from, 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.sw-pv').count(), 0);
    answers.delete('studio_preview');
  });

  test('beat sync markers on the music lane, from the program', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    const grid = Array.from({ length: 20 }, (_, i) => i * 500);
    await open({
      beatSync: true, items: [item('a.mp4'), item('b.mp4')],
      audio: { gameVolume: 1, duck: true, music: { source: 'file', file: 'song.mp3', name: 'Song', volume: 0.6, beatGrid: grid, durationMs: 10000, startOffsetMs: 0 } },
    });
    await waitFor(() => page.locator('.sw-sync').count().then((n) => n === 1), 20000, 'one cut marker');
    const tip = await page.getAttribute('.sw-sync', 'title');
    assert.match(tip, /^Cut into clip 2 (is already on the beat\.|moves \d\.\d\d s (later|earlier) onto the beat when you export\.)$/);
    assert.equal(called('studio_beat_sync_preview').length, 1);
    answers.delete('studio_preview');
  });

  test('export: progress, a cancel, a done event before the answer, one warning, the file name', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    answers.set('studio_open', () => null);
    answers.set('studio_export_cancel', () => true);
    const p = await open({ name: 'a/b:c', items: [item('a.mp4'), item('b.mp4')] });
    answers.set('studio_export', () => ({ jobId: 'j_one' }));
    await page.click('#sw-export');
    assert.equal(await page.inputValue('.sw-expname'), 'a b c');
    await page.click('#sw-go');
    const exp = () => page.evaluate(async () => (await import('/studio-render.js')).exportState());
    await waitFor(async () => (await exp()).jobId === 'j_one', 20000, 'the export');
    assert.deepEqual(called('studio_export')[0], { id: p.id, preset: 'youtube', resolution: 1080, quality: 'standard', filename: 'a b c' });
    await emit('studio-export-progress', { jobId: 'j_one', pct: 42.4, stage: 'rendering' });
    await waitText('.sw-exppct', '42%');
    assert.equal(await txt('.sw-expstage'), 'Rendering');
    await emit('studio-export-warning', { jobId: 'j_one', warning: 'The song is shorter than the video.' });
    await emit('studio-export-warning', { jobId: 'j_one', warning: 'The song is shorter than the video.' });
    await emit('studio-export-progress', { jobId: 'j_one', pct: 50, stage: 'rendering' });
    await waitText('.sw-exppct', '50%');
    assert.equal(await page.locator('.sw-warns li').count(), 1);
    await page.click('text=Cancel export');
    assert.deepEqual(called('studio_export_cancel'), [{ jobId: 'j_one' }]);
    await waitText('.sw-notes', 'Export cancelled. Nothing was saved.');
    await page.keyboard.press('Escape');
    await page.click('#sw-export');
    assert.equal(await txt('.sw-notes'), 'Export cancelled. Nothing was saved.');

    // The done event arrives before the command answers.
    const clip = { file: join(clipsDir, 'a b c.mp4'), kind: 'studio', label: 'a/b:c', duration_ms: 3750, width: 1920, height: 1080, posted: false };
    answers.set('studio_export', async () => {
      await emit('studio-export-done', { jobId: 'j_two', clip, warnings: [], credit: null, cuts: [] });
      await waitFor(() => page.evaluate(async () => (await import('/studio-render.js')).exportState().early.length === 1), 20000, 'the early event');
      return { jobId: 'j_two' };
    });
    await page.click('#sw-go');
    await waitText('.sw-expline', '0:04 · 1920×1080 · saved to Clips');
    assert.equal(await txt('.sw-expt'), 'Your video');
    await page.click('text=Open file');
    await waitFor(() => called('studio_open').length === 1, 20000, 'studio_open');
    assert.deepEqual(called('studio_open')[0], { path: clip.file });
    await page.keyboard.press('Escape');
    for (const k of ['studio_export', 'studio_open', 'studio_export_cancel', 'studio_preview']) answers.delete(k);
  });

  // The finished view of an export without a library song and of one with its credit: the words,
  // the poster drawn, the credit box only with a credit, and the dialog's line counting once.
  test('the finished export: one count of clips, the poster, a credit box only with a credit', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    const clip = { file: join(clipsDir, 'a.mp4'), kind: 'studio', label: 'Test', duration_ms: 2000, width: 1920, height: 1080, posted: false };
    const credit = { credit: 'Night Drive by Ana (CC BY 4.0)', licenseType: 'CC-BY', required: true };
    const cases = [
      { items: [item('a.mp4')], line: 'Test · 0:02 · 1 clip', credit: null },
      { items: [item('a.mp4'), item('b.mp4')], line: 'Test · 0:04 · 2 clips', credit },
    ];
    for (const [k, c] of cases.entries()) {
      await open({ items: c.items });
      const jobId = `j_done${k}`;
      answers.set('studio_export', () => ({ jobId }));
      await page.click('#sw-export');
      assert.equal(await txt('.sw-exph .sw-note'), c.line);
      await page.click('#sw-go');
      await waitFor(() => page.evaluate(async (j) => (await import('/studio-render.js')).exportState().jobId === j, jobId), 20000, 'the export');
      await emit('studio-export-done', { jobId, clip, warnings: [], credit: c.credit, cuts: [] });
      await waitText('.sw-expline', '0:02 · 1920×1080 · saved to Clips');
      await page.waitForFunction(() => document.querySelector('.sw-poster').naturalWidth > 0, null, { timeout: 20000 });
      const card = await page.evaluate(() => {
        const e = document.querySelector('.sw-expcard');
        const r = document.querySelector('.sw-poster').getBoundingClientRect();
        return { words: [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent), text: e.textContent,
          credit: e.querySelector('.sw-creditbox')?.textContent ?? null, poster: [r.width, r.height] };
      });
      assert.deepEqual(card.words, [], card.text);
      assert.equal(await txt('.sw-exph .sw-note'), c.line);
      assert.equal(card.credit === null, c.credit === null, card.text);
      if (c.credit) assert.ok(card.credit.startsWith(`Required · CC BY${c.credit.credit}`), card.credit);
      assert.ok(card.poster[0] > 100 && card.poster[1] > 50, JSON.stringify(card.poster));
      const buttons = await page.evaluate(() => [...document.querySelectorAll('.sw-expcard button')].map((b, i) => {
        b.dataset.n = String(i);
        return `.sw-expcard button[data-n="${i}"]`;
      }));
      assert.deepEqual(await notHit(page, buttons), []);
      if (!c.credit) await screenshot(page, 'studio-export-done');
      await page.keyboard.press('Escape');
    }
    for (const k of ['studio_export', 'studio_preview']) answers.delete(k);
  });

  test('a deleted clip: its block, and an export that selects it and says why', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    await open({ items: [item('a.mp4'), item('gone.mp4')] });
    assert.equal(await txt('.sw-block[data-i="1"] .sw-bname'), 'Clip deleted — remove it');
    await page.click('#sw-export');
    await waitText('#sw-notice', 'A clip in this project was deleted. Remove it from the timeline, then export.');
    assert.equal(await page.locator('.sw-block.on').getAttribute('data-i'), '1');
    assert.equal(await page.locator('.sw-exp').count(), 0);
    await page.click('.sw-block[data-i="1"] .sw-remove');
    assert.equal(await page.locator('.sw-block').count(), 1);
    answers.delete('studio_preview');
  });

  // The stage is fitted into its own row whatever else shows: at the window's default size and at
  // 1280×800, with and without Auto Montage's banner and a tool's panel, each control of the top bar,
  // the banner and the notice takes its own clicks.
  test('the stage stays in its row: the top bar, the banner and the notice take their own clicks', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    const top = ['#sw-name', ...['16:9', '9:16', '1:1'].map((a) => `.sw-asp[data-aspect="${a}"]`), '#sw-undo', '#sw-redo', '#sw-delete',
      '#sw-preview', '#sw-export'];
    const banner = [...['tight', 'standard', 'velocity'].map((s) => `#st-banner [data-style="${s}"]`), '#st-banner > button:nth-of-type(1)'];
    const centre = (sel) => page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    }, sel);
    const boxes = () => page.evaluate(() => Object.fromEntries(['.sw-top', '#sw-banner', '#sw-notice', '.sw-area', '#sw-stage', '.sw-transport']
      .map((s) => [s, document.querySelector(s).getBoundingClientRect().toJSON()])));
    for (const [width, height] of [[1240, 820], [1280, 800]]) {
      for (const montage of [false, true]) {
        for (const tool of [null, 'audio', 'text']) {
          const what = `${width}×${height}${montage ? ' with the banner' : ''}${tool ? ` with ${tool} open` : ''}`;
          await page.setViewportSize({ width, height });
          const p = await app.invoke('studio_project_save', { project: { name: 'Top bar', aspect: '9:16', items: [item('a.mp4'), item('gone.mp4')] } });
          await page.evaluate(async ([project, banner]) => {
            if (banner) (await import('/studio.js')).showMontage(project, ['a.mp4'], null, 'tight');
            else await (await import('/studio-workspace.js')).openWorkspace(project);
          }, [p, montage]);
          await waitText('#sw-save', 'Saved');
          if (tool) await page.click(`.sw-tool[data-tool="${tool}"]`);
          // Export with a deleted clip brings the notice.
          await page.click('#sw-export');
          await waitText('#sw-notice', 'A clip in this project was deleted. Remove it from the timeline, then export.');
          // What is drawn next: the stage is fitted again before the frame is painted.
          await twoFrames(page);
          assert.deepEqual(await notHit(page, [...top, ...(montage ? banner : []), '#sw-notice']), [], what);
          // The stage lies below the bars over it and above the transport, at 16:9.
          const b = await boxes();
          const above = Math.max(b['.sw-top'].bottom, b['#sw-banner'].bottom, b['#sw-notice'].bottom);
          assert.ok(b['#sw-stage'].top >= above && b['#sw-stage'].bottom <= b['.sw-transport'].top, `${what}: ${JSON.stringify(b)}`);
          assert.ok(b['#sw-stage'].height > 100 && Math.abs(b['#sw-stage'].width / b['#sw-stage'].height - 16 / 9) < 0.02, `${what}: ${JSON.stringify(b)}`);
          // A real click on "1:1" reaches the switch.
          const [x, y] = await centre('.sw-asp[data-aspect="1:1"]');
          await page.mouse.click(x, y);
          const ws = await page.evaluate(async () => (await import('/studio-workspace.js')).workspaceState());
          assert.equal(ws.project.aspect, '1:1', what);
          await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
        }
      }
    }
    await page.setViewportSize({ width: 1240, height: 820 });
    const p = await app.invoke('studio_project_save', { project: { name: 'Ascent highlights', aspect: '9:16', items: [item('a.mp4'), item('b.mp4')] } });
    await page.evaluate(async (project) => (await import('/studio.js')).showMontage(project, ['a.mp4', 'b.mp4'], null, 'tight'), p);
    await waitText('#sw-save', 'Saved');
    await page.waitForFunction(() => document.querySelector('#sw-v0').readyState >= 2);
    await screenshot(page, 'studio-workspace-banner');
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    answers.delete('studio_preview');
  });

  test('Back waits for the save; a failed save stays, and a second Back asks before leaving', async () => {
    answers.set('studio_preview', () => { throw 'ffmpeg is not available.'; });
    await open({ items: [item('a.mp4')] });
    answers.set('studio_project_save', () => { throw 'Could not write the project: the disk is full.'; });
    await page.click('.sw-tool[data-tool="text"]');
    await page.click('.sw-style[data-style="caption"]');
    await page.click('#sw-back');
    await waitText('#sw-save', 'Not saved');
    assert.equal(await page.getAttribute('#sw-save', 'title'), 'Could not write the project: the disk is full.');
    assert.equal(await txt('#sw-notice'), 'Not saved: Could not write the project: the disk is full.');
    assert.equal(await page.locator('#sw').count(), 1);
    assert.equal(await page.evaluate(() => window.__closed), undefined);
    await page.click('#sw-back');
    await waitText('.sw-confirm p', 'Leave without saving? Your last changes are not saved.');
    await page.click('.sw-confirm button:text-is("Leave")');
    await waitFor(() => page.locator('#sw').count().then((n) => n === 0), 20000, 'the workspace closed');
    assert.notEqual(await page.evaluate(() => window.__closed), undefined);
    answers.delete('studio_project_save');

    // A save that works: Back leaves at once, with the saved project.
    const p = await open({ items: [item('a.mp4')] });
    await page.click('.sw-tool[data-tool="text"]');
    await page.click('.sw-style[data-style="tag"]');
    await page.click('#sw-back');
    await waitFor(() => page.evaluate(() => window.__closed !== undefined), 20000, 'the workspace closed');
    assert.equal(await page.evaluate(() => window.__closed), p.id);
    assert.deepEqual((await stored(p.id)).texts.map((t) => t.text), ['Your text']);
    answers.delete('studio_preview');
  });
});
