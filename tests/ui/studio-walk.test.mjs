// Clip Studio from end to end in Chromium through the real program, with nothing answered by the
// test: a new project from two clips in the picker, a song from the music library (the fake
// service lists and serves it; the program downloads and checks it), the export into Clips. The
// new clip's sidecar and the program's log say what the program made.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openMain, waitFor, mediaFile } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const mediaDir = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');

// Made once under the build folder and kept.
const made = (name, args) => mediaFile(mediaDir, name, args);
const clip = () => made('studio-walk-4s.mp4', ['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=4',
  '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
  '-g', '15', '-c:a', 'aac', '-shortest', '-movflags', '+faststart']);
const song = () => made('studio-walk-song.m4a', ['-f', 'lavfi', '-i', 'sine=frequency=220:duration=12', '-c:a', 'aac']);

// A clip as the recorder leaves one, with its sidecar.
function putClip(clips, name, created) {
  const file = join(clips, name);
  copyFileSync(clip(), file);
  const meta = {
    file, kind: 'double', label: `2K \u00b7 ${name}`, round: 3, map: 'Ascent', agent: 'Jett', queue: 'competitive',
    match_id: 'm-1', created_ms: created, duration_ms: 4000, bytes: statSync(file).size, score: 1, kept: false,
    favorite: false, posted: false, post_url: null, kills: [1000, 2500], kills_exact: true, heads: [],
    kills_refined_ms: 0, heads_checked: true, marks: [], marks_checked: true, width: 640, height: 360, edited_from: null,
  };
  writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(meta, null, 2));
}

describe('Clip Studio from end to end', () => {
  let app;
  let context;
  let page;
  const asked = [];

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program, { BRENX_UI_TRACK_AUDIO: song() }, (data) => {
      const clips = join(data, 'clips');
      mkdirSync(clips, { recursive: true });
      const now = Date.now();
      putClip(clips, 'first.mp4', now - 120000);
      putClip(clips, 'second.mp4', now - 60000);
    });
    context = await launchBrowser(app.home);
    ({ page } = await openMain(context, app));
    // Only watched: every command reaches the program.
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/ipc/')) asked.push(url.pathname.slice(5));
    });
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await page.waitForFunction(() => document.querySelector('#view-signin')?.getClientRects().length === 0);
  });
  after(async () => {
    await context?.close();
    app?.stop();
  });

  test('a new project with a library song exports into Clips as a studio clip', async () => {
    const clipsDir = join(app.dataDir, 'clips');
    const before = new Set(readdirSync(clipsDir));

    // The picker: both clips, oldest first, and a song from the library.
    await page.click('#nav [data-pane="studio"]');
    await page.click('#st-new');
    await page.waitForSelector('.st-results [data-file="second.mp4"]');
    await page.click('.st-results [data-file="first.mp4"]');
    await page.click('.st-results [data-file="second.mp4"]');
    await page.click('#st-song');
    await page.waitForSelector('.st-music .mu-row[data-id="trk-real"] .mu-add', { timeout: 20000 });
    await page.click('.st-music .mu-row[data-id="trk-real"] .mu-add');
    await page.waitForFunction(() => document.querySelector('.st-music').classList.contains('hidden'), null, { timeout: 60000 });
    assert.equal(await page.textContent('#st-song b'), 'Real Tune');
    assert.ok(asked.includes('studio_music_add'), asked.join(' '));

    // Next: the project is saved by the program and opens in the workspace.
    await page.click('.st-next');
    await page.waitForFunction(() => window.__BRENX_PAGE__.studio().workspace, null, { timeout: 20000 });
    const id = await page.evaluate(() => window.__BRENX_PAGE__.studio().workspace);
    const project = await app.invoke('studio_project_get', { id });
    assert.deepEqual(project.items.map((i) => i.file), ['first.mp4', 'second.mp4']);
    assert.equal(project.audio.music.trackId, 'trk-real');
    await page.waitForFunction(() => document.getElementById('sw-save')?.textContent === 'Saved', null, { timeout: 20000 });

    // Export at 720p: the program renders, and the dialog shows the done view.
    await page.click('#sw-export');
    await page.click('.sw-exp button:text-is("720p")');
    const name = await page.inputValue('.sw-expname');
    assert.equal(name, 'Ascent highlights');
    await page.click('#sw-go');
    await page.waitForFunction(() => document.querySelector('.sw-expline')?.textContent.endsWith(' · saved to Clips'),
      null, { timeout: 240000 }).catch(async (e) => {
      throw new Error(`${e.message}\n${await page.textContent('.sw-exp').catch(() => '')}\n${app.output()}`);
    });
    assert.match(await page.textContent('.sw-expline'), /^0:0\d · 720×1280 · saved to Clips$/);
    assert.equal(await page.textContent('.sw-expt'), 'Your video');
    assert.match(await page.textContent('.sw-exp'), /Music: Real Tune by Mira \(CC BY 4\.0\)/);
    assert.ok(asked.includes('studio_export'), asked.join(' '));

    // What the program wrote: the clip, its sidecar of kind "studio", and the log's line.
    const added = readdirSync(clipsDir).filter((f) => !before.has(f)).sort();
    assert.deepEqual(added.filter((f) => /\.(mp4|json)$/.test(f)), ['Ascent highlights.json', 'Ascent highlights.mp4']);
    const meta = JSON.parse(readFileSync(join(clipsDir, 'Ascent highlights.json'), 'utf8'));
    assert.equal(meta.kind, 'studio');
    assert.equal(meta.file, join(clipsDir, 'Ascent highlights.mp4'));
    assert.deepEqual([meta.width, meta.height], [720, 1280]);
    const log = readFileSync(join(app.dataDir, 'kelvane.log'), 'utf8');
    assert.match(log, /Clip Studio: saved "Ascent highlights" \(\d+\.\ds\) to your clips\.\n/);
    await waitFor(() => app.count('^MUSIC EXPORT') === 1, 10000, 'the music-export record', app.output);

    // Back home, the video is one of "Your videos" and not a clip.
    await page.keyboard.press('Escape');
    await page.click('#sw-back');
    await page.waitForFunction(() => [...document.querySelectorAll('#st-videos .st-label')].some((e) => e.textContent === 'Ascent highlights'),
      null, { timeout: 20000 });
    assert.equal(await page.$('#st-clips [data-file="Ascent highlights.mp4"]'), null);
    await page.click('#nav [data-pane="clips"]');
    await page.waitForFunction(() => document.getElementById('clips-count')?.textContent === '2 clips \u00b7 1 day', null, { timeout: 20000 });
  });
});
