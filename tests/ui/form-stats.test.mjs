// Recent-form arithmetic, imported from the shipped module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  outcomeOf, isRanked, summarize, fmtKd, fmtPct, fmtAcs, fmtRecord, delta, recentForm, explain,
} from '../../ui/form-stats.js';

const ranked = (over = {}) => ({ queue: 'competitive', outcome: 'win', kills: 20, deaths: 10, assists: 5,
  combatScore: 5000, roundsPlayed: 20, damage: 3000, shots: 100, headshots: 25, rrEarned: 15, ...over });

test('outcomes and the ranked queue', () => {
  assert.deepEqual([{ outcome: 'draw' }, { won: true }, { won: false }, {}, null, { outcome: 'remake', won: true }]
    .map(outcomeOf), ['draw', 'win', 'loss', null, null, 'remake']);
  assert.ok(isRanked({ queue: 'Competitive' }));
  assert.ok(!isRanked({ queue: 'unrated' }));
  assert.ok(!isRanked({}));
});

test('summarize: draws and remakes, ratios over nothing, round-weighted ACS, hit data only', () => {
  const s = summarize([
    ranked(),
    ranked({ outcome: 'loss', combatScore: 1000, roundsPlayed: 10, shots: 0, headshots: 9 }),
    ranked({ outcome: 'draw', combatScore: undefined, acs: 300, damage: 0, rrEarned: 'x' }),
    ranked({ outcome: 'remake', kills: NaN }),
  ]);
  assert.deepEqual([s.matches, s.wins, s.losses, s.draws, s.remakes, s.decided], [4, 1, 1, 1, 1, 2]);
  assert.equal(s.winRate, 0.5);
  assert.equal(s.kills, 60);
  assert.equal(s.kd, 60 / 40);
  assert.equal(s.kda, 80 / 40);
  // Rounds weigh: (5000 + 1000 + 5000) / (20 + 10 + 20); the per-match ACS row does not mix in.
  assert.equal(s.acs, 11000 / 50);
  assert.equal(s.acsRounds, 50);
  assert.equal(s.adr, 9000 / 50);
  // The row without hits counts on neither side.
  assert.deepEqual([s.headshots, s.shotsHit, s.hsMatches, s.hs], [75, 300, 3, 0.25]);
  assert.deepEqual([s.rr, s.rrN], [45, 3]);

  const none = summarize([ranked({ deaths: 0, shots: undefined, combatScore: null, acs: undefined, outcome: 'remake' })]);
  assert.deepEqual([none.kd, none.kda, none.hs, none.acs, none.winRate], [null, null, null, null, null]);
  assert.equal(fmtKd(none.kd), '\u2014');
  assert.equal(summarize([{ acs: 210 }, { acs: 190 }]).acs, 200);
  assert.equal(summarize().matches, 0);
});

test('formats', () => {
  assert.deepEqual([fmtKd(1.234), fmtPct(0.256), fmtAcs(231.5), fmtPct(null), fmtAcs(null)],
    ['1.23', '26%', '232', '\u2014', '\u2014']);
  assert.equal(fmtRecord({ wins: 11, losses: 9, draws: 0 }), '11W 9L');
  assert.equal(fmtRecord({ wins: 11, losses: 8, draws: 1 }), '11W 8L 1D');
});

test('delta: flat under 2 % or when the shown change is 0, points for percentages', () => {
  const d = (key, a, b) => delta(key, { [key]: a }, { [key]: b });
  assert.deepEqual(d('kd', 1.01, 1.0), { key: 'kd', raw: 1.01 - 1.0, dir: 'flat', text: '0.00', arrow: '\u2192' });
  assert.deepEqual([d('kd', 1.2, 1.0).text, d('kd', 1.2, 1.0).arrow, d('kd', 1.2, 1.0).dir], ['+0.20', '\u2191', 'up']);
  assert.equal(d('winRate', 0.55, 0.5).text, '+5 pts');
  assert.deepEqual([d('hs', 0.2, 0.25).text, d('hs', 0.2, 0.25).arrow], ['\u22125 pts', '\u2193']);
  assert.equal(d('acs', 240, 220).text, '+20');
  assert.equal(d('acs', 220.4, 220).text, '0');
  assert.equal(d('winRate', 0.001, 0).dir, 'flat');
  assert.equal(d('acs', 10, 0).dir, 'up');
  assert.equal(d('kd', null, 1), null);
  assert.equal(delta('kd', null, { kd: 1 }), null);
});

test('recentForm: states, windows and when changes are shown', () => {
  const rows = (k, over) => Array.from({ length: k }, () => ranked(over));
  assert.equal(recentForm([]).state, 'empty');
  assert.equal(recentForm([{ queue: 'unrated' }]).state, 'empty');
  assert.equal(recentForm(rows(4)).state, 'few');
  const partial = recentForm(rows(19));
  assert.deepEqual([partial.state, partial.previous, partial.deltas.kd], ['partial', null, null]);
  const f25 = recentForm(rows(25));
  assert.deepEqual([f25.state, f25.current.matches, f25.previous.matches, f25.deltas.kd], ['full', 20, 5, null]);
  // Unranked rows are skipped, whatever their place.
  const mixed = recentForm([{ queue: 'unrated' }, ...rows(20), ...rows(20, { kills: 30 })]);
  assert.equal(mixed.count, 40);
  assert.equal(mixed.deltas.kd.text, '\u22121.00');
  assert.equal(mixed.deltas.hs.dir, 'flat');
  // Without hit data in a window the headshot change is never shown.
  const noHits = recentForm([...rows(20, { shots: 0 }), ...rows(20)]);
  assert.equal(noHits.current.hs, null);
  assert.equal(noHits.deltas.hs, null);
  assert.notEqual(noHits.deltas.acs, null);
});

test('explain: the method behind each figure', () => {
  const s = summarize([ranked(), ranked({ outcome: 'draw' }), ranked({ outcome: 'loss' })]);
  const prev = summarize([ranked()]);
  assert.equal(explain('kd', s), 'Total kills \u00f7 total deaths over the last 3 matches: 60 \u00f7 30. Not KDA (which adds assists).');
  assert.equal(explain('kd', s, prev).endsWith(' Compared with the 1 match before.'), true);
  assert.equal(explain('kd', summarize([ranked({ deaths: 0 })])),
    'K/D is total kills \u00f7 total deaths. No deaths in these 1 match, so there is no ratio to show.');
  assert.equal(explain('hs', s), 'Headshots \u00f7 all shots that hit: 75 \u00f7 300, over the 3 matches that carry hit data. Based on 3 matches only.');
  assert.match(explain('hs', summarize([ranked({ shots: 0 })])), /^Headshot % needs hit data/);
  assert.equal(explain('acs', s), 'Average combat score, weighted by rounds: total combat score \u00f7 60 rounds played, as on your Brenx profile.');
  assert.equal(explain('acs', summarize([{ acs: 200 }])), 'Average combat score, weighted by rounds: total combat score \u00f7 the rounds played, as on your Brenx profile.');
  assert.equal(explain('winRate', s), 'Wins \u00f7 (wins + losses): 1 \u00f7 2. Draws (1) are left out; remakes are not counted.');
  assert.equal(explain('winRate', prev), 'Wins \u00f7 (wins + losses): 1 \u00f7 1. Draws are left out; remakes are not counted.');
  assert.equal(explain('winRate', summarize([{ outcome: 'remake' }])),
    'Win rate is wins \u00f7 (wins + losses). None of these matches was won or lost.');
  assert.equal(explain('other', s), '');
});
