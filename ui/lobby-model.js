// The lobby's shared pure pieces: the order of the players, the phase words of the pop-out, the
// notes under the overlay cards, "ago" words and the coalescing of drag messages. No DOM, no IPC,
// no clock of their own: whatever needs the time takes it as `now` (milliseconds).
import { finiteOrNull as num } from './dom.js';


// The player first, then the player's team, then the others, each in the order received; with
// no team known for the player, the order received.
export function lobbyOrder(list) {
  const me = list.find((p) => p && p.isYou) || null;
  const mine = me && me.team ? me.team : null;
  const rank = (p) => (p === me ? 0 : mine && p.team === mine ? 1 : mine ? 2 : 1);
  return list.map((p, i) => [p, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([p]) => p);
}

export function rankMissing(p) {
  return !!p.rankUnavailable || !(p.rank && num(p.rank.tier) !== null);
}

// The lobby card's note, its sentences joined by single blanks.
export function lobbyCardNote(players) {
  const known = players.filter((p) => p.known).length;
  const parts = [`Rank is Riot's. K/D, WR, ACS and HS% are Brenx's own over matches it has stored, so the ${known} of ${players.length} Brenx has seen play have them.`];
  if (players.some(rankMissing)) parts.push('"Not available" means Riot did not answer, not unranked.');
  if (players.some((p) => p.thin)) parts.push('Dimmed: under five matches.');
  return parts.join(' ');
}

// The pop-out's note under its team cards.
export function popoutNote(players) {
  const known = players.filter((p) => p.known).length;
  const parts = [`Ranks are Riot's. K/D, win %, HS % and matches exist only for players Brenx has seen play (${known} of ${players.length} here); a dash means it has none.`];
  if (players.some((p) => p.thin)) parts.push('Dimmed: under five matches, a small sample, not form.');
  if (players.some(rankMissing)) parts.push('"Not available" means Riot did not answer, which is not Unranked.');
  return parts.join(' ');
}

// Which agents the agents card lists, and its sub line and note.
export function agentsView(s, mapName) {
  const you = s && s.roster && s.roster.you ? s.roster.you : {};
  const own = Array.isArray(you.agents) ? you.agents : [];
  const all = s && s.account && Array.isArray(s.account.agents) ? s.account.agents : [];
  const onMap = own.length > 0;
  const list = onMap ? own : all;
  const map = mapName || null;
  let sub = 'Most played, competitive';
  if (onMap && map) sub = `On ${map} \u00b7 competitive`;
  else if (map) sub = `All maps \u00b7 none on ${map} yet`;
  const small = list.some((a) => (num(a.matches) ?? 0) < 5);
  let note;
  if (onMap && map) {
    note = small ? `Your record on ${map}, most played first. Rows under five matches there are a small sample, not form.`
      : `Your record on ${map}, most played first \u2014 not ranked by win rate, which would put one lucky game on top.`;
  } else {
    note = small ? 'Most played first, not best. Rows under five matches are a small sample, not form.'
      : 'Most played first, not best \u2014 ordering by win rate would put one lucky game on top.';
  }
  return { list, sub, note, empty: list.length === 0 };
}

// The pop-out's phase: "none" without the game, else the game's state ("menus" when unknown).
export function phaseOf(s) {
  if (!s || !s.game) return 'none';
  return s.game_state || 'menus';
}

export const PHASES = Object.freeze({
  none: { title: 'VALORANT isn\u2019t running', text: 'Start the game and this window fills in by itself. Leave it on your second monitor.', chip: 'Offline', tone: 'idle' },
  menus: { title: 'Waiting for your next match', text: 'Queue up and your lobby appears here. Leave this window on your second monitor.', chip: 'In menus', tone: 'idle' },
  queue: { title: 'Searching for a match', text: 'Your lobby appears here the moment the match is found.', chip: 'In queue', tone: 'busy' },
  pregame: { title: 'Reading your lobby', text: 'Your team appears here in a moment.', chip: 'Agent select', tone: 'live' },
  ingame: { title: 'Reading the lobby', text: 'Both teams appear here in a moment.', chip: 'In match', tone: 'live' },
});

export function phaseRow(phase) {
  return PHASES[phase] || PHASES.menus;
}

// A time as words: a number under 10^12 is seconds, otherwise milliseconds; a text is a date.
export function agoWords(t, now) {
  let ms = null;
  if (typeof t === 'number' && Number.isFinite(t)) ms = t < 1e12 ? t * 1000 : t;
  else if (typeof t === 'string') {
    const p = Date.parse(t);
    if (Number.isFinite(p)) ms = p;
  }
  if (ms === null) return '';
  const m = Math.floor(Math.max(0, now - ms) / 60000);
  if (m < 1) return 'just now';
  if (m < 60) return `${m} min ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h} h ago`;
  const d = Math.floor(h / 24);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}

// Sends through `send` (a function returning a promise) one message at a time: while one is in
// flight, the newest waiting move replaces an older waiting move. A drag's first and last
// messages are never replaced, so the program always sees a drag begin and end.
export function coalescer(send, keep = (m) => m.begin || m.done) {
  let busy = false;
  const waiting = [];
  const pump = async () => {
    busy = true;
    while (waiting.length) {
      const msg = waiting.shift();
      try {
        await send(msg);
      } catch {
        // A lost step is made good by the next one, which carries the whole offset.
      }
    }
    busy = false;
  };
  return (msg) => {
    const last = waiting[waiting.length - 1];
    if (last && !keep(last)) waiting[waiting.length - 1] = msg;
    else waiting.push(msg);
    if (!busy) pump();
  };
}
