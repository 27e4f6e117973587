// The match history's arithmetic: row keys and times, replay states, filters, the record's title
// and streak, and the net-RR sparkline's geometry. Shared by Match History and the Dashboard.
// Pure: no DOM, no IPC, and no clock of its own (`now` is an argument, in milliseconds).
import { outcomeOf } from './form-stats.js';

export { outcomeOf };

const MINUS = '\u2212';
const DAY_MS = 86400000;

export function signed(n) {
  if (n > 0) return `+${n}`;
  if (n < 0) return `${MINUS}${Math.abs(n)}`;
  return '0';
}

export function rowKey(row) {
  const k = row && (row.riotMatchId ?? row.id);
  return k === undefined || k === null ? '' : String(k);
}

export function rowTime(row) {
  const t = row && typeof row.startedAt === 'string' ? Date.parse(row.startedAt) : NaN;
  return Number.isFinite(t) ? t : 0;
}

export const REPLAY_TIP = {
  sending: 'Reading the replay on this PC\u2026',
  'brenx-disk': 'Replay on Brenx. The file is still on this PC, so you can send it again.',
  brenx: 'Replay on Brenx. The 2D review is ready.',
  disk: 'Replay file on this PC, not sent yet.',
  none: 'No replay file on this PC. Download it from your match history in VALORANT.',
};

// `onDisk` and `sent` hold lower-case match ids; `sending` is the id being sent now, or none.
export function replayState(row, { onDisk = new Set(), sent = new Set(), sending = null } = {}) {
  const id = row && row.riotMatchId ? String(row.riotMatchId).toLowerCase() : '';
  if (id && sending && id === String(sending).toLowerCase()) return 'sending';
  const held = !!(row && row.hasReplay) || (!!id && sent.has(id));
  const here = !!id && onDisk.has(id);
  if (held && here) return 'brenx-disk';
  if (held) return 'brenx';
  if (here) return 'disk';
  return 'none';
}

export const DEFAULT_FILTERS = Object.freeze({ agent: '', map: '', queue: '', result: '', range: 'last20' });

export function filtersActive(f) {
  return !!(f.agent || f.map || f.queue || f.result) || f.range !== 'last20';
}

// `mapName` turns a row's map into the name the map filter holds.
export function filterRows(rows, f, now, mapName = (m) => m) {
  let out = (rows || []).filter((r) => (!f.agent || r.agentId === f.agent)
    && (!f.map || mapName(r.map) === f.map)
    && (!f.queue || r.queue === f.queue)
    && (!f.result || outcomeOf(r) === f.result));
  if (f.range === 'today') {
    const midnight = new Date(now);
    midnight.setHours(0, 0, 0, 0);
    out = out.filter((r) => rowTime(r) >= midnight.getTime());
  } else if (f.range === '7d' || f.range === '30d') {
    const from = now - (f.range === '7d' ? 7 : 30) * DAY_MS;
    out = out.filter((r) => rowTime(r) >= from);
  } else if (f.range === 'last20') {
    out = out.slice(0, 20);
  }
  return out;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function recordTitle(shownRows, f) {
  if (f.range === 'last20' && shownRows.length === 20 && !filtersActive(f)) return 'Last 20';
  return plural(shownRows.length, 'match', 'matches');
}

// The run of equal results from the newest decided row (rows newest first): none when that row
// is a draw; remakes and rows without a result are passed over.
export function streak(rows) {
  let outcome = null;
  let count = 0;
  for (const r of rows || []) {
    const o = outcomeOf(r);
    if (o === null || o === 'remake') continue;
    if (outcome === null) {
      if (o === 'draw') return null;
      outcome = o;
      count = 1;
    } else if (o === outcome) {
      count += 1;
    } else {
      break;
    }
  }
  return outcome ? { outcome, count } : null;
}

// The line under the result pills: the streak from two on, and the remakes left out.
export function streakWords(rows) {
  const parts = [];
  const s = streak(rows);
  if (s && s.count >= 2) parts.push(`${s.count} ${s.outcome === 'win' ? 'wins' : 'losses'} in a row`);
  const remakes = (rows || []).filter((r) => outcomeOf(r) === 'remake').length;
  if (remakes) parts.push(`${plural(remakes, 'remake', 'remakes')} not counted`);
  return parts.join(' \u00b7 ');
}

export const SPARK = Object.freeze({ width: 132, height: 36, pad: 3 });

// The cumulative net RR, oldest to newest: 0, then the running total after each row with an RR
// change. Points in the 132 x 36 box; `pick` maps a horizontal fraction of the box to the point
// under it (1 and up: point 0 is the start, before any match).
export function sparkline(rows) {
  const changed = (rows || []).filter((r) => typeof r.rrEarned === 'number' && Number.isFinite(r.rrEarned))
    .slice().reverse();
  const values = [0];
  for (const r of changed) values.push(values[values.length - 1] + r.rrEarned);
  const lo = Math.min(0, ...values);
  const hi = Math.max(0, ...values);
  const count = values.length;
  const step = (SPARK.width - 2 * SPARK.pad) / Math.max(1, count - 1);
  const x = (i) => SPARK.pad + i * step;
  const y = (v) => SPARK.height - SPARK.pad - ((v - lo) * (SPARK.height - 2 * SPARK.pad)) / Math.max(1, hi - lo);
  const points = values.map((v, i) => ({ x: x(i), y: y(v), value: v }));
  const total = values[count - 1];
  return {
    rows: changed,
    values,
    points,
    total,
    zeroY: y(0),
    label: `Net RR over time, ending at ${signed(total)}`,
    pick(fraction) {
      const i = Math.round((fraction * SPARK.width - SPARK.pad) / step);
      return Math.min(Math.max(i, 1), Math.max(1, count - 1));
    },
  };
}
