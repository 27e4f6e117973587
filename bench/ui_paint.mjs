// Script time of one paint pass of the main page in headless Chromium with a worst-case
// snapshot: 200 log lines (half of them failures that fold in pairs) and a full lobby.
// The page is served from ui/ by a small stand-in of the bridge that answers only `snapshot`.
//
//   node bench/ui_paint.mjs            (needs tests/ui's packages: cd tests/ui && npm ci)
//
// Prints the mean script time of two cases: a paint whose newest log line is new (the log viewer
// changes, with the layout that following the newest line forces) and an idle paint of an
// unchanged snapshot.
import { openStandIn } from './ui_stand_in.mjs';

// The program's log is a rolling window of 200 lines: the n-th snapshot holds lines n to n + 199
// of one endless log, in which failures come in pairs that fold and other lines are distinct.
function logLine(k) {
  const t = `15:${String(Math.floor(k / 60) % 60).padStart(2, '0')}:${String(k % 60).padStart(2, '0')}`;
  return k % 4 < 2 ? `${t}  Sync pass failed: could not reach pd.eu.a.pvp.net (retrying in ${k}s)`
    : `${t}  Clip saved: highlight ${k} of the match on Ascent`;
}

function worstCase(n) {
  const log = Array.from({ length: 200 }, (_, i) => logLine(n + i));
  const players = Array.from({ length: 10 }, (_, i) => ({
    puuid: `p-${i}`, team: i < 5 ? 'Blue' : 'Red', isYou: i === 0, agentName: 'Jett',
    riotId: `Player ${i}#EUW`, rank: { tier: 18, label: 'Diamond 1', rr: 42 }, kd: 1.2, matches: 140,
  }));
  const recent = Array.from({ length: 20 }, (_, i) => ({
    riotMatchId: `m-${i}`, outcome: i % 3 ? 'win' : 'loss', startedAt: '2026-05-01T18:00:00.000Z',
    durationMs: 2100000, map: 'Ascent', queue: 'competitive', kills: 21, deaths: 14, assists: 5,
  }));
  return {
    status: 'problem', detail: 'Riot services did not answer.', brenx_user: 'ana', riot_id: 'Ace#EUW',
    stored: 1234, remaining: 3, career_games: 800, last_sync: Math.floor(Date.now() / 1000) - 300,
    game_state: 'pregame', game_map: 'Ascent', game_queue: 'competitive', auto_sync: true,
    overlay: true, display_mode: 'fullscreen', api: 'https://brenx.gg', device_name: 'Desk',
    roster: { players, you: { map: 'Ascent', agents: ['Jett'] } },
    account: { profile: { username: 'ana', displayName: 'Ana' }, link: { riotId: 'Ace#EUW' }, recent },
    log,
  };
}

const { page, close } = await openStandIn((cmd) => (cmd === 'snapshot' ? worstCase(0) : undefined));
// The log viewer is drawn with the Advanced section open, its costliest state.
await page.click('#nav [data-pane="settings"]');
await page.click('#set-nav [data-sec="advanced"]');

const snaps = Array.from({ length: 201 }, (_, n) => worstCase(n + 1));
const result = await page.evaluate(async (list) => {
  const { paint } = window.__BRENX_PAGE__;
  // As in the window, the page lays out and draws between two polls, so each paint starts from a
  // clean layout; only the paint call itself is timed.
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const run = async (pick) => {
    paint(pick(0));
    let total = 0;
    for (let i = 1; i < list.length; i++) {
      await frame();
      const t0 = performance.now();
      paint(pick(i));
      total += performance.now() - t0;
    }
    return total / (list.length - 1);
  };
  return { changed: await run((i) => list[i]), idle: await run(() => list[0]) };
}, snaps);
console.log(`script time per paint, new log line: ${result.changed.toFixed(3)} ms`);
console.log(`script time per paint, idle:          ${result.idle.toFixed(3)} ms`);
await close();
