// Film's pure model and the focus card's words, imported from the shipped files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../../ui/film-model.js';
import { headCopy, focusCopy, showFocusInWindow, showFocusCard } from '../../ui/focus.js';
import { filmFixture, KEYS } from './fixtures/film/fixture.mjs';

const fx = filmFixture('/data/film');
const MINUS = '\u2212';

test('times against the death, the recording clock and dates', () => {
  assert.equal(M.rel(54817, 54817), '0.00 s');
  assert.equal(M.rel(53050, 54817), `${MINUS}1.77 s`);
  assert.equal(M.rel(55217, 54817), '+0.40 s');
  assert.equal(M.rel(54816, 54817), '0.00 s');
  assert.equal(M.relWords(54497, 54817), '0.32 s before death');
  assert.equal(M.relWords(54819, 54817), 'at the death');
  assert.equal(M.fmtClock(54817), '0:54');
  assert.equal(M.fmtClock(-5), '0:00');
  assert.equal(M.fmtSpan(268), '270 ms');
  assert.equal(M.fmtSpan(1270), '1.3 s');
  assert.equal(M.fmtSpan(null), '');
  assert.equal(M.minutes(10000), '1 min');
  const key = { key: 'brenx-20261004-200716', recording: { started_at_ms: 5 } };
  assert.equal(M.startedAt(key), new Date(2026, 9, 4, 20, 7, 16).getTime());
  assert.equal(M.startedAt({ createdMs: 7 }), 7);
  assert.equal(M.startedAt(null), 0);
  const now = new Date(2026, 9, 5, 10, 0, 0).getTime();
  assert.equal(M.whenLabel(new Date(2026, 9, 4, 20, 7).getTime(), now), 'Yesterday, 8:07 PM');
  assert.equal(M.whenLabel(new Date(2026, 9, 5, 0, 5).getTime(), now), 'Today, 12:05 AM');
  assert.equal(M.whenLabel(new Date(2025, 8, 20, 13, 30).getTime(), now), 'Sep 20, 2025, 1:30 PM');
  assert.equal(M.whenLabel(0, now), '');
});

test('matches in played order, fights joined to their clips, the filters and the summary', () => {
  const list = fx.list();
  assert.deepEqual(M.byPlayed(list.matches).map((m) => m.key), [KEYS.newest, KEYS.middle, KEYS.cutting]);
  assert.deepEqual(M.byPlayed('x'), []);
  const cut = list.matches.find((m) => m.key === KEYS.cutting);
  assert.deepEqual(M.fightsOf(cut).map((f) => [f.life, f.file, f.fromMs]), [[1, null, 31000], [2, null, 81000]]);
  assert.deepEqual(M.filterOptions([cut]).map((o) => [o.id, o.label, o.n, o.disabled]),
    [['all', 'All fights', 2, false], ['lost', 'Lost fights', 2, false], ['won', 'Won fights (not read yet)', 0, true]]);
  assert.equal(M.filterOptions(list.matches)[2].n, 1);
  assert.deepEqual(M.summary(cut).first, { label: 'Bullets fired', sub: 'in the 2 fights you lost', value: '9' });
  const newest = fx.match(KEYS.newest);
  assert.equal(M.summary(newest).first.value, '12 of 30');
  assert.deepEqual(M.matchFacts(newest), { agent: 'Jett', outcome: 'loss', result: 'Loss 11\u201313', rr: `${MINUS}15 RR` });
  assert.deepEqual(M.matchFacts(list.matches[0]).rr, '0 RR');
});

test("a fight's death: the review's time, else its clip's, else the match's own facts, else 0", () => {
  const m = fx.match(KEYS.newest);
  for (const [said, clip, fact, want] of [[54817, 1, 60000, 54817], [undefined, 52000, 119400, 52000], [null, undefined, 119400, 119400],
    ['119400', undefined, undefined, 0], [undefined, undefined, undefined, 0]]) {
    const match = { ...m, review: { ...m.review, fights: [{ ...m.review.fights[0], deathMs: said }] },
      clips: [{ ...m.clips[0], deathMs: clip }], facts: { ...m.facts, fights: [{ ...m.facts.fights[0], death_ms: fact }] } };
    assert.equal(M.fightsOf(match)[0].deathMs, want, `review ${said}, clip ${clip}, facts ${fact}`);
  }
});

test("a service's review that leaves figures out: the same fight as this PC read it fills them, in the list and the player", () => {
  // The list's match has no facts; the review this PC read comes beside the service's, here with
  // the full review's figures so that the thinned review must come out as the full one did.
  const full = fx.list().matches.find((m) => m.key === KEYS.newest);
  const thin = { ...full, review: { ...full.review, fights: full.review.fights.map(({ life, lead, notes }) => ({ life, lead, notes })) },
    offlineReview: { fights: full.review.fights } };
  const shown = (m) => M.fightsOf(m).map((f) => [f.life, f.deathMs, f.fromMs, f.review.card, f.review.result, f.review.lostTo]);
  assert.deepEqual(shown(thin), shown(full));
  assert.equal(M.fightsOf({ ...thin, offlineReview: undefined })[0].review.card, undefined);

  // What the service says stays; a figure it leaves out or sends as null comes from the same life.
  const given = { life: 2, lead: 'spray', notes: [], card: 'The service', deathMs: null, result: { hits: 3, pulls: null } };
  const read = [{ life: 1, card: 'Life 1', deathMs: 1000 }, { life: 2, card: 'Read here', deathMs: 2000, result: { bullets: 4, pulls: 2, hpAtKill: 10, hits: null } }];
  const [f] = M.fightsOf({ review: { fights: [given] }, offlineReview: { fights: read }, clips: [] });
  assert.deepEqual([f.review.card, f.deathMs, f.review.result], ['The service', 2000, { hits: 3, pulls: 2, bullets: 4, hpAtKill: 10 }]);
  assert.deepEqual(f.review.notes, []);

  // A won fight: its bullets, pulls and health lost from the record of the same life that started
  // within 50 ms, as the facts give them in the player.
  const record = { ...fx.match(KEYS.newest).facts.won[0], damage: [{ t: 250450, amount: 20 }], weapon: 'vandal' };
  const wonFights = [{ life: 4, startMs: 250030, killed: true }, { life: 4, startMs: 250100 }];
  const won = M.wonOf({ ...full, review: { ...full.review, wonFights }, offlineReview: { fights: [], won: [record] } });
  assert.deepEqual(won.map((w) => [w.tMs, w.bullets, w.pulls, w.healthLost, w.weapon, w.killed]),
    [[250100, null, null, null, null, null], [251500, 3, { tap: 1, burst: 1, spray: 0 }, 20, 'Vandal', true]]);
  const player = M.wonOf({ ...full, review: { ...full.review, wonFights }, facts: { won: [record] } });
  assert.deepEqual(player.map((w) => [w.bullets, w.pulls, w.healthLost]), won.map((w) => [w.bullets, w.pulls, w.healthLost]));
});

test('won fights: joined to their clips and raw records, and played with the kill as the end', () => {
  const m = fx.match(KEYS.newest);
  const [w] = M.wonOf(m);
  assert.equal(w.id, 'w4-1');
  assert.deepEqual(w.pulls, { tap: 1, burst: 1, spray: 0 });
  assert.equal(w.bullets, 3);
  assert.equal(w.killed, true);
  const f = M.wonAsFight(w);
  assert.equal(f.endLabel, 'kill');
  assert.equal(f.deathMs, 251500);
  assert.equal(M.wonAsFight({ ...w, file: null }), null);
  assert.equal(M.rightFight('early_shot', [w]).says, 'Your crosshair landed on the enemy before your first bullet');
  assert.equal(M.rightFight('one_hit', [w]), null);
  assert.equal(M.rightFight(null, [w]), null);
  const hesitant = { ...w, raw: { sight: { enemy_seen_ms: 900, reaction_ms: 50, on_target_ms: 1000 } } };
  assert.equal(M.rightFight('hesitated', [hesitant]), null);
});

test('the review window, the engagement and note stops', () => {
  const bare = { fromMs: 45917, toMs: 56817, deathMs: 54817, facts: { bullets: [50917, 51250, 53050, 53500, 54000, 54500], damage: [] } };
  assert.equal(M.engagementStart(bare), 53050);
  assert.equal(M.engagementStart({ ...bare, facts: { ...bare.facts, sight: { enemy_seen_ms: 52950 } } }), 52950);
  const notes = M.notesOf({ ...bare, review: { notes: [{ n: 1, tMs: 99999 }, { n: 2, tMs: 5 }] } });
  assert.deepEqual(notes.map((n) => n.tMs), [45917, 55417]);
  const lone = { fromMs: 0, toMs: 20000, deathMs: 10000, facts: null };
  assert.deepEqual(M.reviewWindow(lone), { from: 6200, to: 10700 });
  assert.deepEqual(M.reviewWindow({ ...lone, fromMs: 8000 }), { from: 8000, to: 10700 });
  const three = [{ n: 1, tMs: 100 }, { n: 2, tMs: 200 }, { n: 3, tMs: 300 }];
  assert.equal(M.crossing(three, 50, 150, new Set()).n, 1);
  assert.equal(M.crossing(three, 50, 150, new Set([1])), null);
  assert.deepEqual([...M.doneAt(three, 200)], [1, 2]);
  assert.equal(M.stepNote(three, 150, 1).n, 2);
  assert.equal(M.stepNote(three, 150, -1).n, 1);
  assert.equal(M.stepNote(three, 0, -1, three[0]), null);
  assert.equal(M.stepNote(three, 0, 1, three[0]).n, 2);
  assert.equal(M.rateAt(three, 150, 0.5), M.SLOW_RATE);
  assert.equal(M.rateAt(three, 150, 0.5, false), 0.5);
  assert.equal(M.rateAt(three, 5000, 1), 1);
  const ticks = M.rulerTicks(51017, 55517, 54817);
  assert.deepEqual(ticks.filter((t) => t.label).map((t) => t.label), [`${MINUS}3 s`, `${MINUS}2 s`, `${MINUS}1 s`, '0']);
  assert.ok(ticks.find((t) => t.zero).t === 54817);
  assert.deepEqual(M.clusterNotes(three, (t) => t / 10).map((c) => c.notes.length), [1, 1, 1]);
  assert.deepEqual(M.clusterNotes(three, (t) => t / 1000).map((c) => c.notes.length), [3]);
});

test('degrees, the lens and the gap words', () => {
  assert.equal(M.degOf(960), 51.5);
  assert.deepEqual([0.94, 0.97, 3].map(M.aimLabel), ['On target', 'Close', 'Off']);
  assert.equal(M.pxText('Your crosshair was 243 px from the head, then 40px.'), 'Your crosshair was 18\u00b0 from the head, then 3.0\u00b0.');
  assert.equal(M.pxText({}), '');
  const under = { dx: 0, dy: -20, px: 20, to: 'head', top: -30 };
  assert.ok(!/Close|On target/.test(M.gapWords(under)));
  const m = fx.match(KEYS.newest);
  const [f1] = M.fightsOf(m);
  const notes = M.notesOf(f1);
  const lens = M.lensFor(notes[0], f1);
  assert.equal(lens.cap, 'bullet 3 of 5');
  assert.equal(lens.target.to, 'head');
  assert.equal(M.lensFor({ tMs: 53000 }, f1), null, 'a bullet 50 ms away is three frames off');
  assert.equal(M.lensFor({ tMs: 53070 }, f1).tMs, 53050);
  assert.equal(M.lensWindow({ target: { dx: 900, dy: 0 } }, 300, 1220), null);
  assert.equal(M.lensWindow({ target: { dx: 50, dy: 20 } }, 300, 1220).zoom, 4);
  assert.equal(M.trackAt({ track: [{ t: 0 }, { t: 967 }], track_step_ms: 34 }, 500), null);
  assert.equal(M.errorsOf(m).get(53100), 3.0);
});

test('head level: placements, the match figure and the recent rate', () => {
  const m = fx.match(KEYS.newest);
  // No match placement from the service: counted here from the fights' own placements.
  const head = M.headLevelOf(m);
  assert.deepEqual([head.rate, head.sample, head.small, head.won], [33, '1 of 3 measured engagements', true, null]);
  assert.equal(M.matchPlacementOf(m).local, true);
  assert.equal(M.placementDots(m).length, 3);
  assert.equal(M.headLevelOf({ review: { match: { placement: { engagements: 2, measured: 0, rate: null } } } }), null);
  assert.deepEqual(M.keyNumbers({ review: {} }), []);
  const dots = [0, 0, 0, 0.1, 3].map((y, index) => ({ y, outcome: 'lost', index }));
  const placed = M.swarm(dots);
  for (let i = 0; i < placed.length; i += 1) {
    for (let j = i + 1; j < placed.length; j += 1) {
      const d = Math.hypot(placed[i].x - placed[j].x, placed[i].py - placed[j].py);
      assert.ok(d >= 11.5 - 0.01, `${i} and ${j} overlap`);
    }
  }
  assert.equal(placed.find((d) => d.y === 3).x, 0);
  assert.equal(M.hitSplit({ review: { fights: [{ result: { head: 0, body: 0, leg: 0 } }] } }), null);
  assert.deepEqual(M.artUrls(null, 'Phoenix'), { splash: null, strip: null, portrait: null, icon: null });
  assert.match(M.artUrls('7EAECC1B-4337-BBF6-6AB9-04B8F06B3319', null).splash, /\/maps\/7eaecc1b-4337-bbf6-6ab9-04b8f06b3319\/splash\.png$/);
  const recent = M.recentHeadLevel([m]);
  assert.equal(recent.rate, 40);
  assert.equal(recent.label, 'Head level, last 2 matches');
});

test('habits: primary note, patterns, the lead, the hero and the 5-minute review', () => {
  const note = (kind, tone) => ({ n: kind.length, tMs: 1000, kind, tone });
  const fight = (lead) => ({ fromMs: 0, toMs: 5000, deathMs: 2000, review: { lead, notes: [note('placement', 'ok'), note('shot_first', 'ok'),
    note('early_shot', 'watch'), note('moving', 'watch')] } });
  assert.equal(M.primaryNote(fight('early_shot')).kind, 'early_shot');
  assert.equal(M.categoryOf(fight('early_shot')), 'timing');
  assert.equal(M.primaryNote(fight(undefined)).kind, 'early_shot');
  assert.equal(M.primaryNote(fight('none')), null);
  assert.equal(M.patternKey(fight('none')), null);
  assert.equal(M.categoryOf(fight('none')), null);
  const leads = ['early_shot', 'early_shot', 'early_shot', 'no_return_fire', 'no_return_fire', 'one_hit', 'whiff', 'none'];
  const match = { review: { fights: leads.map((lead, i) => ({ life: i + 1, lead, outcome: 'lost', deathMs: i })) } };
  assert.deepEqual(M.topPatterns(match).map((t) => [t.key, t.n]), [['early_shot', 3], ['no_return_fire', 2], ['whiff', 1]]);
  assert.equal(M.placeLine({ review: { round: 0, side: 'defense', site: 'Mid' } }), 'R1 \u00b7 Defense \u00b7 Mid site');
  assert.equal(M.placeLine({ review: {} }), '');
  const three = { review: { lead: 'early_shot', fights: [{ life: 1, lead: 'early_shot' }, { life: 2, lead: 'spray' }, { life: 3, lead: 'early_shot' }] },
    clips: [{ life: 1, file: '/a.mp4' }] };
  const lead = M.matchLead(three);
  assert.equal(lead.text, 'You fired before your crosshair landed, in 2 of 3 lost fights.');
  assert.deepEqual(lead.lives, [{ life: 1, n: 1, ready: true }, { life: 3, n: 3, ready: false }]);
  assert.deepEqual(M.matchLead({ review: { lead: { key: 'spray', lives: [99] }, fights: [] } }).lives, [{ life: 99, n: null, ready: false }]);
  // Eight fights, examples [6, 3, 1, 8], fight 3 without a clip.
  const habit = { 6: 'early_shot', 1: 'early_shot', 8: 'early_shot', 3: 'early_shot', 5: 'spray', 2: 'spray', 4: 'whiff', 7: 'none' };
  const eight = (len) => ({
    review: {
      lead: { group: 'early_shot', examples: [6, 3, 1, 8] },
      patterns: [{ group: 'early_shot', lives: [6, 1, 8, 3] }, { group: 'spray', lives: [5, 2] }, { group: 'whiff', lives: [4] }],
      fights: [1, 2, 3, 4, 5, 6, 7, 8].map((life) => ({ life, lead: habit[life], outcome: 'lost', deathMs: life * 1000 })),
    },
    clips: [1, 2, 4, 5, 6, 7, 8].map((life) => ({ life, file: `/f${life}.mp4`, fromMs: 0, toMs: len })),
  });
  const hero = M.heroOf(eight(8000));
  assert.equal(hero.best.life, 6);
  assert.deepEqual(hero.evidence.map((f) => f.life), [3, 1, 8]);
  assert.deepEqual(M.playlist(eight(8000)), [6, 5, 4, 1, 8, 2]);
  assert.deepEqual(M.playlist(eight(8000), { max: 4 }), [6, 5, 4, 1]);
  assert.deepEqual(M.playlist(eight(8000), { maxMs: 20000 }), [6, 5]);
  const quiet = { review: { fights: [{ life: 1, lead: 'none' }, { life: 2, lead: 'none' }] } };
  assert.equal(M.allQuiet(quiet), true);
  assert.equal(M.heroOf(quiet), null);
});

test('work in progress: pipeline words, steps, skipped rows and the replay line', () => {
  const reading = (readMs, attempts = 0) => ({ state: 'reading', estimate: 330000, readMs, attempts, maxAttempts: 3 });
  assert.equal(M.pipelineWords(reading(60000), 0).line, 'About 5 min left.');
  assert.equal(M.pipelineWords(reading(400000), 0).line, 'Almost done.');
  const long = M.pipelineWords(reading(500000), 0);
  assert.equal(long.line, 'Taking longer than usual. Still reading.');
  assert.equal(long.progress, 0.99);
  assert.equal(M.pipelineWords(reading(60000, 1), 0).line, 'About 5 min left. Try 2 of 3.');
  assert.equal(M.pipelineWords({ state: 'reading', estimate: 337000, readMs: 140000, progress: 0.4, readingSinceMs: 0 }, 9e12).line,
    'About 4 min left.');
  const [queued] = fx.list().pipeline;
  assert.equal(M.pipelineWords(queued, 0).line, 'Next to be read. Takes about 2 min.');
  assert.equal(M.pipelineWords(queued, 0, true).line, "Paused while you're in a match. Then it is next.");
  assert.deepEqual(M.steps('cutting').map((s) => s.state), ['done', 'now', 'todo', 'todo']);
  assert.deepEqual(M.steps('queued').map((s) => s.state), ['todo', 'todo', 'todo', 'todo']);
  assert.deepEqual(M.steps('ready').map((s) => s.state), ['done', 'done', 'done', 'done']);
  const rows = [
    { key: 'a', state: 'skipped', reason: 'short', durationMs: 500000 },
    { key: 'b', state: 'skipped', reason: 'unreadable', durationMs: 86000 },
    { key: 'c', state: 'skipped', reason: 'unreadable', durationMs: 37 * 60000, startedAtMs: 1 },
    { key: 'd', state: 'skipped', reason: 'gone', durationMs: 120000, startedAtMs: 2 },
  ];
  assert.deepEqual(M.jobsView(rows).failed.map((r) => r.key), ['d', 'c']);
  const synced = { replay: false, matchId: 'm', review: { match: {} } };
  assert.equal(M.needsReplay(synced), true);
  assert.equal(M.needsReplay({ ...synced, replay: undefined }), false);
  for (const queue of ['custom', 'skirmish']) assert.equal(M.needsReplay({ ...synced, review: { match: { queue } } }), false);
  assert.equal(M.restoreListView(M.saveListView({ layout: 'rail' })).layout, 'coach');
  const kept = M.restoreListView(M.saveListView({ layout: 'grid', open: new Set(['k']) }, 120));
  assert.deepEqual([kept.layout, [...kept.open], kept.scroll], ['grid', ['k'], 120]);
});

test('the focus card: its words, when it shows, and values of the wrong kind', () => {
  const bare = focusCopy({ label: 'You sprayed too long', count: 1, of: 1 });
  assert.equal(bare.count, 'It led 1 of your 1 lost fight last match.');
  assert.equal(bare.sub, 'From your last match');
  assert.equal(bare.fix, null);
  assert.equal(bare.trend, null);
  const t = focusCopy({ label: 'x', trend: [{ count: 1, of: 4 }, { count: 0, of: 0 }, { count: 3, of: 7 }] }).trend;
  assert.deepEqual(t.map((p) => [p.label, p.now]), [['1/4', false], ['0', false], ['3/7', true]]);
  assert.equal(headCopy({ rate: 50, atHeadLevel: 0, measured: 0 }), null);
  assert.equal(headCopy({ rate: 50.5, atHeadLevel: 1, measured: 2 }), null);
  const small = headCopy({ rate: 33, atHeadLevel: 1, measured: 3, smallSample: true });
  assert.deepEqual([small.sample, small.small], ['1 of 3 measured engagements, small sample', true]);
  const odd = focusCopy({ label: 'x', map: { name: 'Ascent' }, category: ['aim'], fix: { t: 1 } });
  assert.equal(odd.sub, 'From your last match');
  assert.equal(odd.category, null);
  assert.equal(odd.fix, null);
  const f = fx.focus();
  for (const state of ['closed', 'menus', 'queue', 'pregame', 'postmatch']) assert.equal(showFocusInWindow(state, f), true, state);
  assert.equal(showFocusInWindow('ingame', f), false);
  for (const state of ['menus', 'queue', 'ingame']) assert.equal(showFocusCard(state, f), false, state);
  assert.equal(showFocusCard('pregame', f), true);
  assert.equal(focusCopy(f).drill.title, 'Flick, land, then click');
});

// Every text the model and the focus card produce, gathered over the fixtures and a few odd
// records: no hyphen stands for a minus, and the focus copy never grades.
test('produced texts: a minus sign for minus, and no grade words in the focus copy', () => {
  const texts = [];
  const walk = (v) => {
    if (typeof v === 'string') texts.push(v);
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object' && !(v instanceof Set) && !(v instanceof Map)) Object.values(v).forEach(walk);
  };
  for (const key of Object.values(KEYS)) {
    const m = fx.match(key);
    walk([M.matchFacts(m), M.summary(m), M.keyNumbers(m), M.recentHeadLevel([m]), M.timingStory(m, 1), M.placementTrendOf(m)]);
    for (const f of M.fightsOf(m)) {
      const notes = M.notesOf(f);
      const win = M.reviewWindow(f, notes);
      walk([M.damageMarks(f), M.contextChips(f), M.timingMarks(f), M.rulerTicks(win.from, win.to, f.deathMs),
        M.placementWords(M.placementOf(f)), notes.map((n) => M.rel(n.tMs, f.deathMs)), notes.map((n) => M.lensFor(n, f))]);
    }
  }
  walk([M.rel(1000, 5000), M.rel(-3000, 0, 1), M.matchFacts({ review: { match: { rrChange: -3 } } })]);
  for (const t of texts) assert.ok(!/(^|[\s(])-\d/.test(t), `a hyphen for minus in "${t}"`);
  const copies = [focusCopy(fx.focus()), focusCopy({ label: 'y', map: 'Bind', head: { rate: 1, atHeadLevel: 1, measured: 1 } })];
  const words = [];
  for (const c of copies) {
    const before = texts.length;
    walk(c);
    words.push(...texts.slice(before));
  }
  for (const t of words) {
    assert.ok(!/score|grade|rating|\u2014/i.test(t), `"${t}" grades or uses an em dash`);
  }
});
