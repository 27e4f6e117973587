// The screens around a match (Dashboard, Match history, Live Match) in headless Chromium against
// the real program: one program and one page for the whole file; the snapshot the page polls and
// the service-backed commands it calls are answered by the test, everything else is the program's.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openProgram, closeProgram, waitFor } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const shots = process.env.BRENX_UI_SHOTS;

export const JETT = 'add6443a-41bd-e414-f6ad-e58d267f4e95';
export const SAGE = '569fdd95-4d10-43ab-ca70-79becc718b46';
const HOUR = 3600000;
const waitForCond = (cond) => waitFor(cond, 10000, String(cond));

async function shot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const shown = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && e.getClientRects().length > 0;
}, sel);

// A match row of the service, newest first from `i` hours ago.
function match(i, over = {}) {
  return {
    riotMatchId: `M-${i}`, startedAt: new Date(Date.now() - (i + 1) * HOUR).toISOString(), durationMs: 35 * 60000,
    outcome: 'win', map: 'Ascent', queue: 'competitive', agentId: JETT, kills: 20, deaths: 10, assists: 5,
    acs: 250, rrEarned: 20, score: '13-9', combatScore: 5500, roundsPlayed: 22, ...over,
  };
}

describe('screens around a match', () => {
  let app;
  let context;
  let page;
  let snap = { status: 'connected', log: [] };
  const calls = [];
  // Per command: a function of the arguments giving the reply, or throwing the error sentence.
  const answers = new Map();
  let disk = [];

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    ({ app, context, page } = await openProgram(program));
    await page.route('**/ipc/*', async (route) => {
      const cmd = new URL(route.request().url()).pathname.split('/').pop();
      if (cmd === 'snapshot') {
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(snap) });
      }
      if (!answers.has(cmd)) return route.continue();
      const args = JSON.parse(route.request().postData() || '{}');
      calls.push([cmd, args]);
      try {
        const reply = await answers.get(cmd)(args);
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply ?? null) });
      } catch (e) {
        return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: String(e) }) });
      }
    });
    // Replay files are the test's too; the page asks for them from its first poll on.
    answers.set('replays_on_disk', () => disk);
    await page.reload();
    await page.waitForFunction(() => window.__BRENX_PAGE__);
  });
  after(() => closeProgram({ app, context }));

  async function paintWith(s) {
    snap = { log: [], status: 'connected', api: app.origin, ...s };
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
  }
  const called = (cmd) => calls.filter(([c]) => c === cmd);

  test('history: record, streaks, remakes and the net RR of the filtered rows', async () => {
    await page.click('#nav [data-pane="history"]');
    const recent = [
      match(0, { outcome: 'win', rrEarned: 18 }),
      match(1, { outcome: 'remake', rrEarned: undefined }),
      match(2, { outcome: 'win', rrEarned: 22, agentId: SAGE, map: 'Bind' }),
      match(3, { outcome: 'loss', rrEarned: -15 }),
      match(4, { outcome: 'draw', rrEarned: 0 }),
    ];
    await paintWith({ account: { recent, rank: { tier: 21, rr: 63 } } });
    assert.equal(await text(page, '#mh-count'), '5 matches synced');
    assert.equal(await text(page, '.mh-rec .mh-sum-t'), '5 matches');
    assert.equal(await text(page, '.mh-rec-big'), '2W 1L 1D');
    assert.equal(await text(page, '.mh-rec-pct'), '67% win');
    assert.deepEqual(await texts(page, '.mh-pill'), ['W', '\u2013', 'W', 'L', 'D']);
    assert.equal(await text(page, '.mh-streak'), '2 wins in a row \u00b7 1 remake not counted');
    assert.equal(await text(page, '.mh-net-v'), '+25over 4 ranked matches');
    assert.equal(await page.getAttribute('.spark', 'aria-label'), 'Net RR over time, ending at +25');
    assert.equal(await text(page, '.mh-rank-rr'), '63 / 100 RR');
    assert.equal(await page.getAttribute('.mh-rank .bar', 'aria-label'), '63 of 100 RR in Ascendant 1');
    assert.deepEqual(await texts(page, '#mh-f-result option'), ['All results', 'Wins', 'Losses', 'Draws', 'Remakes']);
    // A filter narrows both the summary and the list, and shows its chip.
    await page.selectOption('#mh-f-agent', SAGE);
    assert.equal(await page.locator('#mh-list .mh-row').count(), 1);
    assert.deepEqual(await texts(page, '#mh-chips button'), ['Sage \u00d7']);
    assert.equal(await page.getAttribute('#mh-chips button', 'aria-label'), 'Remove filter: Sage');
    await page.selectOption('#mh-f-result', 'loss');
    assert.equal(await text(page, '#mh-empty-t'), 'No matches for these filters.');
    assert.deepEqual(await texts(page, '#mh-chips button'), ['Sage \u00d7', 'Loss \u00d7', 'Clear all']);
    await page.click('#mh-chips .link');
    assert.equal(await page.locator('#mh-list .mh-row').count(), 5);
    await shot(page, 'history');
  });

  test('history: "Last 20" only for exactly twenty rows, the default range and no filter', async () => {
    const recent = Array.from({ length: 25 }, (_, i) => match(i));
    await paintWith({ account: { recent } });
    assert.equal(await text(page, '.mh-rec .mh-sum-t'), 'Last 20');
    await page.selectOption('#mh-f-range', 'all');
    assert.equal(await text(page, '.mh-rec .mh-sum-t'), '25 matches');
    await page.selectOption('#mh-f-range', 'last20');
  });

  test('history: a report with hidden names, the round strip and a failed load', async () => {
    const report = {
      viewer: { puuid: 'me', teamId: 'Blue' },
      teams: [
        { teamId: 'Red', outcome: 'loss', roundsWon: 11, players: [
          { puuid: 'x1', agentId: SAGE, gameName: 'Zed', tagLine: 'EUW', acs: 300, kills: 20, deaths: 15, assists: 3 },
          { puuid: 'x2', gameName: 'Mo', tagLine: 'NA1', acs: 150 },
        ] },
        { teamId: 'Blue', outcome: 'win', roundsWon: 13, players: [
          { puuid: 'me', agentId: JETT, gameName: 'Ace', tagLine: 'EUW', acs: 280, kills: 22, deaths: 12, assists: 4,
            hsPct: 0.31, adr: 160, clutchesWon: 2, matchMvp: true, competitiveTier: 21 },
          { puuid: 'y1', gameName: 'Bea', tagLine: 'X', acs: 100 },
        ] },
      ],
      rounds: Array.from({ length: 26 }, (_, n) => ({ n, winner: n % 2 ? 'Blue' : 'Red', result: n === 25 ? 'surrender' : 'elim' })),
    };
    answers.set('match_detail', ({ matchId }) => {
      if (matchId === 'M-1') throw 'The service is down';
      return { match: report };
    });
    const recent = [match(0), match(1), match(2, { riotMatchId: undefined, id: 'old-2' })];
    await paintWith({ account: { recent }, hide_history_names: true });
    await page.click('#mh-list .mh-row[data-key="M-0"]');
    await page.waitForSelector('.mh-report');
    assert.equal(await page.getAttribute('#mh-list .mh-row[data-key="M-0"]', 'aria-expanded'), 'true');
    assert.deepEqual(called('match_detail').at(-1), ['match_detail', { matchId: 'M-0' }]);
    assert.match(await text(page, '.mh-d-meta'), /35 min \u00b7 Competitive \u00b7 ended by surrender$/);
    // Names hidden: agents (or numbered players) everywhere, "You" on the viewer, no tag at all.
    assert.deepEqual(await texts(page, '.mh-board .mh-pn'), ['Jett', 'Player 2', 'Sage', 'Opponent 2']);
    assert.equal(await page.locator('.mh-board .mh-tag').count(), 0);
    assert.equal(await page.evaluate(() => document.querySelector('.mh-sb-h b').textContent), 'Your team');
    assert.deepEqual(await texts(page, '.mh-board tr.me .chip'), ['You', 'Match MVP']);
    assert.deepEqual(await texts(page, '.mh-facts .mh-fig-l'), ['HS%', 'ADR', 'Clutches won']);
    assert.equal(await text(page, '.mh-rounds-h span'), '12 won \u00b7 13 lost');
    // Half-time marks after rounds 12 and 24 only.
    const marks = await page.evaluate(() => [...document.querySelector('.mh-rounds').children]
      .map((c, i, all) => (c.classList.contains('mh-half') ? all[i - 1].title : null)).filter(Boolean));
    assert.deepEqual(marks, ['Round 12: won (elimination)', 'Round 24: won (elimination)']);
    await shot(page, 'history-report');

    // Names shown again: game name and tag.
    await paintWith({ account: { recent }, hide_history_names: false });
    assert.deepEqual(await texts(page, '.mh-board .mh-pn'), ['Ace#EUW', 'Bea#X', 'Zed#EUW', 'Mo#NA1']);

    // One expanded row at a time; a failing report says so with "Try again"; an old row without a
    // Riot id asks nothing.
    await page.click('#mh-list .mh-row[data-key="M-1"]');
    await page.waitForSelector('.mh-d-err');
    assert.equal(await page.getAttribute('#mh-list .mh-row[data-key="M-0"]', 'aria-expanded'), 'false');
    assert.equal(await text(page, '.mh-d-err span'), "Couldn't load this match: The service is down.");
    const asked = called('match_detail').length;
    await page.focus('#mh-list .mh-row[data-key="M-1"]');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.mh-d-err span')?.textContent
      === "Couldn't load this match: this match predates match reports.");
    assert.equal(called('match_detail').length, asked);
    assert.equal(await page.locator('#mh-list .mh-row[data-key="old-2"] .mh-send').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.mh-drawer').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'old-2');
  });

  test('history: sending a replay, the replays banner and its dismissal', async () => {
    let release;
    answers.set('upload_replay_track', () => new Promise((r) => { release = () => r({ players: 10 }); }));
    disk = ['m-0', 'M-3'];
    const recent = [match(0), match(1), match(2), match(3, { hasReplay: true })];
    await paintWith({ account: { recent } });
    assert.equal(await text(page, '#mh-replays-t'), "2 of your last 4 matches don't have replay files on this PC. "
      + "Download them in VALORANT's match history and Brenx will pick them up automatically.");
    assert.equal(await text(page, '#mh-list .mh-row[data-key="M-0"] .mh-send'), 'Send to Brenx');
    assert.equal(await text(page, '#mh-list .mh-row[data-key="M-3"] .mh-send'), 'Resend');
    await page.click('#mh-list .mh-row[data-key="M-0"] .mh-send');
    await page.waitForFunction(() => document.querySelectorAll('#mh-list .mh-send').length === 0);
    assert.deepEqual(called('upload_replay_track').at(-1), ['upload_replay_track', { matchId: 'm-0' }]);
    assert.equal(await page.getAttribute('#mh-list .mh-row[data-key="M-0"] .mh-rep-ic', 'aria-label'), 'Reading the replay on this PC\u2026');
    release();
    await page.waitForFunction(() => document.querySelector('#mh-flash')?.textContent === "Replay sent: 10 players' positions.");
    // Held by the service now, before any snapshot says so.
    assert.equal(await text(page, '#mh-list .mh-row[data-key="M-0"] .mh-send'), 'Resend');

    await page.click('#mh-replays-x');
    assert.equal(await shown(page, '#mh-replays'), false);
    await paintWith({ account: { recent } });
    assert.equal(await shown(page, '#mh-replays'), false);
    // Another set of missing replays brings it back.
    await paintWith({ account: { recent: [match(5), ...recent] } });
    assert.equal(await shown(page, '#mh-replays'), true);

    answers.set('upload_replay_track', () => { throw 'No replay file'; });
    await page.click('#mh-list .mh-row[data-key="M-0"] .mh-send');
    await page.waitForFunction(() => document.querySelector('#mh-flash')?.textContent === 'Could not send that replay: No replay file');
    disk = [];
  });
  // First of the Dashboard's tests: the first-run card goes for good once a link was seen.
  test('dashboard: the first-run card until a link, and the live strip in a match', async () => {
    answers.set('sync_now', () => null);
    await page.click('#nav [data-pane="dashboard"]');
    await paintWith({ account: { recent: [] } });
    assert.equal(await shown(page, '#onboard'), true);
    await page.click('#onboard-check');
    assert.equal(await page.evaluate(() => document.querySelector('#onboard-check').disabled), true);
    await page.waitForFunction(() => !document.querySelector('#onboard-check').disabled, null, { timeout: 5000 });
    assert.ok(called('sync_now').length >= 1);
    await paintWith({ account: { recent: [], link: { riotId: 'Ace#EUW' } } });
    assert.equal(await shown(page, '#onboard'), false);
    // Gone for good once the service held a link.
    await paintWith({ account: { recent: [] } });
    assert.equal(await shown(page, '#onboard'), false);

    const roster = { players: [{ isYou: true, agentId: JETT, team: 'Blue' }] };
    await paintWith({ account: { recent: [] }, game: 'valorant', game_state: 'pregame', game_map: 'Ascent', roster });
    assert.deepEqual([await text(page, '#dash-live-title'), await text(page, '#dash-live-sub')], ['Agent select \u00b7 Ascent', 'Jett']);
    await paintWith({ account: { recent: [] }, game: 'valorant', game_state: 'ingame', game_queue: 'competitive', roster });
    assert.equal(await text(page, '#dash-live-title'), 'Live \u00b7 Competitive');
    await paintWith({ account: { recent: [] }, game_state: 'menus' });
    assert.equal(await shown(page, '#dash-live'), false);
  });

  test('dashboard: last match with the review of it, or "Open on Brenx" for an older review', async () => {
    let coach = { riotMatchId: 'M-1', counts: { strong: 3 }, path: '/review/1' };
    answers.set('coach_summary', () => ({ coach }));
    answers.set('open_brenx', () => null);
    await page.click('#nav [data-pane="dashboard"]');
    const recent = [match(0, { outcome: 'loss', score: '9-13', map: 'Duality' }), match(1)];
    await paintWith({ account: { recent, link: { riotId: 'Ace#EUW' } }, last_sync: 100 });
    await page.waitForFunction(() => document.querySelector('#dl-title')?.textContent === 'Loss 9-13 on Bind');
    assert.equal(await text(page, '#dl-meta'), await page.evaluate(() => document.querySelector('#dl-meta').textContent));
    // The match started an hour ago: today, or yesterday in the first hour after midnight.
    const day = new Date(Date.now() - HOUR).toDateString() === new Date().toDateString() ? 'Today' : 'Yesterday';
    assert.match(await text(page, '#dl-meta'), new RegExp(`^Competitive \u00b7 Jett \u00b7 ${day} `));
    assert.equal(await shown(page, '#dl-coach'), false);
    assert.equal(await shown(page, '#dl-review'), false);
    assert.equal(await shown(page, '#dl-open'), true);
    await page.click('#dl-open');
    await page.waitForFunction(() => true);
    assert.deepEqual(called('open_brenx').at(-1), ['open_brenx', { path: '/?tab=stats&match=M-0' }]);

    // A new sync brings the review of this match: one strong moment, two high-risk ones.
    coach = { riotMatchId: 'M-0', counts: { strong: 1, review: 0, highRisk: 2 }, path: '/review/0' };
    await paintWith({ account: { recent, link: {} }, last_sync: 200 });
    await page.waitForFunction(() => document.querySelector('#dl-coach')?.textContent
      === 'Review ready: 1 strong moment, 2 high-risk');
    assert.deepEqual(await texts(page, '#dl-coach b'), ['1', '2']);
    assert.equal(await shown(page, '#dl-open'), false);
    await page.click('#dl-review');
    await page.waitForFunction(() => true);
    assert.deepEqual(called('open_brenx').at(-1), ['open_brenx', { path: '/review/0' }]);
    await shot(page, 'dashboard');
  });

  test('dashboard: the rank card, its next tier, RR change and sparkline', async () => {
    const rows = (n) => Array.from({ length: 4 }, (_, i) => match(i, { rrEarned: i < n ? [12, -7, 20][i] : undefined }));
    await paintWith({ account: { recent: rows(2), rank: { tier: 21, rr: 63 }, peak: 24 }, stored: 1234 });
    assert.equal(await text(page, '#rk-name'), 'Ascendant 1');
    assert.equal(await text(page, '#rk-rr'), '63 / 100 RR');
    assert.equal(await text(page, '#rk-next'), '37 RR to Ascendant 2');
    assert.equal(await page.evaluate(() => document.querySelector('#rk-bar .bar-fill').style.width), '63%');
    assert.equal(await page.getAttribute('#rk-bar', 'aria-label'), '63 of 100 RR in Ascendant 1');
    assert.equal(await text(page, '#rk-delta'), '+12');
    assert.equal(await page.getAttribute('#rk-delta', 'title'), '+12 RR in your last ranked match');
    assert.equal(await shown(page, '#rk-spark'), false);
    assert.equal(await text(page, '#rk-peak'), 'Immortal 1');
    assert.equal(await text(page, '#rk-stored'), '1,234');
    await paintWith({ account: { recent: rows(3), rank: { tier: 27, rr: 412 } } });
    assert.equal(await text(page, '#rk-rr'), '412 RR');
    assert.equal(await shown(page, '#rk-bar'), false);
    assert.equal(await text(page, '#rk-next'), '');
    assert.equal(await text(page, '#rk-spark > span:last-child'), 'Net RR over your last 3 ranked matches');
    await paintWith({ account: { recent: [] }, tier: 0 });
    assert.equal(await shown(page, '#rk-empty'), true);
  });

  test('dashboard: replay sends from the card and the rows, one at a time', async () => {
    let release;
    answers.set('upload_replay_track', () => new Promise((r) => { release = () => r({ players: 0 }); }));
    disk = ['m-7', 'm-8'];
    const recent = [match(7), match(8), match(9)];
    await paintWith({ account: { recent, link: {} } });
    await page.waitForFunction(() => document.querySelector('#dl-send')?.textContent === 'Send replay'
      && !document.querySelector('#dl-send').disabled);
    const before = called('upload_replay_track').length;
    await page.click('#dl-send');
    assert.equal(await text(page, '#dl-send'), 'Reading replay\u2026');
    // A row's send while the card's runs does nothing.
    await page.click('#dr-list .mh-row[data-key="M-8"] .mh-send');
    assert.equal(called('upload_replay_track').length, before + 1);
    assert.equal(await page.evaluate(() => document.querySelector('#nav .nav-btn.on').dataset.pane), 'dashboard');
    release();
    await page.waitForFunction(() => document.querySelector('#dl-send').textContent === 'Sent');
    // Three seconds later the card follows the state: the service holds it now.
    await page.waitForFunction(() => document.querySelector('#dl-send').textContent === 'Resend replay', null, { timeout: 5000 });
    disk = [];
  });

  test('dashboard: at 700 px the last match and recent matches span both columns', async () => {
    await paintWith({ account: { recent: [match(0), match(1)], rank: { tier: 12, rr: 10 }, link: {} } });
    const box = (sel) => page.evaluate((q) => {
      const r = document.querySelector(q).getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), bottom: Math.round(r.bottom) };
    }, sel);
    // The page is laid out by its own width: 700 px of page inside a wider window.
    await page.evaluate(() => { document.querySelector('#dash').style.maxWidth = '700px'; });
    const [grid, last, rank, side, recent] = await Promise.all(['.dash-grid', '#dash-last', '#dash-rank', '#dash-side',
      '#dash-recent-card'].map(box));
    assert.equal(last.w, grid.w);
    assert.equal(recent.w, grid.w);
    assert.ok(rank.w < grid.w / 2 + 1 && side.x > rank.x, JSON.stringify({ rank, side }));
    assert.ok(recent.y >= Math.max(rank.bottom, side.bottom), JSON.stringify({ recent, rank, side }));
    await shot(page, 'dashboard-700');
    await page.evaluate(() => { document.querySelector('#dash').style.maxWidth = ''; });
    const wide = await Promise.all(['#dash-last', '#dash-rank'].map(box));
    assert.equal(wide[0].y, wide[1].y);
  });

  test('dashboard: recent rows stay put across equal polls; a row opens in history, widening its range', async () => {
    const recent = [match(0), match(30), match(31), match(32), match(33)];
    await paintWith({ account: { recent, link: {} } });
    await page.evaluate(() => { window.firstRow = document.querySelector('#dr-list .mh-row'); });
    await paintWith({ account: { recent, link: {} } });
    assert.equal(await page.evaluate(() => document.querySelector('#dr-list .mh-row') === window.firstRow), true);
    // Yesterday's match is hidden by "Today" in history; opening it from here shows everything.
    await page.click('#nav [data-pane="history"]');
    await page.selectOption('#mh-f-range', 'today');
    await page.click('#nav [data-pane="dashboard"]');
    await page.click('#dr-list .mh-row[data-key="M-30"]');
    await page.waitForFunction(() => document.querySelector('#mh-list .mh-row[data-key="M-30"]')?.getAttribute('aria-expanded') === 'true');
    assert.equal(await page.inputValue('#mh-f-range'), 'all');
    await page.waitForFunction(() => document.activeElement?.dataset?.key === 'M-30');
  });
  test('live: the banner follows the game, and a finished match shows as complete', async () => {
    await page.click('#nav [data-pane="live"]');
    const cases = [
      [{ game_state: 'pregame', game_map: 'Ascent', game_queue: 'competitive' }, 'live', 'Agent select \u00b7 Ascent',
        'Competitive \u00b7 the lobby is below'],
      [{ game_state: 'queue', game_queue: 'unrated' }, 'wait', 'In queue', 'Unrated. Your match shows here as it starts.'],
      [{ game_state: 'queue' }, 'wait', 'In queue', 'Your match shows here as it starts.'],
      [{ game_state: 'menus' }, 'ok', 'VALORANT is open', 'Your next match shows here as it starts.'],
      [{}, 'idle', "VALORANT isn't running", 'Start it and Brenx picks up your next match.'],
    ];
    for (const [game, tone, title, line] of cases) {
      await paintWith({ account: { recent: [] }, ...game });
      assert.deepEqual([await page.getAttribute('#lv-banner', 'data-tone'), await text(page, '#lv-title'),
        await text(page, '#lv-line')], [tone, title, line], JSON.stringify(game));
    }
    // Ten minutes after the match ended, with the game closed.
    const just = match(0, { startedAt: new Date(Date.now() - 45 * 60000).toISOString(), durationMs: 35 * 60000,
      kills: 21, deaths: 14, assists: 6, acs: 244, rrEarned: -16, outcome: 'loss' });
    await paintWith({ account: { recent: [just] } });
    assert.equal(await page.getAttribute('#live', 'data-state'), 'postmatch');
    assert.equal(await text(page, '#lv-title'), "VALORANT isn't running");
    assert.equal(await shown(page, '#last-done'), true);
    assert.deepEqual([await text(page, '#last-verdict'), await text(page, '#last-kda'), await text(page, '#last-acs'),
      await text(page, '#last-rr')], ['Defeat', '21 / 14 / 6', '244', '\u221216']);
    // One clip of this match: counted, and no montage for one.
    const library = (clips) => () => ({ clips, bytes: 0, cap_bytes: 5368709120, auto_clip: true, sensitivity: 'standard' });
    answers.set('clips_list', library([{ match_id: 'M-0', file: 'a.mp4' }]));
    await page.evaluate(() => window.__BRENX_PAGE__.loadClips());
    assert.equal(await text(page, '#last-clips'), '1');
    assert.equal(await shown(page, '#lm-montage'), false);
    answers.set('clips_list', library([]));
    await page.evaluate(() => window.__BRENX_PAGE__.loadClips());
    assert.equal(await text(page, '#last-noclips'),
      'No highlights from this match. Press F8 in a match to save the last 20 seconds yourself.');
    await shot(page, 'live-postmatch');
  });

  test('live: recording status, free space and the hero in a match', async () => {
    let cap = { recording: false, free_bytes: 2.9 * 1073741824 };
    answers.set('capture_status', () => cap);
    const ingame = { game: true, game_state: 'ingame', game_map: 'Ascent', game_queue: 'competitive',
      game_since: Math.floor(Date.now() / 1000) - 125, account: { recent: [] },
      roster: { players: [{ isYou: true, team: 'Blue', agentId: JETT, riotId: 'Ace#EUW', rank: { tier: 12 } }] } };
    await paintWith(ingame);
    const flag = async () => [await page.evaluate(() => document.querySelector('#lv-clip').classList.contains('off')),
      await text(page, '#lv-clip-t'),
      await page.evaluate(() => !document.querySelector('#lv-free').classList.contains('hidden')), await text(page, '#lv-rec-t'), await text(page, '#lv-rec-k')];
    assert.deepEqual(await flag(), [true, 'Only 2.9 GB free: not enough to record a match', false, 'Paused', 'Only 2.9 GB free']);
    assert.equal(await text(page, '#lv-map'), 'Ascent');
    assert.equal(await text(page, '#lv-what'), 'Competitive \u00b7 Jett');
    await page.waitForFunction(() => /^2:0\d$/.test(document.querySelector('#lv-time').textContent));
    assert.equal(await shown(page, '#lv-banner'), false);

    cap = { recording: true, seconds: 190, speed: 0.9, bytes: 52428800, free_bytes: 150 * 1073741824 };
    await paintWith(ingame);
    assert.deepEqual(await flag(), [false, 'Auto-clipping on', true, 'Recording', 'Falling behind: frames are being dropped']);
    assert.equal(await text(page, '#lv-free'), '150 GB free');
    assert.equal(await text(page, '#diag-rec'), 'Recording \u00b7 3 min \u00b7 50.0 MB \u00b7 150 GB free');
    cap = { recording: true, seconds: 190, speed: 1, free_bytes: 12.34 * 1073741824 };
    await paintWith(ingame);
    assert.equal(await text(page, '#lv-rec-k'), '3 min so far \u00b7 highlights are cut after the match');
    assert.equal(await text(page, '#lv-free'), '12.3 GB free');
    await shot(page, 'live-ingame');
    answers.delete('capture_status');
  });

  test('live: the form strip marks remakes and unknown results', async () => {
    const recent = [match(0, { outcome: 'remake' }), match(1, { outcome: undefined, won: undefined }), match(2),
      match(3, { queue: 'unrated' }), match(4, { outcome: 'loss', kills: 10 })];
    await paintWith({ account: { recent } });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#fs-pips .pip')]
      .map((p) => [p.firstChild.textContent, p.className])), [['\u2013', 'pip res-remake'], ['?', 'pip res-none'],
      ['W', 'pip res-win'], ['L', 'pip res-loss']]);
    assert.equal(await page.getAttribute('#fs-pips .pip:nth-child(3)', 'aria-label'), 'Win: Ascent \u00b7 Jett \u00b7 13-9 \u00b7 +20 RR');
    assert.equal(await text(page, '#fs-sum'), '1.75 K/D over the last 4 \u00b7 50% win rate');
  });

  test('live: the lobby in order, with teams, ranks that are not alike and a failed follow', async () => {
    answers.set('follow_player', ({ username }) => { throw `You can't follow ${username} right now.`; });
    await page.click('#nav [data-pane="live"]');
    const p = (over) => ({ team: 'Red', riotId: 'X#1', agentId: SAGE, rank: { tier: 15, rr: 40 }, rankFrom: 'riot', ...over });
    const roster = { players: [
      p({ riotId: 'Foe#1', team: 'Red', rank: { tier: 0 } }),
      p({ riotId: 'Pal#2', team: 'Blue', brenx: { username: 'pal' }, known: true, kd: 1.234, winRate: 0.5, hsPct: 0.216,
        matches: 31 }),
      p({ riotId: null, hidden: true, team: 'Red', rank: null, rankFrom: null }),
      p({ riotId: 'Ace#EUW', team: 'Blue', isYou: true, agentId: null, brenx: { username: 'ana' }, rankFrom: 'brenx' }),
      p({ riotId: null, team: 'Blue', thin: true, known: true }),
    ] };
    await paintWith({ game: true, game_state: 'pregame', roster, account: { recent: [] } });
    const rows = await page.evaluate(() => [...document.querySelectorAll('#roster-body tr')].map((tr) => tr.className === 'lb-head'
      ? `# ${tr.textContent}` : `${tr.className} | ${[...tr.children].map((td) => td.textContent).join(' | ')}`));
    assert.deepEqual(rows, [
      '# Your team \u00b7 3',
      'lb-row ally me | Ace#EUWyou | picking | Platinum 140 RR | \u2014 | \u2014 | \u2014 | \u2014',
      'lb-row ally | Pal#2palFollow | Sage | Platinum 140 RR | 1.23 | 50% | 22% | 31',
      'lb-row ally thin | Unknown player | Sage | Platinum 140 RR | \u2014 | \u2014 | \u2014 | \u2014',
      '# Enemy team \u00b7 2',
      'lb-row enemy | Foe#1 | Sage | Unranked | \u2014 | \u2014 | \u2014 | \u2014',
      'lb-row enemy | Hidden | Sage | Not available | \u2014 | \u2014 | \u2014 | \u2014',
    ]);
    assert.equal(await text(page, '#roster-count'), '5 players');
    assert.equal(await text(page, '#roster-prov'), 'Ranks: 3 from Riot for this act, 1 from matches Brenx holds (the tier Riot '
      + 'stamped on them), 1 not available, which is not the same as Unranked. K/D, win %, HS % and matches exist only for '
      + 'players Brenx has seen play (2 here); a dash means it has none. A dimmed row is under five matches: a small sample, not form.');
    await page.click('#roster-body [data-follow="pal"]');
    await page.waitForFunction(() => document.querySelector('[data-follow="pal"]').textContent === 'Could not follow');
    assert.equal(await page.getAttribute('[data-follow="pal"]', 'title'), "You can't follow pal right now.");
    assert.equal(await page.evaluate(() => document.querySelector('[data-follow="pal"]').disabled), true);
    await shot(page, 'live-lobby');

    // Without the player's team: no team rows, every bar an ally's.
    const open = { players: roster.players.map((x) => ({ ...x, team: null })) };
    await paintWith({ game: true, game_state: 'pregame', roster: open, account: { recent: [] } });
    assert.equal(await page.locator('#roster-body .lb-head').count(), 0);
    assert.equal(await page.locator('#roster-body .lb-row.enemy').count(), 0);
  });

  test('live: a follow keeps its state when the lobby is rebuilt, also while it is in flight', async () => {
    let release;
    const answered = new Promise((r) => { release = r; });
    answers.set('follow_player', async () => { await answered; return null; });
    await page.click('#nav [data-pane="live"]');
    // Another player than the one whose follow failed above: a follow's state lasts the page's life.
    const kit = (kd) => ({ puuid: 'k', team: 'Blue', riotId: 'Kit#3', agentId: SAGE, brenx: { username: 'kit' }, known: true, kd });
    const me = { puuid: 'me', team: 'Blue', isYou: true, riotId: 'Ace#EUW', agentId: JETT };
    const paintKd = (kd) => paintWith({ game: true, game_state: 'pregame', roster: { players: [me, kit(kd)] }, account: { recent: [] } });
    const button = () => page.evaluate(() => {
      const b = document.querySelector('[data-follow="kit"]');
      return [b.textContent, b.disabled];
    });
    await paintKd(1);
    await page.click('#roster-body [data-follow="kit"]');
    assert.deepEqual(await button(), ['Following...', true]);
    // The row is rebuilt (a player's figures changed) while the request runs, and again after.
    await paintKd(1.5);
    assert.deepEqual(await button(), ['Following...', true]);
    release();
    await page.waitForFunction(() => document.querySelector('[data-follow="kit"]').textContent === 'Following');
    await paintKd(2);
    assert.deepEqual(await button(), ['Following', true]);
    assert.equal(called('follow_player').filter(([, a]) => a.username === 'kit').length, 1);
  });

  // An overlay window's page, its snapshot written by the test and its window commands recorded.
  async function openOverlay(cardName, state) {
    const o = await context.newPage();
    await o.setViewportSize({ width: 900, height: 700 });
    await o.setExtraHTTPHeaders({ 'X-Brenx-Token': app.token });
    const log = { fit: [], move: [], inFlight: 0, maxInFlight: 0, dismiss: 0 };
    await o.route('**/ipc/*', async (route) => {
      const cmd = new URL(route.request().url()).pathname.split('/').pop();
      const args = JSON.parse(route.request().postData() || '{}');
      const ok = (v) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(v) });
      if (cmd === 'snapshot') return ok(state.snap);
      if (cmd === 'overlay_fit') { log.fit.push(args); return ok(null); }
      if (cmd === 'overlay_dismiss') { log.dismiss += 1; return ok(null); }
      if (cmd === 'overlay_move') {
        log.inFlight += 1;
        log.maxInFlight = Math.max(log.maxInFlight, log.inFlight);
        log.move.push(args);
        await new Promise((r) => setTimeout(r, 120));
        log.inFlight -= 1;
        return ok(null);
      }
      return route.continue();
    });
    await o.goto(`${app.origin}/overlay.html${cardName ? `?card=${cardName}` : ''}`);
    await o.waitForFunction(() => window.__BRENX_OVERLAY__);
    return { page: o, log };
  }

  const lobby = () => ({ players: [
    { puuid: 'a', team: 'Blue', riotId: 'Pal#2', agentId: SAGE, rank: { tier: 15, rr: 40 }, known: true, kd: 1.5, winRate: 0.55,
      avgAcs: 231.4, hsPct: 0.2, brenx: { username: 'pal' } },
    { puuid: 'b', team: 'Blue', riotId: null, hidden: true, rankUnavailable: true, thin: true, known: true },
    { puuid: 'me', team: 'Blue', isYou: true, riotId: 'Ace#EUW', agentId: JETT, rank: { tier: 0 } },
  ], you: { map: 'Ascent', agents: [] } });

  test('overlay: the full-screen layer shows only the toast; the lobby card draws agent select and fits its window', async () => {
    const state = { snap: { game: true, game_state: 'pregame', roster: lobby(), toast: 'Clip saved' } };
    const layer = await openOverlay('', state);
    await layer.page.waitForFunction(() => !document.querySelector('#toast').classList.contains('hidden'));
    assert.equal(await text(layer.page, '#toast-t'), 'Clip saved');
    for (const c of ['lobby', 'agents', 'focus']) assert.equal(await shown(layer.page, `#card-${c}`), false);
    state.snap = { ...state.snap, toast: null };
    await layer.page.waitForFunction(() => document.querySelector('#toast').classList.contains('hidden'));
    await layer.page.close();

    const win = await openOverlay('lobby', state);
    const o = win.page;
    await o.waitForFunction(() => !document.querySelector('#card-lobby').classList.contains('hidden'));
    const rows = await o.evaluate(() => [...document.querySelectorAll('#lobby-rows tr')].map((tr) => [tr.className,
      [...tr.children].map((td) => td.textContent).join(' | ')]));
    assert.deepEqual(rows, [
      ['sec', 'Your team \u00b7 3'],
      ['row ally me', 'Ace#EUWYouJett | Unranked | \u2014 | \u2014 | \u2014 | \u2014'],
      ['row ally', 'Pal#2@palSage | Platinum 140 RR | 1.50 | 55% | 231 | 20%'],
      ['row ally thin', 'HiddenPicking\u2026 | Not available | \u2014 | \u2014 | \u2014 | \u2014'],
    ]);
    assert.equal(await text(o, '#lobby-note'), "Rank is Riot's. K/D, WR, ACS and HS% are Brenx's own over matches it has "
      + 'stored, so the 2 of 3 Brenx has seen play have them. "Not available" means Riot did not answer, not unranked. '
      + 'Dimmed: under five matches.');
    // The card's size once its fonts are in is the last size asked for.
    await o.evaluate(() => document.fonts.ready.then(() => true));
    const measure = () => o.evaluate(() => {
      const r = document.querySelector('#card-lobby').getBoundingClientRect();
      return { width: Math.ceil(r.width), height: Math.ceil(r.height) };
    });
    await waitForCond(async () => JSON.stringify(win.log.fit.at(-1)) === JSON.stringify(await measure()));
    assert.equal(win.log.fit.at(-1).width, 720);
    const fits = win.log.fit.length;
    await o.waitForTimeout(900);
    assert.equal(win.log.fit.length, fits, 'an unchanged card asks for no new size');

    // A drag: one message in flight at a time, ending with the final offset marked done.
    const head = await o.evaluate(() => {
      const r = document.querySelector('#card-lobby .oc-h').getBoundingClientRect();
      return { x: r.x + 60, y: r.y + 12 };
    });
    await o.mouse.move(head.x, head.y);
    await o.mouse.down();
    for (let i = 1; i <= 12; i++) await o.mouse.move(head.x + i * 5, head.y + i * 3);
    await o.mouse.up();
    await waitForCond(() => win.log.move.at(-1)?.done === true && win.log.inFlight === 0);
    assert.deepEqual(win.log.move[0], { begin: true, dx: 0, dy: 0, done: false });
    assert.deepEqual(win.log.move.at(-1), { begin: false, dx: 60, dy: 36, done: true });
    assert.equal(win.log.maxInFlight, 1);
    assert.ok(win.log.move.length < 14, `coalesced: ${win.log.move.length} messages`);
    await o.click('#card-lobby [data-dismiss]');
    await waitForCond(() => win.log.dismiss === 1);

    // In the match the card is gone, whatever the roster holds.
    state.snap = { ...state.snap, game_state: 'ingame' };
    await o.waitForFunction(() => document.querySelector('#card-lobby').classList.contains('hidden'));
    await o.close();
  });

  test('overlay: the agents card lists the map or all maps, most played first', async () => {
    const agents = [{ agentId: JETT, agent: 'Jett', matches: 12, winRate: 0.58, kd: 1.21, acs: 240 },
      { agentId: SAGE, agent: 'Sage', matches: 3, winRate: 1, kd: null, acs: null }];
    const state = { snap: { game: true, game_state: 'pregame', roster: lobby(), account: { agents } } };
    const { page: o } = await openOverlay('agents', state);
    await o.waitForFunction(() => !document.querySelector('#card-agents').classList.contains('hidden'));
    assert.equal(await text(o, '#agents-sub'), 'All maps \u00b7 none on Ascent yet');
    assert.deepEqual(await texts(o, '#agents-rows .agn'), ['Jett12 matches', 'Sage3 matches']);
    assert.deepEqual(await o.evaluate(() => [...document.querySelectorAll('#agents-rows .agrow')]
      .map((r) => r.querySelector('.agfig')).map((e) => [e.firstChild.textContent, e.classList.contains('pos')])), [['58%', true], ['100%', false]]);
    assert.equal(await text(o, '#agents-note'), 'Most played first, not best. Rows under five matches are a small sample, not form.');
    state.snap = { ...state.snap, roster: { ...lobby(), you: { map: 'Ascent', agents: [agents[0]] } }, account: {} };
    await o.waitForFunction(() => document.querySelector('#agents-sub').textContent === 'On Ascent \u00b7 competitive');
    assert.equal(await text(o, '#agents-note'),
      'Your record on Ascent, most played first \u2014 not ranked by win rate, which would put one lucky game on top.');
    state.snap = { ...state.snap, roster: { ...lobby(), you: {} }, account: { agents: [] }, game_map: null };
    await o.waitForFunction(() => document.querySelector('#agents-note').textContent
      === 'No competitive matches synced yet, so there is nothing to go on.');
    await o.close();
  });

  test('overlay: the pop-out waits between games and shows the teams in a match', async () => {
    const state = { snap: { game: true, game_state: 'menus', riot_id: 'Ace#EUW', account: {
      lastMatch: { id: 'L1', startedAt: new Date(Date.now() - 5 * 60000).toISOString(), outcome: 'win', score: '13-7',
        map: 'Ascent', agentId: JETT, queue: 'competitive', kills: 20, deaths: 9, assists: 4, acs: 281, rrEarned: 21 },
      rank: { tier: 21, rr: 63 } } } };
    const { page: o } = await openOverlay('popout', state);
    await o.waitForFunction(() => document.querySelector('.wait h2')?.textContent === 'Waiting for your next match');
    assert.deepEqual([await text(o, '#p-title'), await text(o, '#p-meta'), await text(o, '#p-chip-t')],
      ['Lobby', 'Ace#EUW', 'In menus']);
    assert.equal(await text(o, '.last-h'), 'Last match5 min ago');
    assert.equal(await text(o, '.lms'), 'Ascent \u00b7 Jett \u00b7 Competitive');
    // The "ago" words move on with the minute even when nothing else changes.
    await o.evaluate(() => { const real = Date.now; Date.now = () => real() + 60000; });
    await o.waitForFunction(() => document.querySelector('.last-h').textContent === 'Last match6 min ago');
    await shot(o, 'popout-waiting');

    state.snap = { game: true, game_state: 'pregame', game_map: 'Ascent', game_queue: 'competitive',
      game_since: Math.floor(Date.now() / 1000), roster: lobby() };
    await o.waitForFunction(() => document.querySelectorAll('.team').length === 2);
    assert.deepEqual(await texts(o, '.team-h b'), ['Your team', 'Enemy team']);
    assert.equal(await text(o, '.pwait-e'), '\u23f1Appears when the match loads.');
    assert.deepEqual([await text(o, '#p-title'), await text(o, '#p-meta'), await text(o, '#p-chip-t')],
      ['Ascent', 'Competitive \u00b7 3 players', 'Agent select']);
    assert.equal(await o.evaluate(() => [...document.querySelectorAll('.team .na')].map((e) => e.textContent).join()), 'Not available');
    assert.match(await text(o, '#p-body .oc-note'), /\(2 of 3 here\).*Dimmed: under five matches, a small sample, not form\. "Not available" means Riot did not answer, which is not Unranked\.$/);
    // At the default size all of a full lobby fits without a scrollbar.
    const ten = Array.from({ length: 10 }, (_, i) => ({ puuid: `p${i}`, team: i < 5 ? 'Blue' : 'Red', isYou: i === 0,
      riotId: `Player${i}#TAG`, agentId: JETT, rank: { tier: 12, rr: 50 }, known: true, kd: 1, winRate: 0.5, hsPct: 0.2, matches: 9 }));
    state.snap = { ...state.snap, game_state: 'ingame', roster: { players: ten } };
    await o.setViewportSize({ width: 720, height: 620 });
    await o.waitForFunction(() => document.querySelectorAll('.team tr.row').length === 10);
    assert.equal(await o.evaluate(() => { const b = document.querySelector('.pbody'); return b.scrollHeight <= b.clientHeight; }), true);
    await shot(o, 'popout-match');
    await o.close();
  });
});
