// The Film tab's walk in headless Chromium through the real program, none of its commands
// answered by the test: a Film store written before the start by the program's own writers (two
// read matches, one reviewed by the service, each with its lavfi fight clips and thumbnails in its
// Film folder), the list, a match opened, a fight played until it stops on its note, back to the
// list, and the Dashboard's focus card leading into the fight it names. The program's own window
// shows a stylesheet in place of the main page, so that the link of "Watch it in Film" goes to
// this page as it would to the window the player clicked in.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openMain, waitFor, text, fightClip } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const fixture = process.env.BRENX_FILM_STORE_FIXTURE;
const cache = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');
const DAY = 86_400_000;
const NOW = Date.now();
// The match walked through, reviewed by the service, a newer one whose facts are still on their
// way to it (its review is the one built on this PC), and an older one whose review from the
// service carries no more of each fight than its life, lead and notes (its key's stamp is older
// than the walked match's review, which stays the newest for the focus card).
const KEY = 'Match-20261005-201500';
const NEWER = 'Match-20261006-191000';
const THIN = 'Match-20240101-120000';
const LEAD = 'You fired before your crosshair landed';

// Lost fights on the recording's time line; each clip runs 5 s before the start to 2 s after the
// death, 10 s.
const FIGHTS = [
  { life: 1, startMs: 17000, deathMs: 20000, seenMs: 16500, bullets: [17800, 17900, 18000], hp: 10 },
  { life: 3, startMs: 47000, deathMs: 50000, seenMs: 46400, bullets: [47600], hp: 40 },
];
// A won fight without a clip.
const WON = [{ life: 2, startMs: 30000, endMs: 31500, bullets: [30200, 30300], damage: [{ t: 30400, amount: 30 }] }];

function note(n, tMs, kind, title, body, category) {
  return { n, tMs, tone: 'watch', kind, title, body, category };
}

// The service's review of the match, as it answers it.
const REVIEW = {
  rulesVersion: 1,
  match: {
    matchId: 'a1b2c3d4-0000-4000-8000-000000000001', map: 'Ascent', agent: 'Jett', queue: 'competitive',
    playedAt: new Date(NOW - 2 * DAY).toISOString(), lostFights: 2, bullets: 4, hits: 2, diedWithoutFiring: 0,
  },
  lead: {
    group: 'early_shot', label: LEAD, category: 'timing', count: 2, of: 2, examples: [3, 1], lives: [1, 3],
    why: 'You clicked while your crosshair was still moving.', fix: 'Let the crosshair land, then click.',
  },
  fights: FIGHTS.map((f, i) => ({
    life: f.life, deathMs: f.deathMs, clip: { fromMs: f.startMs - 5000, toMs: f.deathMs + 2000 }, outcome: 'lost',
    lead: 'early_shot', category: 'timing', card: `You fired ${f.bullets.length === 1 ? '1 bullet' : `${f.bullets.length} bullets`} before your crosshair landed`,
    verdict: 'Your first bullets left before the crosshair reached the head.', round: 3 + 6 * i,
    notes: [note(1, f.bullets[0], 'early_shot', LEAD, 'Let the crosshair land on the head, then click.', 'timing'),
      note(2, f.deathMs - 400, 'result', 'Lost the fight', 'The enemy hit you first.', 'aim')],
  })),
};

// The service's review thinned to what it must carry of each fight, and of its won fights what
// the service says of them.
const THIN_REVIEW = {
  rulesVersion: REVIEW.rulesVersion,
  fights: REVIEW.fights.map(({ life, lead, notes }) => ({ life, lead, notes })),
  wonFights: WON.map(({ life, startMs }) => ({ life, startMs, killed: true })),
};

function store(data, key, playedMs, review, won = []) {
  const r = spawnSync(fixture, [], {
    input: JSON.stringify({ data, key, playedMs, clip: fightClip(cache, { seconds: 10 }), fights: FIGHTS, won, review }),
  });
  assert.equal(r.status, 0, String(r.stderr));
}

const film = (page) => page.evaluate(() => window.__BRENX_PAGE__.film());

describe('the Film walk over a store the program keeps, nothing faked', () => {
  let app;
  let context;
  let page;
  const asked = [];

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    assert.ok(fixture, 'BRENX_FILM_STORE_FIXTURE must name the store fixture');
    app = await startProgram(program, { BRENX_UI_MAIN_PAGE: '/tokens.css' }, (data) => {
      // Film analysis on, as "Turn on Film" leaves it.
      mkdirSync(data, { recursive: true });
      writeFileSync(join(data, 'state.json'), JSON.stringify({ aimAnalysis: true }));
      store(data, KEY, NOW - 2 * DAY, REVIEW);
      store(data, NEWER, NOW - DAY, null, WON);
      store(data, THIN, NOW - 3 * DAY, THIN_REVIEW, WON);
    });
    // The focus card is built on the program's own thread shortly after the start.
    await waitFor(async () => (await app.invoke('focus_current')) !== null, 10000, 'the focus card', app.output);
    context = await launchBrowser(app.home);
    context.on('request', (r) => {
      const m = /\/ipc\/([a-z_]+)$/.exec(new URL(r.url()).pathname);
      if (m) asked.push(m[1]);
    });
    ({ page } = await openMain(context, app));
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await page.waitForFunction(() => document.querySelector('#view-signin').classList.contains('hidden'));
  });
  after(async () => {
    await context?.close();
    app?.stop();
  });

  test('the list shows the matches newest first; the reviewed one opens with its number-one fix', async () => {
    for (const name of ['fight-1.mp4', 'fight-1.jpg', 'fight-3.mp4', 'fight-3.jpg', 'film.json'])
      assert.ok(existsSync(join(app.dataDir, 'film', KEY, name)), name);
    await page.click('#nav [data-pane="film"]');
    await page.waitForFunction(() => document.querySelectorAll('#flm-list .flm-match').length === 3);
    const keys = await page.evaluate(() => [...document.querySelectorAll('#flm-list .flm-match')]
      .map((m) => m.dataset.key || m.querySelector('[data-flm-expand]').dataset.flmExpand));
    assert.deepEqual(keys, [NEWER, KEY, THIN]);
    // The newest is open; the reviewed match opens on a click.
    await page.click(`[data-flm-expand="${KEY}"]`);
    const open = `.flm-match[data-key="${KEY}"]`;
    await page.waitForSelector(`${open} .flm-hero`);
    assert.equal(await text(page, `${open} .flm-hero .flm-kick`), 'Your number one fix this match');
    assert.equal(await text(page, `${open} .flm-hero-t`), LEAD);
  });

  test('a fight plays from its window through the media server and stops on its note', async () => {
    await page.click('[data-layout="grid"]');
    await page.click(`.flm-match[data-key="${KEY}"] [data-film-card][data-life="1"]`);
    await page.waitForFunction(() => document.querySelector('.flr-paused:not(.off)')?.textContent === 'Paused on note 1',
      null, { timeout: 30000 });
    const r = (await film(page)).review;
    assert.deepEqual([r.key, r.life, r.onNote, r.paused], [KEY, 1, 1, true]);
    assert.ok(Math.abs(r.now - FIGHTS[0].bullets[0]) < 50, `stopped at ${r.now}`);
    assert.ok(r.win.from < FIGHTS[0].seenMs, `played from ${r.win.from}`);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
    await page.waitForSelector(`.flm-match[data-key="${KEY}"] [data-film-card][data-life="3"]`);
  });

  test('the focus card on the Dashboard leads into the fight it names', async () => {
    await page.click('#nav [data-pane="dashboard"]');
    await page.waitForFunction(() => !document.querySelector('#dash-focus').classList.contains('hidden'));
    assert.equal(await text(page, '#dash-focus .fc-title'), LEAD);
    assert.equal(await text(page, '#dash-focus .fc-sub'), 'From your last match on Ascent');
    await page.click('#dash-focus [data-focus-watch]');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().review?.life === 3, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => document.getElementById('pane-film').classList.contains('on')), true);
    await page.waitForFunction(() => document.querySelector('.flr-paused:not(.off)')?.textContent === 'Paused on note 1',
      null, { timeout: 30000 });
    const r = (await film(page)).review;
    assert.deepEqual([r.key, r.life, r.onNote], [KEY, 3, 1]);
    // The link was taken once, by this page.
    assert.equal(await app.invoke('film_take_link'), null);
  });

  test("a review that carries only each fight's life, lead and notes: cards, won fights and the player keep what this PC read", async () => {
    await page.click('#nav [data-pane="film"]');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
    await page.click('[data-layout="grid"]');
    for (const key of [NEWER, KEY, THIN]) {
      if (!(await page.$(`.flm-match[data-key="${key}"]`))) await page.click(`[data-flm-expand="${key}"]`);
      await page.waitForSelector(`.flm-match[data-key="${key}"] [data-film-card]`);
    }
    // Each card's label, its clock and its number; each won fight's record.
    const shown = (key) => page.evaluate((k) => {
      const m = document.querySelector(`.flm-match[data-key="${k}"]`);
      return {
        cards: [...m.querySelectorAll('[data-film-card]')].map((b) => [b.getAttribute('aria-label'),
          b.querySelector('.flm-card-bl').textContent, b.querySelector('.flm-card-n')?.textContent ?? null]),
        won: [...m.querySelectorAll('.flm-won-rec')].map((w) => [w.querySelector('.flm-won-top').textContent, w.querySelector('.flm-won-f').textContent]),
      };
    }, key);
    const thin = await shown(THIN);
    // As while its review was on its way, the same fights read on this PC (a won fight's line is
    // the service's word that it ended in the kill).
    assert.deepEqual(thin, await shown(NEWER));
    // The deaths' times, those of the full review.
    assert.deepEqual(thin.cards.map((c) => c[1]), ['0:20', '0:50']);
    assert.ok(thin.cards.every(([label]) => /^Fight \d: \S/.test(label)), JSON.stringify(thin.cards));
    assert.deepEqual(thin.cards.map((c) => c[2]), ['3 bullets', '1 bullet']);
    assert.deepEqual(thin.won, [['0:31', '2 bullets0/1/0 pulls30 health lost']]);
    // A won fight without a clip: its tag, time, sentence and figures start at one left edge.
    const edges = await page.evaluate(() => [...document.querySelectorAll('.flm-won-rec')].map((w) => [...w.children].map((row) => {
      const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT, { acceptNode: (n) => (n.textContent.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP) });
      const text = walk.nextNode();
      const range = document.createRange();
      range.selectNodeContents(text);
      return Math.round(range.getBoundingClientRect().left);
    })));
    assert.ok(edges.length >= 2 && edges.every((rows) => rows.length === 4 && rows.every((x) => Math.abs(x - rows[0]) <= 1)), JSON.stringify(edges));

    await page.click(`.flm-match[data-key="${THIN}"] [data-film-card][data-life="1"]`);
    await page.waitForFunction((k) => window.__BRENX_PAGE__.film().review?.key === k, THIN);
    await page.waitForSelector('.flr-result');
    const figures = await page.evaluate(() => [...document.querySelectorAll('.flr-result .flr-fig')]
      .map((f) => [f.querySelector('.flr-fig-l').textContent, f.querySelector('b').textContent]));
    assert.deepEqual(figures, [['Bullets', '3'], ['Trigger pulls', '0'], ['Health at kill', '10']]);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__BRENX_PAGE__.film().view === 'list');
  });

  test('every Film command the walk used was the program\'s own', async () => {
    for (const cmd of ['film_list', 'film_match', 'focus_current', 'focus_open_film', 'film_take_link'])
      assert.ok(asked.includes(cmd), cmd);
  });
});
