// The match history's arithmetic, imported from the shipped module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  signed, rowKey, rowTime, replayState, REPLAY_TIP, DEFAULT_FILTERS, filtersActive, filterRows,
  recordTitle, streak, streakWords, sparkline, SPARK,
} from '../../ui/history-model.js';

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);
const DAY = 86400000;
const o = (...outcomes) => outcomes.map((outcome) => ({ outcome }));

test('signed numbers, keys and times', () => {
  assert.deepEqual([signed(12), signed(-7), signed(0)], ['+12', '\u22127', '0']);
  assert.deepEqual([rowKey({ riotMatchId: 'A', id: 'b' }), rowKey({ id: 7 }), rowKey({})], ['A', '7', '']);
  assert.equal(rowTime({ startedAt: new Date(NOW).toISOString() }), NOW);
  assert.equal(rowTime({ startedAt: 'later' }), 0);
});

test('replay states, in lower case, with sends from this window', () => {
  const files = { onDisk: new Set(['abc']), sent: new Set(['def']) };
  const cases = [
    [{ riotMatchId: 'ABC' }, { ...files, sending: 'abc' }, 'sending'],
    [{ riotMatchId: 'ABC', hasReplay: true }, files, 'brenx-disk'],
    [{ riotMatchId: 'DEF' }, files, 'brenx'],
    [{ riotMatchId: 'ABC' }, files, 'disk'],
    [{ riotMatchId: 'XYZ' }, files, 'none'],
    [{ id: 'abc' }, files, 'none'],
  ];
  for (const [row, ctx, want] of cases) assert.equal(replayState(row, ctx), want, JSON.stringify(row));
  assert.equal(Object.keys(REPLAY_TIP).length, 5);
});

test('filters and ranges', () => {
  const rows = Array.from({ length: 30 }, (_, i) => ({
    riotMatchId: `m${i}`, startedAt: new Date(NOW - i * DAY / 2).toISOString(),
    agentId: i % 2 ? 'jett' : 'sage', map: i % 3 ? 'Ascent' : 'Duality', queue: 'competitive',
    outcome: i % 4 ? 'win' : 'loss',
  }));
  const f = (over) => ({ ...DEFAULT_FILTERS, ...over });
  assert.equal(filterRows(rows, f({}), NOW).length, 20);
  assert.equal(filtersActive(f({})), false);
  assert.equal(filtersActive(f({ range: 'all' })), true);
  assert.equal(filterRows(rows, f({ range: 'all' }), NOW).length, 30);
  assert.equal(filterRows(rows, f({ range: '7d' }), NOW).length, 15);
  assert.ok(filterRows(rows, f({ range: 'today' }), NOW).every((r) => rowTime(r) >= new Date(NOW).setHours(0, 0, 0, 0)));
  const bind = filterRows(rows, f({ map: 'Bind', range: 'all' }), NOW, (m) => (m === 'Duality' ? 'Bind' : m));
  assert.equal(bind.length, 10);
  assert.ok(filterRows(rows, f({ agent: 'jett', result: 'loss', range: 'all' }), NOW).every((r) => r.agentId === 'jett' && r.outcome === 'loss'));

  assert.equal(recordTitle(rows.slice(0, 20), f({})), 'Last 20');
  assert.equal(recordTitle(rows.slice(0, 19), f({})), '19 matches');
  assert.equal(recordTitle(rows.slice(0, 20), f({ queue: 'competitive' })), '20 matches');
  assert.equal(recordTitle(rows.slice(0, 1), f({ range: 'all' })), '1 match');
});

test('streaks: draws, remakes and rows without a result', () => {
  assert.equal(streak(o('draw', 'win', 'win')), null);
  assert.deepEqual(streak(o('win', 'draw', 'loss')), { outcome: 'win', count: 1 });
  assert.equal(streakWords(o('win', 'draw', 'loss')), '');
  assert.deepEqual(streak(o('win', 'remake', 'win', 'loss')), { outcome: 'win', count: 2 });
  assert.equal(streakWords(o('win', 'remake', 'win', 'loss')), '2 wins in a row \u00b7 1 remake not counted');
  assert.equal(streakWords([{}, ...o('loss', 'loss', 'loss', 'remake', 'remake')]), '3 losses in a row \u00b7 2 remakes not counted');
  assert.equal(streak([]), null);
});

test('the net-RR sparkline', () => {
  // Newest first, as the service sends them; rows without an RR change are left out.
  const rows = [{ rrEarned: -10 }, { map: 'x' }, { rrEarned: 25 }, { rrEarned: 5 }];
  const s = sparkline(rows);
  assert.deepEqual(s.values, [0, 5, 30, 20]);
  assert.equal(s.total, 20);
  assert.equal(s.label, 'Net RR over time, ending at +20');
  assert.deepEqual(s.points.map((p) => [p.x, p.y]), [[3, 33], [45, 28], [87, 3], [129, 13]]);
  assert.equal(s.zeroY, 33);
  assert.equal(s.pick(0), 1);
  assert.equal(s.pick(1), 3);
  assert.equal(s.pick(45 / SPARK.width), 1);
  assert.equal(s.pick(87 / SPARK.width), 2);

  const down = sparkline([{ rrEarned: -20 }]);
  assert.deepEqual(down.points.map((p) => [p.x, p.y]), [[3, 3], [129, 33]]);
  assert.equal(down.label, 'Net RR over time, ending at \u221220');
  const empty = sparkline([]);
  assert.deepEqual([empty.values, empty.total, empty.pick(0.5)], [[0], 0, 1]);
});
