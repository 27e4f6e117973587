// One page for the five windows around a match; which one it is follows from the query key
// `card`: none for the full-screen click-through layer (only the clip toast lives there),
// `lobby`, `agents` and `focus` for the card windows over agent select, `popout` for the lobby
// window on a second monitor. The program decides when a window shows; this page decides what
// is on it, from the same snapshot the main window polls, every 400 ms while the window is seen.
//
// Other players' names and every service text are set as text only, never as markup. Redraws
// happen only on a real change of the drawn data: a table rebuilt several times a second flickers.
import { core } from './bridge.js';
import { whileShown, beat } from './shown.js';
import { h, artImg, finiteOrNull as num, keysActOnce } from './dom.js';
import {
  lobbyOrder, lobbyCardNote, popoutNote, agentsView, phaseOf, phaseRow, agoWords, coalescer,
} from './lobby-model.js';
import {
  ART_HOST, mapByAny, queueName, agentName, agentIconUrl, shownValue, tierName, tierClass, tierIcon, plural,
} from './library.js';
import { clock } from './frame-model.js';
import { outcomeOf } from './form-stats.js';
import { focusCopy, showFocusCard, focusCardNodes } from './focus.js';

keysActOnce();
const invoke = core.invoke;
const card = new URLSearchParams(location.search).get('card') || '';
const isCard = card === 'lobby' || card === 'agents' || card === 'focus';
const $ = (id) => document.getElementById(id);
const DASH = '\u2014';
const RESULT = { win: 'Win', loss: 'Loss', draw: 'Draw', remake: 'Remake' };

let drawnKey = null;
let popKey = null;
let lastSize = null;
let toastText = null;
let toastTimer = 0;
let measureTimer = 0;
let measuring = false;

if (isCard) document.body.classList.add('cardwin');
if (card === 'popout') {
  document.body.classList.add('popout');
  $('popout').classList.remove('hidden');
}

function setText(e, t) {
  const v = t === null || t === undefined ? '' : String(t);
  if (e.textContent !== v) e.textContent = v;
}

function show(e, on) {
  if (e.classList.contains('hidden') === !on) return;
  e.classList.toggle('hidden', !on);
}

function players(s) {
  return s && s.roster && Array.isArray(s.roster.players) ? s.roster.players.filter((p) => p && typeof p === 'object') : [];
}

// The agent-select cards' own small icons.
function smallTierIcon(tier) {
  return num(tier) && tier > 0 ? tierIcon(tier, 'smallicon') : null;
}

const pct = (v) => (num(v) === null ? DASH : `${Math.round(v * 100)}%`);
const two = (v) => (num(v) === null ? DASH : v.toFixed(2));
const whole = (v) => (num(v) === null ? DASH : String(Math.round(v)));

function avatarOf(p, round) {
  if (p.agentId && agentIconUrl(p.agentId)) return artImg(agentIconUrl(p.agentId), 'av');
  const url = p.brenx && typeof p.brenx.avatarUrl === 'string' && /^https:\/\//.test(p.brenx.avatarUrl) ? p.brenx.avatarUrl : null;
  if (url) return artImg(url, round ? 'av round' : 'av');
  return h('span', 'av');
}

function nameNode(p) {
  const id = shownValue(p.riotId);
  if (id) return h('span', 'nm', id);
  return h('span', 'nm miss', p.hidden ? 'Hidden' : 'Unknown player');
}

function rankNode(p, icon) {
  const tier = p.rank ? num(p.rank.tier) : null;
  if (p.rankUnavailable || tier === null) return h('span', 'na', 'Not available');
  if (tier === 0) return h('span', '', 'Unranked');
  const out = h('span', tierClass(tier), artImg(icon(tier), 'ti'), shownValue(p.rank.label) || tierName(tier) || DASH);
  if (num(p.rank.rr) !== null) out.append(h('span', 'rr', `${p.rank.rr} RR`));
  return out;
}

// ---- the agent-select cards --------------------------------------------------------------------------

function paintLobbyCard(list) {
  const ordered = lobbyOrder(list);
  const me = list.find((p) => p.isYou);
  const mine = me && me.team ? me.team : null;
  const anyTeam = list.some((p) => p.team);
  const rows = [];
  let prevTeam;
  for (const p of ordered) {
    if (anyTeam && p.team !== prevTeam) {
      const count = list.filter((q) => q.team === p.team).length;
      const td = h('td', '', `${mine && p.team === mine ? 'Your team' : 'Enemy team'} \u00b7 ${count}`);
      td.colSpan = 6;
      rows.push(h('tr', 'sec', td));
    }
    prevTeam = p.team;
    const enemy = !!mine && !!p.team && p.team !== mine;
    const under = shownValue(p.agentName) || shownValue(p.mainAgent) || agentName(p.agentId) || 'Picking\u2026';
    const label = p.isYou ? h('span', 'tag', 'You') : p.brenx && p.brenx.username ? h('span', 'tag', `@${p.brenx.username}`) : null;
    const who = h('div', 'who', avatarOf(p, false), h('div', '', h('div', '', nameNode(p), label), h('div', 'ag', under)));
    const cls = `row ${enemy ? 'enemy' : 'ally'}${p.isYou ? ' me' : ''}${p.thin ? ' thin' : ''}`;
    rows.push(h('tr', cls, h('td', '', who), h('td', '', rankNode(p, smallTierIcon)), h('td', 'mono', two(p.kd)),
      h('td', 'mono', pct(p.winRate)), h('td', 'mono', whole(p.avgAcs)), h('td', 'mono', pct(p.hsPct))));
  }
  $('lobby-rows').replaceChildren(...rows);
  setText($('lobby-chip'), `${list.length} players`);
  setText($('lobby-note'), lobbyCardNote(list));
}

function paintAgentsCard(s) {
  const map = mapByAny((s.roster && s.roster.you && s.roster.you.map) || s.game_map);
  const v = agentsView(s, map ? map.name : null);
  setText($('agents-sub'), v.sub);
  const rows = v.list.map((a) => {
    const id = a.agentId || null;
    const name = shownValue(a.agent) || agentName(id) || 'Unknown';
    const n = num(a.matches) ?? 0;
    const wr = num(a.winRate);
    const good = wr !== null && wr >= 0.5 && n >= 5;
    const fig = (label, text, cls = '') => h('div', `agfig mono ${cls}`, text, h('small', '', label));
    return h('div', 'agrow', id ? artImg(agentIconUrl(id), 'av') : null,
      h('div', 'agn', h('div', '', name), h('div', 'agk', plural(n, 'match', 'matches'))),
      fig('Win', pct(wr), good ? 'pos' : ''), fig('K/D', two(a.kd)), fig('ACS', whole(a.acs)));
  });
  $('agents-rows').replaceChildren(...rows);
  setText($('agents-note'), v.empty ? 'No competitive matches synced yet, so there is nothing to go on.' : v.note);
}

function cardKey(s, list) {
  const you = (s.roster && s.roster.you) || {};
  const own = Array.isArray(you.agents) ? you.agents.length : 0;
  const all = s.account && Array.isArray(s.account.agents) ? s.account.agents.length : 0;
  return JSON.stringify([list.map((p) => [p.puuid, p.agentId, p.rank && p.rank.tier, p.rank && p.rank.rr, !!p.rankUnavailable,
    p.riotId, !!p.known, p.kd]), all, you.map || null, own]);
}

function paintCards(s) {
  const list = players(s);
  const on = (card === 'lobby' || card === 'agents') && list.length > 0 && s.game_state === 'pregame';
  const el = card === 'lobby' ? $('card-lobby') : card === 'agents' ? $('card-agents') : null;
  if (card === 'focus') {
    paintFocusCard(s);
    return;
  }
  if (!el) return;
  show(el, on);
  if (!on) {
    drawnKey = null;
    return;
  }
  const key = cardKey(s, list);
  if (key !== drawnKey) {
    drawnKey = key;
    paintLobbyCard(list);
    paintAgentsCard(s);
  }
  fit();
}

// ---- fitting and dragging a card window ----------------------------------------------------------------

function fit() {
  if (!isCard) return;
  const el = $(`card-${card}`);
  if (!el || el.classList.contains('hidden')) return;
  const r = el.getBoundingClientRect();
  const width = Math.ceil(r.width);
  const height = Math.ceil(r.height);
  if (!width || !height) return;
  const size = `${width}x${height}`;
  if (size === lastSize) return;
  lastSize = size;
  invoke('overlay_fit', { width, height }).catch(() => {
    lastSize = null;
  });
}

function wireCardWindow() {
  const el = $(`card-${card}`);
  if (!el) return;
  new ResizeObserver(() => fit()).observe(el);
  const send = coalescer((m) => invoke('overlay_move', m));
  const head = el.querySelector('[data-drag]');
  let start = null;
  let last = { dx: 0, dy: 0 };
  head.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('[data-dismiss]')) return;
    start = { x: e.screenX, y: e.screenY, id: e.pointerId };
    last = { dx: 0, dy: 0 };
    head.setPointerCapture(e.pointerId);
    send({ begin: true, dx: 0, dy: 0, done: false });
  });
  head.addEventListener('pointermove', (e) => {
    if (!start || e.pointerId !== start.id) return;
    // Screen offsets: the window itself moves, so offsets within the page would chase themselves.
    last = { dx: e.screenX - start.x, dy: e.screenY - start.y };
    send({ begin: false, dx: last.dx, dy: last.dy, done: false });
  });
  const end = (e) => {
    if (!start || e.pointerId !== start.id) return;
    start = null;
    send({ begin: false, dx: last.dx, dy: last.dy, done: true });
  };
  head.addEventListener('pointerup', end);
  head.addEventListener('pointercancel', end);
  el.querySelector('[data-dismiss]').addEventListener('click', () => invoke('overlay_dismiss').catch(() => {}));
}

// A card's window shows only once its page has reported the card's size, and the lobby arrives
// some seconds into agent select: so while the game is in agent select with the overlay on, a
// card page whose window is hidden keeps polling (and measuring) instead of resting until it is
// shown, which would never happen. Outside agent select it rests; the program readies it again
// at the next one.
function measureWhileHidden(s) {
  if (!isCard) return;
  if (s) measuring = s.game_state === 'pregame' && s.overlay !== false;
  clearTimeout(measureTimer);
  measureTimer = 0;
  if (measuring && document.visibilityState === 'hidden') measureTimer = setTimeout(poll, 400);
}

// ---- the clip toast ---------------------------------------------------------------------------------------

function paintToast(s) {
  if (card) return;
  const t = s && typeof s.toast === 'string' && s.toast ? s.toast : null;
  if (!t) {
    toastText = null;
    clearTimeout(toastTimer);
    show($('toast'), false);
    return;
  }
  if (t === toastText) return;
  toastText = t;
  setText($('toast-t'), t);
  show($('toast'), true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => show($('toast'), false), 3500);
}

// ---- the pop-out ------------------------------------------------------------------------------------------

function teamTable(list, withHead) {
  const colgroup = h('colgroup', '', h('col', ''), h('col', 'c-rank'), h('col', 'c-fig'), h('col', 'c-fig'), h('col', 'c-fig'),
    h('col', 'c-m c-m-col'));
  const t = h('table', 'ot', colgroup);
  if (withHead) {
    const tr = h('tr', '');
    for (const [c, cls] of [['Player', ''], ['Rank', ''], ['K/D', ''], ['Win %', ''], ['HS %', 'c-hs'], ['Matches', 'c-m']]) {
      tr.append(h('th', cls, c));
    }
    t.append(h('thead', '', tr));
  }
  const body = h('tbody', '');
  for (const p of list) {
    const label = p.isYou ? h('span', 'tag', 'You') : p.brenx && p.brenx.username ? h('span', 'tag', `@${p.brenx.username}`) : null;
    const agent = shownValue(p.agentName) || agentName(p.agentId) || 'Picking\u2026';
    const who = h('div', 'who', avatarOf(p, true), h('div', '', h('div', '', nameNode(p), label), h('div', 'ag', agent)));
    const cell = (text, cls = 'mono') => h('td', text === DASH ? `${cls} dim` : cls, text);
    body.append(h('tr', `row${p.isYou ? ' me' : ''}${p.thin ? ' thin' : ''}`, h('td', '', who),
      h('td', '', rankNode(p, (tier) => tierIcon(tier))), cell(two(p.kd)), cell(pct(p.winRate)), cell(pct(p.hsPct), 'mono c-hs'),
      cell(p.known && num(p.matches) !== null ? String(p.matches) : DASH, 'mono c-m')));
  }
  t.append(body);
  return t;
}

function teamCard(title, list, enemy, withHead) {
  return h('section', `team${enemy ? ' enemy' : ''}`,
    h('div', 'team-h', h('span', 'side'), h('b', '', title), h('span', 'cnt', String(list.length))), teamTable(list, withHead));
}

function liveView(s, phase) {
  const list = players(s);
  const me = list.find((p) => p.isYou);
  const mine = me && me.team ? me.team : null;
  const teams = new Set(list.map((p) => p.team).filter(Boolean));
  let ours;
  let theirs;
  if (mine) {
    ours = list.filter((p) => p.team === mine);
    theirs = list.filter((p) => p.team !== mine);
  } else {
    ours = lobbyOrder(list);
    theirs = [];
  }
  const ourTitle = !mine && teams.size <= 1 ? 'Players' : 'Your team';
  const out = [teamCard(ourTitle, ours, false, true)];
  if (theirs.length) out.push(teamCard('Enemy team', theirs, true, false));
  else if (phase === 'pregame') {
    out.push(h('section', 'team enemy', h('div', 'team-h', h('span', 'side'), h('b', '', 'Enemy team')),
      h('div', 'pwait-e', '\u23f1', 'Appears when the match loads.')));
  }
  out.push(h('p', 'oc-note', popoutNote(list)));
  return out;
}

function waitingView(s, phase, now) {
  const row = phaseRow(phase);
  const breathe = phase === 'queue' || phase === 'pregame' || phase === 'ingame';
  const step = (n, t, sub, lit) => h('div', `step${lit ? ' lit' : ''}`, h('b', '', String(n)), h('div', '', t, h('small', '', sub)));
  const out = [h('div', `wait${breathe ? ' breathe' : ''}`, h('span', 'init', 'B'), h('h2', '', row.title), h('p', '', row.text),
    h('div', 'steps', step(1, 'Agent select', 'Your five, with rank and form', phase === 'pregame'),
      step(2, 'Match loads', 'Both teams, for the whole match', phase === 'ingame')))];
  const acc = s.account || {};
  const m = acc.lastMatch || s.last_match || null;
  const rank = acc.rank && num(acc.rank.tier) !== null ? acc.rank : null;
  if (!m && !rank) return out;
  const box = h('section', 'last');
  box.append(h('div', 'last-h', h('span', '', m ? 'Last match' : 'Your rank'), h('span', '', m ? agoWords(m.startedAt, now) : '')));
  if (m) {
    const o = outcomeOf(m);
    const map = mapByAny(m.map);
    const agent = shownValue(m.agentName) || agentName(m.agentId);
    const rr = num(m.rrEarned);
    const fig = (label, text, cls = '') => h('div', `lfig mono ${cls}`, text, h('small', '', label));
    const kda = [m.kills, m.deaths, m.assists].every((v) => num(v) !== null) ? `${m.kills}/${m.deaths}/${m.assists}` : DASH;
    box.append(h('div', 'lm', artImg(agentIconUrl(m.agentId), 'av'),
      h('div', 'lmx', h('div', '', h('b', `res-${o || 'none'}`, o ? RESULT[o] : 'Played'), shownValue(m.score) ? ` ${shownValue(m.score)}` : null),
        h('div', 'lms', [map ? map.name : '', agent, queueName(m.queue)].filter(Boolean).join(' \u00b7 '))),
      fig('K / D / A', kda), fig('ACS', whole(m.acs)),
      fig('RR', rr === null ? DASH : rr > 0 ? `+${rr}` : String(rr), `third ${rr > 0 ? 'pos' : rr < 0 ? 'neg' : ''}`)));
  }
  if (rank) {
    const name = tierName(rank.tier) || DASH;
    const words = rank.at ? `as of ${agoWords(rank.at, now)}` : '';
    box.append(h('div', 'lrank', h('span', '', 'Your rank'), h('span', tierClass(rank.tier), artImg(tierIcon(rank.tier), 'ti'), name,
      num(rank.rr) !== null ? h('span', 'rr', `${rank.rr} RR`) : null), h('span', 'rr', words)));
  }
  out.push(box);
  return out;
}

function paintPopout(s) {
  const now = Date.now();
  const phase = phaseOf(s);
  const list = players(s);
  const live = list.length > 0 && (phase === 'pregame' || phase === 'ingame');
  const inMatch = phase === 'pregame' || phase === 'ingame';
  const map = mapByAny(s.game_map);
  setText($('p-title'), inMatch && map ? map.name : 'Lobby');
  const meta = inMatch ? [queueName(s.game_queue), live ? `${list.length} players` : ''].filter(Boolean).join(' \u00b7 ')
    : s.riot_id || '';
  setText($('p-meta'), meta);
  const row = phaseRow(phase);
  const chip = $('p-chip');
  if (chip.dataset.tone !== row.tone) chip.dataset.tone = row.tone;
  setText($('p-chip-t'), row.chip);
  setText($('p-clock'), inMatch && s.game_since ? clock(s.game_since, now) : '');

  const key = live
    ? JSON.stringify(['live', phase, list.map((p) => [p.puuid, p.agentId, p.rank && p.rank.tier, p.rank && p.rank.rr, p.riotId,
      !!p.known, p.kd, !!p.thin, p.matches, p.winRate, p.hsPct, p.brenx && p.brenx.avatarUrl])])
    : JSON.stringify(['wait', phase, (s.account && s.account.lastMatch && s.account.lastMatch.id) || null,
      (s.last_match && s.last_match.id) || null, s.account && s.account.rank ? [s.account.rank.tier, s.account.rank.rr] : null,
      Math.floor(now / 60000)]);
  if (key === popKey) return;
  popKey = key;
  $('p-body').replaceChildren(...(live ? liveView(s, phase) : waitingView(s, phase, now)));
}

// ---- the poll --------------------------------------------------------------------------------------------

// ---- the focus card ----------------------------------------------------------------------------------

// Film's focus changes minutes apart: asked on the first poll and every fifth after it; a failure
// keeps the last record.
let focusRecord = null;
let focusPolls = 0;
let focusDrawn = null;

async function askFocus() {
  if (focusPolls++ % 5 !== 0) return;
  try {
    const r = await invoke('focus_current');
    focusRecord = r && typeof r === 'object' ? r : null;
  } catch {
    // Kept as it was.
  }
}

// Shown only in agent select with a focus, so a late poll never paints it over a match.
function paintFocusCard(s) {
  const el = $('card-focus');
  const on = showFocusCard(s.game_state, focusRecord);
  show(el, on);
  if (!on) return;
  const copy = focusCopy(focusRecord);
  const sig = JSON.stringify(copy);
  if (sig !== focusDrawn) {
    focusDrawn = sig;
    setText($('focus-sub'), copy.sub);
    $('focus-body').replaceChildren(...focusCardNodes(copy, { header: false, sub: false }));
  }
  fit();
}

async function poll() {
  if (card === 'focus') await askFocus();
  let s;
  try {
    s = await invoke('snapshot');
  } catch {
    // The window outlives a blip: the next poll tries again.
    measureWhileHidden(null);
    return;
  }
  if (!s || typeof s !== 'object') {
    measureWhileHidden(null);
    return;
  }
  if (card === 'popout') paintPopout(s);
  else paintCards(s);
  paintToast(s);
  measureWhileHidden(s);
}

if (isCard) wireCardWindow();
beat('.pchip[data-tone="busy"] .pd, .wait.breathe .init');
// A hidden window rests until it is shown again.
if (!whileShown(poll, 400)) poll();

// For the page tests: the art host the pictures come from.
window.__BRENX_OVERLAY__ = Object.freeze({ card, artHost: ART_HOST, poll });
