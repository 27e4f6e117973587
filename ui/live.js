// The Live Match tab: what the game is doing, whether this match is recorded and how much room
// is left, the match clock, the result of the match just played, the last five ranked results
// and the lobby with every player's rank and form. One state-driven page: the live state decides
// which blocks show. Names and service sentences are set as text only.
import { summarize, isRanked, fmtKd, fmtPct, explain } from './form-stats.js';
import { recentOf, whenWords, clock } from './frame-model.js';
import { signed, outcomeOf } from './history-model.js';
import {
  mapByAny, mapSplash, queueName, agentName, agentIconUrl, shownValue, tierName, tierClass, tierIcon, mb, plural,
  clipTitle, mapNameOf, loadThumbnail, clipFlagsChanged,
} from './library.js';
import { lobbyOrder } from './lobby-model.js';
import { $, h, setText, setCls, show, setAttr, paintCallout, artImg, setImg, finiteOrNull as num } from './dom.js';
import { clock as mmss } from './clip-player.js';

const VERDICT = { win: 'Victory', loss: 'Defeat', draw: 'Draw', remake: 'Remake' };
const OUTCOME_WORD = { win: 'Win', loss: 'Loss', draw: 'Draw', remake: 'Remake' };
const GB = 1073741824;
const LOW_BYTES = 3 * GB;


const st = {
  invoke: null,
  cap: null,
  autoClip: false,
  clips: [],
  formKey: null,
  rosterKey: null,
  snap: null,
  // What the Clips tab lends the last-match rows: post, edit, preview, the menu, the posting
  // stage and a reload of the library.
  clipActions: null,
  clipRowsKey: null,
  // Follows asked from this page, by user name: {text, title}. The lobby's rows are rebuilt
  // whenever a player's data changes, and a rebuilt row keeps what its button said.
  follows: new Map(),
};

export function gbText(bytes) {
  const v = bytes / GB;
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} GB`;
}

function players(s) {
  return s && s.roster && Array.isArray(s.roster.players) ? s.roster.players.filter((p) => p && typeof p === 'object') : [];
}

// ---- banner, callout and hero ---------------------------------------------------------------------

function paintBanner(s, live) {
  const map = mapByAny(s.game_map);
  const q = queueName(s.game_queue);
  let tone;
  let title;
  let line;
  if (live === 'pregame') {
    tone = 'live';
    title = `Agent select${map ? ` \u00b7 ${map.name}` : ''}`;
    line = [q, 'the lobby is below'].filter(Boolean).join(' \u00b7 ');
  } else if (live === 'queue') {
    tone = 'wait';
    title = 'In queue';
    line = q ? `${q}. Your match shows here as it starts.` : 'Your match shows here as it starts.';
  } else if (s.game_state === 'menus') {
    tone = 'ok';
    title = 'VALORANT is open';
    line = 'Your next match shows here as it starts.';
  } else {
    tone = 'idle';
    title = "VALORANT isn't running";
    line = 'Start it and Brenx picks up your next match.';
  }
  setAttr('lv-banner', 'data-tone', tone);
  setText('lv-title', title);
  setText('lv-line', line);
}

function paintHero(s) {
  const map = mapByAny(s.game_map);
  setImg($('lv-art'), map && mapSplash(map.uuid));
  setText('lv-map', map ? map.name : 'In a match');
  const me = players(s).find((p) => p.isYou);
  const agentId = me ? me.agentId : null;
  setImg($('lv-agent'), agentIconUrl(agentId));
  const words = [queueName(s.game_queue), agentName(agentId)].filter(Boolean).join(' \u00b7 ');
  setText('lv-what', words || 'Match in progress');
}

// ---- the recording painter -------------------------------------------------------------------------

export function paintRecording(cap) {
  if (!cap || typeof cap !== 'object') return;
  st.cap = cap;
  const free = num(cap.free_bytes);
  const low = free !== null && free < LOW_BYTES;
  setCls('lv-clip', 'off', !st.autoClip || low);
  let flag = st.autoClip ? 'Auto-clipping on' : 'Auto-clipping off';
  if (low) flag = `Only ${gbText(free)} free: not enough to record a match`;
  setText('lv-clip-t', flag);
  const freeText = free !== null && !low ? `${gbText(free)} free` : '';
  setText('lv-free', freeText);
  show('lv-free', !!freeText);

  const recording = cap.recording === true;
  setCls('lv-rec', 'on', recording);
  const mins = Math.floor((num(cap.seconds) || 0) / 60);
  if (recording) {
    setText('lv-rec-t', 'Recording');
    const speed = num(cap.speed);
    setText('lv-rec-k', speed !== null && speed < 0.95 ? 'Falling behind: frames are being dropped'
      : `${mins} min so far \u00b7 highlights are cut after the match`);
  } else {
    setText('lv-rec-t', low ? 'Paused' : st.autoClip ? 'Not recording' : 'Off');
    setText('lv-rec-k', low ? `Only ${gbText(free)} free` : 'Auto-clipping');
  }
  const room = free !== null ? ` \u00b7 ${gbText(free)} free` : '';
  let diag = `Not recording${room}`;
  if (recording) {
    diag = `Recording \u00b7 ${mins} min`;
    if (num(cap.bytes)) diag += ` \u00b7 ${mb(cap.bytes)} MB`;
    diag += room;
  }
  setText('diag-rec', diag);
}

// ---- the last match --------------------------------------------------------------------------------

function paintLastMatch(s, live, m) {
  setCls('last-card', 'done', live === 'postmatch');
  show('last-done', live === 'postmatch');
  const o = outcomeOf(m);
  const verdict = $('last-verdict');
  setText(verdict, o ? VERDICT[o] : 'Played');
  verdict.className = `last-verdict res-${o || 'none'}`;
  setText('last-score', shownValue(m.score));
  const map = mapByAny(m.map);
  setImg($('last-art'), map && mapSplash(map.uuid));
  setImg($('last-agent'), agentIconUrl(m.agentId));
  const agent = shownValue(m.agentName) || agentName(m.agentId);
  setText('last-sub', [map ? map.name : '', queueName(m.queue), agent, whenWords(m.startedAt, Date.now())]
    .filter(Boolean).join(' \u00b7 '));
  const k = num(m.kills);
  const d = num(m.deaths);
  const a = num(m.assists);
  setText('last-kda', k !== null && d !== null && a !== null ? `${k} / ${d} / ${a}` : '\u2014');
  setText('last-acs', num(m.acs) !== null ? String(Math.round(m.acs)) : '\u2014');
  const rr = num(m.rrEarned);
  setText('last-rr', rr !== null ? signed(rr) : '\u2014');
  setCls('last-rr', 'pos', rr !== null && rr > 0);
  setCls('last-rr', 'res-loss', rr !== null && rr < 0);
  const clips = m.riotMatchId ? st.clips.filter((c) => c && c.match_id === m.riotMatchId) : [];
  setText('last-clips', String(clips.length));
  paintClipRows(clips.slice(0, 4));
  show('last-noclips', clips.length === 0);
  setText('last-noclips', st.autoClip
    ? 'No highlights from this match. Press F8 in a match to save the last 20 seconds yourself.'
    : 'Turn on auto-clipping in Clips and your next match\u2019s highlights land here.');
  show('lm-montage', clips.length >= 2);
  st.montageFiles = clips.map((c) => c.file);
}

// The last match's clips as rows, rebuilt only when a row's facts or the posting stage change.
function paintClipRows(clips) {
  const a = st.clipActions;
  if (!a) return;
  const posting = a.posting();
  const key = JSON.stringify([clips.map((c) => [c.file, !!c.posted, !!c.favorite, !!c.kept, c.bytes ?? 0]),
    posting ? [posting.file, posting.stage] : null]);
  if (key === st.clipRowsKey) return;
  st.clipRowsKey = key;
  const firstOpen = clips.find((c) => !c.posted);
  $('last-cliprows').replaceChildren(...clips.map((c) => clipRow(c, c === firstOpen, posting, a)));
}

function rowButton(label, cls, onClick) {
  const b = h('button', cls, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

// One toggle for "keep this": on while the clip is a favourite or kept. Off clears both.
function protectStar(c, a) {
  const on = !!c.favorite || !!c.kept;
  const b = rowButton(on ? '\u2605' : '\u2606', on ? 'fav-btn on' : 'fav-btn', async () => {
    const was = { favorite: !!c.favorite, kept: !!c.kept };
    try {
      await clipFlagsChanged(c, (async () => {
        if (!on) {
          c.favorite = true;
          await st.invoke('clips_favorite', { file: c.file, on: true });
        } else {
          c.favorite = false;
          c.kept = false;
          if (was.favorite) await st.invoke('clips_favorite', { file: c.file, on: false });
          if (was.kept) await st.invoke('clips_keep', { file: c.file, keep: false });
        }
      })());
    } catch {
      Object.assign(c, was);
    }
    a.reload();
  });
  b.title = on ? 'Favorite: the storage limit never removes it. Click to remove.'
    : 'Favorite this clip: the storage limit never removes favorites.';
  b.setAttribute('aria-label', on ? 'Remove from favorites' : 'Add to favorites');
  b.setAttribute('aria-pressed', on ? 'true' : 'false');
  return b;
}

function clipRow(c, primary, posting, a) {
  const img = h('img', 'hidden');
  img.alt = '';
  const fallback = h('span', 'clip-fallback', 'Video');
  const poster = rowButton('', 'lm-poster', () => a.preview(c));
  poster.append(img, fallback);
  poster.setAttribute('aria-label', `Play ${clipTitle(c)}`);
  loadThumbnail(c, img, fallback);
  const round = Number(c.round) > 0 ? `Round ${c.round}` : '';
  const line = [mapNameOf(c), round, mmss(Math.max(1, Math.round((Number(c.duration_ms) || 0) / 1000))), `${mb(c.bytes)} MB`]
    .filter(Boolean).join(' \u00b7 ');
  const acts = h('div', 'lm-acts');
  if (c.posted) {
    acts.append(rowButton('Open post', 'btn sm', () => a.openPost(c)));
  } else {
    const stage = posting && posting.file === c.file ? posting.stage : null;
    const b = rowButton(stage ? a.stageWords(stage) : 'Post', primary ? 'btn primary sm' : 'btn sm', () => a.post(c));
    b.disabled = !!stage;
    acts.append(b);
  }
  acts.append(rowButton('Edit', 'btn sm', () => a.edit(c)), protectStar(c, a), a.menu(c));
  const row = h('div', 'lm-row', poster, h('div', 'lm-text', h('div', 'lm-t', clipTitle(c)), h('div', 'lm-l', line)), acts);
  row.dataset.file = c.file;
  return row;
}

// ---- the form strip --------------------------------------------------------------------------------

function paintForm(rows) {
  const five = rows.filter(isRanked).slice(0, 5);
  const key = JSON.stringify(five.map((r) => [r.riotMatchId ?? r.id ?? null, outcomeOf(r), r.rrEarned ?? null]));
  if (key === st.formKey) return;
  st.formKey = key;
  const pips = five.map((r) => {
    const o = outcomeOf(r);
    const letter = o === 'remake' ? '\u2013' : o ? OUTCOME_WORD[o][0] : '?';
    const map = mapByAny(r.map);
    const rr = num(r.rrEarned);
    const tip = [map ? map.name : '', shownValue(r.agentName) || agentName(r.agentId), shownValue(r.score), rr !== null ? `${signed(rr)} RR` : '']
      .filter(Boolean).join(' \u00b7 ');
    const pip = h('span', `pip res-${o || 'none'}`, letter, h('span', 'pip-tip', tip));
    pip.tabIndex = 0;
    pip.setAttribute('aria-label', `${o ? OUTCOME_WORD[o] : 'Unknown'}: ${tip}`);
    return pip;
  });
  $('fs-pips').replaceChildren(...pips);
  const s = summarize(five);
  const sum = $('fs-sum');
  const parts = [h('b', '', fmtKd(s.kd)), ` K/D over the last ${five.length}`];
  if (s.winRate !== null) parts.push(' \u00b7 ', h('b', '', fmtPct(s.winRate)), ' win rate');
  sum.replaceChildren(...parts);
  sum.title = `${explain('kd', s)} ${explain('winRate', s)}`;
}

// ---- the lobby -------------------------------------------------------------------------------------

// A Follow button as its follow stands: not asked (as built), in flight, done or refused. Once
// asked it stays disabled.
function paintFollow(b, follow) {
  if (!follow) return;
  b.disabled = true;
  b.textContent = follow.text;
  if (follow.title) b.title = follow.title;
}

function dash(v, fmt) {
  return num(v) === null ? '\u2014' : fmt(v);
}

function rosterRow(p, ownTeam) {
  const enemy = !!ownTeam && !!p.team && p.team !== ownTeam;
  const tr = h('tr', `lb-row ${enemy ? 'enemy' : 'ally'}${p.isYou ? ' me' : ''}${p.thin && !p.isYou ? ' thin' : ''}`);
  const dot = h('span', `lb-dot${ownTeam && p.team === ownTeam ? ' own' : ''}`);
  const riotId = shownValue(p.riotId);
  const name = h('span', `lb-name${riotId ? '' : ' missing'}`, riotId || (p.hidden ? 'Hidden' : 'Unknown player'));
  const who = h('div', 'lb-player', dot, name);
  if (p.isYou) who.append(h('span', 'chip you', 'you'));
  const user = p.brenx && typeof p.brenx.username === 'string' ? p.brenx.username : null;
  if (user && !p.isYou) {
    who.append(h('span', 'chip', user));
    const f = h('button', 'link lb-follow', 'Follow');
    f.type = 'button';
    f.dataset.follow = user;
    paintFollow(f, st.follows.get(user));
    who.append(f);
  }
  const agentCell = h('td', 'lb-agent');
  if (!p.agentId) agentCell.append(h('span', 'dimtxt', 'picking'));
  else if (!agentName(p.agentId)) agentCell.append('\u2014');
  else agentCell.append(artImg(agentIconUrl(p.agentId), 'lb-ic'), agentName(p.agentId));
  const rank = p.rank && typeof p.rank === 'object' ? p.rank : null;
  const tier = rank ? num(rank.tier) : null;
  const rankCell = h('td', `lb-rank ${tierClass(tier)}`);
  if (tier === null) {
    rankCell.classList.add('na');
    rankCell.append('Not available');
  } else if (tier === 0) {
    rankCell.append('Unranked');
  } else {
    rankCell.append(artImg(tierIcon(tier, 'smallicon'), 'lb-ic'), shownValue(rank.label) || tierName(tier) || '\u2014');
    if (num(rank.rr) !== null) rankCell.append(h('small', 'lb-rr', `${rank.rr} RR`));
  }
  const pct = (v) => `${Math.round(v * 100)}%`;
  tr.append(h('td', '', who), agentCell, rankCell, h('td', 'mono', dash(p.kd, (v) => v.toFixed(2))), h('td', 'mono', dash(p.winRate, pct)),
    h('td', 'mono', dash(p.hsPct, pct)), h('td', 'mono', p.known && num(p.matches) !== null ? String(p.matches) : '\u2014'));
  return tr;
}

function provenance(list) {
  const riot = list.filter((p) => p.rankFrom === 'riot' || p.rankFrom === 'riot-mmr').length;
  const brenx = list.filter((p) => p.rankFrom === 'brenx').length;
  const missing = list.filter((p) => !(p.rank && num(p.rank.tier) !== null)).length;
  const known = list.filter((p) => p.known).length;
  return `Ranks: ${riot} from Riot for this act, ${brenx} from matches Brenx holds (the tier Riot stamped on them)`
    + (missing ? `, ${missing} not available, which is not the same as Unranked. ` : '. ')
    + `K/D, win %, HS % and matches exist only for players Brenx has seen play (${known} here); a dash means it has none. `
    + 'A dimmed row is under five matches: a small sample, not form.';
}

function paintRoster(s, on) {
  const list = on ? players(s) : [];
  if (!list.length) {
    show('roster-card', false);
    st.rosterKey = null;
    return;
  }
  show('roster-card', true);
  const key = JSON.stringify(list);
  if (key === st.rosterKey) return;
  st.rosterKey = key;
  setText('roster-count', plural(list.length, 'player'));
  const ordered = lobbyOrder(list);
  const me = list.find((p) => p.isYou);
  const ownTeam = me && me.team ? me.team : null;
  const anyTeam = list.some((p) => p.team);
  const body = [];
  let lastSide = null;
  for (const p of ordered) {
    const side = !ownTeam || p.team === ownTeam ? 'ally' : 'enemy';
    if (anyTeam && ownTeam && side !== lastSide) {
      const count = ordered.filter((q) => (side === 'ally' ? q.team === ownTeam : q.team !== ownTeam)).length;
      const th = h('th', `lb-team ${side}`, `${side === 'ally' ? 'Your team' : 'Enemy team'} \u00b7 ${count}`);
      th.colSpan = 7;
      body.push(h('tr', 'lb-head', th));
    }
    lastSide = side;
    body.push(rosterRow(p, ownTeam));
  }
  $('roster-body').replaceChildren(...body);
  setText('roster-prov', provenance(list));
}

// ---- the pass --------------------------------------------------------------------------------------

export function paintLive(s, live, h0, healthCallout) {
  st.snap = s;
  setAttr('live', 'data-state', live);
  show('lv-banner', live !== 'ingame' && live !== 'error');
  if (live !== 'ingame' && live !== 'error') paintBanner(s, live);
  paintCallout($('lv-callout'), live === 'error' ? healthCallout(h0) : null);
  show('lv-hero', live === 'ingame');
  if (live === 'ingame') paintHero(s);
  const rows = recentOf(s);
  const m = rows[0] || null;
  const lastOn = !!m && !['ingame', 'pregame', 'queue'].includes(live);
  show('last-card', lastOn);
  if (lastOn) paintLastMatch(s, live, m);
  const formOn = lastOn && rows.some(isRanked);
  show('form-strip', formOn);
  if (formOn) paintForm(rows);
  paintRoster(s, live === 'ingame' || live === 'pregame');
  tickClock();
}

// The clip library's reply: whether auto-clipping is on and the clips, for the last-match card.
export function setLibrary({ autoClip, clips } = {}) {
  st.autoClip = !!autoClip;
  st.clips = Array.isArray(clips) ? clips : [];
}

// Every second while shown and a match is timed, and on every paint: the match clock here and on
// the Dashboard's live strip.
export function clockRunning() {
  return Boolean(st.snap && st.snap.game_since);
}

export function tickClock() {
  const s = st.snap;
  if (!s) return;
  const now = Date.now();
  const t = clock(s.game_since, now);
  setText('lv-time', t);
  setText('dash-live-time', s.game_state === 'ingame' ? t : '');
}

export function initLive({ invoke, clipActions = null, openMontage = null }) {
  st.invoke = invoke;
  st.clipActions = clipActions;
  // "Make a montage": Clip Studio's picker with the last match's clips chosen.
  $('lm-montage').addEventListener('click', () => {
    if (openMontage && st.montageFiles?.length) openMontage(st.montageFiles);
  });
  $('roster-body').addEventListener('click', async (e) => {
    const b = e.target.closest('[data-follow]');
    if (!b || b.disabled) return;
    const user = b.dataset.follow;
    // The row may be rebuilt while the request runs: the answer goes to the button shown then.
    const put = (follow) => {
      st.follows.set(user, follow);
      for (const shown of $('roster-body').querySelectorAll('[data-follow]')) {
        if (shown.dataset.follow === user) paintFollow(shown, follow);
      }
    };
    put({ text: 'Following...' });
    try {
      await invoke('follow_player', { username: user });
      put({ text: 'Following' });
    } catch (err) {
      put({ text: 'Could not follow', title: String(err) });
    }
  });
  $('roster-pop').addEventListener('click', () => invoke('popout_open').catch(() => {}));
}
