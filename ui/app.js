// The main window's script: the frame, the two asks, the status surfaces, Settings and the log
// viewer, and the poll that pulls the program's state while the window is shown: whenever the
// program says it changed, and on a slow round of the page's own. The page never decides facts
// itself: it shows what the program answers.
//
// A paint runs on every poll, so every write below skips an unchanged value; lists and the
// callout compare a key of their content and rebuild only when it changed. Texts that come from
// outside (names, service sentences, log lines) are only ever set as text, never as markup.
import './bridge.js';
import { health, syncedWords } from './health.js';
import { collapse, visibleEntries, repeatWords, rangeWords, copyText } from './log-lines.js';
import { ago, liveState, gameWords, newLogLines, isUpdateLine } from './frame-model.js';
import { mapByAny, queueName, shownValue, localMediaUrl, thumbnailUrl } from './library.js';
import {
  $, setText, setCls, show, setAttr, paintCallout, setImg, reducedMotion, setSwitch, changeAsked, changeMark, popover,
  keysActOnce,
} from './dom.js';
import { paintDashboard, initDashboard } from './dashboard.js';
import { initCoach, refresh as refreshCoach } from './coach.js';
import { initLive, paintLive, paintRecording, setLibrary, tickClock, clockRunning } from './live.js';
import { whileShown, onlyShown, beat, everySecond, wakeSecond } from './shown.js';
import { initHistory, paintHistory, setReplayFiles } from './history.js';
import { initEditor, unsavedEditLost, lostEditNoteSeen } from './editor.js';
import {
  initClips, loadClips, enterClips, setPosting, posting, logCue, openPreview, openComposer, openPost, openEditorOn,
  clipMenu, stageWords, seedCaption,
} from './clips.js';
import { initPanel, paintPanel, paintEncoder, paintAudio } from './clip-panel.js';
import { initFocus, loadFocus, paintFocus, wireFocusSetting } from './focus.js';
import { initFilm, enterFilm, leaveFilm, paintFilmSettings, filmState, loadList as loadFilm } from './film.js';
import { reviewState } from './film-review.js';
import {
  initStudio, enterStudio, leaveStudio, libraryChanged as studioLibraryChanged, openMontage, studioState,
} from './studio.js';

const shell = window.__BRENX__;
const invoke = shell.core.invoke;


// ---- script state ---------------------------------------------------------------------------

let lastSnapshot = null;
let updateDismissed = false;
let lastLogTail;
let signingIn = false;
// The sign-in form's own sentence from its last submit (the program's refusal), kept over the
// snapshot's error until the next submit or an edit: a refusal that the program does not keep
// (empty fields) must not be wiped, nor replaced by an older error, by the next paint.
let formSentence = null;
let lastCapture = null;
let replayIds = new Set();
let lastSyncSeen;

const PANES = ['dashboard', 'live', 'history', 'clips', 'studio', 'film', 'settings'];
// How long the note of an edit lost to a reload stands before it counts as seen.
const LOST_EDIT_NOTE_SEEN_MS = 5000;

// ---- the shared small pieces ------------------------------------------------------------------

// Writes the text with the clipboard API, else through a selected text area and the copy
// command. "Copied" only when one of them really copied; otherwise the user is asked to copy it
// by hand, with the text selected where it is shown.
async function copyToClipboard(btn, text, selectable) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch {
    const ta = document.createElement('textarea');
    ta.readOnly = true;
    ta.value = text;
    ta.className = 'sr-only';
    document.body.append(ta);
    ta.select();
    try {
      ok = document.execCommand('copy') === true;
    } catch {
      ok = false;
    }
    ta.remove();
  }
  if (!ok && selectable) {
    const range = document.createRange();
    range.selectNodeContents(selectable);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  if (btn.dataset.label === undefined) btn.dataset.label = btn.textContent;
  btn.textContent = ok ? 'Copied' : 'Select and copy it';
  clearTimeout(btn.copyTimer);
  btn.copyTimer = setTimeout(() => {
    btn.textContent = btn.dataset.label;
  }, 1500);
}

// ---- navigation ---------------------------------------------------------------------------------

function go(target) {
  let [pane, section] = String(target || '').split('#');
  if (pane === 'sync') {
    pane = 'settings';
    section = 'sync';
  }
  if (!PANES.includes(pane)) return;
  const changed = !$(`pane-${pane}`).classList.contains('on');
  for (const b of document.querySelectorAll('#nav .nav-btn')) {
    const on = b.dataset.pane === pane;
    setCls(b, 'on', on);
    setAttr(b, 'aria-current', on ? 'page' : null);
  }
  for (const p of PANES) setCls(`pane-${p}`, 'on', p === pane);
  const panes = $('panes');
  if (pane === 'settings' && section) {
    requestAnimationFrame(() => showSection(section, true));
  } else if (pane === 'settings') {
    panes.scrollTop = 0;
    trackSection();
  } else if (changed) {
    panes.scrollTop = 0;
  }
  if (pane === 'clips') {
    enterClips();
    askCapture();
  }
  if (pane === 'studio') enterStudio();
  else leaveStudio();
  if (pane === 'film') enterFilm();
  else leaveFilm();
  if (pane === 'settings') paintFilmSettings();
}

// ---- Settings: section list and tracker ---------------------------------------------------------

let trackHeldUntil = 0;

function sectionEls() {
  return [...document.querySelectorAll('#pane-settings .set-sec')].filter((s) => s.offsetParent !== null);
}

function markSection(name) {
  for (const a of document.querySelectorAll('#set-nav .set-link')) {
    const on = a.dataset.sec === name;
    setCls(a, 'on', on);
    setAttr(a, 'aria-current', on ? 'true' : null);
  }
}

function showSection(name, instant = false) {
  const sec = $(`set-${name}`);
  if (!sec) return;
  if (name === 'advanced' && !$('set-adv').open) $('set-adv').open = true;
  const panes = $('panes');
  const page = document.querySelector('#pane-settings .settings');
  const offset = (r) => r.getBoundingClientRect().top - panes.getBoundingClientRect().top + panes.scrollTop;
  const top = Math.max(0, offset(sec) - offset(page));
  markSection(name);
  trackHeldUntil = performance.now() + 700;
  panes.scrollTo({ top, behavior: instant || reducedMotion() ? 'auto' : 'smooth' });
}

function trackSection() {
  if (!$('pane-settings').classList.contains('on') || performance.now() < trackHeldUntil) return;
  const panes = $('panes');
  const line = panes.getBoundingClientRect().top + 72;
  const secs = sectionEls();
  let current = 'account';
  for (const s of secs) if (s.getBoundingClientRect().top <= line) current = s.id.slice(4);
  if (secs.length && panes.scrollHeight - panes.scrollTop - panes.clientHeight <= 4) {
    current = secs[secs.length - 1].id.slice(4);
  }
  markSection(current);
}

// ---- status surfaces ----------------------------------------------------------------------------

function retrySync(btn) {
  btn.disabled = true;
  btn.textContent = 'Retrying\u2026';
  invoke('sync_now').catch(() => {});
  setTimeout(() => {
    btn.disabled = false;
    btn.textContent = 'Retry now';
    poll();
  }, 1500);
}

function healthCallout(h) {
  if (!h.attention && h.id !== 'blocked') return null;
  const actions = [];
  if (h.action === 'retry') actions.push({ label: 'Retry now', onClick: retrySync });
  else if (h.action === 'account') actions.push({ label: 'Go to Account', onClick: () => go('settings#account') });
  return { tone: h.tone === 'warn' ? 'warn' : 'error', title: h.title, text: h.detail, actions };
}

function paintHealth(s, h, now) {
  const conn = $('conn');
  setAttr(conn, 'data-tone', h.tone);
  setText('conn-label', h.label);
  setAttr('conn-btn', 'title', `${h.label}: details`);
  setText('pill-text', h.title);
  const sub = h.id === 'connected' ? '' : h.detail;
  setText('pill-sub', sub);
  show('pill-sub', !!sub);
  setText('strip-game', gameWords(s));
  setText('strip-sync', s.last_sync ? ago(s.last_sync, now) : 'Never');
  show('conn-retry', h.action === 'retry');

  for (const id of ['nav-settings-dot', 'set-nav-sync-dot']) {
    show(id, h.attention);
    setCls(id, 'bad', h.tone === 'bad');
  }
  show('nav-settings-attn', h.attention);

  const loud = h.attention || h.id === 'blocked';
  let tone = 'idle';
  if (loud) tone = h.tone;
  else if (h.id === 'syncing') tone = 'busy';
  else if (h.id === 'connected') tone = 'ok';
  setAttr('set-health', 'data-tone', tone);
  let title = syncedWords(s.last_sync, now);
  if (h.id === 'syncing') title = 'Syncing now';
  else if (h.id === 'starting') title = 'Starting\u2026';
  setText('set-health-t', title);
  let line = h.detail;
  if (h.id === 'waiting') line = 'Sync runs while the Riot Client is open. Start it whenever you like.';
  else if (h.id === 'signin') line = 'Sign in to sync.';
  else if (loud) line = '';
  setText('set-health-d', line);
  show('set-health-d', !!line);

  const c = healthCallout(h);
  paintCallout($('set-sync-callout'), c);
  show('set-sync-callout-wrap', !!c);
  show('btn-sync-2', !(c && h.action === 'retry'));
}

function firstLetter(text) {
  const t = typeof text === 'string' ? text.trim() : '';
  return t ? [...t][0].toUpperCase() : '';
}

function paintAvatar(img, placeholder, url, letter) {
  setText(placeholder, letter);
  setImg(img, url, (shown) => show(placeholder, !shown));
}

function paintAccount(s) {
  const acc = s.account && typeof s.account === 'object' ? s.account : {};
  const prof = acc.profile && typeof acc.profile === 'object' ? acc.profile : {};
  const user = shownValue(prof.username) || shownValue(s.brenx_user) || null;
  const display = typeof prof.displayName === 'string' && prof.displayName.trim() ? prof.displayName : null;
  const name = display || user || 'Brenx';
  const handle = user ? `@${user}` : '';
  setText('p-name', name);
  setText('set-name', name);
  setText('p-handle', handle);
  setText('set-user', handle || 'Not signed in');
  setText('strip-user', handle || '\u2014');

  let url = typeof prof.avatarUrl === 'string' ? prof.avatarUrl : '';
  if (url.startsWith('/')) url = `${s.api || ''}${url}`;
  const letter = firstLetter(display) || firstLetter(user) || 'B';
  paintAvatar($('avatar'), $('avatar-ph'), url, letter);
  paintAvatar($('set-avatar'), $('set-avatar-ph'), url, letter);

  const riot = shownValue(s.riot_id) || shownValue(acc.link && acc.link.riotId) || null;
  setText('p-riot', riot || 'None yet');
  setText('set-riot', riot || 'Not linked yet \u2014 start VALORANT');
  setText('strip-riot', riot || '\u2014');

  let tone = 'wait';
  let words = 'Riot account not linked yet';
  if (s.status === 'blocked') {
    tone = 'bad';
    words = 'Playing on a different Riot account';
  } else if (acc.link) {
    tone = 'ok';
    words = 'Riot account linked';
  }
  for (const [box, text] of [['p-link', 'p-link-text'], ['set-link', 'set-link-text']]) {
    if ($(box).className !== `me-link ${tone}`) $(box).className = `me-link ${tone}`;
    setText(text, words);
  }
  for (const id of ['me-profile', 'btn-profile']) {
    setAttr(id, 'data-user', user);
    show(id, !!user);
  }
}

// ---- Settings -----------------------------------------------------------------------------------

const STAT_WHY = {
  'sync-stored': 'Appears once Brenx has answered for this account.',
  'sync-remaining': 'Counted on the next sync pass, while the Riot Client is open.',
  'sync-career': "Riot's count of your career games arrives with the first sync.",
};

// One formatter for the page's life: making one per call costs more than the rest of a paint.
const grouped = new Intl.NumberFormat();

function syncStat(id, value) {
  const known = typeof value === 'number' && Number.isFinite(value);
  setText(id, known ? grouped.format(value) : 'Not available yet');
  setCls(id, 'na', !known);
  setCls(id, 'mono', known);
  let tip = known ? null : STAT_WHY[id];
  if (known && id === 'sync-career') tip = "Riot's own count of your career games";
  setAttr(id, 'title', tip);
}

function paintSettings(s, live, now, mark) {
  setSwitch('auto-switch-2', s.auto_sync !== false, mark);
  setSwitch('autostart-switch', !!s.autostart, mark);
  setSwitch('replays-switch', s.auto_replays !== false, mark);
  setSwitch('overlay-switch', !!s.overlay, mark);
  setSwitch('popout-switch', !!s.popout_auto, mark);
  setSwitch('names-switch', !!s.hide_history_names, mark);
  show('overlay-fs-wrap', !!s.overlay && s.display_mode === 'fullscreen');

  syncStat('sync-stored', s.stored);
  syncStat('sync-remaining', s.remaining);
  syncStat('sync-career', s.career_games);
  setText('sync-last', s.last_sync ? ago(s.last_sync, now) : 'Never');
  setText('set-device', s.device_name || '\u2014');
  setText('set-api', s.api || '');

  const queue = queueName(s.game_queue);
  setText('diag-client', s.game_state ? s.game_state + (queue ? ` \u00b7 ${queue}` : '') : 'Nothing');
  let brenx = 'Nothing';
  if (live === 'ingame' || live === 'pregame') {
    const map = mapByAny(s.game_map);
    brenx = 'In a match' + (map ? ` \u00b7 ${map.name}` : '');
  } else if (s.game_state === 'queue') {
    brenx = 'In queue';
  } else if (s.game_state === 'menus') {
    brenx = 'In VALORANT';
  }
  setText('diag-brenx', brenx);
}

// ---- the log viewer -------------------------------------------------------------------------------

// `pinned`: the list was at its newest line when last scrolled, so new lines are followed.
// `jumping`: "Jump to latest" was clicked and the list has not reached the newest line yet.
const logView = { lines: [], key: null, errorsOnly: false, pinned: true, jumping: false, memo: new Map(), frame: 0 };

function atBottom(list, slack) {
  return list.scrollHeight - list.scrollTop - list.clientHeight <= slack;
}

function updateJump() {
  const list = $('log');
  show('log-jump', list.clientHeight > 0 && !atBottom(list, 2));
}

function logRow(entry) {
  const row = document.createElement('div');
  row.className = entry.error ? 'log-row err' : 'log-row';
  const t = document.createElement('span');
  t.className = 'log-t';
  t.textContent = entry.last || entry.first || '';
  const x = document.createElement('span');
  x.className = 'log-x';
  x.textContent = entry.text;
  row.append(t, x);
  const rep = repeatWords(entry);
  if (rep) {
    const badge = document.createElement('span');
    badge.className = 'log-rep';
    badge.textContent = rep;
    badge.title = rangeWords(entry);
    row.append(badge);
  }
  return row;
}

// The list is a rolling window: new lines arrive at the end, old ones leave at the top and a
// repeat only changes the last row. Rows whose entry is unchanged are kept, so a new line costs
// one row, not a rebuild of two hundred.
function rowKey(e) {
  return `${e.count}|${e.first}|${e.last}|${e.error ? 1 : 0}|${e.text}`;
}

function reconcileLog(list, noteText, shown) {
  const spare = new Map();
  for (const row of list.children) {
    if (!row.logKey) continue;
    if (!spare.has(row.logKey)) spare.set(row.logKey, []);
    spare.get(row.logKey).push(row);
  }
  const wanted = [];
  if (noteText) {
    const note = list.firstElementChild && list.firstElementChild.className === 'log-note'
      ? list.firstElementChild : document.createElement('div');
    note.className = 'log-note';
    if (note.textContent !== noteText) note.textContent = noteText;
    wanted.push(note);
  }
  for (const e of shown) {
    const key = rowKey(e);
    const reuse = spare.get(key);
    let row = reuse && reuse.shift();
    if (!row) {
      row = logRow(e);
      row.logKey = key;
    }
    wanted.push(row);
  }
  const keep = new Set(wanted);
  for (const child of [...list.children]) if (!keep.has(child)) child.remove();
  let cursor = list.firstElementChild;
  for (const row of wanted) {
    if (row === cursor) {
      cursor = cursor.nextElementSibling;
    } else {
      list.insertBefore(row, cursor);
    }
  }
}

function paintLog(lines, force) {
  logView.lines = lines;
  const key = JSON.stringify([lines.length, lines[lines.length - 1] ?? null, logView.errorsOnly]);
  if (!force && key === logView.key) return;
  const list = $('log');
  const forced = logView.key === null || force;
  logView.key = key;

  if (logView.memo.size > 2 * lines.length + 50) {
    const keep = new Set(lines);
    for (const line of logView.memo.keys()) if (!keep.has(line)) logView.memo.delete(line);
  }
  const entries = collapse(lines, logView.memo);
  const v = visibleEntries(entries, { errorsOnly: logView.errorsOnly, limit: 400 });
  let note = '';
  if (v.hidden) note = `${v.hidden} older ${v.hidden === 1 ? 'entry' : 'entries'} not shown. Copy log has every line.`;
  else if (!v.shown.length) note = logView.errorsOnly ? 'No errors this session.' : 'Nothing logged yet.';
  reconcileLog(list, note, v.shown);

  const errors = entries.reduce((n, e) => n + (e.error ? e.count : 0), 0);
  let count = `${lines.length} ${lines.length === 1 ? 'line' : 'lines'}`;
  if (errors) count += ` \u00b7 ${errors} ${errors === 1 ? 'error' : 'errors'}`;
  setText('log-count', count);
  // Scrolling needs the new layout: done in the next frame, where the page lays out anyway,
  // rather than forcing a layout in the middle of the paint.
  cancelAnimationFrame(logView.frame);
  logView.frame = requestAnimationFrame(() => {
    // Whether to follow is decided in the frame: a scroll away from the newest line that the user
    // made since the paint is handled before this callback and wins.
    const follow = forced || logView.pinned;
    if (follow) list.scrollTop = list.scrollHeight;
    logView.pinned = follow || atBottom(list, 24);
    updateJump();
  });
}

function paintLogCues(lines) {
  const { fresh, tail } = newLogLines(lines, lastLogTail);
  lastLogTail = tail;
  logCue(fresh);
  if (!updateDismissed && fresh.some(isUpdateLine)) show('update-banner', true);
  paintLog(lines, false);
}

// ---- the paint pass -------------------------------------------------------------------------------

// A paint may start or end a match clock, which the page's second then follows.
function paint(s) {
  paintState(s);
  wakeSecond();
}

function paintState(s) {
  const ask = s.ask;
  const signinWasUp = !$('view-signin').classList.contains('hidden');
  show('view-signin', ask === 'signin');
  show('view-optin', ask === 'optin');
  setAttr('root', 'inert', ask === 'signin' || ask === 'optin' ? '' : null);
  if (ask === 'optin') setText('optin-id', s.ask_meta || '');
  if (ask === 'signin') {
    // Only the error line: a form being typed into is never disturbed.
    const line = formSentence ?? shownValue(s.error);
    setText('signin-err', line);
    show('signin-err', !!line);
    if (!signinWasUp) $('ident').focus();
    return;
  }
  lastSnapshot = s;
  setPosting(s.posting);
  const now = Date.now();
  const h = health(s);
  const live = liveState(s, now, h);
  paintHealth(s, h, now);
  paintAccount(s);
  if (s.last_sync !== lastSyncSeen) {
    lastSyncSeen = s.last_sync;
    refreshCoach();
  }
  paintDashboard(s, h, now, { live, capture: lastCapture, healthCallout, retrySync });
  paintLive(s, live, h, healthCallout);
  paintFocus(live);
  paintRecording(lastCapture);
  paintHistory(s);
  // A snapshot from the poll paints the switches only as far as none was changed after it was asked.
  const mark = snapshotMarks.get(s);
  paintSettings(s, live, now, mark);
  paintAudio(s, mark);
  paintLogCues(Array.isArray(s.log) ? s.log : []);
}

// ---- the poll -------------------------------------------------------------------------------------

// Commands of later parts of the program may not be registered yet; the poll asks for them
// until the program says it does not know them, and then leaves them alone for this page's life.
const optional = new Map([['replays_on_disk', true], ['capture_status', true]]);
const UNKNOWN_COMMAND = /^Command \S+ not found$/;

// The last reply text of each command the poll asks: a reply that comes back as it was is told by
// its text, neither parsed nor painted again.
const polledText = new Map();

// The command's value, or undefined when it failed, is not known, or (with `onlyChanged`) came
// back as its last reply.
async function optionalCall(cmd, onlyChanged = false) {
  if (!optional.get(cmd)) return undefined;
  let reply;
  try {
    reply = await shell.core.invokeReply(cmd);
  } catch (e) {
    if (UNKNOWN_COMMAND.test(String(e))) optional.set(cmd, false);
    return undefined;
  }
  if (onlyChanged && polledText.get(cmd) === reply.text) return undefined;
  polledText.set(cmd, reply.text);
  return reply.value();
}

// The recorder's status can be slow to come (its first answer probes the encoders): the paint
// never waits for it, and one request at a time is enough.
let captureAsked = null;
let polledSnapshot;
// Each snapshot the poll brought, with the count of changes when it was asked for.
const snapshotMarks = new WeakMap();

function askCapture(onlyChanged = false) {
  if (!captureAsked) {
    captureAsked = optionalCall('capture_status', onlyChanged).then((cap) => {
      captureAsked = null;
      if (cap && typeof cap === 'object') {
        lastCapture = cap;
        paintRecording(cap);
        paintEncoder(cap);
      }
    });
  }
  return captureAsked;
}

async function poll() {
  // The three questions go together, so that the program and the page each wake once a poll.
  const replays = optionalCall('replays_on_disk', true);
  const capture = askCapture(true);
  const mark = changeMark();
  const snapshot = shell.core.invokeReply('snapshot');
  snapshot.catch(() => {});
  const ids = await replays;
  if (Array.isArray(ids)) {
    replayIds = new Set(ids.map((id) => String(id).toLowerCase()));
    setReplayFiles([...replayIds]);
  }
  let s;
  try {
    const reply = await snapshot;
    // The snapshot is painted every time, as its words follow the clock ("2 min ago").
    s = reply.text === polledText.get('snapshot') ? polledSnapshot : reply.value();
    polledText.set('snapshot', reply.text);
    polledSnapshot = s;
    if (s && typeof s === 'object') snapshotMarks.set(s, mark);
  } catch (e) {
    console.error('snapshot failed:', e);
    return;
  }
  if (s && typeof s === 'object') paint(s);
  await capture;
}

// ---- start ----------------------------------------------------------------------------------------

function wire() {
  document.addEventListener('click', (e) => {
    const goer = e.target.closest('[data-go]');
    if (goer) {
      e.preventDefault();
      go(goer.dataset.go);
      return;
    }
    const opener = e.target.closest('[data-open]');
    if (opener) {
      e.preventDefault();
      invoke('open_brenx', { path: opener.dataset.open }).catch(() => {});
    }
  });

  for (const b of document.querySelectorAll('#nav .nav-btn')) {
    b.addEventListener('click', (e) => {
      if (e.detail > 0) b.blur();
      go(b.dataset.pane);
    });
  }

  $('signin-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    if (signingIn) return;
    signingIn = true;
    formSentence = null;
    $('signin-go').disabled = true;
    try {
      await invoke('sign_in', { identifier: $('ident').value, password: $('pw').value });
      $('pw').value = '';
    } catch (err) {
      formSentence = String(err);
      setText('signin-err', formSentence);
      show('signin-err', true);
    } finally {
      signingIn = false;
      $('signin-go').disabled = false;
      poll();
    }
  });

  $('signin-form').addEventListener('input', () => {
    formSentence = null;
  });

  for (const [id, agreed] of [['optin-yes', true], ['optin-no', false]]) {
    $(id).addEventListener('click', () => {
      invoke('opt_in', { agreed }).catch(() => {}).then(poll);
    });
  }

  $('conn-retry').addEventListener('click', (e) => retrySync(e.currentTarget));
  for (const id of ['btn-sync', 'btn-sync-2']) {
    $(id).addEventListener('click', () => invoke('sync_now').catch(() => {}).then(poll));
  }
  for (const id of ['me-profile', 'btn-profile']) {
    $(id).addEventListener('click', (e) => {
      const user = e.currentTarget.dataset.user;
      if (user) invoke('open_brenx', { path: `/${user}` }).catch(() => {});
    });
  }
  for (const id of ['btn-out-menu', 'btn-out']) {
    $(id).addEventListener('click', () => invoke('sign_out').catch(() => {}));
  }

  $('update-restart').addEventListener('click', () => invoke('restart_app').catch(() => {}));
  $('update-dismiss').addEventListener('click', () => {
    updateDismissed = true;
    show('update-banner', false);
  });
  $('studio-note-dismiss').addEventListener('click', () => show('studio-note', false));
  $('reload-dismiss').addEventListener('click', () => {
    show('reload-note', false);
    lostEditNoteSeen();
  });

  for (const sw of document.querySelectorAll('.switch[data-cmd]')) {
    sw.addEventListener('click', () => {
      const cmd = sw.dataset.cmd;
      changeAsked(sw.id, invoke(cmd, { on: sw.classList.contains('off') }))
        .catch((err) => {
          if (cmd === 'set_autostart') console.error('set_autostart failed:', err);
        })
        .then(poll);
    });
  }

  $('overlay-reset').addEventListener('click', (e) => {
    const b = e.currentTarget;
    invoke('overlay_reset').then(() => {
      b.textContent = 'Cards reset';
      setTimeout(() => {
        b.textContent = 'Reset card positions';
      }, 2500);
    }, () => {});
  });
  $('popout-link').addEventListener('click', () => invoke('popout_open').catch(() => {}));
  $('btn-folder').addEventListener('click', () => invoke('open_data_dir').catch(() => {}));
  $('api-copy').addEventListener('click', (e) => copyToClipboard(e.currentTarget, $('set-api').textContent, $('set-api')));
  $('log-copy').addEventListener('click', (e) => copyToClipboard(e.currentTarget, copyText(logView.lines), $('log')));

  $('log-errors').addEventListener('click', (e) => {
    logView.errorsOnly = !logView.errorsOnly;
    setAttr(e.currentTarget, 'aria-pressed', logView.errorsOnly ? 'true' : 'false');
    paintLog(logView.lines, true);
  });
  $('log').addEventListener('scroll', () => {
    const list = $('log');
    // A list that is not drawn (the disclosure is closed) keeps following. While "Jump to latest"
    // glides down, the list stays pinned until it arrives.
    if (list.clientHeight > 0) {
      if (logView.jumping && !atBottom(list, 2)) logView.pinned = true;
      else logView.pinned = atBottom(list, 24);
      if (atBottom(list, 2)) logView.jumping = false;
    }
    updateJump();
  }, { passive: true });
  // The user's own scroll ends a jump still under way.
  for (const type of ['wheel', 'touchstart', 'keydown', 'pointerdown']) {
    $('log').addEventListener(type, () => { logView.jumping = false; }, { passive: true });
  }
  $('log-jump').addEventListener('click', () => {
    const list = $('log');
    // Pinned from the click: a line that comes while the list glides down is followed, where the
    // glide's end, fixed at the click, would leave it below.
    logView.jumping = true;
    logView.pinned = true;
    list.scrollTo({ top: list.scrollHeight, behavior: reducedMotion() ? 'auto' : 'smooth' });
  });
  $('set-adv').addEventListener('toggle', () => {
    if ($('set-adv').open) paintLog(logView.lines, true);
    else updateJump();
  });

  for (const a of document.querySelectorAll('#set-nav .set-link')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      showSection(a.dataset.sec);
    });
  }
  $('panes').addEventListener('scroll', trackSection, { passive: true });
}

function setUpPopovers() {
  popover($('conn-btn'), $('conn-pop'));
  popover($('me-btn'), $('me-pop'), true);
  for (const id of ['privacy-btn', 'rank-info', 'fm-info']) popover($(id), $(`${id}-pop`));
  const settingsPops = ['out-info', 'auto-info', 'autostart-info', 'replays-more', 'overlay-more',
    'popout-more', 'log-info', 'fs-how'];
  for (const id of settingsPops) popover($(id), $(`${id}-pop`));
}

keysActOnce();
wire();
setUpPopovers();
initHistory({ invoke, poll });
const repaint = () => {
  if (lastSnapshot) paint(lastSnapshot);
};
initDashboard({ invoke, go, repaint, poll });
initCoach(invoke, repaint);
// The editor is set up once here; the Clips tab and the tests open it on a clip.
initEditor({ invoke, mediaUrl: localMediaUrl, thumbnailUrl });
if (unsavedEditLost()) {
  show('reload-note', true);
  // Up this long, the note counts as seen even if it is left standing.
  setTimeout(lostEditNoteSeen, LOST_EDIT_NOTE_SEEN_MS);
}
initLive({
  invoke,
  clipActions: {
    posting,
    stageWords,
    preview: openPreview,
    post: (c) => openComposer(c),
    openPost,
    edit: openEditorOn,
    menu: (c) => clipMenu(c, loadClips, 'right'),
    reload: loadClips,
  },
  openMontage,
});
initPanel({ invoke, reload: loadClips });
initClips({
  invoke,
  listen: shell.event.listen,
  hooks: {
    paintPanel,
    libraryChanged: (lib) => {
      setLibrary(lib);
      studioLibraryChanged();
      if (lastSnapshot) paint(lastSnapshot);
    },
  },
});
initFilm({ invoke, invokeReply: shell.core.invokeReply, go, listen: shell.event.listen });
initStudio({
  invoke, invokeFile: shell.core.invokeFile, go, openPreview, openComposer, seedCaption, onLibraryChanged: loadClips, listen: shell.event.listen,
  say: (text) => {
    $('studio-note').querySelector('.ub-text').textContent = text;
    show('studio-note', true);
  },
});
everySecond(tickClock, clockRunning);
// The focus card: loaded when the window is shown, when the program says it changed and when the
// window gains focus.
initFocus(invoke);
wireFocusSetting();
beat('[data-tone="busy"] .dot, .lv-banner[data-tone="live"] .lv-dot, .pulse, .card-skel');
// The program looks every two seconds at what the poll and the focus card read, and tells the
// page what changed: an idle page makes no call at all, where a poll every two seconds woke the
// engine for the calls, the reply's strings, a paint pass and the collector after them. Shown,
// the page asks for everything at once (a hidden page lets the program's word be); then it only
// paints what it holds again every minute, which keeps the time words ("2 min ago") current.
const REPAINT_MS = 60000;
const POLLED = new Set(['snapshot', 'capture_status', 'replays_on_disk']);
shell.event.listen('state-changed', onlyShown((e) => {
  const commands = e.payload && Array.isArray(e.payload.commands) ? e.payload.commands : [];
  if (commands.some((c) => POLLED.has(c))) poll();
  if (commands.includes('focus_current')) loadFocus();
}));
const askAll = () => {
  poll();
  loadFocus();
};
// The last snapshot the poll brought, painted whatever it asks.
const paintHeld = () => {
  if (polledSnapshot && typeof polledSnapshot === 'object') paint(polledSnapshot);
};
// Once at load in any case, so a window shown later opens on current words.
if (!whileShown(paintHeld, REPAINT_MS, askAll)) askAll();

// For the page tests and the benchmark: the paint pass and the last state it painted.
window.__BRENX_PAGE__ = Object.freeze({
  paint,
  poll,
  loadClips,
  film: () => ({ ...filmState(), review: reviewState() }),
  studio: studioState,
  loadFilm,
  state: () => ({ lastSnapshot, lastCapture, replayIds: [...replayIds], optional: Object.fromEntries(optional) }),
});
