// The Clips tab, its auto-clipping panel and the GIF maker in headless Chromium against the real
// program: real clip files (ffmpeg's lavfi test pattern and tone, made once and cached under the
// build folder) with their sidecars in the default data folder, the program's own clip commands,
// and the fake service for posting and GIFs. Nothing the page asks is answered by the test.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { openProgram, closeProgram, waitFor } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const shots = process.env.BRENX_UI_SHOTS;
const cache = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');
const JETT = 'add6443a-41bd-e414-f6ad-e58d267f4e95';
const M1 = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const M2 = '11111111-2222-3333-4444-555555555555';
const MIN = 60000;
// The trimmer is a module of the clip editor's; the GIF maker's track tests need it.
const trimmer = existsSync(new URL('../../ui/timeline.js', import.meta.url));

// A clip as the recorder cuts one: H.264 test pattern with a tone, 1280x720.
function lavfiClip(seconds) {
  const file = join(cache, `testsrc2-${seconds}s.mp4`);
  if (existsSync(file)) return file;
  mkdirSync(cache, { recursive: true });
  const tmp = `${file}.${process.pid}.mp4`;
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=1280x720:rate=30:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', tmp]);
  assert.equal(r.status, 0, String(r.stderr));
  renameSync(tmp, file);
  return file;
}

// The 26 keys of a sidecar, in their order.
function sidecar(file, over) {
  return {
    file, kind: 'triple', label: 'Triple kill \u00b7 Round 5', round: 5, map: 'Ascent', agent: JETT, queue: 'competitive',
    match_id: M1, created_ms: Date.now(), duration_ms: 10000, bytes: statSync(file).size, score: 3, kept: false,
    favorite: false, posted: false, post_url: null, kills: [3000, 5000, 7000], kills_exact: true, heads: [7000],
    kills_refined_ms: 0, heads_checked: true,
    marks: [{ ms: 3000, head: false }, { ms: 5000, head: false }, { ms: 7000, head: true }], marks_checked: true,
    width: 1280, height: 720, edited_from: null, ...over,
  };
}

async function shot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `clips-${name}.png`) });
}

const visible = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && e.getClientRects().length > 0;
}, sel);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const untilText = (page, sel, want, timeout = 15000) => page.waitForFunction(([s, t]) => {
  const e = document.querySelector(s);
  return !!e && e.textContent === t;
}, [sel, want], { timeout });
const untilVisible = (page, sel, on = true, timeout = 15000) => page.waitForFunction(([s, want]) => {
  const e = document.querySelector(s);
  return !!e && (e.getClientRects().length > 0) === want;
}, [sel, on], { timeout });

describe('the clip library of a new user', () => {
  let app;
  let context;
  let page;
  let clipsDir;
  const files = {};
  const meta = (name) => JSON.parse(readFileSync(files[name].replace(/\.mp4$/, '.json'), 'utf8'));

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    const ten = lavfiClip(10);
    ({ app, context, page } = await openProgram(program, { BRENX_UI_RECENT: M1, BRENX_UI_UPLOAD_DELAY_MS: '1500' }));
    clipsDir = join(app.dataDir, 'clips');
    mkdirSync(clipsDir, { recursive: true });
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const today = Math.max(midnight.getTime() + 10 * MIN, Date.now() - 30 * MIN);
    const yesterday = midnight.getTime() - 3 * 60 * MIN;
    const rows = {
      triple: { created_ms: today + 3 * MIN },
      ace: { kind: 'ace', label: 'Ace \u00b7 Round 9', round: 9, score: 5, created_ms: today + 2 * MIN, kills: [4000],
        heads: [], marks: [], marks_checked: false },
      clutch: { kind: 'clutch', label: 'clutch 1v3', round: 12, score: 2, created_ms: today + MIN, marks: [] },
      manual: { kind: 'manual', label: 'Manual clip', round: 0, match_id: '', map: null, queue: null, score: 0,
        created_ms: today + 4 * MIN, kills: [], heads: [], kills_exact: false, kills_refined_ms: null, marks: [] },
      old1: { match_id: M2, map: 'Bind', created_ms: yesterday, score: 1 },
      old2: { kind: 'double', match_id: M2, map: 'Bind', created_ms: yesterday + MIN, score: 1 },
      studio: { kind: 'studio', label: 'Montage', round: 0, created_ms: today + 5 * MIN, marks: [], kills: [] },
    };
    for (const [name, over] of Object.entries(rows)) {
      const file = join(clipsDir, `${name}.mp4`);
      copyFileSync(ten, file);
      files[name] = file;
      writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(sidecar(file, over), null, 2));
    }
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await untilVisible(page, '#view-signin', false);
    page.on('dialog', (d) => d.accept());
  });
  after(() => closeProgram({ app, context }));

  test('day folders: counts, posters from the program, no Clip Studio video', async () => {
    await page.click('#nav [data-pane="clips"]');
    await untilText(page, '#clips-count', '6 clips \u00b7 2 days');
    assert.deepEqual(await page.$$eval('.day-card', (cards) => cards.map((c) => c.getAttribute('aria-label'))),
      ['Today, 4 clips', 'Yesterday, 2 clips']);
    assert.deepEqual(await texts(page, '.day-card .day-m'), ['1 match', '1 match']);
    // Four posters for today, highest score first, made by the program's own thumbnailer.
    await page.waitForFunction(() => [...document.querySelectorAll('.day-card img')]
      .filter((i) => i.complete && i.naturalWidth > 0).length === 6, null, { timeout: 30000 });
    assert.ok(existsSync(join(clipsDir, 'triple.kill.jpg')));
    assert.ok(existsSync(join(clipsDir, 'manual.jpg')));
    assert.ok(!existsSync(join(clipsDir, 'studio.jpg')) && !existsSync(join(clipsDir, 'studio.kill.jpg')));
    await shot(page, 'days');
  });

  test('a day: groups by match with the F8 clips last, filters and their empty state', async () => {
    await page.click('.day-card >> nth=0');
    await untilText(page, '#clips-title', 'Today');
    assert.equal(await text(page, '#clips-count'), '4 clips \u00b7 1 match');
    assert.deepEqual(await texts(page, '.clip-group-t'), ['Ascent \u00b7 Competitive', 'Clipped with F8']);
    assert.deepEqual(await texts(page, '.clip-card .clip-t'), ['Triple kill', 'Ace', 'Clutch', 'Manual clip']);
    assert.match(await text(page, '.clip-card .clip-meta'), /^Round 5 \u00b7 10s \u00b7 \d+\.\d MB \u00b7 \d\d:\d\d$/);
    await shot(page, 'day');
    await page.selectOption('#clips-filter', 'ace');
    assert.equal(await text(page, '#clips-count'), '1 of 4 clips \u00b7 1 match');
    await page.selectOption('#clips-filter', 'kept');
    assert.equal(await text(page, '#clips-empty-t'), 'Nothing kept this day');
    assert.equal(await text(page, '#clips-empty-x'), 'Press Keep on a clip and the storage limit never removes it.');
    await page.click('#clips-empty-btn');
    assert.equal(await page.locator('.clip-card').count(), 4);
  });

  test('the preview: real playback, markers, keys, and Escape closes it and then the day', async () => {
    await page.click('.clip-card[data-file$="triple.mp4"] .clip-poster');
    await untilVisible(page, '#clip-preview-modal');
    assert.equal(await text(page, '#cp-title'), 'Triple kill');
    await page.waitForFunction(() => document.querySelectorAll('#cp-player .cp-mark').length === 3);
    assert.equal(await page.locator('#cp-player .cp-mark.is-head').count(), 1);
    assert.equal(await page.getAttribute('#cp-player .cp-mark >> nth=2', 'aria-label'),
      'Kill 3 of 3 \u00b7 Headshot. Play from 2 seconds before.');
    const t = () => page.evaluate(() => document.getElementById('cp-video').currentTime);
    // Space plays: the time moves.
    await page.focus('#cp-player');
    await page.keyboard.press(' ');
    await page.waitForFunction(() => document.getElementById('cp-video').currentTime > 0.5, null, { timeout: 15000 });
    await page.keyboard.press(' ');
    await page.waitForFunction(() => document.getElementById('cp-video').paused);
    // Next kill from the start: two seconds before the first kill; the arrows move 5 s.
    await page.evaluate(() => { document.getElementById('cp-video').currentTime = 0; });
    await page.waitForFunction(() => document.getElementById('cp-video').currentTime === 0);
    await page.click('#cp-player .cp-next', { force: true });
    await page.waitForFunction(() => Math.abs(document.getElementById('cp-video').currentTime - 1) < 0.01);
    await page.focus('#cp-player');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => Math.abs(document.getElementById('cp-video').currentTime - 6) < 0.01);
    await page.waitForFunction(() => document.querySelector('#cp-player .cp-track').getAttribute('aria-valuetext') === '0:06 of 0:10');
    assert.ok(Math.abs((await t()) - 6) < 0.01);
    await shot(page, 'preview');
    await page.keyboard.press('Escape');
    await untilVisible(page, '#clip-preview-modal', false);
    assert.equal(await page.evaluate(() => document.getElementById('cp-video').getAttribute('src')), null);
    assert.equal(await text(page, '#clips-title'), 'Today');
    await page.keyboard.press('Escape');
    await untilText(page, '#clips-title', 'Clips');
  });

  test('a clip not yet read for markers is read by the program when previewed', async () => {
    await page.click('.day-card >> nth=0');
    await page.click('.clip-card[data-file$="ace.mp4"] .clip-poster');
    await page.waitForFunction(() => !document.querySelector('#cp-player .cp-note') || document.querySelector('#cp-player .cp-note').classList.contains('hidden'),
      null, { timeout: 30000 });
    await waitFor(() => meta('ace').marks_checked === true, 30000, 'the sidecar marked as read');
    await page.keyboard.press('Escape');
  });

  test('star, keep and delete change the sidecar or remove the clip', async () => {
    await page.click('.clip-card[data-file$="clutch.mp4"] .fav-btn');
    await waitFor(() => meta('clutch').favorite === true, 10000, 'favorite in the sidecar');
    await page.click('.clip-card[data-file$="clutch.mp4"] .clip-acts >> text=Keep');
    await waitFor(() => meta('clutch').kept === true, 10000, 'kept in the sidecar');
    await page.waitForFunction(() => document.querySelector('.clip-card[data-file$="clutch.mp4"] [aria-pressed="true"].btn')?.textContent === 'Kept');
    // Delete asks first (accepted here) and takes the clip, its sidecar and its images.
    await page.click('.clip-card[data-file$="manual.mp4"] .clip-menu > button');
    await page.click('.clip-card[data-file$="manual.mp4"] .clip-menu >> text=Delete');
    await page.waitForFunction(() => !document.querySelector('.clip-card[data-file$="manual.mp4"]'));
    for (const f of ['manual.mp4', 'manual.json', 'manual.jpg']) assert.ok(!existsSync(join(clipsDir, f)), f);
    assert.equal(await text(page, '#clips-count'), '3 clips \u00b7 1 match');
  });

  test('a clip file deleted under the page says so in the preview', async () => {
    rmSync(files.old2);
    await page.click('#clips-back');
    await page.click('.day-card >> nth=1');
    await page.click('.clip-card[data-file$="old2.mp4"] .clip-poster');
    await untilText(page, '#cp-meta', 'This local video could not be loaded. Use Show in folder to check the file.');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
  });

  test('posting through the service: the stages, the words, the chip; a refusal keeps the draft', async () => {
    await page.click('.day-card >> nth=0');
    // A refusal first: its sentence, the dialog and the draft stay.
    await page.click('.clip-card[data-file$="ace.mp4"] >> text=Post to Brenx');
    await untilVisible(page, '#clip-composer-modal');
    assert.equal(await text(page, '#cc-count'), '0 / 2000');
    await page.fill('#cc-caption', 'refuse me');
    assert.equal(await text(page, '#cc-count'), '9 / 2000');
    await page.click('#cc-post');
    await untilText(page, '#cc-err', 'Posting is paused for your account today.', 30000);
    await shot(page, 'composer-refused');
    assert.equal(await visible(page, '#cc-state'), false);
    assert.equal(await visible(page, '#clip-composer-modal'), true);
    await page.click('#cc-cancel');
    await page.click('.clip-card[data-file$="ace.mp4"] >> text=Post to Brenx');
    assert.equal(await page.inputValue('#cc-caption'), 'refuse me');
    assert.equal(meta('ace').posted, false);

    await page.fill('#cc-caption', 'Four down on A');
    await page.click('#cc-post');
    // The upload is held by the service, so the poll sees that stage.
    await page.waitForFunction(() => {
      window.__BRENX_PAGE__.poll();
      return document.getElementById('cc-state').textContent === 'Uploading\u2026';
    }, null, { timeout: 15000, polling: 200 });
    await untilText(page, '#cc-state', 'Posted to Brenx. Your local clip is still here.', 30000);
    await untilVisible(page, '#clip-composer-modal', false);
    await page.waitForFunction(() => [...document.querySelectorAll('.clip-card[data-file$="ace.mp4"] .chip')].some((c) => c.textContent === 'Posted'));
    assert.equal(meta('ace').posted, true);
    const body = JSON.parse(app.output().match(/^CLIP POST (.*)$/m)[1]);
    assert.equal(body.caption, 'refuse me');
    const last = JSON.parse([...app.output().matchAll(/^CLIP POST (.*)$/gm)].at(-1)[1]);
    assert.deepEqual([last.caption, last.kind, last.round, last.dailyChallenge], ['Four down on A', 'ace', 9, false]);
  });

  test('GIF: the range from the first kill, arrows outside the Name field, made through the service', async () => {
    const asked = [];
    const spy = (r) => {
      if (r.url().endsWith('/ipc/clips_make_gif')) asked.push(JSON.parse(r.postData()));
    };
    page.on('request', spy);
    await page.click('#nav [data-pane="clips"]');
    await page.click('.day-card >> nth=0');
    await page.click('.clip-card[data-file$="triple.mp4"] >> text=Make GIF');
    await untilVisible(page, '#gif-maker-modal');
    assert.equal(await text(page, '#gm-meta'), 'Triple kill \u00b7 Ascent');
    assert.equal(await page.inputValue('#gm-name'), 'Triple kill on Ascent');
    // One second before the first kill (3 s), four seconds long, looping muted inside it.
    await page.waitForFunction(() => {
      const v = document.getElementById('gm-video');
      return v.muted && !v.paused && v.currentTime >= 2 && v.currentTime < 6;
    }, null, { timeout: 20000 });
    assert.equal(await text(page, '#gm-len'), '4.0 s');
    if (trimmer) assert.equal(await text(page, '#gm-range'), '0:02.0 \u2013 0:06.0');
    // The arrows move the whole range, by 0.1 s and with Shift by 1 s; inside Name they edit it.
    await page.focus('#gm-make');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.focus('#gm-name');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    // A service that answers the title as something else than text: the Name field is shown.
    await page.fill('#gm-name', 'Object title');
    await page.click('#gm-make');
    assert.equal(await text(page, '#gm-make'), 'Making\u2026');
    assert.equal(await page.isDisabled('#gm-name'), true);
    assert.equal(await text(page, '#gm-state'), 'Making the GIF and adding it to your saved GIFs\u2026');
    await untilText(page, '#gm-done-t', 'Object title is in your saved GIFs.', 60000);
    page.off('request', spy);
    assert.deepEqual(asked, [{ file: files.triple, start: 1.3, end: 5.3, title: 'Object title' }]);
    // The fake service's log line travels on the program's output, which may come after the page's answer.
    await waitFor(() => /^SERVICE POST \/api\/kelvane\/gifs\/finalize$/m.test(app.output()), 5000,
      'the finalize call in the service log', app.output);
    await shot(page, 'gif-done');
    await page.click('#gm-done-btn');
    await untilVisible(page, '#gif-maker-modal', false);
  });

  test('GIF: a clip shorter than a second is refused and the dialog stays', async () => {
    const file = join(clipsDir, 'short.mp4');
    copyFileSync(lavfiClip(0.8), file);
    writeFileSync(join(clipsDir, 'short.json'), JSON.stringify(sidecar(file, {
      kind: 'manual', label: 'Manual clip', round: 0, match_id: '', duration_ms: 800, kills: [], heads: [], marks: [],
      kills_exact: false, kills_refined_ms: null, created_ms: Date.now(),
    }), null, 2));
    await page.click('#nav [data-pane="clips"]');
    await page.click('.day-card >> nth=0');
    await page.click('.clip-card[data-file$="short.mp4"] >> text=Make GIF');
    await untilText(page, '#gm-len', '0.8 s', 20000);
    await page.click('#gm-make');
    await untilText(page, '#gm-err', 'that clip is shorter than a second', 30000);
    assert.equal(await visible(page, '#gm-form'), true);
    assert.equal(await text(page, '#gm-make'), 'Make GIF');
    await page.keyboard.press('Escape');
    await untilVisible(page, '#gif-maker-modal', false);
    // Escape closed only the dialog: the day stays open.
    assert.equal(await text(page, '#clips-title'), 'Today');
  });

  test('GIF: a handle dragged past 6 s pulls the other end', { skip: !trimmer && 'the trimmer module is not in this tree' }, async () => {
    await page.click('.clip-card[data-file$="triple.mp4"] >> text=Make GIF');
    await untilText(page, '#gm-range', '0:02.0 \u2013 0:06.0', 20000);
    // The dialog takes its height when the video knows its size, which can come after the range:
    // the track is measured after that, not where it was a moment before.
    await page.waitForFunction(() => document.getElementById('gm-video').readyState >= 1, null, { timeout: 20000 });
    const box = await page.locator('#gm-track').boundingBox();
    const handle = await page.locator('#gm-track .tt-h.r').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.95, handle.y + handle.height / 2, { steps: 5 });
    await page.mouse.up();
    await untilText(page, '#gm-range', '0:03.5 \u2013 0:09.5');
    await page.keyboard.press('Escape');
  });

  test('the auto-clipping panel: switch, how many clips and the limit in the settings; the encoder and privacy lines', async () => {
    const state = () => JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'));
    await page.click('#nav [data-pane="clips"]');
    // The real recorder status of this machine: software encoding only.
    await page.waitForFunction(() => document.getElementById('cap-encoder').textContent.endsWith(' \u2014 no hardware encoder available'),
      null, { timeout: 60000 });
    assert.equal(await text(page, '.cap-privacy li'),
      "Uses X11's Composite extension to ask the X server for frames. No OBS components are bundled.");
    assert.match(await text(page, '#clip-usage'), /^\d+\.\d MB of 5 GB$/);
    assert.equal(await page.inputValue('#clip-cap'), '5');
    assert.equal(await page.isChecked('input[name="clip-sens"][value="standard"]'), true);

    await page.click('#clip-switch');
    await page.waitForFunction(() => document.getElementById('clip-switch').getAttribute('aria-checked') === 'true');
    assert.equal(state().autoClip, true);
    await page.click('#nav [data-pane="live"]');
    await untilText(page, '#lv-clip-t', 'Auto-clipping on');
    await page.click('#nav [data-pane="clips"]');
    await page.check('input[name="clip-sens"][value="more"]');
    await waitFor(() => state().clipSensitivity === 'more', 10000, 'clipSensitivity');
    await page.selectOption('#clip-cap', '25');
    await waitFor(() => state().clipCapBytes === 25 * 1073741824, 10000, 'clipCapBytes');
    await page.waitForFunction(() => / MB of 25 GB$/.test(document.getElementById('clip-usage').textContent));
    await shot(page, 'panel');
    await page.click('#clip-switch');
    await page.waitForFunction(() => document.getElementById('clip-switch').getAttribute('aria-checked') === 'false');
    assert.equal(state().autoClip, false);
    await page.click('#nav [data-pane="live"]');
    await untilText(page, '#lv-clip-t', 'Auto-clipping off');
  });

  test("Live Match lists the last match's clips as rows", async () => {
    await page.click('#nav [data-pane="live"]');
    await page.waitForFunction(() => document.querySelectorAll('#last-cliprows .lm-row').length === 3, null, { timeout: 20000 });
    assert.deepEqual(await texts(page, '#last-cliprows .lm-t'), ['Triple kill', 'Ace', 'Clutch']);
    await shot(page, 'live-rows');
    assert.match(await text(page, '#last-cliprows .lm-l'), /^Ascent \u00b7 Round 5 \u00b7 0:10 \u00b7 \d+\.\d MB$/);
    // The posted one opens its post; the first one not posted has the primary Post.
    assert.deepEqual(await texts(page, '#last-cliprows .lm-acts > .btn:first-child'), ['Post', 'Open post', 'Post']);
    assert.equal(await page.getAttribute('#last-cliprows .lm-row >> nth=0 >> .lm-acts > .btn:first-child', 'class'), 'btn primary sm');
    // The protect star of a kept favourite clears both flags.
    await page.click('#last-cliprows .lm-row[data-file$="clutch.mp4"] .fav-btn');
    await waitFor(() => !meta('clutch').favorite && !meta('clutch').kept, 10000, 'both flags cleared');
  });

  // A reply asked for before a change of the panel, held back by the test until the change is made,
  // stored and shown by the reply asked after it. Each reply carries a marker that the page paints
  // with it (the room used; the device's name), so the test knows when the late one is painted.
  const GIB = 1073741824;
  const lateReplies = [
    { control: 'how many clips', hold: 'clips_list', act: (p) => p.check('input[name="clip-sens"][value="fewer"]'),
      shown: (p) => p.isChecked('input[name="clip-sens"][value="fewer"]'), stored: (s) => s.clipSensitivity === 'fewer' },
    { control: 'the limit', hold: 'clips_list', act: (p) => p.selectOption('#clip-cap', '10'),
      shown: async (p) => (await p.inputValue('#clip-cap')) === '10', stored: (s) => s.clipCapBytes === 10 * GIB },
    { control: 'the auto-clipping switch', hold: 'clips_list', sw: '#clip-switch', key: 'autoClip' },
    { control: 'the game audio switch', hold: 'snapshot', sw: '#audio-switch', key: 'recordAudio' },
    { control: 'the star of a clip', hold: 'clips_list', act: async (p) => {
      await p.click('#nav [data-pane="live"]');
      await p.click('#last-cliprows .lm-row[data-file$="ace.mp4"] .fav-btn');
    }, shown: async (p) => (await p.getAttribute('#last-cliprows .lm-row[data-file$="ace.mp4"] .fav-btn', 'aria-pressed')) === 'true',
    stored: () => meta('ace').favorite === true },
  ];
  for (const row of lateReplies) {
    test(`a reply asked for before a change of ${row.control} does not undo it`, async () => {
      const state = () => JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'));
      // A reply asked after the click but before the program stored the change has no marker:
      // only one asked after it shows the change.
      const mark = (body, late, fresh) => {
        if (!late && !fresh) return body;
        if (row.hold === 'clips_list') body.bytes = (late ? 111 : 222) * 1048576;
        else body.device_name = late ? 'late reply' : 'fresh reply';
        return body;
      };
      const painted = (late) => (row.hold === 'clips_list'
        ? page.waitForFunction((t) => document.getElementById('clip-usage').textContent.startsWith(t), `${late ? 111 : 222} MB of`)
        : untilText(page, '#set-device', late ? 'late reply' : 'fresh reply'));
      let { act, shown, stored } = row;
      if (row.sw) {
        const want = (await page.getAttribute(row.sw, 'aria-checked')) !== 'true';
        act = (p) => p.click(row.sw);
        shown = async (p) => (await p.getAttribute(row.sw, 'aria-checked')) === String(want);
        stored = (s) => s[row.key] === want;
      }
      await page.click('#nav [data-pane="live"]');
      const held = [];
      // Once the test is over, a reply still on its way may find its request already let go.
      let over = false;
      let changed = false;
      await page.route(`**/ipc/${row.hold}`, async (route) => {
        const late = !changed;
        const fresh = changed && stored(state());
        const response = await route.fetch();
        const answer = async () => route.fulfill({ response, json: mark(await response.json(), late, fresh) });
        if (late) held.push(answer);
        else await answer().catch((e) => { if (!over) throw e; });
      });
      try {
        // Opening the tab asks for the library; the snapshot is asked by the poll.
        await page.click('#nav [data-pane="clips"]');
        if (row.hold === 'snapshot') await page.evaluate(() => { window.__BRENX_PAGE__.poll(); });
        await waitFor(() => held.length > 0, 15000, `the ${row.hold} request held`);
        changed = true;
        await act(page);
        await waitFor(() => stored(state()), 10000, 'the change stored');
        await painted(false);
        // A reply asked after the change was stored may reach the page before the command's own
        // answer: the page then leaves the control to the reply that follows that answer.
        await waitFor(() => shown(page), 10000, `${row.control} showing the change`);
        for (const answer of held.splice(0)) await answer();
        await painted(true);
        assert.ok(await shown(page), `${row.control} still shows the change after the late reply`);
        assert.ok(stored(state()));
      } finally {
        over = true;
        await page.unroute(`**/ipc/${row.hold}`);
        for (const answer of held.splice(0)) await answer().catch(() => {});
      }
    });
  }

  // A reply asked for after a click but before the program has stored the change tells of the value
  // before it. The test holds the command back, asks for such a reply and holds it too, lets the
  // command go, and answers the held reply only once the change is shown.
  const changesOnTheirWay = [
    { control: 'the game audio switch', sw: '#audio-switch', key: 'recordAudio', cmd: 'set_record_audio', reply: 'snapshot' },
    { control: 'the auto-clipping switch', sw: '#clip-switch', key: 'autoClip', cmd: 'set_auto_clip', reply: 'clips_list' },
  ];
  for (const row of changesOnTheirWay) {
    test(`a reply asked for while a change of ${row.control} is on its way does not undo it`, async () => {
      const stored = () => JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'))[row.key];
      await page.click('#nav [data-pane="clips"]');
      const want = (await page.getAttribute(row.sw, 'aria-checked')) !== 'true';
      const shown = async () => (await page.getAttribute(row.sw, 'aria-checked')) === String(want);
      const commands = [];
      const meanwhile = [];
      let over = false;
      await page.route(`**/ipc/${row.cmd}`, (route) => { commands.push(route); });
      await page.route(`**/ipc/${row.reply}`, async (route) => {
        const asked = commands.length > 0;
        const response = await route.fetch();
        const body = await response.json();
        if (asked && row.reply === 'snapshot') body.device_name = 'asked meanwhile';
        if (asked && row.reply === 'clips_list') body.bytes = 333 * 1048576;
        const answer = () => route.fulfill({ response, json: body });
        if (asked) meanwhile.push(answer);
        else await answer().catch((e) => { if (!over) throw e; });
      });
      try {
        await page.click(row.sw);
        await waitFor(() => commands.length > 0, 15000, `the ${row.cmd} command held`);
        if (row.reply === 'snapshot') {
          await page.evaluate(() => { window.__BRENX_PAGE__.poll(); });
        } else {
          await page.click('#nav [data-pane="live"]');
          await page.click('#nav [data-pane="clips"]');
        }
        await waitFor(() => meanwhile.length > 0, 15000, `a ${row.reply} reply asked meanwhile`);
        commands.splice(0).forEach((route) => route.continue());
        await waitFor(() => stored() === want, 10000, 'the change stored');
        await page.waitForFunction(([sel, on]) => document.querySelector(sel).getAttribute('aria-checked') === on,
          [row.sw, String(want)], { timeout: 15000 });
        for (const answer of meanwhile.splice(0)) await answer();
        if (row.reply === 'snapshot') await untilText(page, '#set-device', 'asked meanwhile');
        else await page.waitForFunction(() => document.getElementById('clip-usage').textContent.startsWith('333 MB of'));
        assert.ok(await shown(), `${row.control} still shows the change after the reply asked meanwhile`);
      } finally {
        over = true;
        await page.unroute(`**/ipc/${row.cmd}`);
        await page.unroute(`**/ipc/${row.reply}`);
        for (const route of commands.splice(0)) await route.continue().catch(() => {});
        for (const answer of meanwhile.splice(0)) await answer().catch(() => {});
      }
    });
  }
});
