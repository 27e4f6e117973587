// The Film tab, its review player and the focus card in headless Chromium against the real
// program. Film's settings, links, delete and keep-raw commands are the program's own; the list,
// one match and the focus record are answered from the fixture set of Film's replies (the program
// builds those from files this test would otherwise have to fake). The fight clips are real lavfi
// MP4s in the Film folder, played by the page through the program's media server.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openProgram, closeProgram, waitFor, fightClip } from './kit.mjs';
import { filmFixture, KEYS } from './fixtures/film/fixture.mjs';
import * as M from '../../ui/film-model.js';

const program = process.env.BRENX_UI_APP;
const cache = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const visible = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && e.getClientRects().length > 0;
}, sel);
const film = (page) => page.evaluate(() => window.__BRENX_PAGE__.film());
// How far the review reaches past the pane's right edge, how far the pane is scrolled sideways, and
// the stage's size: the panel beside the stage must fit, or it is cut off and a note's row scrolled
// into view slides the whole review.
const reviewFit = (page) => page.evaluate(() => {
  const panes = document.getElementById('panes');
  const stage = document.querySelector('.flr-stage').getBoundingClientRect();
  const panel = document.querySelector('.flr-panel').getBoundingClientRect();
  return { past: Math.max(panes.scrollWidth - panes.clientWidth, panel.right - panes.getBoundingClientRect().right), left: panes.scrollLeft, ratio: stage.width / stage.height, panel: panel.width };
});
const review = async (page) => (await film(page)).review;
// Where the playhead's line stands against the tape's time on the lanes, in pixels (`gap`), with a
// frame of the tape at its rate in the same pixels (`frame`); and the head line's height. Read in an
// animation frame, where the moving parts stand as that frame draws them.
const tapeMarks = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
  const r = window.__BRENX_PAGE__.film().review;
  const body = document.querySelector('.flr-lane-b').getBoundingClientRect();
  const len = r.win.to - r.win.from;
  const k = Math.max(0, Math.min(1, (r.now - r.win.from) / len));
  const v = document.querySelector('.flr-video');
  const stage = document.querySelector('.flr-stage').getBoundingClientRect();
  const m = /matrix\(([^)]*)\)/.exec(getComputedStyle(document.querySelector('.flr-hl line')).transform);
  resolve({
    x: document.querySelector('.flr-playhead').getBoundingClientRect().left, gap: document.querySelector('.flr-playhead').getBoundingClientRect().left - (body.left + k * body.width),
    frame: (body.width * (1000 / 60) * v.playbackRate) / len, now: r.now, paused: v.paused || v.seeking,
    stage: [stage.width, stage.height, v.videoWidth, v.videoHeight], lineY: m ? Number(m[1].split(',')[5]) : 0,
  });
})));

describe('Film in the window', () => {
  let app;
  let context;
  let page;
  let fx;
  const calls = [];
  // What the faked commands answer: `list` "fixture", "empty" or "fail"; `focus` a record.
  const fake = { list: 'fixture', clips: true, focus: null, game: null, missing: new Set() };

  async function route(p) {
    await p.route('**/ipc/*', async (r) => {
      const cmd = new URL(r.request().url()).pathname.split('/').pop();
      const args = JSON.parse(r.request().postData() || '{}');
      calls.push([cmd, args]);
      const ok = (v) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(v ?? null) });
      const fail = (e) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: e }) });
      if (cmd === 'film_list') {
        if (fake.list === 'fail') return fail('Film could not list its matches.');
        // The switch is the program's: the faked list says what the real settings hold.
        const { analysis } = await app.invoke('film_settings');
        if (fake.list === 'empty') return ok({ matches: [], analysis, queued: 0, pipeline: [], inMatch: false, now: Date.now() });
        return ok({ ...fx.list(), analysis: true });
      }
      if (cmd === 'film_match') {
        if (fake.missing.has(args.key)) return fail("That match's film is no longer on this PC.");
        try {
          return ok(fx.match(args.key));
        } catch (e) {
          return fail(e.message);
        }
      }
      if (cmd === 'focus_current') return ok(fake.focus);
      if (cmd === 'clips_list' && !fake.clips) return fail('The clips folder could not be read.');
      if (cmd === 'snapshot' && fake.game) {
        const real = await app.invoke('snapshot');
        return ok({ ...real, game: true, game_state: fake.game });
      }
      return r.continue();
    });
  }

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    ({ app, context, page } = await openProgram(program));
    const dir = join(app.dataDir, 'film');
    fx = filmFixture(dir);
    const clip = fightClip(cache);
    for (const m of fx.list().matches) {
      for (const c of [...m.clips, ...m.wonClips]) {
        if (!c.file) continue;
        mkdirSync(join(c.file, '..'), { recursive: true });
        copyFileSync(clip, c.file);
      }
    }
    // The second fight of the middle match is cut short, its index never written.
    const tail = fightClip(cache, { faststart: false });
    const broken = fx.match(KEYS.middle).clips[1].file;
    writeFileSync(broken, readFileSync(tail).subarray(0, Math.floor(statSync(tail).size / 2)));
    fake.focus = fx.focus();
    await route(page);
    await page.reload();
    await page.waitForFunction(() => window.__BRENX_PAGE__);
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await page.waitForFunction(() => document.querySelector('#view-signin').classList.contains('hidden'));
    page.on('dialog', (d) => d.accept());
  });
  after(() => closeProgram({ app, context }));

  const called = (cmd) => calls.filter(([c]) => c === cmd);
  const goFilm = async () => {
    await page.click('#nav [data-pane="film"]');
    await page.waitForFunction(() => document.querySelector('#flm-list .page-h'));
  };

  test('a new user: the empty state, turning Film on for real, and the Settings switches', async () => {
    fake.list = 'empty';
    // Film is off, so the focus row in Settings is dimmed; its switch is the program's own.
    await page.click('#nav [data-pane="settings"]');
    await page.waitForFunction(() => document.querySelector('#focus-row').classList.contains('dimmed'));
    const before = await page.getAttribute('#focus-switch', 'aria-checked');
    await page.click('#focus-switch');
    await page.waitForFunction((b) => document.querySelector('#focus-switch').getAttribute('aria-checked') !== b, before);
    const state = JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8'));
    assert.equal(state.focusOverlay, before !== 'true');

    await goFilm();
    await page.waitForFunction(() => document.querySelector('.flm-empty-t')?.textContent === 'Watch back every fight you lost');
    // Auto-clipping is off in a new data folder: both ways forward are offered.
    assert.deepEqual(await texts(page, '.flm-empty-a button'), ['Turn on Film', 'Open Clips']);
    assert.equal(await page.locator('.flm-steps-list li.done').count(), 0);
    fake.clips = false;
    await page.click('#nav [data-pane="film"]');
    await page.waitForFunction(() => document.querySelectorAll('.flm-empty-a button').length === 1);
    assert.deepEqual(await texts(page, '.flm-empty-a button'), ['Turn on Film']);
    fake.clips = true;

    await page.click('.flm-empty-a [data-on]');
    await waitFor(async () => (await app.invoke('film_settings')).analysis === true, 5000, 'Film turned on', app.output);
    // Film is on now; auto-clipping still is not.
    await page.waitForFunction(() => document.querySelector('.flm-empty-t')?.textContent === 'Film needs your matches recorded');
    await page.click('#nav [data-pane="settings"]');
    await page.waitForFunction(() => document.querySelector('#film-switch').getAttribute('aria-checked') === 'true');
    // The focus row follows Film's switch when the window gains focus.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => !document.querySelector('#focus-row').classList.contains('dimmed'));
    await page.click('#film-adv summary');
    await page.click('#film-keep-switch');
    await page.waitForFunction(() => document.querySelector('#film-keep-switch').getAttribute('aria-checked') === 'true');
    assert.equal(JSON.parse(readFileSync(join(app.dataDir, 'state.json'), 'utf8')).aimKeepRaw, true);
    assert.deepEqual(called('film_set_keep_raw').at(-1)[1], { on: true });
  });

  test('the list: played order, the number-one fix, the head figure, work in progress and a match not cut yet', async () => {
    fake.list = 'fixture';
    await goFilm();
    await page.waitForFunction(() => document.querySelectorAll('#flm-list .flm-match').length === 3);
    const keys = await page.evaluate(() => [...document.querySelectorAll('#flm-list .flm-match')]
      .map((m) => m.dataset.key || m.querySelector('[data-flm-expand]').dataset.flmExpand));
    assert.deepEqual(keys, [KEYS.newest, KEYS.middle, KEYS.cutting]);
    const open = `.flm-match[data-key="${KEYS.newest}"]`;
    assert.equal(await text(page, `${open} .flm-hero .flm-kick`), 'Your number one fix this match');
    assert.equal(await text(page, `${open} .flm-hero-t`), 'You fired before your crosshair landed');
    assert.equal(await text(page, `${open} .flm-why`), 'You clicked while your crosshair was still moving, 18\u00b0 from the head.');
    assert.equal(await page.locator(`${open} .flm-fig .flm-mark`).count(), 3);
    // The typical distance beside the head figure, and the two supporting numbers with their pictures.
    assert.deepEqual(await texts(page, `${open} .flm-fig-typ text`), ['3.2\u00b0', 'typical']);
    assert.equal(await page.evaluate((s) => document.querySelector(`${s} .flm-fig-typ title`).textContent, open),
      "Typical distance: 3.2\u00b0 from the enemy's head, vertically (the median)");
    assert.deepEqual(await texts(page, `${open} .flm-timing text`),
      ['Enemy appeared', '0', 'Your first shot', '100 ms', 'You died', '1.9 s']);
    assert.equal(await text(page, `${open} .flm-timing-f figcaption`), 'How long a lost fight lasted once you saw the enemy: '
      + 'the middle value of the 3 lost fights where Film saw them appear. In 1 of those you never fired.');
    assert.deepEqual(await texts(page, `${open} .flm-hit-l`), ['Head 17% (1)', 'Body 83% (5)', 'Legs 0% (0)']);
    assert.deepEqual(await page.evaluate((s) => [...document.querySelectorAll(`${s} .flm-hit-part`)].map((e) => e.getAttribute('fill-opacity')), open),
      ['0.28', '0.86', '0.14']);
    assert.equal(await text(page, `${open} .flm-hit-f figcaption`), 'Where Riot counted your 6 hits, in the 2 rounds you lost a fight.');
    // The middle match has two lost fights of known sight: too few for the timing line.
    assert.equal(await page.locator('.flm-timing').count(), 1);
    assert.equal(await page.locator(`${open} details.flm-fold`).count() >= 2, true);
    assert.equal(await text(page, '.flm-job-x'), 'Next to be read. Takes about 2 min.');
    assert.match(await text(page, '.flm-fold[data-flm-fold="failed"] summary'), /^1 recording not read$/);

    // The match whose fights are not cut yet.
    await page.click(`[data-flm-expand="${KEYS.cutting}"]`);
    const cut = `.flm-match[data-key="${KEYS.cutting}"]`;
    await page.waitForSelector(cut);
    await page.click('[data-layout="grid"]');
    assert.equal(await page.evaluate((s) => [...document.querySelectorAll(`${s} [data-film-card]`)].every((b) => b.disabled), cut), true);
    assert.equal(await text(page, `${cut} .flm-progress [aria-current="step"]`), 'Cut fights');
    assert.equal(await page.evaluate((s) => document.querySelector(`${s} [data-all]`).disabled, cut), true);
    assert.equal(await text(page, `${cut} [data-all]`), 'Review all 0');
  });

  test('all fights: the Show and Habit filters, and folds and scroll surviving the reload', async () => {
    const won = await page.evaluate(() => document.querySelector('[data-filter] option[value="won"]').disabled);
    assert.equal(won, false);
    await page.selectOption('[data-filter]', 'lost');
    const open = `.flm-match[data-key="${KEYS.newest}"]`;
    assert.equal(await page.locator(`${open} [data-film-won]`).count(), 0);
    await page.selectOption('[data-filter]', 'all');
    assert.equal(await page.locator(`${open} [data-film-won]`).count(), 1);
    await page.selectOption('[data-habit]', 'spray');
    const lives = await page.evaluate((s) => [...document.querySelectorAll(`${s} [data-film-card]`)].map((b) => b.dataset.life), open);
    assert.deepEqual(lives, ['2']);
    await page.selectOption('[data-habit]', '');

    await page.click('[data-layout="coach"]');
    await page.click(`${open} [data-flm-fold^="details-"] summary`);
    await page.evaluate(() => {
      document.getElementById('panes').scrollTop = 180;
      document.querySelector('#flm-list .flm-match').dataset.old = '1';
    });
    const top = await page.evaluate(() => document.getElementById('panes').scrollTop);
    const list = fx.list;
    fx.list = () => ({ ...list(), bytes: 7 });
    await page.waitForFunction(() => !document.querySelector('#flm-list .flm-match[data-old]'), null, { timeout: 12000 });
    fx.list = list;
    assert.equal(await page.evaluate((s) => document.querySelector(`${s} [data-flm-fold^="details-"]`).open, open), true);
    assert.equal(await page.evaluate(() => document.getElementById('panes').scrollTop), top);
  });

  test('a fight: it plays from the window, stops once on three notes, and the keys walk notes, frames and fights', async () => {
    await page.click(`.flm-match[data-key="${KEYS.newest}"] .flm-hero [data-film-card]`);
    await page.waitForFunction(() => document.querySelector('.flr-paused:not(.off)')?.textContent === 'Paused on note 1', null, { timeout: 20000 });
    let r = await review(page);
    assert.deepEqual([r.life, r.onNote, r.done], [1, 1, [1, 2, 3]]);
    assert.ok(r.win.from === 51017 && r.now >= 53040, `stopped at ${r.now}`);
    // The playhead stands on the note's time, over its pin; the head line at the height of the
    // track's sample there.
    let marks = await tapeMarks(page);
    const pin = await page.evaluate(() => {
      const b = document.querySelector('.flr-lanes [data-pin="1"]').getBoundingClientRect();
      return b.left + b.width / 2;
    });
    let fit = await reviewFit(page);
    assert.deepEqual([fit.past <= 0, fit.left], [true, 0], `the review reaches ${fit.past} px past the pane, which is scrolled ${fit.left} px`);
    assert.ok(fit.panel >= 280 && Math.abs(fit.ratio - 16 / 9) < 0.01, `at 1240 px wide: ${JSON.stringify(fit)}`);
    assert.ok(Math.abs(marks.gap) <= 1 && Math.abs(marks.x - pin) <= 1.5, `playhead ${marks.x}, ${marks.gap} px from the time, pin ${pin}`);
    const facts = fx.match(KEYS.newest).facts;
    const line = M.headLine(M.trackAt(facts.fights[0].sight, marks.now), facts.geometry);
    const y = M.framePoint(M.frameRect(...marks.stage), 0, line.y).y;
    assert.ok(Math.abs(marks.lineY - y) <= 0.1, `head line at ${marks.lineY}, the sample's height ${y}`);
    // The lens is drawn once the video has moved onto the note's frame.
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.lensDraws > 0);
    assert.equal(await visible(page, '.flr-lens'), true);
    // A service title is text, never markup.
    assert.equal(await text(page, '.flr-note[data-row="1"] .flr-note-t'), '<img src=x onerror=alert(1)>');
    assert.equal(await page.locator('#flm-review img[src="x"]').count(), 0);

    await page.keyboard.press('Space');
    await page.waitForFunction(() => !window.__BRENX_PAGE__.film().review.paused);
    assert.equal(await visible(page, '.flr-lens'), false, 'no lens while playing');
    // Playing, slowed around the notes and then at 1x, the playhead keeps to the tape.
    const gaps = [];
    for (let i = 0; i < 12; i += 1) {
      if (i === 4) await page.click('[data-speed="1"]');
      marks = await tapeMarks(page);
      if (!marks.paused) gaps.push(Math.abs(marks.gap) / marks.frame);
    }
    gaps.sort((a, b) => a - b);
    assert.ok(gaps.length >= 6 && gaps[gaps.length >> 1] <= 2, `playhead off the tape by ${gaps.map((g) => g.toFixed(1))} frames`);
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.over, null, { timeout: 20000 });
    r = await review(page);
    assert.equal(r.onNote, null, 'no note is stopped on twice');

    await page.keyboard.press('j');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.onNote === 3);
    await page.keyboard.press('j');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.onNote === 2);
    const at = (await review(page)).now;
    await page.keyboard.press(',');
    await page.waitForFunction((t) => Math.abs(window.__BRENX_PAGE__.film().review.now - (t - 1000 / 60)) < 2, at);
    marks = await tapeMarks(page);
    assert.ok(Math.abs(marks.gap) <= 1, `a frame back, the playhead is ${marks.gap} px from the time`);
    await page.keyboard.press('.');
    await page.waitForFunction((t) => Math.abs(window.__BRENX_PAGE__.film().review.now - t) < 2, at);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.life === 2);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.life === 1);

    // Under 1180 px the note buttons keep their icons and names and drop their words.
    await page.setViewportSize({ width: 1100, height: 820 });
    await page.waitForFunction(() => document.querySelector('.flr-stage').getBoundingClientRect().width < 600);
    fit = await reviewFit(page);
    assert.ok(fit.past <= 0 && fit.left === 0 && fit.panel >= 248 && Math.abs(fit.ratio - 16 / 9) < 0.01, `at 1100 px wide: ${JSON.stringify(fit)}`);
    assert.equal(await visible(page, '[data-note="1"] .flr-k'), false);
    assert.equal(await visible(page, '[data-note="1"] .ic'), true);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-note]')].map((b) => b.getAttribute('aria-label'))),
      ['Previous note', 'Next note']);
    assert.equal(await visible(page, '.flr-keys'), false);
    await page.setViewportSize({ width: 1240, height: 820 });
    assert.equal(await visible(page, '[data-note="1"] .flr-k'), true);

    // The head line set off stays off after a reload.
    await page.click('[data-headline]');
    assert.equal((await review(page)).headLine, false);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
    await page.reload();
    await page.waitForFunction(() => window.__BRENX_PAGE__);
    await goFilm();
    await page.waitForSelector(`.flm-match[data-key="${KEYS.newest}"] .flm-hero [data-film-card]`);
    await page.click(`.flm-match[data-key="${KEYS.newest}"] .flm-hero [data-film-card]`);
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review?.life === 1);
    assert.equal((await review(page)).headLine, false);
    await page.click('[data-headline]');
    await page.keyboard.press('Escape');
  });

  test('Escape returns to the list at the same scroll; Review all moves on 900 ms after the end, not after the last', async () => {
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
    // Every match open, so the list scrolls.
    for (const key of [KEYS.middle, KEYS.cutting]) {
      if (!(await page.locator(`.flm-match[data-key="${key}"]`).count())) await page.click(`[data-flm-expand="${key}"]`);
    }
    await page.evaluate(() => {
      document.getElementById('panes').scrollTop = 120;
    });
    // Clicked from script, so the list is not scrolled to the card first.
    const top = await page.evaluate((k) => {
      const at = document.getElementById('panes').scrollTop;
      document.querySelector(`.flm-match[data-key="${k}"] .flm-hero [data-film-card]`).click();
      return at;
    }, KEYS.newest);
    assert.equal(top, 120);
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'review');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => document.getElementById('panes').scrollTop), top);

    await page.click(`.flm-match[data-key="${KEYS.newest}"] [data-all]`);
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review?.mode === 'all');
    await page.click('[data-speed="1"]');
    await page.click('[data-slowmo]');
    // Fight 1 stops on its notes; each stop is played on until the tape is over.
    const timing = await page.evaluate(() => new Promise((resolve) => {
      let overAt = 0;
      const tick = () => {
        const r = window.__BRENX_PAGE__.film().review;
        if (r.paused && r.onNote && !r.over) document.querySelector('[data-play]').click();
        if (r.over && !overAt) overAt = performance.now();
        if (r.idx === 1 && !r.paused) return resolve(performance.now() - overAt);
        setTimeout(tick, 20);
      };
      tick();
    }));
    assert.ok(timing >= 880, `the next fight started ${timing} ms after the end`);
    // The last fight ends the run.
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.idx === 2);
    await page.evaluate(() => new Promise((resolve) => {
      const tick = () => {
        const r = window.__BRENX_PAGE__.film().review;
        if (r.paused && r.onNote && !r.over) document.querySelector('[data-play]').click();
        if (r.over) return resolve();
        setTimeout(tick, 20);
      };
      tick();
    }));
    await page.waitForTimeout(1300);
    const r = await review(page);
    assert.deepEqual([r.idx, r.over], [2, true]);
    await page.keyboard.press('Escape');
  });

  test('deleting a match calls the program and reloads the list', async () => {
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
    const lists = called('film_list').length;
    await page.click(`.flm-match[data-key="${KEYS.newest}"] [data-menu]`);
    await page.click('.flm-menu [data-confirm]');
    assert.equal(await text(page, '.flm-confirm'), "Delete this match's film?");
    await page.click(`[data-delete="${KEYS.newest}"]`);
    await waitFor(async () => called('film_list').length > lists, 5000, 'the reload');
    assert.deepEqual(called('film_delete').at(-1)[1], { key: KEYS.newest });
  });

  test('the focus card: in menus and after a match, never in one; "Watch it in Film" calls the real focus_open_film', async () => {
    await page.click('#nav [data-pane="dashboard"]');
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
    await page.waitForFunction(() => !document.querySelector('#dash-focus').classList.contains('hidden'));
    assert.equal(await text(page, '#dash-focus .fc-title'), 'You fired before your crosshair landed');
    assert.equal(await text(page, '#dash-focus .fc-count'), 'It led 2 of your 3 lost fights last match.');
    assert.equal(await text(page, '#dash-focus .fc-sub'), 'From your last match on Ascent');
    assert.equal(await page.locator('#dash-focus .fc-bar').count(), 2);
    fake.game = 'ingame';
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
    assert.equal(await page.evaluate(() => document.querySelector('#dash-focus').classList.contains('hidden')), true);
    assert.equal(await page.evaluate(() => document.querySelector('#lv-focus').classList.contains('hidden')), true);
    fake.game = 'menus';
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
    assert.equal(await page.evaluate(() => document.querySelector('#lv-focus').classList.contains('hidden')), false);
    fake.game = null;

    // The link itself opens the fight in the WebKitGTK test: this program's own window is a page
    // too, and the first page to take a link is the one that opens it.
    await page.click('#dash-focus [data-focus-watch]');
    await waitFor(async () => called('focus_open_film').length > 0, 5000, 'focus_open_film');
    assert.deepEqual(called('focus_open_film')[0][1], { key: KEYS.newest, life: 1 });
    const res = await page.evaluate((k) => fetch('/ipc/focus_open_film', { method: 'POST', body: JSON.stringify({ key: '../x', life: null }) })
      .then((r) => r.json()), KEYS.newest);
    assert.deepEqual(res, { error: 'That is not a match on this PC.' });
  });

  test('the overlay focus card shows only in agent select', async () => {
    const o = await context.newPage();
    await o.setExtraHTTPHeaders({ 'X-Brenx-Token': app.token });
    let game = 'pregame';
    await o.route('**/ipc/*', async (r) => {
      const cmd = new URL(r.request().url()).pathname.split('/').pop();
      const ok = (v) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(v) });
      if (cmd === 'snapshot') return ok({ game: true, game_state: game });
      if (cmd === 'focus_current') return ok(fx.focus());
      if (cmd === 'overlay_fit') return ok(null);
      return r.continue();
    });
    await o.goto(`${app.origin}/overlay.html?card=focus`);
    await o.waitForFunction(() => !document.querySelector('#card-focus').classList.contains('hidden'));
    assert.equal(await text(o, '#focus-sub'), 'From your last match on Ascent');
    assert.equal(await text(o, '#focus-body .fc-title'), 'You fired before your crosshair landed');
    game = 'ingame';
    await o.waitForFunction(() => document.querySelector('#card-focus').classList.contains('hidden'));
    await o.close();
  });

  test('bad input: a failing list, a match gone, a clip that cannot play, a focus map of the wrong kind', async () => {
    // A focus record whose map is an object.
    fake.focus = { ...fx.focus(), map: { name: 'Ascent' }, category: ['x'], fix: { t: 1 } };
    await page.click('#nav [data-pane="dashboard"]');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => document.querySelector('#dash-focus .fc-sub')?.textContent === 'From your last match');
    assert.equal(await page.locator('#dash-focus .fc-fix').count(), 0);
    assert.equal(await page.locator('#dash-focus .fc-cat').count(), 0);
    assert.ok(!(await text(page, '#dash-focus')).includes('[object Object]'));

    fake.list = 'fail';
    await goFilm();
    await page.waitForFunction(() => document.querySelector('.flm-empty-t')?.textContent === 'Film could not be read');
    fake.list = 'fixture';
    await goFilm();
    await page.waitForSelector(`[data-flm-expand="${KEYS.middle}"]`);

    fake.missing.add(KEYS.middle);
    const lists = called('film_list').length;
    if (!(await page.locator(`.flm-match[data-key="${KEYS.middle}"]`).count())) await page.click(`[data-flm-expand="${KEYS.middle}"]`);
    await page.click(`.flm-match[data-key="${KEYS.middle}"] [data-all]`);
    await waitFor(async () => called('film_list').length > lists, 5000, 'the list reload');
    assert.equal((await film(page)).view, 'list');
    fake.missing.delete(KEYS.middle);

    await page.click('[data-layout="grid"]');
    await page.click(`.flm-match[data-key="${KEYS.middle}"] [data-film-card][data-life="2"]`);
    await page.waitForFunction(() => document.querySelector('.flr-err')?.classList.contains('hidden') === false, null, { timeout: 20000 });
    assert.equal(await text(page, '.flr-err'), "This fight's clip could not be played.");
    // The panel stays usable: the previous fight opens and plays.
    await page.click('[data-fight="-1"]');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review.life === 1);
    assert.equal(await page.evaluate(() => document.querySelector('.flr-err').classList.contains('hidden')), true);
    await page.keyboard.press('Escape');
  });

  test("a delete that fails says why under the match's head", async (t) => {
    // A clip the system will not remove makes the program's own delete fail half-way.
    const stuck = fx.match(KEYS.middle).clips[0].file;
    if (spawnSync('chattr', ['+i', stuck]).status !== 0) return t.skip('no file here can be made undeletable');
    try {
      await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
      if (!(await page.locator(`.flm-match[data-key="${KEYS.middle}"]`).count())) await page.click(`[data-flm-expand="${KEYS.middle}"]`);
      await page.click(`.flm-match[data-key="${KEYS.middle}"] [data-menu]`);
      await page.click('.flm-menu [data-confirm]');
      await page.click(`[data-delete="${KEYS.middle}"]`);
      const said = `.flm-match[data-key="${KEYS.middle}"] .flm-mh + p`;
      await page.waitForSelector(said);
      assert.match(await text(page, said), /^Could not delete this match's film: (Operation not permitted|Permission denied)$/);
      // Drawn where the user looks, under the head with the match's buttons, and not covered.
      const seen = await page.evaluate((s) => {
        const p = document.querySelector(s);
        p.scrollIntoView({ block: 'center' });
        const r = p.getBoundingClientRect();
        const buttons = p.previousElementSibling.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + Math.min(20, r.width / 2), r.top + r.height / 2);
        return { hit: p.contains(at), below: r.top >= buttons.bottom - 1, width: r.width };
      }, said);
      assert.deepEqual([seen.hit, seen.below], [true, true], JSON.stringify(seen));
      if (process.env.BRENX_UI_SHOTS) await page.screenshot({ path: join(process.env.BRENX_UI_SHOTS, 'film-delete-failed.png') });
    } finally {
      spawnSync('chattr', ['-i', stuck]);
    }
  });

  // The settings asked for when the window gains focus, held back by the test until a click of the
  // switch is made, stored and shown by the reply asked after it. The late reply carries a marker
  // that the page paints with it (the other value of that reply), so the test knows when it is
  // painted.
  const lateSettings = [
    { control: "Film's switch", cmd: 'film_settings', set: 'film_set_analysis', sw: '#film-switch', key: 'analysis', sign: 'keepRaw',
      signSeen: (v) => document.querySelector('#film-keep-switch').getAttribute('aria-checked') === String(v) },
    { control: 'the focus switch', cmd: 'focus_settings', set: 'set_focus_overlay', sw: '#focus-switch', key: 'on', sign: 'film',
      signSeen: (v) => document.querySelector('#focus-row').classList.contains('dimmed') === !v },
  ];
  for (const row of lateSettings) {
    test(`a reply asked for before a click of ${row.control} does not undo it`, async () => {
      await page.click('#nav [data-pane="settings"]');
      const was = (await app.invoke(row.cmd))[row.key];
      await page.waitForFunction(([s, v]) => document.querySelector(s).getAttribute('aria-checked') === String(v), [row.sw, was]);
      const held = [];
      let changed = false;
      await page.route(`**/ipc/${row.cmd}`, async (r) => {
        const late = !changed;
        const response = await r.fetch();
        const body = await response.json();
        if (!late) return r.fulfill({ response, json: body });
        body[row.sign] = !body[row.sign];
        held.push(() => r.fulfill({ response, json: body }).then(() => body[row.sign]));
      });
      try {
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await waitFor(() => held.length > 0, 10000, `the ${row.cmd} request held`);
        changed = true;
        await page.click(row.sw);
        await page.waitForFunction(([s, v]) => document.querySelector(s).getAttribute('aria-checked') === String(v), [row.sw, !was]);
        assert.equal((await app.invoke(row.cmd))[row.key], !was);
        const sign = await held.shift()();
        await page.waitForFunction(row.signSeen, sign);
        assert.equal(await page.getAttribute(row.sw, 'aria-checked'), String(!was), `${row.control} after the late reply`);
      } finally {
        await page.unroute(`**/ipc/${row.cmd}`);
        for (const answer of held.splice(0)) await answer().catch(() => {});
        await app.invoke(row.set, { on: was });
      }
    });
  }
});
