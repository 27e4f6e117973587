// The Film list and the focus card in the real program, through the loopback bridge, over a data
// folder prepared before the start: Film analysis on, the focus overlay off, a queued recording,
// a read match, a status file whose job left the queue without a report or file, and two
// reviews. The list is asked before the aim job's first pass (20 s after the start).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, waitFor } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const NOW = Date.now();
const QUEUED = 'Match-20240310-200000';
const GONE = 'Match-20240309-200000';
const READ = 'Match-20240308-200000';
const QUEUED_MS = 1_800_050;

function writeJson(path, value) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, JSON.stringify(value));
}

function review(playedAt, label) {
  return { fights: [], lead: { group: 'placement', label, count: 2, of: 5, lives: [3] }, match: { playedAt } };
}

describe('the Film list and the focus card in the running program', () => {
  let app;
  // The program's own start, not the test's: on a busy machine the bridge may take seconds to come.
  const sinceStart = () => Date.now() - app.startedAt;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program, {}, (data) => {
      const raw = join(data, 'clips', 'raw');
      writeJson(join(data, 'state.json'), { aimAnalysis: true, focusOverlay: false });
      writeJson(join(data, 'aim', 'queue', `${QUEUED}.json`), {
        file: join(raw, `${QUEUED}.mp4`), started_at_ms: NOW - 3_600_000, stopped_at_ms: NOW - 3_600_000 + QUEUED_MS,
        queued_at_ms: NOW - 1_000_000,
      });
      writeJson(join(data, 'film', '.status.json'), {
        jobs: [{ file: join(raw, `${GONE}.mp4`), started_at_ms: NOW - 7_200_000, stopped_at_ms: NOW - 7_080_000,
          queued_at_ms: NOW - 7_000_000, attempts: 0 }],
        skipped: [],
      });
      writeJson(join(data, 'film', READ, 'film.json'), {
        key: READ, recording: join(raw, `${READ}.mp4`), created_ms: NOW, played_ms: NOW - 60_000, cut: true,
      });
      writeJson(join(data, 'aim', `${READ}.json`), { fights: [{ life: 1, death_ms: 20000, bullets: [19000] }] });
      writeJson(join(data, 'aim', 'older.review.json'), review('2024-01-01T20:00:00Z', 'Older'));
      writeJson(join(data, 'aim', 'newer.review.json'), review('2024-02-01T20:00:00Z', 'Newer'));
    });
  });
  after(() => app?.stop());

  test('the focus card of the newer review is there a second after the start', async () => {
    let card = null;
    await waitFor(async () => (card = await app.invoke('focus_current')) !== null, 5000, 'the card', app.output);
    assert.ok(sinceStart() < 20000, 'built at the start, not after 20 s');
    assert.equal(card.key, 'newer');
    assert.equal(card.label, 'Newer');
    assert.equal(card.life, 3);
    assert.deepEqual(await app.invoke('focus_settings'), { on: false, film: true });
  });

  test('film_list answers the match, the queued recording and the one that is gone', async () => {
    const list = await app.invoke('film_list');
    assert.ok(sinceStart() < 20000, 'asked before the aim job\'s first pass');
    assert.equal(list.analysis, true);
    assert.equal(list.queued, 1);
    assert.deepEqual(list.matches.map((m) => [m.key, m.offline, m.review.fights[0].verdict, 'facts' in m]),
      [[READ, true, 'You fired 1 bullet', false]]);
    const [queued, skipped, ...rest] = list.pipeline;
    assert.deepEqual(rest, []);
    assert.deepEqual(queued, {
      key: QUEUED, state: 'queued', startedAtMs: NOW - 3_600_000, durationMs: QUEUED_MS,
      estimate: Math.round(QUEUED_MS * 0.09), attempts: 0, maxAttempts: 3, place: 1,
    });
    assert.equal(skipped.key, GONE);
    assert.equal(skipped.state, 'skipped');
    assert.equal(skipped.reason, 'gone');
    assert.equal(skipped.durationMs, 120_000);
    const status = JSON.parse(readFileSync(join(app.dataDir, 'film', '.status.json'), 'utf8'));
    assert.deepEqual(status.skipped.map((s) => [s.key, s.reason]), [[GONE, 'gone']]);
    assert.deepEqual(status.jobs.map((j) => j.file), [join(app.dataDir, 'clips', 'raw', `${QUEUED}.mp4`)]);
  });

  test('with Film analysis off, focus_refresh answers null', async () => {
    assert.equal(await app.invoke('film_set_analysis', { on: false }), null);
    assert.equal(await app.invoke('focus_refresh'), null);
    assert.equal(await app.invoke('focus_current'), null);
  });
});
