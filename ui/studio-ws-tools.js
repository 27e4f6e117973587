// The workspace's tools, each a panel with a ✓ to close it: Trim, Speed, Effects, Text, Transition,
// Format, Template and Branding (Audio is in studio-ws-music.js), and Delete of the selection.
import { button, clamp, errorText, h, isFiniteNumber, isRecord, stringOr } from './dom.js';
import {
  curveEditor, curveIcon, curveName, CURVES, EFFECTS, FX_BY_ID, fxIcon, hasRamp, LOOKS, newEffect, presetRamp,
  segOutAt, steadyBeats, TEXT_ANIMS, wordsOnBeats,
} from './fx.js';
import { agentNameOf, localMediaUrl, mapNameOf } from './library.js';
import {
  ASPECTS, itemAt, newText, pieceAtOutput, TEXT_STYLES, TRANSITIONS, withCurve,
} from './studio-layout.js';
import { montageArgs, pageId, TEMPLATES } from './studio-model.js';
import { studioScreens } from './studio-state.js';
import { cutRange, removePiece, splitAt, tighten, toOutput, trimTrack } from './timeline.js';
import {
  parts, begin, change, clipLen, clipOf, confirmBox, D, end, flushSave, invoke, isMissing, notice, P, paintAll, panel,
  relayout, removeItem, seek, selItem, total, undo, W,
} from './studio-ws-core.js';
import { audioPanel, beatsOnTimeline, hideDock } from './studio-ws-music.js';
import { paintTimeline } from './studio-ws-timeline.js';
import { paintStage, play, showFrame } from './studio-ws-layout.js';

const MOMENT_WORDS = {
  ace: 'ACE', quad: '4K', triple: 'TRIPLE KILL', double: '2K', matchMvp: 'MATCH MVP', teamMvp: 'TEAM MVP', rankup: 'RANK UP',
};

export function openTool(id, join = -1) {
  W.tool = id;
  W.toolJoin = id === 'transition' ? join : -1;
  if ((id === 'trim' || id === 'speed') && W.sel < 0 && W.lay.items.length) W.sel = itemAt(W.lay, W.o);
  W.solo = id === 'trim' ? W.sel : -1;
  if (id === 'trim' || id === 'format' || id === 'text') W.live = true;
  W.range = null;
  W.trimSel = 0;
  if (id !== 'audio') hideDock();
  paintAll();
}

export function paintTool() {
  if (!W) return;
  const t = W.tool;
  if (!t) { D.panel.classList.add('hidden'); D.panel.replaceChildren(); return; }
  ({ trim: trimPanel, speed: speedPanel, effects: effectsPanel, text: textPanel, audio: audioPanel,
    transition: transitionPanel, format: formatPanel, template: templatePanel, branding: brandingPanel })[t]();
}

// The source second under the playhead inside the selected item.
function srcAtHead() {
  const at = pieceAtOutput(W.lay, W.o);
  return at && at.item === W.sel ? at.src : null;
}

function trimEdit(fn) {
  const it = selItem();
  if (!it) return;
  if (isMissing(it)) return notice('That clip was deleted — remove it from the timeline.');
  const next = fn(it.segments);
  if (next === it.segments) return;
  if (!next || !next.length) return notice('At least one piece of the clip has to stay.');
  change(() => { it.segments = next.map((s) => ({ ...s })); W.range = null; W.trimSel = clamp(W.trimSel, 0, next.length - 1); });
}

export function split() {
  const t = srcAtHead();
  if (t !== null) trimEdit((s) => splitAt(s, t));
}

function trimPanel() {
  const it = selItem();
  if (!it) return panel('Trim', h('p', 'sw-note', 'Select a clip on the timeline.'));
  if (isMissing(it)) return panel('Trim', h('p', 'sw-note', 'That clip was deleted — remove it from the timeline.'));
  const info = W.info.get(it.file) || {};
  const duration = clipLen(it.file);
  const kills = Array.isArray(info.kills) ? info.kills.filter(isFiniteNumber) : [];
  const host = h('div', 'sw-trim');
  const track = trimTrack(host, {
    get: () => ({
      segs: it.segments, sel: W.trimSel, range: W.range, duration, kills,
      marks: Array.isArray(info.marks) ? info.marks : [],
    }),
    set: (patch) => {
      if (patch.segs) {
        if (!patch.segs.length) { notice('At least one piece of the clip has to stay.'); return; }
        it.segments = patch.segs;
      }
      if ('sel' in patch) W.trimSel = patch.sel;
      if ('range' in patch) W.range = patch.range;
    },
    begin: () => begin(),
    end: () => end(),
    seek: (t) => { W.live = true; seek(W.lay.items[W.sel].start + toOutput(it.segments, t, 'cut')); },
    changed: () => { relayout(); track.paint(); paintTimeline(); paintButtons(); },
  });
  if (typeof info.strip === 'string') track.setStrip(localMediaUrl(info.strip), {});
  const n = it.segments.length;
  const del = button('btn sm', `Delete part ${W.trimSel + 1} of ${n}`, () => trimEdit((s) => removePiece(s, W.trimSel)));
  const cut = button('btn sm', 'Cut selection', () => W.range && trimEdit((s) => cutRange(s, W.range.a, W.range.b)));
  cut.id = 'sw-cut';
  const tight = button('btn sm', 'Tighten to the kills', () => trimEdit(() => tighten(kills, duration, { exact: info.killsExact !== false }) || it.segments));
  tight.disabled = !kills.length;
  if (!kills.length) tight.title = 'Brenx has no kill times for this clip. Drag across the filmstrip to select dead space instead.';
  function paintButtons() {
    const r = W.range ? Math.abs(W.range.b - W.range.a) : 0;
    cut.classList.toggle('hidden', r < 0.2);
    cut.textContent = `Cut selection (${r.toFixed(1)}s)`;
    del.classList.toggle('hidden', it.segments.length < 2);
    del.textContent = `Delete part ${W.trimSel + 1} of ${it.segments.length}`;
  }
  const splitB = button('btn sm', 'Split', () => split(), 'Split at the playhead (S)');
  splitB.id = 'sw-split';
  panel('Trim', host, h('div', 'sw-row', splitB, del, cut, tight, button('btn sm', 'Undo', () => undo()),
    button('btn sm', 'Use the whole clip', () => trimEdit((s) => [{ ...s[0], start: 0, end: duration || s[s.length - 1].end, ramp: undefined, freeze: undefined }].map(clean)))));
  paintButtons();
  track.paint();
  const at = srcAtHead();
  if (at !== null) track.paintHead(at);
}

const clean = (s) => Object.fromEntries(Object.entries(s).filter(([, v]) => v !== undefined));

// The piece of the selected item that the curve editor draws: the one under the playhead, else
// the first. The curve it edits goes on every piece.
function curvePiece() {
  const it = selItem();
  if (!it || !it.segments.length || !W.lay.items[W.sel]) return null;
  const at = pieceAtOutput(W.lay, W.o);
  const k = at && at.item === W.sel && at.piece ? at.piece.index : 0;
  return { it, k, seg: it.segments[k], at: at && at.item === W.sel && at.piece && at.piece.index === k ? at.src : null };
}

const killsOf = (file) => {
  const info = W.info.get(file) || {};
  return Array.isArray(info.kills) ? info.kills.filter(isFiniteNumber) : [];
};

export function makeGraph() {
  return curveEditor(D.graph, {
    get: () => {
      const c = W && curvePiece();
      if (!c) return { ramp: [], span: 1, kills: [], head: null };
      const span = Math.max(c.seg.end - c.seg.start, 1e-6);
      return {
        ramp: hasRamp(c.seg) ? c.seg.ramp : [], span,
        kills: killsOf(c.it.file).filter((k) => k >= c.seg.start && k <= c.seg.end).map((k) => (k - c.seg.start) / span),
        head: c.at === null ? null : clamp((c.at - c.seg.start) / span, 0, 1),
      };
    },
    // Live while a point is dragged: the timeline and the stage follow, the panel stays.
    set: (points) => {
      const it = selItem();
      if (!it) return;
      it.segments = withCurve(it.segments, points);
      relayout();
      paintTimeline();
      showFrame(false);
    },
    begin: () => begin(),
    end: () => end(),
    seek: (f) => {
      const c = curvePiece();
      if (!c) return;
      W.live = true;
      const piece = W.lay.items[W.sel].pieces[c.k];
      seek(piece.start + segOutAt(c.seg, c.seg.start + f * (c.seg.end - c.seg.start)));
    },
  });
}

function speedPanel() {
  const it = selItem();
  if (!it) return panel('Speed', h('p', 'sw-note', 'Select a clip on the timeline.'));
  const kills = killsOf(it.file);
  const setAll = (fn) => change(() => { it.segments = it.segments.map((s) => clean(fn({ ...s }))); });
  const row = h('div', 'sw-row');
  for (const sp of [0.25, 0.5, 1, 1.5, 2]) {
    const b = button(`btn sm${!it.segments.some((s) => s.ramp) && it.segments.every((s) => s.speed === sp) ? ' on' : ''}`, `${sp}×`,
      () => setAll((s) => ({ ...s, speed: sp, ramp: undefined })));
    b.dataset.speed = String(sp);
    row.append(b);
  }
  const killIn = (s) => {
    const k = kills.find((x) => x >= s.start && x <= s.end);
    return k === undefined ? 0.5 : (k - s.start) / Math.max(s.end - s.start, 1e-6);
  };
  const first = it.segments[0];
  const name = curveName(hasRamp(first) ? first.ramp : [], killIn(first));
  const curves = h('div', 'sw-row');
  for (const c of CURVES) {
    const b = button(`btn sm sw-curve${name === c.id ? ' on' : ''}`, '', () => setAll((s) => ({
      ...s, speed: 1, ramp: presetRamp(c.id, killIn(s)), smooth: s.smooth || 'blend',
    })), c.sub);
    b.dataset.curve = c.id;
    b.append(curveIcon(c.id), h('span', null, c.label));
    curves.append(b);
  }
  if (name === 'custom') {
    const b = button('btn sm sw-curve on', 'Custom');
    b.disabled = true;
    curves.append(b);
  }
  const fill = h('div', 'sw-row');
  for (const [v, label] of [[undefined, 'Plain'], ['blend', 'Smooth'], ['flow', 'Optical flow']]) {
    fill.append(button(`btn sm${it.segments[0].smooth === v ? ' on' : ''}`, label, () => setAll((s) => ({ ...s, smooth: v }))));
  }
  // One editor for the open workspace: the panel is rebuilt after every change and takes the
  // same element back, with its picked point and the keyboard focus.
  if (W.graphFor !== it.id) { W.graph.pick = -1; W.graphFor = it.id; }
  const focused = D.graph.contains(document.activeElement);
  panel('Speed', h('span', 'sw-label', 'Normal'), row, h('span', 'sw-label', 'Curve'), curves, D.graph,
    h('span', 'sw-label', 'Slow-motion fill'), fill);
  W.graph.paint();
  if (focused) D.graph.focus({ preventScroll: true });
}

function effectsPanel() {
  const tiles = h('div', 'sw-tiles');
  for (const fx of EFFECTS) {
    const b = button('sw-tile', '', () => addEffect(fx.id), fx.hint);
    b.dataset.kind = fx.id;
    b.append(fxIcon(fx.icon || []), h('span', null, fx.label));
    tiles.append(b);
  }
  const f = W.selFx ? (P.effects || []).find((x) => x.id === W.selFx) : null;
  const kids = [tiles];
  if (f) {
    const strength = h('input');
    strength.type = 'range';
    strength.min = '0';
    strength.max = '100';
    strength.value = String(Math.round(f.amount * 100));
    strength.setAttribute('aria-label', 'Strength');
    strength.addEventListener('pointerdown', () => begin());
    strength.addEventListener('input', () => { begin(); f.amount = Number(strength.value) / 100; paintStage(W.o); });
    strength.addEventListener('change', () => end());
    kids.push(h('div', 'sw-row', h('span', 'sw-label', (FX_BY_ID[f.kind] || { label: f.kind }).label), strength,
      button('btn sm', 'Start here', () => change(() => { f.start = clamp(W.o, 0, f.end - 0.05); })),
      button('btn sm', 'End here', () => change(() => { f.end = clamp(W.o, f.start + 0.05, total()); })),
      button('btn sm', 'Copy to every beat', () => copyToBeats(f)),
      button('btn sm', 'Remove', () => { W.selFx = null; change(() => { P.effects = P.effects.filter((x) => x !== f); }); })));
  }
  const look = h('select');
  look.setAttribute('aria-label', 'Look');
  for (const [id, label] of Object.entries(LOOKS)) {
    const o = h('option', null, label);
    o.value = id;
    look.append(o);
  }
  look.value = P.look;
  look.addEventListener('change', () => change(() => { P.look = look.value; }));
  kids.push(h('div', 'sw-row', h('span', 'sw-label', 'Look'), look));
  panel('Effects', ...kids);
}

function addEffect(kind) {
  const def = FX_BY_ID[kind];
  P.effects = P.effects || [];
  if (def && def.place === 'whole') {
    const had = P.effects.find((f) => f.kind === kind);
    if (had) { W.selFx = had.id; paintAll(); return; }
  }
  const f = newEffect(kind, W.o, total(), pageId('f'));
  W.selFx = f.id;
  W.selText = null;
  change(() => { P.effects.push(f); });
}

function copyToBeats(f) {
  const i = itemAt(W.lay, W.o);
  const row = W.lay.items[i];
  const beats = beatsOnTimeline().filter((b) => row && b >= row.start && b < row.end && Math.abs(b - f.start) > 1e-3);
  if (!beats.length) return notice('No beats inside this clip.');
  const len = f.end - f.start;
  change(() => {
    for (const b of beats) P.effects.push({ ...f, id: pageId('f'), start: b, end: Math.min(total(), b + len) });
  });
}

function textPanel() {
  const styles = h('div', 'sw-row');
  const t = W.selText ? P.texts.find((x) => x.id === W.selText) : null;
  for (const [id, s] of Object.entries(TEXT_STYLES)) {
    const b = button(`sw-style${t && t.style === id ? ' on' : ''}`, s.sample, () => {
      if (t) change(() => { t.style = id; t.size = s.size; });
      else addText(id);
    }, s.label);
    b.dataset.style = id;
    styles.append(b);
  }
  const kids = [styles];
  if (t) {
    const input = h('input', 'sw-textin');
    input.value = t.text;
    input.maxLength = 80;
    input.setAttribute('aria-label', 'Text');
    input.addEventListener('input', () => { begin(); t.text = input.value.slice(0, 80); paintStage(W.o); });
    input.addEventListener('change', () => end());
    const size = h('input');
    size.type = 'range';
    size.min = '0.03';
    size.max = '0.2';
    size.step = '0.005';
    size.value = String(t.size);
    size.setAttribute('aria-label', 'Size');
    size.addEventListener('input', () => { begin(); t.size = clamp(Number(size.value), 0.03, 0.2); paintStage(W.o); });
    size.addEventListener('change', () => end());
    const anim = h('select');
    anim.setAttribute('aria-label', 'Animation');
    for (const a of TEXT_ANIMS) { const o = h('option', null, a.label); o.value = a.id; anim.append(o); }
    anim.value = t.anim;
    anim.addEventListener('change', () => { change(() => { t.anim = anim.value; }); seek(t.start); play(); });
    kids.push(h('div', 'sw-row', input, size, anim));
  }
  const row = W.lay.items[itemAt(W.lay, W.o)];
  const clip = row ? clipOf(row.item) : null;
  if (clip) {
    const chips = h('div', 'sw-row');
    const place = [mapNameOf(clip), agentNameOf(clip)].filter(Boolean).map((s) => s.toUpperCase()).join(' • ');
    if (place) chips.append(button('sw-chip', place, () => addText('tag', place)));
    const m = momentTitle(clip);
    if (m) chips.append(button('sw-chip', m, () => addText('impact', m)));
    if (chips.children.length) kids.push(h('span', 'sw-label', 'From this clip'), chips);
  }
  const words = h('input', 'sw-words');
  words.placeholder = 'Words on the beat';
  words.setAttribute('aria-label', 'Words on the beat');
  kids.push(h('div', 'sw-row', words, button('btn sm', 'Words on the beat', () => wordsOnTheBeat(words.value))));
  panel('Text', ...kids);
}

function momentTitle(clip) {
  if (clip.kind === 'clutch') {
    const m = /1v(\d)/i.exec(stringOr(clip.label));
    return m ? `1v${m[1]} CLUTCH` : 'CLUTCH';
  }
  return MOMENT_WORDS[clip.kind] || '';
}

function addText(style, words) {
  const t = newText(style, W.o, total(), pageId('t'));
  if (words) t.text = words.slice(0, 80);
  W.selText = t.id;
  W.selFx = null;
  change(() => { P.texts.push(t); });
}

function wordsOnTheBeat(words) {
  let beats = beatsOnTimeline();
  if (!beats.length) beats = steadyBeats(150, total());
  const placed = wordsOnBeats(words, beats, W.o, 2, total());
  if (!placed.length) return notice('No beats left after the playhead — move it earlier.');
  change(() => {
    for (const w of placed) {
      P.texts.push({ id: pageId('t'), text: w.text, style: 'lyric', start: w.start, end: w.end, x: 0.5, y: 0.45, size: TEXT_STYLES.lyric.size, anim: w.anim });
    }
  });
}

function transitionPanel() {
  const join = W.toolJoin;
  const it = join > 0 ? P.items[join] : null;
  const current = it ? it.transition || P.transition : P.transition;
  const row = h('div', 'sw-row');
  for (const [id, label] of TRANSITIONS) {
    const b = button(`btn sm${id === current ? ' on' : ''}`, label, () => change(() => {
      if (it) it.transition = id;
      else { P.transition = id; for (const x of P.items) x.transition = null; }
    }));
    b.dataset.transition = id;
    row.append(b);
  }
  const kids = [h('span', 'sw-label', it ? `Into clip ${join + 1}` : 'Every join'), row];
  if (it) kids.push(button('btn sm', 'Use for every join', () => change(() => { P.transition = current; for (const x of P.items) x.transition = null; })));
  panel('Transition', ...kids);
}

function formatPanel() {
  const row = h('div', 'sw-row');
  for (const [a, label] of ASPECTS) row.append(button(`btn sm${a === P.aspect ? ' on' : ''}`, `${a} ${label}`, () => change(() => { P.aspect = a; })));
  panel('Format', row, h('p', 'sw-note', P.aspect === '16:9' ? 'The whole screen, as recorded.' : 'Drag the frame on the video to choose what stays in.'));
}

// What a template writes on the video, from the project's clips: [text, style, start, x, y] or
// null, and the note when the clips lack what it names.
function templateText(id) {
  const rows = W.lay.items.filter((r) => !r.missing && clipOf(r.item));
  const clip = (r) => clipOf(r.item);
  if (id === 'highlights') {
    const c = rows.length ? clip(rows[0]) : null;
    const place = c ? [mapNameOf(c), agentNameOf(c)].filter(Boolean).map((x) => x.toUpperCase()).join(' • ') : '';
    return place ? { text: place, style: 'tag', start: 0, x: 0.04, y: 0.06 } : { note: 'No map on these clips — sets the format only' };
  }
  if (id === 'clutch' || id === 'ace') {
    const r = rows.find((x) => clip(x).kind === id);
    if (!r) return { note: `No ${id} in these clips — sets the format only` };
    return { text: id === 'ace' ? 'ACE' : momentTitle(clip(r)), style: 'impact', start: r.start };
  }
  if (id === 'best-of-day') {
    const days = new Map();
    for (const r of rows) {
      const d = new Date(clip(r).created_ms || 0);
      const key = `${d.getDate()} ${d.toLocaleString('en', { month: 'long' }).toUpperCase()}`;
      days.set(key, (days.get(key) || 0) + 1);
    }
    const best = [...days.entries()].sort((a, b) => b[1] - a[1])[0];
    return best ? { text: `BEST OF ${best[0]}`, style: 'tag', start: 0 } : null;
  }
  return null;
}

function applyTemplate(tpl) {
  const t = templateText(tpl.id);
  change(() => {
    P.template = tpl.id;
    P.texts = P.texts.filter((x) => !String(x.id).startsWith('t_tpl'));
    if (tpl.aspect) P.aspect = tpl.aspect;
    if (tpl.transition) { P.transition = tpl.transition; for (const it of P.items) it.transition = null; }
    if (t && t.text) {
      const made = newText(t.style, t.start, total(), `t_tpl${pageId('t').slice(2)}`);
      made.text = t.text.slice(0, 80);
      made.end = Math.min(total(), made.start + 2.8);
      if (t.x !== undefined) { made.x = t.x; made.y = t.y; }
      P.texts.push(made);
    }
  });
}

// Velocity edit: the project rebuilt from its clips, cut to the song's beats; its texts are kept.
async function velocityEdit() {
  if (!P.audio.music) return notice('Add a song first (Audio): a velocity edit is cut to its beats.');
  const ok = await confirmBox('Rebuild this project as a velocity edit? Its clips are re-cut: one shot per kill, on the beat, with speed curves, effects and velocity cuts. Your text is kept.', 'Rebuild', 'Cancel');
  if (!ok || !W) return;
  await flushSave();
  if (!W) return;
  const w = W;
  const files = [...new Set(P.items.filter((it) => !isMissing(it)).map((it) => it.file))];
  const texts = P.texts.slice();
  try {
    const built = await invoke('studio_auto_montage', montageArgs({ files, style: 'velocity', project: P }));
    if (w.closed) return;
    if (!isRecord(built) || !built.id) throw 'Auto Montage did not return a project.';
    built.texts = [...(Array.isArray(built.texts) ? built.texts : []), ...texts];
    const stored = await invoke('studio_project_save', { project: built });
    if (w.closed) return;
    const project = isRecord(stored) ? stored : built;
    const text = 'Every headshot on a beat: fast in, slow-mo on the shot, a clean cut on the next beat.';
    if (studioScreens.showMontage) studioScreens.showMontage(project, files, text, 'velocity');
    else parts.openWorkspace(project, { banner: text, onClose: w.onClose, hooks: w.hooks });
  } catch (e) {
    if (!w.closed) notice(`Couldn't build the velocity edit: ${errorText(e)}`);
  }
}

function templatePanel() {
  const row = h('div', 'sw-row');
  for (const tpl of TEMPLATES) {
    const b = button(`btn sm${tpl.id === P.template ? ' on' : ''}`, tpl.name, () => (tpl.id === 'velocity' ? velocityEdit() : applyTemplate(tpl)));
    const t = tpl.id === 'velocity' || tpl.id === 'none' ? null : templateText(tpl.id);
    if (t && t.note) b.title = t.note;
    b.dataset.template = tpl.id;
    row.append(b);
  }
  panel('Template', row);
}

function brandingPanel() {
  const sw = (label, key) => {
    const c = h('input');
    c.type = 'checkbox';
    c.checked = !!P.branding[key];
    c.addEventListener('change', () => change(() => { P.branding[key] = c.checked; }));
    return h('label', 'sw-switch', c, label);
  };
  panel('Branding', sw('Brenx outro', 'outro'), sw('Watermark', 'watermark'));
}

export function deleteSelected() {
  if (W.tool === 'trim' && W.sel >= 0) {
    if (W.range && Math.abs(W.range.b - W.range.a) >= 0.2) return trimEdit((s) => cutRange(s, W.range.a, W.range.b));
    const segs = P.items[W.sel].segments;
    if (segs.length > 1) return trimEdit((s) => removePiece(s, clamp(W.trimSel, 0, s.length - 1)));
  }
  if (W.selFx) {
    const id = W.selFx;
    W.selFx = null;
    return change(() => { P.effects = (P.effects || []).filter((f) => f.id !== id); });
  }
  if (W.selText) {
    const id = W.selText;
    W.selText = null;
    return change(() => { P.texts = P.texts.filter((t) => t.id !== id); });
  }
  if (W.sel >= 0) removeItem(W.sel);
}

Object.assign(parts, { openTool, paintTool, deleteSelected });
