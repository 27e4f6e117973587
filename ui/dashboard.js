// The Dashboard: the live strip, the first-run card, the last match with the service's review
// of it, the rank, the recent matches, recent form and sync. All arithmetic is the recent-form
// and history modules', all status words the health model's; this module only places them.
import { recentForm, fmtKd, fmtPct, fmtAcs, fmtRecord, explain } from './form-stats.js';
import { syncedWords } from './health.js';
import { recentOf, whenWords, clock, datedWords } from './frame-model.js';
import { $, h, setText, setCls, show, setAttr, paintCallout, setImg, finiteOrNull as num } from './dom.js';
import { coachSummary } from './coach.js';
import { matchRow, stateOf, sparkSvg, markReplaySent, openInHistory } from './history.js';
import { signed, rowKey, REPLAY_TIP, outcomeOf } from './history-model.js';
import {
  mapByAny, mapSplash, queueName, agentName, agentIconUrl, shownValue, tierName, tierClass, tierIcon, rrCapped,
} from './library.js';

const TILES = [
  ['fm-kd', 'K/D', 'kd', fmtKd],
  ['fm-hs', 'HS%', 'hs', fmtPct],
  ['fm-acs', 'ACS', 'acs', fmtAcs],
  ['fm-wr', 'Win rate', 'winRate', fmtPct],
];

let formKey = null;

function paintTiles(form) {
  const { current, previous, deltas } = form;
  const list = [];
  for (const [id, label, key, fmt] of TILES) {
    const value = current[key];
    const d = deltas[key];
    const method = explain(key, current, previous);
    setText(id, fmt(value));
    setCls(id, 'dimtxt', value === null);
    const chip = $(`${id}-d`);
    show(chip, !!d);
    if (d) {
      chip.className = `fm-chg ${d.dir}`;
      chip.replaceChildren(`${d.arrow} ${d.text}`);
      const vs = document.createElement('small');
      vs.textContent = ` vs prev ${previous.matches}`;
      chip.append(vs);
    }
    const tile = $(id).closest('.fm-tile');
    tile.title = method;
    let name = `${label} ${fmt(value)}`;
    if (d) {
      const word = d.dir === 'up' ? 'up' : d.dir === 'down' ? 'down' : 'about the same,';
      name += `, ${word} ${d.text} on the ${previous.matches} matches before`;
    }
    tile.setAttribute('aria-label', `${name}. ${method}`);
    const row = document.createElement('p');
    const b = document.createElement('b');
    b.textContent = label;
    row.append(b, `: ${method}`);
    list.push(row);
  }
  const decided = current.wins + current.losses + current.draws;
  setText('fm-rec', decided ? fmtRecord(current) : '');
  $('fm-info-list').replaceChildren(...list);
}

function paintForm(s, h, loading, retrySync) {
  const error = !s.account && (h.attention || h.id === 'blocked');
  const form = recentForm(recentOf(s));
  const ready = !loading && !error && (form.state === 'partial' || form.state === 'full');
  show('fm-skel', loading);
  paintCallout($('fm-error'), error ? {
    tone: 'error',
    title: "Couldn't load your matches",
    text: 'Your recent form shows once Brenx answers again.',
    actions: [{ label: 'Retry now', onClick: retrySync }],
    stack: true,
  } : null);
  let empty = '';
  if (!loading && !error && !ready) {
    empty = form.state === 'empty' ? 'Play a few ranked matches to see your form.'
      : 'Play a few more ranked matches to see your form.';
  }
  setText('fm-empty', empty);
  show('fm-empty', !!empty);
  show('fm-grid', ready);
  show('fm-info', ready);

  let sub = '';
  if (form.state === 'few') sub = `${form.count} ranked ${form.count === 1 ? 'match' : 'matches'} so far`;
  else if (ready) sub = form.count < 20 ? `Last ${form.count} ranked matches` : 'Last 20 ranked matches';
  setText('fm-sub', sub);

  const anyChange = Object.values(form.deltas).some((d) => d);
  show('fm-foot', ready && !anyChange && form.state === 'full');
  if (!ready) return;
  const key = JSON.stringify([form.count, form.current, form.previous && form.previous.matches, form.deltas]);
  if (key === formKey) return;
  formKey = key;
  paintTiles(form);
}

function paintSync(s, h, now, loading, healthCallout) {
  const c = healthCallout(h);
  let tone = 'idle';
  if (h.id === 'syncing') tone = 'busy';
  else if (h.id === 'connected') tone = 'ok';
  else if (c) tone = h.tone;
  setAttr('sy-state', 'data-tone', tone);
  let when = syncedWords(s.last_sync, now);
  if (h.id === 'syncing') when = 'Syncing now\u2026';
  else if (h.id === 'starting') when = 'Checking\u2026';
  setText('sy-when', when);
  paintCallout($('sy-callout'), c ? { ...c, stack: true } : null);
  show('sy-nudge', !s.last_sync && !loading && !c);
  show('btn-sync', !(c && h.action === 'retry'));
}

const OUTCOME_WORD = { win: 'Win', loss: 'Loss', draw: 'Draw', remake: 'Remake' };
const SEND_LABEL = {
  none: ['Send replay', false], disk: ['Send replay', true], 'brenx-disk': ['Resend replay', true],
  brenx: ['Replay sent', false], sending: ['Reading replay\u2026', false],
};

const grouped = new Intl.NumberFormat();

// Set by the page at start: commands, navigation and a repaint on the last snapshot.
let page = { invoke: null, go: () => {}, repaint: () => {} };
let sendingFromHere = false;
let titleKey = null;
let coachKey = null;
let rankKey = null;
let recentKey = null;
let linkedOnce = false;

function youAgent(s) {
  const players = s.roster && Array.isArray(s.roster.players) ? s.roster.players : [];
  const me = players.find((p) => p && p.isYou);
  return me ? agentName(me.agentId) : null;
}

function paintLiveStrip(s, live, cap, now) {
  const on = live === 'ingame' || live === 'pregame';
  show('dash-live', on);
  if (!on) return;
  const map = mapByAny(s.game_map);
  let title;
  if (live === 'pregame') {
    title = `Agent select${map ? ` \u00b7 ${map.name}` : ''}`;
  } else {
    const words = [queueName(s.game_queue), map ? `on ${map.name}` : ''].filter(Boolean).join(' ');
    title = words ? `Live \u00b7 ${words}` : 'In a match';
  }
  setText('dash-live-title', title);
  const sub = [youAgent(s), live === 'ingame' && cap && cap.recording ? 'Recording' : ''].filter(Boolean);
  setText('dash-live-sub', sub.join(' \u00b7 '));
  setCls('dash-live', 'two', sub.length > 0);
  setText('dash-live-time', live === 'ingame' ? clock(s.game_since, now) : '');
}

function paintOnboard(s) {
  if (s.account && s.account.link) linkedOnce = true;
  show('onboard', !linkedOnce && !!s.account && !s.account.link && s.status !== 'blocked');
}

function coachParts(c) {
  const counts = (c && c.counts) || {};
  const parts = [];
  const n = (v) => (num(v) && v > 0 ? v : 0);
  if (n(counts.strong)) parts.push([counts.strong, counts.strong === 1 ? ' strong moment' : ' strong moments']);
  if (n(counts.review)) parts.push([counts.review, ' worth reviewing']);
  if (n(counts.highRisk)) parts.push([counts.highRisk, ' high-risk']);
  return parts;
}

function paintLastMatch(s, live, loading) {
  const m = recentOf(s)[0] || null;
  show('dash-last', loading || !!m);
  show('dl-skel', loading);
  const on = !loading && !!m;
  show('dl-body', on);
  if (!on) {
    setImg($('dl-art'), null);
    setImg($('dl-agent'), null);
    return;
  }
  const map = mapByAny(m.map);
  setImg($('dl-art'), map && mapSplash(map.uuid));
  setImg($('dl-agent'), agentIconUrl(m.agentId));
  setText('dl-kicker', live === 'postmatch' ? 'Just finished' : 'Last match');
  const o = outcomeOf(m);
  const mapName = map ? map.name : 'an unknown map';
  const score = shownValue(m.score);
  const tk = JSON.stringify([o, score, mapName]);
  if (tk !== titleKey) {
    titleKey = tk;
    $('dl-title').replaceChildren(h('span', `res-${o || 'none'}`, o ? OUTCOME_WORD[o] : 'Played'),
      score ? ` ${score} ` : ' ', `on ${mapName}`);
  }
  const agent = shownValue(m.agentName) || agentName(m.agentId);
  setText('dl-meta', [queueName(m.queue), agent, whenWords(m.startedAt, Date.now())].filter(Boolean).join(' \u00b7 '));

  const c = coachSummary();
  const id = m.riotMatchId || null;
  const ofThis = !!(c && id && c.riotMatchId === id);
  show('dl-coach', ofThis);
  show('dl-review', ofThis);
  show('dl-open', !!id && !ofThis);
  if (id) setAttr('dl-open', 'data-open', `/?tab=stats&match=${encodeURIComponent(id)}`);
  if (ofThis) {
    if (c.path) setAttr('dl-review', 'data-open', c.path);
    const parts = coachParts(c);
    const ck = JSON.stringify(parts);
    if (ck !== coachKey) {
      coachKey = ck;
      const line = $('dl-coach');
      if (!parts.length) {
        line.replaceChildren('Review ready: nothing flagged in this match.');
      } else {
        const nodes = ['Review ready: '];
        parts.forEach(([count, words], i) => {
          if (i) nodes.push(', ');
          nodes.push(h('b', '', String(count)), words);
        });
        line.replaceChildren(...nodes);
      }
    }
  }
  const btn = $('dl-send');
  show(btn, !!id);
  setAttr(btn, 'data-match', id || '');
  if (id && !sendingFromHere) {
    const state = stateOf(m);
    const [label, enabled] = SEND_LABEL[state];
    setText(btn, label);
    if (btn.disabled === enabled) btn.disabled = !enabled;
    setAttr(btn, 'title', REPLAY_TIP[state]);
  }
}

function tierOf(v) {
  if (num(v) !== null) return v;
  return v && num(v.tier) !== null ? v.tier : null;
}

function paintRank(s, loading) {
  const acc = s.account || {};
  let rank = acc.rank && num(acc.rank.tier) !== null ? acc.rank : null;
  if (!rank && num(s.tier) !== null) rank = { tier: s.tier, rr: null, at: null };
  const shown = !loading && !!rank && rank.tier > 0 && !!tierName(rank.tier);
  show('rk-skel', loading);
  show('rk-empty', !loading && !shown);
  show('rk-body', shown);
  const recent = recentOf(s);
  const changes = recent.filter((r) => num(r.rrEarned) !== null);
  const newest = changes[0] || null;
  const first20 = recent.slice(0, 20);
  const n20 = first20.filter((r) => num(r.rrEarned) !== null).length;
  const key = JSON.stringify([shown, rank, acc.peak ?? null, s.stored ?? null, newest && newest.rrEarned,
    changes.length, recent[0] ? rowKey(recent[0]) : null]);
  if (key === rankKey) return;
  rankKey = key;
  if (!shown) return;
  const name = tierName(rank.tier);
  $('rk-body').className = `rk-body ${tierClass(rank.tier)}`;
  setImg($('rk-img'), tierIcon(rank.tier));
  setText('rk-name', name);
  const rr = num(rank.rr);
  const capped = rrCapped(rank.tier) && rr !== null;
  show('rk-bar', capped);
  const next = tierName(rank.tier + 1);
  if (capped) {
    $('rk-bar').firstElementChild.style.width = `${Math.min(100, Math.max(0, rr))}%`;
    setAttr('rk-bar', 'aria-label', `${rr} of 100 RR in ${name}`);
    setText('rk-rr', `${rr} / 100 RR`);
    $('rk-next').replaceChildren(...(next ? [`${100 - rr} RR to `, h('span', tierClass(rank.tier + 1), next)] : []));
  } else {
    setText('rk-rr', rr === null ? '' : `${rr} RR`);
    $('rk-next').replaceChildren();
  }
  const delta = $('rk-delta');
  if (newest) {
    const v = newest.rrEarned;
    delta.textContent = signed(v);
    delta.className = `rk-delta mono ${v > 0 ? 'res-win' : v < 0 ? 'res-loss' : 'res-draw'}`;
    delta.title = `${signed(v)} RR in your last ranked match`;
  } else {
    delta.textContent = '';
    delta.removeAttribute('title');
  }
  const spark = $('rk-spark');
  show(spark, n20 >= 3);
  if (n20 >= 3) spark.replaceChildren(sparkSvg(first20), h('span', '', `Net RR over your last ${n20} ranked matches`));
  else spark.replaceChildren();
  const peak = tierOf(acc.peak);
  const peakName = peak !== null ? tierName(peak) : null;
  $('rk-peak').replaceChildren(peakName ? h('span', tierClass(peak), peakName) : '\u2014');
  setText('rk-stored', num(s.stored) !== null ? grouped.format(s.stored) : '\u2014');
  let dated = 'The tier Riot stamped on your last ranked match. Riot publishes no live rank.';
  const at = rank.at ? new Date(num(rank.at) !== null && rank.at < 1e12 ? rank.at * 1000 : rank.at) : null;
  if (at && Number.isFinite(at.getTime())) {
    const day = datedWords(at);
    dated = `As of ${day}, after your last ranked match. Riot publishes no live rank, so this is the rank Riot recorded then.`;
  }
  setText('rank-dated', dated);
}

function paintRecent(s, loading) {
  const five = recentOf(s).slice(0, 5);
  show('dr-skel', loading);
  show('dr-empty', !loading && !five.length);
  show('dr-all', five.length > 0);
  const list = $('dr-list');
  show(list, !loading);
  const key = JSON.stringify(five.map((r) => [rowKey(r), outcomeOf(r), r.rrEarned ?? null, stateOf(r)]));
  if (key === recentKey) return;
  recentKey = key;
  const focused = list.contains(document.activeElement) ? document.activeElement.closest('.mh-row')?.dataset.key : null;
  list.replaceChildren(...five.map((r) => matchRow(r, { replay: stateOf(r) })));
  if (focused) list.querySelector(`.mh-row[data-key="${CSS.escape(focused)}"]`)?.focus();
}

// Sends a replay from the last-match card or a recent row; one at a time from this pane.
async function sendFromHere(btn, id) {
  if (!id || sendingFromHere) return;
  sendingFromHere = true;
  btn.disabled = true;
  btn.textContent = 'Reading replay\u2026';
  try {
    const reply = await page.invoke('upload_replay_track', { matchId: id });
    const n = reply && num(reply.players) !== null && reply.players > 0 ? reply.players : null;
    btn.textContent = n ? `Sent ${n} players` : 'Sent';
    markReplaySent(id);
  } catch (e) {
    btn.textContent = 'Could not send';
    btn.title = String(e);
  }
  setTimeout(() => {
    sendingFromHere = false;
    recentKey = null;
    page.repaint();
  }, 3000);
}

export function dashboardState() {
  return { sendingFromHere };
}

export function initDashboard({ invoke, go, repaint, poll }) {
  page = { invoke, go, repaint };
  $('dl-send').addEventListener('click', (e) => sendFromHere(e.currentTarget, e.currentTarget.dataset.match));
  $('onboard-check').addEventListener('click', (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    invoke('sync_now').catch(() => {});
    setTimeout(() => {
      b.disabled = false;
      poll();
    }, 1500);
  });
  const list = $('dr-list');
  list.addEventListener('click', (e) => {
    const send = e.target.closest('[data-send]');
    if (send) {
      sendFromHere(send, send.dataset.send);
      return;
    }
    const row = e.target.closest('.mh-row');
    if (!row) return;
    go('history');
    openInHistory(row.dataset.key);
  });
  list.addEventListener('keydown', (e) => {
    const row = e.target.closest('.mh-row');
    if (!row || e.target !== row) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const to = e.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
      to?.focus();
    }
  });
}

// `parts` carries the frame's shared pieces: the live state, the last recording status, the
// problem callout of a health state and Retry.
export function paintDashboard(s, h, now, { live, capture, healthCallout, retrySync }) {
  const loading = !s.account && !(h.attention || h.id === 'blocked');
  paintLiveStrip(s, live, capture, now);
  paintOnboard(s);
  paintLastMatch(s, live, loading);
  paintRank(s, loading);
  paintRecent(s, loading);
  paintForm(s, h, loading, retrySync);
  paintSync(s, h, now, loading, healthCallout);
}
