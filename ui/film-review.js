// The Film review player: one fight's clip from just before the fight to just after the death,
// stopping by itself on each note, slowing down around notes, with the lens on the crosshair,
// the head line, the timeline of bullets, damage and sight, and the side panel of notes. It
// plays the lost fights of a match one at a time, back to back ("Review all"), the 5-minute
// review, or won fights. The arithmetic is film-model.js's.
//
// The frame loop runs only while the video plays and touches only the clock and the head line's
// words; the playhead and the head line's height move by themselves, animations at the tape's rate
// that the loop only puts back on the tape's time when they part. The lens is drawn when the tape
// stops on a note or after a seek. Service texts are
// set as text; SVG attributes and element styles get numbers computed here.
import { h, svgIcon, isRecord as isObj, isFiniteNumber as isNum, reducedMotion } from './dom.js';
import { localMediaUrl, mapByAny } from './library.js';
import * as M from './film-model.js';

const SVG = 'http://www.w3.org/2000/svg';
const FRAME_MS = 1000 / 60;
const SAME_STOP_MS = 250;
// How often the tape's guard looks at the video element; after how many looks in a row at a tape
// that is not where the player wants it the guard asks again for a play, and after how many it
// loads the clip afresh.
const GUARD_MS = 750;
const ASK_AGAIN_LOOKS = 2;
const RELOAD_LOOKS = 8;
const HEADLINE_KEY = 'brenx.film.headline.v1';
const FLAGS_KEY = 'brenx.film.flags.v1';

// ---- stored on this PC ----------------------------------------------------------------------------------

function readStore(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeStore(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not kept: the next start takes the default.
  }
}

export const flagStore = {
  all() {
    try {
      const v = JSON.parse(readStore(FLAGS_KEY) || '{}');
      return isObj(v) ? v : {};
    } catch {
      return {};
    }
  },
  has(key) {
    return key in this.all();
  },
  toggle(key, record) {
    const all = this.all();
    if (key in all) delete all[key];
    else all[key] = record;
    writeStore(FLAGS_KEY, JSON.stringify(all));
  },
};

// ---- state ----------------------------------------------------------------------------------------------

const P = {
  match: null, fights: [], idx: 0, all: false, mode: null, back: null,
  speed: 0.5, slowmo: true, headLine: readStore(HEADLINE_KEY) !== 'off',
};
// The tape of the fight on screen.
let T = null;
let deps = null;
let box = null;

function svg(tag, attrs = {}) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, typeof v === 'number' ? String(Math.round(v * 100) / 100) : v);
  return e;
}

function button(cls, label, data = {}, title = null) {
  const b = h('button', cls, label);
  b.type = 'button';
  for (const [k, v] of Object.entries(data)) b.dataset[k] = v;
  if (title) b.title = title;
  return b;
}

function setText(e, t) {
  if (e && e.textContent !== t) e.textContent = t;
}

// ---- opening and leaving -----------------------------------------------------------------------------

// Opens a match's fights: at `life`, in `mode` ("all", "five") or the won fight `wonId`, playing
// unless `autoplay` is false. False when the match could not be read or has nothing to play.
export async function openReview(key, opts = {}) {
  let m = P.match && P.match.key === key && isObj(P.match.facts) ? P.match : null;
  if (!m) {
    try {
      m = await deps.invoke('film_match', { key });
    } catch {
      return false;
    }
  }
  if (!isObj(m)) return false;
  let fights;
  let idx = 0;
  let mode = opts.mode || null;
  if (opts.wonId !== undefined) {
    fights = M.wonOf(m).map(M.wonAsFight).filter(Boolean);
    idx = fights.findIndex((f) => f.id === opts.wonId);
    if (idx < 0) return false;
    mode = 'won';
  } else {
    const playable = M.fightsOf(m).filter((f) => f.file);
    fights = mode === 'five' ? M.playlist(m).map((l) => playable.find((f) => f.life === l)).filter(Boolean) : playable;
    if (!fights.length) return false;
    if (isNum(opts.life)) idx = Math.max(0, fights.findIndex((f) => f.life === opts.life));
  }
  closeReview();
  Object.assign(P, { match: m, fights, mode, all: mode === 'all' || mode === 'five', back: opts.back || null });
  // A fight opened by the player plays from the start of the fight.
  openFight(idx, opts.autoplay !== false);
  return true;
}

function releaseVideo() {
  if (!T) return;
  cancelAnimationFrame(T.raf);
  clearTimeout(T.advance);
  clearInterval(T.guard);
  if (T.ph) T.ph.cancel();
  if (T.hlMove) T.hlMove.cancel();
  // Loading the element without a source stops it and ends its pipeline, which, unlike a pause of
  // a clip that plays, never waits on the video sink.
  const v = T.video;
  if (v) {
    v.removeAttribute('src');
    v.load();
  }
}

export function closeReview() {
  releaseVideo();
  T = null;
  if (box) box.replaceChildren();
}

// ---- one fight ------------------------------------------------------------------------------------------

const geometryOf = () => (P.match && isObj(P.match.facts) ? P.match.facts.geometry : null);
const fight = () => P.fights[P.idx];
const pctOf = (t) => Math.max(0, Math.min(100, (100 * (t - T.win.from)) / Math.max(1, T.win.to - T.win.from)));
const nowMs = () => {
  if (!T || !T.video) return 0;
  // While the clip loads afresh the element stands at its start, and the tape where it was.
  return T.reload ? T.reload.ms : fight().fromMs + T.video.currentTime * 1000;
};
// The tape moves: it plays, is not seeking and is not waiting for data.
const running = () => !T.video.paused && !T.video.seeking && !T.stalled;

function openFight(i, autoplay) {
  releaseVideo();
  P.idx = Math.max(0, Math.min(P.fights.length - 1, i));
  const f = fight();
  const g = geometryOf();
  const notes = M.notesOf(f).map((n) => ({ ...n, title: M.pxText(n.title, g), body: M.pxText(n.body, g) }));
  const primary = M.primaryNote(f, notes);
  const win = M.reviewWindow(f, notes);
  T = {
    notes, primary: primary ? primary.n : null, win, done: new Set(), onNote: null, lastMs: win.from, over: false,
    pendingSeek: null, playAfterSeek: false, want: false, rate: null, raf: 0, advance: 0, openCluster: null, video: null, loaded: false, lensDraws: 0,
    guard: 0, stuck: 0, guardAt: null, reload: null,
    size: null, rect: null, hlSample: undefined, hlRect: null, hlLooks: null, hlUntil: -Infinity, hlFrom: 0, hlShown: {}, wordsMoved: false, aimLabel: null, slowShown: false,
    ph: null, hlMove: null, phRunning: false, phAt: null, phRate: null, phStart: null, stalled: false,
    sight: isObj(f.facts) && isObj(f.facts.sight) ? f.facts.sight : null,
    errors: M.errorsOf(P.match), frameMs: 0, frames: 0,
  };
  T.clusters = M.clusterNotes(notes, pctOf);
  const panes = document.getElementById('panes');
  if (panes) panes.scrollTop = 0;
  draw();
  const v = T.video;
  v.muted = true;
  v.playsInline = true;
  v.preload = 'auto';
  v.disablePictureInPicture = true;
  setRate(P.speed);
  // The element's events arrive after the player moved on (another fight, or the player left,
  // which pauses it): only the tape that owns the element answers them.
  const mine = () => T !== null && T.video === v;
  v.addEventListener('loadeddata', () => {
    if (!mine()) return;
    // The clip loaded afresh by the guard goes back to the tape's time, and plays on when wanted.
    if (T.reload) {
      const { ms } = T.reload;
      T.reload = null;
      // A load takes the element back to the default rate: the tape's is set again while it
      // stands still.
      T.rate = null;
      setRate(M.rateAt(T.notes, ms, P.speed, P.slowmo));
      setTime(ms);
      if (T.want) T.playAfterSeek = true;
      return;
    }
    if (T.loaded) return;
    T.loaded = true;
    v.currentTime = (T.win.from - f.fromMs) / 1000;
    if (autoplay) play();
  });
  v.addEventListener('loadedmetadata', () => {
    if (!mine()) return;
    T.rect = null;
    paint();
  });
  v.addEventListener('ended', () => {
    if (!mine() || stopOnNote(nowMs())) return;
    // On a busy machine the tape can run to the clip's end before its stop on a note is seen: the
    // end drops the stop's seek back and leaves the element playing, so both are asked again.
    if (!T.onNote) endTape();
    else {
      halt();
      setTime(T.onNote.tMs);
    }
  });
  v.addEventListener('error', () => {
    if (!mine() || !v.getAttribute('src')) return;
    T.el.err.classList.remove('hidden');
  });
  const loop = () => {
    if (!mine()) return;
    T.stalled = false;
    paintTransport();
    cancelAnimationFrame(T.raf);
    T.raf = requestAnimationFrame(frame);
  };
  v.addEventListener('play', loop);
  v.addEventListener('playing', loop);
  // Waiting for data the tape stands still, and so does the playhead.
  v.addEventListener('waiting', () => {
    if (!mine()) return;
    T.stalled = true;
    placePlayhead(nowMs(), false);
  });
  // The frames stop when the window is not drawn (WebKit under load skips them): the tape's own
  // time updates still stop it on a note, a little late, and the stop seeks back onto it.
  v.addEventListener('timeupdate', () => {
    if (mine() && !v.paused) frameWork(document.timeline.currentTime);
  });
  // WebKit's GStreamer player can turn the clip's sound on by itself when the slow motion changes
  // its rate; WebKit then pauses a clip with sound that no click started and refuses the player's
  // plays, those that land a seek among them. The clip is kept muted, and plays on when it should.
  v.addEventListener('volumechange', () => {
    if (!mine() || v.muted) return;
    v.muted = true;
    if (T.want && v.paused && !v.seeking) v.play().catch(() => {});
  });
  v.addEventListener('pause', () => {
    if (!mine()) return;
    paintTransport();
    paint();
  });
  v.addEventListener('seeked', () => {
    if (!mine()) return;
    // A seek that lands is the tape moving, however long a drag keeps new ones coming.
    T.stuck = 0;
    if (T.pendingSeek !== null) {
      const ms = T.pendingSeek;
      T.pendingSeek = null;
      setTime(ms);
      return;
    }
    if (T.playAfterSeek) {
      T.playAfterSeek = false;
      v.play().catch(() => {});
    }
    paintLens();
  });
  v.src = localMediaUrl(f.file);
  T.guard = setInterval(guard, GUARD_MS);
}

// ---- the tape -------------------------------------------------------------------------------------------

function frame(ts) {
  if (!T || !T.video) return;
  const t0 = performance.now();
  frameWork(ts);
  T.frameMs += performance.now() - t0;
  T.frames += 1;
  if (T && T.video && !T.video.paused) T.raf = requestAnimationFrame(frame);
}

// The element's state is read once: each read is a call into the media engine. `tl`: the
// document's animation time of this frame.
function frameWork(tl) {
  const v = T.video;
  const now = fight().fromMs + v.currentTime * 1000;
  const playing = !v.paused;
  const moving = playing && !v.seeking;
  if (moving) {
    if (stopOnNote(now)) return;
    T.lastMs = now;
    if (now >= T.win.to) {
      halt();
      endTape();
      return;
    }
  }
  const rate = M.rateAt(T.notes, now, P.speed, P.slowmo);
  setRate(rate);
  paintSlow(playing && rate < P.speed);
  paintClock(now);
  placePlayhead(now, moving && !T.stalled, tl);
  paintHeadLine(now);
}

// Stops on the first note the tape crossed since the last look: paused, on the note's own time.
function stopOnNote(now) {
  const n = M.crossing(T.notes, T.lastMs, now, T.done);
  if (!n) return false;
  halt();
  for (const x of T.notes) if (x.tMs >= n.tMs && x.tMs <= n.tMs + SAME_STOP_MS) T.done.add(x.n);
  T.done.add(n.n);
  T.onNote = n;
  T.lastMs = n.tMs;
  setTime(n.tMs);
  paint(n.tMs);
  return true;
}

function endTape() {
  T.want = false;
  if (T.over) return;
  T.over = true;
  paint();
  if (P.all && P.idx < P.fights.length - 1) {
    T.advance = setTimeout(() => openFight(P.idx + 1, true), reducedMotion() ? 1200 : 900);
  }
}

function setTime(ms) {
  const v = T.video;
  if (!v) return;
  if (T.reload) {
    T.reload.ms = ms;
    return;
  }
  if (v.seeking) {
    T.pendingSeek = ms;
    return;
  }
  // WebKit's GStreamer player leaves a seek asked for while paused at the clip's end unfinished:
  // the clip is loaded afresh at that time instead. Any other seek left open is the guard's.
  if (v.ended && v.paused) {
    reload(ms);
    return;
  }
  v.currentTime = (ms - fight().fromMs) / 1000;
}

// Under load WebKit's player can leave a seek open for good, drop a play, or play on while its
// time stands still. The guard looks at the element a few times a second: a play the player wants
// and the element dropped is asked again, and a tape that stays where the player does not want it
// is loaded afresh at the tape's time. It neither pauses a clip that plays nor plays one only to
// land a seek: with the page drawn in software, WebKit's video sink waits for the page's thread to
// draw each frame, and a pause, a seek or a rate change made while frames arrive can leave that
// thread waiting for the sink in turn, for good. Each such change the player makes is one it must.
function guard() {
  const v = T.video;
  // Nothing to ask of a clip that cannot be decoded (the stage says so), nor while no one sees it.
  if (!T.loaded || v.error || document.hidden) return;
  const at = v.currentTime;
  const moved = at !== T.guardAt;
  T.guardAt = at;
  if (!T.reload && !v.seeking && (!T.want || (!v.paused && moved))) {
    T.stuck = 0;
    return;
  }
  T.stuck += 1;
  if (T.stuck >= RELOAD_LOOKS) reload(T.reload ? T.reload.ms : T.pendingSeek ?? nowMs());
  else if (!T.reload && !v.seeking && v.paused && T.stuck >= ASK_AGAIN_LOOKS) v.play().catch(() => {});
}

// The clip loaded afresh at `ms`: `loadeddata` puts it back on that time and plays it when the
// player wants that. A new load ends the element's pipeline without waiting on its sink.
function reload(ms) {
  T.stuck = 0;
  T.pendingSeek = null;
  T.playAfterSeek = false;
  T.reload = { ms };
  T.video.load();
}

function play() {
  clearTimeout(T.advance);
  const v = T.video;
  if (T.over || v.ended || nowMs() >= T.win.to - 20) {
    T.done = new Set();
    T.lastMs = T.win.from;
    setTime(T.win.from);
  }
  T.over = false;
  T.onNote = null;
  T.want = true;
  // The rate is set while the clip stands still: at the chosen speed, or already slowed when the
  // tape starts near a note, rather than changed by the frame loop once the clip plays.
  setRate(M.rateAt(T.notes, T.lastMs, P.speed, P.slowmo));
  // Playing while a seek is in flight races GStreamer's pipeline, which pauses for the seek and
  // can leave the element paused at the old place: the tape starts once the seek has landed (the
  // guard sees that it does), or once the clip has loaded afresh.
  if (v.seeking || T.reload) T.playAfterSeek = true;
  else v.play().catch(() => {});
  paint(T.lastMs);
}

// The rate as last asked for: WebKit reports the pipeline's rate, which lags a change, and asking
// again on every frame would start a new rate change each time.
function setRate(rate) {
  if (T.rate === rate) return;
  T.rate = rate;
  T.video.playbackRate = rate;
}

// Every pause the player asks for; it also drops a start that waits on a seek.
function halt() {
  T.want = false;
  T.playAfterSeek = false;
  T.video.pause();
}

function toggle() {
  if (T.video.paused && !T.playAfterSeek) play();
  else {
    halt();
    paint();
  }
}

function seek(ms, note = null) {
  const t = Math.max(T.win.from, Math.min(T.win.to, ms));
  T.over = false;
  clearTimeout(T.advance);
  if (note || !T.video.paused || T.playAfterSeek) halt();
  T.onNote = note;
  T.done = M.doneAt(T.notes, t);
  T.lastMs = t;
  setTime(t);
  paint(t);
}

function stepNote(dir) {
  const n = M.stepNote(T.notes, nowMs(), dir, T.video.paused ? T.onNote : null);
  if (n) seek(n.tMs, n);
}

function stepFrame(dir) {
  halt();
  seek(nowMs() + dir * FRAME_MS);
}

function stepFight(dir) {
  const i = P.idx + dir;
  if (i < 0 || i >= P.fights.length) return;
  openFight(i, P.all);
}

// ---- drawing --------------------------------------------------------------------------------------------

function draw() {
  const f = fight();
  const m = P.match;
  const el = {};
  T.el = el;
  // The crumb.
  const rm = isObj(m.review) && isObj(m.review.match) ? m.review.match : {};
  const map = mapByAny(rm.map);
  const crumb = h('nav', 'flr-crumb', button('link', 'Film', { back: '' }), ' / ', button('link', map ? map.name : 'Match', { back: '' }), ' / ');
  const allFights = M.fightsOf(m).length;
  crumb.append(h('span', '', P.mode === 'won' ? `Won fight ${P.idx + 1} of ${P.fights.length}` : `Fight ${f.index + 1} of ${allFights}`));
  if (P.back) crumb.append(' ', button('btn sm', `Back to fight ${P.back.fights[P.back.idx].index + 1}`, { return: '' }));
  if (P.mode === 'five') crumb.append(h('span', 'chip', `5-minute review \u00b7 ${P.idx + 1} of ${P.fights.length}`));
  else if (P.mode === 'all') crumb.append(h('span', 'chip', 'Reviewing all'));
  const prev = button('btn sm', 'Previous fight', { fight: '-1' }, 'Previous fight (Left arrow)');
  const next = button('btn sm', 'Next fight', { fight: '1' }, 'Next fight (Right arrow)');
  prev.disabled = P.idx === 0;
  next.disabled = P.idx === P.fights.length - 1;
  crumb.append(h('span', 'flr-crumb-r', prev, next));

  // The stage.
  el.video = document.createElement('video');
  el.video.className = 'flr-video';
  T.video = el.video;
  el.over = svg('svg', { class: 'flr-over', 'aria-hidden': 'true' });
  // The line runs across the picture at height 0 and its transform moves it, an animation over the
  // window made from the track (`headLooks`).
  el.hlLine = svg('line', { y1: 0, y2: 0 });
  T.hlMove = el.hlLine.animate([], { duration: Math.max(1, T.win.to - T.win.from), fill: 'both' });
  T.hlMove.pause();
  el.hlBox = svg('rect');
  el.hlText = svg('text', { class: 'flr-hl-t', 'text-anchor': 'middle' });
  el.hlText.append(document.createTextNode(''));
  // Its look (hidden, dashed, level or off) is the group's one class.
  el.hl = svg('g', { class: 'flr-hl hidden' });
  el.hl.append(el.hlLine, el.hlBox, el.hlText);
  el.aim = svg('g');
  el.over.append(el.hl, el.aim);
  el.slow = h('span', 'chip flr-slow hidden', 'Slow-mo 0.25\u00d7');
  el.zoom = h('div', 'flr-zoom hidden');
  el.zoomLine = svg('svg', { class: 'flr-zline hidden', 'aria-hidden': 'true' });
  el.canvas = document.createElement('canvas');
  el.canvas.className = 'flr-canvas';
  el.lensMarks = svg('svg', { class: 'flr-lmarks', 'aria-hidden': 'true' });
  el.lensCap = h('div', 'flr-lcap');
  el.lensGap = h('div', 'flr-lcap flr-lgap hidden');
  el.lens = h('div', 'flr-lens hidden', h('div', 'flr-lpic', el.canvas, el.lensMarks), el.lensCap, el.lensGap);
  el.caption = h('div', 'flr-caption');
  el.err = h('div', 'flr-err hidden', "This fight's clip could not be played.");
  const click = h('div', 'flr-click');
  click.title = 'Play or pause (Space)';
  click.dataset.toggle = '';
  el.stage = h('div', 'flr-stage', el.video, click, el.over, el.slow, el.zoom, el.zoomLine, el.lens, el.caption, el.err);

  // The transport.
  el.play = button('btn sm icon flr-play', svgIcon('i-cp-play'), { play: '' });
  el.play.setAttribute('aria-label', 'Play');
  const speeds = h('span', 'flr-speeds', ...[0.25, 0.5, 1].map((s) => button('chip', `${s}\u00d7`, { speed: String(s) })));
  el.speeds = speeds;
  el.slowBtn = button('chip', 'Slow-mo', { slowmo: '' }, 'Slow motion around each note');
  el.headBtn = button('chip', 'Head line', { headline: '' }, "A line at the enemy's head height while they are in sight");
  // The clock's two texts are nodes of their own: the frame loop writes only their data.
  el.clockT = document.createTextNode('');
  el.clockS = document.createTextNode('');
  el.clock = h('span', 'flr-clock mono', h('span', 'flr-clock-t', el.clockT), h('small', 'flr-clock-s', el.clockS));
  el.clock.title = !f.won ? 'Time against the death' : f.endLabel === 'kill' ? "Time against the enemy's death" : 'Time against the end of the clip';
  el.paused = h('span', 'flr-paused off', 'Paused on note 1');
  // Under 1180 px the words hide and the icons stand alone; the accessible name stays.
  const prevNote = button('btn sm flr-nb', svgIcon('i-cp-prev'), { note: '-1' }, 'Previous note (J)');
  prevNote.append(h('span', 'flr-k', 'Previous note'));
  const nextNote = button('btn sm flr-nb', h('span', 'flr-k', 'Next note'), { note: '1' }, 'Next note (K)');
  nextNote.append(svgIcon('i-cp-next'));
  prevNote.setAttribute('aria-label', 'Previous note');
  nextNote.setAttribute('aria-label', 'Next note');
  const transport = h('div', 'flr-transport', el.play, speeds, el.slowBtn, el.headBtn, el.clock, el.paused, h('span', 'flr-tr-r', prevNote, nextNote));

  const col = h('div', 'flr-col', el.stage, transport);
  const marks = M.timingMarks(f);
  if (marks) col.append(strip(marks));
  col.append(timeline(f));
  box.replaceChildren(crumb, h('div', 'flr-cols', col, panel(f)));
  refitReview();
  paintTransport();
  paint(T.win.from);
}

function strip(marks) {
  const track = h('div', 'flr-strip-track');
  const row = h('div', 'flr-strip-row');
  for (const mk of marks) {
    const dot = h('span', 'flr-strip-dot');
    dot.style.left = `${mk.at}%`;
    track.append(dot);
    const b = button('flr-strip-b', h('span', '', mk.label), { strip: String(mk.t) }, `${mk.about}, ${mk.gap}. Go to this moment`);
    b.append(h('small', 'mono', mk.gap));
    row.append(b);
  }
  return h('div', 'flr-strip', track, row);
}

function lane(label, ...kids) {
  return h('div', 'flr-lane', h('span', 'flr-lane-l', label), h('div', 'flr-lane-b', ...kids));
}

function at(e, t) {
  e.style.left = `${pctOf(t)}%`;
  return e;
}

function timeline(f) {
  const el = T.el;
  const ruler = h('div', 'flr-ruler');
  for (const tk of M.rulerTicks(T.win.from, T.win.to, f.deathMs)) {
    ruler.append(at(h('span', `flr-tick${tk.small ? ' small' : ''}${tk.zero ? ' zero' : ''}`, tk.label || ''), tk.t));
  }
  // The notes, one pin each, or one marker for a cluster of several.
  const pins = [];
  for (const c of T.clusters) {
    if (c.notes.length === 1) pins.push(at(pin(c.notes[0]), c.tMs));
    else {
      const nums = c.notes.map((n) => n.n).join(', ');
      const b = button(`flr-cluster ${c.tone}`, `\u00d7${c.notes.length}`, { cluster: String(c.id) });
      b.setAttribute('aria-label', `${c.notes.length} notes at ${M.rel(c.tMs, f.deathMs)}: ${nums}`);
      const tray = h('span', 'flr-tray hidden', ...c.notes.map(pin));
      tray.dataset.tray = String(c.id);
      const wrap = at(h('span', 'flr-cl-wrap', b, tray), c.tMs);
      // The tray opens towards the lane's middle, so that it stays within the lane.
      if (pctOf(c.tMs) > 50) wrap.classList.add('left');
      pins.push(wrap);
    }
  }
  const facts = isObj(f.facts) ? f.facts : {};
  const sightWin = M.sightWindow(f);
  const bullets = [];
  const start = M.engagementStart(f);
  if (!sightWin) {
    const span = at(h('span', 'flr-engage'), Math.max(start, T.win.from));
    span.style.width = `${pctOf(f.deathMs) - pctOf(Math.max(start, T.win.from))}%`;
    bullets.push(span);
  }
  for (const t of (Array.isArray(facts.bullets) ? facts.bullets : []).filter(isNum)) {
    if (t < T.win.from || t > T.win.to) continue;
    const deg = T.errors.get(t);
    const cls = ['flr-bullet'];
    if (t < start) cls.push('early');
    if (facts.bullets_exact === false) cls.push('approx');
    const tick = at(h('span', cls.join(' ')), t);
    if (isNum(deg) && deg >= M.MOVING_DEG) {
      tick.classList.add('moving');
      tick.title = `moving (Shooting Error ${deg.toFixed(2)}\u00b0)`;
    }
    bullets.push(tick);
  }
  const shots = M.enemyShots(f);
  const enemy = shots ? shots.filter((t) => t >= T.win.from && t <= T.win.to).map((t) => at(h('span', 'flr-eshot'), t))
    : [h('span', 'note', 'Enemy shots are not read yet')];
  const damage = M.damageMarks(f).filter((d) => d.t >= T.win.from && d.t <= T.win.to)
    .map((d) => at(h('span', 'flr-dmg', h('span', 'flr-dmg-dot'), h('span', 'flr-dmg-l', d.label)), d.t));
  const endLabel = f.won ? f.endLabel : 'dead';
  const end = at(h('span', 'flr-end', h('span', 'flr-dmg-l', endLabel)), f.deathMs);
  if (pctOf(f.deathMs) > 90) end.classList.add('left');
  damage.push(end);
  // In the lane's order, for `fitDamage`.
  el.damage = [...damage].sort((a, b) => parseFloat(a.style.left) - parseFloat(b.style.left));
  // The playhead and the sight band span the lanes' bodies, as the marks in them do.
  el.playhead = h('span', 'flr-ph', h('span', 'flr-playhead'));
  // Its way across the window, in the tape's milliseconds: its place at a moment is the animation's
  // time, as `pctOf` gives it.
  T.ph = el.playhead.animate([{ transform: 'translateX(-100%)' }, { transform: 'translateX(0%)' }],
    { duration: Math.max(1, T.win.to - T.win.from), fill: 'both' });
  T.ph.pause();
  const lanes = h('div', 'flr-lanes', lane('Notes', ...pins), lane('Your bullets', ...bullets), lane('Enemy', ...enemy), lane('Damage taken', ...damage),
    h('div', 'flr-track', el.playhead));
  if (sightWin) {
    const band = at(h('span', `flr-sight${sightWin.open ? ' open' : ''}`), sightWin.from);
    band.style.width = `${pctOf(sightWin.to) - pctOf(sightWin.from)}%`;
    band.title = sightWin.open ? 'From when the enemy appeared to your death (when they left sight is not read yet)' : 'While the enemy could be seen';
    lanes.prepend(h('div', 'flr-track', band));
  }
  el.lanes = lanes;
  const tl = h('div', 'flr-timeline', ruler, lanes);
  if (sightWin) tl.append(h('div', 'flr-key', h('span', 'flr-key-s'), 'Enemy in sight'));
  wireScrub(lanes);
  return tl;
}

function pin(n) {
  const b = button(`flr-pin ${n.tone === 'ok' ? 'ok' : 'watch'}`, String(n.n), { pin: String(n.n) });
  b.setAttribute('aria-label', `Note ${n.n}: ${n.title}`);
  return b;
}

function wireScrub(lanes) {
  const toMs = (e) => {
    const body = lanes.querySelector('.flr-lane-b');
    const r = body.getBoundingClientRect();
    const k = Math.max(0, Math.min(1, (e.clientX - r.left) / Math.max(1, r.width)));
    return T.win.from + k * (T.win.to - T.win.from);
  };
  lanes.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('.flr-pin, .flr-cluster, .flr-tray')) return;
    lanes.setPointerCapture(e.pointerId);
    halt();
    seek(toMs(e));
    const move = (ev) => seek(toMs(ev));
    const up = () => {
      lanes.removeEventListener('pointermove', move);
      lanes.removeEventListener('pointerup', up);
      lanes.removeEventListener('pointercancel', up);
    };
    lanes.addEventListener('pointermove', move);
    lanes.addEventListener('pointerup', up);
    lanes.addEventListener('pointercancel', up);
  });
}

const SIDE = { attack: 'Attack', defense: 'Defense', defence: 'Defense' };

function panel(f) {
  const r = isObj(f.review) ? f.review : {};
  const g = geometryOf();
  const side = h('aside', 'flr-panel');
  // Who the fight was lost to, and where.
  const lostTo = isObj(r.lostTo) ? r.lostTo : {};
  const named = typeof lostTo.agent === 'string' && lostTo.agent;
  const weapon = typeof r.weapon === 'string' ? r.weapon : null;
  const head = h('div', 'flr-head');
  if (named) head.append(h('div', 'flr-head-t', `Lost to ${lostTo.agent}${typeof lostTo.weapon === 'string' && lostTo.weapon ? ` \u00b7 ${lostTo.weapon}` : ''}`));
  else if (weapon && !f.won) {
    const t = h('div', 'flr-head-t', `Your ${weapon}`);
    t.title = 'The weapon you had';
    head.append(t);
  }
  const parts = [M.placeLine(f)];
  if (typeof r.range === 'string' && r.range) parts.push(`${r.range[0].toUpperCase()}${r.range.slice(1)} range`);
  if (isNum(r.distanceM)) parts.push(`${Math.round(r.distanceM)} m`);
  if (named && weapon) parts.push(`Your ${weapon}`);
  const where = parts.filter(Boolean).join(' \u00b7 ');
  if (where) head.append(h('div', 'flr-head-s', where));
  if (f.won) {
    head.prepend(h('span', 'chip ok', 'Won'));
    if (P.back && P.back.says) head.append(h('div', 'flr-head-s', `Shown because: ${P.back.says}.`));
  }
  side.append(head);
  const verdict = typeof r.verdict === 'string' && r.verdict ? r.verdict : typeof r.card === 'string' && r.card ? r.card
    : f.won ? (f.killed ? 'Ended in your kill' : 'You came out of this one') : '';
  if (verdict) side.append(h('p', 'flr-verdict', M.pxText(verdict, g)));
  // Crosshair placement.
  const p = M.placementOf(f);
  const pw = M.placementWords(p);
  if (pw) {
    const blk = h('div', 'flr-place', h('div', 'flr-h', 'Crosshair placement'), h('p', '', pw));
    const ap = p && isObj(p.approach) ? p.approach : null;
    if (ap && typeof ap.dir === 'string') {
      const level = ap.dir === 'level';
      blk.append(h('p', level ? 'flr-ok' : 'flr-watch', level ? 'Before the enemy appeared: at their head level (from your replay)'
        : `Before the enemy appeared: ${isNum(ap.deg) ? M.fmtDeg(ap.deg) : ''} ${ap.dir} their head (from your replay)`));
    }
    side.append(blk);
  }
  const chips = M.contextChips(f);
  if (chips.length) {
    side.append(h('div', 'flr-chips', ...chips.map((c) => {
      const s = h('span', 'chip', c.label);
      s.title = c.title;
      return s;
    })));
  }
  side.append(notesBlock(f), fixIt(f), resultRow(f), h('p', 'flr-source', sourceLine(f)));
  side.append(h('div', 'flr-keys', ...[['Space', 'play'], ['\u2190 \u2192', 'fights'], ['J K', 'notes'], [', .', 'one frame']]
    .map(([k, w]) => h('span', '', h('kbd', '', k), ` ${w}`))));
  T.el.panel = side;
  return side;
}

function notesBlock(f) {
  const list = h('div', 'flr-notes');
  if (!T.notes.length) {
    list.append(h('p', 'note', f.won ? 'Won fights carry no notes. Your bullets, the enemy\'s sight and any health you lost are on the timeline.'
      : 'Nothing was measured in this fight beyond the death itself.'));
    return list;
  }
  const wantsReplay = M.needsReplay(P.match);
  for (const n of T.notes) {
    const ok = n.tone === 'ok';
    const row = h('div', `flr-note ${ok ? 'ok' : 'watch'}`);
    row.dataset.row = String(n.n);
    const go = button('flr-note-go', '', { pin: String(n.n) });
    go.append(h('span', 'flr-note-i', ok ? 'Keep doing this' : 'Fix this'), h('span', 'flr-note-n', String(n.n)),
      h('span', 'flr-note-t', n.title), h('span', 'flr-note-at mono', M.rel(n.tMs, f.deathMs)));
    row.append(go);
    if (n.n === T.primary) row.append(h('span', 'chip flr-why', 'Why you lost'));
    if (n.body) row.append(h('p', 'flr-note-b', n.body));
    if (wantsReplay && M.noteWantsReplay(n)) row.append(h('p', 'note', M.REPLAY_LINE));
    const key = M.flagKey(P.match.key, f.life, n);
    const flagged = flagStore.has(key);
    const flag = button('link flr-flag', flagged ? 'Flagged, thanks' : 'This looks wrong', { flag: String(n.n) },
      'Tell Brenx this note is wrong (kept on this PC for now)');
    flag.setAttribute('aria-pressed', flagged ? 'true' : 'false');
    row.append(flag);
    list.append(row);
  }
  return list;
}

function fixIt(f) {
  const cat = M.categoryOf(f);
  if (!cat) return h('div', 'hidden');
  const key = M.patternKey(f);
  const d = M.drillFor(key, cat);
  const right = f.won ? null : M.rightFight(key, M.wonOf(P.match));
  const hasDrill = d && (d.steps.length || d.setup);
  if (!hasDrill && !right) return h('div', 'hidden');
  const blk = h('div', 'flr-fix', h('div', 'flr-h', 'Fix it'));
  const chip = h('span', `flm-cat ${cat}`, M.categoryLabel(cat));
  chip.title = M.categoryAbout(cat);
  blk.append(chip);
  if (hasDrill) {
    const body = [h('p', 'note', d.setup), h('ol', '', ...d.steps.map((s) => h('li', '', s)))];
    const long = d.steps.length > 3 || (d.setup.length + d.steps.join('').length) > 260;
    blk.append(h('div', 'flr-drill-t', h('b', '', d.title), ` ${d.minutes} min`));
    blk.append(long ? h('details', 'flr-drill', h('summary', '', 'Show the drill'), ...body) : h('div', 'flr-drill', ...body));
  }
  if (right) {
    blk.append(button('btn sm', 'See a fight where you did this right', { right: right.id || '' }, right.says), h('p', 'note', right.says));
  }
  return blk;
}

function resultRow(f) {
  const res = isObj(f.review.result) ? f.review.result : {};
  const facts = isObj(f.facts) ? f.facts : {};
  const fig = (label, v) => h('div', 'flr-fig', h('span', 'flr-fig-l', label), isNum(v) || typeof v === 'string' ? h('b', '', String(v)) : h('b', 'muted', '\u2013'));
  const times = Array.isArray(facts.bullets) ? facts.bullets.length : null;
  let bullets = isNum(res.bullets) ? res.bullets : times;
  if (f.won) return h('div', 'flr-result', fig('Bullets', bullets), fig('Trigger pulls', res.pulls), fig('Health lost', res.healthLost));
  if (isNum(res.hits)) {
    bullets = bullets ?? 0;
    const perRound = f.review.hitsScope === 'round';
    return h('div', 'flr-result', fig('Bullets', bullets),
      fig(perRound ? 'Hits this round' : 'Hits', perRound && isNum(res.roundBullets) ? `${res.hits} of ${res.roundBullets}` : res.hits),
      fig(perRound ? 'Damage this round' : 'Damage', res.damage));
  }
  return h('div', 'flr-result', fig('Bullets', bullets), fig('Trigger pulls', res.pulls), fig('Health at kill', res.hpAtKill));
}

function sourceLine(f) {
  const res = isObj(f.review.result) ? f.review.result : {};
  if (f.won) return `Bullets, health and the crosshair come from your recording.${f.killed ? ' That it ended in your kill comes from the match record.' : ''}`;
  if (P.match.offline) {
    return 'Bullets and health come from your recording, read on this PC. Hits, damage and who you lost to come from the match record once Brenx has it.';
  }
  let s = 'Bullets, health and the crosshair come from your recording.';
  if (isNum(res.hits)) s += ` Hits and damage come from the match record${f.review.hitsScope === 'round' ? ', which counts them for the whole round' : ''}.`;
  return s;
}

// ---- painting -------------------------------------------------------------------------------------------

function paintTransport() {
  if (!T) return;
  const el = T.el;
  const playing = !T.video.paused;
  const want = playing ? 'i-cp-pause' : 'i-cp-play';
  const use = el.play.querySelector('use');
  if (use.getAttribute('href') !== `#${want}`) use.setAttribute('href', `#${want}`);
  el.play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
  for (const b of el.speeds.children) b.setAttribute('aria-pressed', Number(b.dataset.speed) === P.speed ? 'true' : 'false');
  el.slowBtn.setAttribute('aria-pressed', P.slowmo ? 'true' : 'false');
  el.headBtn.setAttribute('aria-pressed', P.headLine ? 'true' : 'false');
}

// The chip "Slow-mo 0.25x" shows only while the tape plays slowed.
function paintSlow(slow) {
  if (slow === T.slowShown) return;
  T.slowShown = slow;
  T.el.slow.classList.toggle('hidden', !slow);
}

function paintClock(now) {
  const f = fight();
  const t = M.rel(now, f.deathMs);
  if (T.clockT !== t) T.el.clockT.data = T.clockT = t;
  // The small part moves in tenths of a second: it is rebuilt only when those change.
  const tenth = Math.round((now - T.win.from) / 100);
  if (T.clockTenth !== tenth) {
    T.clockTenth = tenth;
    const s = ` \u00b7 ${(Math.max(0, tenth) / 10).toFixed(1)} / ${((T.win.to - T.win.from) / 1000).toFixed(1)} s`;
    if (T.clockS !== s) T.el.clockS.data = T.clockS = s;
  }
}

// The playhead and the head line's height at the tape's time `now`: still, or running at the tape's
// rate while it moves. Running, they are set again only when more than a frame of the tape away
// from `now` (the tape started late, caught up after a load, or its engine applied a new rate late);
// where they stand follows from the animation's start and `tl`, the animation time of the frame.
function placePlayhead(now, moving, tl) {
  const { ph, hlMove } = T;
  const at = now - T.win.from;
  if (!moving) {
    if (T.phRunning) {
      T.phRunning = false;
      ph.pause();
      hlMove.pause();
    }
    if (T.phAt !== at) ph.currentTime = hlMove.currentTime = T.phAt = at;
    return;
  }
  T.phAt = null;
  if (T.phRate !== T.rate) {
    ph.playbackRate = hlMove.playbackRate = T.phRate = T.rate;
    T.phStart = null;
  }
  if (!T.phRunning) {
    T.phRunning = true;
    ph.currentTime = hlMove.currentTime = at;
    ph.play();
    hlMove.play();
    T.phStart = null;
    return;
  }
  // The start is known once the animation has started; until then its time is read.
  if (T.phStart === null) T.phStart = ph.startTime;
  const shown = T.phStart === null || !isNum(tl) ? ph.currentTime : (tl - T.phStart) * T.phRate;
  if (Math.abs(shown - at) > FRAME_MS * T.rate) {
    ph.currentTime = hlMove.currentTime = at;
    T.phStart = null;
  }
}

function paint(now = nowMs()) {
  if (!T) return;
  const el = T.el;
  paintClock(now);
  placePlayhead(now, running());
  paintTransport();
  paintSlow(running() && T.rate < P.speed);
  const on = T.video.paused ? T.onNote : null;
  // Off, the indicator keeps its room, so the transport row never wraps or grows at a stop.
  el.paused.className = `flr-paused ${on ? (on.tone === 'ok' ? 'ok' : 'watch') : 'off'}`;
  if (on) setText(el.paused, `Paused on note ${on.n}`);
  for (const row of el.panel.querySelectorAll('[data-row]')) {
    const n = T.notes.find((x) => String(x.n) === row.dataset.row);
    row.classList.toggle('passed', !!n && n.tMs <= now);
    row.classList.toggle('on', !!on && on.n === n.n);
  }
  for (const p of box.querySelectorAll('.flr-lanes [data-pin]')) p.classList.toggle('on', !!on && String(on.n) === p.dataset.pin);
  if (on) {
    const c = T.clusters.find((x) => x.notes.length > 1 && x.notes.some((n) => n.n === on.n));
    if (c) T.openCluster = c.id;
    const row = el.panel.querySelector(`[data-row="${on.n}"]`);
    if (row) row.scrollIntoView({ block: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
  }
  for (const tray of box.querySelectorAll('[data-tray]')) tray.classList.toggle('hidden', String(T.openCluster) !== tray.dataset.tray);
  // The caption: one line while stopped on a note.
  el.caption.classList.toggle('shown', !!on);
  if (on) setText(el.caption, `${on.tone === 'ok' ? '\u2713' : '!'} ${on.n}  ${on.title}`);
  paintHeadLine(now);
  paintLens();
}

// The stage's size is set by `refitReview`, so nothing here reads the layout.
function stageRect() {
  if (!T.rect && T.size) T.rect = M.frameRect(T.size.w, T.size.h, T.video.videoWidth, T.video.videoHeight);
  return T.rect;
}

// The head line's attributes as last written: the frame loop compares with these and touches the
// document only for what moved (reading attributes back costs as much as writing them).
const written = new WeakMap();
const setAttrs = (e, attrs) => {
  let last = written.get(e);
  if (!last) written.set(e, (last = {}));
  for (const k in attrs) {
    const v = attrs[k];
    const t = typeof v === 'number' ? Math.round(v * 10) / 10 : v;
    if (last[k] !== t) {
      last[k] = t;
      if (k === '#text') e.firstChild.data = t;
      else e.setAttribute(k, String(t));
    }
  }
};

// The head line's look at each sample of the track on this stage, made once per stage size: the
// frame loop only finds the sample and writes what differs from the look before. Its height is an
// animation over the window, a step at each sample.
function headLooks(rect) {
  const looks = new Map();
  const moves = [];
  const { from, to } = T.win;
  const len = Math.max(1, to - from);
  const g = geometryOf();
  const r1 = (v) => Math.round(v * 10) / 10;
  // A part of a look that equals the one before is that same object: the loop compares by identity.
  let before = {};
  const same = (k, v) => (before[k] && Object.keys(v).every((x) => before[k][x] === v[x]) ? before[k] : v);
  for (const s of M.trackSamples(T.sight)) {
    const line = M.headLine(s, g);
    if (!line || line.kind === 'box') continue;
    const y = M.framePoint(rect, 0, line.y).y;
    let box = { width: 0, height: 0 };
    if (line.box) {
      const a = M.framePoint(rect, line.box.x1 - 3, line.box.y1 - 3);
      const b = M.framePoint(rect, line.box.x2 + 3, line.box.y2 + 3);
      box = { x: r1(a.x), y: r1(a.y), width: r1(Math.max(2, b.x - a.x)), height: r1(Math.max(2, b.y - a.y)) };
    }
    const tx = Math.min(rect.x + rect.w - 100, Math.max(rect.x + 100, M.framePoint(rect, line.x ?? 0, 0).x));
    const top = line.box ? Math.min(M.framePoint(rect, 0, line.box.y1).y, y) : y;
    before = {
      cls: `flr-hl${line.kind === 'bound' ? ' bound' : ''} ${line.level ? 'level' : 'off'}`,
      box: same('box', box), at: same('at', { x: r1(tx), y: r1(Math.max(rect.y + 20, top - 10)) }), words: line.text,
    };
    looks.set(s, before);
    // The height from this sample on: of the samples before the window's start only the last
    // counts, of those after its end only the first.
    const offset = Math.max(0, Math.min(1, (s.t - from) / len));
    const transform = `translateY(${r1(y)}px)`;
    const last = moves[moves.length - 1];
    if (last && last.offset === 0 && offset === 0) moves.pop();
    else if (last && (last.offset === 1 || last.transform === transform)) continue;
    moves.push({ offset, transform, easing: 'step-end' });
  }
  if (moves.length) {
    if (moves[0].offset > 0) moves.unshift({ ...moves[0], offset: 0 });
    if (moves[moves.length - 1].offset < 1) moves.push({ ...moves[moves.length - 1], offset: 1 });
  }
  T.hlMove.effect.setKeyframes(moves);
  return looks;
}

// The head line, on every frame: work only when the track's sample changes (about 30 a second),
// and then only on the parts of its look that changed.
function paintHeadLine(now) {
  const rect = stageRect();
  if (now > T.hlFrom && now < T.hlUntil && rect === T.hlRect) return;
  const sight = T.sight;
  const span = P.headLine && sight ? M.trackSpan(sight, now) : { sample: null, from: -Infinity, until: Infinity };
  T.hlFrom = span.from;
  T.hlUntil = span.until;
  const s = span.sample;
  if (s === T.hlSample && rect === T.hlRect) return;
  const { hl, hlLine, hlBox, hlText } = T.el;
  if (rect !== T.hlRect) {
    T.hlRect = rect;
    T.hlLooks = rect && sight ? headLooks(rect) : null;
    T.hlShown = {};
    if (rect) setAttrs(hlLine, { x1: rect.x, x2: rect.x + rect.w });
  }
  T.hlSample = s;
  const look = s && T.hlLooks ? T.hlLooks.get(s) : null;
  const shown = T.hlShown;
  const cls = look ? look.cls : 'flr-hl hidden';
  let moved = false;
  if (shown.cls !== cls) {
    setAttrs(hl, { class: (shown.cls = cls) });
    moved = true;
  }
  if (look) {
    if (shown.box !== look.box) setAttrs(hlBox, (shown.box = look.box));
    if (shown.at !== look.at) {
      setAttrs(hlText, (shown.at = look.at));
      moved = true;
    }
    if (shown.words !== look.words) {
      setAttrs(hlText, { '#text': (shown.words = look.words) });
      moved = true;
    }
  }
  // A frame drawn after the stop can still move the words (the seek back onto the note lands
  // later): the target's label is placed again around them.
  if (moved) placeLabels();
}

// The aim line: the correction over the whole picture at the moment of the lens.
function paintAim(lens) {
  const g = T.el.aim;
  g.replaceChildren();
  T.aimLabel = null;
  const rect = stageRect();
  if (!lens || !rect) return;
  const c = M.framePoint(rect, 0, 0);
  const p = M.framePoint(rect, lens.target.dx, lens.target.dy);
  g.append(svg('line', { x1: c.x, y1: c.y, x2: p.x, y2: p.y, class: 'flr-aimline' }),
    svg('circle', { cx: c.x, cy: c.y, r: 4, class: 'flr-aimdot' }), svg('circle', { cx: p.x, cy: p.y, r: 5, class: 'flr-aimdot' }));
  if (lens.target.to === 'head_bound') g.append(svg('line', { x1: p.x - 18, y1: p.y, x2: p.x + 18, y2: p.y, class: 'flr-aimline' }));
  let ly;
  if (lens.target.dy < 0) ly = p.y - 18 > rect.y + 12 ? p.y - 18 : p.y + 28;
  else ly = p.y + 28 < rect.y + rect.h ? p.y + 28 : p.y - 18;
  const lx = Math.min(rect.x + rect.w - 40, Math.max(rect.x + 40, p.x));
  const t = svg('text', { x: lx, y: ly, class: 'flr-aim-t', 'text-anchor': 'middle' });
  t.textContent = lens.label;
  g.append(t);
  T.aimLabel = { t, p, rect, x: lx, y: ly };
}

// The head line's words and the target's label at their own places, or clear of the lens, and the
// label clear of the words, when they would lie under them. On a narrow stage the lens covers the
// picture's top right corner, where the enemy's head often is.
function placeLabels() {
  const { hl, hlText } = T.el;
  // Words moved off the lens go back to their own place first; nothing is measured while the
  // tape plays (no lens, no target's label), as the frame loop calls here.
  if (T.wordsMoved) {
    setAttrs(hlText, T.hlShown.at || {});
    T.wordsMoved = false;
  }
  const lens = lensBox();
  const a = T.aimLabel;
  if (!lens && !a) return;
  const boxes = [];
  if (!/\bhidden\b/.test(hl.getAttribute('class') || '')) {
    let words = hlText.getBBox();
    const rect = stageRect();
    if (words.width && lens && rect && meets(words, lens)) {
      const half = words.width / 2;
      const x = lens.x - 6 - half;
      if (x - half >= rect.x) hlText.setAttribute('x', String(Math.round(x * 10) / 10));
      else hlText.setAttribute('y', String(Math.round((lens.y + lens.height + 14) * 10) / 10));
      T.wordsMoved = true;
      words = hlText.getBBox();
    }
    if (words.width) boxes.push(words);
  }
  if (lens) boxes.push(lens);
  if (!a) return;
  a.t.setAttribute('x', String(a.x));
  a.t.setAttribute('y', String(a.y));
  clearOf(a, boxes);
}

// Two boxes closer than 2 px.
function meets(b, w) {
  return b.x < w.x + w.width + 2 && w.x < b.x + b.width + 2 && b.y < w.y + w.height + 2 && w.y < b.y + b.height + 2;
}

// The lens's box in the overlay's units (the stage's own pixels), or null while it is hidden.
function lensBox() {
  const el = T.el;
  if (el.lens.classList.contains('hidden')) return null;
  const s = el.stage.getBoundingClientRect();
  const b = el.lens.getBoundingClientRect();
  return b.width ? { x: b.left - s.left, y: b.top - s.top, width: b.width, height: b.height } : null;
}

// The head line's words sit at the enemy's head, and on a narrow stage the lens can cover the
// target's corner: the label moves to the other side of the target, past what it meets, or to the
// lens's left, rather than lie under either.
function clearOf(a, boxes) {
  const { t, p, rect } = a;
  const hits = () => {
    const b = t.getBBox();
    return boxes.some((w) => meets(b, w));
  };
  if (!hits()) return;
  const half = t.getBBox().width / 2;
  const ys = [a.y, a.y < p.y ? p.y + 28 : p.y - 18];
  for (const w of boxes) ys.push(w.y + w.height + 14, w.y - 6);
  const xs = [a.x];
  for (const w of boxes) {
    const left = w.x - 4 - half;
    if (left >= rect.x + half && left < a.x) xs.push(Math.round(left * 10) / 10);
  }
  for (const x of xs) {
    for (const y of ys) {
      if (y < rect.y + 12 || y > rect.y + rect.h - 4) continue;
      t.setAttribute('x', String(x));
      t.setAttribute('y', String(Math.round(y * 10) / 10));
      if (!hits()) return;
    }
  }
  t.setAttribute('x', String(a.x));
  t.setAttribute('y', String(a.y));
}

// The lens: drawn only while the tape is stopped on a note that has one. The target's label is
// placed once the lens has its size and place.
function paintLens() {
  if (!T || !T.size) return;
  const lens = T.video.paused && T.onNote ? M.lensFor(T.onNote, fight()) : null;
  paintAim(lens);
  paintLensBox(lens);
  placeLabels();
}

function paintLensBox(lens) {
  const el = T.el;
  const stageW = T.size.w;
  const lensW = Math.max(168, Math.min(300, stageW / 4));
  const frameW = T.video.videoHeight ? (1080 * T.video.videoWidth) / T.video.videoHeight : 1920;
  const win = lens ? M.lensWindow(lens, lensW, stageW, frameW) : null;
  const off = !win;
  el.lens.classList.toggle('hidden', off);
  el.zoom.classList.toggle('hidden', off);
  el.zoomLine.classList.toggle('hidden', off);
  if (off) return;
  const lensH = Math.round((lensW * 2) / 3);
  el.lens.style.width = `${Math.round(lensW)}px`;
  const dpr = window.devicePixelRatio || 1;
  const cv = el.canvas;
  if (cv.width !== Math.round(lensW * dpr)) cv.width = Math.round(lensW * dpr);
  if (cv.height !== Math.round(lensH * dpr)) cv.height = Math.round(lensH * dpr);
  cv.style.width = `${Math.round(lensW)}px`;
  cv.style.height = `${lensH}px`;
  const v = T.video;
  if (!v.seeking && v.readyState >= 2) {
    const k = v.videoHeight / 1080;
    const ctx = cv.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    try {
      ctx.drawImage(v, win.x * k, win.y * k, win.w * k, win.h * k, 0, 0, cv.width, cv.height);
      T.lensDraws += 1;
      cv.dataset.draws = String(T.lensDraws);
    } catch {
      // Not drawable yet: the next seek draws it.
    }
  }
  // The marks in the lens, in its own pixels.
  const s = lensW / win.w;
  const cx = (frameW / 2 - win.x) * s;
  const cy = (540 - win.y) * s;
  const tx = cx + lens.target.dx * s;
  const ty = cy + lens.target.dy * s;
  const m = el.lensMarks;
  m.setAttribute('viewBox', `0 0 ${Math.round(lensW)} ${lensH}`);
  m.replaceChildren();
  for (const p of lens.path) {
    const x = cx + p.dx * s;
    const y = cy + p.dy * s;
    if (x >= 0 && x <= lensW && y >= 0 && y <= lensH) m.append(svg('circle', { cx: x, cy: y, r: 1.5, class: 'flr-route' }));
  }
  const inside = lens.inside ? ' in' : '';
  if (Math.hypot(tx - cx, ty - cy) >= 4) m.append(svg('line', { x1: cx, y1: cy, x2: tx, y2: ty, class: `flr-gap${inside}` }));
  m.append(svg('circle', { cx, cy, r: 5, class: 'flr-cross' }));
  if (lens.target.to === 'head_bound') m.append(svg('line', { x1: tx - 10, y1: ty, x2: tx + 10, y2: ty, class: `flr-target${inside}` }));
  else m.append(svg('circle', { cx: tx, cy: ty, r: lens.target.to === 'head' ? 8 : 12, class: `flr-target${inside}` }));
  const label = (x, y, text, up) => {
    let yy = up ? y - 10 : y + 18;
    if (y < lensH * 0.22) yy = y + 18;
    else if (y > lensH * 0.78) yy = y - 10;
    const t = svg('text', { x: Math.min(lensW - 4, Math.max(4, x)), y: yy, class: 'flr-lt', 'text-anchor': 'middle' });
    t.textContent = text;
    m.append(t);
  };
  label(cx, cy, 'Your crosshair', ty > cy);
  label(tx, ty, M.targetLabel(lens.target.to), ty < cy);
  // The gap words, one line for each of their parts, in the corner furthest from both marks where
  // they meet neither a mark nor a label; in a lens too small for that, under its picture. A line
  // wider than the lens makes them smaller, so none is cut off.
  const lines = lens.gap.split(' \u00b7 ');
  const taken = [...m.querySelectorAll('.flr-lt, .flr-cross, .flr-target')].map((e) => e.getBBox());
  const corners = [[4, 12], [lensW - 4, 12], [4, lensH - 6], [lensW - 4, lensH - 6]]
    .map(([x, y]) => ({ x, y, d: Math.min(Math.hypot(x - cx, y - cy), Math.hypot(x - tx, y - ty)) }))
    .sort((p, q) => q.d - p.d);
  const words = svg('text', { class: 'flr-gapw' });
  m.append(words);
  const place = (c) => {
    const y0 = c.y < lensH / 2 ? c.y : c.y - 13 * (lines.length - 1);
    words.setAttribute('text-anchor', c.x > lensW / 2 ? 'end' : 'start');
    words.style.fontSize = '';
    words.replaceChildren(...lines.map((line, i) => {
      const ts = svg('tspan', { x: c.x, y: y0 + 13 * i });
      ts.textContent = line;
      return ts;
    }));
    const wide = words.getBBox().width;
    if (wide > lensW - 8) words.style.fontSize = `${Math.floor((110 * (lensW - 8)) / wide) / 10}px`;
    const w = words.getBBox();
    return !taken.some((t) => t.x < w.x + w.width + 2 && w.x < t.x + t.width + 2 && t.y < w.y + w.height + 2 && w.y < t.y + t.height + 2);
  };
  const cornered = corners.some(place);
  if (!cornered) words.remove();
  setText(el.lensGap, cornered ? '' : lines.join(' \u00b7 '));
  el.lensGap.classList.toggle('hidden', cornered);
  setText(el.lensCap, `${win.zoom === 1 ? 'actual size' : `${win.zoom}\u00d7 zoom`} \u00b7 ${lens.cap}`);
  // The zoomed region on the footage, and the line from it to the lens.
  const rect = stageRect();
  if (!rect) return;
  const a = M.framePoint(rect, win.x - frameW / 2, win.y - 540);
  el.zoom.style.left = `${a.x}px`;
  el.zoom.style.top = `${a.y}px`;
  el.zoom.style.width = `${win.w * rect.k}px`;
  el.zoom.style.height = `${win.h * rect.k}px`;
  const lensLeft = stageW - lensW - 8;
  const bx = a.x + win.w * rect.k;
  const zl = el.zoomLine;
  zl.replaceChildren();
  zl.setAttribute('viewBox', `0 0 ${Math.round(stageW)} ${Math.round(T.size.h)}`);
  if (lensLeft > bx + 8) zl.append(svg('line', { x1: bx, y1: a.y, x2: lensLeft, y2: 8 + lensH - 12, class: 'flr-zl' }));
}

// ---- the layout ---------------------------------------------------------------------------------------

// A hit's words that would run into the next mark of the damage lane (within 3 px) are hidden; the
// dot stays, and the note has the number. Measured as drawn, so again whenever the lane's width
// changes.
function fitDamage() {
  const marks = T.el.damage;
  for (let i = 0; i < marks.length - 1; i += 1) {
    const label = marks[i].classList.contains('flr-dmg') ? marks[i].querySelector('.flr-dmg-l') : null;
    if (!label) continue;
    const right = label.getBoundingClientRect().right;
    const next = marks[i + 1].getBoundingClientRect();
    if (!right || !next.width) continue;
    label.classList.toggle('cramped', right + 3 > next.left);
  }
}

// The stage is as tall as the window leaves room for, and never wider than the page leaves beside
// the panel at its least width: a wider stage pushed the panel out of the pane, where it was cut
// off, and scrolling a note's row into view slid the whole review sideways.
export function refitReview() {
  if (!T || !T.el) return;
  const small = window.innerHeight < 700;
  let hgt = Math.max(180, window.innerHeight - (small ? 356 : 404));
  let width = Math.round((hgt * 16) / 9);
  // Zero while the review is not laid out yet: its size observer fits it again once it is.
  if (box.clientWidth > 0) {
    const cols = T.el.panel.parentElement;
    const room = box.clientWidth - parseFloat(getComputedStyle(cols).columnGap || 0) - parseFloat(getComputedStyle(T.el.panel).minWidth || 0);
    if (width > room) {
      width = Math.max(320, Math.floor(room));
      hgt = Math.round((width * 9) / 16);
    }
  }
  if (T.size && T.size.w === width && T.size.h === hgt) {
    fitDamage();
    return;
  }
  // The column is as wide as the stage: the transport and the strip wrap within it.
  T.el.stage.parentElement.style.width = T.el.stage.style.width = `${width}px`;
  T.el.stage.style.height = `${hgt}px`;
  T.size = { w: width, h: hgt };
  T.rect = null;
  T.el.over.setAttribute('viewBox', `0 0 ${width} ${hgt}`);
  fitDamage();
  if (T.video) paint();
}

// ---- clicks and keys ------------------------------------------------------------------------------------

function onClick(e) {
  if (!T) return;
  const t = e.target;
  if (t.closest('[data-toggle]')) {
    toggle();
    return;
  }
  const b = t.closest('button');
  if (!b || b.disabled) return;
  const d = b.dataset;
  if ('back' in d) deps.back();
  else if ('play' in d) toggle();
  else if ('fight' in d) stepFight(Number(d.fight));
  else if ('note' in d) stepNote(Number(d.note));
  else if ('pin' in d) {
    const n = T.notes.find((x) => String(x.n) === d.pin);
    if (n) seek(n.tMs, n);
  } else if ('cluster' in d) {
    T.openCluster = String(T.openCluster) === d.cluster ? null : Number(d.cluster);
    paint();
  } else if ('strip' in d) {
    halt();
    seek(Number(d.strip));
  } else if ('speed' in d) {
    P.speed = Number(d.speed);
    setRate(M.rateAt(T.notes, nowMs(), P.speed, P.slowmo));
    paintTransport();
  } else if ('slowmo' in d) {
    P.slowmo = !P.slowmo;
    paintTransport();
  } else if ('headline' in d) {
    P.headLine = !P.headLine;
    writeStore(HEADLINE_KEY, P.headLine ? 'on' : 'off');
    T.hlSample = undefined;
    T.hlUntil = -Infinity;
    paint();
  } else if ('flag' in d) {
    const n = T.notes.find((x) => String(x.n) === d.flag);
    if (!n) return;
    const f = fight();
    flagStore.toggle(M.flagKey(P.match.key, f.life, n), M.makeFlag(P.match, f, n, Date.now()));
    const on = flagStore.has(M.flagKey(P.match.key, f.life, n));
    b.textContent = on ? 'Flagged, thanks' : 'This looks wrong';
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  } else if ('right' in d) openRight(d.right);
  else if ('return' in d) {
    const back = P.back;
    Object.assign(P, { fights: back.fights, idx: back.idx, mode: back.mode, all: back.all, back: null });
    openFight(back.idx, false);
  }
}

function openRight(id) {
  const f = fight();
  const right = M.rightFight(M.patternKey(f), M.wonOf(P.match));
  const won = M.wonOf(P.match).map(M.wonAsFight).filter(Boolean);
  const i = won.findIndex((w) => w.id === id);
  if (i < 0) return;
  P.back = { fights: P.fights, idx: P.idx, mode: P.mode, all: P.all, says: right ? right.says : null };
  Object.assign(P, { fights: won, mode: 'won', all: false });
  openFight(i, false);
}

// The player's keys; the Film tab passes them on while the player shows.
export function reviewKeys(e) {
  if (!T || !deps.shown() || e.ctrlKey || e.altKey || e.metaKey) return;
  const t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|SELECT|TEXTAREA)$/.test(t.tagName))) return;
  if (document.querySelector('dialog[open], .pop:not(.hidden), #view-signin:not(.hidden), #view-optin:not(.hidden)')) return;
  const k = e.key;
  if (k === ' ') {
    e.preventDefault();
    if (document.activeElement && document.activeElement.tagName === 'BUTTON') document.activeElement.blur();
    toggle();
  } else if (k === 'ArrowLeft' || k === 'ArrowRight') {
    e.preventDefault();
    stepFight(k === 'ArrowLeft' ? -1 : 1);
  } else if (k === 'j' || k === 'J' || k === 'k' || k === 'K') stepNote(k.toLowerCase() === 'j' ? -1 : 1);
  else if (k === ',' || k === '.') stepFrame(k === ',' ? -1 : 1);
  else if (k === 'Escape') deps.back();
}

// `d`: `invoke`, `back()` (to the list), `shown()` (the player is what the Film pane shows).
export function initReview(d) {
  deps = d;
  box = document.getElementById('flm-review');
  box.addEventListener('click', onClick);
  // The review's width changes when it is first shown and with the window or the sidebar. Its
  // height follows from the fit itself, so only a new width asks for one; the fit waits for the
  // next frame, since resizing the observed box inside the observer's own call is a loop the
  // web view reports as an error.
  let fittedWidth = -1;
  new ResizeObserver((seen) => {
    const width = Math.round(seen[seen.length - 1].contentRect.width);
    if (width === fittedWidth) return;
    fittedWidth = width;
    requestAnimationFrame(() => refitReview());
  }).observe(box);
}

// For the page tests: the tape as it stands.
export function reviewState() {
  if (!T) return null;
  return {
    key: P.match.key, life: fight().life, idx: P.idx, mode: P.mode, onNote: T.onNote ? T.onNote.n : null, done: [...T.done].sort(),
    over: T.over, lensDraws: T.lensDraws, paused: T.video.paused, now: nowMs(), win: T.win, headLine: P.headLine,
    frameMs: T.frameMs, frames: T.frames,
  };
}
