// The lobby's pure pieces and the shared tables, imported from the shipped modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  lobbyOrder, lobbyCardNote, popoutNote, agentsView, phaseOf, phaseRow, agoWords, coalescer,
} from '../../ui/lobby-model.js';
import {
  TIERS, tierName, tierFamily, tierClass, rrCapped, tierIcon, agentName, agentIconUrl, AGENT_NAME, mb, plural, dayKey, dayLabel,
} from '../../ui/library.js';

const NOW = new Date(2026, 5, 10, 12, 0, 0).getTime();

test('lobby order: the player, the player\'s team, the others, each as received', () => {
  const p = (id, team, isYou = false) => ({ id, team, isYou });
  const order = (list) => lobbyOrder(list).map((x) => x.id);
  assert.deepEqual(order([p('e1', 'R'), p('a1', 'B'), p('me', 'B', true), p('e2', 'R'), p('a2', 'B')]),
    ['me', 'a1', 'a2', 'e1', 'e2']);
  // Without the player's team: the player first, the rest as received.
  assert.deepEqual(order([p('x', null), p('me', null, true), p('y', 'R')]), ['me', 'x', 'y']);
  assert.deepEqual(order([p('x', 'R'), p('y', 'B')]), ['x', 'y']);
});

test('card notes name what is missing and what is thin, and only then', () => {
  const plain = [{ known: true, rank: { tier: 5 } }, { rank: { tier: 0 } }];
  assert.equal(lobbyCardNote(plain), "Rank is Riot's. K/D, WR, ACS and HS% are Brenx's own over matches it has stored, so the 1 of 2 Brenx has seen play have them.");
  const odd = [...plain, { rankUnavailable: true, thin: true }];
  assert.match(lobbyCardNote(odd), /have them\. "Not available" means Riot did not answer, not unranked\. Dimmed: under five matches\.$/);
  assert.match(popoutNote(odd), /\(1 of 3 here\); a dash means it has none\. Dimmed: under five matches, a small sample, not form\. "Not available" means Riot did not answer, which is not Unranked\.$/);
  // A rank of tier 0 is Unranked, not missing.
  assert.doesNotMatch(popoutNote(plain), /Not available/);
});

test('the agents card: the map\'s own list, else all maps, and its words', () => {
  const a = (matches) => ({ agent: 'Jett', matches });
  const cases = [
    [{ roster: { you: { agents: [a(8)] } } }, 'Ascent', 'On Ascent \u00b7 competitive', /^Your record on Ascent, most played first \u2014/],
    [{ roster: { you: { agents: [a(3)] } } }, 'Ascent', 'On Ascent \u00b7 competitive', /Rows under five matches there are a small sample/],
    [{ roster: { you: {} }, account: { agents: [a(9)] } }, 'Ascent', 'All maps \u00b7 none on Ascent yet', /^Most played first, not best \u2014/],
    [{ account: { agents: [a(2)] } }, null, 'Most played, competitive', /^Most played first, not best\. Rows under five/],
  ];
  for (const [s, map, sub, note] of cases) {
    const v = agentsView(s, map);
    assert.equal(v.sub, sub);
    assert.match(v.note, note);
  }
  assert.equal(agentsView({}, null).empty, true);
});

test('pop-out phases, with an unknown phase waiting as in the menus', () => {
  assert.equal(phaseOf({ game: false, game_state: 'ingame' }), 'none');
  assert.equal(phaseOf({ game: true }), 'menus');
  assert.equal(phaseOf({ game: true, game_state: 'pregame' }), 'pregame');
  assert.equal(phaseRow('loading').chip, 'In menus');
  assert.deepEqual(['none', 'queue', 'pregame', 'ingame'].map((p) => phaseRow(p).tone), ['idle', 'busy', 'live', 'live']);
});

test('ago words from seconds, milliseconds or a date text', () => {
  const cases = [
    [NOW / 1000 - 30, 'just now'], [NOW - 5 * 60000, '5 min ago'], [new Date(NOW - 3 * 3600000).toISOString(), '3 h ago'],
    [NOW - 30 * 3600000, 'yesterday'], [NOW - 4 * 86400000, '4 days ago'], ['soon', ''], [null, ''],
  ];
  for (const [t, want] of cases) assert.equal(agoWords(t, NOW), want, String(t));
});

test('drag messages: one in flight, the newest move wins, the first and last are kept', async () => {
  const sent = [];
  let inFlight = 0;
  let most = 0;
  const send = coalescer(async (m) => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    sent.push(m);
    await new Promise((r) => setTimeout(r, 5));
    inFlight -= 1;
  });
  send({ begin: true, dx: 0, dy: 0, done: false });
  for (let i = 1; i <= 20; i++) send({ begin: false, dx: i, dy: i, done: false });
  send({ begin: false, dx: 20, dy: 20, done: true });
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(most, 1);
  assert.deepEqual(sent.map((m) => [m.begin, m.dx, m.done]), [[true, 0, false], [false, 20, true]]);
});

test('tiers, agents and the other shared tables', () => {
  assert.deepEqual([TIERS[0], TIERS[3], TIERS[5], TIERS[21], TIERS[26], TIERS[27], TIERS[1]],
    ['Unranked', 'Iron 1', 'Iron 3', 'Ascendant 1', 'Immortal 3', 'Radiant', undefined]);
  assert.equal(tierName('21'), null);
  assert.deepEqual([tierFamily(2), tierFamily(3), tierFamily(23), tierFamily(24), tierFamily(30), tierFamily('x')],
    ['none', 'iron', 'ascendant', 'immortal', 'radiant', 'none']);
  assert.equal(tierClass(12), 'tier tier-gold');
  assert.deepEqual([rrCapped(23), rrCapped(24), rrCapped(null)], [true, false, false]);
  assert.equal(tierIcon(0), null);
  assert.equal(Object.keys(AGENT_NAME).length, 29);
  assert.equal(agentName('ADD6443A-41BD-E414-F6AD-E58D267F4E95'), 'Jett');
  // Only a real id makes an address.
  assert.equal(agentIconUrl('Jett'), null);
  assert.equal(agentIconUrl('../../x'), null);
  assert.match(agentIconUrl('ADD6443A-41BD-E414-F6AD-E58D267F4E95'), /\/agents\/add6443a-41bd-e414-f6ad-e58d267f4e95\/displayicon\.png$/);
  assert.deepEqual([mb(52428800), mb(150 * 1048576), mb(0)], ['50.0', '150', '0.0']);
  assert.deepEqual([plural(1, 'match', 'matches'), plural(2, 'game')], ['1 match', '2 games']);
  assert.equal(dayKey(NOW), '2026-06-10');
  assert.deepEqual(['2026-06-10', '2026-06-09', '2026-06-06', '2025-12-31'].map((k) => dayLabel(k, NOW)),
    ['Today', 'Yesterday', 'Sat 6 Jun', 'Wed 31 Dec 2025']);
});
