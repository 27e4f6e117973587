// The Film tab: the matches Film read, newest played first, with their coaching and their fights
// as cards, the reading queue, and the Film section of Settings. Opening a fight hands over to the
// review player (film-review.js). The words and the arithmetic come from film-model.js; this file
// draws them. Every text from the service is set as text (through `h`), pictures come only from
// game ids (`artUrls`) and local media addresses, and SVG attributes are numbers computed here.
import { $, h, svgIcon, show, setAttr, artImg, isRecord as isObj, isFiniteNumber as isNum, reducedMotion, errorText } from './dom.js';
import { localMediaUrl, mapByAny, queueName, AGENT_NAME } from './library.js';
import * as M from './film-model.js';
import { initReview, openReview, closeReview, reviewKeys, refitReview, flagStore } from './film-review.js';
import { setSwitch, changeAsked, changeMark } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';
const LIST_MS = 8000;
const PRIVACY = 'Your recording never leaves this PC. Only numbers are sent to Brenx, and only you can see them.';
const arr = (v) => (Array.isArray(v) ? v : []);

// The tab's state.
const F = {
  data: null, dataSig: null, reading: false, sig: null, view: 'list', autoClip: null,
  layout: 'coach', filter: 'all', pattern: null, open: null, folds: new Set(), menu: null, confirm: null, saved: null, focus: null,
  deleteFailed: null,  // { key, text } of the last delete that failed, said under its match
};
let deps = null;
let listTimer = 0;
let loadSeq = 0;

const paneShown = () => $('pane-film').classList.contains('on');
const matchByKey = (key) => (F.data ? arr(F.data.matches).find((m) => m.key === key) : null);

function svg(tag, attrs = {}, ...kids) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, typeof v === 'number' ? String(Math.round(v * 100) / 100) : v);
  for (const k of kids) e.append(k);
  return e;
}

function button(cls, label, data = {}, disabled = false) {
  const b = h('button', cls, label);
  b.type = 'button';
  for (const [k, v] of Object.entries(data)) b.dataset[k] = v;
  b.disabled = disabled;
  return b;
}

// The pictures that failed to load since the tab was last entered: a redraw leaves them out at
// once rather than asking again and drawing their place until they fail once more.
const failedPics = new Set();

// A picture of the game's art or a local still at its fixed size, shown once it has loaded
// (`artImg`); one that fails is removed, after `onFail` is told while it is still in place. It is
// never lazy: a lazy image that is not drawn until it loads is never asked for.
function picture(src, cls, w, hgt, onFail) {
  if (!src || failedPics.has(src)) return null;
  const img = artImg(src, cls);
  img.width = w;
  img.height = hgt;
  img.addEventListener('error', () => {
    failedPics.add(src);
    if (onFail) onFail(img);
    img.remove();
  });
  return img;
}

// A redraw puts the pictures already drawn (same address, same kind) in place of their new twins:
// they stay loaded and shown, where new ones would be hidden until they loaded again.
function keepPictures(box, nodes) {
  const key = (img) => `${img.getAttribute('src')} ${[...img.classList].filter((c) => c !== 'hidden').join(' ')}`;
  const drawn = new Map();
  for (const img of box.querySelectorAll('img')) {
    const k = key(img);
    if (!drawn.has(k)) drawn.set(k, []);
    drawn.get(k).push(img);
  }
  for (const n of nodes) {
    for (const img of n.querySelectorAll('img')) {
      const old = drawn.get(key(img))?.shift();
      if (old) img.replaceWith(old);
    }
  }
}

function agentIdOf(v) {
  if (typeof v !== 'string') return null;
  if (/^[0-9a-f-]{36}$/i.test(v)) return v;
  const t = v.toLowerCase();
  return Object.keys(AGENT_NAME).find((id) => AGENT_NAME[id].toLowerCase() === t) || null;
}

function mapOf(match) {
  const rm = isObj(match.review) && isObj(match.review.match) ? match.review.match : {};
  return mapByAny(rm.map);
}

function artOf(match) {
  const rm = isObj(match.review) && isObj(match.review.match) ? match.review.match : {};
  const map = mapOf(match);
  return M.artUrls(map ? map.uuid : null, agentIdOf(rm.agent));
}

// ---- loading ------------------------------------------------------------------------------------------

// What the list is drawn from, told apart without parsing the reply: the reply's text around its
// `now`, which moves on every call and matters only while a recording is being read, and the
// auto-clipping switch. A failed list has the text "".
function listSig(text, autoClip) {
  const at = text.lastIndexOf('"now":');
  if (at < 0) return { head: text, tail: '', now: '', autoClip };
  let end = at + 6;
  while (end < text.length && '-0123456789.eE+'.includes(text[end])) end += 1;
  return { head: text.slice(0, at), tail: text.slice(end), now: text.slice(at + 6, end), autoClip };
}
const sameSig = (a, b, withNow) => !!a && !!b && a.head === b.head && a.tail === b.tail && a.autoClip === b.autoClip
  && (!withNow || a.now === b.now);

export async function loadList(force = false) {
  const seq = ++loadSeq;
  const [list, clips] = await Promise.allSettled([deps.invokeReply('film_list'), deps.invoke('clips_list')]);
  if (seq !== loadSeq) return;
  F.autoClip = clips.status === 'fulfilled' && isObj(clips.value) && typeof clips.value.auto_clip === 'boolean'
    ? clips.value.auto_clip : null;
  const sig = listSig(list.status === 'fulfilled' ? list.value.text : '', F.autoClip);
  // The moving `now` matters only for the time left of a recording being read.
  if (!sameSig(sig, F.dataSig, F.reading)) {
    let data = list.status === 'fulfilled' ? list.value.value() : null;
    data = isObj(data) ? { ...data, matches: M.byPlayed(data.matches) } : { matches: [], analysis: false, queued: 0, failed: true };
    F.data = data;
    F.dataSig = sig;
    F.reading = arr(data.pipeline).some((r) => isObj(r) && r.state === 'reading');
  }
  if ((force || !sameSig(sig, F.sig, F.reading)) && F.view === 'list' && paneShown()) {
    F.sig = sig;
    drawList();
  }
}

// ---- the list -----------------------------------------------------------------------------------------

function emptyState(title, text, actions = [], privacy = true, stepsList = null) {
  const box = h('div', 'card flm-empty', svgIcon('i-film'), h('div', 'flm-empty-t', title), h('p', 'flm-empty-x', text));
  if (stepsList) box.append(stepsList);
  if (actions.length) box.append(h('div', 'flm-empty-a', ...actions));
  if (privacy) box.append(h('p', 'flm-privacy', PRIVACY));
  return box;
}

function emptyView(d) {
  if (d.failed) return emptyState('Film could not be read', 'Restart Brenx Kelvane and open this tab again.', [], false);
  if (!d.analysis) {
    const ol = h('ol', 'flm-steps-list',
      h('li', F.autoClip === true ? 'done' : '', 'Turn on Auto-clipping in the Clips tab, so your matches are recorded.'),
      h('li', '', 'Turn on Film.'), h('li', '', 'Play a match.'));
    const actions = [button('btn primary', 'Turn on Film', { on: '' })];
    if (F.autoClip === false) actions.push(button('btn', 'Open Clips', { goto: 'clips' }));
    return emptyState('Watch back every fight you lost',
      'After each match, Film reads your recording on this PC, finds the gun fights you lost and lines them up with notes on what happened.',
      actions, true, ol);
  }
  if (F.autoClip === false) {
    return emptyState('Film needs your matches recorded',
      'Film reads the recording Brenx Kelvane makes of each match. Turn on Auto-clipping in the Clips tab, then play a match.',
      [button('btn primary', 'Open Clips', { goto: 'clips' })]);
  }
  if (d.queued > 0) {
    return emptyState('Reading your last match',
      'This runs on this PC while you are not in a game. Your lost fights will be here in a few minutes.');
  }
  return emptyState('Play a match', 'Film is on. A few minutes after your next match ends, every gun fight you lost will be here to watch back.');
}

function activeRows(d) {
  const { active } = M.jobsView(d.pipeline);
  return active.map((row) => {
    const w = M.pipelineWords(row, isNum(d.now) ? d.now : Date.now(), d.inMatch === true);
    if (!w) return null;
    const spinning = row.state === 'reading' && !w.paused;
    const meta = [M.whenLabel(row.startedAtMs, d.now), isNum(row.durationMs) ? M.minutes(row.durationMs) : ''].filter(Boolean).join(' \u00b7 ');
    const el = h('div', 'card flm-job', h('span', spinning ? 'flm-spin' : 'flm-clock'),
      h('div', 'flm-job-b', h('div', 'flm-job-t', w.title), h('div', 'flm-job-m', meta), h('div', 'flm-job-x', w.line)));
    if (w.progress !== null) {
      const bar = h('span', 'flm-bar-fill');
      bar.dataset.w = (w.progress * 100).toFixed(1);
      el.append(h('div', 'flm-bar', bar));
    }
    return el;
  }).filter(Boolean);
}

function fold(id, summary, ...body) {
  const d = h('details', 'flm-fold', h('summary', '', ...summary), ...body);
  d.dataset.flmFold = id;
  d.open = F.folds.has(id);
  return d;
}

function failedFold(d) {
  const { failed } = M.jobsView(d.pipeline);
  if (!failed.length) return null;
  const letGo = failed.some((r) => M.SKIP_TITLES[r.reason]);
  const n = failed.length;
  const sum = letGo ? `${M.plural(n, 'recording')} not read` : `${M.plural(n, 'recording')} could not be read`;
  const items = failed.map((r) => {
    const title = M.SKIP_TITLES[r.reason];
    return h('li', '', `${M.whenLabel(r.startedAtMs, d.now)} `, title ? h('b', '', `Not read \u00b7 ${title}`) : null, ' ',
      M.pipelineWords(r, d.now).line);
  });
  return fold('failed', [sum], h('ul', 'flm-failed', ...items));
}

function header(d) {
  const fights = d.matches.reduce((n, m) => n + M.fightsOf(m).length, 0);
  const head = h('div', 'page-h flm-head', h('h1', '', 'Film'),
    h('span', 'flm-meta', `${M.plural(d.matches.length, 'match', 'matches')} \u00b7 ${M.plural(fights, 'lost fight')}`));
  const recent = M.recentHeadLevel(d.matches);
  if (recent) {
    const tip = `${recent.about} Your crosshair at the enemy's head height is the one habit that makes every flick shorter.`;
    const box = h('div', recent.small ? 'flm-recent small' : 'flm-recent', h('span', 'flm-recent-v', `${recent.rate}%`),
      h('span', 'flm-recent-l', recent.label),
      h('span', 'flm-recent-s', `${recent.at} of ${recent.measured} measured, pooled${recent.small ? ' \u00b7 small sample' : ''}`));
    box.title = `Head level: ${tip}`;
    head.append(box);
  }
  const right = h('div', 'flm-head-r');
  if (F.layout === 'grid') {
    const opts = M.filterOptions(d.matches);
    const cur = opts.find((o) => o.id === F.filter);
    if (!cur || cur.disabled) F.filter = 'all';
    const show = h('select', 'flm-select');
    show.dataset.filter = '';
    show.setAttribute('aria-label', 'Show');
    for (const o of opts) {
      const op = h('option', '', `${o.label} (${o.n})`);
      op.value = o.id;
      op.disabled = o.disabled;
      op.selected = o.id === F.filter;
      show.append(op);
    }
    right.append(h('label', 'flm-filter', 'Show ', show));
    const habits = new Map();
    for (const m of d.matches) {
      for (const p of M.patternsOf(m)) {
        const had = habits.get(p.key);
        habits.set(p.key, { label: p.label, n: (had ? had.n : 0) + p.count });
      }
    }
    if (F.pattern && !habits.has(F.pattern)) F.pattern = null;
    if (habits.size) {
      const sel = h('select', 'flm-select');
      sel.dataset.habit = '';
      sel.setAttribute('aria-label', 'Habit');
      const every = h('option', '', 'Every habit');
      every.value = '';
      sel.append(every);
      for (const [key, v] of [...habits].sort((a, b) => b[1].n - a[1].n)) {
        const op = h('option', '', `${M.pxText(v.label)} (${v.n})`);
        op.value = key;
        op.selected = key === F.pattern;
        sel.append(op);
      }
      right.append(h('label', 'flm-filter', 'Habit ', sel));
    }
  }
  const sw = h('div', 'flm-layout', button(F.layout === 'coach' ? 'chip on' : 'chip', 'Coaching', { layout: 'coach' }),
    button(F.layout === 'grid' ? 'chip on' : 'chip', 'All fights', { layout: 'grid' }));
  for (const b of sw.children) setAttr(b, 'aria-pressed', b.dataset.layout === F.layout ? 'true' : 'false');
  right.append(sw);
  head.append(right);
  return head;
}

// The control that has the keyboard focus in the list, as what finds its twin in the redrawn list:
// a selector of its tag and data attributes (its marker and its match's key), and its place among
// the controls that selector finds (a fight can have a card in two places).
function focusedAt(box) {
  const e = document.activeElement;
  if (!e || !box.contains(e)) return null;
  const of = (x) => x.tagName.toLowerCase() + [...x.attributes].filter((a) => a.name.startsWith('data-'))
    .map((a) => `[${a.name}="${CSS.escape(a.value)}"]`).join('');
  let sel = of(e);
  if (e.tagName === 'SUMMARY' && e.parentElement.dataset.flmFold !== undefined) sel = `${of(e.parentElement)} > summary`;
  else if (sel === e.tagName.toLowerCase()) return null;
  return { sel, i: [...box.querySelectorAll(sel)].indexOf(e) };
}

function listNodes(d) {
  if (!d) {
    const skel = h('div', 'flm-skels');
    for (let i = 0; i < 8; i += 1) skel.append(h('div', 'card-skel flm-skel'));
    return [h('div', 'page-h', h('h1', '', 'Film')), skel];
  }
  const jobs = d.analysis ? activeRows(d) : [];
  const failed = failedFold(d);
  if (!d.matches.length) return [h('div', 'page-h', h('h1', '', 'Film')), ...(jobs.length ? jobs : [emptyView(d)]), ...(failed ? [failed] : [])];
  const out = [header(d), ...jobs];
  d.matches.forEach((m, i) => out.push(M.isOpen(m.key, i, F.open) ? openMatch(m) : foldedMatch(m)));
  if (failed) out.push(failed);
  return out;
}

// Redraws the list; the keyboard focus stays on its control's twin (or on `F.focus`, the control a
// click asked for), so a reload or a change of a select does not drop it to the page.
export function drawList() {
  const box = $('flm-list');
  const want = F.focus ? { sel: F.focus, i: 0 } : focusedAt(box);
  F.focus = null;
  const nodes = listNodes(F.data);
  keepPictures(box, nodes);
  box.replaceChildren(...nodes);
  for (const b of box.querySelectorAll('[data-w]')) b.style.width = `${b.dataset.w}%`;
  for (const s of box.querySelectorAll('svg.flm-timing')) fitTiming(s);
  if (want) {
    const twins = box.querySelectorAll(want.sel);
    (twins[want.i] || twins[0])?.focus({ preventScroll: true });
  }
}

function factsRow(match) {
  const f = M.matchFacts(match);
  const row = h('div', 'flm-facts');
  if (f.agent) {
    const icon = picture(M.artUrls(null, agentIdOf(f.agent)).icon, 'flm-agent-i', 20, 20);
    row.append(h('span', 'flm-agent', icon, f.agent));
  }
  if (f.result) row.append(h('span', `flm-res ${f.outcome || ''}`, f.result));
  if (f.rr) {
    const rr = h('span', 'flm-rr', f.rr);
    rr.title = "Riot's rank update for this match";
    row.append(rr);
  }
  return row;
}

function mapName(match) {
  const map = mapOf(match);
  return map ? map.name : 'Match';
}

function foldedMatch(m) {
  const art = artOf(m);
  const row = M.matchSummaryRow(m);
  const b = button('flm-row', '', { flmExpand: m.key });
  b.setAttribute('aria-expanded', 'false');
  b.append(svgIcon('i-chev'), h('span', 'flm-strip-ph', picture(art.strip, 'flm-strip', 112, 40)),
    h('span', 'flm-row-map', mapName(m).toUpperCase()), factsRow(m));
  if (row.head) {
    const hd = h('span', row.head.small ? 'flm-row-head small' : 'flm-row-head', h('b', '', `${row.head.rate}%`), ' Head level');
    hd.title = row.head.sample + (row.head.small ? ', a small sample' : '');
    b.append(hd);
  }
  if (row.fix) b.append(h('span', 'flm-row-fix', `#1 ${M.pxText(row.fix)}`));
  b.append(h('span', 'flm-row-when', M.whenLabel(M.playedAt(m), F.data.now)));
  return h('section', 'card flm-match folded', b);
}

function openMatch(m) {
  const art = artOf(m);
  const rm = isObj(m.review) && isObj(m.review.match) ? m.review.match : {};
  const sec = h('section', 'card flm-match');
  sec.dataset.key = m.key;
  const head = h('div', 'flm-mh');
  // The header whose splash fails goes back to its plain look: the one the splash is in then,
  // which may be a later redraw's.
  const splash = picture(art.splash, 'flm-splash', 1920, 1080, (img) => img.closest('.flm-mh')?.classList.remove('art'));
  if (splash) {
    head.classList.add('art');
    head.append(splash);
    const portrait = picture(art.portrait, 'flm-portrait', 1024, 1024);
    if (portrait) head.append(portrait);
  }
  const expand = button('flm-fold-btn', svgIcon('i-chev'), { flmExpand: m.key });
  expand.setAttribute('aria-expanded', 'true');
  expand.setAttribute('aria-label', 'Fold this match');
  const played = isNum(rm.playedAt) && rm.playedAt > 1577836800000 ? rm.playedAt : M.startedAt(m);
  const dur = isObj(m.recording) && isNum(m.recording.duration_ms) ? m.recording.duration_ms : null;
  const when = [queueName(rm.queue), M.whenLabel(played, F.data.now), dur !== null ? M.minutes(dur) : ''].filter(Boolean).join(' \u00b7 ');
  head.append(expand, h('div', 'flm-mh-b', h('h2', 'flm-map', mapName(m)), factsRow(m), h('div', 'flm-when', when)), actions(m));
  sec.append(head);
  if (F.deleteFailed?.key === m.key) sec.append(h('p', 'flm-replay', F.deleteFailed.text));
  const stage = m.stage || (m.cutting ? 'cutting' : 'ready');
  if (stage !== 'ready' && stage !== 'locked') {
    const ol = h('ol', 'flm-progress');
    for (const s of M.steps(stage)) {
      const li = h('li', s.state, s.label);
      if (s.state === 'now') li.setAttribute('aria-current', 'step');
      ol.append(li);
    }
    sec.append(ol);
  }
  const words = M.stageWords(m);
  if (words) sec.append(h('p', 'flm-stage', words));
  sec.append(F.layout === 'grid' ? gridBody(m) : coachBody(m));
  if (M.needsReplay(m)) sec.append(h('p', 'flm-replay', M.REPLAY_LINE));
  return sec;
}

function actions(m) {
  const box = h('div', 'flm-actions');
  if (F.confirm === m.key) {
    box.append(h('span', 'flm-confirm', "Delete this match's film?"), button('btn sm primary', 'Delete', { delete: m.key }),
      button('btn sm', 'Cancel', { cancel: '' }));
    return box;
  }
  const ready = M.fightsOf(m).filter((f) => f.file).length;
  const five = M.playlist(m);
  const more = button('btn sm icon flm-more', '\u22ef', { menu: m.key });
  more.setAttribute('aria-label', 'More');
  more.setAttribute('aria-haspopup', 'menu');
  more.setAttribute('aria-expanded', F.menu === m.key ? 'true' : 'false');
  const wrap = h('span', 'flm-menu-wrap', more);
  if (F.menu === m.key) {
    const item = button('menu-item', "Delete this match's film", { confirm: m.key });
    item.setAttribute('role', 'menuitem');
    wrap.append(h('div', 'menu flm-menu', item));
    wrap.lastChild.setAttribute('role', 'menu');
  }
  box.append(wrap, button(five.length ? 'btn sm' : 'btn sm primary', `Review all ${ready}`, { all: m.key }, ready === 0));
  if (five.length) {
    const b = button('btn sm primary', '5-minute review', { reviewFive: m.key });
    b.title = `${M.plural(five.length, 'fight')}, the most teachable first`;
    box.append(b);
  }
  return box;
}

// ---- the match's body -----------------------------------------------------------------------------------

function fightCard(m, f) {
  const r = f.review;
  const card = M.pxText(typeof r.card === 'string' ? r.card : '', m.facts && m.facts.geometry);
  const b = button('flm-card', '', { filmCard: '', key: m.key, life: String(f.life) }, !f.file);
  b.setAttribute('aria-label', `Fight ${f.index + 1}: ${card}`);
  const still = (f.seen && f.seen.thumb) || f.thumb;
  const pic = h('span', 'flm-card-pic', still ? picture(localMediaUrl(still), 'flm-card-img', 320, 180) : h('span', 'card-skel flm-card-ph'));
  if (f.seen) {
    const aim = M.thumbAim(f.seen);
    if (aim) pic.append(aimSvg(aim));
  }
  if (f.preview) pic.dataset.preview = f.preview;
  const place = M.placeLine(f);
  const clock = M.fmtClock(f.deathMs);
  const bl = h('span', 'flm-card-bl', place || clock);
  bl.title = place || `${clock} into the recording`;
  pic.append(h('span', 'flm-play'), bl, h('span', 'flm-card-br', `Fight ${f.index + 1}`));
  b.append(pic, h('span', 'flm-card-t', card));
  const p = M.placementOf(f);
  if (p && p.measured) {
    let words;
    if (p.atHeadLevel) words = 'At head level';
    else if (p.bound) words = `${Math.round(p.deg)}\u00b0+ below the head`;
    else words = `${p.deg < 10 ? p.deg.toFixed(1) : Math.round(p.deg)}\u00b0 ${p.dir} the head`;
    const n = h('span', 'flm-card-n', h('span', p.atHeadLevel ? 'flm-dot level' : 'flm-dot off'), words);
    n.title = M.placementWords(p) || '';
    b.append(n);
  } else {
    const res = isObj(r.result) ? r.result : {};
    const bullets = isNum(res.bullets) ? res.bullets : null;
    if (bullets !== null) b.append(h('span', 'flm-card-n', M.plural(bullets, 'bullet')));
  }
  return b;
}

// The aim line over a still, in the 1920 x 1080 box of the frame.
function aimSvg(a) {
  const s = svg('svg', { class: 'flm-aim', viewBox: '0 0 1920 1080', preserveAspectRatio: 'xMidYMid slice', 'aria-hidden': 'true' });
  s.append(svg('line', { x1: a.x1, y1: a.y1, x2: a.x2, y2: a.y2, class: 'flm-aim-l' }), svg('circle', { cx: a.x1, cy: a.y1, r: 16, class: 'flm-aim-c' }));
  if (a.bound) s.append(svg('line', { x1: a.x2 - 36, y1: a.y2, x2: a.x2 + 36, y2: a.y2, class: 'flm-aim-b' }));
  else s.append(svg('circle', { cx: a.x2, cy: a.y2, r: a.head ? 20 : 28, class: a.head ? 'flm-aim-h' : 'flm-aim-h body' }));
  return s;
}

function wonCard(m, w, k) {
  const top = [isNum(w.round) ? `R${w.round + 1}` : null, isNum(w.tMs) ? M.fmtClock(w.tMs) : null, w.weapon].filter(Boolean).join(' \u00b7 ');
  const line = w.card || (w.killed ? 'Ended in your kill' : w.shotFirst ? 'You shot first and came out of it' : 'You came out of it');
  if (w.file && isNum(w.fromMs) && isNum(w.toMs)) {
    const b = button('flm-card won', '', { filmWon: '', key: m.key, wid: w.id || '' });
    b.setAttribute('aria-label', `Won ${k}: ${line}`);
    const pic = h('span', 'flm-card-pic', w.thumb ? picture(localMediaUrl(w.thumb), 'flm-card-img', 320, 180) : h('span', 'card-skel flm-card-ph'),
      h('span', 'flm-play'), h('span', 'flm-card-bl', top), h('span', 'flm-card-br', `Won ${k}`));
    if (w.preview) pic.dataset.preview = w.preview;
    b.append(pic, h('span', 'flm-card-t', line));
    return b;
  }
  const facts = h('div', 'flm-won-f');
  if (isNum(w.bullets)) facts.append(h('span', '', M.plural(w.bullets, 'bullet')));
  if (w.pulls) {
    const p = h('span', '', `${w.pulls.tap}/${w.pulls.burst}/${w.pulls.spray} pulls`);
    p.title = 'taps, bursts, sprays';
    facts.append(p);
  }
  if (isNum(w.healthLost)) facts.append(h('span', '', `${w.healthLost} health lost`));
  if (w.shotFirst === true) facts.append(h('span', '', 'Shot first'));
  return h('div', 'flm-won-rec', h('span', 'chip ok', 'Won'), h('div', 'flm-won-top', top), h('div', 'flm-card-t', line), facts);
}

function grid(m, fights) {
  return h('div', 'flm-grid', ...fights.map((f) => fightCard(m, f)));
}

function gridBody(m) {
  const body = h('div', 'flm-body');
  const fights = M.fightsOf(m);
  const lost = fights.filter((f) => M.outcomeOf(f) === 'lost' && M.passes(f, F.filter, F.pattern));
  const showWon = F.filter !== 'lost' && !F.pattern;
  const won = showWon ? M.wonOf(m) : [];
  if (F.filter === 'won' && !won.length) {
    body.append(h('p', 'card-empty', 'No won fight was read in this match.'));
    return body;
  }
  if (!lost.length && !won.length) {
    body.append(h('p', 'card-empty', fights.length ? 'No fight in this match matches that filter.' : 'You did not lose a fight in this match.'));
    return body;
  }
  const both = lost.length && won.length;
  if (lost.length) {
    if (both) body.append(h('h3', 'flm-h3', `Lost fights (${lost.length})`));
    body.append(grid(m, lost));
  }
  if (won.length) {
    if (both) body.append(h('h3', 'flm-h3', `Won fights (${won.length})`));
    body.append(h('div', 'flm-grid', ...won.map((w, i) => wonCard(m, w, i + 1))));
  }
  return body;
}

function stillImg(still) {
  return still ? h('span', 'flm-still-box', picture(localMediaUrl(still.thumb), 'flm-still', 96, 54)) : null;
}

function coachBody(m) {
  const body = h('div', 'flm-body');
  const spread = headSpread(m);
  if (spread) body.append(spread);
  const nums = supporting(m);
  if (nums) body.append(nums);
  const geometry = m.facts && m.facts.geometry;
  const wonList = M.wonOf(m);
  const wonFold = () => (wonList.length ? fold(`won-${m.key}`, [h('span', '', 'Won fights'), h('span', 'note', ` ${wonList.length}`),
    stillImg(M.stillOf(wonList))], h('div', 'flm-grid', ...wonList.map((w, i) => wonCard(m, w, i + 1)))) : null);
  if (M.allQuiet(m)) {
    const n = M.fightsOf(m).filter((f) => M.outcomeOf(f) === 'lost').length;
    body.append(h('div', 'flm-quiet', h('div', 'flm-quiet-t', 'Nothing stood out in this match'),
      h('p', '', `Brenx checked your ${M.plural(n, 'lost fight')} and none of its rules fired. That usually means the enemy simply won the duel.`),
      button('btn sm', 'Show all fights', { layout: 'grid' })));
    const wf = wonFold();
    if (wf) body.append(wf);
    body.append(details(m));
    return body;
  }
  const s = M.coachSections(m);
  if (s.hero) body.append(hero(m, s.hero, geometry));
  s.next.forEach((p, i) => {
    if (!p.fights.length) return;
    const chip = h('span', `flm-cat ${p.category || ''}`, M.categoryLabel(p.category) || '');
    body.append(fold(`habit-${m.key}-${p.key}`, [h('span', 'flm-rank', `#${i + (s.hero ? 2 : 1)}`), h('span', 'flm-habit', M.pxText(p.label, geometry)),
      chip, h('span', 'note', M.plural(p.count, 'fight')), stillImg(M.stillOf(p.fights))], grid(m, p.fights)));
  });
  if (s.rest.length) {
    body.append(fold(`rest-${m.key}`, [h('span', 'flm-habit', 'Everything else'), h('span', 'note', ` ${s.rest.length}`), stillImg(M.stillOf(s.rest))],
      grid(m, s.rest)));
  }
  const wf = wonFold();
  if (wf) body.append(wf);
  body.append(details(m));
  return body;
}

function hero(m, hr, geometry) {
  const box = h('div', 'flm-hero');
  const thumbOf = (f) => {
    const still = (f.seen && f.seen.thumb) || f.thumb;
    const b = button('flm-ev', '', { filmCard: '', key: m.key, life: String(f.life) }, !f.file);
    b.setAttribute('aria-label', `Fight ${f.index + 1}`);
    b.append(still ? picture(localMediaUrl(still), 'flm-ev-img', 160, 90) : h('span', 'card-skel flm-ev-ph'));
    if (f.preview) b.dataset.preview = f.preview;
    return b;
  };
  box.append(hr.best ? thumbOf(hr.best) : h('span', 'card-skel flm-hero-ph'));
  const main = h('div', 'flm-hero-b', h('div', 'flm-kick', 'Your number one fix this match'), h('div', 'flm-hero-t', M.pxText(hr.label, geometry)),
    h('div', 'flm-hero-m', 'Your #1 fix this match', ' \u00b7 ', h('span', `flm-cat ${hr.category || ''}`, M.categoryLabel(hr.category) || ''),
      ' \u00b7 ', `In ${hr.count} of ${M.plural(hr.of, 'lost fight')}`));
  const trend = M.trendOf(m, hr.key);
  if (trend) {
    const t = h('div', 'flm-hero-tr', `This habit, last ${trend.points.length} matches: ${trend.points.map((p) => p.count).join(' \u2192 ')}`);
    t.title = 'Lost fights with this habit, oldest first';
    main.append(t);
  }
  if (hr.why) main.append(h('p', 'flm-why', M.pxText(hr.why, geometry)));
  if (hr.fix) main.append(h('p', 'flm-fix', h('b', '', 'Do this instead. '), M.pxText(hr.fix, geometry)));
  if (hr.evidence.length) {
    const max = window.innerWidth < 1180 ? 4 : 6;
    main.append(h('div', 'flm-more-t', 'More fights like this'), h('div', 'flm-evs', ...hr.evidence.slice(0, max).map(thumbOf)));
  }
  box.append(main);
  return box;
}

function headSpread(m) {
  const hd = M.headLevelOf(m);
  if (!hd) return null;
  const [key] = M.keyNumbers(m);
  const box = h('div', 'flm-spread');
  const title = h('div', 'flm-kick', 'Crosshair at head level');
  title.title = key.tip;
  box.append(title, h('div', 'flm-spread-v', `${hd.rate}%`), h('div', hd.small ? 'flm-spread-s small' : 'flm-spread-s', hd.sample + (hd.small ? ' \u00b7 small sample' : '')));
  const step = M.headLevelStep(m);
  if (step) {
    const arrow = step.dir === 'up' ? '\u2191' : step.dir === 'down' ? '\u2193' : '\u2192';
    const text = step.dir === 'flat' ? 'About the same as the match before'
      : `${Math.abs(step.delta)} points ${step.dir} on the match before`;
    box.append(h('div', `flm-step ${step.dir}`, `${arrow} ${text}`));
  }
  const trend = M.placementTrendOf(m);
  if (trend) box.append(sparkline(trend), h('div', 'note', `Last ${trend.n} matches`));
  const split = h('div', 'flm-split');
  for (const [label, t] of [['Fights you won', hd.won], ['Fights you lost', hd.lost]]) {
    if (!t) continue;
    const fill = h('span', 'flm-bar-fill');
    fill.dataset.w = String(t.rate ?? 0);
    split.append(h('div', 'flm-split-r', h('span', '', label), h('span', 'flm-bar', fill), h('b', '', `${t.rate}%`), h('span', 'note', `${t.at} of ${t.measured}`)));
  }
  if (split.children.length) box.append(split);
  box.append(headFigure(m));
  return box;
}

function sparkline(trend) {
  const w = 120;
  const hgt = 30;
  const pts = trend.points;
  const x = (i) => (pts.length < 2 ? w / 2 : 4 + (i * (w - 8)) / (pts.length - 1));
  const y = (r) => hgt - 4 - ((hgt - 8) * Math.max(0, Math.min(100, r))) / 100;
  const s = svg('svg', { class: 'flm-spark', width: w, height: hgt, viewBox: `0 0 ${w} ${hgt}`, 'aria-hidden': 'true' });
  s.append(svg('polyline', { points: pts.map((p, i) => `${Math.round(x(i))},${Math.round(y(p.rate))}`).join(' '), class: 'flm-spark-l' }));
  pts.forEach((p, i) => s.append(svg('circle', { cx: x(i), cy: y(p.rate), r: p.current ? 3.5 : 2, class: p.current ? 'now' : '' })));
  return s;
}

// The head figure: one mark per measured engagement, placed by how far the crosshair sat from
// the enemy's head; the sideways spread only keeps marks apart.
function headFigure(m) {
  const dots = M.placementDots(m);
  const range = M.figRange(dots);
  const scale = Math.max(14, Math.min(24, 230 / (range.above + range.below)));
  const cx = 236;
  const top = 18 + range.above * scale;
  const hgt = top + range.below * scale + 18;
  const r = Math.round(1.25 * scale);
  const s = svg('svg', { class: 'flm-fig', width: 440, height: hgt, viewBox: `0 0 440 ${hgt}`, role: 'img', 'aria-label': 'Where your crosshair sat against the enemy\'s head' });
  s.append(svg('rect', { x: 70, y: top - r, width: 310, height: 2 * r, class: 'flm-fig-band' }));
  for (let d = -range.above; d <= range.below; d += 2) {
    const y = top + d * scale;
    s.append(svg('line', { x1: 70, y1: y, x2: 380, y2: y, class: 'flm-fig-grid' }));
    const label = d < 0 ? `${-d}\u00b0 above` : d === range.below ? `${d}\u00b0 below` : `${d}\u00b0`;
    const t = svg('text', { x: 4, y: y + 4, class: 'flm-fig-t' });
    t.textContent = label;
    s.append(t);
  }
  s.append(svg('circle', { cx, cy: top, r, class: 'flm-fig-head' }),
    svg('path', { d: `M ${cx - 3.2 * r} ${hgt} Q ${cx - 3 * r} ${top + 2.2 * r} ${cx} ${top + 1.6 * r} Q ${cx + 3 * r} ${top + 2.2 * r} ${cx + 3.2 * r} ${hgt}`, class: 'flm-fig-body' }));
  const head = svg('text', { x: cx + r + 6, y: top + 4, class: 'flm-fig-t' });
  head.textContent = 'Head';
  s.append(head);
  const hd = M.headLevelOf(m);
  if (hd && isNum(hd.medianDeg)) s.append(typicalLine(hd.medianDeg, top, range, scale));
  for (const d of M.swarm(dots, { r: 6, unit: scale, maxX: 150 })) {
    const where = d.level ? "at the enemy's head level" : d.bound ? `at least ${M.fmtDeg(d.deg)} below the enemy's head`
      : `${M.fmtDeg(d.deg)} ${d.y > 0 ? 'below' : 'above'} the enemy's head`;
    const g = svg('g', { class: `flm-mark ${d.outcome} ${d.level ? 'level' : 'off'}` });
    const y = top + d.py;
    if (d.bound) g.append(svg('path', { d: `M ${cx + d.x - 6} ${y - 3} L ${cx + d.x} ${y + 4} L ${cx + d.x + 6} ${y - 3}${d.outcome === 'won' ? ' Z' : ''}` }));
    else g.append(svg('circle', { cx: cx + d.x, cy: y, r: d.outcome === 'won' ? 6 : 5.25 }));
    const tip = svg('title');
    tip.textContent = `${d.outcome === 'won' ? 'Won' : 'Lost'} fight: ${where}${d.clipped ? ' (past the edge of the picture)' : ''}`;
    g.append(tip);
    s.append(g);
  }
  const wrap = h('figure', 'flm-figure', s);
  const legend = h('div', 'flm-legend');
  if (dots.some((d) => d.outcome === 'won')) legend.append(h('span', 'lg won', 'Won'));
  if (dots.some((d) => d.outcome === 'lost')) legend.append(h('span', 'lg lost', 'Lost'));
  if (dots.some((d) => d.bound)) legend.append(h('span', 'lg bound', 'At least this far below'));
  legend.append(h('span', 'lg level', 'At head level'), h('span', 'lg off', 'Off it'));
  wrap.append(legend, h('figcaption', 'note', 'Each mark is one fight Film measured, placed where your crosshair sat against the enemy\'s head while they were in sight. Height is degrees from the head; the spread sideways only keeps marks apart.'));
  return wrap;
}

// The typical distance as a dimension line at the figure's right, from head level down to the
// median (capped at the picture's reach).
function typicalLine(deg, top, range, scale) {
  const x = 396;
  const y = top + Math.min(Math.abs(deg), range.below) * scale;
  const g = svg('g', { class: 'flm-fig-typ' });
  g.append(svg('line', { x1: x, y1: top, x2: x, y2: y }), svg('line', { x1: x - 4, y1: top, x2: x + 4, y2: top }),
    svg('line', { x1: x - 4, y1: y, x2: x + 4, y2: y }));
  const mid = (top + y) / 2;
  const value = svg('text', { x: x + 7, y: mid, class: 'flm-fig-t flm-typ-v' });
  value.textContent = M.fmtDeg(deg);
  const word = svg('text', { x: x + 7, y: mid + 12, class: 'flm-fig-t' });
  word.textContent = 'typical';
  const tip = svg('title');
  tip.textContent = `Typical distance: ${M.fmtDeg(deg)} from the enemy's head, vertically (the median)`;
  g.append(value, word, tip);
  return g;
}

// A lost fight from the enemy appearing to the death: the middle values of the fights where
// Film saw the enemy appear.
function timingLine(ts) {
  const x0 = 16;
  const x1 = 384;
  const y = 46;
  const s = svg('svg', { class: 'flm-timing', width: 400, height: 100, viewBox: '0 0 400 100', role: 'img', 'aria-label': 'How long a lost fight lasted' });
  s.append(svg('line', { x1: x0, y1: y, x2: x1, y2: y, class: 'flm-timing-l' }));
  const mark = (x, cls, label, value, anchor) => {
    const g = svg('g', { class: `flm-timing-m ${cls}` });
    g.append(svg('circle', { cx: x, cy: y, r: 5 }));
    const a = svg('text', { x, y: y - 14, 'text-anchor': anchor, class: 'flm-fig-t' });
    a.textContent = label;
    const b = svg('text', { x, y: y + 24, 'text-anchor': anchor, class: 'flm-fig-t mono' });
    b.textContent = value;
    g.append(a, b);
    return g;
  };
  s.append(mark(x0, 'seen', 'Enemy appeared', '0', 'start'));
  if (isNum(ts.shotMs) && ts.deathMs > 0) {
    const x = x0 + ((x1 - x0) * Math.min(ts.shotMs, ts.deathMs)) / ts.deathMs;
    const g = mark(x, 'shot', 'Your first shot', M.fmtSpan(ts.shotMs), 'middle');
    // The label stays clear of the two ends' labels.
    const lx = Math.max(56, Math.min(400 - 110, x));
    for (const t of g.querySelectorAll('text')) t.setAttribute('x', String(lx));
    s.append(g);
  }
  s.append(mark(x1, 'died', 'You died', M.fmtSpan(ts.deathMs), 'end'));
  const cap = `How long a lost fight lasted once you saw the enemy: the middle value of the ${M.plural(ts.fights, 'lost fight')} where Film saw them appear.`
    + (ts.noFire ? ` In ${ts.noFire} of those you never fired.` : '');
  return h('figure', 'flm-timing-f', s, h('figcaption', 'note', cap));
}

// The first shot's words stay clear of the words at the two ends, whatever their widths: each of
// its two texts lies between the end of the same text at the start and the start of the one at the
// end, 6 apart, as near its mark as that allows. Measured once drawn.
function fitTiming(s) {
  const texts = (cls) => [...s.querySelectorAll(`.flm-timing-m.${cls} text`)];
  const [seen, shot, died] = [texts('seen'), texts('shot'), texts('died')];
  const dot = s.querySelector('.flm-timing-m.shot circle');
  if (!dot || seen.length !== 2 || died.length !== 2) return;
  const x = Number(dot.getAttribute('cx'));
  shot.forEach((t, i) => {
    const w = t.getComputedTextLength();
    if (!w) return;
    const lo = Number(seen[i].getAttribute('x')) + seen[i].getComputedTextLength() + 6 + w / 2;
    const hi = Number(died[i].getAttribute('x')) - died[i].getComputedTextLength() - 6 - w / 2;
    t.setAttribute('x', String(Math.round(Math.max(lo, Math.min(hi, x)))));
  });
}

// Where the hits landed, each part of the body shaded by its share of the hits.
function hitFigure(hs) {
  const s = svg('svg', { class: 'flm-hitfig', width: 250, height: 150, viewBox: '0 0 250 150', role: 'img', 'aria-label': 'Where your hits landed' });
  const shade = (k) => 0.14 + (0.86 * hs[k]) / hs.total;
  s.append(svg('circle', { cx: 60, cy: 22, r: 14, class: 'flm-hit-part', 'fill-opacity': shade('head') }),
    svg('rect', { x: 38, y: 40, width: 44, height: 56, rx: 8, class: 'flm-hit-part', 'fill-opacity': shade('body') }),
    svg('path', { d: 'M 40 100 L 58 100 L 56 146 L 42 146 Z M 62 100 L 80 100 L 78 146 L 64 146 Z', class: 'flm-hit-part', 'fill-opacity': shade('leg') }));
  for (const [k, word, y] of [['head', 'Head', 26], ['body', 'Body', 72], ['leg', 'Legs', 126]]) {
    const t = svg('text', { x: 104, y, class: 'flm-fig-t flm-hit-l' });
    t.textContent = `${word} ${hs.pct[k]}% (${hs[k]})`;
    s.append(svg('line', { x1: 86, y1: y - 4, x2: 100, y2: y - 4, class: 'flm-fig-grid' }), t);
  }
  const cap = `Where Riot counted your ${M.plural(hs.total, 'hit')}, in the ${M.plural(hs.rounds, 'round')} you lost a fight.`;
  return h('figure', 'flm-hit-f', s, h('figcaption', 'note', cap));
}

function supporting(m) {
  const nums = M.keyNumbers(m).filter((k) => k.id === 'nofire' || k.id === 'hits');
  if (!nums.length) return null;
  const box = h('div', nums.length === 1 ? 'flm-nums one' : 'flm-nums');
  for (const k of nums) {
    const label = h('div', 'flm-kick', k.label);
    label.title = k.tip;
    const [a, b] = k.value.split(' of ');
    const big = k.id === 'nofire' ? h('div', 'flm-num', h('b', '', a), ` of ${b} lost fights`)
      : h('div', 'flm-num', h('b', '', k.value), ` ${k.context} bullets`);
    const cell = h('div', 'flm-num-box', label, big);
    const story = k.id === 'nofire' ? M.timingStory(m) : M.hitSplit(m);
    if (story) cell.append(k.id === 'nofire' ? timingLine(story) : hitFigure(story));
    box.append(cell);
  }
  return box;
}

function details(m) {
  const sum = M.summary(m);
  const geometry = m.facts && m.facts.geometry;
  const body = h('div', 'flm-details');
  if (sum.pulls.total) {
    const bar = h('div', 'flm-pulls');
    for (const k of ['tap', 'burst', 'spray']) {
      const seg = h('span', `flm-pull ${k}`);
      seg.dataset.w = String(sum.pulls[`${k}Pct`]);
      bar.append(seg);
    }
    body.append(h('div', 'flm-kick', 'How you shot'), h('div', 'note', `${M.plural(sum.pulls.total, 'trigger pull')}, whole match`), bar,
      h('div', 'flm-legend', h('span', 'lg tap', `Taps ${sum.pulls.tap}`), h('span', 'lg burst', `Bursts ${sum.pulls.burst}`), h('span', 'lg spray', `Sprays ${sum.pulls.spray}`)));
  }
  body.append(h('div', 'flm-first', h('div', 'flm-kick', sum.first.label), h('b', '', sum.first.value), h('span', 'note', ` ${sum.first.sub}`)));
  const lines = M.matchLines(m).map((l) => h('p', l.small ? 'flm-line small' : 'flm-line', M.pxText(l.text, geometry)));
  const hr = M.heroOf(m);
  if (hr && hr.compare) lines.push(h('p', 'flm-line', M.pxText(hr.compare, geometry)));
  const p = M.matchPlacementOf(m);
  if (p) {
    for (const t of [p.sentence, p.split, p.sideSentence, p.approachSentence, isObj(p.height) ? p.height.sentence : null]) {
      if (typeof t === 'string' && t.trim()) lines.push(h('p', 'flm-line', M.pxText(t, geometry)));
    }
  }
  body.append(...lines, h('p', 'flm-privacy', 'Film is read from your own recording after the match. It stays on this PC. Only the numbers go to your Insights, and only you can see them.'));
  return fold(`details-${m.key}`, ['Match details'], body);
}

// ---- clicks and keys ----------------------------------------------------------------------------------

async function turnOn() {
  await changeAsked('film-switch', deps.invoke('film_set_analysis', { on: true })).catch(() => {});
  paintFilmSettings();
  loadList(true);
}

function toggleOpen(key) {
  const open = new Set();
  F.data.matches.forEach((m, i) => {
    if (M.isOpen(m.key, i, F.open)) open.add(m.key);
  });
  if (open.has(key)) open.delete(key);
  else open.add(key);
  F.open = open;
  drawList();
  document.querySelector(`#flm-list [data-flm-expand="${CSS.escape(key)}"]`)?.focus();
}

function onClick(e) {
  const t = e.target;
  if (F.view !== 'list') return;
  if (F.menu && !t.closest('.flm-menu-wrap')) {
    F.menu = null;
    drawList();
    if (!t.isConnected) return;
  }
  const card = t.closest('[data-film-card]');
  if (card) {
    if (!card.disabled) openFights(card.dataset.key, { life: Number(card.dataset.life) });
    return;
  }
  const won = t.closest('[data-film-won]');
  if (won) {
    if (!won.disabled) openFights(won.dataset.key, { wonId: won.dataset.wid });
    return;
  }
  const b = t.closest('button');
  if (!b || b.disabled) return;
  const d = b.dataset;
  if ('all' in d) openFights(d.all, { mode: 'all' });
  else if ('reviewFive' in d) openFights(d.reviewFive, { mode: 'five' });
  else if ('layout' in d) {
    F.layout = d.layout === 'grid' ? 'grid' : 'coach';
    F.pattern = null;
    drawList();
  } else if ('flmExpand' in d) toggleOpen(d.flmExpand);
  else if ('menu' in d) {
    F.menu = F.menu === d.menu ? null : d.menu;
    drawList();
    if (F.menu) document.querySelector('#flm-list .flm-menu [role="menuitem"]')?.focus();
  } else if ('confirm' in d) {
    F.confirm = d.confirm;
    F.menu = null;
    // The safe answer takes the focus: a key meant for the menu's item must not delete.
    F.focus = '[data-cancel]';
    drawList();
  } else if ('cancel' in d) {
    F.focus = F.confirm ? `[data-menu="${CSS.escape(F.confirm)}"]` : null;
    F.confirm = null;
    drawList();
  } else if ('delete' in d) {
    F.confirm = null;
    // A delete that failed leaves the match listed and says why under its head.
    const key = d.delete;
    F.deleteFailed = null;
    deps.invoke('film_delete', { key }).then(() => loadList(true), (e) => {
      F.deleteFailed = { key, text: `Could not delete this match's film: ${errorText(e)}` };
      F.focus = `[data-menu="${CSS.escape(key)}"]`;
      drawList();
    });
  } else if ('on' in d) turnOn();
  else if ('goto' in d) deps.go(d.goto);
}

function onChange(e) {
  const t = e.target;
  if ('filter' in t.dataset) F.filter = t.value;
  else if ('habit' in t.dataset) F.pattern = t.value || null;
  else return;
  drawList();
}

function onKey(e) {
  if (!paneShown()) return;
  if (F.view === 'review') {
    reviewKeys(e);
    return;
  }
  if (e.key === 'Escape' && F.menu) {
    const key = F.menu;
    F.menu = null;
    drawList();
    document.querySelector(`#flm-list [data-menu="${CSS.escape(key)}"]`)?.focus();
  }
}

// Hover previews: a muted loop over the still while the pointer or the focus is on a card.
function previewOn(e) {
  if (reducedMotion()) return;
  const host = e.target.closest && e.target.closest('.flm-card, .flm-ev');
  if (!host || host.disabled) return;
  const pic = host.querySelector('[data-preview]') || (host.dataset.preview ? host : null);
  if (!pic || pic.querySelector('video')) return;
  const v = document.createElement('video');
  v.className = 'flm-preview';
  v.muted = true;
  v.loop = true;
  v.playsInline = true;
  v.autoplay = true;
  v.src = localMediaUrl(pic.dataset.preview);
  pic.append(v);
}

function previewOff(e) {
  const host = e.target.closest && e.target.closest('.flm-card, .flm-ev');
  if (!host) return;
  for (const v of host.querySelectorAll('video.flm-preview')) {
    v.pause();
    v.removeAttribute('src');
    v.load();
    v.remove();
  }
}

// ---- views --------------------------------------------------------------------------------------------

function setView(view) {
  F.view = view;
  show('flm-list', view === 'list');
  show('flm-review', view === 'review');
}

async function openFights(key, opts) {
  const saved = F.view === 'list' ? M.saveListView(F, $('panes').scrollTop) : F.saved;
  const ok = await openReview(key, opts);
  if (!ok) {
    if (F.view === 'review') backToList();
    else loadList(true);
    return;
  }
  F.saved = saved;
  F.menu = null;
  setView('review');
  $('panes').scrollTop = 0;
}

function backToList() {
  closeReview();
  setView('list');
  const v = M.restoreListView(F.saved);
  Object.assign(F, { layout: v.layout, filter: v.filter, pattern: v.pattern, open: v.open });
  drawList();
  const panes = $('panes');
  panes.scrollTop = v.scroll;
  loadList(true).then(() => {
    panes.scrollTop = v.scroll;
  });
}

function startTimer() {
  if (listTimer) return;
  listTimer = setInterval(() => {
    if (paneShown() && F.view === 'list' && !document.hidden) loadList(false);
  }, LIST_MS);
}

// The navigation landed on Film.
export function enterFilm() {
  startTimer();
  if (F.view === 'review') {
    backToList();
    return;
  }
  setView('list');
  F.confirm = null;
  drawList();
  loadList(true);
}

// The navigation left Film: the review player lets its video go and the list stops reloading.
export function leaveFilm() {
  clearInterval(listTimer);
  listTimer = 0;
  // The next visit asks again for the pictures that failed in this one.
  failedPics.clear();
  if (F.view === 'review') {
    closeReview();
    setView('list');
  }
}

// ---- Settings -----------------------------------------------------------------------------------------

export async function paintFilmSettings() {
  const mark = changeMark();
  let s = null;
  try {
    s = await deps.invoke('film_settings');
  } catch {
    s = null;
  }
  setSwitch('film-switch', !!(s && s.analysis === true), mark);
  setSwitch('film-keep-switch', !!(s && s.keepRaw === true), mark);
}

function wireSettings() {
  $('film-switch').addEventListener('click', async (e) => {
    const on = e.currentTarget.classList.contains('off');
    await changeAsked('film-switch', deps.invoke('film_set_analysis', { on })).catch(() => {});
    await paintFilmSettings();
    if (paneShown() && F.view === 'list') loadList(true);
  });
  $('film-keep-switch').addEventListener('click', async (e) => {
    const on = e.currentTarget.classList.contains('off');
    await changeAsked('film-keep-switch', deps.invoke('film_set_keep_raw', { on })).catch(() => {});
    paintFilmSettings();
  });
  window.addEventListener('focus', paintFilmSettings);
  paintFilmSettings();
}

// ---- links --------------------------------------------------------------------------------------------

async function takeLink() {
  let link = null;
  try {
    link = await deps.invoke('film_take_link');
  } catch {
    return;
  }
  if (!isObj(link) || typeof link.key !== 'string' || !link.key) return;
  deps.go('film');
  openFights(link.key, { life: isNum(link.life) ? link.life : null });
}

// `deps`: `invoke(command, args)`, `invokeReply(command, args)` (bridge.js), `go(pane)`, `listen(event, fn)`.
export function initFilm(d) {
  deps = d;
  initReview({ invoke: d.invoke, back: backToList, reloadList: () => loadList(true), shown: () => paneShown() && F.view === 'review' });
  const pane = $('pane-film');
  pane.addEventListener('click', onClick);
  pane.addEventListener('change', onChange);
  pane.addEventListener('toggle', (e) => {
    const id = e.target.dataset && e.target.dataset.flmFold;
    if (!id) return;
    if (e.target.open) F.folds.add(id);
    else F.folds.delete(id);
  }, true);
  pane.addEventListener('pointerover', previewOn);
  pane.addEventListener('focusin', previewOn);
  pane.addEventListener('pointerout', (e) => {
    const host = e.target.closest && e.target.closest('.flm-card, .flm-ev');
    if (host && !host.contains(e.relatedTarget)) previewOff(e);
  });
  pane.addEventListener('focusout', previewOff);
  document.addEventListener('keydown', onKey);
  window.addEventListener('resize', () => {
    if (F.view === 'review') refitReview();
  });
  wireSettings();
  // The event first (each event takes the link), then the link once anyway: one stored before
  // this page listened is still there to take.
  d.listen('film-link', takeLink);
  takeLink();
  drawList();
}

// For the page tests: the tab's state as it stands.
export function filmState() {
  return { view: F.view, layout: F.layout, filter: F.filter, pattern: F.pattern, folds: [...F.folds], flags: flagStore.all() };
}
