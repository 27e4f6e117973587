// What the Film tab, its review player and the focus card draw where the player looks, in headless
// Chromium against the real program at the window's own size: pictures that load, bars with their
// width, headers on screen, labels clear of each other, the keyboard focus kept through redraws.
// The measuring is the probe's that the WebKitGTK test runs too. The list, one match and the focus
// record come from the fixture set of Film's replies; the fight clips and their stills are real
// files in the Film folder served by the program, the game's art a painted picture served for its
// host (which cannot be reached here).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openProgram, closeProgram, waitFor, fightClip, mediaFile, twoFrames, notHit } from './kit.mjs';
import { filmFixture, KEYS } from './fixtures/film/fixture.mjs';
import * as M from '../../ui/film-model.js';

const program = process.env.BRENX_UI_APP;
const cache = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');
const shots = process.env.BRENX_UI_SHOTS;
const here = dirname(fileURLToPath(import.meta.url));
const probePath = join(here, 'fixtures', 'film', 'probe.js');

const probe = (page, name, ...args) => page.evaluate(([n, a]) => window.__filmProbe[n](...a), [name, args]);
const review = (page) => page.evaluate(() => window.__BRENX_PAGE__.film().review);
const shot = (page, name) => (shots ? page.screenshot({ path: join(shots, name) }) : null);

describe('Film as drawn', () => {
  let app;
  let context;
  let page;
  let fx;
  const errors = [];
  // What the faked commands answer: `list` a function giving the reply; `match` one giving a match.
  const fake = {};

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    ({ app, context, page } = await openProgram(program));
    const dir = join(app.dataDir, 'film');
    fx = filmFixture(dir);
    const clip = fightClip(cache);
    const still = mediaFile(cache, 'film-still-320x180.jpg', ['-f', 'lavfi', '-i', 'testsrc2=size=320x180', '-frames:v', '1']);
    const art = readFileSync(mediaFile(cache, 'film-art-480x270.png', ['-f', 'lavfi', '-i', 'smptebars=size=480x270', '-frames:v', '1']));
    // Every cut fight has its still beside its clip.
    const withStills = () => {
      const list = fx.list();
      for (const m of list.matches) {
        for (const c of m.clips) if (c.file) c.thumb = c.file.replace(/\.mp4$/, '.jpg');
      }
      return list;
    };
    for (const m of withStills().matches) {
      for (const c of [...m.clips, ...m.wonClips]) {
        if (!c.file) continue;
        mkdirSync(join(c.file, '..'), { recursive: true });
        copyFileSync(clip, c.file);
        if (c.thumb) copyFileSync(still, c.thumb);
      }
    }
    fake.list = () => ({ ...withStills(), analysis: true });
    fake.match = (key) => {
      const m = fx.match(key);
      m.clips = withStills().matches.find((x) => x.key === key).clips;
      return m;
    };
    await context.route('https://media.valorant-api.com/**', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: art }));
    await page.route('**/ipc/*', async (r) => {
      const cmd = new URL(r.request().url()).pathname.split('/').pop();
      const args = JSON.parse(r.request().postData() || '{}');
      const ok = (v) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(v ?? null) });
      if (cmd === 'film_list') return ok(fake.list());
      if (cmd === 'film_match') return ok(fake.match(args.key));
      if (cmd === 'focus_current') return ok(fx.focus());
      if (cmd === 'film_delete') return ok(null);
      return r.continue();
    });
    await context.addInitScript({ path: probePath });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.reload();
    await page.waitForFunction(() => window.__BRENX_PAGE__ && window.__filmProbe);
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await page.waitForFunction(() => document.querySelector('#view-signin').classList.contains('hidden'));
  });
  after(() => closeProgram({ app, context }));

  const goFilm = async () => {
    await page.click('#nav [data-pane="film"]');
    await page.waitForFunction(() => document.querySelector('#flm-list .page-h') && window.__BRENX_PAGE__.film().view === 'list');
  };

  test("a new player's first match being read: its progress bar has its width", async () => {
    const list = fake.list;
    const now = Date.now();
    fake.list = () => ({ matches: [], analysis: true, queued: 0, inMatch: false, now, pipeline: [
      { key: 'Match-20261005-110000', state: 'reading', startedAtMs: now - 3_600_000, durationMs: 1_800_000, estimate: 120_000, attempts: 0, maxAttempts: 3, readingSinceMs: now - 60_000, readMs: 60_000, progress: 0.5, paused: null },
    ] });
    await goFilm();
    await page.waitForSelector('.flm-job .flm-bar-fill');
    const [bar] = await probe(page, 'bars');
    assert.ok(bar.want > 40 && Math.abs(bar.w - (bar.of * bar.want) / 100) <= 1, `the bar is ${bar.w} px of ${bar.of} for ${bar.want}%`);
    fake.list = list;
  });

  test('the list: every still and picture loaded and drawn, legends with swatches, folds with their mark, labels apart', async () => {
    await goFilm();
    const open = `.flm-match[data-key="${KEYS.newest}"]`;
    await page.waitForSelector(`${open} .flm-hero`);
    // The hero's still, its evidence, the fold stills, the splash, the portrait, the agent icons and
    // the folded matches' map strips.
    const sel = '#flm-list img';
    await waitFor(async () => (await probe(page, 'pictures', sel)).every((p) => p.loaded && p.drawn), 10000, 'every picture',
      () => '');
    const pics = await probe(page, 'pictures', sel);
    const kinds = new Set(pics.map((p) => p.cls.split(' ')[0]));
    for (const k of ['flm-ev-img', 'flm-still', 'flm-splash', 'flm-portrait', 'flm-agent-i', 'flm-strip']) assert.ok(kinds.has(k), `a ${k} is drawn`);
    assert.ok(pics.every((p) => p.naturalWidth > 0 && p.w > 0), JSON.stringify(pics));
    // The header's art band has its splash behind it, not an empty box.
    const head = await probe(page, 'box', `${open} .flm-mh`);
    const splash = await probe(page, 'box', `${open} .flm-splash`);
    assert.ok(splash.shown && Math.abs(splash.h - head.h) <= 1, `splash ${splash.h} px in a header of ${head.h}`);

    // The grid's cards: the still of each cut fight has loaded.
    await page.click('[data-layout="grid"]');
    await waitFor(async () => (await probe(page, 'pictures', `${open} .flm-card-img`)).every((p) => p.loaded), 10000, 'the cards\' stills');
    const cards = await probe(page, 'pictures', `${open} .flm-card-img`);
    assert.ok(cards.length >= 3 && cards.every((p) => p.naturalWidth === 320 && p.drawn && p.w > 100), JSON.stringify(cards));
    assert.deepEqual(await probe(page, 'clashes', `${open} .flm-card-bl, ${open} .flm-card-br`), []);
    await page.$eval(`${open} .flm-grid`, (e) => e.scrollIntoView({ block: 'center' }));
    await shot(page, 'film-list-cards.png');
    await page.click('[data-layout="coach"]');
    await page.waitForSelector(`${open} .flm-hero`);

    // Legends lead with a painted swatch.
    await page.click(`${open} [data-flm-fold^="details-"] summary`);
    const swatches = await probe(page, 'swatches', `${open} .lg`);
    assert.ok(swatches.length >= 5 && swatches.every((s) => s.w >= 8 && s.h >= 8 && s.painted), JSON.stringify(swatches));
    // A fold's mark turns as it opens.
    const fold = `${open} [data-flm-fold^="details-"] > summary`;
    const opened = await probe(page, 'foldMark', fold);
    await page.click(fold);
    const closed = await probe(page, 'foldMark', fold);
    assert.deepEqual([opened.open, closed.open], [true, false]);
    assert.ok(opened.w > 0 && opened.transform !== closed.transform, JSON.stringify([opened, closed]));
    // The timing line's words (the first shot comes early here) and the other figures' words.
    assert.deepEqual(await probe(page, 'clashes', `${open} .flm-timing text`), []);
    assert.deepEqual(await probe(page, 'clashes', `${open} .flm-hitfig text`), []);
    await page.$eval(`${open} .flm-nums`, (e) => e.scrollIntoView({ block: 'start' }));
    await shot(page, 'film-list-figures.png');
    await page.evaluate(() => {
      document.getElementById('panes').scrollTop = 0;
    });
    await shot(page, 'film-list.png');
  });

  test('a reload while a recording is read keeps every picture, loaded, and the list where it was, with the game art and without', async () => {
    const list = fake.list;
    // Each reload while a recording is read brings a new `now`, and the list is drawn again.
    const reading = (l) => ({ ...l, now: Date.now(), pipeline: [{ key: 'Match-20261005-110000', state: 'reading', startedAtMs: l.now - 3_600_000,
      durationMs: 1_800_000, estimate: 120_000, attempts: 0, maxAttempts: 3, readingSinceMs: l.now - 30_000, readMs: 30_000, progress: 0.25, paused: null }] });
    // The newest match on a map and with an agent whose art cannot be had.
    const artless = (l) => {
      Object.assign(l.matches.find((m) => m.key === KEYS.newest).review.match, { map: 'Split', agent: 'Sage' });
      return l;
    };
    const unreachable = (url) => ['d960549e-485c-e861-8d71-aa9d1aed12a2', '569fdd95-4d10-43ab-ca70-79becc718b46'].some((id) => url.href.includes(id));
    await page.route(unreachable, (r) => r.abort());
    try {
      for (const [map, shape] of [['Ascent', (l) => l], ['Split', artless]]) {
        fake.list = () => reading(shape(list()));
        await goFilm();
        const open = `.flm-match[data-key="${KEYS.newest}"]`;
        await page.waitForFunction(([s, m]) => document.querySelector(`${s} .flm-map`)?.textContent === m, [open, map]);
        await waitFor(async () => (await probe(page, 'pictures', '#flm-list img')).every((p) => p.loaded), 10000, `the pictures with ${map}`);
        if (map === 'Split') await page.waitForSelector(`${open} .flm-mh:not(.art)`);
        // What the next redraw draws, read as it is put in place: before a picture could load or fail.
        const before = await page.evaluate(() => {
          const box = document.getElementById('flm-list');
          const pics = [...box.querySelectorAll('img')];
          const card = () => box.querySelector('[data-film-card]').getBoundingClientRect();
          const at = card();
          window.__redrawn = new Promise((resolve) => {
            const seen = new MutationObserver(() => {
              seen.disconnect();
              const now = [...box.querySelectorAll('img')];
              const c = card();
              resolve({
                pictures: now.length, same: now.filter((i) => pics.includes(i)).length,
                shown: now.filter((i) => i.complete && i.naturalWidth > 0 && !i.classList.contains('hidden')).length,
                moved: [c.left - at.left, c.top - at.top],
              });
            });
            seen.observe(box, { childList: true });
          });
          return pics.length;
        });
        assert.ok(before >= 3, `${before} pictures`);
        await page.evaluate(() => window.__BRENX_PAGE__.loadFilm());
        assert.deepEqual(await page.evaluate(() => window.__redrawn), { pictures: before, same: before, shown: before, moved: [0, 0] }, map);
      }
    } finally {
      fake.list = list;
      await page.unroute(unreachable);
    }
  });

  test('the keyboard focus stays on its control through redraws, reloads and the delete confirmation', async () => {
    await goFilm();
    const open = `.flm-match[data-key="${KEYS.newest}"]`;
    await page.focus('[data-layout="grid"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-filter]');
    assert.deepEqual((await probe(page, 'focused')).data, { 'data-layout': 'grid' });
    for (const [sel, key] of [['[data-filter]', 'data-filter'], ['[data-habit]', 'data-habit']]) {
      await page.focus(sel);
      const before = await page.$eval(sel, (s) => s.value);
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(([s, b]) => document.querySelector(s).value !== b, [sel, before]);
      assert.ok(key in (await probe(page, 'focused')).data, `after an arrow key on ${sel}: ${JSON.stringify(await probe(page, 'focused'))}`);
      await page.selectOption(sel, sel === '[data-filter]' ? 'all' : '');
    }
    await page.focus('[data-layout="coach"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${open} .flm-hero`);
    assert.deepEqual((await probe(page, 'focused')).data, { 'data-layout': 'coach' });

    // The 8 s reload while a recording is read redraws the list with the card still focused.
    const list = fake.list;
    fake.list = () => {
      const l = list();
      l.pipeline = [{ key: 'Match-20261005-110000', state: 'reading', startedAtMs: l.now - 3_600_000, durationMs: 1_800_000, estimate: 120_000, attempts: 0, maxAttempts: 3, readingSinceMs: l.now - 30_000, readMs: 30_000, progress: 0.25, paused: null }];
      l.now = Date.now();
      return l;
    };
    await page.focus(`${open} .flm-hero [data-film-card]`);
    await page.evaluate(() => {
      document.querySelector('#flm-list .flm-match').dataset.old = '1';
    });
    await page.waitForFunction(() => !document.querySelector('#flm-list .flm-match[data-old]'), null, { timeout: 30000 });
    const card = (await probe(page, 'focused')).data;
    assert.deepEqual([card['data-film-card'], card['data-key'], card['data-life']], ['', KEYS.newest, '1']);
    fake.list = list;

    // "Delete this match's film" puts the focus on "Cancel", the safe answer; "Cancel" back on "More".
    await page.focus(`${open} [data-menu]`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.flm-menu [data-confirm]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.flm-confirm');
    assert.deepEqual((await probe(page, 'focused')).data, { 'data-cancel': '' });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.flm-confirm'));
    assert.deepEqual((await probe(page, 'focused')).data, { 'data-menu': KEYS.newest });
  });

  test('a review stopped on a note: its header on screen, labels apart, keys with swatches, no slow-mo chip, and no jump', async () => {
    await goFilm();
    await page.click(`.flm-match[data-key="${KEYS.newest}"] .flm-hero [data-film-card]`);
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review?.life === 1);
    // The stage is fitted to the review's width in the frame after it is shown: two frames on, it is.
    await twoFrames(page);
    const rowBefore = await probe(page, 'box', '.flr-transport');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.onNote === 1 && window.__BRENX_PAGE__.film().review.paused, null, { timeout: 20000 });
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.lensDraws > 0);
    const head = await probe(page, 'box', '.flr-head');
    assert.ok(head.inView && head.hit && head.w > 200, `the panel's header: ${JSON.stringify(head)}`);
    assert.equal(await page.$eval('.flr-head-t', (e) => e.textContent), 'Lost to Reyna \u00b7 Phantom');
    // The transport row keeps its height at the stop.
    const row = await probe(page, 'box', '.flr-transport');
    assert.equal(row.h, rowBefore.h);
    assert.equal((await probe(page, 'box', '.flr-slow')).shown, false);
    // The hit at the death keeps its dot and hides its words; every shown hit label has room.
    const dmg = await probe(page, 'damage');
    const atDeath = dmg.find((d) => !d.end && d.room !== null && d.room < 3 + 40);
    assert.ok(dmg.filter((d) => !d.end).every((d) => d.dot && (!d.shown || d.room === null || d.room >= 3)), JSON.stringify(dmg));
    assert.ok(atDeath && !atDeath.shown, `the hit at the death: ${JSON.stringify(dmg)}`);
    assert.deepEqual(await probe(page, 'clashes', '.flr-aim-t, .flr-hl-t'), []);
    assert.deepEqual(await probe(page, 'clashes', '.flr-lmarks text'), []);
    // A frame drawn after the stop, the tape's time not yet back on the note (a busy machine's
    // seek lands late), moves the head line's words: the target's label keeps clear of them.
    const late = await page.evaluate(async () => {
      const v = document.querySelector('.flr-video');
      const r = window.__BRENX_PAGE__.film().review;
      const fromMs = r.now - v.currentTime * 1000;
      const back = v.currentTime;
      const twoFrames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const seekTo = (s) => new Promise((done) => {
        v.addEventListener('seeked', done, { once: true });
        v.currentTime = s;
      });
      const seen = [];
      for (let ms = r.win.from; ms <= r.win.to; ms += 40) {
        await seekTo((ms - fromMs) / 1000);
        v.dispatchEvent(new Event('play'));
        await twoFrames();
        const clash = window.__filmProbe.clashes('.flr-aim-t, .flr-hl-t');
        if (clash.length) seen.push([Math.round(ms), clash]);
      }
      await seekTo(back);
      return seen;
    });
    assert.deepEqual(late, []);
    // The sight band's key has its swatch.
    const key = await probe(page, 'box', '.flr-key-s');
    assert.ok(key.shown && key.w >= 10 && key.h >= 8, `the "Enemy in sight" swatch: ${JSON.stringify(key)}`);
    // The transport's two rows leave the whole timeline in the window.
    assert.ok((await probe(page, 'box', '.flr-key')).inView);
    await shot(page, 'film-review-note.png');

    // At 1280 x 800 the lens is 176 px wide and its words stay inside it.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => Math.round(document.querySelector('.flr-lens').getBoundingClientRect().width) === 176);
    await page.click('[data-note="1"]');
    await page.click('[data-note="-1"]');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.onNote === 1);
    const lens = await probe(page, 'lens');
    assert.ok(lens && lens.x >= 0 && lens.right >= 0 && lens.y >= 0 && lens.bottom >= 0, `the lens's words: ${JSON.stringify(lens)}`);
    assert.deepEqual(await probe(page, 'clashes', '.flr-lmarks text'), []);
    assert.ok((await probe(page, 'box', '.flr-key')).inView);
    await shot(page, 'film-review-lens-1280x800.png');
    // Narrower, the lane's labels are fitted again, and the head line's words ("2.9° left and 2.9°
    // below the enemy's head") and the target's label stay clear of the lens, inside the picture.
    await page.setViewportSize({ width: 1100, height: 820 });
    await page.waitForFunction(() => document.querySelector('.flr-stage').getBoundingClientRect().width < 600);
    const narrow = await probe(page, 'damage');
    assert.ok(narrow.filter((d) => !d.end).every((d) => !d.shown || d.room === null || d.room >= 3), JSON.stringify(narrow));
    await page.waitForFunction(() => Math.round(document.querySelector('.flr-lens').getBoundingClientRect().width) === 168);
    await twoFrames(page);
    assert.equal((await review(page)).onNote, 1);
    const stage = await probe(page, 'box', '.flr-video');
    for (const sel of ['.flr-hl-t', '.flr-aim-t']) {
      const b = await probe(page, 'box', sel);
      assert.ok(b.shown && b.x >= stage.x && b.right <= stage.right, `${sel} ${JSON.stringify(b)} on ${JSON.stringify(stage)}`);
    }
    assert.deepEqual(await probe(page, 'clashes', '.flr-hl-t, .flr-aim-t, .flr-lens'), []);
    await shot(page, 'film-review-lens-1100x820.png');
    await page.setViewportSize({ width: 1240, height: 820 });

    // The won fight shown for this one: its header with the "Won" tag and why it is shown.
    await page.click('[data-right]');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review?.mode === 'won');
    const won = await probe(page, 'box', '.flr-head');
    assert.ok(won.inView && won.hit, `the won fight's header: ${JSON.stringify(won)}`);
    assert.match(await page.$eval('.flr-head', (e) => e.textContent), /^Won.*Shown because: .+\.$/);

    // Leaving the player while the clip plays.
    await page.keyboard.press('Space');
    await page.waitForFunction(() => !window.__BRENX_PAGE__.film().review.paused);
    await page.click('#nav [data-pane="dashboard"]');
    await page.waitForTimeout(500);
    assert.deepEqual([errors, await page.evaluate(() => window.__filmProbe.errors)], [[], []]);
  });

  test('a stop on a clustered note opens its tray in the Notes lane: each pin takes its own press, and pin 2 stops on note 2', async () => {
    // Three notes within 2% of the window of each other make one cluster: the first fight's notes
    // (before the window's middle), and the middle match's note with two more after the death (at
    // the lane's end). The matches alternate, so each opening asks for its match again.
    const clustered = {
      [KEYS.middle]: (notes) => [0, 1, 2].map((i) => ({ ...notes[0], n: i + 1, tMs: 30300 + 40 * i })),
      [KEYS.newest]: (notes) => notes.map((n, i) => ({ ...n, tMs: notes[0].tMs + 40 * i })),
    };
    const match = fake.match;
    fake.match = (key) => {
      const m = match(key);
      const f = m.review.fights.find((x) => x.life === 1);
      if (clustered[key]) f.notes = clustered[key](f.notes);
      return m;
    };
    try {
      for (const width of [1100, 1240, 1280]) {
        await page.setViewportSize({ width, height: 820 });
        for (const key of [KEYS.middle, KEYS.newest]) {
          const at = `${key.slice(6)} at ${width}`;
          await goFilm();
          if (!(await page.$(`.flm-match[data-key="${key}"]`))) await page.click(`[data-flm-expand="${key}"]`);
          await page.click(`.flm-match[data-key="${key}"] [data-film-card][data-life="1"]`);
          await page.waitForFunction((k) => {
            const r = window.__BRENX_PAGE__.film().review;
            return r?.key === k && r.onNote === 1 && r.paused;
          }, key, { timeout: 30000 });
          const tray = '.flr-tray:not(.hidden)';
          const pins = await page.$$eval(`${tray} [data-pin]`, (ps) => ps.map((p) => p.dataset.pin));
          assert.deepEqual(pins, ['1', '2', '3'], `the opened tray's pins, ${at}`);
          const sels = pins.map((n) => `${tray} [data-pin="${n}"]`);
          // The marker stays clear of its tray, so a click on it still closes the tray.
          const marker = '.flr-cl-wrap:has(.flr-tray:not(.hidden)) .flr-cluster';
          assert.deepEqual(await notHit(page, [...sels, marker]), [], `pins or marker under another element, ${at}`);
          const within = await page.$eval(tray, (t) => {
            const r = t.getBoundingClientRect();
            const lane = t.closest('.flr-lane-b').getBoundingClientRect();
            return r.left >= lane.left && r.right <= lane.right && r.top >= lane.top && r.bottom <= lane.bottom;
          });
          assert.ok(within, `the tray lies within the Notes lane, ${at}`);
          if (width === 1240) await shot(page, `film-review-tray${key === KEYS.newest ? '' : '-end'}-1240x820.png`);
          // A press where the user sees pin 2, through the pointer: a stop on note 2, not a scrub.
          const b = await page.locator(sels[1]).boundingBox();
          await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
          await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.onNote === 2, null, { timeout: 10000 })
            .catch(async () => assert.fail(`pin 2 did not stop on note 2, ${at}: ${JSON.stringify(await review(page))}`));
          assert.ok((await review(page)).paused);
          await page.keyboard.press('Escape');
        }
      }
    } finally {
      fake.match = match;
      await page.setViewportSize({ width: 1240, height: 820 });
    }
  });

  test("a review whose fights carry no death time takes it from the match's own facts", async () => {
    const match = fake.match;
    fake.match = (key) => {
      const m = match(key);
      for (const f of m.review.fights) {
        const fact = m.facts.fights.find((x) => x.life === f.life);
        if (fact) fact.death_ms = f.deathMs;
        delete f.deathMs;
      }
      return m;
    };
    await goFilm();
    await page.click(`.flm-match[data-key="${KEYS.newest}"] .flm-hero [data-film-card]`);
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review?.onNote === 1, null, { timeout: 20000 });
    const r = await review(page);
    // The window ends 0.7 s after the death at 54.817 s, and the clock counts to it.
    assert.equal(r.win.to, 54817 + 700);
    assert.equal(await page.$eval('.flr-clock-t', (e) => e.textContent), M.rel(r.now, 54817));
    assert.match(M.rel(r.now, 54817), /^\u22121\.7\d s$/);
    const dead = await page.evaluate(() => {
      const end = document.querySelector('.flr-lanes .flr-end');
      return { left: parseFloat(end.style.left), text: end.textContent };
    });
    assert.ok(dead.text === 'dead' && dead.left > 80, JSON.stringify(dead));
    await page.keyboard.press('Escape');
    fake.match = match;
  });

  test('the focus card and the Settings fold as drawn', async () => {
    await page.click('#nav [data-pane="dashboard"]');
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
    await page.waitForFunction(() => !document.querySelector('#dash-focus').classList.contains('hidden'));
    for (const sel of ['#dash-focus .fc-title', '#dash-focus .fc-count', '#dash-focus [data-focus-watch]']) {
      const b = await probe(page, 'box', sel);
      assert.ok(b.inView && b.hit, `${sel}: ${JSON.stringify(b)}`);
    }
    await page.$eval('#dash-focus', (e) => e.scrollIntoView({ block: 'center' }));
    await shot(page, 'film-focus-card.png');

    // Settings, Film, Advanced: no browser triangle before its words, and its chevron turns.
    await page.click('#nav [data-pane="settings"]');
    await page.$eval('#film-adv', (e) => e.scrollIntoView({ block: 'center' }));
    const look = () => page.evaluate(() => {
      const s = document.querySelector('#film-adv > summary');
      return { gap: s.querySelector('.row-t').getBoundingClientRect().left - s.getBoundingClientRect().left,
        marker: getComputedStyle(s).listStyleType, turn: getComputedStyle(s.querySelector('.chev')).transform, open: s.parentElement.open };
    });
    const shut = await look();
    await page.click('#film-adv > summary');
    await page.waitForFunction((t) => getComputedStyle(document.querySelector('#film-adv > summary .chev')).transform !== t, shut.turn);
    const opened = await look();
    assert.ok(shut.gap < 1 && shut.marker === 'none' && !shut.open && opened.open && shut.turn !== opened.turn, JSON.stringify([shut, opened]));
    await page.click('#film-adv > summary');
  });
});
