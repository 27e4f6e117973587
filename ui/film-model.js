// Film's arithmetic and words: one match as the program hands it over (its review, its clips
// and the measured facts of the recording) turned into places on a timeline, windows of a clip,
// the crosshair lens, degrees instead of pixels, head-level figures, the coaching order and the
// words for work in progress. Pure: no DOM, no IPC, no clock of its own (a function that needs the
// time takes `now`), so Node imports the file as it ships.
//
// It grades nothing. A value that was not measured is left out: never drawn as 0, never guessed.
// Produced texts use the minus sign U+2212 and " · " between parts.
import { plural, MONTHS, ART_HOST } from './library.js';
import { isFiniteNumber as isNum, isRecord as isObj, trimmedOrNull as str, finiteOrNull as num } from './dom.js';

export { plural };

const MINUS = '\u2212';
const SEP = ' \u00b7 ';
const BELIEVABLE_MS = 1577836800000;

const isInt = (v) => Number.isInteger(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const signOf = (d) => (d < 0 ? MINUS : '+');
const median = (xs) => {
  if (!xs.length) return null;
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const round1 = (v) => Math.round(v * 10) / 10;

// ---- constants --------------------------------------------------------------------------------------

export const MOVING_DEG = 3.0;
export const FOV_DEG = 103;
export const ON_TARGET_DEG = 1;
export const CLOSE_DEG = 3;
export const HEAD_HEIGHT_DEG = 1.5;
export const HEAD_SPAN_SLACK_PX = 2;
export const HEAD_SIDE_DEG = 1.5;
export const SLOW_BEFORE_MS = 600;
export const SLOW_AFTER_MS = 400;
export const SLOW_RATE = 0.25;
export const PLACEMENT_SMALL_SAMPLE = 5;
export const RECENT_MATCHES = 5;
export const TREND_STEP_PTS = 5;
export const FIG_BELOW_DEG = 8;
export const FIG_ABOVE_DEG = 4;

const TWO_FRAMES_MS = 34;
const NEAR_NOTE_MS = 90;
const MIN_TRACK_READS = 3;

// ---- time and words ---------------------------------------------------------------------------------

export function fmtClock(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function rel(tMs, deathMs, digits = 2) {
  const d = (tMs - deathMs) / 1000;
  const a = Math.abs(d);
  const text = a.toFixed(digits);
  // Only under one can the rounded text be all zeros.
  if (a < 1 && Number(text) === 0) return `${(0).toFixed(digits)} s`;
  return `${signOf(d)}${text} s`;
}

export function relWords(tMs, deathMs) {
  const d = tMs - deathMs;
  if (Math.abs(d) < 5) return 'at the death';
  return `${(Math.abs(d) / 1000).toFixed(2)} s ${d < 0 ? 'before' : 'after'} death`;
}

// The first "YYYYMMDD-HHMMSS" run of digits in a text, read as local time.
function stampOf(text) {
  const m = /(?:^|\D)(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/.exec(String(text || ''));
  if (!m) return null;
  const [y, mo, d, hh, mi, ss] = m.slice(1).map(Number);
  const t = new Date(y, mo - 1, d, hh, mi, ss).getTime();
  return Number.isFinite(t) && t > BELIEVABLE_MS ? t : null;
}

export function startedAt(match) {
  const m = isObj(match) ? match : {};
  const rec = isObj(m.recording) ? m.recording.started_at_ms : null;
  if (isNum(rec) && rec > BELIEVABLE_MS) return rec;
  const stamp = stampOf(m.key);
  if (stamp !== null) return stamp;
  if (isNum(m.createdMs)) return m.createdMs;
  return 0;
}

export function playedAt(match) {
  return isObj(match) && isNum(match.playedMs) && match.playedMs > BELIEVABLE_MS ? match.playedMs : startedAt(match);
}

export function byPlayed(matches) {
  if (!Array.isArray(matches)) return [];
  return matches.filter(isObj).sort((a, b) => playedAt(b) - playedAt(a)
    || String(b.key ?? '').localeCompare(String(a.key ?? '')));
}

const dayStart = (t) => {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};

export function whenLabel(ms, now = Date.now()) {
  if (!isNum(ms) || ms === 0) return '';
  const d = new Date(ms);
  const days = Math.round((dayStart(now) - dayStart(ms)) / 86400000);
  let date;
  if (days === 0) date = 'Today';
  else if (days === 1) date = 'Yesterday';
  else {
    date = `${MONTHS[d.getMonth()]} ${d.getDate()}`;
    if (d.getFullYear() !== new Date(now).getFullYear()) date += `, ${d.getFullYear()}`;
  }
  const h = d.getHours();
  const time = `${h % 12 === 0 ? 12 : h % 12}:${String(d.getMinutes()).padStart(2, '0')} ${h < 12 ? 'AM' : 'PM'}`;
  return `${date}, ${time}`;
}

export function minutes(ms) {
  return `${Math.max(1, Math.round((Number(ms) || 0) / 60000))} min`;
}

export function fmtSpan(ms) {
  if (!isNum(ms)) return '';
  if (ms < 1000) return `${Math.round(ms / 10) * 10} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

// ---- fights and the list ----------------------------------------------------------------------------

const reviewOf = (match) => (isObj(match) && isObj(match.review) ? match.review : {});
const reviewMatch = (match) => (isObj(reviewOf(match).match) ? reviewOf(match).match : {});
const factsOf = (match) => (isObj(match) && isObj(match.facts) ? match.facts : {});
// The review this PC built, which the program sends beside the service's once that has come.
const offlineOf = (match) => (isObj(match) && isObj(match.offlineReview) ? match.offlineReview : {});

// The first object of each life in a list.
function lifeMap(list) {
  const out = new Map();
  for (const x of arr(list)) if (isObj(x) && !out.has(x.life)) out.set(x.life, x);
  return out;
}

// The service's fight with each figure it leaves out (missing or null) taken from what this PC
// read of the same fight; objects such as `result` are filled key by key.
function filledFrom(got, read) {
  if (!isObj(read)) return got;
  const out = { ...got };
  for (const [k, v] of Object.entries(read)) {
    if (out[k] === undefined || out[k] === null) out[k] = v;
    else if (isObj(out[k]) && isObj(v)) out[k] = filledFrom(out[k], v);
  }
  return out;
}

export function fightsOf(match) {
  if (!isObj(match)) return [];
  const clips = lifeMap(match.clips);
  const facts = lifeMap(factsOf(match).fights);
  const read = lifeMap(offlineOf(match).fights);
  return arr(reviewOf(match).fights).filter(isObj).map((given, i) => {
    const r = filledFrom(given, read.get(given.life));
    const c = clips.get(r.life) || null;
    const fact = facts.get(r.life) || null;
    const rc = isObj(r.clip) ? r.clip : {};
    const seen = c && isObj(c.seen) && typeof c.seen.thumb === 'string' ? c.seen : null;
    return {
      index: i,
      life: r.life,
      review: r,
      facts: fact,
      file: c && typeof c.file === 'string' ? c.file : null,
      thumb: c && typeof c.thumb === 'string' ? c.thumb : null,
      preview: c && typeof c.preview === 'string' ? c.preview : null,
      seen,
      seenMs: c ? num(c.seenMs) : null,
      dealt: c ? num(c.dealt) : null,
      fromMs: num(c && c.fromMs) ?? num(rc.fromMs) ?? 0,
      toMs: num(c && c.toMs) ?? num(rc.toMs) ?? 0,
      // The service need not send the death's time: the clip and the match's own facts have it.
      deathMs: num(r.deathMs) ?? num(c && c.deathMs) ?? num(fact && fact.death_ms) ?? 0,
    };
  });
}

export function outcomeOf(fight) {
  const r = isObj(fight) && isObj(fight.review) ? fight.review : {};
  return r.outcome === 'won' || r.won === true ? 'won' : 'lost';
}

export function filterOptions(matches) {
  let won = 0;
  let lost = 0;
  for (const m of arr(matches)) {
    for (const f of fightsOf(m)) {
      if (outcomeOf(f) === 'won') won += 1;
      else lost += 1;
    }
    won += wonOf(m).length;
  }
  return [
    { id: 'all', label: 'All fights', n: won + lost, disabled: false },
    { id: 'lost', label: 'Lost fights', n: lost, disabled: false },
    { id: 'won', label: won ? 'Won fights' : 'Won fights (not read yet)', n: won, disabled: won === 0 },
  ];
}

export function passes(fight, filter, pattern = null) {
  const o = outcomeOf(fight);
  if (filter === 'lost' && o !== 'lost') return false;
  if (filter === 'won' && o !== 'won') return false;
  return pattern === null || pattern === undefined || patternKey(fight) === pattern;
}

export function summary(match) {
  const rm = reviewMatch(match);
  const fights = arr(reviewOf(match).fights).length;
  const n = isNum(rm.lostFights) ? rm.lostFights : fights;
  const bullets = isNum(rm.bullets) ? rm.bullets : 0;
  const sub = `in the ${plural(n, 'fight')} you lost`;
  let first;
  if (isNum(rm.hits) && isNum(rm.hitsBullets)) {
    first = { label: 'Bullets that hit', sub: 'in the rounds with a match record', value: `${rm.hits} of ${rm.hitsBullets}` };
  } else if (isNum(rm.hits)) first = { label: 'Bullets that hit', sub, value: `${rm.hits} of ${bullets}` };
  else first = { label: 'Bullets fired', sub, value: `${bullets}` };
  const p = isObj(rm.pulls) ? rm.pulls : {};
  const tap = num(p.tap) ?? 0;
  const burst = num(p.burst) ?? 0;
  const spray = num(p.spray) ?? 0;
  const total = tap + burst + spray;
  const pct = (x) => (total ? Math.round((100 * x) / total) : 0);
  return {
    fights: n,
    first,
    noFire: `${num(rm.diedWithoutFiring) ?? 0} of ${n}`,
    pulls: { total, tap, burst, spray, tapPct: pct(tap), burstPct: pct(burst), sprayPct: pct(spray) },
  };
}

function firstNum(o, keys) {
  for (const k of keys) if (isNum(o[k])) return o[k];
  return null;
}

// A won fight's weapon: its name from the match's weapon list, else the text it carries.
function weaponName(named, id) {
  if (typeof named === 'string' && named) return named;
  return typeof id === 'string' && id ? id : null;
}

export function wonOf(match) {
  if (!isObj(match)) return [];
  const review = reviewOf(match);
  const list = [review.wonFights, match.won, review.won].find(Array.isArray) || [];
  const facts = factsOf(match);
  const names = new Map();
  for (const w of arr(Array.isArray(match.weapons) ? match.weapons : facts.weapons)) {
    if (isObj(w)) names.set(w.id, w.name);
  }
  const clips = arr(match.wonClips).filter(isObj);
  // Each won fight as this PC read it: from the facts, else from the review built here.
  const raws = arr(Array.isArray(facts.won) ? facts.won : offlineOf(match).won).filter(isObj);
  const out = list.filter(isObj).map((w) => {
    const life = num(w.life);
    const start = num(w.startMs) ?? num(w.start_ms);
    let clip = null;
    let raw = null;
    if (life !== null && start !== null) {
      clip = clips.find((c) => c.life === life && isNum(c.startMs) && Math.abs(c.startMs - start) <= 50) || null;
      raw = raws.find((r) => r.life === life && isNum(r.start_ms) && Math.abs(r.start_ms - start) <= 50) || null;
    }
    if (!raw && Array.isArray(w.bullets)) raw = w;
    const result = isObj(w.result) ? w.result : {};
    let pulls = null;
    const counts = isObj(w.pull_counts) ? w.pull_counts : isObj(w.pullCounts) ? w.pullCounts : null;
    if (counts) pulls = counts;
    else if (Array.isArray(w.pulls)) {
      pulls = { tap: 0, burst: 0, spray: 0 };
      for (const p of w.pulls) if (isObj(p) && p.kind in pulls) pulls[p.kind] += 1;
    } else if (raw && isObj(raw.pull_counts)) pulls = raw.pull_counts;
    if (pulls && ![pulls.tap, pulls.burst, pulls.spray].some(isNum)) pulls = null;
    if (pulls) pulls = { tap: num(pulls.tap) ?? 0, burst: num(pulls.burst) ?? 0, spray: num(pulls.spray) ?? 0 };
    const dmgOf = (o) => {
      if (!o || !Array.isArray(o.damage)) return null;
      const xs = o.damage.filter(isObj).map((d) => d.amount).filter(isNum);
      return xs.length ? xs.reduce((a, b) => a + b, 0) : null;
    };
    const wc = isObj(w.clip) ? w.clip : {};
    const weaponId = w.weapon ?? (raw && raw.weapon);
    const bool = (v) => (typeof v === 'boolean' ? v : null);
    return {
      id: clip ? clip.id : null,
      life,
      startMs: start,
      // The service may send only the start: the end as this PC read it comes before it.
      tMs: firstNum({ ...raw, ...w }, ['tMs', 'kill_ms', 'killMs', 'end_ms', 'endMs', 'start_ms', 'startMs', 't']),
      killMs: num(w.killMs) ?? num(w.kill_ms),
      round: num(w.round),
      bullets: Array.isArray(w.bullets) ? w.bullets.length : num(w.bullets) ?? num(result.bullets)
        ?? (raw && Array.isArray(raw.bullets) ? raw.bullets.length : null),
      pulls,
      weapon: weaponName(names.get(weaponId), weaponId),
      shotFirst: bool(w.shotFirst) ?? bool(w.shot_first),
      stillFirst: bool(w.stillFirst),
      sight: isObj(w.sight) && !('enemy_seen_ms' in w.sight) ? w.sight : null,
      healthLost: dmgOf(w) ?? dmgOf(raw) ?? num(w.healthLost) ?? num(w.health_lost),
      killed: bool(w.kill) ?? bool(w.killed),
      card: str(w.card),
      file: typeof w.file === 'string' ? w.file : clip && typeof clip.file === 'string' ? clip.file : null,
      thumb: clip && typeof clip.thumb === 'string' ? clip.thumb : null,
      preview: clip && typeof clip.preview === 'string' ? clip.preview : null,
      fromMs: num(clip && clip.fromMs) ?? num(wc.fromMs) ?? num(wc.from_ms),
      toMs: num(clip && clip.toMs) ?? num(wc.toMs) ?? num(wc.to_ms),
      raw,
      notes: arr(w.notes),
      placement: isObj(w.placement) ? w.placement : null,
    };
  });
  out.sort((a, b) => (a.tMs ?? 0) - (b.tMs ?? 0));
  out.forEach((w, i) => (w.index = i));
  return out;
}

export function wonAsFight(w) {
  if (!isObj(w) || !w.file || !isNum(w.fromMs) || !isNum(w.toMs)) return null;
  const kill = isNum(w.killMs) && w.killMs >= w.fromMs && w.killMs <= w.toMs;
  const p = w.pulls;
  return {
    index: w.index,
    life: w.life,
    won: true,
    id: w.id,
    endLabel: kill ? 'kill' : 'end',
    killed: w.killed,
    shotFirst: w.shotFirst,
    review: {
      outcome: 'won', life: w.life, notes: arr(w.notes), card: w.card, weapon: w.weapon, round: w.round,
      placement: w.placement,
      result: { bullets: w.bullets, pulls: p ? p.tap + p.burst + p.spray : null, healthLost: w.healthLost },
    },
    facts: w.raw,
    file: w.file,
    thumb: w.thumb,
    preview: w.preview,
    seen: null,
    seenMs: null,
    dealt: null,
    fromMs: w.fromMs,
    toMs: w.toMs,
    deathMs: kill ? w.killMs : w.toMs,
  };
}

const OUTCOME_WORD = { win: 'Win', loss: 'Loss', draw: 'Draw', remake: 'Remake' };

export function matchFacts(match) {
  const rm = reviewMatch(match);
  const agent = str(rm.agent);
  const word = OUTCOME_WORD[rm.outcome] || null;
  let result = null;
  if (word) {
    const r = isObj(rm.rounds) ? rm.rounds : {};
    result = isNum(r.ours) && isNum(r.theirs) ? `${word} ${r.ours}\u2013${r.theirs}` : word;
  }
  let rr = null;
  if (isNum(rm.rrChange)) rr = rm.rrChange > 0 ? `+${rm.rrChange} RR` : rm.rrChange < 0 ? `${MINUS}${-rm.rrChange} RR` : '0 RR';
  return { agent, outcome: word ? rm.outcome : null, result, rr };
}

// ---- the review player ------------------------------------------------------------------------------

export function engagementStart(fight) {
  const f = fight && fight.facts;
  if (!isObj(f)) return fight ? fight.fromMs : 0;
  const sight = isObj(f.sight) ? f.sight : {};
  if (isNum(sight.enemy_seen_ms)) return sight.enemy_seen_ms;
  const death = fight.deathMs;
  const times = [...arr(f.bullets).filter(isNum), ...arr(f.damage).filter(isObj).map((d) => d.t).filter(isNum)]
    .filter((t) => t <= death).sort((a, b) => b - a);
  let start = death;
  for (const t of times) {
    if (start - t > 1500) break;
    start = Math.min(start, t);
  }
  return start;
}

export function reviewWindow(fight, notes = []) {
  const to = Math.min(fight.toMs, fight.deathMs + 700);
  const f = isObj(fight.facts) ? fight.facts : {};
  const sight = isObj(f.sight) ? f.sight : {};
  const firsts = [fight.deathMs, f.start_ms, sight.enemy_seen_ms, notes[0] && notes[0].tMs].filter(isNum);
  const first = Math.min(...firsts);
  const from = Math.max(fight.fromMs, Math.min(first - 1000, to - 4500));
  return { from, to };
}

export function damageMarks(fight) {
  const f = fight && isObj(fight.facts) ? fight.facts : {};
  return arr(f.damage).filter((d) => isObj(d) && isNum(d.t) && isNum(d.amount))
    .map((d) => ({ t: d.t, label: `${MINUS}${d.amount}` }));
}

export function notesOf(fight) {
  const r = fight && isObj(fight.review) ? fight.review : {};
  const hi = Math.min(fight.toMs, fight.deathMs + 600);
  return arr(r.notes).filter((n) => isObj(n) && isNum(n.tMs))
    .map((n) => ({ ...n, tMs: Math.min(Math.max(n.tMs, fight.fromMs), hi) }))
    .sort((a, b) => a.tMs - b.tMs || (num(a.n) ?? 0) - (num(b.n) ?? 0));
}

export function crossing(notes, prevMs, nowMs, done) {
  return notes.find((n) => !done.has(n.n) && n.tMs <= nowMs && n.tMs >= prevMs - 1) || null;
}

export function doneAt(notes, ms) {
  return new Set(notes.filter((n) => n.tMs <= ms).map((n) => n.n));
}

export function stepNote(notes, nowMs, dir, onNote = null) {
  if (onNote) {
    const i = notes.findIndex((n) => n.n === onNote.n);
    if (i >= 0) return notes[i + (dir < 0 ? -1 : 1)] || null;
  }
  if (dir > 0) return notes.find((n) => n.tMs > nowMs + 1) || null;
  return [...notes].reverse().find((n) => n.tMs < nowMs - 1) || null;
}

export function rulerTicks(fromMs, toMs, deathMs) {
  const len = toMs - fromMs;
  const step = len > 16000 ? 4 : len > 9000 ? 2 : 1;
  const ticks = [];
  for (let k = Math.ceil((fromMs - deathMs) / 500); k <= Math.floor((toMs - deathMs) / 500); k += 1) {
    const small = k % 2 !== 0;
    let label = null;
    if (!small) {
      const s = k / 2;
      if (s % step === 0) label = s === 0 ? '0' : s < 0 ? `${MINUS}${-s} s` : `+${s} s`;
    }
    ticks.push({ t: deathMs + 500 * k, small, label, zero: k === 0 });
  }
  return ticks;
}

export function clusterNotes(notes, pctOf, gapPct = 2) {
  const out = [];
  for (const n of notes) {
    const last = out[out.length - 1];
    if (last && Math.abs(pctOf(n.tMs) - pctOf(last.tMs)) < gapPct) last.notes.push(n);
    else out.push({ tMs: n.tMs, notes: [n] });
  }
  return out.map((c, i) => ({ ...c, id: i, tone: c.notes.some((n) => n.tone === 'watch') ? 'watch' : 'ok' }));
}

export function sightWindow(fight) {
  const s = fight && isObj(fight.facts) && isObj(fight.facts.sight) ? fight.facts.sight : null;
  if (!s || !isNum(s.enemy_seen_ms)) return null;
  const from = s.enemy_seen_ms;
  const open = !isNum(s.enemy_lost_ms);
  const to = Math.max(from, open ? fight.deathMs : s.enemy_lost_ms);
  return { from, to, open };
}

export function enemyShots(fight) {
  const f = fight && isObj(fight.facts) ? fight.facts : null;
  return f && Array.isArray(f.enemy_shots) ? f.enemy_shots.filter(isNum) : null;
}

export function slowAt(notes, nowMs) {
  return notes.find((n) => nowMs >= n.tMs - SLOW_BEFORE_MS && nowMs <= n.tMs + SLOW_AFTER_MS) || null;
}

export function rateAt(notes, nowMs, speed, on = true) {
  return on && speed > SLOW_RATE && slowAt(notes, nowMs) ? SLOW_RATE : speed;
}

export function frameRect(stageW, stageH, videoW, videoH) {
  if (!(stageW > 0) || !(stageH > 0)) return null;
  const aspect = videoW > 0 && videoH > 0 ? videoW / videoH : 16 / 9;
  const w = stageW / stageH > aspect ? stageH * aspect : stageW;
  const hgt = w / aspect;
  return { x: (stageW - w) / 2, y: (stageH - hgt) / 2, w, h: hgt, k: hgt / 1080 };
}

export function framePoint(rect, dx, dy) {
  return { x: rect.x + rect.w / 2 + dx * rect.k, y: rect.y + rect.h / 2 + dy * rect.k };
}

export function contextChips(fight) {
  const r = fight && isObj(fight.review) ? fight.review : {};
  const f = fight && isObj(fight.facts) ? fight.facts : {};
  const sight = isObj(f.sight) ? f.sight : {};
  const ctx = isObj(r.context) ? r.context : {};
  const chips = [];
  const reaction = num(r.reactionMs) ?? num(sight.reaction_ms);
  if (reaction !== null) {
    chips.push({ id: 'reaction', label: `${Math.round(reaction)} ms to first shot`,
      title: 'From when the enemy appeared on your screen to your first bullet' });
  }
  const m = num(ctx.distanceM) ?? num(r.distanceM);
  if (m !== null) chips.push({ id: 'distance', label: `${Math.round(m)} m`, title: 'Between you and the enemy at the kill, from the match record' });
  const hp = num(ctx.hpAtSeen) ?? num(sight.hp_at_seen);
  if (hp !== null) {
    chips.push({ id: 'hp', label: `${hp} HP when the enemy appeared`, title: 'Your health when the enemy came on screen, read from your HUD' });
  }
  let moving = null;
  if (isObj(ctx.moving) && isNum(ctx.moving.measured) && ctx.moving.measured > 0) {
    moving = { moving: num(ctx.moving.moving) ?? 0, measured: ctx.moving.measured };
  } else if (isObj(f.movement) && isNum(f.movement.measured_bullets) && f.movement.measured_bullets > 0) {
    moving = { moving: num(f.movement.moving_bullets) ?? 0, measured: f.movement.measured_bullets };
  }
  if (moving) {
    chips.push({ id: 'moving', label: moving.moving ? `Moving on ${moving.moving} of ${moving.measured} bullets` : `Still on all ${moving.measured} bullets`,
      title: 'Only the bullets whose movement was measured' });
  }
  const odds = isObj(ctx.odds) ? ctx.odds : null;
  if (odds && isNum(odds.mates) && isNum(odds.foes)) {
    const you = 1 + odds.mates;
    chips.push({ id: 'odds', label: you < odds.foes ? `Outnumbered ${you}v${odds.foes}` : `${you}v${odds.foes}`,
      title: `Players within ${num(odds.nearM) ?? 20} m of you at your death, and your killer wherever they were, from the match record` });
  }
  if (ctx.traded === true) chips.push({ id: 'traded', label: 'Traded', title: 'A teammate killed the enemy inside the trade window' });
  return chips;
}

export function timingMarks(fight) {
  const f = fight && isObj(fight.facts) ? fight.facts : {};
  const s = isObj(f.sight) ? f.sight : {};
  if (!isNum(s.enemy_seen_ms)) return null;
  const seen = s.enemy_seen_ms;
  let shot = null;
  if (isNum(s.reaction_ms)) shot = seen + s.reaction_ms;
  else if (isNum(f.first_bullet_ms) && f.first_bullet_ms >= seen) shot = f.first_bullet_ms;
  const marks = [
    { id: 'seen', label: 'Enemy appeared', about: 'The enemy came on your screen', t: seen },
    { id: 'on', label: 'On target', about: 'Your crosshair reached the enemy', t: num(s.on_target_ms) },
    { id: 'shot', label: 'First shot', about: 'Your first bullet at the enemy', t: shot },
  ];
  if (fight.won) {
    if (fight.endLabel === 'kill') marks.push({ id: 'kill', label: 'Kill', about: 'The enemy went down', t: fight.deathMs });
  } else marks.push({ id: 'dead', label: 'Death', about: 'You died', t: num(fight.deathMs) });
  const kept = marks.filter((m) => isNum(m.t)).sort((a, b) => a.t - b.t);
  if (kept.length < 2) return null;
  const lo = kept[0].t;
  const span = Math.max(1, kept[kept.length - 1].t - lo);
  return kept.map((m) => {
    const d = Math.round(m.t - seen);
    const gap = m.id === 'seen' ? '0 ms' : `${d < 0 ? MINUS : '+'}${Math.abs(d)} ms`;
    return { ...m, at: (100 * (m.t - lo)) / span, gap };
  });
}

// ---- the lens and degrees -------------------------------------------------------------------------

export function focalPx(geometry = null) {
  const g = isObj(geometry) ? geometry : {};
  const w = g.width > 0 && g.scale > 0 ? g.width / g.scale : 1920;
  return w / 2 / Math.tan((51.5 * Math.PI) / 180);
}

export function degOf(px, geometry = null) {
  return (Math.atan(Math.abs(px) / focalPx(geometry)) * 180) / Math.PI;
}

export function fmtDeg(deg) {
  return deg < 9.95 ? `${deg.toFixed(1)}\u00b0` : `${Math.round(deg)}\u00b0`;
}

export function aimLabel(deg) {
  const shown = round1(deg);
  if (shown < ON_TARGET_DEG) return 'On target';
  if (shown < CLOSE_DEG) return 'Close';
  return 'Off';
}

// Service texts speak 1080p pixels; the pages speak degrees.
export function pxText(text, geometry = null) {
  if (typeof text !== 'string') return '';
  return text.replace(/(\d+(?:\.\d+)?) ?px\b/g, (_, n) => fmtDeg(degOf(Number(n), geometry)));
}

export function lensTarget(o, { to, headDy } = {}) {
  if (!isObj(o)) return null;
  const hyp = (x, y) => Math.hypot(x, y);
  if (isNum(o.hx) && isNum(o.hy)) {
    const t = { dx: o.hx, dy: o.hy, px: num(o.hpx) ?? hyp(o.hx, o.hy), to: 'head' };
    if (isNum(o.ty) && o.ty <= o.hy) t.top = o.ty;
    return t;
  }
  if (!isNum(o.dx) || !isNum(o.dy)) return null;
  if (to === 'head' && isNum(headDy)) return { dx: o.dx, dy: headDy, px: hyp(o.dx, headDy), to: 'head' };
  if (isNum(o.ty) && o.ty < 0) return { dx: o.dx, dy: o.ty, px: hyp(o.dx, o.ty), to: 'head_bound' };
  return { dx: o.dx, dy: o.dy, px: num(o.px) ?? hyp(o.dx, o.dy), to: 'body' };
}

export function targetLabel(to) {
  if (to === 'head') return 'Enemy head';
  if (to === 'head_bound') return 'Enemy head is at or above here';
  return 'Enemy body (head not found)';
}

export function lensPath(sight, uptoMs = Infinity) {
  const s = isObj(sight) ? sight : {};
  return arr(s.path).filter((p) => isObj(p) && isNum(p.t) && isNum(p.hx) && isNum(p.hy) && p.t <= uptoMs + 1)
    .sort((a, b) => a.t - b.t).map((p) => ({ t: p.t, dx: p.hx, dy: p.hy }));
}

export function headLevel(tg) {
  if (!tg || !isNum(tg.top)) return false;
  return tg.top - HEAD_SPAN_SLACK_PX <= 0 && 0 <= 2 * tg.dy - tg.top + HEAD_SPAN_SLACK_PX;
}

export function sideOfHx(hx, geometry = null) {
  if (!isNum(hx)) return null;
  const deg = round1(degOf(hx, geometry));
  return { deg, dir: deg <= HEAD_SIDE_DEG ? 'level' : hx < 0 ? 'right' : 'left' };
}

export function gapWords(tg, geometry = null, inside = false) {
  if (!tg) return '';
  const deg = degOf(tg.px, geometry);
  if (tg.to === 'head') {
    const v = degOf(tg.dy, geometry);
    const where = `${fmtDeg(v)} ${tg.dy < 0 ? 'below' : 'above'} the head`;
    const sized = isNum(tg.top);
    if (sized && !headLevel(tg)) return `${fmtDeg(deg)} from the enemy's head${SEP}${where}`;
    return `${fmtDeg(deg)} from the enemy's head${!sized && v > HEAD_HEIGHT_DEG ? SEP + where : ''}${SEP}${aimLabel(deg)}`;
  }
  if (tg.to === 'head_bound') return `At least ${fmtDeg(degOf(tg.dy, geometry))} below the enemy's head`;
  return inside ? `On the enemy's body${SEP}head not found` : `${fmtDeg(deg)} from the enemy's body${SEP}head not found`;
}

export function errorsOf(match) {
  const out = new Map();
  for (const e of arr(factsOf(match).errors)) if (isObj(e) && isNum(e.t) && isNum(e.deg)) out.set(e.t, e.deg);
  return out;
}

const TARGET_KINDS = ['head', 'body', 'head_bound'];

export function lensFor(note, fight, geometry = fight && fight.facts ? fight.facts.geometry : null) {
  if (!isObj(note) || !fight || !isObj(fight.facts)) return null;
  const f = fight.facts;
  const aims = arr(f.bullet_aim).filter((b) => isObj(b) && isNum(b.t) && isNum(b.dx) && isNum(b.dy) && isNum(b.px));
  const to = [note.lensTo, note.to].find((k) => TARGET_KINDS.includes(k));
  const sight = isObj(f.sight) ? f.sight : {};
  const bulletTimes = arr(f.bullets).filter(isNum);
  const ofBullet = (b) => {
    const tg = lensTarget(b, { to });
    if (!tg) return null;
    const k = bulletTimes.indexOf(b.t);
    const inside = b.inside === true && tg.to === 'body';
    return {
      tMs: b.t, target: tg, deg: degOf(tg.px, geometry), inside, label: targetLabel(tg.to),
      path: lensPath(sight, b.t), cap: k >= 0 ? `bullet ${k + 1} of ${bulletTimes.length}` : 'at the bullet',
      gap: gapWords(tg, geometry, inside),
    };
  };
  if (note.lens !== true) {
    const b = aims.find((a) => Math.abs(a.t - note.tMs) <= TWO_FRAMES_MS);
    return b ? ofBullet(b) : null;
  }
  const o = sight.offset_at_seen;
  if (isNum(sight.enemy_seen_ms) && isObj(o) && isNum(o.dx) && isNum(o.dy) && isNum(o.px)
    && Math.abs(note.tMs - sight.enemy_seen_ms) <= TWO_FRAMES_MS) {
    const tg = lensTarget(o, { to, headDy: sight.head_dy_at_seen });
    if (tg) {
      return {
        tMs: sight.enemy_seen_ms, target: tg, deg: degOf(tg.px, geometry), inside: false, label: targetLabel(tg.to),
        path: lensPath(sight), cap: 'when the enemy appeared', gap: gapWords(tg, geometry, false),
      };
    }
  }
  let best = null;
  for (const a of aims) {
    const d = Math.abs(a.t - note.tMs);
    if (d <= NEAR_NOTE_MS && (!best || d < Math.abs(best.t - note.tMs))) best = a;
  }
  return best ? ofBullet(best) : null;
}

export function lensWindow(lens, lensW, stageW, frameW = 1920, frameH = 1080) {
  if (!lens || !lens.target || !(lensW > 0) || !(stageW > 0)) return null;
  const { dx, dy } = lens.target;
  for (const zoom of [6, 4, 3, 2, 1.5, 1]) {
    const w = (lensW / zoom) * (frameW / stageW);
    const hgt = (w * 2) / 3;
    if (w < Math.abs(dx) + 40 || hgt < Math.abs(dy) + 30) continue;
    const cx = frameW / 2 + dx / 2;
    const cy = frameH / 2 + dy / 2;
    const x = Math.min(Math.max(0, cx - w / 2), Math.max(0, frameW - w));
    const y = Math.min(Math.max(0, cy - hgt / 2), Math.max(0, frameH - hgt));
    return { zoom, x, y, w, h: hgt };
  }
  return null;
}

export function thumbAim(seen, frameW = 1920) {
  if (!isObj(seen) || !isNum(seen.dx) || !isNum(seen.dy)) return null;
  const x1 = frameW / 2;
  const y1 = 540;
  if (isNum(seen.hx) && isNum(seen.hy)) return { x1, y1, x2: x1 + seen.hx, y2: y1 + seen.hy, head: true };
  if (isNum(seen.headDy)) return { x1, y1, x2: x1 + seen.dx, y2: y1 + seen.headDy, head: true };
  if (isNum(seen.ty) && seen.ty < 0) return { x1, y1, x2: x1 + seen.dx, y2: y1 + seen.ty, head: false, bound: true };
  return { x1, y1, x2: x1 + seen.dx, y2: y1 + seen.dy, head: false };
}

// ---- head level -------------------------------------------------------------------------------------

// A track's readable samples, made once per track: the player asks on every frame.
const readable = new WeakMap();
function samplesOf(track) {
  let s = readable.get(track);
  if (!s) {
    s = [];
    for (const p of track) {
      if (!isObj(p) || !isNum(p.t)) continue;
      if (s.length && p.t < s[s.length - 1].t) break;
      s.push(p);
    }
    readable.set(track, s);
  }
  return s;
}

// The samples `trackAt` chooses from, in time order.
export function trackSamples(sight) {
  return isObj(sight) && Array.isArray(sight.track) ? samplesOf(sight.track) : [];
}

// The sample `trackAt` gives at `now`, with a span of time around `now` (`from` < t < `until`)
// where it gives the same: the player looks again only once the tape leaves it.
export function trackSpan(sight, now, frameMs = 1000 / 60) {
  const s = isObj(sight) ? sight : {};
  const step = s.track_step_ms > 0 ? s.track_step_ms : 34;
  const samples = Array.isArray(s.track) ? samplesOf(s.track) : [];
  // The last sample at or before `now`.
  let lo = 0;
  let hi = samples.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].t <= now) lo = mid + 1;
    else hi = mid;
  }
  const last = lo ? samples[lo - 1] : null;
  const next = lo < samples.length ? samples[lo].t : Infinity;
  const reach = last ? last.t + step + frameMs : -Infinity;
  if (last && now <= reach) return { sample: last, from: last.t, until: Math.min(next, reach) };
  return { sample: null, from: reach, until: next };
}

export function trackAt(sight, now, frameMs = 1000 / 60) {
  return trackSpan(sight, now, frameMs).sample;
}

export function headLine(s, geometry = null) {
  if (!isObj(s)) return null;
  const box = [s.bx, s.by, s.w, s.h].every(isNum)
    ? { x1: s.bx - s.w / 2, x2: s.bx + s.w / 2, y1: Math.min(s.by - s.h / 2, isNum(s.ty) ? s.ty : Infinity), y2: s.by + s.h / 2 }
    : null;
  if (isNum(s.hy)) {
    const deg = degOf(s.hy, geometry);
    const level = isNum(s.ty) && s.ty <= s.hy
      ? s.ty - 2 <= 0 && 0 <= 2 * s.hy - s.ty + 2
      : deg <= HEAD_HEIGHT_DEG;
    const side = sideOfHx(s.hx, geometry);
    const sideWords = side && side.dir !== 'level' ? `${fmtDeg(side.deg)} ${side.dir}` : null;
    const height = deg < 0.05 ? null : `${fmtDeg(deg)} ${s.hy < 0 ? 'below' : 'above'}`;
    let text;
    if (level) text = sideWords ? `At head height, ${sideWords} of the enemy's head` : "At the enemy's head height";
    else if (sideWords && height) text = `${sideWords} and ${height} the enemy's head`;
    else if (height) text = `${height} the enemy's head`;
    else text = "At the enemy's head height";
    return { kind: 'head', x: num(s.hx), y: s.hy, level, deg, text, box, side };
  }
  if (isNum(s.ty)) {
    const deg = degOf(s.ty, geometry);
    if (s.ty < 0 && deg > HEAD_HEIGHT_DEG) {
      return { kind: 'bound', x: null, y: s.ty, level: false, deg, text: `At least ${fmtDeg(deg)} below the enemy's head`, box, side: null };
    }
    return { kind: 'bound', x: null, y: s.ty, level: null, deg: null, text: "The enemy's head is at or above this line", box, side: null };
  }
  return box ? { kind: 'box', x: null, y: null, level: null, deg: null, text: '', box, side: null } : null;
}

export function placementOf(f) {
  if (!f) return null;
  const r = isObj(f.review) ? f.review : {};
  const given = isObj(r.placement) ? r.placement : isObj(f.placement) ? f.placement : null;
  if (given && typeof given.measured === 'boolean') return given;
  const sight = (isObj(f.facts) && isObj(f.facts.sight) && f.facts.sight)
    || (isObj(f.raw) && isObj(f.raw.sight) && f.raw.sight) || null;
  if (!sight) return null;
  const geometry = isObj(f.facts) ? f.facts.geometry : null;
  const heads = [];
  const bounds = [];
  for (const p of arr(sight.track)) {
    const l = headLine(p, geometry);
    if (!l) continue;
    if (l.kind === 'head') heads.push(l);
    else if (l.kind === 'bound' && l.level === false) bounds.push(l);
  }
  const samples = heads.length + bounds.length;
  if (heads.length >= MIN_TRACK_READS) {
    const level = heads.filter((l) => l.level).length;
    const signed = median(heads.map((l) => (l.y < 0 ? l.deg : -l.deg)));
    const at = level * 2 >= heads.length;
    return {
      measured: true, atHeadLevel: at, deg: round1(Math.abs(signed)), dir: at ? 'level' : signed > 0 ? 'below' : 'above',
      bound: false, samples, levelShare: Math.round((100 * level) / heads.length),
    };
  }
  if (bounds.length >= MIN_TRACK_READS && bounds.length * 2 >= samples) {
    return { measured: true, atHeadLevel: false, deg: round1(median(bounds.map((l) => l.deg))), dir: 'below', bound: true, samples, levelShare: 0 };
  }
  return null;
}

export function placementDot(f) {
  const p = placementOf(f);
  return p && p.measured ? (p.atHeadLevel ? 'level' : 'off') : null;
}

export function placementWords(p) {
  if (!isObj(p) || !p.measured) return null;
  const side = isObj(p.sideways) && isNum(p.sideways.deg) && p.sideways.dir !== 'level' ? p.sideways : null;
  if (p.bound) return `At least ${fmtDeg(num(p.deg) ?? 0)} below the enemy's head while in sight`;
  if (p.atHeadLevel) {
    return `At the enemy's head level while in sight (${num(p.levelShare) ?? 0}% of the time)`
      + (side ? `, ${fmtDeg(side.deg)} ${side.dir} of the head` : '');
  }
  return (side ? `${fmtDeg(side.deg)} ${side.dir} and ` : '') + `${fmtDeg(num(p.deg) ?? 0)} ${p.dir} the enemy's head while in sight`;
}

function tally(list) {
  const measured = list.filter((p) => p && p.measured);
  const at = measured.filter((p) => p.atHeadLevel).length;
  const degs = measured.filter((p) => !p.bound && isNum(p.deg)).map((p) => p.deg);
  const med = median(degs);
  return {
    engagements: list.length, measured: measured.length, atHeadLevel: at,
    rate: measured.length ? Math.round((100 * at) / measured.length) : null,
    medianDeg: med === null ? null : round1(med),
  };
}

export function matchPlacementOf(match) {
  const given = reviewMatch(match).placement;
  if (isObj(given) && isNum(given.engagements)) return given;
  const lost = fightsOf(match).filter((f) => outcomeOf(f) === 'lost').map(placementOf);
  const won = wonOf(match).map(placementOf);
  if (!lost.length && !won.length) return null;
  const all = tally([...lost, ...won]);
  return {
    ...all, won: tally(won), lost: tally(lost), sentence: null, split: null, approachSentence: null, height: null,
    small: all.measured < 3, local: true,
  };
}

export function placementTrendOf(match) {
  const points = arr(reviewOf(match).placementTrend).filter((p) => isObj(p) && isNum(p.rate));
  if (points.length < 2) return null;
  const key = isObj(match) ? match.key : null;
  let cur = key ? points.findIndex((p) => p.recordingKey === key) : -1;
  if (cur < 0 && !key) cur = points.length - 1;
  return {
    n: points.length,
    text: `Last ${points.length} matches: ${points.map((p) => `${p.rate}%`).join(' \u2192 ')}`,
    points: points.map((p, i) => ({ ...p, current: i === cur })),
  };
}

const splitOf = (t) => (isObj(t) && isNum(t.measured) && t.measured > 0
  ? { rate: num(t.rate), at: num(t.atHeadLevel), measured: t.measured } : null);

export function headLevelOf(match) {
  const p = matchPlacementOf(match);
  if (!isObj(p) || !isNum(p.measured) || p.measured < 1 || !isNum(p.rate)) return null;
  const at = num(p.atHeadLevel) ?? 0;
  return {
    rate: p.rate, at, measured: p.measured, engagements: num(p.engagements),
    small: typeof p.smallSample === 'boolean' ? p.smallSample : p.measured < PLACEMENT_SMALL_SAMPLE,
    sample: `${at} of ${plural(p.measured, 'measured engagement')}`,
    medianDeg: num(p.medianDeg), won: splitOf(p.won), lost: splitOf(p.lost),
  };
}

export function headLevelStep(match) {
  const t = placementTrendOf(match);
  if (!t) return null;
  let i = t.points.findIndex((p) => p.current);
  if (i < 0) i = t.points.length - 1;
  if (i < 1) return null;
  const delta = t.points[i].rate - t.points[i - 1].rate;
  const dir = delta >= TREND_STEP_PTS ? 'up' : delta <= -TREND_STEP_PTS ? 'down' : 'flat';
  const text = dir === 'flat' ? 'About the same as the match before'
    : `${Math.abs(delta)} points ${dir === 'up' ? 'higher' : 'lower'} than the match before`;
  return { dir, delta, text };
}

export function recentHeadLevel(matches) {
  const list = arr(matches).filter(isObj);
  let rows = null;
  for (const m of list) {
    const pts = arr(reviewOf(m).placementTrend).filter((p) => isObj(p) && isNum(p.measured) && p.measured > 0 && isNum(p.atHeadLevel));
    if (pts.length) {
      rows = pts.slice(-RECENT_MATCHES).map((p) => ({ measured: p.measured, at: p.atHeadLevel }));
      break;
    }
  }
  if (!rows) {
    rows = list.slice(0, RECENT_MATCHES).map(matchPlacementOf)
      .filter((p) => isObj(p) && isNum(p.measured) && p.measured > 0)
      .map((p) => ({ measured: p.measured, at: num(p.atHeadLevel) ?? 0 }));
  }
  if (!rows.length) return null;
  const measured = rows.reduce((a, r) => a + r.measured, 0);
  const at = rows.reduce((a, r) => a + r.at, 0);
  const n = rows.length;
  return {
    rate: Math.round((100 * at) / measured), at, measured, matches: n, small: measured < PLACEMENT_SMALL_SAMPLE,
    label: n === 1 ? 'Head level, last match' : `Head level, last ${n} matches`,
    about: `Pooled: ${at} of ${plural(measured, 'measured engagement')} across ${plural(n, 'match', 'matches')} were at the enemy's head level.`,
  };
}

export function keyNumbers(match) {
  const out = [];
  const head = headLevelOf(match);
  if (head) {
    out.push({ id: 'head', value: `${head.rate}%`, label: 'Crosshair at head level', context: head.sample, small: head.small,
      step: headLevelStep(match),
      tip: 'Every engagement Film could measure, won and lost: how often your crosshair sat at the enemy\'s head height while they were in sight.' });
    if (isNum(head.medianDeg)) {
      out.push({ id: 'dist', value: fmtDeg(head.medianDeg), label: 'Typical distance', context: 'from the head, vertically',
        tip: "The median vertical gap between your crosshair and the enemy's head, over the measured engagements." });
    }
  }
  const rm = reviewMatch(match);
  const lost = isNum(rm.lostFights) ? rm.lostFights : arr(reviewOf(match).fights).length;
  if (lost > 0 && isNum(rm.diedWithoutFiring)) {
    out.push({ id: 'nofire', value: `${rm.diedWithoutFiring} of ${lost}`, label: 'Died without firing', context: 'lost fights',
      tip: 'Lost fights where you did not fire a bullet before the death.' });
  }
  const of = isNum(rm.hitsBullets) ? rm.hitsBullets : rm.bullets;
  if (isNum(rm.hits) && isNum(of) && of !== 0) {
    out.push({ id: 'hits', value: `${Math.round((100 * rm.hits) / of)}%`, label: 'Bullets that hit', context: `${rm.hits} of ${of}`,
      tip: 'Riot counts hits per round: these are the hits over your bullets in the rounds with a match record.' });
  }
  return out.slice(0, 4);
}

export function placementDots(match) {
  const dots = [];
  const add = (f, outcome) => {
    const p = placementOf(f);
    if (!p || !p.measured || !isNum(p.deg)) return;
    let y;
    if (p.atHeadLevel) y = 0;
    else if (p.bound || p.dir === 'below') y = p.deg;
    else if (p.dir === 'above') y = -p.deg;
    else return;
    let clipped = null;
    if (y > FIG_BELOW_DEG) [y, clipped] = [FIG_BELOW_DEG, 'below'];
    else if (y < -FIG_ABOVE_DEG) [y, clipped] = [-FIG_ABOVE_DEG, 'above'];
    dots.push({ outcome, level: !!p.atHeadLevel, bound: !p.atHeadLevel && !!p.bound, y, deg: p.deg, clipped, life: f.life, index: f.index });
  };
  for (const f of fightsOf(match)) if (outcomeOf(f) === 'lost') add(f, 'lost');
  for (const w of wonOf(match)) add(w, 'won');
  return dots;
}

export function figRange(dots) {
  const below = Math.max(0, ...dots.map((d) => d.y));
  const above = Math.max(0, ...dots.map((d) => -d.y));
  const reach = (v) => 2 * Math.ceil((v + 0.75) / 2);
  return {
    below: Math.min(FIG_BELOW_DEG, Math.max(4, reach(below))),
    above: Math.min(FIG_ABOVE_DEG, Math.max(2, reach(above))),
  };
}

export function swarm(dots, { r = 5, unit = 14, gap = 1.5, maxX = 120 } = {}) {
  const d = 2 * r + gap;
  const order = [...dots].sort((a, b) => a.y - b.y || (a.outcome === b.outcome ? a.index - b.index : a.outcome === 'lost' ? -1 : 1));
  const placed = [];
  for (const dot of order) {
    const py = dot.y * unit;
    let x = 0;
    for (let i = 0; i < 400; i += 1) {
      const k = Math.ceil(i / 2);
      const cand = i === 0 ? 0 : (i % 2 ? 1 : -1) * k * (d / 2);
      if (Math.abs(cand) > maxX) {
        x = Math.sign(cand) * maxX;
        break;
      }
      if (placed.every((p) => (p.x - cand) ** 2 + (p.py - py) ** 2 >= d * d - 0.01)) {
        x = cand;
        break;
      }
    }
    placed.push({ ...dot, x, py });
  }
  return placed;
}

export function timingStory(match, min = 3) {
  const rows = [];
  for (const f of fightsOf(match)) {
    if (outcomeOf(f) !== 'lost') continue;
    const sight = f.facts && isObj(f.facts.sight) ? f.facts.sight : {};
    const seen = num(f.seenMs) ?? num(sight.enemy_seen_ms);
    if (seen === null || f.deathMs < seen) continue;
    const death = f.deathMs - seen;
    const reaction = num(f.review.reactionMs);
    const shot = reaction !== null && reaction >= 0 && reaction <= death ? reaction : null;
    const res = isObj(f.review.result) ? f.review.result : {};
    rows.push({ death, shot, fired: isNum(res.bullets) ? res.bullets > 0 : null });
  }
  if (rows.length < min) return null;
  const shots = rows.map((r) => r.shot).filter(isNum);
  return {
    fights: rows.length, deathMs: Math.round(median(rows.map((r) => r.death))),
    shotMs: shots.length ? Math.round(median(shots)) : null, shotN: shots.length,
    noFire: rows.filter((r) => r.fired === false).length,
  };
}

export function hitSplit(match) {
  let head = 0;
  let body = 0;
  let leg = 0;
  let rounds = 0;
  for (const r of arr(reviewOf(match).fights)) {
    const res = isObj(r) && isObj(r.result) ? r.result : null;
    if (!res || !isNum(res.head) || !isNum(res.body) || !isNum(res.leg)) continue;
    head += res.head;
    body += res.body;
    leg += res.leg;
    rounds += 1;
  }
  const total = head + body + leg;
  if (!total) return null;
  const pct = (x) => Math.round((100 * x) / total);
  return { head, body, leg, total, rounds, pct: { head: pct(head), body: pct(body), leg: pct(leg) } };
}

// ---- pictures ---------------------------------------------------------------------------------------

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// Only game ids make addresses: a name or a path from outside never becomes a picture's source.
export function artUrls(mapUuid, agentId) {
  const m = typeof mapUuid === 'string' && UUID.test(mapUuid) ? mapUuid.toLowerCase() : null;
  const a = typeof agentId === 'string' && UUID.test(agentId) ? agentId.toLowerCase() : null;
  return {
    splash: m && `${ART_HOST}/maps/${m}/splash.png`,
    strip: m && `${ART_HOST}/maps/${m}/listviewicon.png`,
    portrait: a && `${ART_HOST}/agents/${a}/fullportrait.png`,
    icon: a && `${ART_HOST}/agents/${a}/displayicon.png`,
  };
}

// ---- coaching: categories, habits, drills -----------------------------------------------------------

export const CATEGORIES = Object.freeze([
  { id: 'aim', label: 'Aim', about: "Where your crosshair was when the enemy appeared, and whether your bullets landed and went to the enemy's head." },
  { id: 'timing', label: 'Timing', about: 'When you pulled the trigger: before your crosshair landed, after it sat on the enemy, or late after the enemy hit you.' },
  { id: 'spray', label: 'Spray', about: 'How you held the trigger: sprays too long for the distance, and taps too close together.' },
  { id: 'movement', label: 'Movement', about: 'Your feet while you shot: moving, never stopping, standing still, crouching.' },
  { id: 'positioning', label: 'Positioning', about: 'Where and how you took the fight: the angle, the distance for your weapon, your health, and whether a teammate could trade.' },
  { id: 'ready', label: 'Readiness', about: 'Whether your gun was ready when the fight came: in your hand, loaded, not reloading.' },
].map(Object.freeze));

const CATEGORY = new Map(CATEGORIES.map((c) => [c.id, c]));

export function categoryLabel(id) {
  return (typeof id === 'string' && CATEGORY.get(id)?.label) || null;
}
export function categoryAbout(id) {
  return (typeof id === 'string' && CATEGORY.get(id)?.about) || null;
}

export const CATEGORY_OF_KIND = Object.freeze(Object.fromEntries([
  ['aim', ['placement', 'height', 'travel', 'result', 'opening', 'head_level', 'preaim']],
  ['timing', ['early_shot', 'hesitated', 'shot_first']],
  ['spray', ['spray', 'burst', 'tap', 'tap_gap', 'opened_spray']],
  ['movement', ['moving', 'stood_still', 'stop', 'crouch']],
  ['positioning', ['facing', 'held_angle', 'trade', 'low_hp', 'no_return_fire', 'one_hit', 'range']],
  ['ready', ['empty', 'reload', 'weapon_out']],
].flatMap(([cat, kinds]) => kinds.map((k) => [k, cat]))));

// [group, note kind, label, drill]; the order is the order of precedence.
const LEADS = [
  ['facing_away', 'facing', 'The enemy shot you from off your screen', 'slice_angles'],
  ['not_ready', 'weapon_out', 'You peeked without your gun out', 'ready_check'],
  ['empty', 'empty', 'You ran your magazine dry', 'ready_check'],
  ['reload', 'reload', 'You reloaded inside the fight', 'ready_check'],
  ['low_hp', 'low_hp', 'You took the fight on low health', 'health_fallback'],
  ['held_angle', 'held_angle', 'You ran into a held angle', 'slice_angles'],
  ['early_shot', 'early_shot', 'You fired before your crosshair landed', 'flick_settle'],
  ['placement', 'placement', 'Your crosshair started far from the enemy', 'head_height_walk'],
  ['head_height', 'height', "Your crosshair was off the enemy's head height", 'head_height_walk'],
  ['no_return_fire', 'no_return_fire', 'You died before you could shoot back', 'slice_angles'],
  ['wasted_travel', 'travel', 'Your crosshair took the long way to the head', 'flick_settle'],
  ['hesitated', 'hesitated', 'You were slow to the first bullet', 'first_shot'],
  ['slow_answer', 'shot_first', 'You were slow to shoot back', 'first_shot'],
  ['wrong_range', 'range', 'Your weapon was wrong for the range', 'weapon_range'],
  ['spray', 'spray', 'You sprayed too long', 'spray_control'],
  ['opened_spray', 'opened_spray', 'Opening spray', 'long_range_taps'],
  ['tap_gap', 'tap_gap', 'You tapped too fast', 'tap_rhythm'],
  ['moving', 'moving', 'You shot while moving', 'counter_strafe'],
  ['stood_still', 'stood_still', 'You stood still the whole fight', 'peek_reset'],
  ['never_stopped', 'stop', 'You never stopped before shooting', 'counter_strafe'],
  ['crouch_spray', 'crouch', 'You crouch-sprayed at range', 'long_range_taps'],
  ['untradeable', 'trade', 'No teammate could trade you', 'trade_spacing'],
  ['no_finish', 'result', "Your hits never reached the enemy's head", 'finish_head'],
  ['whiff', 'result', 'No hits', 'finish_head'],
  ['opening', 'opening', 'Whiff', 'spray_control'],
  ['one_hit', 'one_hit', "You peeked into the enemy's crosshair", 'slice_angles'],
];

export const LEAD_ORDER = Object.freeze(LEADS.map((l) => l[0]));
export const LEAD_KIND = Object.freeze(Object.fromEntries(LEADS.map((l) => [l[0], l[1]])));
export const PATTERN_LABEL = Object.freeze(Object.fromEntries(LEADS.map((l) => [l[0], l[2]])));
export const DRILL_OF_GROUP = Object.freeze(Object.fromEntries(LEADS.map((l) => [l[0], l[3]])));
const KIND_ORDER = [...new Set(LEADS.map((l) => l[1]))];
// A bare kind maps to the first group that carries it.
const GROUP_OF_KIND = new Map();
for (const [g, k] of LEADS) if (!GROUP_OF_KIND.has(k)) GROUP_OF_KIND.set(k, g);

export const DRILL_OF_CATEGORY = Object.freeze({
  aim: 'head_height_walk', timing: 'first_shot', spray: 'spray_control', movement: 'counter_strafe',
  positioning: 'slice_angles', ready: 'ready_check',
});
export const DRILLS = Object.freeze(Object.fromEntries(Object.entries(DRILL_OF_CATEGORY).map(([c, id]) => [c, Object.freeze({ id, path: null })])));

const drill = (title, minutes, setup, steps) => Object.freeze({ title, minutes, setup, steps: Object.freeze(steps) });
export const DRILL_LIBRARY = Object.freeze({
  head_height_walk: drill('Head height walk', 10, 'Custom game, on your own, on the map you play most. Cheats are not needed.', [
    'Walk the route you usually take on attack, slowly.',
    'Keep your crosshair at head height on the next corner before you can see past it, not on the floor or the wall in front of you.',
    'Stop at each angle you would clear and check: is the crosshair where a head would appear?',
    'Do the same for the spots you hold on defense.']),
  flick_settle: drill('Flick, land, then click', 8, 'The Range, Shooting Test on Easy. Any rifle you buy often.', [
    "Move your crosshair to each bot's head as it appears and only click once it has landed on the head.",
    'If you notice you clicked while the crosshair was still moving, slow your flick down for the next five bots.',
    'Aim for the shortest path: one movement to the head, not past it and back.',
    'Two rounds on Easy, then one on Medium.']),
  first_shot: drill('First-shot timing', 8, 'The Range, Shooting Test on Medium with strafing bots turned on.', [
    'Fire your first bullet as soon as the crosshair is on the head. Do not wait to adjust it a second time.',
    'Tap one bullet per bot, then move straight to the next.',
    'If you miss, keep the same pace next round instead of slowing down. The point is to stop waiting.',
    'Three rounds, then compare how many bots you reached with the first round.']),
  counter_strafe: drill('Counter-strafe taps', 8, 'The Range, by the stationary bots. A rifle or the Sheriff.', [
    "Hold A to move left, tap D to stop, then fire one bullet at a bot's head.",
    'Do it the other way: hold D, tap A, fire.',
    'The bullet should leave only after you have stopped. If it sprays wide, you fired while still moving.',
    'Twenty taps each way, then the same while stepping out from behind the wall next to the lane.']),
  peek_reset: drill('Shoot, step, shoot again', 6, 'The Range, by the stationary bots, with a wall or crate beside you.', [
    'Step out, stop, fire a short burst at a bot.',
    'Step one strafe to the side or back behind cover, stop, fire again.',
    'Never stay in the spot you fired the last burst from for more than a second.',
    'Ten rounds of this, both directions.']),
  long_range_taps: drill('Standing taps at range', 6, 'The Range, the bots furthest down the lane. A Vandal or Phantom.', [
    'Stand still and fire bursts of one or two bullets at the head. No crouch.',
    'Wait for the crosshair to settle fully before the next burst.',
    'If you feel the urge to hold the trigger, stop after the second bullet instead.',
    'Thirty bursts, then ten at a bot one step closer.']),
  spray_control: drill('Spray control on the wall', 10, 'The Range, about 10 metres from a flat wall. Your main rifle.', [
    'Spray a whole magazine at one spot on the wall without pulling down and look at the pattern it leaves.',
    'Spray again, pulling down to keep the bullets on that spot. Watch where the pattern drifts and correct it.',
    'Move to two bots side by side at about 10 metres: kill one, keep holding, and drag onto the second.',
    'Stop each spray after ten bullets at longer distances; past that, tap instead.']),
  tap_rhythm: drill('Tap with a reset', 6, 'The Range, a bot at middle distance. A rifle or the Sheriff.', [
    'Fire one bullet at the head, then wait until the crosshair is fully back to its smallest before the next.',
    'Count a short beat between taps so the rhythm is the same every time.',
    'If a tap lands high, you went too fast; slow the beat down.',
    'Thirty taps, then try the same pace against strafing bots on Medium.']),
  finish_head: drill('Heads only', 8, 'The Range, Shooting Test on Easy. Your main rifle.', [
    'Count a bot only when the shot that drops it is to the head.',
    "Keep the crosshair at the height of the bots' heads as you move between them.",
    'If you hit a body, move the crosshair up to the head for the next bullet instead of firing again at the same spot.',
    'Two rounds on Easy, one on Medium.']),
  ready_check: drill('Ready before the corner', 6, 'Custom game, on your own, any map.', [
    'Walk your usual route with your gun out. Before every corner, check the magazine count in the bottom of your screen.',
    'Reload only behind cover and only when the magazine is under about a third.',
    'Switch from knife, spike or an ability back to your gun before you reach the next angle, never on it.',
    'Do the route twice, once on attack, once on defense.']),
  slice_angles: drill('Clear one angle at a time', 10, 'Custom game, on your own, on the map you play most.', [
    'Pick an entry you take often. Before you walk into it, list every spot a defender could stand.',
    'Step out so that only ONE of those spots can see you, clear it, then step to show the next one.',
    'Do not walk past a spot you have not checked; if you cannot check it, use a teammate or an ability for it.',
    'Do three entries on attack and the same for retaking a site on defense.']),
  trade_spacing: drill('Fight where you can be traded', 8, 'Custom game, on the map you play most. A friend helps but is not needed.', [
    'Stand where you usually take your first fight on a site.',
    'Find where a teammate would have to be to shoot your killer within a second or two: usually a few steps behind you with a view of the same angle.',
    'Pick first-fight spots where that position exists, and wait for a teammate to be there before you peek.',
    'Do it for both sites, on attack and defense.']),
  health_fallback: drill('Fall back on low health', 6, 'Custom game, on the map you play most.', [
    'For each site, find the nearest spot behind your team where you can wait safely.',
    'Make it a rule: under 50 health, you move to that spot and let a teammate or a heal take the next fight.',
    'Walk from each place you often fight to its fallback spot so the path is automatic.']),
  weapon_range: drill("Know your weapon's range", 8, 'The Range, the long lane with bots at several distances.', [
    'With each weapon you buy, fire at the bots from closest to furthest.',
    'Note the distance where it stops killing in one or two hits to the head.',
    'On a map, pick the angles you hold or push to match: short-range weapons for close corners, rifles or scoped weapons for long sightlines.']),
});

export const RIGHT_HESITATE_MS = 350;
export const RIGHT_PLACEMENT_DEG = 2.9;
const rawSight = (w) => (w && isObj(w.raw) && isObj(w.raw.sight) ? w.raw.sight : {});
const RIGHT = [
  [['early_shot'], 'Your crosshair landed on the enemy before your first bullet', (w) => rawSight(w).shot_before_on_target === false],
  [['hesitated'], 'Your first bullet came soon after your crosshair landed', (w) => {
    const s = rawSight(w);
    if (![s.on_target_ms, s.enemy_seen_ms, s.reaction_ms].every(isNum)) return false;
    const d = s.enemy_seen_ms + s.reaction_ms - s.on_target_ms;
    return d >= 0 && d <= RIGHT_HESITATE_MS;
  }],
  [['placement'], "Your crosshair was on the enemy's head as they appeared",
    (w) => isObj(w.sight) && w.sight.to === 'head' && w.sight.height === 'level' && isNum(w.sight.deg) && w.sight.deg < RIGHT_PLACEMENT_DEG],
  [['head_height'], "Your crosshair was at the enemy's head height as they appeared",
    (w) => isObj(w.sight) && w.sight.to === 'head' && w.sight.height === 'level' && w.sight.bound !== true],
  [['slow_answer', 'no_return_fire'], 'You shot first', (w) => w.shotFirst === true],
  [['spray'], 'You won it in taps and bursts', (w) => !!w.pulls && w.pulls.spray === 0 && isNum(w.bullets) && w.bullets >= 2],
  [['opened_spray'], 'You opened with a tap or a short burst', (w) => {
    const p = w.raw && Array.isArray(w.raw.pulls) ? w.raw.pulls[0] : null;
    return isObj(p) && (p.kind === 'tap' || p.kind === 'burst');
  }],
  [['moving', 'never_stopped'], 'Your first bullet left from a standstill', (w) => w.stillFirst === true],
  [['reload', 'empty'], 'No reload in the middle of it',
    (w) => !!w.raw && Array.isArray(w.raw.reloads) && w.raw.reloads.length === 0 && isNum(w.bullets) && w.bullets >= 3],
  [['whiff', 'opening'], "Your bullets ended in the enemy's death", (w) => w.killed === true],
];
export const RIGHT_RULES = Object.freeze(Object.fromEntries(RIGHT.flatMap(([gs, says, test]) => gs.map((g) => [g, Object.freeze({ says, test })]))));

// ---- categories and habits of fights ------------------------------------------------------------------

export function categoryOfKey(key) {
  if (typeof key !== 'string') return null;
  if (key in LEAD_KIND) return CATEGORY_OF_KIND[LEAD_KIND[key]] || null;
  return CATEGORY_OF_KIND[key] || null;
}

export function noteCategory(note) {
  if (!isObj(note)) return null;
  return CATEGORY.has(note.category) ? note.category : categoryOfKey(note.kind);
}

const reviewFight = (f) => (f && isObj(f.review) ? f.review : {});

export function primaryNote(fight, notes = notesOf(fight)) {
  const watch = notes.filter((n) => n.tone === 'watch');
  if (!watch.length) return null;
  const lead = reviewFight(fight).lead;
  if (lead === 'none') return null;
  if (typeof lead === 'string' && lead) {
    const kind = LEAD_KIND[lead] || lead;
    const hit = watch.find((n) => n.kind === kind);
    if (hit) return hit;
  }
  const rank = (k) => {
    const i = KIND_ORDER.indexOf(k);
    return i < 0 ? KIND_ORDER.length : i;
  };
  return [...watch].sort((a, b) => rank(a.kind) - rank(b.kind) || a.tMs - b.tMs)[0];
}

export function patternKey(fight) {
  const lead = reviewFight(fight).lead;
  if (lead === 'none') return null;
  if (typeof lead === 'string' && lead) return lead;
  const p = primaryNote(fight);
  if (!p || typeof p.kind !== 'string') return null;
  return GROUP_OF_KIND.get(p.kind) || p.kind;
}

export function patternLabel(key) {
  if (typeof key !== 'string' || !key) return '';
  if (PATTERN_LABEL[key]) return PATTERN_LABEL[key];
  const g = GROUP_OF_KIND.get(key);
  if (g) return PATTERN_LABEL[g];
  return key.replace(/_/g, ' ');
}

export function categoryOf(fight) {
  const r = reviewFight(fight);
  if (CATEGORY.has(r.category)) return r.category;
  if (r.lead === 'none') return null;
  return categoryOfKey(patternKey(fight));
}

const rankOf = (k) => {
  const i = LEAD_ORDER.indexOf(k);
  return i < 0 ? LEAD_ORDER.length : i;
};

export function topPatterns(match, max = 3) {
  const counts = new Map();
  for (const f of fightsOf(match)) {
    if (outcomeOf(f) !== 'lost') continue;
    const k = patternKey(f);
    if (k) counts.set(k, (counts.get(k) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1] || rankOf(a[0]) - rankOf(b[0])).slice(0, max)
    .map(([key, n]) => ({ key, n, label: patternLabel(key), category: categoryOfKey(key) }));
}

export function damageStat(fight) {
  const res = isObj(reviewFight(fight).result) ? reviewFight(fight).result : {};
  if (isNum(res.dealt)) return { value: res.dealt, scope: 'fight' };
  if (fight && isNum(fight.dealt)) return { value: fight.dealt, scope: 'life' };
  if (isNum(res.hits)) return { value: res.hits, scope: 'round' };
  return null;
}

export function placeLine(fight) {
  const r = reviewFight(fight);
  const parts = [];
  if (isInt(r.round)) parts.push(`R${r.round + 1}`);
  if (r.side === 'attack') parts.push('Attack');
  else if (r.side === 'defense' || r.side === 'defence') parts.push('Defense');
  const site = str(r.site);
  if (site) parts.push(/site$/i.test(site) ? site : `${site} site`);
  return parts.join(SEP);
}

// ---- coaching order -------------------------------------------------------------------------------

const lostFights = (match) => fightsOf(match).filter((f) => outcomeOf(f) === 'lost');

export function matchLead(match) {
  const review = reviewOf(match);
  const raw = review.lead ?? reviewMatch(match).lead;
  if (raw === null || raw === undefined || raw === 'none') return null;
  const o = isObj(raw) ? raw : null;
  const key = typeof raw === 'string' ? raw : o && ['key', 'lead', 'group', 'id', 'kind'].map((k) => o[k]).find((v) => typeof v === 'string' && v);
  if (!key || key === 'none') return null;
  const fights = fightsOf(match);
  const lost = fights.filter((f) => outcomeOf(f) === 'lost');
  let lives;
  if (o && Array.isArray(o.lives)) lives = o.lives;
  else if (o && Array.isArray(o.fights)) lives = o.fights.map((f) => (isObj(f) ? f.life : f));
  else lives = lost.filter((f) => patternKey(f) === key).map((f) => f.life);
  lives = [...new Set(lives.filter(isNum))];
  let text = o ? ['sentence', 'text', 'title', 'body'].map((k) => str(o[k])).find(Boolean) : null;
  if (!text) {
    const label = (o && str(o.label)) || patternLabel(key);
    const of = o && isNum(o.of) ? o.of : lost.length;
    const count = o && isNum(o.count) ? o.count : lives.length;
    text = label ? `${label}, in ${count} of ${plural(of, 'lost fight')}.` : null;
  }
  if (!text) return null;
  const cmp = o && o.compare !== undefined ? arr(review.compare).find((c) => isObj(c) && c.id === o.compare) : null;
  return {
    key,
    text,
    compare: cmp ? str(cmp.sentence) : null,
    category: o && CATEGORY.has(o.category) ? o.category : categoryOfKey(key),
    lives: lives.map((life) => {
      const f = fights.find((x) => x.life === life);
      return { life, n: f ? f.index + 1 : null, ready: !!(f && f.file) };
    }),
    raw: o,
  };
}

export function patternsOf(match) {
  const lost = lostFights(match);
  const given = reviewOf(match).patterns;
  if (Array.isArray(given)) {
    return given.filter((p) => isObj(p) && typeof p.group === 'string' && p.group !== 'none').map((p) => {
      const listed = arr(p.lives).map((l) => lost.find((f) => f.life === l)).filter(Boolean);
      const more = lost.filter((f) => patternKey(f) === p.group && !listed.includes(f));
      const fights = [...listed, ...more];
      return {
        key: p.group, label: str(p.label) || patternLabel(p.group),
        category: CATEGORY.has(p.category) ? p.category : categoryOfKey(p.group),
        count: isNum(p.count) ? p.count : fights.length, fights,
      };
    });
  }
  return topPatterns(match, 99).map((t) => ({
    key: t.key, label: t.label, category: t.category, count: t.n,
    fights: lost.filter((f) => patternKey(f) === t.key).sort((a, b) => a.deathMs - b.deathMs),
  }));
}

export function heroOf(match) {
  const lead = matchLead(match);
  if (!lead || !lead.key) return null;
  const o = lead.raw || {};
  const fights = fightsOf(match);
  const byLife = (l) => fights.find((f) => f.life === l);
  let order;
  if (Array.isArray(o.examples) && o.examples.length) order = o.examples.map(byLife).filter(Boolean);
  else {
    const p = patternsOf(match).find((x) => x.key === lead.key);
    order = p && p.fights.length ? p.fights : lead.lives.map((l) => byLife(l.life)).filter(Boolean);
  }
  const best = order.find((f) => f.file) || null;
  const lost = lostFights(match).length;
  return {
    key: lead.key,
    label: str(o.label) || patternLabel(lead.key),
    category: lead.category,
    count: isNum(o.count) ? o.count : lead.lives.length,
    of: isNum(o.of) ? o.of : lost,
    why: str(o.why),
    fix: str(o.fix),
    compare: lead.compare,
    best,
    evidence: order.filter((f) => f !== best),
  };
}

export function allQuiet(match) {
  const lost = lostFights(match);
  return lost.length > 0 && lost.every((f) => !patternKey(f));
}

export function coachSections(match, rows = 2) {
  const hero = heroOf(match);
  const habits = patternsOf(match).filter((p) => !hero || p.key !== hero.key);
  const next = habits.slice(0, hero ? rows : rows + 1);
  const shown = new Set();
  if (hero) {
    if (hero.best) shown.add(hero.best.life);
    for (const f of hero.evidence) shown.add(f.life);
  }
  for (const p of next) for (const f of p.fights) shown.add(f.life);
  return { hero, next, rest: lostFights(match).filter((f) => !shown.has(f.life)) };
}

export function playlist(match, { max = 6, maxMs = 300000 } = {}) {
  const hero = heroOf(match);
  const habits = patternsOf(match).slice(0, 3).map((p) => {
    let list = p.fights.filter((f) => f.file);
    if (hero && hero.key === p.key && hero.best) list = [hero.best, ...list.filter((f) => f !== hero.best)];
    return list;
  });
  const seq = [...habits.map((l) => l[0]).filter(Boolean), ...habits.flatMap((l) => l.slice(1))];
  const out = [];
  let total = 0;
  for (const f of seq) {
    if (out.length >= max) break;
    if (out.includes(f.life)) continue;
    const len = f.toMs - f.fromMs;
    if (total + len > maxMs) continue;
    total += len;
    out.push(f.life);
  }
  return out;
}

export function trendOf(match, group) {
  if (!group) return null;
  const entry = arr(reviewOf(match).trend).find((t) => isObj(t) && t.group === group);
  const points = entry ? arr(entry.points).filter((p) => isObj(p) && isNum(p.count)) : [];
  if (points.length < 2) return null;
  const key = isObj(match) ? match.key : null;
  let cur = key ? points.findIndex((p) => p.recordingKey === key) : -1;
  if (cur < 0 && !key) cur = points.length - 1;
  return {
    points: points.map((p, i) => ({ count: p.count, of: num(p.of), current: i === cur })),
    text: `Last ${points.length} matches: ${points.map((p) => p.count).join(' \u2192 ')}`,
  };
}

export function matchLines(match) {
  const rm = reviewMatch(match);
  return ['height', 'travel'].filter((id) => isObj(rm[id]) && str(rm[id].sentence))
    .map((id) => ({ id, text: str(rm[id].sentence), small: rm[id].small === true }));
}

export function stillOf(fights) {
  for (const f of arr(fights)) {
    const thumb = (f.seen && f.seen.thumb) || f.thumb;
    if (thumb) return { thumb, life: f.life, index: f.index, file: f.file };
  }
  return null;
}

export function matchSummaryRow(match) {
  const facts = matchFacts(match);
  const hero = heroOf(match);
  return {
    facts: [facts.agent, facts.result, facts.rr].filter(Boolean),
    outcome: facts.outcome,
    head: headLevelOf(match),
    fix: hero ? hero.label : null,
  };
}

export function drillFor(group, category = null) {
  const id = (typeof group === 'string' && DRILL_OF_GROUP[group]) || (typeof category === 'string' && DRILL_OF_CATEGORY[category]) || null;
  return id ? { id, ...DRILL_LIBRARY[id] } : null;
}

export function rightFight(group, won = []) {
  const rule = typeof group === 'string' ? RIGHT_RULES[group] : null;
  if (!rule) return null;
  const pick = arr(won).filter((w) => isObj(w) && w.file && rule.test(w))
    .sort((a, b) => (b.killed === true) - (a.killed === true) || (num(b.bullets) ?? 0) - (num(a.bullets) ?? 0) || (a.tMs ?? 0) - (b.tMs ?? 0))[0];
  return pick ? { ...pick, says: rule.says } : null;
}

// ---- flags ("This looks wrong") ---------------------------------------------------------------------

export function noteId(note) {
  return `${note.kind}@${note.tMs}`;
}
export function flagKey(matchKey, life, note) {
  return `${matchKey}|${life}|${noteId(note)}`;
}
export function makeFlag(match, fight, note, now = Date.now()) {
  const review = reviewOf(match);
  return {
    noteId: noteId(note), n: note.n, kind: note.kind, title: note.title, fightId: fight.life,
    matchId: str(reviewMatch(match).matchId), recordingKey: match.key, rulesVersion: review.rulesVersion ?? null, at: now,
  };
}

// ---- progress ---------------------------------------------------------------------------------------

export const STEPS = Object.freeze([
  { id: 'read', label: 'Read' }, { id: 'cut', label: 'Cut fights' }, { id: 'send', label: 'Sent to Brenx' }, { id: 'ready', label: 'Ready' },
].map(Object.freeze));
const STEP_AT = { queued: 0, reading: 0, cutting: 1, sending: 2, locked: 2, ready: 3 };

export function steps(state) {
  const at = STEP_AT[state] ?? 0;
  return STEPS.map((s, i) => ({
    id: s.id, label: s.label,
    state: state === 'ready' || i < at ? 'done' : i === at && state !== 'queued' ? 'now' : 'todo',
  }));
}

export const SKIP_TITLES = Object.freeze({ short: 'Under 2 minutes', too_many: 'Too many matches waiting', low_disk: 'Low disk space' });

export function skipWords(row) {
  switch (row.reason) {
    case 'short': return 'Under 2 minutes, so not a match. Film skips it.';
    case 'gone': return 'The recording was deleted before Film could read it.';
    case 'failed': return `Film could not read this recording after ${num(row.maxAttempts) ?? 3} tries.`;
    case 'unreadable': {
      const d = str(row.detail);
      return d ? `Film could not read this recording. ${d}` : 'Film could not read this recording.';
    }
    case 'old': return 'It waited over two days to be read, so it was let go.';
    case 'too_many': return 'Too many matches waiting. Film keeps the newest three and let this one go.';
    case 'low_disk': return 'Low disk space. Film let this one go to keep room for your next match.';
    default: return 'Film did not read this recording.';
  }
}

export const LONGER_THAN_USUAL = 1.5;
export const SHORT_MS = 120000;
export const REPLAY_LINE = "Download this match's replay in VALORANT (Career, then the match) to see crouching and stopping.";
export const REPLAY_KINDS = Object.freeze(['crouch', 'stop', 'stood_still', 'moving']);
const NO_REPLAY_QUEUES = ['custom', 'skirmish', 'deathmatch', 'hurm', 'ggteam', 'onefa', 'snowball', 'newmap', 'teamdeathmatch'];
export const LIST_DEFAULTS = Object.freeze({ layout: 'coach', filter: 'all', pattern: null, open: null, scroll: 0 });

// The program names a row's estimate `estimate`; `estimateMs` is read as well.
export function pipelineWords(row, now, inMatch = false) {
  if (!isObj(row)) return null;
  const e = num(row.estimateMs) ?? num(row.estimate);
  const est = e !== null && e > 0 ? e : null;
  const attempts = num(row.attempts) ?? 0;
  const retry = attempts > 0 ? ` Try ${attempts + 1} of ${num(row.maxAttempts) ?? 3}.` : '';
  const pausedBy = row.paused === 'match' || row.paused === 'waiting' ? row.paused
    : inMatch && (row.state === 'reading' || row.state === 'queued') ? 'match' : null;
  if (row.state === 'reading') {
    let read = 0;
    if (isNum(row.readMs)) read = Math.max(0, row.readMs);
    else if (isNum(row.readingSinceMs)) read = Math.max(0, now - row.readingSinceMs);
    let done = null;
    if (isNum(row.progress) && row.progress > 0) done = Math.min(1, row.progress);
    else if (est) done = read / est;
    let line;
    if (pausedBy === 'match') line = "Paused while you're in a match. It carries on from here after.";
    else if (pausedBy) line = row.othersReading ? 'Paused while your newest match is read first. It carries on from here.' : 'Carries on from here in a moment.';
    else if (!est) line = 'Reading the recording on this PC.';
    else if (read > LONGER_THAN_USUAL * est) line = 'Taking longer than usual. Still reading.';
    else {
      const d = done ?? 0;
      const left = d >= 0.1 && read > 0 ? (read * (1 - d)) / d : est * (1 - Math.min(1, d));
      line = left <= 45000 ? 'Almost done.' : `About ${Math.max(1, Math.round(left / 60000))} min left.`;
    }
    return {
      title: pausedBy ? 'Reading paused' : 'Reading the recording',
      line: line + retry,
      progress: done === null ? null : Math.min(0.99, done),
      paused: !!pausedBy,
    };
  }
  if (row.state === 'queued') {
    const place = num(row.place) ?? 1;
    let line;
    if (pausedBy === 'match') line = place > 1 ? `Paused while you're in a match. Then number ${place} in line.` : "Paused while you're in a match. Then it is next.";
    else {
      line = place > 1 ? `In line, number ${place}.` : 'Next to be read.';
      if (est) line += ` Takes about ${Math.max(1, Math.round(est / 60000))} min.`;
    }
    return { title: 'Waiting to be read', line: line + retry, progress: null, paused: pausedBy === 'match' };
  }
  if (row.state === 'skipped') return { title: 'Not read', line: skipWords(row), progress: null, paused: false };
  return null;
}

export function stageWords(match) {
  if (!isObj(match)) return null;
  const stage = match.stage || (match.cutting ? 'cutting' : match.uploaded ? 'ready' : 'sending');
  const fights = fightsOf(match);
  const ready = fights.filter((f) => f.file).length;
  if (stage === 'cutting') {
    return match.inMatch ? `Cutting your lost fights waits until this match ends: ${ready} of ${fights.length} ready.`
      : `Cutting your lost fights out of the recording: ${ready} of ${fights.length} ready.`;
  }
  if (stage === 'sending') {
    return match.offline ? 'Read on this PC. Sending it to Brenx: who you lost to and which bullets hit appear once Brenx has this match.'
      : 'Sending the newest numbers to Brenx.';
  }
  return match.offline ? 'Read on this PC. Who you lost to and which bullets hit appear once Brenx has this match.' : null;
}

export function jobsView(pipeline) {
  const rows = arr(pipeline).filter((r) => isObj(r));
  return {
    active: rows.filter((r) => r.state === 'reading' || r.state === 'queued'),
    failed: rows.filter((r) => r.state === 'skipped' && r.reason !== 'short' && !(isNum(r.durationMs) && r.durationMs < SHORT_MS))
      .sort((a, b) => (num(b.startedAtMs) ?? 0) - (num(a.startedAtMs) ?? 0)),
  };
}

export function needsReplay(match) {
  if (!isObj(match) || match.replay !== false) return false;
  const rm = reviewMatch(match);
  if (!str(match.matchId) && !str(rm.matchId)) return false;
  const q = typeof rm.queue === 'string' ? rm.queue.toLowerCase() : '';
  return !NO_REPLAY_QUEUES.includes(q);
}

export function noteWantsReplay(note) {
  return isObj(note) && REPLAY_KINDS.includes(note.kind);
}

// ---- the list's view, kept while a fight is open -------------------------------------------------------

export function saveListView(f, scroll = 0) {
  const v = isObj(f) ? f : {};
  return Object.freeze({
    layout: v.layout === 'grid' ? 'grid' : 'coach',
    filter: ['all', 'lost', 'won'].includes(v.filter) ? v.filter : 'all',
    pattern: typeof v.pattern === 'string' && v.pattern ? v.pattern : null,
    open: v.open instanceof Set ? [...v.open] : null,
    scroll: isNum(scroll) && scroll > 0 ? scroll : 0,
  });
}

export function restoreListView(saved) {
  const v = saveListView(saved || LIST_DEFAULTS, saved ? saved.scroll : 0);
  return { ...v, open: Array.isArray(saved && saved.open) ? new Set(saved.open) : null };
}

export function isOpen(key, i, open) {
  return open instanceof Set ? open.has(key) : i === 0;
}
