// Arithmetic over the player's recent matches as the service sent them: the one place where the
// Dashboard's form card, Live Match's result pips and the Match History strip get their numbers,
// so the three never disagree. It grades nothing: the game's numbers and plain arithmetic.
// Pure functions and constants, no dependencies.
import { finiteOrNull as num } from './dom.js';

export const FORM_WINDOW = 20;
export const MIN_FORM = 5;
export const MIN_DELTA = 10;
export const HS_FULL_SAMPLE = 10;
export const FLAT = 0.02;

const MINUS = '\u2212';

export function outcomeOf(m) {
  if (!m) return null;
  if (m.outcome === 'win' || m.outcome === 'loss' || m.outcome === 'draw' || m.outcome === 'remake') {
    return m.outcome;
  }
  if (m.won === true) return 'win';
  if (m.won === false) return 'loss';
  return null;
}

export function isRanked(m) {
  return !!m && typeof m.queue === 'string' && m.queue.toLowerCase() === 'competitive';
}

export function summarize(list = []) {
  const s = {
    matches: 0, wins: 0, losses: 0, draws: 0, remakes: 0, decided: 0, winRate: null,
    kills: 0, deaths: 0, assists: 0, kd: null, kda: null,
    hs: null, headshots: 0, shotsHit: 0, hsMatches: 0,
    acs: null, acsRounds: 0, adr: null, rr: 0, rrN: 0,
  };
  let score = 0;
  let plainAcs = 0;
  let plainN = 0;
  let damage = 0;
  let damageRounds = 0;
  for (const m of list || []) {
    if (!m) continue;
    s.matches += 1;
    const o = outcomeOf(m);
    if (o === 'win') s.wins += 1;
    else if (o === 'loss') s.losses += 1;
    else if (o === 'draw') s.draws += 1;
    else if (o === 'remake') s.remakes += 1;
    s.kills += num(m.kills) ?? 0;
    s.deaths += num(m.deaths) ?? 0;
    s.assists += num(m.assists) ?? 0;

    const rounds = num(m.roundsPlayed);
    const cs = num(m.combatScore);
    if (cs !== null && rounds) {
      score += cs;
      s.acsRounds += rounds;
    } else if (num(m.acs) !== null) {
      plainAcs += m.acs;
      plainN += 1;
    }
    const dmg = num(m.damage);
    if (dmg && rounds) {
      damage += dmg;
      damageRounds += rounds;
    }
    const shots = num(m.shots);
    if (shots !== null && shots > 0) {
      s.shotsHit += shots;
      s.headshots += num(m.headshots) ?? 0;
      s.hsMatches += 1;
    }
    const rr = num(m.rrEarned);
    if (rr !== null) {
      s.rr += rr;
      s.rrN += 1;
    }
  }
  s.decided = s.wins + s.losses;
  s.winRate = s.decided ? s.wins / s.decided : null;
  s.kd = s.deaths ? s.kills / s.deaths : null;
  s.kda = s.deaths ? (s.kills + s.assists) / s.deaths : null;
  s.hs = s.shotsHit ? s.headshots / s.shotsHit : null;
  if (s.acsRounds) s.acs = score / s.acsRounds;
  else if (plainN) s.acs = plainAcs / plainN;
  s.adr = damageRounds ? damage / damageRounds : null;
  return s;
}

export function fmtKd(v) {
  return v === null || v === undefined ? '\u2014' : v.toFixed(2);
}

export function fmtPct(v) {
  return v === null || v === undefined ? '\u2014' : `${Math.round(v * 100)}%`;
}

export function fmtAcs(v) {
  return v === null || v === undefined ? '\u2014' : String(Math.round(v));
}

export function fmtRecord(s) {
  return `${s.wins}W ${s.losses}L` + (s.draws ? ` ${s.draws}D` : '');
}

// The shown magnitude of a change, in the figure's own unit.
function shown(key, raw) {
  if (key === 'kd') return Math.round(Math.abs(raw) * 100) / 100;
  if (key === 'hs' || key === 'winRate') return Math.round(Math.abs(raw) * 100);
  return Math.round(Math.abs(raw));
}

export function delta(key, cur, prev) {
  if (!cur || !prev) return null;
  const a = num(cur[key]);
  const b = num(prev[key]);
  if (a === null || b === null) return null;
  const raw = a - b;
  let rel;
  if (b === 0) rel = raw !== 0 ? 1 : 0;
  else rel = Math.abs(raw) / Math.abs(b);
  const mag = shown(key, raw);
  const unit = key === 'hs' || key === 'winRate' ? ' pts' : '';
  const digits = key === 'kd' ? 2 : 0;
  if (rel < FLAT || mag === 0) {
    return { key, raw, dir: 'flat', text: `${(0).toFixed(digits)}${unit}`, arrow: '\u2192' };
  }
  const up = raw > 0;
  return {
    key, raw, dir: up ? 'up' : 'down',
    text: `${up ? '+' : MINUS}${mag.toFixed(digits)}${unit}`,
    arrow: up ? '\u2191' : '\u2193',
  };
}

export function recentForm(recent = [], { window = FORM_WINDOW } = {}) {
  const ranked = (recent || []).filter(isRanked);
  const curRows = ranked.slice(0, window);
  const prevRows = ranked.slice(window, 2 * window);
  const current = summarize(curRows);
  const previous = prevRows.length ? summarize(prevRows) : null;
  let state = 'full';
  if (!ranked.length) state = 'empty';
  else if (ranked.length < MIN_FORM) state = 'few';
  else if (curRows.length < window) state = 'partial';
  const deltas = { kd: null, hs: null, acs: null, winRate: null };
  if (previous && current.matches >= MIN_DELTA && previous.matches >= MIN_DELTA) {
    deltas.kd = delta('kd', current, previous);
    deltas.acs = delta('acs', current, previous);
    deltas.winRate = delta('winRate', current, previous);
    if (current.hsMatches >= MIN_DELTA && previous.hsMatches >= MIN_DELTA) {
      deltas.hs = delta('hs', current, previous);
    }
  }
  return { state, count: ranked.length, current, previous, deltas };
}

const n = (x) => `${x} ${x === 1 ? 'match' : 'matches'}`;

export function explain(key, s, prev = null) {
  const against = prev ? ` Compared with the ${n(prev.matches)} before.` : '';
  switch (key) {
    case 'kd':
      if (s.kd === null) {
        return `K/D is total kills \u00f7 total deaths. No deaths in these ${n(s.matches)}, so there is no ratio to show.`;
      }
      return `Total kills \u00f7 total deaths over the last ${n(s.matches)}: ${s.kills} \u00f7 ${s.deaths}. Not KDA (which adds assists).${against}`;
    case 'hs':
      if (s.hs === null) {
        return 'Headshot % needs hit data (head, body and leg shots), and none of these matches carries it. It appears once a match with hit data syncs.';
      }
      return `Headshots \u00f7 all shots that hit: ${s.headshots} \u00f7 ${s.shotsHit}, over the ${n(s.hsMatches)} that carry hit data.`
        + (s.hsMatches < HS_FULL_SAMPLE ? ` Based on ${n(s.hsMatches)} only.` : '') + against;
    case 'acs':
      if (s.acs === null) {
        return 'Average combat score needs each match\'s score and rounds, and none of these carries them.';
      }
      return `Average combat score, weighted by rounds: total combat score \u00f7 ${s.acsRounds || 'the'} rounds played, as on your Brenx profile.${against}`;
    case 'winRate':
      if (s.winRate === null) {
        return 'Win rate is wins \u00f7 (wins + losses). None of these matches was won or lost.';
      }
      return `Wins \u00f7 (wins + losses): ${s.wins} \u00f7 ${s.decided}. Draws${s.draws ? ` (${s.draws})` : ''}`
        + ` are left out; remakes are not counted.${against}`;
    default:
      return '';
  }
}
