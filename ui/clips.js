// The Clips tab: the player's clips in one folder per day, each day by match, the preview with
// its kill markers, the post composer, and the actions on a clip. The library is fetched on
// demand with clips_list, never on the two-second poll; the posting stage and a "highlight" log
// line are the only poll-driven reloads. Every asynchronous answer is checked against what shows
// when it lands. Texts from outside are set as text, never as markup.
import {
  kindLabel, clipTitle, mapNameOf, queueName, shownValue, plural, mb, MONTHS, dayKey, dayLabel,
  groupByDay, localMediaUrl, clipSrc, loadThumbnail, forgetThumbnail, favButton, keepClipFlags, clipFlagsChanged,
} from './library.js';
import { marksPending } from './kill-marks.js';
import { clipPlayer } from './clip-player.js';
import { $, h, setText, show, setAttr, setCls, changeAsked, changeMark } from './dom.js';

const CAPTION_MAX = 2000;
const GIB = 1073741824;

const FILTERS = {
  all: () => true,
  clutch: (c) => c.kind === 'clutch' || c.kind === 'clutchLost',
  multi: (c) => ['ace', 'quad', 'triple', 'double'].includes(c.kind),
  ace: (c) => c.kind === 'ace',
  posted: (c) => !!c.posted,
  kept: (c) => !!c.kept,
  favorites: (c) => !!c.favorite,
};
const FILTER_EMPTY = {
  all: 'No clips', clutch: 'No clutches', multi: 'No multi-kills', ace: 'No aces',
  posted: 'Nothing posted', kept: 'Nothing kept', favorites: 'No favorites',
};
const FILTER_TEXT = {
  posted: 'Open a clip and press Post to Brenx \u2014 it shows up here once it is on your profile.',
  kept: 'Press Keep on a clip and the storage limit never removes it.',
  favorites: 'Tap the star on a clip you love. Favorites are easy to find here and in Clip Studio, and the storage limit never removes them.',
};

const st = {
  invoke: null,
  hooks: {},
  library: [],
  loaded: false,
  autoClip: false,
  filter: 'all',
  day: null,
  posting: null,
  drafts: new Map(),
  composer: null,
  composerBusy: false,
  preview: null,
  player: null,
  listeners: new Set(),
};

const pad2 = (n) => String(n).padStart(2, '0');
const hhmm = (ms) => {
  const d = new Date(Number(ms) || 0);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
};
const dateTime = (ms) => {
  const d = new Date(Number(ms) || 0);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${hhmm(ms)}`;
};
const seconds = (c) => Math.max(1, Math.round((Number(c.duration_ms) || 0) / 1000));

export function stageWords(stage) {
  if (stage === 'thumbnail') return 'Preparing\u2026';
  if (stage === 'uploading') return 'Uploading\u2026';
  return 'Posting\u2026';
}

// The map, the round and the queue of a clip, as far as they are known.
function clipContext(c) {
  const round = Number(c.round) > 0 ? `Round ${c.round}` : '';
  return [shownValue(c.map), round, queueName(c.queue)].filter(Boolean).join(' \u00b7 ');
}

function btn(label, cls = 'btn sm', onClick = null) {
  const b = h('button', cls, label);
  b.type = 'button';
  if (onClick) {
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      onClick(b, e);
    });
  }
  return b;
}

function postingStageOf(c) {
  return st.posting && st.posting.file === c.file ? st.posting.stage : null;
}

// ---- loading --------------------------------------------------------------------------------------

export async function loadClips() {
  const mark = changeMark();
  let reply;
  try {
    reply = await st.invoke('clips_list');
  } catch {
    return;
  }
  if (!reply || typeof reply !== 'object') return;
  if (st.hooks.paintPanel) st.hooks.paintPanel(reply, mark);
  st.autoClip = reply.auto_clip === true;
  const clips = Array.isArray(reply.clips) ? reply.clips : [];
  st.library = keepClipFlags(clips.filter((c) => c && typeof c === 'object' && c.kind !== 'studio'), mark, st.library);
  st.loaded = true;
  paintClips();
  for (const fn of st.listeners) {
    try {
      fn(st.library);
    } catch (e) {
      console.error(e);
    }
  }
  if (st.hooks.libraryChanged) st.hooks.libraryChanged({ autoClip: st.autoClip, clips: st.library });
}

// Clip Studio and the other screens hear of each new library here.
export function onLibraryChange(fn) {
  st.listeners.add(fn);
  return () => st.listeners.delete(fn);
}

export function library() {
  return st.library;
}

// ---- the tab --------------------------------------------------------------------------------------

export function paintClips() {
  // The cards are rebuilt: the ones leaving the page are watched no longer.
  if (nearView) nearView.disconnect();
  const all = st.library;
  const filtered = all.filter(FILTERS[st.filter] || FILTERS.all);
  const days = groupByDay(filtered);
  const allDays = groupByDay(all);
  if (st.day && !allDays.some((d) => d.key === st.day)) st.day = null;
  const now = Date.now();
  show('clips-filter-wrap', all.length > 0);
  show('clips-back', !!st.day);
  const list = $('clips-list');
  let empty = null;
  if (!st.day) {
    setText('clips-title', 'Clips');
    setText('clips-count', all.length ? `${plural(all.length, 'clip')} \u00b7 ${plural(allDays.length, 'day')}` : '');
    list.replaceChildren(...days.map((d) => dayCard(d, now)));
    if (!days.length) empty = all.length ? 'yet' : 'library';
  } else {
    const dayAll = allDays.find((d) => d.key === st.day).clips;
    const shown = filtered.filter((c) => dayKey(Number(c.created_ms) || 0) === st.day);
    setText('clips-title', dayLabel(st.day, now));
    const matches = new Set(dayAll.map((c) => c.match_id).filter(Boolean)).size;
    let count = st.filter === 'all' ? plural(dayAll.length, 'clip') : `${shown.length} of ${plural(dayAll.length, 'clip')}`;
    if (matches) count += ` \u00b7 ${plural(matches, 'match', 'matches')}`;
    setText('clips-count', count);
    list.replaceChildren(...dayGroups(shown));
    if (!shown.length) empty = 'this day';
  }
  paintEmpty(empty);
}

function paintEmpty(kind) {
  show('clips-empty', !!kind);
  if (!kind) return;
  const b = $('clips-empty-btn');
  if (kind === 'library') {
    setText('clips-empty-t', 'No clips yet');
    setText('clips-empty-x', st.autoClip
      ? 'Play a match \u2014 Brenx cuts your highlights after it syncs, and they land here in a folder for the day. Press F8 in a match to save the last 20 seconds yourself.'
      : 'Turn on auto-clipping and play a match. Brenx records while you play and cuts your highlights after the match syncs.');
    setText(b, 'Turn on auto-clipping');
    b.dataset.act = 'autoclip';
    show(b, !st.autoClip);
    return;
  }
  setText('clips-empty-t', `${FILTER_EMPTY[st.filter]} ${kind}`);
  setText('clips-empty-x', FILTER_TEXT[st.filter] || 'Nothing here matches this filter.');
  setText(b, 'Show all clips');
  b.dataset.act = 'all';
  show(b, true);
}

// Posters are asked for when their card comes near the view: a library of many days costs the
// requests of the days on screen, not of all of them, and a hidden tab asks for none.
let nearView = null;
const whenNear = new WeakMap();

function whenShown(el, fn) {
  if (typeof IntersectionObserver !== 'function') {
    fn();
    return;
  }
  if (!nearView) {
    nearView = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        nearView.unobserve(e.target);
        const run = whenNear.get(e.target);
        whenNear.delete(e.target);
        if (run) run();
      }
    }, { rootMargin: '200px 0px' });
  }
  whenNear.set(el, fn);
  nearView.observe(el);
}

function scrollTop() {
  const panes = $('panes');
  if (panes) panes.scrollTop = 0;
}

function dayCard(d, now) {
  const label = dayLabel(d.key, now);
  const card = h('button', 'day-card');
  card.type = 'button';
  card.setAttribute('aria-label', `${label}, ${plural(d.clips.length, 'clip')}`);
  const best = [...d.clips].sort((a, b) => (Number(b.score) || 0) - (Number(a.score) || 0)).slice(0, 4);
  const mosaic = h('div', `day-mosaic n${best.length}`);
  best.forEach((c, i) => {
    const img = h('img', 'hidden');
    img.alt = '';
    const tile = h('div', 'day-tile', img);
    if (i === best.length - 1 && d.clips.length > best.length) tile.append(h('span', 'day-more', `+${d.clips.length - best.length}`));
    mosaic.append(tile);
  });
  whenShown(card, () => best.forEach((c, i) => loadThumbnail(c, mosaic.children[i].querySelector('img'), null)));
  const matches = new Set(d.clips.map((c) => c.match_id).filter(Boolean)).size;
  const flags = h('div', 'day-flags');
  const favs = d.clips.filter((c) => c.favorite).length;
  if (favs) {
    const f = h('span', 'day-flag gold', `\u2605 ${favs}`);
    f.title = plural(favs, 'favorite');
    flags.append(f);
  }
  const posted = d.clips.filter((c) => c.posted).length;
  if (posted) flags.append(h('span', 'day-flag', `${posted} posted`));
  const kept = d.clips.filter((c) => c.kept).length;
  if (kept) flags.append(h('span', 'day-flag', `${kept} kept`));
  card.append(mosaic, h('div', 'day-info', h('div', 'day-t', label), h('div', 'day-n', plural(d.clips.length, 'clip')),
    h('div', 'day-m', matches ? plural(matches, 'match', 'matches') : 'Clipped with F8'), flags));
  card.addEventListener('click', () => {
    st.day = d.key;
    paintClips();
    scrollTop();
  });
  return card;
}

function dayGroups(clips) {
  const groups = new Map();
  for (const c of clips) {
    const key = c.match_id ? `m:${c.match_id}` : 'f8';
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(c);
  }
  const newest = (g) => Math.max(...g.map((c) => Number(c.created_ms) || 0));
  const ordered = [...groups.entries()].sort(([ka, a], [kb, b]) => {
    if (ka === 'f8') return 1;
    if (kb === 'f8') return -1;
    return newest(b) - newest(a);
  });
  const out = [];
  for (const [key, g] of ordered) {
    const section = h('section', 'clip-group');
    if (ordered.length > 1 || key === 'f8') {
      let title = 'Clipped with F8';
      let sub = plural(g.length, 'clip');
      if (key !== 'f8') {
        const first = g.find((c) => shownValue(c.map) || shownValue(c.queue)) || g[0];
        title = [mapNameOf(first), queueName(first.queue)].filter(Boolean).join(' \u00b7 ') || 'Match';
        sub = `${hhmm(newest(g))} \u00b7 ${sub}`;
      }
      section.append(h('div', 'clip-group-h', h('span', 'clip-group-t', title), h('span', 'clip-group-s', sub)));
    }
    section.append(h('div', 'clip-grid', ...g.map((c) => clipCard(c, true))));
    out.push(section);
  }
  return out;
}

// ---- a clip card ----------------------------------------------------------------------------------

// The one clip menu open now; a press anywhere else closes it (one listener for the page, so
// cards rebuilt on every reload leave none behind).
let openMenu = null;

// The "•••" menu of a clip: Show in folder and Delete. It opens towards `side` of its button.
export function clipMenu(c, reload = loadClips, side = 'left') {
  const wrap = h('span', 'pop-wrap clip-menu');
  const open = btn('\u2022\u2022\u2022', 'btn ghost sm icon');
  open.title = 'More clip actions';
  open.setAttribute('aria-label', 'More clip actions');
  open.setAttribute('aria-haspopup', 'menu');
  open.setAttribute('aria-expanded', 'false');
  const menu = h('div', `pop ${side === 'right' ? 'right ' : ''}hidden clip-menu-pop`);
  menu.setAttribute('role', 'menu');
  const setOpen = (on) => {
    show(menu, on);
    open.setAttribute('aria-expanded', on ? 'true' : 'false');
    if (on) {
      if (openMenu && openMenu.wrap !== wrap) openMenu.close();
      openMenu = { wrap, close: () => setOpen(false) };
    } else if (openMenu && openMenu.wrap === wrap) {
      openMenu = null;
    }
  };
  const reveal = btn('Show in folder', 'menu-item', () => {
    setOpen(false);
    st.invoke('clips_reveal', { file: c.file }).catch(() => {});
  });
  const del = btn('Delete', 'menu-item danger-item', async () => {
    setOpen(false);
    if (!window.confirm('Delete this local clip? A posted Brenx post will not be removed.')) return;
    try {
      await st.invoke('clips_delete', { file: c.file });
    } catch {
      return;
    }
    forgetThumbnail(c);
    reload();
  });
  for (const item of [reveal, del]) item.setAttribute('role', 'menuitem');
  menu.append(reveal, del);
  open.addEventListener('click', (e) => {
    e.stopPropagation();
    setOpen(menu.classList.contains('hidden'));
  });
  wrap.append(open, menu);
  return wrap;
}

function postButtons(c, primary) {
  if (c.posted) {
    return [btn('Open post', 'btn sm', () => openPost(c)), btn('Post again', 'btn ghost sm', () => postAgain(c))];
  }
  const stage = postingStageOf(c);
  const b = btn(stage ? stageWords(stage) : 'Post to Brenx', primary ? 'btn primary sm' : 'btn sm', () => openComposer(c));
  b.disabled = !!stage;
  return [b];
}

function clipCard(c, inDay) {
  const title = clipTitle(c);
  const img = h('img', 'hidden');
  img.alt = '';
  const fallback = h('span', 'clip-fallback', 'Video preview');
  const poster = h('button', 'clip-poster', img, fallback, h('span', 'clip-play', '\u25b6'));
  poster.type = 'button';
  poster.setAttribute('aria-label', `Play ${title}`);
  poster.addEventListener('click', () => openPreview(c));
  whenShown(poster, () => loadThumbnail(c, img, fallback));
  const row = h('div', 'clip-row', h('span', 'clip-t', title));
  if (c.edited_from) row.append(h('span', 'chip', 'Edited'));
  if (c.posted) row.append(h('span', 'chip ok', 'Posted'));
  row.append(favButton(c, st.invoke, () => {
    if (st.filter === 'favorites') paintClips();
  }));
  const round = Number(c.round) > 0 ? `Round ${c.round}` : '';
  const where = inDay ? round : clipContext(c) || 'Manual clip';
  const meta = [where, `${seconds(c)}s`, `${mb(c.bytes)} MB`, inDay ? hhmm(c.created_ms) : dateTime(c.created_ms)]
    .filter(Boolean).join(' \u00b7 ');
  const keep = btn(c.kept ? 'Kept' : 'Keep', 'btn ghost sm', async () => {
    try {
      await clipFlagsChanged(c, st.invoke('clips_keep', { file: c.file, keep: !c.kept }));
    } catch {
      return;
    }
    c.kept = !c.kept;
    loadClips();
  });
  keep.title = c.kept ? 'Remove Keep' : 'Keep this clip';
  keep.setAttribute('aria-pressed', c.kept ? 'true' : 'false');
  const acts = h('div', 'clip-acts', ...postButtons(c, false), btn('Edit', 'btn sm', () => openEditorOn(c)),
    btn('Make GIF', 'btn sm', () => openGifOn(c)), keep, clipMenu(c));
  const card = h('article', 'clip-card', poster, h('div', 'clip-body', row, h('div', 'clip-meta', meta), acts));
  card.dataset.file = c.file;
  return card;
}

export function openPost(c) {
  st.invoke('open_brenx', { path: shownValue(c.post_url) || '/' }).catch(() => {});
}

function postAgain(c) {
  if (!window.confirm('Post this clip again? Use this if you deleted the earlier post. If it is still on Brenx, nothing new is posted.')) return;
  openComposer(c, { again: true });
}

// ---- the editor and the GIF maker ------------------------------------------------------------------

// The editor and the GIF maker are modules of their own, loaded when first asked for; a module
// that cannot be loaded says so in the tab's error line and the tab goes on working.
const modules = new Map();

function lazyModule(path, initName) {
  if (!modules.has(path)) {
    const loading = import(path).then((m) => {
      if (initName && typeof m[initName] === 'function') m[initName]({ invoke: st.invoke, mediaUrl: localMediaUrl });
      return m;
    });
    loading.catch(() => modules.delete(path));
    modules.set(path, loading);
  }
  return modules.get(path);
}

function tabError(text) {
  setText('clips-err', text);
  show('clips-err', !!text);
}

async function onSaved(record, { replaced } = {}) {
  await loadClips();
  const file = record && record.file;
  const found = st.library.find((c) => c.file === file) || record;
  if (!found) return;
  if (replaced) openPreview(found);
  else openComposer(found);
}

export async function openEditorOn(c) {
  tabError('');
  try {
    // The page sets the editor up once at start (app.js); only its module is fetched here.
    const m = await lazyModule('./editor.js', null);
    m.openEditor(c, { onSaved });
  } catch (e) {
    tabError(`The clip editor could not be opened: ${e && e.message ? e.message : e}`);
  }
}

export async function openGifOn(c) {
  tabError('');
  try {
    const m = await lazyModule('./gifmaker.js', 'initGifMaker');
    m.openGifMaker(c, { kindLabel: kindLabel(c.kind) });
  } catch (e) {
    tabError(`The GIF maker could not be opened: ${e && e.message ? e.message : e}`);
  }
}

// ---- the preview ----------------------------------------------------------------------------------

function modalOpen(id) {
  const e = $(id);
  return !!e && !e.classList.contains('hidden');
}

function setModal(id, on) {
  show(id, on);
  setCls(document.body, 'modal-open', ['clip-preview-modal', 'clip-composer-modal'].some(modalOpen));
}

export function openPreview(c) {
  if (!c) return;
  st.preview = c;
  setText('cp-title', clipTitle(c));
  setText('cp-meta', [clipContext(c), dateTime(c.created_ms)].filter(Boolean).join(' \u00b7 '));
  const video = $('cp-video');
  video.pause();
  video.src = clipSrc(c);
  video.load();
  st.player.reset();
  st.player.setMarks(Array.isArray(c.marks) ? c.marks : []);
  paintPreviewActions(c);
  setModal('clip-preview-modal', true);
  $('cp-player').focus();
  if (marksPending(c)) {
    st.player.setChecking(true);
    st.invoke('clips_marks', { file: c.file }).then((marks) => {
      c.marks = Array.isArray(marks) ? marks : [];
      c.marks_checked = true;
      if (st.preview !== c) return;
      st.player.setChecking(false);
      st.player.setMarks(c.marks);
    }, () => {
      if (st.preview === c) st.player.setChecking(false);
    });
  }
}

function paintPreviewActions(c) {
  show('cp-post', !c.posted);
  show('cp-open', !!c.posted);
  show('cp-again', !!c.posted);
  setText('cp-keep', c.kept ? 'Kept' : 'Keep');
  setAttr('cp-keep', 'aria-pressed', c.kept ? 'true' : 'false');
  setAttr('cp-keep', 'title', c.kept ? 'Remove Keep' : 'Keep this clip');
}

export function closePreview() {
  if (!st.preview) return;
  const video = $('cp-video');
  video.pause();
  video.removeAttribute('src');
  video.load();
  st.player.reset();
  st.preview = null;
  setModal('clip-preview-modal', false);
}

// ---- the composer ---------------------------------------------------------------------------------

export function seedCaption(file, text) {
  if (!file || typeof text !== 'string' || st.drafts.has(file)) return;
  st.drafts.set(file, text.slice(0, CAPTION_MAX));
}

export function openComposer(c, opts = {}) {
  if (!c || st.composerBusy || (c.posted && !opts.again)) return;
  if (typeof opts.caption === 'string') seedCaption(c.file, opts.caption);
  st.composer = c;
  setText('cc-meta', [kindLabel(c.kind) || shownValue(c.label), clipContext(c), dateTime(c.created_ms)].filter(Boolean).join(' \u00b7 '));
  const video = $('cc-video');
  video.src = clipSrc(c);
  video.load();
  const caption = $('cc-caption');
  caption.value = (st.drafts.get(c.file) || '').slice(0, CAPTION_MAX);
  $('cc-daily').checked = false;
  paintCount();
  composerLine('cc-state', '');
  composerLine('cc-err', '');
  $('cc-post').disabled = false;
  setModal('clip-composer-modal', true);
  caption.focus();
  caption.setSelectionRange(0, 0);
  caption.scrollTop = 0;
}

function composerLine(id, text) {
  setText(id, text);
  show(id, !!text);
}

function paintCount() {
  setText('cc-count', `${$('cc-caption').value.length} / ${CAPTION_MAX}`);
}

export function closeComposer(force = false) {
  if (!st.composer || (st.composerBusy && !force)) return;
  const video = $('cc-video');
  video.pause();
  video.removeAttribute('src');
  video.load();
  st.composer = null;
  setModal('clip-composer-modal', false);
}

async function post() {
  const c = st.composer;
  if (!c || st.composerBusy) return;
  st.composerBusy = true;
  const button = $('cc-post');
  button.disabled = true;
  composerLine('cc-state', 'Preparing\u2026');
  composerLine('cc-err', '');
  try {
    const reply = await st.invoke('clips_post', { file: c.file, caption: $('cc-caption').value, dailyChallenge: $('cc-daily').checked });
    st.drafts.delete(c.file);
    let words = 'Posted to Brenx. Your local clip is still here.';
    let wait = 700;
    if (reply && reply.duplicate === true) {
      words = 'This clip is already up on Brenx, so nothing new was posted. Delete that post first to post it again.';
    } else if (reply && reply.dailyEntry === 'already_entered') {
      words = 'Posted to Brenx. You already have a Clip of the Day entry today, so this one was not entered.';
      wait = 3500;
    }
    composerLine('cc-state', words);
    loadClips();
    setTimeout(() => {
      if (st.composer === c) closeComposer(true);
    }, wait);
  } catch (e) {
    composerLine('cc-err', String(e));
    composerLine('cc-state', '');
  } finally {
    st.composerBusy = false;
    button.disabled = false;
  }
}

// ---- what the poll brings -------------------------------------------------------------------------

// The snapshot's posting field: a changed (file, stage) pair repaints the composer's state line
// and reloads the library.
export function setPosting(posting) {
  const p = posting && typeof posting === 'object' && posting.file ? { file: posting.file, stage: posting.stage } : null;
  const same = (p && st.posting && p.file === st.posting.file && p.stage === st.posting.stage) || (!p && !st.posting);
  if (same) return;
  st.posting = p;
  if (p && st.composer && st.composer.file === p.file && st.composerBusy) composerLine('cc-state', stageWords(p.stage));
  if (st.loaded) loadClips();
}

export function posting() {
  return st.posting;
}

// New log lines since the last poll: a "highlight" line means clips were cut.
export function logCue(fresh) {
  if (fresh.some((line) => String(line).includes('highlight'))) loadClips();
}

// The navigation entry (also when another screen sends the player here): the day folders,
// freshly listed.
export function enterClips() {
  st.day = null;
  loadClips();
}

function onEscape(e) {
  if (e.key !== 'Escape') return;
  if (openMenu) {
    openMenu.close();
  } else if (modalOpen('clip-preview-modal')) {
    closePreview();
  } else if (modalOpen('clip-composer-modal')) {
    closeComposer();
  } else {
    const other = document.querySelector('#clip-editor-modal:not(.hidden), #gif-maker-modal:not(.hidden)');
    if (other || !$('pane-clips').classList.contains('on') || !st.day) return;
    st.day = null;
    paintClips();
  }
}

export function initClips({ invoke, listen, hooks = {} }) {
  st.invoke = invoke;
  st.hooks = hooks;
  st.player = clipPlayer($('cp-player'), $('cp-video'));

  $('clips-filter').addEventListener('change', (e) => {
    st.filter = Object.hasOwn(FILTERS, e.target.value) ? e.target.value : 'all';
    paintClips();
  });
  $('clips-back').addEventListener('click', () => {
    st.day = null;
    paintClips();
    scrollTop();
  });
  $('clips-empty-btn').addEventListener('click', (e) => {
    if (e.currentTarget.dataset.act === 'autoclip') {
      changeAsked('clip-switch', invoke('set_auto_clip', { on: true })).catch(() => {}).then(loadClips);
    } else {
      st.filter = 'all';
      $('clips-filter').value = 'all';
      paintClips();
    }
  });

  // The preview.
  const previewing = (fn) => () => {
    const c = st.preview;
    if (c) fn(c);
  };
  $('cp-close').addEventListener('click', closePreview);
  $('clip-preview-modal').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closePreview();
  });
  $('cp-post').addEventListener('click', previewing((c) => {
    closePreview();
    openComposer(c);
  }));
  $('cp-open').addEventListener('click', previewing((c) => openPost(c)));
  $('cp-again').addEventListener('click', previewing((c) => {
    closePreview();
    postAgain(c);
  }));
  $('cp-edit').addEventListener('click', previewing((c) => {
    closePreview();
    openEditorOn(c);
  }));
  $('cp-gif').addEventListener('click', previewing((c) => {
    closePreview();
    openGifOn(c);
  }));
  $('cp-keep').addEventListener('click', previewing(async (c) => {
    try {
      await clipFlagsChanged(c, invoke('clips_keep', { file: c.file, keep: !c.kept }));
    } catch {
      return;
    }
    c.kept = !c.kept;
    closePreview();
    loadClips();
  }));
  $('cp-reveal').addEventListener('click', previewing((c) => invoke('clips_reveal', { file: c.file }).catch(() => {})));
  $('cp-video').addEventListener('error', () => {
    if (st.preview && $('cp-video').getAttribute('src')) {
      setText('cp-meta', 'This local video could not be loaded. Use Show in folder to check the file.');
    }
  });

  // The composer.
  $('cc-caption').addEventListener('input', () => {
    if (!st.composer) return;
    st.drafts.set(st.composer.file, $('cc-caption').value);
    paintCount();
  });
  $('cc-edit').addEventListener('click', () => {
    const c = st.composer;
    if (!c || st.composerBusy) return;
    closeComposer();
    openEditorOn(c);
  });
  for (const id of ['cc-cancel', 'cc-close']) $(id).addEventListener('click', () => closeComposer());
  $('clip-composer-modal').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeComposer();
  });
  $('cc-post').addEventListener('click', post);
  $('cc-video').addEventListener('error', () => {
    if (st.composer && $('cc-video').getAttribute('src')) {
      composerLine('cc-err', 'This local video could not be loaded. The file may have been moved or deleted.');
    }
  });

  document.addEventListener('keydown', onEscape);
  document.addEventListener('pointerdown', (e) => {
    if (openMenu && !openMenu.wrap.contains(e.target)) openMenu.close();
  }, true);

  listen('clips-marks', (e) => {
    const p = e.payload;
    if (!p || !p.file) return;
    const marks = Array.isArray(p.marks) ? p.marks : [];
    const c = st.library.find((x) => x.file === p.file);
    if (c) {
      c.marks = marks;
      c.marks_checked = true;
    }
    if (st.preview && st.preview.file === p.file) {
      st.preview.marks = marks;
      st.preview.marks_checked = true;
      st.player.setChecking(false);
      st.player.setMarks(marks);
    }
  });

  loadClips();
}

// Sizes for the auto-clipping panel, from the library's reply.
export function usage(bytes, capBytes) {
  const cap = Number(capBytes) || 0;
  const used = Number(bytes) || 0;
  return {
    text: `${mb(used)} MB of ${Math.round(cap / GIB)} GB`,
    pct: cap > 0 ? Math.min(100, (used / cap) * 100) : 0,
    gb: Math.round(cap / GIB),
  };
}
