// The Clip Studio tab in headless Chromium against the real program: home, the clip picker and
// its tray, the music browser over it and Auto Montage, on lavfi clips with their sidecars in the
// default data folder. The program answers everything it has a command for (clips, projects, own
// songs, and the music library through the fake service and audio host); Auto Montage's build,
// which it has no command for yet, is answered by the test in the shape of the program's reply.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, copyFileSync, ftruncateSync, mkdirSync, openSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  startProgram, launchBrowser, openMain, waitFor, text, texts, visible, mediaFile, editorClip, notHit, screenshot, twoFrames,
} from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const cache = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');
const JETT = 'add6443a-41bd-e414-f6ad-e58d267f4e95';
const M1 = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const M2 = '11111111-2222-3333-4444-555555555555';
const MIN = 60000;

const clipFile = () => editorClip(cache);
const songFile = () => mediaFile(cache, 'song-4s.m4a', ['-f', 'lavfi', '-i', 'sine=frequency=220:duration=4', '-c:a', 'aac']);
const wavFile = () => mediaFile(cache, 'beat-3s.wav', ['-f', 'lavfi', '-i', 'sine=frequency=330:duration=3']);

function sidecar(file, over) {
  return {
    file, kind: 'double', label: '2K \u00b7 Round 3', round: 3, map: 'Ascent', agent: JETT, queue: 'competitive',
    match_id: M2, created_ms: Date.now(), duration_ms: 10000, bytes: statSync(file).size, score: 1, kept: false,
    favorite: false, posted: false, post_url: null, kills: [3000, 6000], kills_exact: true, heads: [],
    kills_refined_ms: 0, heads_checked: true, marks: [], marks_checked: true, width: 1280, height: 720,
    edited_from: null, ...over,
  };
}

const until = (page, fn, arg, timeout = 15000) => page.waitForFunction(fn, arg, { timeout });
const untilText = (page, sel, want, timeout = 15000) => until(page, ([s, t]) => {
  const e = document.querySelector(s);
  return !!e && e.textContent === t;
}, [sel, want], timeout);
const studio = (page, fn) => page.evaluate(`(${fn})(window.__BRENX_PAGE__.studio())`);

describe('Clip Studio: home, the picker, music and Auto Montage', () => {
  let app;
  let context;
  let page;
  const calls = [];
  // Commands the test answers (the program has none for them yet): a function of the arguments.
  const answers = new Map();
  // A search the test holds back, to answer it after a newer one.
  let holdSearch = null;
  const dialogs = [];
  // The answer to the page's next question: OK unless the test says Cancel.
  let cancelNext = false;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    const ten = clipFile();
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const today = Math.max(midnight.getTime() + 30 * MIN, Date.now() - 20 * MIN);
    const yesterday = midnight.getTime() - 3 * 60 * MIN;
    const rows = {
      ace: { kind: 'ace', label: 'Ace \u00b7 Round 9', round: 9, score: 9, match_id: M1, created_ms: today + 2 * MIN },
      r14: { kind: 'triple', label: 'Triple kill \u00b7 Round 14', round: 14, score: 7, match_id: M1, created_ms: today + MIN },
      clutch: { kind: 'clutch', label: 'clutch 1v2', round: 5, score: 5, created_ms: today },
      manual: { kind: 'manual', label: 'Manual clip', round: 0, map: null, score: 0, kills: [],
        created_ms: today + 3 * MIN },
      old1: { map: 'Bind', created_ms: yesterday, score: 2, kills: [] },
      old2: { map: 'Bind', label: '<img src=x onerror=alert(1)> \u00b7 Round 3', created_ms: yesterday + MIN, score: 3 },
      video: { kind: 'studio', label: 'My montage', round: 0, created_ms: today + 4 * MIN, kills: [] },
    };
    app = await startProgram(program, { BRENX_UI_RECENT: M1, BRENX_UI_PREVIEW_AUDIO: songFile() }, (data) => {
      const clips = join(data, 'clips');
      mkdirSync(clips, { recursive: true });
      for (const [name, over] of Object.entries(rows)) {
        const file = join(clips, `${name}.mp4`);
        copyFileSync(ten, file);
        writeFileSync(join(clips, `${name}.json`), JSON.stringify(sidecar(file, over), null, 2));
      }
    });
    // The audio host is the fake service on loopback, with the test's own certificate.
    context = await launchBrowser(app.home, {
      ignoreHTTPSErrors: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
        '--autoplay-policy=no-user-gesture-required', '--host-resolver-rules=MAP media.brenx.gg 127.0.0.1, MAP brenx.gg 127.0.0.1',
        '--ignore-certificate-errors'],
    });
    ({ page } = await openMain(context, app));
    await page.route('**/ipc/*', async (route) => {
      const cmd = new URL(route.request().url()).pathname.split('/').pop();
      const args = JSON.parse(route.request().postData() || '{}');
      calls.push([cmd, args]);
      if (cmd === 'studio_music_search' && holdSearch) {
        const hold = holdSearch;
        holdSearch = null;
        await hold.until;
        return route.fulfill({ json: hold.reply });
      }
      if (!answers.has(cmd)) return route.continue();
      try {
        return route.fulfill({ json: (await answers.get(cmd)(args)) ?? null });
      } catch (e) {
        return route.fulfill({ status: 500, json: { error: String(e) } });
      }
    });
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      if (cancelNext) d.dismiss();
      else d.accept();
      cancelNext = false;
    });
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await until(page, () => document.querySelector('#view-signin')?.getClientRects().length === 0);
  });
  after(async () => {
    await context?.close();
    app?.stop();
  });
  const called = (cmd) => calls.filter(([c]) => c === cmd);

  test('home: the Auto Montage card, clips by day, exports apart, texts as text', async () => {
    await page.click('#nav [data-pane="studio"]');
    await until(page, () => document.querySelectorAll('#st-clips .st-day').length === 2);
    assert.deepEqual(await page.$$eval('#st-auto .st-poster', (p) => p.map((e) => e.dataset.file)), ['ace', 'r14', 'clutch']
      .map((n) => `${n}.mp4`));
    assert.equal(await visible(page, '#st-new'), true);
    assert.equal(await page.$('#st-projects'), null, 'no projects, no list');
    assert.deepEqual(await texts(page, '#st-clips .st-day-h'), ['Today', 'Yesterday']);
    assert.equal((await page.$$('#st-clips .st-card')).length, 6);
    assert.deepEqual(await texts(page, '#st-videos .st-label'), ['My montage']);
    assert.equal(await text(page, '#st-videos .st-count'), '1 video');
    assert.equal(await page.$('#st-clips [data-file="video.mp4"]'), null, 'an export is not a clip');
    // A label that looks like markup is shown as it is.
    assert.equal(await text(page, '#st-clips [data-file="old2.mp4"] .st-tag'), '<img src=x onerror=alert(1)>');
    assert.equal(await page.$('#pane-studio img[src="x"]'), null);
    // The Clips tab does not count the export either.
    await page.click('#nav [data-pane="clips"]');
    await untilText(page, '#clips-count', '6 clips \u00b7 2 days');

    // A project whose name looks like markup, stored by the program, shows its name as text.
    await app.invoke('studio_project_save', { project: { version: 1, id: 'p_markup01', name: '<b>Bold</b> cut',
      aspect: '9:16', items: [{ id: 'i_1', file: 'ace.mp4', segments: [{ start: 0, end: 4, speed: 1 }], transition: null, missing: false }] } });
    await page.click('#nav [data-pane="studio"]');
    await untilText(page, '#st-projects .st-proj-name', '<b>Bold</b> cut');
    assert.equal(await page.$('#st-projects .st-proj-name b'), null);
    assert.equal(await text(page, '#st-projects .st-proj-sub'), '1 clip \u00b7 edited just now');
    assert.equal(await page.getAttribute('#st-projects .st-proj-pic', 'data-aspect'), '9:16');
    // Its first clip's picture, which the program names by its full path.
    await until(page, () => document.querySelector('#st-projects .st-proj-pic img')?.naturalWidth > 0);
  });

  test('picker: search by round, Add all, tray order, keys and the quick player', async () => {
    await page.click('#st-new');
    await untilText(page, '#pane-studio .st-picker h1', 'New project');
    assert.equal(await text(page, '.st-next'), 'Select at least one clip');
    await page.fill('.st-search', 'r14');
    await until(page, () => document.querySelectorAll('.st-results .st-card').length === 1);
    assert.equal(await page.getAttribute('.st-results .st-card', 'data-file'), 'r14.mp4');
    assert.equal(await text(page, '.st-filters .st-count'), '1 of 6 clips Clear');
    await page.click('.st-filters .st-count .st-link');
    await until(page, () => document.querySelectorAll('.st-results .st-card').length === 6);

    // Today's ace chosen first; "Add all" appends the rest of the day, oldest first.
    await page.click('.st-results [data-file="ace.mp4"]');
    await page.click('.st-results .st-day >> nth=0 >> .st-addall');
    const sel = () => studio(page, (s) => s.picker.sel);
    assert.deepEqual(await sel(), ['ace.mp4', 'clutch.mp4', 'r14.mp4', 'manual.mp4']);
    assert.equal(await page.locator('.st-results .st-day').first().locator('.st-addall').textContent(), 'Remove all');
    assert.equal(await text(page, '.st-next'), 'Next (4)');
    assert.equal(await text(page, '.st-tray-line b'), '4 clips \u00b7 0:40 total');

    // A drag: the others renumber while it moves, the order is written once, on release.
    const box = async (i) => (await page.$(`.st-tray-it >> nth=${i}`)).boundingBox();
    const a = await box(0);
    const c = await box(2);
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + a.width / 2 + 2, a.y + a.height / 2);
    await page.mouse.move(c.x + c.width / 2 + 10, c.y + c.height / 2, { steps: 4 });
    assert.deepEqual(await texts(page, '.st-tray-it .st-pos'), ['3', '1', '2', '4']);
    assert.deepEqual(await sel(), ['ace.mp4', 'clutch.mp4', 'r14.mp4', 'manual.mp4'], 'nothing written while dragging');
    await page.mouse.up();
    assert.deepEqual(await sel(), ['clutch.mp4', 'r14.mp4', 'ace.mp4', 'manual.mp4']);

    // Delete and Alt+arrows act on the focused tray clip.
    await page.focus('.st-tray-it[data-file="r14.mp4"]');
    await page.keyboard.press('Alt+ArrowRight');
    assert.deepEqual(await sel(), ['clutch.mp4', 'ace.mp4', 'r14.mp4', 'manual.mp4']);
    await page.keyboard.press('Delete');
    assert.deepEqual(await sel(), ['clutch.mp4', 'ace.mp4', 'manual.mp4']);

    // Arrows, Home and End walk the cards; P opens the quick player, Space and Escape close it.
    await page.focus('.st-results [data-file="ace.mp4"]');
    const focused = () => page.evaluate(() => document.activeElement?.dataset?.file ?? null);
    await page.keyboard.press('End');
    assert.equal(await focused(), 'old1.mp4');
    await page.keyboard.press('Home');
    assert.equal(await focused(), 'manual.mp4');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(), 'ace.mp4');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'old1.mp4', 'the card under it in the day below');
    await page.keyboard.press('p');
    await until(page, () => !document.querySelector('.st-quick').classList.contains('hidden'));
    assert.equal(await text(page, '.st-quick .cl-title'), '2K');
    assert.equal(await text(page, '.st-quick .cl-meta'), 'Bind \u00b7 Jett \u00b7 0:10');
    assert.equal(await text(page, '.st-quick .btn.primary'), 'Select');
    await page.keyboard.press('Space');
    assert.equal(await visible(page, '.st-quick'), false);
    assert.equal(await page.$eval('.st-quick video', (v) => v.hasAttribute('src')), false, 'closing unloads the video');
    await page.focus('.st-results [data-file="r14.mp4"]');
    await page.keyboard.press('P');
    await until(page, () => !document.querySelector('.st-quick').classList.contains('hidden'));
    await page.click('.st-quick .btn.primary');
    assert.equal(await text(page, '.st-quick .btn.primary'), 'Selected \u00b7 4');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '.st-quick'), false);
    assert.equal(await visible(page, '.st-picker'), true, 'Escape closed only the player');
  });

  test('music over the picker: one search, a stale reply ignored, a preview, Use, offline', async () => {
    await page.click('#st-song');
    await until(page, () => document.querySelectorAll('.st-music .mu-row:not(.mu-skel)').length === 2);
    assert.deepEqual(await texts(page, '.st-music .mu-title'), ['Beat Street', 'Broken']);
    assert.deepEqual(await texts(page, '.st-music .mu-artist'), ['Mira CC0', 'Unknown artist CC0']);
    assert.equal(await text(page, '.st-music .mu-count'), '2 tracks');

    // Typing quickly: one search, 250 ms after the last key.
    const before = app.count('^MUSIC SEARCH');
    await page.type('.st-music .mu-search', 'beat', { delay: 30 });
    await waitFor(() => app.count('^MUSIC SEARCH') > before, 5000, 'the search');
    await until(page, () => !document.querySelector('.st-music .mu-skel'));
    assert.equal(app.count('^MUSIC SEARCH') - before, 1);
    assert.match(app.output(), /^MUSIC SEARCH q=beat&page=1&limit=20$/m);

    // A reply that comes after a newer one's is ignored.
    let release;
    holdSearch = { until: new Promise((r) => (release = r)), reply: { tracks: [{ id: 'stale', title: 'Stale' }], total: 1 } };
    await page.click('.st-music .mu-mood[data-mood="dark"]');
    await page.click('.st-music .mu-mood[data-mood=""]');
    await until(page, () => document.querySelectorAll('.st-music .mu-row:not(.mu-skel)').length === 2);
    release();
    await page.waitForTimeout(200);
    assert.deepEqual(await texts(page, '.st-music .mu-title'), ['Beat Street', 'Broken']);

    // A preview plays from the audio host.
    await page.click('.st-music .mu-row[data-id="trk-beat"] .mu-tile');
    await until(page, () => /^0:0\d \/ 0:0\d$/.test(document.querySelector('.st-music .mu-row[data-id="trk-beat"] .mu-len')?.textContent));
    assert.match(app.output(), /SERVICE GET \/preview\/trk-beat\.m4a/);

    // Use: the download's progress on the row, then the song in the tray.
    await page.evaluate(() => {
      window.__adds = [];
      new MutationObserver(() => {
        const e = document.querySelector('.st-music .mu-row[data-id="trk-beat"] .mu-adding');
        if (e) window.__adds.push(e.textContent);
      }).observe(document.querySelector('.st-music'), { subtree: true, childList: true, characterData: true });
    });
    await page.click('.st-music .mu-row[data-id="trk-beat"] .mu-add');
    await until(page, () => document.querySelector('.st-music').classList.contains('hidden'), null, 30000);
    const adds = await page.evaluate(() => window.__adds);
    assert.ok(adds.some((t) => /^Downloading \d+%$/.test(t)), adds.join(', '));
    assert.equal(await text(page, '#st-song b'), 'Beat Street');
    assert.equal(await text(page, '#st-song span'), 'Music \u00b7 Mira');
    await page.click('#st-song');
    await untilText(page, '.st-music .mu-row[data-id="trk-beat"] .mu-act', 'Added');
    assert.equal(await text(page, '.st-music .mu-now-l'), 'For your new video');
    assert.equal(await text(page, '.st-music .mu-row[data-id="bad-sum"] .mu-add'), 'Use instead');

    // Offline: the banner, and the cached song first; the other cannot be used.
    await page.focus('.st-music .mu-search');
    await page.keyboard.press('Escape');
    await until(page, () => document.querySelector('.st-music .mu-search').value === '' && !document.querySelector('.st-music .mu-skel'));
    answers.set('studio_music_search', () => {
      throw 'Could not reach Brenx: connection refused';
    });
    await page.click('.st-music .mu-mood[data-mood="hype"]');
    await untilText(page, '.st-music .mu-banner-t', 'You\u2019re offline. Songs already on this PC still work.');
    await page.click('.st-music .mu-mood[data-mood=""]');
    await until(page, () => document.querySelectorAll('.st-music .mu-row:not(.mu-skel)').length >= 2);
    const ids = await page.$$eval('.st-music .mu-row:not(.mu-skel)', (r) => r.map((e) => e.dataset.id));
    assert.equal(ids[0], 'trk-beat');
    assert.ok(ids.includes('bad-sum'));
    assert.equal(await page.$eval('.st-music .mu-row[data-id="bad-sum"] .mu-add', (b) => b.disabled), true);
    assert.equal(await page.$eval('.st-music .mu-row[data-id="trk-beat"] .mu-tile', (b) => b.disabled), true, 'no preview offline');

    // Values of the wrong kind from the service never show as "[object Object]".
    answers.set('studio_music_search', () => ({
      tracks: [{ id: 'odd', title: '<i>Odd</i>', artist: { name: 'x' }, moods: [{}], bpm: '120', durationMs: 'long',
        licenseType: 'CC0' }, { id: 'no-title', title: { en: 'x' } }],
      total: 'many',
    }));
    await page.click('.st-music .mu-retry');
    await untilText(page, '.st-music .mu-title', '<i>Odd</i>');
    assert.equal((await page.$$('.st-music .mu-row:not(.mu-skel)')).length, 1);
    assert.ok(!(await text(page, '.st-music')).includes('[object Object]'));
    assert.equal(await text(page, '.st-music .mu-artist'), 'Unknown artist CC0');
    assert.equal(await page.$('.st-music .mu-title i'), null);
    answers.delete('studio_music_search');
    await page.click('.st-music .mu-close');
    assert.equal(await visible(page, '.st-music'), false);
  });

  test('Next saves the new project through the program and opens it', async () => {
    await page.click('.st-next');
    await until(page, () => window.__BRENX_PAGE__.studio().workspace);
    const id = await studio(page, (s) => s.workspace);
    const list = await app.invoke('studio_projects_list');
    const saved = list.find((p) => p.id === id);
    assert.ok(saved, JSON.stringify(list));
    assert.equal(saved.clipCount, 4);
    const project = await app.invoke('studio_project_get', { id });
    assert.deepEqual(project.items.map((i) => i.file), ['clutch.mp4', 'ace.mp4', 'manual.mp4', 'r14.mp4']);
    assert.equal(project.audio.music.trackId, 'trk-beat');
    assert.equal(project.beatSync, true);
  });

  // The picker asks each chosen clip's edit info for its length; the workspace must take the
  // answer, not the question still on its way.
  test('a project made with Next draws each clip\'s filmstrip and knows its kill times', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    await until(page, () => !window.__BRENX_PAGE__.studio().workspace);
    await page.click('#st-new');
    await untilText(page, '#pane-studio .st-picker h1', 'New project');
    for (const f of ['ace.mp4', 'r14.mp4']) await page.click(`.st-results [data-file="${f}"]`);
    await page.click('.st-next');
    await until(page, () => window.__BRENX_PAGE__.studio().workspace && document.querySelectorAll('.sw-block').length === 2);
    await until(page, () => [...document.querySelectorAll('.sw-block')]
      .every((b) => b.querySelector('.sw-slice')?.style.backgroundImage.startsWith('url(')), null, 30000);
    // Each block's slice is drawn, from a filmstrip picture that loads.
    const slices = await page.evaluate(() => Promise.all([...document.querySelectorAll('.sw-block .sw-slice')].map((e) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done([e.getBoundingClientRect().width, img.naturalWidth]);
      img.onerror = () => done([e.getBoundingClientRect().width, 0]);
      img.src = JSON.parse(e.style.backgroundImage.slice(4, -1));
    }))));
    assert.equal(slices.length, 2);
    for (const [w, natural] of slices) assert.ok(w > 20 && natural > 0, JSON.stringify(slices));
    // Trim on each: the filmstrip under the trimmer, a tick at each kill, and Tighten enabled.
    for (const i of [0, 1]) {
      await page.click(`.sw-block[data-i="${i}"] .sw-bname`);
      if (i === 0) await page.click('.sw-tool[data-tool="trim"]');
      await until(page, () => /^url\(/.test(document.querySelector('.sw-trim .tt-strip')?.style.backgroundImage || ''));
      assert.equal(await page.locator('.sw-trim .tt-kill').count(), 2);
      const tight = page.locator('.sw-panel button', { hasText: 'Tighten to the kills' });
      assert.equal(await tight.isEnabled(), true);
      assert.equal(await tight.getAttribute('title'), null);
    }
    await page.keyboard.press('Escape');
  });

  // The clip under the pointer plays as it scrubs; its tag, length and number stay over it.
  test('hovering a picker card keeps its tag, length and number in sight', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    await until(page, () => !window.__BRENX_PAGE__.studio().workspace);
    await page.click('#st-new');
    await untilText(page, '#pane-studio .st-picker h1', 'New project');
    const card = '.st-results [data-file="ace.mp4"]';
    await page.click(card);
    const poster = await page.locator(`${card} .st-poster`).boundingBox();
    await page.mouse.move(poster.x + poster.width / 3, poster.y + poster.height / 2);
    await page.mouse.move(poster.x + poster.width / 2, poster.y + poster.height / 2, { steps: 3 });
    await until(page, (c) => document.querySelector(`${c} .st-scrub`)?.readyState >= 1, card);
    assert.deepEqual(await notHit(page, ['.st-tag', '.st-len', '.st-pos'].map((s) => `${card} ${s}`)), []);
    await page.mouse.move(0, 0);
    await page.keyboard.press('Escape');
  });

  test('Auto Montage from Live Match: the match\'s clips, the song rules, the build and its banner', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    await page.click('#nav [data-pane="live"]');
    await until(page, () => document.querySelector('#lm-montage')?.getClientRects().length > 0, null, 30000);
    await page.click('#lm-montage');
    await untilText(page, '#pane-studio .st-picker h1', 'Auto Montage');
    assert.equal(await visible(page, '#pane-studio'), true);
    assert.deepEqual((await studio(page, (s) => s.picker.sel)).sort(), ['ace.mp4', 'r14.mp4']);
    assert.equal(await text(page, '.st-next'), 'Build montage (2)');

    await page.evaluate(() => localStorage.removeItem('brenx.studio.montageStyle'));
    await page.click('.st-next');
    await untilText(page, '.st-stylebox .cl-title', 'Auto Montage \u00b7 2 clips');
    assert.equal(await page.getAttribute('.st-style.on', 'data-style'), 'tight');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.getAttribute('.st-style.on', 'data-style'), 'velocity');
    assert.equal(await text(page, '.st-velsong-t b'), 'Pick a song');
    assert.equal(await text(page, '.st-stylebox .btn.primary'), 'Pick a song first');
    assert.equal(await page.$eval('.st-stylebox .btn.primary', (b) => b.disabled), true);

    // Own files refused before anything is sent.
    const big = join(app.home, 'long.mp3');
    const fd = openSync(big, 'w');
    ftruncateSync(fd, 31 * 1024 * 1024);
    closeSync(fd);
    const flac = join(app.home, 'loop.flac');
    writeFileSync(flac, 'fLaC');
    const input = page.locator('.st-velsong input[type="file"]');
    await input.setInputFiles(big);
    await untilText(page, '.st-velsong .st-err', 'That file is over 30 MB. Pick a shorter track or a smaller file.');
    await input.setInputFiles(flac);
    await untilText(page, '.st-velsong .st-err', 'Use an MP3, M4A, WAV or OGG file.');
    assert.equal(called('studio_import_audio').length, 0);

    // A real file goes through the program's import.
    await input.setInputFiles(wavFile());
    await until(page, () => document.querySelector('.st-velsong-t b')?.textContent === 'beat-3s.wav', null, 30000);
    assert.equal(called('studio_import_audio').length, 1);
    assert.equal(called('studio_import_audio')[0][1].name, 'beat-3s.wav');
    assert.equal(await text(page, '.st-stylebox .btn.primary'), 'Build montage');

    // A reply without an id fails; then a built project opens with its banner.
    answers.set('studio_auto_montage', () => ({ name: 'nothing' }));
    await page.click('.st-stylebox .btn.primary');
    await untilText(page, '.st-stylebox p.st-err', 'Auto Montage did not return a project.');
    const song = await studio(page, (s) => s.picker.music);
    answers.set('studio_auto_montage', (args) => ({
      version: 1, id: 'p_montage000a', name: 'Velocity edit', createdMs: 1, updatedMs: 1, aspect: args.aspect, focusX: 0.5,
      template: 'velocity', transition: 'cut', items: args.files.map((f, i) => ({ id: `i_${i}`, file: f,
        segments: [{ start: 1, end: 3, speed: 1 }], transition: null, missing: false })), texts: [],
      audio: { gameVolume: 1, music: { ...args.music, beatGrid: [0, 500, 1000], dropMs: 1000 }, duck: true }, look: 'none',
      branding: { outro: false, watermark: false }, montageStyle: 'velocity',
    }));
    await page.click('.st-stylebox .btn.primary');
    await until(page, () => window.__BRENX_PAGE__.studio().montage?.id === 'p_montage000a');
    const args = called('studio_auto_montage').at(-1)[1];
    assert.deepEqual([args.template, args.aspect, 'style' in args, args.music.file], ['velocity', '9:16', false, song.file]);
    assert.equal(await studio(page, (s) => s.montage.banner.querySelector('.st-banner-t').textContent),
      `Every headshot on a beat of ${song.title || 'your song'}, the first one on its drop: fast in, slow-mo on the shot, a clean cut on the next beat.`);
    assert.equal(await page.evaluate(() => localStorage.getItem('brenx.studio.montageStyle')), 'velocity');
  });

  test('the banner: Regenerate keeps the project\'s style, the switch rebuilds in another, the old project goes', async () => {
    let n = 0;
    answers.set('studio_auto_montage', (args) => ({
      version: 1, id: `p_rebuilt${++n}`, name: 'Rebuilt', aspect: args.aspect, template: args.template, montageStyle: args.style,
      items: [], texts: [], audio: { gameVolume: 1, music: args.music, duck: true }, beatSync: true,
    }));
    const click = (sel) => studio(page, `(s) => s.montage.banner.querySelector('${sel}').click()`);
    await click('.btn:not(.ghost)');
    await until(page, () => window.__BRENX_PAGE__.studio().montage?.id === 'p_rebuilt1');
    let args = called('studio_auto_montage').at(-1)[1];
    assert.deepEqual([args.template, args.id, args.files.slice().sort()], ['velocity', 'p_montage000a', ['ace.mp4', 'r14.mp4']]);
    assert.deepEqual(called('studio_project_delete').map(([, a]) => a.id), ['p_montage000a']);
    await click('[data-style="tight"]');
    await until(page, () => window.__BRENX_PAGE__.studio().montage?.id === 'p_rebuilt2');
    args = called('studio_auto_montage').at(-1)[1];
    assert.deepEqual([args.template, args.style, args.id], ['none', 'tight', 'p_rebuilt1']);
    assert.equal(await page.evaluate(() => localStorage.getItem('brenx.studio.montageStyle')), 'tight');
    assert.equal(await studio(page, (s) => s.montage.banner.querySelector('.st-banner-t').textContent),
      'Kill, cut, next kill, ending on your best moment.', 'an own song is not synced to');
    // A failed build says so on the banner and leaves the project on show.
    answers.set('studio_auto_montage', () => {
      throw 'No clip could be read.';
    });
    await click('.btn:not(.ghost)');
    await until(page, () => !window.__BRENX_PAGE__.studio().montage.banner.querySelector('.st-banner-err.hidden'));
    assert.equal(await studio(page, (s) => s.montage.banner.querySelector('.st-banner-err').textContent),
      "Auto Montage couldn't build that: No clip could be read.");
    assert.equal(await studio(page, (s) => s.montage.id), 'p_rebuilt2');
  });

  // Home asks for its lists each time the tab opens; the user may press or open something there
  // before they come. Each list the test holds back brings one more project, so home has news to paint.
  test('home: lists asked before the user opened a project\'s menu or pressed New project do not undo it', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    await until(page, () => !window.__BRENX_PAGE__.studio().workspace);
    await page.click('#nav [data-pane="dashboard"]');
    const held = [];
    let n = 0;
    answers.set('studio_projects_list', async () => {
      const list = await app.invoke('studio_projects_list');
      n += 1;
      const more = { ...list.find((p) => p.id === 'p_markup01'), id: `p_held${n}`, name: `Held ${n}` };
      await new Promise((answer) => held.push(answer));
      return [...list, more];
    });
    const painted = (id) => until(page, (i) => !!document.querySelector(`#st-projects .st-proj[data-id="${i}"]`), id);
    try {
      await page.click('#nav [data-pane="studio"]');
      await waitFor(() => held.length === 1, 15000, 'the first list held');
      const card = '#st-projects .st-proj[data-id="p_markup01"]';
      await page.click(`${card} .st-menu`);
      held.shift()();
      await until(page, () => window.__BRENX_PAGE__.studio().projects.some((p) => p.id === 'p_held1'));
      assert.equal(await visible(page, `${card} .st-pop`), true, 'the menu stays open');
      assert.equal(await page.$('#st-projects .st-proj[data-id="p_held1"]'), null, 'nothing painted under the open menu');
      // A press on another card's "⋯" closes the menu and lands there: what came meanwhile is
      // painted once no menu is open, and Escape gives focus back to the button built anew.
      const otherId = await page.$eval('#st-projects .st-proj:not([data-id="p_markup01"])', (e) => e.dataset.id);
      const other = `#st-projects .st-proj[data-id="${otherId}"]`;
      await page.click(`${other} .st-menu`);
      assert.deepEqual([await visible(page, `${card} .st-pop`), await visible(page, `${other} .st-pop`)], [false, true]);
      assert.equal(await page.$('#st-projects .st-proj[data-id="p_held1"]'), null, 'nothing painted under the open menu');
      await page.keyboard.press('Escape');
      await painted('p_held1');
      assert.equal(await page.evaluate((o) => document.activeElement === document.querySelector(`${o} .st-menu`), other), true);
      assert.deepEqual(await notHit(page, ['#st-new', `${card} .st-menu`, '#st-projects .st-proj[data-id="p_held1"]']), []);
      await screenshot(page, 'studio-home');

      await page.click('#nav [data-pane="dashboard"]');
      await page.click('#nav [data-pane="studio"]');
      await waitFor(() => held.length === 1, 15000, 'the second list held');
      const b = await page.locator('#st-new').boundingBox();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await page.mouse.down();
      held.shift()();
      await painted('p_held2');
      await page.mouse.up();
      await until(page, () => window.__BRENX_PAGE__.studio().view === 'picker'
        && document.querySelector('#pane-studio .st-picker').getClientRects().length > 0);
      await page.click('#pane-studio .st-picker .btn >> text=Back');
      await until(page, () => window.__BRENX_PAGE__.studio().view === 'home');
    } finally {
      answers.delete('studio_projects_list');
      for (const answer of held.splice(0)) answer();
    }
  });

  test('home: a project renamed and deleted through the program', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    await page.click('#nav [data-pane="dashboard"]');
    await page.click('#nav [data-pane="studio"]');
    const card = '#st-projects .st-proj[data-id="p_markup01"]';
    await page.waitForSelector(card);
    await page.click(`${card} .st-menu`);
    await page.click(`${card} .st-mi >> text=Rename`);
    await page.fill(`${card} .st-rename`, 'Ace day');
    await page.press(`${card} .st-rename`, 'Enter');
    await untilText(page, `${card} .st-proj-name`, 'Ace day');
    assert.equal((await app.invoke('studio_project_get', { id: 'p_markup01' })).name, 'Ace day');
    await page.click(`${card} .st-menu`);
    await page.click(`${card} .st-mi >> text=Delete`);
    await until(page, (sel) => !document.querySelector(sel), card);
    assert.equal(dialogs.at(-1), 'Delete \u201cAce day\u201d? Your clips and anything you exported stay.');
    assert.ok(!(await app.invoke('studio_projects_list')).some((p) => p.id === 'p_markup01'));
  });

  // On a row of 16:9 cards a project's menu lies clear of its "⋯" and closes as every small pop-up
  // of the pages does; leaving home closes it, so a project made meanwhile shows on return. A 9:16
  // card beside 16:9 ones leaves them their own height.
  test('home: a project\'s menu lies clear of its button and closes; each card keeps its own height', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    for (const p of await app.invoke('studio_projects_list')) await app.invoke('studio_project_delete', { id: p.id });
    // The newest first: the 9:16 one, saved first, ends the list beside 16:9 cards. Every other
    // project lost a clip, so its line takes two lines under the name, as a long one does.
    const item = (file) => ({ file, segments: [{ start: 0, end: 4, speed: 1 }] });
    for (const [i, aspect] of ['9:16', ...Array(7).fill('16:9')].entries()) {
      const items = [item('ace.mp4'), ...(i % 2 ? [item('gone.mp4')] : [])];
      await app.invoke('studio_project_save', { project: { name: `Cut ${i}`, aspect, items } });
    }
    await page.click('#nav [data-pane="dashboard"]');
    await page.click('#nav [data-pane="studio"]');
    await until(page, () => document.querySelectorAll('#st-projects .st-proj').length === 8);
    const rows = Object.values(await page.$$eval('#st-projects .st-proj', (cards) => {
      const byTop = {};
      for (const c of cards) {
        const r = c.getBoundingClientRect();
        (byTop[Math.round(r.top)] ??= []).push({ id: c.dataset.id, aspect: c.querySelector('.st-proj-pic').dataset.aspect,
          height: r.height, under: r.bottom - c.querySelector('.st-proj-b').getBoundingClientRect().bottom });
      }
      return byTop;
    }));
    assert.equal(rows.length, 2, JSON.stringify(rows));
    assert.ok(rows[0].every((c) => c.aspect === '16:9'), JSON.stringify(rows[0]));
    const tall = rows[1].find((c) => c.aspect === '9:16');
    const wide = rows[1].filter((c) => c.aspect === '16:9');
    assert.ok(tall && wide.length, JSON.stringify(rows[1]));
    for (const c of [...rows[0], ...wide]) assert.ok(c.under < 1 && c.height < tall.height, JSON.stringify(rows));

    const head = await page.locator('#pane-studio .st-home h1').boundingBox();
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent);
    for (const { id } of rows[0]) {
      const card = `#st-projects .st-proj[data-id="${id}"]`;
      await page.click(`${card} .st-menu`);
      assert.equal(await visible(page, `${card} .st-pop`), true);
      assert.deepEqual(await notHit(page, [`${card} .st-menu`, `${card} .st-mi:first-child`, `${card} .st-mi:last-child`]), [], id);
      if (id === rows[0][0].id) await screenshot(page, 'studio-project-menu');
      // A press outside closes it.
      await page.mouse.click(head.x + head.width / 2, head.y + head.height / 2);
      assert.equal(await visible(page, `${card} .st-pop`), false, id);
    }

    // From the keyboard: the first item takes focus, Down and Up walk the items round, Escape
    // closes and gives focus back to the button, focus leaving closes, and an item runs.
    const card = `#st-projects .st-proj[data-id="${rows[0][1].id}"]`;
    const name = await text(page, `${card} .st-proj-name`);
    await page.focus(`${card} .st-menu`);
    await page.keyboard.press('Enter');
    assert.equal(await focusedText(), 'Rename');
    const walked = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp']) {
      await page.keyboard.press(key);
      walked.push(await focusedText());
    }
    assert.deepEqual(walked, ['Delete', 'Rename', 'Delete']);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, `${card} .st-pop`), false);
    assert.equal(await page.evaluate((c) => document.activeElement === document.querySelector(`${c} .st-menu`), card), true);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await visible(page, `${card} .st-pop`), false, 'focus left the menu');
    await page.focus(`${card} .st-menu`);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate((c) => document.activeElement === document.querySelector(`${c} .st-rename`), card), true);
    await page.keyboard.press('Escape');
    await untilText(page, `${card} .st-proj-name`, name);

    // The menu left open, New project → Next → Back: the new project shows on home.
    await page.click(`${card} .st-menu`);
    await page.click('#st-new');
    await untilText(page, '#pane-studio .st-picker h1', 'New project');
    await page.click('.st-results [data-file="ace.mp4"]');
    await page.click('.st-next');
    await until(page, () => window.__BRENX_PAGE__.studio().workspace);
    const made = await studio(page, (s) => s.workspace);
    await page.click('#sw-back');
    await until(page, (id) => !!document.querySelector(`#st-projects .st-proj[data-id="${id}"]`), made);
    assert.equal(await visible(page, `${card} .st-pop`), false);
  });

  // Home from the keyboard with a list that scrolls: each kind of card opens on Enter and Space
  // as on a click, and Space does not scroll the list; a project's menu opened with its "⋯" at
  // the top edge of the list's visible part shows whole at each window size; a project deleted
  // from the keyboard hands focus to the card that took its place, then to "New project".
  test('home from the keyboard: cards open on Enter and Space, a menu at the list\'s top shows whole, focus after a delete', async () => {
    await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
    for (const p of await app.invoke('studio_projects_list')) await app.invoke('studio_project_delete', { id: p.id });
    const item = { file: 'ace.mp4', segments: [{ start: 0, end: 2, speed: 1 }] };
    for (let i = 0; i < 30; i += 1) {
      await app.invoke('studio_project_save', { project: { name: `Key ${i}`, aspect: '16:9', items: [item] } });
    }
    const showHome = async () => {
      await page.click('#nav [data-pane="dashboard"]');
      await page.click('#nav [data-pane="studio"]');
      await until(page, () => document.querySelectorAll('#st-projects .st-proj').length > 0
        && !document.querySelector('#pane-studio .st-home').classList.contains('hidden'));
    };
    await showHome();
    await until(page, () => document.querySelectorAll('#st-projects .st-proj').length === 30);
    const ids = await page.$$eval('#st-projects .st-proj', (cards) => cards.map((c) => c.dataset.id));
    const card = (id) => `#st-projects .st-proj[data-id="${id}"]`;
    const isFocused = (sel) => page.evaluate((s) => document.activeElement === document.querySelector(s), sel);
    // The list's scrolls since the count was last set to zero.
    await page.$eval('#panes', (p) => p.addEventListener('scroll', () => { window.__listScrolls += 1; }));
    const scrollsFrom = async (act) => {
      await twoFrames(page);
      await page.evaluate(() => { window.__listScrolls = 0; });
      await act();
      await twoFrames(page);
      return page.evaluate(() => window.__listScrolls);
    };

    // Each kind of card, focused, on Enter and on Space.
    const openedBy = [
      [card(ids[0]), 'Enter', () => until(page, (id) => window.__BRENX_PAGE__.studio().workspace === id, ids[0])],
      [card(ids[1]), 'Space', () => until(page, (id) => window.__BRENX_PAGE__.studio().workspace === id, ids[1])],
      ['#st-videos .st-video', 'Enter', () => until(page, () => !document.getElementById('clip-preview-modal').classList.contains('hidden'))],
      ['#st-videos .st-video', 'Space', () => until(page, () => !document.getElementById('clip-preview-modal').classList.contains('hidden'))],
      ['#st-clips .st-card[data-file="ace.mp4"]', 'Space', () => until(page, () => window.__BRENX_PAGE__.studio().view === 'picker'
        && JSON.stringify(window.__BRENX_PAGE__.studio().picker.sel) === '["ace.mp4"]')],
    ];
    for (const [sel, key, opened] of openedBy) {
      await page.$eval('#panes', (p) => { p.scrollTop = 0; });
      await page.focus(sel);
      const scrolls = await scrollsFrom(async () => {
        await page.keyboard.press(key);
        await opened();
      });
      // The picker opens at its top; the others open over home.
      if (!sel.includes('st-clips')) assert.equal(scrolls, 0, `${key} on ${sel} scrolled the list`);
      if (key === 'Space' && sel.includes('st-clips')) {
        // In the picker Space still opens the quick player of the card under the pointer, and
        // the focused card keeps its place in the selection.
        await page.hover('.st-results [data-file="r14.mp4"] .st-poster');
        await page.focus('.st-results [data-file="ace.mp4"]');
        await page.keyboard.press('Space');
        await until(page, () => !document.querySelector('.st-quick').classList.contains('hidden'));
        assert.equal(await text(page, '.st-quick .cl-title'), 'Triple kill');
        assert.deepEqual(await studio(page, (s) => s.picker.sel), ['ace.mp4']);
        await page.keyboard.press('Escape');
        await page.mouse.move(5, 5);
        await page.focus('.st-results [data-file="r14.mp4"]');
        await page.keyboard.press('Enter');
        assert.deepEqual(await studio(page, (s) => s.picker.sel), ['ace.mp4', 'r14.mp4']);
        await page.click('#pane-studio .st-picker .btn >> text=Back');
      } else if (sel.includes('st-video')) {
        await page.keyboard.press('Escape');
        await until(page, () => document.getElementById('clip-preview-modal').classList.contains('hidden'));
      } else {
        await page.evaluate(async () => (await import('/studio-workspace.js')).closeWorkspace());
      }
      await showHome();
    }

    // Each card's "⋯" brought to the top edge of the list's visible part, at each window size:
    // the whole menu lies inside that part, and the points at its items are those items.
    const edgeCards = {};
    for (const [width, height] of [[1240, 820], [1000, 640], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      edgeCards[width] = 0;
      for (const id of ids) {
        const atEdge = await page.$eval(card(id), (c) => {
          const panes = document.getElementById('panes');
          panes.scrollTop += c.querySelector('.st-menu').getBoundingClientRect().top - panes.getBoundingClientRect().top;
          return Math.abs(c.querySelector('.st-menu').getBoundingClientRect().top - panes.getBoundingClientRect().top) < 1;
        });
        if (atEdge) edgeCards[width] += 1;
        await page.click(`${card(id)} .st-menu`);
        const place = await page.$eval(card(id), (c) => {
          const panes = document.getElementById('panes').getBoundingClientRect();
          const r = c.querySelector('.st-pop').getBoundingClientRect();
          return { inside: r.top >= panes.top && r.bottom <= panes.bottom, menu: [r.top, r.bottom], panes: [panes.top, panes.bottom] };
        });
        const missed = await notHit(page, [`${card(id)} .st-menu`, `${card(id)} .st-mi:first-child`, `${card(id)} .st-mi:last-child`]);
        assert.deepEqual([place.inside, missed], [true, []], `${width}x${height} ${id} ${JSON.stringify(place)}`);
        if (width === 1240 && atEdge && edgeCards[width] === 1) await screenshot(page, 'studio-menu-top-edge');
        await page.keyboard.press('Escape');
      }
      assert.ok(edgeCards[width] >= 6, `${width}x${height}: ${edgeCards[width]} cards reached the top edge`);
    }
    await page.setViewportSize({ width: 1240, height: 820 });

    // Delete from the keyboard: Cancel leaves focus on the "⋯"; OK gives it to the card that took
    // the deleted one's place, to the one before when the last went, to "New project" when none is left.
    const deleteByKeys = async (id, cancel = false) => {
      await page.focus(`${card(id)} .st-menu`);
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
      cancelNext = cancel;
      await page.keyboard.press('Enter');
      // Cancel is answered within the key's own handling; OK goes on to the program.
      if (!cancel) await until(page, (sel) => !document.querySelector(sel), card(id));
    };
    await deleteByKeys(ids[5], true);
    assert.equal(await isFocused(`${card(ids[5])} .st-menu`), true, 'Cancel keeps focus on the button');
    await deleteByKeys(ids[5]);
    await until(page, (sel) => document.activeElement === document.querySelector(sel), card(ids[6]));
    await deleteByKeys(ids[29]);
    await until(page, (sel) => document.activeElement === document.querySelector(sel), card(ids[28]));
    assert.equal(await page.evaluate(() => document.activeElement.matches(':focus-visible')), true, 'the focus ring shows');
    for (const id of ids.slice(1)) if (id !== ids[5] && id !== ids[29]) await app.invoke('studio_project_delete', { id });
    await showHome();
    await until(page, () => document.querySelectorAll('#st-projects .st-proj').length === 1);
    await deleteByKeys(ids[0]);
    await until(page, () => document.activeElement?.id === 'st-new');
  });
});
