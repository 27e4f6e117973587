// The Clip Studio tab: home (projects, exported videos, the clip library by day), the clip picker
// with its tray, the Auto Montage style dialog and banner, the quick player and the dialog that
// hosts the music browser over the picker. The workspace in which a project is edited is a layer
// of its own (studio-workspace.js); the page state they share is studio-state.js.
//
// Every text from outside (clip labels, project names, song titles, error sentences) is set as
// text, never as markup.
import { h, $, paintCallout, button, asButton, reducedMotion, errorText, changeMark, popover } from './dom.js';
import {
  thumbnailUrl, clipSrc, favButton, keepClipFlags, groupByDay, dayLabel, momentLabel, mapNameOf, agentNameOf, agentIconUrl,
  agentIdOf, kindLabel, shownValue, plural, clipName,
} from './library.js';
import { createMusicBrowser, fmtDur } from './music.js';
import {
  STYLES, STYLE_NAME, STYLE_KEY, splitLibrary, sortProjects, projectLine, projectName, deleteQuestion, clipFilter,
  filtersOn, addAll, toggleSel, moveSel, clipLength, newItem, newProject, trayLine, noKillsLine, readStyle, bannerText,
  projectStyle, montageArgs, songFileError, importedSong, songLine, librarySig, cardContext, clipsWord, nameOf,
} from './studio-model.js';
import { openWorkspace, closeWorkspace } from './studio-workspace.js';
import { storePending } from './studio-ws-core.js';
import { studioState, studioScreens, musicBrowser, setMusicBrowser, clipInfo } from './studio-state.js';

const S = studioState();


let deps = null;
let D = null;

export { studioState, musicBrowser };

const tabShown = () => $('pane-studio').classList.contains('on');
const storage = () => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

// ---- data ---------------------------------------------------------------------------------------

async function loadLibrary() {
  const mark = changeMark();
  let list = [];
  try {
    const r = await deps.invoke('clips_list');
    list = Array.isArray(r?.clips) ? r.clips : Array.isArray(r) ? r : [];
  } catch {
    list = [];
  }
  keepClipFlags(list, mark, [...(S.clips || []), ...(S.videos || [])]);
  const lib = splitLibrary(list);
  S.clips = lib.clips;
  S.videos = lib.videos;
  S.byName = lib.byName;
  S.sig = librarySig(list);
}

async function loadProjects() {
  try {
    S.projects = sortProjects(await deps.invoke('studio_projects_list'));
  } catch {
    S.projects = [];
  }
}

async function lengthsOf(files) {
  const infos = await Promise.all(files.map((f) => clipInfo(f)));
  return files.map((f, i) => clipLength(S.byName.get(f), infos[i]));
}

// ---- notices ------------------------------------------------------------------------------------

function notice(text) {
  paintCallout(D.note, text ? { tone: 'error', text, actions: [{ label: 'Dismiss', cls: 'btn sm ghost', onClick: () => notice(null) }] } : null);
}

// ---- clip cards ---------------------------------------------------------------------------------

// The poster, with a skeleton until it loads.
function poster(clip, cls = 'st-poster') {
  const box = h('div', cls);
  const skel = h('div', 'st-skel');
  const img = h('img', 'hidden');
  img.alt = '';
  box.append(skel, img);
  if (clip) {
    thumbnailUrl(clip).then((url) => {
      if (!url || !img.isConnected) return;
      img.onload = () => {
        img.classList.remove('hidden');
        skel.remove();
      };
      img.src = url;
    });
  }
  return box;
}

// Moving the pointer across a poster scrubs the clip: one muted video, only while the pointer is
// over the card, at most one seek per animation frame and never while one runs.
function scrubber(box, clip) {
  if (reducedMotion()) return;
  let video = null;
  let want = null;
  let frame = 0;
  const seek = () => {
    frame = 0;
    if (!video || want === null || video.seeking || !(video.duration > 0)) return;
    video.currentTime = want * video.duration;
    want = null;
  };
  box.addEventListener('pointerenter', () => {
    video = h('video', 'st-scrub');
    video.muted = true;
    video.preload = 'metadata';
    video.src = clipSrc(clip);
    video.addEventListener('seeked', () => {
      if (want !== null && !frame) frame = requestAnimationFrame(seek);
    });
    box.append(video);
  });
  box.addEventListener('pointermove', (e) => {
    if (!video) return;
    const r = box.getBoundingClientRect();
    want = r.width > 0 ? Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) : 0;
    if (!frame) frame = requestAnimationFrame(seek);
  });
  box.addEventListener('pointerleave', () => {
    cancelAnimationFrame(frame);
    frame = 0;
    if (video) {
      video.removeAttribute('src');
      video.load();
      video.remove();
    }
    video = null;
  });
}

function clipCard(c, { onClick, pos = 0 } = {}) {
  const card = asButton(h('div', 'st-card'));
  card.dataset.file = nameOf(c);
  const pic = poster(c);
  scrubber(pic, c);
  const tag = h('span', 'st-tag', momentLabel(c));
  tag.dataset.kind = typeof c.kind === 'string' ? c.kind : '';
  if (c.kind === 'manual') tag.title = 'Saved with the F8 hotkey';
  const len = h('span', 'st-len', fmtDur(c.duration_ms));
  pic.append(tag, len);
  if (pos > 0) pic.append(h('span', 'st-pos', String(pos)));
  card.classList.toggle('sel', pos > 0);
  const icon = agentIconUrl(agentIdOf(c));
  const ctx = h('div', 'st-ctx');
  if (icon) {
    const img = h('img', 'st-agent');
    img.alt = '';
    img.src = icon;
    img.onerror = () => img.remove();
    ctx.append(img);
  }
  ctx.append(h('span', '', cardContext(c)));
  const eye = button('st-eye', '\u25b6');
  eye.setAttribute('aria-label', 'Quick look');
  eye.addEventListener('click', (e) => {
    e.stopPropagation();
    openQuick(c);
  });
  const star = favButton(c, deps.invoke, () => deps.onLibraryChanged?.());
  card.append(pic, h('div', 'st-card-b', ctx, star, eye));
  card.addEventListener('click', () => onClick?.(c));
  return card;
}

// ---- home ---------------------------------------------------------------------------------------

function section(title, ...rest) {
  return h('section', 'st-sec', h('div', 'st-sec-h', h('h2', '', title), ...rest));
}

// The program names a project's first clip by its full path; the library knows clips by their names.
const firstClipOf = (p) => S.byName.get(clipName(p.firstFile)) || null;

function projectCard(p) {
  const clip = firstClipOf(p);
  const card = asButton(h('div', 'st-proj'));
  card.dataset.id = p.id;
  const pic = poster(clip, 'st-poster st-proj-pic');
  pic.dataset.aspect = typeof p.aspect === 'string' ? p.aspect : '';
  const aspect = typeof p.aspect === 'string' ? p.aspect : '';
  const dur = typeof p.durationS === 'number' && Number.isFinite(p.durationS) ? fmtDur(p.durationS * 1000) : '';
  pic.append(h('span', 'st-tag', aspect), h('span', 'st-len', dur));
  const line = projectLine(p, Date.now());
  const name = h('div', 'st-proj-name', projectName(p));
  const sub = h('div', line.bad ? 'st-proj-sub bad' : 'st-proj-sub', line.text);
  const menuBtn = button('btn sm ghost st-menu', '\u22ef');
  menuBtn.setAttribute('aria-label', 'Project menu');
  menuBtn.setAttribute('aria-haspopup', 'menu');
  menuBtn.setAttribute('aria-expanded', 'false');
  const rename = button('st-mi', 'Rename');
  const del = button('st-mi danger', 'Delete');
  for (const item of [rename, del]) item.setAttribute('role', 'menuitem');
  const menu = h('div', 'st-pop hidden', rename, del);
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'Project');
  // The menu opens above its button, over the card's own picture.
  const wrap = h('span', 'pop-wrap st-menu-wrap', menuBtn, menu);
  // Presses on the button and the menu are theirs, not the card's (which opens the project).
  wrap.addEventListener('click', (e) => e.stopPropagation());
  const pop = popover(menuBtn, menu, true, (open) => {
    if (open) home.menus.add(pop);
    else menuClosed(pop);
  });
  rename.addEventListener('click', () => {
    // Renaming holds the projects before the menu lets them go.
    home.renaming = true;
    pop.close();
    startRename(p, name);
  });
  del.addEventListener('click', async (e) => {
    // Chosen from the keyboard, focus waits on the "⋯" through the question, as after Escape.
    const fromKeyboard = e.detail === 0;
    if (fromKeyboard) menuBtn.focus();
    pop.close();
    let at = -1;
    if (window.confirm(deleteQuestion(p))) {
      at = S.projects.findIndex((q) => q.id === p.id);
      try {
        await deps.invoke('studio_project_delete', { id: p.id });
      } catch (err) {
        notice(errorText(err));
      }
      await loadProjects();
    }
    // Unless the user took focus elsewhere meanwhile, it goes from the deleted project's "⋯" to
    // the card that took its place (the one before when it was the last), else to "New project".
    const waiting = fromKeyboard && document.activeElement?.matches('.st-menu')
      && document.activeElement.closest('.st-proj')?.dataset.id === p.id;
    paintHome();
    if (!waiting || at < 0 || S.projects.some((q) => q.id === p.id)) return;
    const cards = D.home.querySelectorAll('#st-projects .st-proj');
    (cards[Math.min(at, cards.length - 1)] ?? $('st-new') ?? D.home.querySelector('button'))?.focus();
  });
  card.append(pic, h('div', 'st-proj-b', h('div', 'st-proj-t', name, sub), wrap));
  card.addEventListener('click', (e) => {
    if (e.target.closest('input')) return;
    openProject(p.id);
  });
  return card;
}

function startRename(p, nameEl) {
  const input = h('input', 'st-rename');
  input.maxLength = 60;
  input.value = typeof p.name === 'string' ? p.name : '';
  input.setAttribute('aria-label', 'Project name');
  nameEl.replaceChildren(input);
  input.focus();
  input.select();
  home.renaming = true;
  let done = false;
  // The card is built anew either way: its name goes back in place of the field.
  const painted = () => {
    home.renaming = false;
    home.parts.delete('projects');
    paintHome();
  };
  const finish = async (save) => {
    if (done) return;
    done = true;
    const name = input.value.trim();
    if (!save || !name || name === p.name) {
      painted();
      return;
    }
    try {
      const project = await deps.invoke('studio_project_get', { id: p.id });
      await deps.invoke('studio_project_save', { project: { ...project, name, updatedMs: Date.now() } });
    } catch (err) {
      notice(errorText(err));
    }
    await loadProjects();
    painted();
  };
  input.addEventListener('click', (e) => e.stopPropagation());
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') finish(true);
    if (e.key === 'Escape') finish(false);
  });
  input.addEventListener('blur', () => finish(true));
}

function more(k, onClick) {
  const b = button('st-more', `+${k} more`, onClick);
  return b;
}

function clipRow(label, list, opts) {
  const cards = list.slice(0, 11).map((c) => clipCard(c, { onClick: () => openPicker('new', { sel: [nameOf(c)] }) }));
  if (list.length > 11) cards.push(more(list.length - 11, () => openPicker('new', opts)));
  return h('div', 'st-day', h('div', 'st-day-h', label), h('div', 'st-grid', ...cards));
}

// What home shows, part by part: a part is built again only when what it shows has changed, so a
// reply that brings nothing new leaves the buttons under the user's pointer alone. The projects
// stay as they are while the user has a project's menu open or is renaming one; they are painted
// once that ends.
const home = { parts: new Map(), menus: new Set(), renaming: false, owed: false };

// A press outside a menu closes it on its way down; what home owes is painted once that press is
// over, its click included, so that the card it lands on is still there to take it.
let pressing = false;

function paintOwed() {
  if (home.owed && !home.menus.size && !home.renaming && tabShown() && !D.home.classList.contains('hidden')) paintHome();
}

function menuClosed(pop) {
  home.menus.delete(pop);
  if (!pressing) {
    paintOwed();
    return;
  }
  const after = () => setTimeout(paintOwed);
  document.addEventListener('pointerup', after, { capture: true, once: true });
  document.addEventListener('pointercancel', after, { capture: true, once: true });
}

// Home's menus close when home is left, so none stays open (holding the projects as they were)
// behind the picker, the workspace or another tab.
function closeMenus() {
  for (const pop of [...home.menus]) pop.close();
}

function homePart(key, sig, build, keep = false) {
  const had = home.parts.get(key);
  if (had && (had.sig === sig || keep)) {
    if (had.sig !== sig) home.owed = true;
    return had.el;
  }
  const el = build();
  if (el) home.parts.set(key, { sig, el });
  else home.parts.delete(key);
  return el;
}

function homeHead() {
  const newBtn = button('btn primary sm', 'New project');
  newBtn.id = 'st-new';
  newBtn.addEventListener('click', () => openPicker('new'));
  return h('div', 'page-h', h('h1', '', 'Clip Studio'), S.clips.length ? newBtn : null);
}

function autoCard(best) {
  const auto = button('st-auto', '');
  auto.id = 'st-auto';
  auto.append(h('div', 'st-auto-pics', ...best.map((c) => {
    const pic = poster(c);
    pic.dataset.file = nameOf(c);
    return pic;
  })), h('div', 'st-auto-t', h('b', '', 'Auto Montage'),
    h('span', '', 'Pick your clips. Brenx orders them, trims them to the kills and ends on your best.')));
  auto.addEventListener('click', () => openPicker('montage'));
  return auto;
}

function projectsPart() {
  const s = section('Projects');
  s.id = 'st-projects';
  s.append(h('div', 'st-grid', ...S.projects.map(projectCard)));
  // The menus of the cards this replaces are gone with them.
  home.menus.clear();
  return s;
}

function videosPart() {
  const s = section('Your videos', h('span', 'st-count', plural(S.videos.length, 'video')));
  s.id = 'st-videos';
  s.append(h('div', 'st-grid', ...S.videos.map((c) => {
    const card = asButton(h('div', 'st-card st-video'));
    card.dataset.file = nameOf(c);
    const pic = poster(c);
    pic.append(h('span', 'st-len', fmtDur(c.duration_ms)));
    card.append(pic, h('div', 'st-card-b', h('span', 'st-label', shownValue(c.label) || 'Clip Studio video'),
      c.posted ? h('span', 'chip ok', 'Posted') : null));
    card.addEventListener('click', () => deps.openPreview?.(c));
    return card;
  })));
  return s;
}

function clipsPart(days, now) {
  const pickAll = button('btn sm ghost', 'Pick from all clips', () => openPicker('new'));
  const clips = section('Your clips', S.clips.length ? pickAll : null);
  clips.id = 'st-clips';
  if (!S.clips.length) {
    const go = button('btn sm', 'Go to Clips', () => deps.go?.('clips'));
    clips.append(h('div', 'card empty-card st-empty', h('span', 'empty-t', 'No clips yet'),
      h('span', 'card-empty', 'Play a match with auto-clipping on and your highlights land here.'), go));
  } else {
    const favs = S.clips.filter((c) => c.favorite);
    if (favs.length) clips.append(clipRow('\u2605 Favorites', favs, { fav: true }));
    for (const g of days) clips.append(clipRow(dayLabel(g.key, now), g.clips, {}));
  }
  return clips;
}

function paintHome() {
  const now = Date.now();
  home.owed = false;
  // A card built anew takes the focus its old one had (Escape gives it back to a menu's button).
  const focused = document.activeElement;
  const focusCard = D.home.contains(focused) ? focused.closest('.st-proj') : null;
  const best = S.clips.slice().sort((a, b) => (Number(b.score) || 0) - (Number(a.score) || 0)).slice(0, 3);
  const days = groupByDay(S.clips).slice(0, 3);
  const projectsShown = JSON.stringify([S.projects, S.projects.map((p) => projectLine(p, now).text),
    S.projects.map(firstClipOf)]);
  const parts = [
    homePart('head', String(S.clips.length > 0), homeHead),
    homePart('auto', JSON.stringify(best), () => (best.length ? autoCard(best) : null)),
    homePart('projects', projectsShown, () => (S.projects.length ? projectsPart() : null),
      home.menus.size > 0 || home.renaming),
    homePart('videos', JSON.stringify(S.videos), () => (S.videos.length ? videosPart() : null)),
    homePart('clips', JSON.stringify([S.clips, days.map((g) => dayLabel(g.key, now))]), () => clipsPart(days, now)),
  ].filter(Boolean);
  // Parts that did not change stay where they are: moving them would drop the pointer's press.
  parts.forEach((el, i) => {
    if (D.home.children[i] !== el) D.home.insertBefore(el, D.home.children[i] ?? null);
  });
  while (D.home.children.length > parts.length) D.home.lastElementChild.remove();
  if (focusCard && !focusCard.isConnected) {
    const card = [...D.home.querySelectorAll('.st-proj')].find((c) => c.dataset.id === focusCard.dataset.id);
    (focused.classList.contains('st-menu') ? card?.querySelector('.st-menu') : card)?.focus();
  }
}

async function showHome() {
  S.view = 'home';
  D.home.classList.remove('hidden');
  D.picker.classList.add('hidden');
  await Promise.all([loadLibrary(), loadProjects()]);
  if (S.view === 'home') paintHome();
}

// ---- opening projects ---------------------------------------------------------------------------

let replacing = false;

// While the workspace shows a project, `S.workspace` is its id.
function openInWorkspace(project, banner = null) {
  D.home.classList.add('hidden');
  D.picker.classList.add('hidden');
  closeMenus();
  S.workspace = project.id;
  openWorkspace(project, {
    banner,
    hooks: deps,
    onClose: () => {
      if (replacing) return;
      S.workspace = null;
      S.montage = null;
      closeMusic();
      showHome();
    },
  });
}

async function openProject(id) {
  let project;
  try {
    project = await deps.invoke('studio_project_get', { id });
  } catch (err) {
    notice(errorText(err));
    return;
  }
  S.montage = null;
  openInWorkspace(project);
}

// ---- the picker ---------------------------------------------------------------------------------

const PICK_WORDS = {
  new: { title: 'New project', sub: 'Select clips in the order you want them.', button: 'Next' },
  add: { title: 'Add clips', sub: 'They go on the end of your timeline, in the order you select them.', button: 'Add to project' },
  montage: { title: 'Auto Montage', sub: 'Select clips \u2014 Brenx orders them, trims them to the kills and ends on your best.', button: 'Build montage' },
};

// Opens the picker. `sel` preselects clip names; `fav` and `kept` preset those filters; in "add"
// mode `onAdd(items)` gets the new items and `onCancel()` runs when the picker is left.
export async function openPicker(mode, { sel = [], fav = false, kept = false, onAdd = null, onCancel = null } = {}) {
  notice(null);
  S.view = 'picker';
  S.picker = {
    mode, sel: sel.slice(), filters: { q: '', event: '', map: '', agent: '', kept, fav }, busy: false, music: null,
    onAdd, onCancel, error: '',
  };
  D.search.value = '';
  D.home.classList.add('hidden');
  closeMenus();
  D.picker.classList.remove('hidden');
  const w = PICK_WORDS[mode];
  D.pkTitle.textContent = w.title;
  D.pkSub.textContent = w.sub;
  paintPicker();
  await loadLibrary();
  if (S.view !== 'picker') return;
  // Only the names the library knows stay chosen.
  S.picker.sel = S.picker.sel.filter((f) => S.byName.has(f));
  paintPicker();
  D.pkBody.scrollTop = 0;
  $('panes').scrollTop = 0;
}

function leavePicker() {
  const p = S.picker;
  closeQuick();
  if (p?.mode === 'add') {
    S.view = 'home';
    D.picker.classList.add('hidden');
    p.onCancel?.();
    return;
  }
  showHome();
}

function options(sel, all, values, current) {
  const want = [['', all], ...values.map((v) => [v, v])];
  sel.replaceChildren(...want.map(([v, label]) => new Option(label, v)));
  sel.value = current;
}

function paintFilters() {
  const f = S.picker.filters;
  const kinds = [...new Set(S.clips.map((c) => c.kind).filter((k) => kindLabel(k)))];
  D.event.replaceChildren(new Option('All events', ''), ...kinds.map((k) => new Option(kindLabel(k), k)));
  D.event.value = f.event;
  options(D.map, 'All maps', [...new Set(S.clips.map(mapNameOf).filter(Boolean))].sort(), f.map);
  options(D.agent, 'All agents', [...new Set(S.clips.map(agentNameOf).filter(Boolean))].sort(), f.agent);
  D.kept.setAttribute('aria-pressed', f.kept ? 'true' : 'false');
  D.fav.setAttribute('aria-pressed', f.fav ? 'true' : 'false');
}

function paintResults() {
  const p = S.picker;
  const f = p.filters;
  const shown = clipFilter(S.clips, f);
  const on = filtersOn(f);
  D.pkCount.replaceChildren();
  if (on) {
    const clear = button('st-link', 'Clear', clearFilters);
    D.pkCount.append(`${shown.length} of ${clipsWord(S.clips.length)}`, ' ', clear);
  }
  const body = [];
  if (!shown.length) {
    const only = (k) => on && Object.entries(f).every(([key, v]) => (key === k ? v : !v));
    let t;
    let x;
    let action = null;
    if (!S.clips.length) {
      t = 'No clips yet';
      x = 'Play a match with auto-clipping on and your highlights land here.';
      action = ['Go to Clips', () => deps.go?.('clips')];
    } else if (only('fav')) {
      t = 'No favorites yet';
      x = 'Select the star on any clip and it shows here, ready to add to a video.';
    } else if (only('kept')) {
      t = 'Nothing kept yet';
      x = 'Press Keep on a clip in Clips and it shows here.';
    } else {
      t = 'No clips match';
      x = 'Try another search, or clear the filters.';
      action = ['Clear filters', clearFilters];
    }
    const box = h('div', 'card empty-card st-empty', h('span', 'empty-t', t), h('span', 'card-empty', x));
    if (action) {
      const b = button('btn sm', action[0], action[1]);
      box.append(b);
    }
    body.push(box);
  }
  const now = Date.now();
  for (const g of groupByDay(shown)) {
    const all = g.clips.every((c) => p.sel.includes(nameOf(c)));
    const b = button('btn sm ghost st-addall', all ? 'Remove all' : 'Add all');
    b.addEventListener('click', () => {
      p.sel = addAll(p.sel, g.clips);
      paintPicker();
    });
    const cards = g.clips.map((c) => clipCard(c, {
      pos: p.sel.indexOf(nameOf(c)) + 1,
      onClick: () => {
        p.sel = toggleSel(p.sel, nameOf(c));
        paintPicker(nameOf(c));
      },
    }));
    const day = h('div', 'st-day', h('div', 'st-day-h', dayLabel(g.key, now), b), h('div', 'st-grid', ...cards));
    day.dataset.day = g.key;
    body.push(day);
  }
  D.pkList.replaceChildren(...body);
}

function clearFilters() {
  Object.assign(S.picker.filters, { q: '', event: '', map: '', agent: '', kept: false, fav: false });
  D.search.value = '';
  paintPicker();
}

function songBox() {
  const p = S.picker;
  if (p.mode === 'add') return null;
  const m = p.music;
  const open = button('st-song', '');
  open.id = 'st-song';
  const len = typeof m?.durationMs === 'number' && m.durationMs > 0 ? fmtDur(m.durationMs) : '';
  const artist = typeof m?.artist === 'string' && m.artist.trim() ? m.artist.trim() : '';
  open.append(h('b', '', m ? (typeof m.title === 'string' && m.title ? m.title : (typeof m.name === 'string' ? m.name : 'Your song')) : 'Add a song'),
    h('span', '', m ? `Music \u00b7 ${artist || len}` : 'Music \u00b7 optional'));
  open.addEventListener('click', openMusic);
  const box = h('div', 'st-songbox', open);
  if (m) {
    const x = button('btn sm ghost st-song-x', '\u00d7');
    x.setAttribute('aria-label', 'Remove the song');
    x.addEventListener('click', () => {
      p.music = null;
      paintTray();
    });
    box.append(x);
  }
  return box;
}

function paintTray() {
  const p = S.picker;
  const items = p.sel.map((file, i) => {
    const c = S.byName.get(file);
    const it = h('div', 'st-tray-it');
    it.tabIndex = 0;
    it.dataset.file = file;
    it.append(poster(c, 'st-poster st-tray-pic'), h('span', 'st-pos', String(i + 1)), h('span', 'st-len', fmtDur(c?.duration_ms)));
    wireTrayItem(it, file);
    return it;
  });
  D.trayList.replaceChildren(...items);
  const total = p.sel.reduce((s, f) => s + clipLength(S.byName.get(f), null), 0);
  D.trayLine.replaceChildren(h('b', '', p.sel.length ? trayLine(p.sel.length, total) : 'Nothing selected'),
    h('span', '', p.sel.length > 1 ? 'Drag to reorder \u00b7 Delete removes' : p.sel.length === 1 ? 'The order here is the order of your video' : ''));
  D.traySong.replaceChildren(...[songBox()].filter(Boolean));
  const w = PICK_WORDS[p.mode];
  D.next.disabled = !p.sel.length || p.busy;
  D.next.textContent = p.busy ? 'Building\u2026' : p.sel.length ? `${w.button} (${p.sel.length})` : 'Select at least one clip';
  D.autoBtn.classList.toggle('hidden', p.mode !== 'new');
  D.autoBtn.disabled = !p.sel.length || p.busy;
}

function paintPicker(focusFile = null) {
  if (!S.picker) return;
  const focused = focusFile || document.activeElement?.closest?.('.st-card')?.dataset.file || null;
  paintFilters();
  paintResults();
  paintTray();
  if (focused) D.pkList.querySelector(`.st-card[data-file="${CSS.escape(focused)}"]`)?.focus({ preventScroll: true });
}

// Tray items: a drag beyond 4 px reorders, the others sliding aside and renumbering as it goes;
// the selection is written once, on release. Delete or Backspace removes the focused one, Alt or
// Shift with an arrow moves it.
function wireTrayItem(it, file) {
  it.addEventListener('keydown', (e) => {
    const p = S.picker;
    const at = p.sel.indexOf(file);
    if (e.key === 'Delete' || e.key === 'Backspace') {
      e.preventDefault();
      e.stopPropagation();
      p.sel = p.sel.filter((f) => f !== file);
      paintPicker();
      const next = D.trayList.children[Math.min(at, p.sel.length - 1)];
      next?.focus();
    } else if ((e.altKey || e.shiftKey) && (e.key === 'ArrowLeft' || e.key === 'ArrowRight' || e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
      e.preventDefault();
      e.stopPropagation();
      const step = e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? -1 : 1;
      p.sel = moveSel(p.sel, at, at + step);
      paintPicker();
      D.trayList.querySelector(`[data-file="${CSS.escape(file)}"]`)?.focus();
    }
  });
  it.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const items = [...D.trayList.children];
    const from = items.indexOf(it);
    const x0 = e.clientX;
    const centers = items.map((x) => {
      const r = x.getBoundingClientRect();
      return r.left + r.width / 2;
    });
    const width = it.getBoundingClientRect().width + 8;
    let dragging = false;
    let to = from;
    const move = (ev) => {
      const dx = ev.clientX - x0;
      if (!dragging && Math.abs(dx) <= 4) return;
      if (!dragging) {
        dragging = true;
        try {
          it.setPointerCapture(ev.pointerId);
        } catch {
          // The window-level listeners follow the pointer anyway.
        }
        it.classList.add('lift');
      }
      const x = centers[from] + dx;
      to = centers.filter((c, i) => i !== from && c < x).length;
      it.style.setProperty('--dx', `${dx}px`);
      const order = moveSel(items.map((_, i) => i), from, to);
      items.forEach((other, i) => {
        const place = order.indexOf(i);
        other.querySelector('.st-pos').textContent = String(place + 1);
        if (other === it) return;
        other.style.setProperty('--dx', `${(place - i) * width}px`);
      });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      if (!dragging) return;
      for (const other of items) other.style.removeProperty('--dx');
      it.classList.remove('lift');
      if (to !== from) S.picker.sel = moveSel(S.picker.sel, from, to);
      paintPicker();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  });
}

async function pickerNext() {
  const p = S.picker;
  if (!p.sel.length || p.busy) return;
  if (p.mode === 'montage') {
    openStyleDialog();
    return;
  }
  p.busy = true;
  paintTray();
  const files = p.sel.slice();
  const lengths = await lengthsOf(files);
  if (p.mode === 'add') {
    const items = files.map((f, i) => newItem(f, lengths[i]));
    S.view = 'home';
    D.picker.classList.add('hidden');
    p.busy = false;
    p.onAdd?.(items);
    return;
  }
  const project = newProject({ clips: files.map((f) => S.byName.get(f)), lengths, music: p.music, now: Date.now() });
  let stored;
  try {
    stored = await deps.invoke('studio_project_save', { project });
  } catch (err) {
    p.busy = false;
    paintTray();
    notice(errorText(err));
    return;
  }
  p.busy = false;
  S.montage = null;
  openInWorkspace(stored && typeof stored === 'object' && stored.id ? stored : project);
}

// The arrow keys, Home and End walk the picker's cards; up and down go to the nearest card of the
// row above or below.
function walkCards(e) {
  const cards = [...D.pkList.querySelectorAll('.st-card')];
  if (!cards.length) return false;
  const at = cards.indexOf(document.activeElement);
  let next = null;
  if (e.key === 'Home') next = cards[0];
  else if (e.key === 'End') next = cards[cards.length - 1];
  else if (at < 0) next = cards[0];
  else if (e.key === 'ArrowRight') next = cards[Math.min(cards.length - 1, at + 1)];
  else if (e.key === 'ArrowLeft') next = cards[Math.max(0, at - 1)];
  else {
    const r = cards[at].getBoundingClientRect();
    const down = e.key === 'ArrowDown';
    let best = null;
    let bestScore = Infinity;
    for (const c of cards) {
      const q = c.getBoundingClientRect();
      const dy = down ? q.top - r.bottom : r.top - q.bottom;
      if (dy < -1) continue;
      const score = dy * 1000 + Math.abs(q.left + q.width / 2 - (r.left + r.width / 2));
      if (score < bestScore) {
        bestScore = score;
        best = c;
      }
    }
    next = best;
  }
  if (!next) return false;
  next.focus();
  next.scrollIntoView({ block: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
  return true;
}

let hovered = null;

function pickerKeys(e) {
  if (S.view !== 'picker' || !tabShown() || D.picker.classList.contains('hidden')) return;
  if (S.quick || document.querySelector('.st-modal:not(.hidden)')) return;
  const t = e.target;
  const typing = t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA');
  if (e.key === 'Escape') {
    if (typing && t.value) return;
    e.preventDefault();
    leavePicker();
    return;
  }
  if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
  if (t?.closest?.('.st-tray')) return;
  if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(e.key)) {
    if (walkCards(e)) e.preventDefault();
  } else if (e.key === ' ' && hovered?.isConnected && !t?.closest?.('button:not(.st-card)')) {
    e.preventDefault();
    openQuick(S.byName.get(hovered.dataset.file));
  } else if ((e.key === 'p' || e.key === 'P') && t?.classList?.contains('st-card')) {
    e.preventDefault();
    openQuick(S.byName.get(t.dataset.file));
  }
}

// ---- the quick player ---------------------------------------------------------------------------

function openQuick(c) {
  if (!c) return;
  S.quick = c;
  D.qkTitle.textContent = momentLabel(c);
  D.qkMeta.textContent = [mapNameOf(c), agentNameOf(c), fmtDur(c.duration_ms)].filter(Boolean).join(' \u00b7 ');
  D.qkVideo.src = clipSrc(c);
  D.qkVideo.play().catch(() => {});
  paintQuickButton();
  D.quick.classList.remove('hidden');
  D.qkBtn.focus();
}

function paintQuickButton() {
  const c = S.quick;
  if (!c) return;
  if (S.view === 'picker' && S.picker) {
    const at = S.picker.sel.indexOf(nameOf(c));
    D.qkBtn.textContent = at >= 0 ? `Selected \u00b7 ${at + 1}` : 'Select';
  } else {
    D.qkBtn.textContent = 'Start a project with it';
  }
}

function closeQuick() {
  if (!S.quick) return;
  S.quick = null;
  D.qkVideo.pause();
  D.qkVideo.removeAttribute('src');
  D.qkVideo.load();
  D.quick.classList.add('hidden');
}

// ---- the music dialog over the picker ------------------------------------------------------------

function openMusic() {
  const p = S.picker;
  if (!p) return;
  S.music.where = 'modal';
  D.musicModal.classList.remove('hidden');
  musicBrowser().mount(D.musicHost, {
    words: { add: 'Use', replace: 'Use instead' },
    nowLabel: 'For your new video',
    current: p.music?.trackId || null,
    onPick: (music) => {
      p.music = music;
      closeMusic();
      paintTray();
      if (D.styleModal && !D.styleModal.classList.contains('hidden')) paintStyleDialog();
    },
    onRemove: () => {
      p.music = null;
      musicBrowser().refresh({ current: null });
      paintTray();
      if (!D.styleModal.classList.contains('hidden')) paintStyleDialog();
    },
    onClose: closeMusic,
    onPreview: () => D.qkVideo.pause(),
  });
  musicBrowser().focusSearch();
}

function closeMusic() {
  if (S.music.where !== 'modal') return;
  musicBrowser().stopPreview();
  S.music.where = null;
  D.musicModal.classList.add('hidden');
}

// ---- Auto Montage ---------------------------------------------------------------------------------

const dlg = { style: 'tight', files: [], songState: '', songError: '', error: '' };

function openStyleDialog() {
  dlg.style = readStyle(storage());
  dlg.files = S.picker.sel.slice();
  dlg.songState = '';
  dlg.songError = '';
  dlg.error = '';
  paintStyleDialog();
  D.styleModal.classList.remove('hidden');
  D.styleModal.querySelector('.st-style.on')?.focus();
}

function closeStyleDialog() {
  D.styleModal.classList.add('hidden');
}

function paintStyleDialog() {
  const m = S.picker?.music || null;
  D.stTitle.textContent = `Auto Montage \u00b7 ${clipsWord(dlg.files.length)}`;
  const noKills = dlg.files.filter((f) => {
    const k = S.byName.get(f)?.kills;
    return !Array.isArray(k) || !k.length;
  }).length;
  D.stKills.textContent = noKillsLine(noKills);
  D.stKills.classList.toggle('hidden', !noKills);
  for (const b of D.stStyles.children) {
    const on = b.dataset.style === dlg.style;
    b.classList.toggle('on', on);
    b.setAttribute('aria-checked', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
  const velocity = dlg.style === 'velocity';
  D.stSong.classList.toggle('hidden', !velocity);
  if (velocity) {
    let title;
    let line;
    if (dlg.songState) {
      title = dlg.songState;
      line = '';
    } else if (m) {
      title = typeof m.title === 'string' && m.title ? m.title : (typeof m.name === 'string' ? m.name : 'Your song');
      line = songLine(m);
    } else {
      title = 'Pick a song';
      line = 'A velocity edit is cut to the beat of the song you pick.';
    }
    D.stSongT.textContent = title;
    D.stSongX.textContent = line;
    D.stSongErr.textContent = dlg.songError;
    D.stSongErr.classList.toggle('hidden', !dlg.songError);
  }
  const busy = S.picker?.busy;
  const needSong = velocity && !m;
  D.stBuild.disabled = needSong || busy || !!dlg.songState;
  D.stBuild.textContent = busy ? 'Building\u2026' : needSong ? 'Pick a song first' : 'Build montage';
  D.stErr.textContent = dlg.error;
  D.stErr.classList.toggle('hidden', !dlg.error);
}

async function useOwnFile(file) {
  dlg.songError = songFileError(file.name, file.size) || '';
  if (dlg.songError) {
    paintStyleDialog();
    return;
  }
  dlg.songState = 'Finding the beat\u2026';
  paintStyleDialog();
  try {
    const reply = await deps.invokeFile('studio_import_audio', { name: file.name }, 'base64', file);
    S.picker.music = importedSong(reply, file.name);
  } catch (err) {
    dlg.songError = `Couldn't use that file: ${errorText(err)}`;
  }
  dlg.songState = '';
  paintStyleDialog();
  paintTray();
}

// Builds a montage: from the picker, or again for the project on show (`project`).
async function buildMontage(style, project = null) {
  const files = project ? S.montage.files : dlg.files;
  const args = montageArgs({ files, style, project, music: S.picker?.music ?? null });
  let built;
  try {
    built = await deps.invoke('studio_auto_montage', args);
    if (!built || typeof built !== 'object' || typeof built.id !== 'string' || !built.id) {
      throw 'Auto Montage did not return a project.';
    }
  } catch (err) {
    const e = String(errorText(err));
    return { error: e.startsWith('Auto Montage did not') ? e : `Auto Montage couldn't build that: ${e}` };
  }
  try {
    storage()?.setItem(STYLE_KEY, style);
  } catch {
    // The style is only a preference.
  }
  if (project && built.id !== project.id) {
    try {
      await deps.invoke('studio_project_delete', { id: project.id });
    } catch {
      // The rebuilt project stands on its own; the old one only stays listed.
    }
  }
  return { project: built };
}

async function confirmStyle() {
  const p = S.picker;
  if (!p || p.busy || D.stBuild.disabled) return;
  p.busy = true;
  dlg.error = '';
  paintStyleDialog();
  paintTray();
  const r = await buildMontage(dlg.style);
  p.busy = false;
  if (r.error) {
    dlg.error = r.error;
    paintStyleDialog();
    paintTray();
    return;
  }
  closeStyleDialog();
  showMontage(r.project, dlg.files.slice(), null, dlg.style);
}

// Opens a project Auto Montage built, with its banner. `text` replaces the banner's sentence.
export function showMontage(project, files, text = null, style = null) {
  S.montage = { files, id: project.id, style: projectStyle(project, style || readStyle(storage())), banner: null };
  const banner = montageBanner(project, text);
  S.montage.banner = banner;
  replacing = true;
  try {
    openInWorkspace(project, banner);
  } finally {
    replacing = false;
  }
}

function montageBanner(project, text) {
  const style = S.montage.style;
  const box = h('div', 'st-banner');
  box.id = 'st-banner';
  box.setAttribute('role', 'status');
  const words = h('span', 'st-banner-t', text || bannerText(project, style));
  const err = h('span', 'st-banner-err hidden');
  const switcher = h('div', 'st-banner-styles');
  switcher.setAttribute('role', 'group');
  const regen = button('btn sm', 'Regenerate');
  const keep = button('btn sm ghost', 'Keep editing');
  const buttons = [regen, keep];
  for (const s of STYLES) {
    const b = button('chip', STYLE_NAME[s]);
    b.dataset.style = s;
    b.setAttribute('aria-pressed', s === style ? 'true' : 'false');
    b.addEventListener('click', () => rebuild(s, false));
    switcher.append(b);
    buttons.push(b);
  }
  const rebuild = async (s, regenerate) => {
    if (!S.montage) return;
    for (const b of buttons) b.disabled = true;
    if (regenerate) regen.textContent = 'Building\u2026';
    let current = project;
    try {
      current = await deps.invoke('studio_project_get', { id: S.montage.id });
    } catch {
      current = project;
    }
    const r = await buildMontage(s, current);
    if (r.error) {
      for (const b of buttons) b.disabled = false;
      regen.textContent = 'Regenerate';
      err.textContent = r.error;
      err.classList.remove('hidden');
      return;
    }
    showMontage(r.project, S.montage.files, null, s);
  };
  regen.addEventListener('click', () => rebuild(projectStyle(project, S.montage.style), true));
  // The workspace's banner row goes with it, leaving the stage its room.
  keep.addEventListener('click', () => {
    box.classList.add('hidden');
    box.parentElement?.classList.add('hidden');
  });
  box.append(words, switcher, regen, keep, err);
  return box;
}

// From Live Match: the picker in "montage" mode with the match's clips chosen.
export async function openMontage(files) {
  // The picker opens under the workspace's layer: the open project is saved and closed first.
  if (S.workspace && !(await closeWorkspace())) return;
  deps.go?.('studio');
  await openPicker('montage', { sel: (Array.isArray(files) ? files : []).map((f) => clipName(f)) });
}

// ---- entry points -------------------------------------------------------------------------------

export async function enterStudio() {
  if (S.workspace) return;
  if (S.view === 'picker') {
    await loadLibrary();
    paintPicker();
    return;
  }
  await showHome();
}

// Another tab was chosen.
export function leaveStudio() {
  closeMenus();
}

export async function libraryChanged() {
  if (!tabShown()) return;
  const before = S.sig;
  await loadLibrary();
  if (S.sig === before) return;
  if (S.view === 'picker' && S.picker) {
    S.picker.sel = S.picker.sel.filter((f) => S.byName.has(f));
    paintPicker();
  } else if (!D.home.classList.contains('hidden')) {
    paintHome();
  }
}

function build() {
  const pane = $('pane-studio');
  const home = h('div', 'page st-home');
  const note = h('div', 'callout hidden');
  note.setAttribute('role', 'alert');
  note.id = 'st-note';

  // The picker: its head, filters, results and tray.
  const back = button('btn sm ghost', '\u2039 Back', leavePicker);
  const pkTitle = h('h1', '');
  const pkSub = h('p', 'st-sub');
  const search = h('input', 'st-search');
  search.type = 'search';
  search.placeholder = 'Search clips, maps, agents or r14';
  search.setAttribute('aria-label', 'Search clips');
  let searchTimer = 0;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      if (!S.picker) return;
      S.picker.filters.q = search.value;
      paintResults();
    }, 120);
  });
  const select = (label, key) => {
    const s = h('select', 'st-select');
    s.setAttribute('aria-label', label);
    s.addEventListener('change', () => {
      S.picker.filters[key] = s.value;
      paintResults();
    });
    return s;
  };
  const toggle = (label, key) => {
    const b = button('chip', label);
    b.addEventListener('click', () => {
      S.picker.filters[key] = !S.picker.filters[key];
      paintPicker();
    });
    return b;
  };
  const event = select('Event', 'event');
  const map = select('Map', 'map');
  const agent = select('Agent', 'agent');
  const kept = toggle('Kept only', 'kept');
  const fav = toggle('Favorites', 'fav');
  const pkCount = h('span', 'st-count');
  const pkList = h('div', 'st-results');
  pkList.addEventListener('pointerover', (e) => {
    hovered = e.target.closest('.st-card');
  });
  pkList.addEventListener('pointerleave', () => {
    hovered = null;
  });
  const pkBody = h('div', 'st-pk-body', h('div', 'st-filters', search, event, map, agent, kept, fav, pkCount), pkList);
  const trayList = h('div', 'st-tray-list');
  const trayLine = h('div', 'st-tray-line');
  const traySong = h('div', 'st-tray-song');
  const next = button('btn primary st-next', '', pickerNext);
  const autoBtn = button('btn st-auto-btn', 'Auto Montage');
  autoBtn.addEventListener('click', () => {
    if (S.picker?.sel.length) openStyleDialog();
  });
  const tray = h('div', 'st-tray', traySong, h('div', 'st-tray-mid', trayLine, trayList), h('div', 'st-tray-acts', autoBtn, next));
  const picker = h('div', 'page st-picker hidden', h('div', 'st-pk-head', back, h('div', '', pkTitle, pkSub)), pkBody, tray);

  // The quick player.
  const qkTitle = h('div', 'cl-title');
  const qkMeta = h('div', 'cl-meta');
  const qkVideo = h('video', 'cc-video');
  qkVideo.playsInline = true;
  const qkBtn = button('btn primary sm', '');
  qkBtn.addEventListener('click', () => {
    const c = S.quick;
    if (!c) return;
    if (S.view === 'picker' && S.picker) {
      S.picker.sel = toggleSel(S.picker.sel, nameOf(c));
      paintPicker();
      paintQuickButton();
    } else {
      closeQuick();
      openPicker('new', { sel: [nameOf(c)] });
    }
  });
  const qkClose = button('btn sm ghost', 'Close', closeQuick);
  const quick = h('div', 'cl-modal st-modal st-quick hidden',
    h('div', 'cl-box cl-wide', h('div', 'cl-head', h('div', '', qkTitle, qkMeta), qkClose), qkVideo, h('div', 'cl-acts', qkBtn)));
  quick.setAttribute('role', 'dialog');
  quick.setAttribute('aria-modal', 'true');
  quick.addEventListener('keydown', (e) => {
    if (e.key === ' ' || e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeQuick();
    }
  });

  // The music browser's dialog over the picker.
  const musicHost = h('div', 'st-music-host');
  const musicModal = h('div', 'cl-modal st-modal st-music hidden', h('div', 'cl-box cl-wide', musicHost));
  musicModal.setAttribute('role', 'dialog');
  musicModal.setAttribute('aria-label', 'Music');
  musicModal.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.defaultPrevented) {
      e.stopPropagation();
      closeMusic();
    }
  });

  // The Auto Montage style dialog.
  const stTitle = h('div', 'cl-title');
  const stKills = h('p', 'st-sub hidden');
  const stStyles = h('div', 'st-styles');
  stStyles.setAttribute('role', 'radiogroup');
  const STYLE_WORDS = {
    tight: 'Kill, cut, next kill. Short and fast.',
    standard: 'Ordered by match, trimmed to the kills.',
    velocity: 'Every headshot on a beat, with speed ramps.',
  };
  for (const s of STYLES) {
    const b = button('st-style', '');
    b.append(h('b', '', STYLE_NAME[s]), h('span', '', STYLE_WORDS[s]));
    b.dataset.style = s;
    b.setAttribute('role', 'radio');
    b.addEventListener('click', () => {
      dlg.style = s;
      paintStyleDialog();
    });
    b.addEventListener('dblclick', () => {
      dlg.style = s;
      paintStyleDialog();
      confirmStyle();
    });
    stStyles.append(b);
  }
  const stSongT = h('b', '');
  const stSongX = h('span', '');
  const stSongErr = h('span', 'st-err hidden');
  const browse = button('btn sm', 'Browse music', openMusic);
  const fileIn = h('input', 'hidden');
  fileIn.type = 'file';
  fileIn.accept = '.mp3,.m4a,.wav,.ogg,audio/*';
  fileIn.addEventListener('change', () => {
    const f = fileIn.files?.[0];
    fileIn.value = '';
    if (f) useOwnFile(f);
  });
  const ownBtn = button('btn sm ghost', 'Use my own file', () => fileIn.click());
  const stSong = h('div', 'st-velsong hidden', h('div', 'st-velsong-t', stSongT, stSongX, stSongErr), h('div', 'cl-acts', browse, ownBtn, fileIn));
  const stErr = h('p', 'st-err hidden');
  const stBuild = button('btn primary', '', confirmStyle);
  const stCancel = button('btn ghost', 'Cancel', closeStyleDialog);
  const styleModal = h('div', 'cl-modal st-modal st-stylebox hidden',
    h('div', 'cl-box', h('div', 'cl-head', stTitle), stKills, stStyles, stSong, stErr, h('div', 'cl-acts', h('span', 'cl-spacer'), stCancel, stBuild)));
  styleModal.setAttribute('role', 'dialog');
  styleModal.setAttribute('aria-modal', 'true');
  styleModal.addEventListener('keydown', (e) => {
    if (!musicModal.classList.contains('hidden')) return;
    if (e.target.tagName === 'INPUT') return;
    const at = STYLES.indexOf(dlg.style);
    if (['ArrowDown', 'ArrowRight', 'ArrowUp', 'ArrowLeft'].includes(e.key)) {
      e.preventDefault();
      const step = e.key === 'ArrowDown' || e.key === 'ArrowRight' ? 1 : -1;
      dlg.style = STYLES[(at + step + STYLES.length) % STYLES.length];
      paintStyleDialog();
      stStyles.querySelector('.st-style.on')?.focus();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      confirmStyle();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeStyleDialog();
    }
  });

  pane.replaceChildren(note, home, picker, quick, styleModal, musicModal);
  D = {
    note, home, picker, pkTitle, pkSub, search, event, map, agent, kept, fav, pkCount, pkList, pkBody, trayList,
    trayLine, traySong, next, autoBtn, quick, qkTitle, qkMeta, qkVideo, qkBtn, musicHost, musicModal, styleModal,
    stTitle, stKills, stStyles, stSong, stSongT, stSongX, stSongErr, stErr, stBuild,
  };
}

export function initStudio(d) {
  deps = d;
  build();
  setMusicBrowser(createMusicBrowser({ invoke: deps.invoke }));
  const browser = musicBrowser();
  document.addEventListener('keydown', pickerKeys);
  document.addEventListener('pointerdown', () => { pressing = true; }, true);
  for (const type of ['pointerup', 'pointercancel']) document.addEventListener(type, () => { pressing = false; }, true);
  // A hidden window plays nothing: the page's own visibility, or the shell's word for its window.
  const quiet = () => {
    browser.stopPreview();
    D.qkVideo.pause();
  };
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') quiet();
  });
  deps.listen?.('window-visibility', (e) => {
    if (e?.payload && e.payload.visible === false) quiet();
  });
  // A change the last page kept when it ended is stored before the projects are listed again.
  storePending().then((text) => {
    if (!text) return;
    if (tabShown() && S.view === 'home') showHome();
    deps.say?.(text);
  });
  deps.listen?.('studio-music-progress', (e) => {
    const p = e?.payload;
    if (p && typeof p.trackId === 'string') S.music.download = { trackId: p.trackId, pct: p.pct };
    browser.onProgress(e);
  });
}

// The workspace opens these screens of the tab.
Object.assign(studioScreens, { openPicker, showMontage, libraryChanged });
