// The Match History tab: filters, the summary strip, the day sections and one expandable row per
// match whose drawer holds the service's match report; and the replay state of each match, with
// sending a replay on request. The match row and the sparkline are also the Dashboard's.
//
// Every figure is the service's or plain arithmetic over it (form-stats.js, history-model.js).
// A repaint happens only when the render signature changes; rows carry no listeners of their
// own, the list delegates, so rebuilding them never leaks handlers.
import { summarize, explain, fmtKd, fmtPct, fmtAcs } from './form-stats.js';
import {
  signed, rowKey, rowTime, REPLAY_TIP, replayState, DEFAULT_FILTERS, filtersActive, filterRows,
  recordTitle, streakWords, sparkline, SPARK, outcomeOf,
} from './history-model.js';
import {
  AGENT_NAME, mapByAny, mapSplash, queueName, shownValue, tierName, tierClass, tierIcon, rrCapped, agentName, agentIconUrl,
  plural, dayKey, dayLabel, MONTHS,
} from './library.js';
import { fullDate, weekday } from './frame-model.js';
import { $, h, artImg, setText, show, setAttr, svgIcon, asButton, finiteOrNull as num } from './dom.js';

export { replayState, REPLAY_TIP, sparkline, signed, outcomeOf };

const RESULT_WORD = { win: 'Win', loss: 'Loss', draw: 'Draw', remake: 'Remake' };
const RESULT_FILTER = { win: 'Wins', loss: 'Losses', draw: 'Draws', remake: 'Remakes' };
const RANGE_WORD = { last20: 'Last 20 matches', today: 'Today', '7d': 'Last 7 days', '30d': 'Last 30 days', all: 'Everything synced' };
const REASON = { elim: 'elimination', defuse: 'defused', detonate: 'spike detonated', time: 'time ran out' };
const REPLAY_ICON = { 'brenx-disk': 'i-cloud', brenx: 'i-cloud', disk: 'i-disk', none: 'i-nofile', sending: 'i-sync' };
const DISMISS_KEY = 'mh-replay-dismissed';

const st = {
  invoke: null,
  poll: () => {},
  snap: null,
  rows: [],
  onDisk: new Set(),
  sent: new Set(),
  sending: null,
  filters: { ...DEFAULT_FILTERS },
  expanded: null,
  reports: new Map(),
  sig: null,
  optsKey: null,
  dismissed: readDismissed(),
  flashTimer: 0,
};

function readDismissed() {
  try {
    return localStorage.getItem(DISMISS_KEY) || '';
  } catch {
    return '';
  }
}

const lower = (id) => String(id || '').toLowerCase();

export function rowsOf(s) {
  const acc = s && s.account;
  if (acc && Array.isArray(acc.recent)) return acc.recent;
  if (s && s.last_match) return [s.last_match];
  return [];
}

function mapNameOf(map) {
  const m = mapByAny(map);
  return m ? m.name : '';
}

function agentOf(row) {
  return agentName(row.agentId) || shownValue(row.agentName) || null;
}


// The state of a row as this screen knows it now (files on this PC, sends from this window).
export function stateOf(row) {
  return replayState(row, { onDisk: st.onDisk, sent: st.sent, sending: st.sending });
}

// ---- the shared row ------------------------------------------------------------------------------

function signedSpan(n, suffix = '') {
  const cls = n > 0 ? 'pos' : n < 0 ? 'res-loss' : '';
  return h('span', `mono ${cls}`, `${signed(n)}${suffix}`);
}

function replayCell(row, state, sendingAny) {
  const cell = h('div', 'mh-c-rep');
  if ((state === 'disk' || state === 'brenx-disk') && row.riotMatchId && !sendingAny) {
    const b = h('button', 'btn sm mh-send', state === 'disk' ? 'Send to Brenx' : 'Resend');
    b.type = 'button';
    b.dataset.send = row.riotMatchId;
    b.title = state === 'disk' ? 'Decode this replay on your PC and send the positions to Brenx'
      : 'Brenx already has this replay. Sending again replaces it.';
    cell.append(b);
  }
  const icon = h('span', `mh-rep-ic rep-${state}`, svgIcon(REPLAY_ICON[state]));
  icon.title = REPLAY_TIP[state];
  icon.setAttribute('role', 'img');
  icon.setAttribute('aria-label', REPLAY_TIP[state]);
  cell.append(icon);
  return cell;
}

// One match as a row: this screen's and the Dashboard's recent matches. `replay` is the row's
// replay state; `sendingAny` hides the send buttons while any send runs.
export function matchRow(row, { expandable = false, expanded = false, replay = 'none', sendingAny = false } = {}) {
  const key = rowKey(row);
  const o = outcomeOf(row);
  const word = o ? RESULT_WORD[o] : null;
  const map = mapByAny(row.map);
  const agent = agentOf(row);
  const k = num(row.kills);
  const d = num(row.deaths);
  const a = num(row.assists);
  const rr = num(row.rrEarned);
  const e = asButton(h('div', 'mh-row'));
  e.dataset.key = key;
  e.dataset.outcome = o || 'none';
  if (row.matchMvp) e.dataset.mvp = 'match';
  if (expandable) e.setAttribute('aria-expanded', expanded ? 'true' : 'false');
  const score = shownValue(row.score);
  let name = `${word || 'Match'}${score ? ` ${score}` : ''} on ${map ? map.name : 'Unknown map'} as ${agent || 'unknown agent'}`;
  if (k !== null || d !== null || a !== null) name += `, ${k ?? 0} kills ${d ?? 0} deaths ${a ?? 0} assists`;
  if (rr !== null) name += `, ${signed(rr)} RR`;
  e.setAttribute('aria-label', name);
  const t = rowTime(row);
  if (t) e.title = fullDate(t);

  const agentCell = h('div', 'mh-c-agent', artImg(agentIconUrl(row.agentId), 'mh-agent-ic'), h('span', 'mh-agent-n', agent || 'Unknown'));
  const mapLine = h('div', 'mh-map-n', map ? map.name : '');
  const queue = shownValue(row.queue);
  if (queue && queue.toLowerCase() !== 'competitive') mapLine.append(' ', h('span', 'chip muted mh-q', queueName(queue)));
  const resLine = h('div', `mh-res res-${o || 'none'}`, word || '\u2014');
  if (score) resLine.append(' ', h('span', 'mono', score));
  const mapCell = h('div', 'mh-c-map', artImg(map && mapSplash(map.uuid), 'mh-map-ic'), h('div', 'u-minw0', mapLine, resLine));

  const kdaCell = h('div', 'mh-c-kda');
  if (k !== null || d !== null || a !== null) {
    kdaCell.append(h('span', 'mono', `${k ?? 0} / ${d ?? 0} / ${a ?? 0}`));
    const ratio = d ? ((k ?? 0) + (a ?? 0)) / d : (k ?? 0) + (a ?? 0);
    const r = h('span', `mh-kda-r mono${ratio >= 1.5 ? ' hi' : ''}`, `${ratio.toFixed(2)} KDA`);
    r.title = '(Kills + assists) \u00f7 deaths';
    kdaCell.append(r);
  }
  const acsCell = h('div', 'mh-c-acs');
  const acs = num(row.acs);
  if (acs !== null) acsCell.append(h('span', 'mono', `${Math.round(acs)} ACS`));
  let place = null;
  if (row.matchMvp) place = h('span', 'chip gold mh-mvp', 'Match MVP');
  else if (row.teamMvp) place = h('span', 'chip mh-mvp', 'Team MVP');
  else if (num(row.acsPlace) !== null && num(row.acsOf) !== null) {
    place = h('span', 'mh-place', `#${row.acsPlace} of ${row.acsOf}`);
    place.title = row.acsPlace === 1 ? 'Highest ACS in the match' : `#${row.acsPlace} ACS in the match`;
  }
  if (place) acsCell.append(place);
  const rrCell = h('div', 'mh-c-rr');
  if (rr !== null) rrCell.append(signedSpan(rr, ' RR'));
  const tb = num(row.tierBefore);
  const ta = num(row.tierAfter);
  if (tb !== null && ta !== null && tb !== ta && tierName(ta)) {
    const up = ta > tb;
    const mark = h('span', `mh-tier ${up ? 'pos' : 'res-loss'}`, up ? '\u2191' : '\u2193', artImg(tierIcon(ta), 'mh-tier-ic'));
    mark.title = `${up ? 'Promoted' : 'Demoted'} to ${tierName(ta)}`;
    rrCell.append(mark);
  }
  const chev = svgIcon('i-chev');
  chev.classList.add('mh-chev');
  e.append(agentCell, mapCell, kdaCell, acsCell, rrCell, replayCell(row, replay, sendingAny), chev);
  return e;
}

// The net-RR sparkline as an SVG with its nearest-point tip; `now` is unused by the geometry.
export function sparkSvg(rows) {
  const sp = sparkline(rows);
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${SPARK.width} ${SPARK.height}`);
  svg.setAttribute('class', 'spark');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', sp.label);
  const line = (x1, y1, x2, y2, cls) => {
    const l = document.createElementNS(ns, 'line');
    for (const [n, v] of [['x1', x1], ['y1', y1], ['x2', x2], ['y2', y2]]) l.setAttribute(n, v);
    l.setAttribute('class', cls);
    return l;
  };
  svg.append(line(SPARK.pad, sp.zeroY, SPARK.width - SPARK.pad, sp.zeroY, 'spark-zero'));
  const poly = document.createElementNS(ns, 'polyline');
  poly.setAttribute('points', sp.points.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' '));
  poly.setAttribute('class', `spark-line ${sp.total > 0 ? 'up' : sp.total < 0 ? 'down' : ''}`);
  const dot = document.createElementNS(ns, 'circle');
  dot.setAttribute('r', '2.5');
  dot.setAttribute('class', 'spark-dot');
  const put = (i) => {
    dot.setAttribute('cx', sp.points[i].x.toFixed(1));
    dot.setAttribute('cy', sp.points[i].y.toFixed(1));
  };
  put(sp.points.length - 1);
  svg.append(poly, dot);
  const wrap = h('span', 'spark-wrap', svg);
  const tip = h('span', 'spark-tip hidden');
  wrap.append(tip);
  svg.addEventListener('mousemove', (ev) => {
    if (sp.points.length < 2) return;
    const r = svg.getBoundingClientRect();
    const i = sp.pick((ev.clientX - r.left) / Math.max(1, r.width));
    put(i);
    const m = sp.rows[i - 1];
    const t = rowTime(m);
    const d = new Date(t);
    const date = t ? `${weekday(t)} ${d.getDate()} ${MONTHS[d.getMonth()]}` : '';
    tip.textContent = [date, mapNameOf(m.map), `${signed(m.rrEarned)} RR`].filter(Boolean).join(' \u00b7 ')
      + ` \u00b7 net ${signed(sp.values[i])}`;
    show(tip, true);
  });
  svg.addEventListener('mouseleave', () => {
    put(sp.points.length - 1);
    show(tip, false);
  });
  return wrap;
}

// ---- the summary strip -----------------------------------------------------------------------------

function recordCard(rows) {
  const s = summarize(rows);
  const big = h('div', 'mh-rec-big mono', `${s.wins}W `, `${s.losses}L`);
  if (s.draws) big.append(` ${s.draws}D`);
  const pct = h('span', 'mh-rec-pct', s.winRate === null ? '' : `${Math.round(s.winRate * 100)}% win`);
  pct.title = explain('winRate', s);
  const pills = h('div', 'mh-pills');
  for (const r of rows.slice(0, 10)) {
    const o = outcomeOf(r);
    const letter = o === 'remake' ? '\u2013' : o ? RESULT_WORD[o][0] : '?';
    const p = h('span', `mh-pill res-${o || 'none'}`, letter);
    p.title = [o ? RESULT_WORD[o] : 'Unknown', mapNameOf(r.map), shownValue(r.score)].filter(Boolean).join(' \u00b7 ');
    pills.append(p);
  }
  const card = h('div', 'mh-sum-card mh-rec',
    h('div', 'mh-sum-t', recordTitle(rows, st.filters)), h('div', 'mh-rec-row', big, pct), pills);
  const words = streakWords(rows);
  if (words) card.append(h('div', 'mh-streak', words));
  return card;
}

function netCard(rows) {
  const s = summarize(rows);
  const card = h('div', 'mh-sum-card mh-net', h('div', 'mh-sum-t', 'Net RR'));
  if (!s.rrN) {
    card.append(h('div', 'card-empty', 'No RR changes in these matches.'));
    return card;
  }
  const v = h('div', 'mh-net-v', signedSpan(s.rr), h('span', 'mh-net-k', `over ${plural(s.rrN, 'ranked match', 'ranked matches')}`));
  card.append(h('div', 'mh-net-row', v, sparkSvg(rows)));
  return card;
}

function combatCard(rows) {
  const s = summarize(rows);
  const figs = [];
  const fig = (label, text, title) => {
    const f = h('div', 'mh-fig', h('div', 'mh-fig-v mono', text), h('div', 'mh-fig-l', label));
    f.title = title;
    figs.push(f);
  };
  if (s.acs !== null) fig('ACS', fmtAcs(s.acs), explain('acs', s));
  if (s.kd !== null) fig('K/D', fmtKd(s.kd), explain('kd', s));
  if (s.hs !== null) fig('HS%', fmtPct(s.hs), explain('hs', s));
  if (s.adr !== null) fig('ADR', String(Math.round(s.adr)), 'Damage \u00f7 rounds over these matches');
  if (!figs.length) return null;
  return h('div', 'mh-sum-card mh-combat', h('div', 'mh-sum-t', 'Combat'), h('div', 'mh-figs', ...figs));
}

function rankCard(s) {
  const rank = s && s.account && s.account.rank;
  const card = h('div', 'mh-sum-card mh-rank', h('div', 'mh-sum-t', 'Rank'));
  const name = rank && tierName(rank.tier);
  if (!name) {
    card.append(h('div', 'card-empty', 'Shows after your first synced competitive match.'));
    return card;
  }
  const rr = num(rank.rr);
  const body = h('div', `mh-rank-b ${tierClass(rank.tier)}`, artImg(tierIcon(rank.tier), 'mh-rank-ic'),
    h('div', '', h('div', 'mh-rank-n', name),
      rr === null ? null : h('div', 'mh-rank-rr mono', rrCapped(rank.tier) ? `${rr} / 100 RR` : `${rr} RR`)));
  card.append(body);
  if (rr !== null && rrCapped(rank.tier)) {
    const bar = h('div', 'bar', h('div', 'bar-fill'));
    bar.firstChild.style.width = `${Math.min(100, Math.max(0, rr))}%`;
    bar.setAttribute('role', 'img');
    bar.setAttribute('aria-label', `${rr} of 100 RR in ${name}`);
    card.append(bar);
  }
  let when = 'After last ranked match';
  const at = rank.at ? new Date(typeof rank.at === 'number' && rank.at < 1e12 ? rank.at * 1000 : rank.at) : null;
  if (at && Number.isFinite(at.getTime())) when = `After last match \u00b7 ${at.getDate()} ${MONTHS[at.getMonth()]}`;
  const foot = h('div', 'mh-rank-at', when);
  foot.title = "Riot's own tier and RR after your last ranked match. Riot publishes no live rank.";
  card.append(foot);
  return card;
}

function agentsCard(rows) {
  const by = new Map();
  for (const r of rows) {
    const k = r.agentId || agentOf(r) || '';
    if (!by.has(k)) by.set(k, []);
    by.get(k).push(r);
  }
  const top = [...by.values()].sort((a, b) => b.length - a.length).slice(0, 3);
  if (!top.length) return null;
  const list = h('div', 'mh-agents');
  for (const group of top) {
    const s = summarize(group);
    const nm = agentOf(group[0]) || 'Unknown';
    const line = h('div', 'mh-ag', artImg(agentIconUrl(group[0].agentId), 'mh-agent-ic'),
      h('span', 'mh-ag-n', nm), h('span', 'mh-ag-k', plural(group.length, 'game')),
      h('span', 'mh-ag-w mono', s.winRate === null ? '' : `${Math.round(s.winRate * 100)}%`));
    line.title = `${nm}: ${s.wins}W ${s.losses}L${s.draws ? ` ${s.draws}D` : ''}`;
    list.append(line);
  }
  return h('div', 'mh-sum-card', h('div', 'mh-sum-t', 'Top agents'), list);
}

// ---- the match report ------------------------------------------------------------------------------

function reportPlayers(rep) {
  const out = [];
  for (const t of Array.isArray(rep.teams) ? rep.teams : []) {
    for (const p of Array.isArray(t.players) ? t.players : []) out.push({ ...p, teamId: t.teamId });
  }
  return out;
}

function scoreboard(team, rep, yours) {
  const viewer = (rep.viewer && rep.viewer.puuid) || null;
  const hide = !!(st.snap && st.snap.hide_history_names);
  const players = (Array.isArray(team.players) ? team.players : []).slice()
    .sort((a, b) => (num(b.acs) ?? 0) - (num(a.acs) ?? 0));
  const o = team.outcome || (team.won === true ? 'win' : team.won === false ? 'loss' : null);
  const head = h('div', 'mh-sb-h', h('b', '', yours ? 'Your team' : 'Opponents'),
    h('span', 'mh-sb-k', `${o ? RESULT_WORD[o] || o : '\u2014'} \u00b7 ${num(team.roundsWon) ?? 0} rounds`));
  const table = h('table', 'mh-sb');
  const hr = h('tr', '');
  for (const c of ['Player', 'Rank', 'K / D / A', 'ACS', 'ADR', 'HS%']) hr.append(h('th', '', c));
  table.append(h('thead', '', hr));
  const body = h('tbody', '');
  players.forEach((p, i) => {
    const aName = agentName(p.agentId) || shownValue(p.agent) || null;
    let nameNode;
    if (hide) {
      nameNode = h('span', 'mh-pn', aName || `${yours ? 'Player' : 'Opponent'} ${i + 1}`);
    } else {
      nameNode = h('span', 'mh-pn', p.gameName || 'Unknown player');
      if (p.tagLine) nameNode.append(h('span', 'mh-tag', `#${p.tagLine}`));
    }
    const cell = h('div', 'mh-pc', artImg(agentIconUrl(p.agentId || idByName(p.agent)), 'mh-agent-ic'), nameNode);
    if (viewer && p.puuid === viewer) cell.append(h('span', 'chip you', 'You'));
    if (p.matchMvp) cell.append(h('span', 'chip gold', 'Match MVP'));
    else if (p.teamMvp) cell.append(h('span', 'chip', 'Team MVP'));
    const tn = p.competitiveTierName || tierName(num(p.competitiveTier));
    const rankCell = h('td', tierClass(num(p.competitiveTier)));
    if (tn) {
      rankCell.append(artImg(tierIcon(num(p.competitiveTier)), 'mh-tier-ic'), tn);
      rankCell.title = `${tn} at this match`;
    }
    const k = num(p.kills);
    const d = num(p.deaths);
    const a = num(p.assists);
    const kda = k === null && d === null && a === null ? '' : `${k ?? 0} / ${d ?? 0} / ${a ?? 0}`;
    const n = (v) => (num(v) === null ? '' : String(Math.round(v)));
    const hs = num(p.hsPct) === null ? '' : `${Math.round(p.hsPct * 100)}%`;
    const tr = h('tr', viewer && p.puuid === viewer ? 'me' : '', h('td', '', cell), rankCell,
      h('td', 'mono', kda), h('td', 'mono', n(p.acs)), h('td', 'mono', n(p.adr)), h('td', 'mono', hs));
    body.append(tr);
  });
  table.append(body);
  const region = h('div', 'mh-sb-scroll', table);
  region.tabIndex = 0;
  region.setAttribute('role', 'region');
  region.setAttribute('aria-label', yours ? 'Your team scoreboard' : 'Opponents scoreboard');
  return h('div', 'mh-board', head, region);
}

function idByName(name) {
  if (!name) return null;
  const t = String(name).toLowerCase();
  return Object.keys(AGENT_NAME).find((id) => AGENT_NAME[id].toLowerCase() === t) || null;
}

function loadedReport(rep) {
  const viewer = rep.viewer || {};
  const myTeam = viewer.teamId ?? null;
  const me = reportPlayers(rep).find((p) => viewer.puuid && p.puuid === viewer.puuid) || null;
  const box = h('div', 'mh-report');
  if (me) {
    const facts = h('div', 'mh-facts');
    const fact = (label, text, title) => {
      const f = h('div', 'mh-fact', h('div', 'mh-fig-v mono', text), h('div', 'mh-fig-l', label));
      if (title) f.title = title;
      facts.append(f);
    };
    if (num(me.hsPct) !== null) fact('HS%', `${Math.round(me.hsPct * 100)}%`, 'Headshots \u00f7 all hits');
    if (num(me.adr) !== null) fact('ADR', String(Math.round(me.adr)), 'Damage per round');
    if (num(me.kast) !== null) fact('KAST', `${Math.round(me.kast <= 1 ? me.kast * 100 : me.kast)}%`, 'Rounds with a kill, assist, survival or trade');
    if (num(me.firstBloods) !== null) fact('First bloods', String(me.firstBloods));
    if (num(me.plants) !== null) fact('Plants', String(me.plants));
    if (num(me.defuses) !== null) fact('Defuses', String(me.defuses));
    if (num(me.clutchesWon) > 0) fact(me.clutchesWon === 1 ? 'Clutch won' : 'Clutches won', String(me.clutchesWon));
    if (facts.childElementCount) box.append(facts);
  }
  const rounds = Array.isArray(rep.rounds) ? rep.rounds : [];
  if (rounds.length && myTeam !== null) {
    let won = 0;
    let lost = 0;
    const strip = h('div', 'mh-rounds');
    for (const r of rounds) {
      const kind = r.result === 'surrender' ? 'surrendered' : r.winner === myTeam ? 'won' : 'lost';
      if (kind === 'won') won += 1;
      else if (kind === 'lost') lost += 1;
      const c = h('span', `mh-rd ${kind}`);
      const reason = r.result && r.result !== 'surrender' ? ` (${REASON[r.result] || r.result})` : '';
      c.title = `Round ${(num(r.n) ?? 0) + 1}: ${kind}${reason}`;
      strip.append(c);
      if (r.n === 11 || r.n === 23) strip.append(h('span', 'mh-half'));
    }
    box.append(h('div', 'mh-rounds-h', h('b', '', 'Rounds'), h('span', '', `${won} won \u00b7 ${lost} lost`)), strip);
  }
  const teams = (Array.isArray(rep.teams) ? rep.teams : []).slice()
    .sort((a, b) => (b.teamId === myTeam) - (a.teamId === myTeam));
  for (const t of teams) box.append(scoreboard(t, rep, t.teamId === myTeam));
  return box;
}

function drawer(row, state) {
  const id = row.riotMatchId;
  const rep = st.reports.get(rowKey(row));
  const t = rowTime(row);
  const parts = [];
  if (t) parts.push(fullDate(t));
  if (num(row.durationMs) !== null) parts.push(`${Math.round(row.durationMs / 60000)} min`);
  if (row.queue) parts.push(queueName(row.queue));
  if (rep && rep.state === 'ok' && (rep.report.rounds || []).some((r) => r.result === 'surrender')) parts.push('ended by surrender');
  if (outcomeOf(row) === 'remake') parts.push('remade, no result');
  const actions = h('div', 'mh-d-acts');
  if (state === 'sending') {
    actions.append(h('span', 'mh-d-note', 'Reading replay\u2026'));
  } else if ((state === 'disk' || state === 'brenx-disk') && id) {
    const b = h('button', 'btn sm', state === 'disk' ? 'Send replay to Brenx' : 'Resend replay');
    b.type = 'button';
    b.dataset.send = id;
    b.disabled = !!st.sending;
    actions.append(b);
  } else if (state === 'brenx') {
    actions.append(h('span', 'mh-d-note', 'Replay on Brenx'));
  }
  if (id) {
    const o = h('button', 'btn ghost sm', svgIcon('i-out'), 'Open on Brenx');
    o.type = 'button';
    o.dataset.open = `/?tab=stats&match=${encodeURIComponent(id)}`;
    actions.append(o);
  }
  const box = h('div', 'mh-drawer', h('div', 'mh-d-head', h('span', 'mh-d-meta', parts.join(' \u00b7 ')), actions));
  if (!rep || rep.state === 'loading') {
    box.append(h('div', 'mh-d-skel', h('div', 'card-skel'), h('div', 'card-skel w60'), h('div', 'card-skel'), h('div', 'card-skel w40')));
  } else if (rep.state === 'error') {
    const again = h('button', 'btn sm', 'Try again');
    again.type = 'button';
    again.dataset.retry = rowKey(row);
    box.append(h('div', 'mh-d-err', h('span', '', `Couldn't load this match: ${rep.error}`), again));
  } else {
    box.append(loadedReport(rep.report));
  }
  return box;
}

function errorText(e) {
  let t = typeof e === 'string' ? e : e && e.message ? e.message : '';
  t = String(t || '').trim().replace(/\.+$/, '');
  return `${t || 'unknown error'}.`;
}

async function loadReport(row) {
  const key = rowKey(row);
  if (!row.riotMatchId) {
    st.reports.set(key, { state: 'error', error: 'this match predates match reports.' });
    render(true);
    return;
  }
  st.reports.set(key, { state: 'loading' });
  render(true);
  try {
    const reply = await st.invoke('match_detail', { matchId: row.riotMatchId });
    if (reply && reply.match && typeof reply.match === 'object') st.reports.set(key, { state: 'ok', report: reply.match });
    else st.reports.set(key, { state: 'error', error: 'Brenx sent no report.' });
  } catch (e) {
    st.reports.set(key, { state: 'error', error: errorText(e) });
  }
  render(true);
}

// ---- banners ---------------------------------------------------------------------------------------

function paintSyncBanner(s) {
  const box = $('mh-sync');
  if (!s || s.status !== 'error') {
    show(box, false);
    return;
  }
  const text = s.detail ? `Brenx couldn't sync: ${s.detail}` : "Brenx couldn't sync your matches.";
  setText('mh-sync-t', text);
  show(box, true);
}

function missingReplays() {
  const ten = st.rows.filter((r) => r.riotMatchId).slice(0, 10);
  const missing = ten.filter((r) => stateOf(r) === 'none');
  return { ten, missing, sig: `${missing.length}/${ten.length}:${missing.map(rowKey).join(',')}` };
}

function paintReplayBanner(s) {
  const { ten, missing, sig } = missingReplays();
  const on = missing.length > 0 && sig !== st.dismissed;
  show('mh-replays', on);
  if (!on) return;
  const how = s && s.auto_replays === false ? 'Download them in VALORANT\'s match history, then send them from here.'
    : 'Download them in VALORANT\'s match history and Brenx will pick them up automatically.';
  setText('mh-replays-t', `${missing.length} of your last ${ten.length} matches don't have replay files on this PC. ${how}`);
  $('mh-replays').dataset.sig = sig;
}

function flash(text) {
  setText('mh-flash', text);
  show('mh-flash', true);
  clearTimeout(st.flashTimer);
  st.flashTimer = setTimeout(() => show('mh-flash', false), 3500);
}

// ---- filters ---------------------------------------------------------------------------------------

function options(sel, entries, value) {
  const key = JSON.stringify(entries);
  if (sel.optsKey !== key) {
    sel.optsKey = key;
    sel.replaceChildren(...entries.map(([v, label]) => {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      return o;
    }));
  }
  if (sel.value !== value) sel.value = value;
}

function paintFilters() {
  const rows = st.rows;
  const counts = new Map();
  for (const r of rows) if (r.agentId) counts.set(r.agentId, (counts.get(r.agentId) || 0) + 1);
  const agentLabel = (id) => agentName(id) || shownValue(rows.find((r) => r.agentId === id)?.agentName) || 'Unknown';
  const agents = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([id]) => [id, agentLabel(id)]);
  const maps = [...new Set(rows.map((r) => mapNameOf(r.map)).filter(Boolean))].sort();
  const queues = [...new Set(rows.map((r) => shownValue(r.queue)).filter(Boolean))].sort();
  const results = ['win', 'loss', 'draw'];
  if (rows.some((r) => outcomeOf(r) === 'remake')) results.push('remake');
  const f = st.filters;
  options($('mh-f-agent'), [['', 'All agents'], ...agents], f.agent);
  options($('mh-f-map'), [['', 'All maps'], ...maps.map((m) => [m, m])], f.map);
  options($('mh-f-queue'), [['', 'All queues'], ...queues.map((q) => [q, queueName(q)])], f.queue);
  options($('mh-f-result'), [['', 'All results'], ...results.map((r) => [r, RESULT_FILTER[r]])], f.result);
  options($('mh-f-range'), Object.entries(RANGE_WORD), f.range);

  const chips = [];
  const chip = (label, clear) => {
    const b = h('button', 'chip mh-fchip', label, ' \u00d7');
    b.type = 'button';
    b.dataset.clear = clear;
    b.setAttribute('aria-label', `Remove filter: ${label}`);
    chips.push(b);
  };
  if (f.agent) chip(agentName(f.agent) || 'Agent', 'agent');
  if (f.map) chip(f.map, 'map');
  if (f.queue) chip(queueName(f.queue), 'queue');
  if (f.result) chip(RESULT_WORD[f.result], 'result');
  if (f.range !== 'last20') chip(RANGE_WORD[f.range], 'range');
  if (chips.length > 1) {
    const all = h('button', 'link', 'Clear all');
    all.type = 'button';
    all.dataset.clear = 'all';
    chips.push(all);
  }
  $('mh-chips').replaceChildren(...chips);
}

// ---- rendering -------------------------------------------------------------------------------------

function signature(s) {
  const acc = s && s.account;
  return JSON.stringify([
    st.rows.map((r) => [rowKey(r), outcomeOf(r), !!r.hasReplay, r.rrEarned ?? null]),
    [...st.onDisk].sort(), [...st.sent].sort(), st.sending, st.filters, st.expanded,
    [...st.reports.entries()].map(([k, v]) => [k, v.state, v.error || null]),
    loading(s), s && s.status, s && s.detail, acc && acc.rank, st.dismissed,
    s && s.auto_replays, s && s.hide_history_names,
  ]);
}

function loading(s) {
  return !!s && !s.account && !s.last_match && s.status !== 'error';
}

function render(force = false) {
  const s = st.snap;
  if (!s) return;
  const sig = signature(s);
  if (!force && sig === st.sig) return;
  st.sig = sig;
  paintSyncBanner(s);
  paintReplayBanner(s);
  const busy = loading(s);
  show('mh-skel', busy);
  show('mh-body', !busy);
  if (busy) return;
  const rows = st.rows;
  setText('mh-count', rows.length ? `${plural(rows.length, 'match', 'matches')} synced` : '');
  show('mh-filterbar', rows.length > 0);
  if (rows.length) paintFilters();
  const now = Date.now();
  const shown = filterRows(rows, st.filters, now, mapNameOf);
  const sum = $('mh-summary');
  if (shown.length) {
    sum.replaceChildren(...[recordCard(shown), netCard(shown), combatCard(shown), rankCard(s), agentsCard(shown)].filter(Boolean));
  } else {
    sum.replaceChildren();
  }
  show(sum, shown.length > 0);
  show('mh-heads', shown.length > 0);

  let empty = null;
  if (!rows.length) empty = ['No matches yet.', "Play a competitive match and it'll show up here.", false];
  else if (!shown.length) empty = ['No matches for these filters.', 'Try another agent, map or result, or clear the filters.', true];
  show('mh-empty', !!empty);
  if (empty) {
    setText('mh-empty-t', empty[0]);
    setText('mh-empty-x', empty[1]);
    show('mh-empty-clear', empty[2]);
  }

  const focusKey = document.activeElement && document.activeElement.closest && document.activeElement.closest('.mh-row')?.dataset.key;
  const list = $('mh-list');
  const sections = [];
  let day = null;
  for (const r of shown) {
    const k = dayKey(rowTime(r));
    if (!day || day.key !== k) {
      day = { key: k, rows: [] };
      sections.push(day);
    }
    day.rows.push(r);
  }
  const out = [];
  for (const d of sections) {
    const sd = summarize(d.rows);
    const head = h('div', 'mh-day', h('span', 'mh-day-l', dayLabel(d.key, now)),
      h('span', 'mh-day-rec mono', `${sd.wins}W ${sd.losses}L${sd.draws ? ` ${sd.draws}D` : ''}`), h('span', 'mh-rule'));
    if (sd.rrN) {
      const rr = signedSpan(sd.rr, ' RR');
      rr.title = 'Net RR this day';
      head.append(rr);
    }
    const sec = h('section', 'mh-sec', head);
    for (const r of d.rows) {
      const key = rowKey(r);
      const open = key === st.expanded;
      const state = stateOf(r);
      sec.append(matchRow(r, { expandable: true, expanded: open, replay: state, sendingAny: !!st.sending }));
      if (open) sec.append(drawer(r, state));
    }
    out.push(sec);
  }
  list.replaceChildren(...out);
  if (focusKey) list.querySelector(`.mh-row[data-key="${CSS.escape(focusKey)}"]`)?.focus({ preventScroll: true });
}

// ---- actions ---------------------------------------------------------------------------------------

function toggle(key, focus = true) {
  const row = st.rows.find((r) => rowKey(r) === key);
  if (!row) return;
  st.expanded = st.expanded === key ? null : key;
  if (st.expanded && !st.reports.has(key)) loadReport(row);
  else render(true);
  if (focus) $('mh-list').querySelector(`.mh-row[data-key="${CSS.escape(key)}"]`)?.focus();
}

export async function sendReplay(matchId) {
  if (!matchId || st.sending) return;
  const id = lower(matchId);
  st.sending = id;
  render(true);
  try {
    const reply = await st.invoke('upload_replay_track', { matchId: id });
    st.sent.add(id);
    const n = reply && typeof reply.players === 'number' && reply.players > 0 ? reply.players : null;
    flash(n ? `Replay sent: ${n} players' positions.` : 'Replay sent.');
  } catch (e) {
    flash(typeof e === 'string' ? `Could not send that replay: ${e}` : 'Could not send that replay.');
  }
  st.sending = null;
  render(true);
}

// A send made elsewhere (the Dashboard) counts here at once.
export function markReplaySent(matchId) {
  if (!matchId) return;
  st.sent.add(lower(matchId));
  render(true);
}

export function openInHistory(key) {
  const row = st.rows.find((r) => rowKey(r) === key);
  if (!row) return;
  const visible = filterRows(st.rows, st.filters, Date.now(), mapNameOf).some((r) => rowKey(r) === key);
  if (!visible) st.filters = { ...DEFAULT_FILTERS, range: 'all' };
  st.expanded = key;
  if (!st.reports.has(key)) loadReport(row);
  else render(true);
  requestAnimationFrame(() => {
    const e = $('mh-list').querySelector(`.mh-row[data-key="${CSS.escape(key)}"]`);
    if (!e) return;
    e.scrollIntoView({ block: 'center' });
    e.focus({ preventScroll: true });
  });
}

export function setReplayFiles(ids) {
  st.onDisk = new Set(ids.map(lower));
}

export function paintHistory(s) {
  st.snap = s;
  st.rows = rowsOf(s);
  render();
}

export function historyState() {
  return { sending: st.sending, sent: [...st.sent], expanded: st.expanded, filters: { ...st.filters } };
}

// ---- wiring ----------------------------------------------------------------------------------------

function popToggle(btn, pop, others) {
  const set = (on) => {
    show(pop, on);
    setAttr(btn, 'aria-expanded', on ? 'true' : 'false');
  };
  btn.addEventListener('click', () => {
    const on = pop.classList.contains('hidden');
    for (const o of others()) o(false);
    set(on);
  });
  document.addEventListener('pointerdown', (e) => {
    if (!pop.classList.contains('hidden') && !pop.contains(e.target) && !btn.contains(e.target)) set(false);
  }, true);
  return set;
}

export function initHistory({ invoke, poll }) {
  st.invoke = invoke;
  st.poll = poll;
  const f = (id, key) => $(id).addEventListener('change', (e) => {
    st.filters = { ...st.filters, [key]: e.target.value };
    render(true);
  });
  f('mh-f-agent', 'agent');
  f('mh-f-map', 'map');
  f('mh-f-queue', 'queue');
  f('mh-f-result', 'result');
  f('mh-f-range', 'range');
  $('mh-chips').addEventListener('click', (e) => {
    const b = e.target.closest('[data-clear]');
    if (!b) return;
    const k = b.dataset.clear;
    if (k === 'all') st.filters = { ...DEFAULT_FILTERS };
    else st.filters = { ...st.filters, [k]: DEFAULT_FILTERS[k] };
    render(true);
  });
  $('mh-empty-clear').addEventListener('click', () => {
    st.filters = { ...DEFAULT_FILTERS };
    render(true);
  });

  const list = $('mh-list');
  list.addEventListener('click', (e) => {
    const send = e.target.closest('[data-send]');
    if (send) {
      sendReplay(send.dataset.send);
      return;
    }
    const retry = e.target.closest('[data-retry]');
    if (retry) {
      st.reports.delete(retry.dataset.retry);
      const row = st.rows.find((r) => rowKey(r) === retry.dataset.retry);
      if (row) loadReport(row);
      return;
    }
    if (e.target.closest('.mh-drawer') || e.target.closest('button')) return;
    const row = e.target.closest('.mh-row');
    if (row) toggle(row.dataset.key);
  });
  list.addEventListener('keydown', (e) => {
    const row = e.target.closest('.mh-row');
    if (!row || e.target !== row) return;
    const rows = [...list.querySelectorAll('.mh-row')];
    const at = rows.indexOf(row);
    let to = null;
    if (e.key === 'ArrowDown') to = rows[Math.min(rows.length - 1, at + 1)];
    else if (e.key === 'ArrowUp') to = rows[Math.max(0, at - 1)];
    else if (e.key === 'Home') to = rows[0];
    else if (e.key === 'End') to = rows[rows.length - 1];
    else return;
    e.preventDefault();
    to.focus();
    to.scrollIntoView({ block: 'nearest' });
  });

  $('mh-sync-retry').addEventListener('click', (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    b.textContent = 'Retrying\u2026';
    invoke('sync_now').catch(() => {}).then(() => st.poll());
    setTimeout(() => {
      b.disabled = false;
      b.textContent = 'Retry';
    }, 2000);
  });
  $('mh-replays-x').addEventListener('click', () => {
    st.dismissed = $('mh-replays').dataset.sig || '';
    try {
      localStorage.setItem(DISMISS_KEY, st.dismissed);
    } catch {
      // Without storage the banner stays dismissed only until the window reloads.
    }
    render(true);
  });
  const pops = [];
  pops.push(popToggle($('mh-replays-more'), $('mh-replays-pop'), () => [pops[1]]));
  pops.push(popToggle($('mh-rep-help'), $('mh-rep-help-pop'), () => [pops[0]]));
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !$('pane-history').classList.contains('on')) return;
    const open = ['mh-replays-pop', 'mh-rep-help-pop'].some((id) => !$(id).classList.contains('hidden'));
    if (open) {
      pops.forEach((p) => p(false));
      return;
    }
    if (st.expanded) {
      const key = st.expanded;
      st.expanded = null;
      render(true);
      list.querySelector(`.mh-row[data-key="${CSS.escape(key)}"]`)?.focus();
    }
  });
}
