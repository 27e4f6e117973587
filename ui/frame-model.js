// The main window's shared pure pieces: time words, the live state, the game words, the recent
// matches of a snapshot, and which log lines are new since the last poll. No DOM, no IPC, and no
// clock of their own: whatever needs the time takes it as `now` (milliseconds).
import { health, toMs } from './health.js';
import { parseLine } from './log-lines.js';
import { mapByAny } from './library.js';

export function ago(t, now) {
  const at = toMs(t);
  if (!Number.isFinite(at)) return '\u2014';
  const m = Math.max(0, Math.floor((now - at) / 60000));
  if (m < 1) return 'just now';
  if (m < 60) return `${m} min ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h} h ago`;
  const d = Math.floor(h / 24);
  if (d === 1) return 'yesterday';
  if (d < 30) return `${d} days ago`;
  return new Date(at).toLocaleDateString();
}

const two = (n) => String(n).padStart(2, '0');

// Elapsed time since `start` (seconds since the epoch) as "m:ss" or "h:mm:ss".
export function clock(start, now) {
  if (!start) return '0:00';
  const secs = Math.max(0, Math.floor(now / 1000 - start));
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = secs % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// Formatters made once: a date method given options builds a new formatter on every call, which
// costs about as much as a whole paint.
const TIME = new Intl.DateTimeFormat([], { hour: 'numeric', minute: '2-digit' });
const DAY = new Intl.DateTimeFormat([], { weekday: 'short', day: 'numeric', month: 'short' });
const FULL = new Intl.DateTimeFormat([], { weekday: 'short', day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' });
const DATED = new Intl.DateTimeFormat([], { day: 'numeric', month: 'short', year: 'numeric' });
const WEEKDAY = new Intl.DateTimeFormat([], { weekday: 'short' });

// A time as the full local date and time ("Mon, 14 Dec, 21:04"), a date alone ("14 Dec 2026")
// and a short weekday ("Mon").
export const fullDate = (ms) => FULL.format(ms);
export const datedWords = (ms) => DATED.format(ms);
export const weekday = (ms) => WEEKDAY.format(ms);

export function whenWords(text, now) {
  const at = typeof text === 'string' ? Date.parse(text) : NaN;
  if (!Number.isFinite(at)) return '';
  const d = new Date(at);
  const time = TIME.format(d);
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const m0 = midnight.getTime();
  if (at >= m0) return `Today ${time}`;
  if (at >= m0 - 86400000) return `Yesterday ${time}`;
  const day = DAY.format(d);
  return `${day} ${time}`;
}

export function recentOf(s) {
  const acc = s && s.account;
  if (acc && Array.isArray(acc.recent)) return acc.recent;
  if (s && s.last_match) return [s.last_match];
  return [];
}

export function outcomeOfMatch(m) {
  if (!m) return null;
  if (m.outcome) return m.outcome;
  if (m.won === true) return 'win';
  if (m.won === false) return 'loss';
  return null;
}

// What Dashboard and Live Match show: a match in progress wins over any sync problem.
export function liveState(s, now, h = health(s)) {
  const g = s && s.game_state;
  if (g === 'ingame' || g === 'pregame' || g === 'queue') return g;
  if (h.attention || h.id === 'blocked') return 'error';
  const last = recentOf(s)[0];
  if (last) {
    const end = toMs(last.startedAt) + (Number(last.durationMs) || 0);
    if (Number.isFinite(end) && now - end < 15 * 60000) return 'postmatch';
  }
  return g === 'menus' ? 'menus' : 'closed';
}

export function gameWords(s) {
  const map = mapByAny(s && s.game_map);
  const on = map ? ` on ${map.name}` : '';
  switch (s && s.game_state) {
    case 'ingame': return `In a match${on}`;
    case 'pregame': return `Agent select${on}`;
    case 'queue': return 'In queue';
    case 'menus': return 'Open, in the menus';
    default: return 'Not running';
  }
}

// The lines new since the last call. `tail` is the remembered last line (undefined before the
// first call). The list is capped at 200 lines, so its length says nothing once it is full: the
// newest occurrence of the remembered line marks where the new ones start.
export function newLogLines(lines, tail) {
  const list = lines || [];
  let fresh;
  if (tail === undefined) {
    fresh = list.slice();
  } else {
    const at = list.lastIndexOf(tail);
    fresh = at < 0 ? list.slice() : list.slice(at + 1);
  }
  const nextTail = fresh.length ? list[list.length - 1] : tail;
  return { fresh, tail: nextTail };
}

// The program's own line after it installed an update: "Installed {v}. Restarting…". Other
// texts that merely mention an update and a restart (an outside party's error) do not count.
const INSTALLED = /^Installed \S+\. Restarting\u2026$/;
export function isUpdateLine(line) {
  return INSTALLED.test(parseLine(line).text);
}
