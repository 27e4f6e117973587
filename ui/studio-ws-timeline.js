// The workspace's timeline: one filmstrip strip under a fixed centre playhead that moves by
// transform, with the ruler, beats, clip blocks, effect and text pills and the music lane, and what
// the pointer and the wheel do on it.
import { button, clamp, h, isFiniteNumber, stringOr } from './dom.js';
import { FX_BY_ID, segLen } from './fx.js';
import { localMediaUrl, momentLabel } from './library.js';
import { downsample, fadeOf, fmtDur, isLibrary, knownTrack, shortBy, songEdited, songLeftS } from './music.js';
import { bandTip, effectLanes, itemAt, maxStartOffset, rulerStep, speedBadge, zoomStep } from './studio-layout.js';
import { fmt, fmtShort } from './timeline.js';
import {
  parts, begin, change, clipLen, clipOf, D, end, P, paintAll, px, relayout, removeItem, seek, sizes, total, W,
} from './studio-ws-core.js';
import { beatsOnTimeline, studioDownload } from './studio-ws-music.js';

export function zoom(up) {
  W.pps = zoomStep(W.pps, up);
  paintTimeline();
}

export function onWheel(e) {
  e.preventDefault();
  if (e.ctrlKey) {
    W.pps = clamp(e.deltaY < 0 ? W.pps * 1.15 : W.pps / 1.15, 2, 200);
    paintTimeline();
  } else {
    seek(W.o + (e.deltaY || e.deltaX) / 2 / W.pps);
  }
}

export function paintTimeline() {
  if (!W) return;
  const T = total();
  const lay = W.lay;
  const kids = [];
  // The ruler.
  const ruler = h('div', 'sw-ruler');
  const step = rulerStep(W.pps);
  for (let s = 0; s <= T + step; s += step) {
    const tick = h('span', 'sw-tick', fmtShort(s));
    tick.style.left = px(s);
    const minor = h('span', 'sw-tick minor');
    minor.style.left = px(s + step / 2);
    ruler.append(tick, minor);
  }
  kids.push(ruler);
  const beats = h('div', 'sw-beats');
  for (const b of beatsOnTimeline()) {
    const t = h('i', 'sw-beat');
    t.style.left = px(b);
    beats.append(t);
  }
  kids.push(beats);
  // Clip blocks.
  const clips = h('div', 'sw-clips');
  if (!lay.items.length) clips.append(h('span', 'sw-hint', 'Press + to add more clips'));
  lay.items.forEach((row, i) => {
    const block = h('div', `sw-block${i === W.sel ? ' on' : ''}${row.missing ? ' missing' : ''}`);
    block.dataset.i = String(i);
    block.tabIndex = 0;
    block.style.left = px(row.start);
    const w = row.len * W.pps;
    block.style.width = `${w.toFixed(1)}px`;
    if (w < 24) block.classList.add('thin');
    const clip = clipOf(row.item);
    if (row.missing) {
      const rm = button('link sw-remove', 'remove it', (e) => { e.stopPropagation(); removeItem(i); });
      block.append(h('span', 'sw-bname', 'Clip deleted — ', rm));
    } else {
      const info = W.info.get(row.item.file);
      const strip = info && typeof info.strip === 'string' ? localMediaUrl(info.strip) : '';
      const len = clipLen(row.item.file) || 1;
      for (const pc of row.pieces) {
        const slice = h('i', 'sw-slice');
        slice.style.width = `${((segLen(pc.seg) / Math.max(row.len, 1e-6)) * 100).toFixed(2)}%`;
        if (strip) {
          slice.style.backgroundImage = `url(${JSON.stringify(strip)})`;
          const sw = (len / Math.max(pc.seg.end - pc.seg.start, 0.05)) * 100;
          slice.style.backgroundSize = `${sw.toFixed(1)}% 100%`;
          slice.style.backgroundPosition = `${((pc.seg.start / Math.max(len - (pc.seg.end - pc.seg.start), 1e-6)) * 100).toFixed(1)}% 0`;
        }
        block.append(slice);
      }
      block.append(h('span', 'sw-bname', clip ? momentLabel(clip) : row.item.file));
      const badge = speedBadge(row.item);
      if (badge === 'curve' ? w >= 64 : badge) block.append(h('span', 'sw-badge', badge === 'curve' ? '⤻' : badge));
      for (const side of ['l', 'r']) {
        const hd = h('i', `sw-th ${side}`);
        hd.dataset.side = side;
        block.append(hd);
      }
    }
    clips.append(block);
    if (i > 0) {
      const dia = button('sw-join', '◆', (e) => { e.stopPropagation(); parts.openTool('transition', i); }, 'Transition');
      dia.style.left = px(row.start + row.overlap / 2);
      clips.append(dia);
    }
  });
  const plus = button('sw-plus', '+', (e) => { e.stopPropagation(); parts.addClips(); }, 'Add clips');
  plus.style.left = `calc(${px(T)} + 8px)`;
  clips.append(plus);
  if (lay.items.length) {
    clips.append(h('span', 'sw-hint start', lay.items.length > 1 ? 'Drag a clip to reorder it' : 'Click a clip to trim it · scroll to scrub'));
  }
  kids.push(clips);
  // Effects.
  const fxTrack = h('div', 'sw-fxt');
  const { band, pills } = effectLanes(P.effects || [], T);
  if (band.length) {
    const b = h('div', 'sw-band', band.map((f) => (FX_BY_ID[f.kind] || { label: f.kind }).label).join(' · '));
    b.title = bandTip(band);
    b.style.width = px(T);
    fxTrack.append(b);
  }
  for (const { fx, lane } of pills) {
    const p = h('div', `sw-pill fx${fx.id === W.selFx ? ' on' : ''}`, (FX_BY_ID[fx.kind] || { label: fx.kind }).label);
    p.dataset.fx = fx.id;
    p.style.left = px(fx.start);
    p.style.width = px(Math.max(0.05, fx.end - fx.start));
    p.style.top = `${lane * 12 + (band.length ? 12 : 0)}px`;
    fxTrack.append(p);
  }
  kids.push(fxTrack);
  // Texts.
  const txt = h('div', 'sw-txt');
  for (const t of P.texts) {
    const p = h('div', `sw-pill tx${t.id === W.selText ? ' on' : ''}`, t.text);
    p.dataset.text = t.id;
    p.style.left = px(t.start);
    p.style.width = px(t.end - t.start);
    txt.append(p);
  }
  kids.push(txt);
  kids.push(audioLane(T));
  D.strip.replaceChildren(...kids);
  D.strip.style.width = `calc(${px(T)} + 60px)`;
  W.renders.paintLane();
  paintHead();
}

function audioLane(T) {
  const m = P.audio.music;
  const lane = h('div', 'sw-audio');
  lane.id = 'sw-lane';
  lane.tabIndex = 0;
  if (!m) {
    lane.append(button('sw-addmusic', 'Add music', (e) => { e.stopPropagation(); parts.openTool('audio'); }));
    return lane;
  }
  if (!isLibrary(m)) {
    const pill = h('div', 'sw-song own', 'Your own file — it loops to fill the video');
    pill.style.width = px(T);
    if (isFiniteNumber(m.bpm)) pill.append(h('span', 'sw-bpm', ` · ${Math.round(m.bpm)} BPM`));
    lane.append(pill);
    return lane;
  }
  const left = songLeftS(m);
  const covered = Math.min(T, isFiniteNumber(left) ? left : T);
  const song = h('div', 'sw-song lib');
  song.style.width = px(covered);
  const track = knownTrack(m.trackId);
  const peaks = track && Array.isArray(track.waveform) ? track.waveform : [];
  const bars = Math.max(1, Math.floor((covered * W.pps) / 3));
  const wave = h('div', 'sw-wave');
  if (peaks.length) {
    for (const v of downsample(peaks, Math.min(bars, 600))) {
      const b = h('i');
      b.style.height = `${v}%`;
      wave.append(b);
    }
  }
  const dl = studioDownload(m);
  let line = `${stringOr(m.title) || stringOr(m.name)} · ${stringOr(m.artist)} ${isFiniteNumber(m.durationMs) ? fmtDur(m.durationMs) : ''}`.trim();
  line += songEdited(m) ? ' · edited to fit' : ` · from ${fmtDur(Number(m.startOffsetMs) || 0)}`;
  if (dl !== null) line += ` · downloading ${dl}%`;
  else if (m.missing) line += ' · downloads again at export';
  song.append(wave, h('span', 'sw-songname', line));
  for (const [k, side] of [['fadeIn', 'in'], ['fadeOut', 'out']]) {
    const f = fadeOf(m, k);
    if (f > 0) {
      const r = h('i', `sw-fade ${side}`);
      r.style.width = px(Math.min(f, covered));
      song.append(r);
    }
  }
  lane.append(song);
  const short = shortBy(m, T);
  if (short > 0) {
    const silent = h('div', 'sw-silence', `Song ends · ${short.toFixed(1)} s of silence`);
    silent.style.left = px(covered);
    silent.style.width = px(short);
    lane.append(silent);
  }
  return lane;
}

export function paintHead() {
  if (!W) return;
  const x = sizes().tl / 2 - W.o * W.pps;
  D.strip.style.transform = `translateX(${x.toFixed(1)}px)`;
  D.time.textContent = `${fmt(W.o)} / ${fmt(total())}`;
  const i = itemAt(W.lay, W.o);
  D.root.dataset.item = i >= 0 ? String(i) : '';
  if (W.tool === 'speed') W.graph.paint();
}

// Pointer on the timeline: scrub on empty space, move or trim a block, move text and effect pills.
export function onTimelinePointer(e) {
  if (e.button !== 0 || e.target.closest('button')) return;
  const x0 = e.clientX;
  const o0 = W.o;
  const block = e.target.closest('.sw-block');
  const pill = e.target.closest('.sw-pill');
  const lane = e.target.closest('.sw-song.lib');
  const handle = e.target.closest('.sw-th');
  const tOf = (cx) => o0 + (cx - D.tl.getBoundingClientRect().left - D.tl.clientWidth / 2) / W.pps;
  let moved = false;
  D.tl.setPointerCapture(e.pointerId);
  let onMove;
  let onUp;
  if (handle && block) {
    const i = Number(block.dataset.i);
    const it = P.items[i];
    const side = handle.dataset.side;
    begin();
    const len = clipLen(it.file) || Infinity;
    const seg0 = { ...(side === 'l' ? it.segments[0] : it.segments[it.segments.length - 1]) };
    onMove = (ev) => {
      const ds = (ev.clientX - x0) / W.pps * (seg0.speed || 1);
      const segs = it.segments;
      if (side === 'l') segs[0].start = clamp(seg0.start + ds, 0, segs[0].end - 0.5);
      else segs[segs.length - 1].end = clamp(seg0.end + ds, segs[segs.length - 1].start + 0.5, len);
      relayout();
      paintTimeline();
    };
    onUp = () => end();
  } else if (block) {
    const i = Number(block.dataset.i);
    onMove = (ev) => {
      if (!moved && Math.abs(ev.clientX - x0) <= 6) return;
      moved = true;
      block.classList.add('lift');
      block.style.transform = `translateX(${ev.clientX - x0}px)`;
    };
    onUp = (ev) => {
      if (!moved) {
        W.sel = i;
        W.selText = null;
        W.selFx = null;
        seek(W.lay.items[i].start);
        paintAll();
        return;
      }
      const t = tOf(ev.clientX) + (o0 - o0);
      const at = W.lay.items.map((r) => r.start).concat(total());
      let to = 0;
      at.forEach((s, k) => { if (Math.abs(s - (W.lay.items[i].start + (ev.clientX - x0) / W.pps)) < Math.abs(at[to] - (W.lay.items[i].start + (ev.clientX - x0) / W.pps))) to = k; });
      void t;
      if (to > i) to -= 1;
      if (to !== i) change(() => { const [it] = P.items.splice(i, 1); P.items.splice(to, 0, it); W.sel = to; });
      else paintTimeline();
    };
  } else if (pill) {
    const fxId = pill.dataset.fx;
    const tId = pill.dataset.text;
    const obj = fxId ? (P.effects || []).find((f) => f.id === fxId) : P.texts.find((t) => t.id === tId);
    if (!obj) return;
    const rect = pill.getBoundingClientRect();
    const stretch = e.clientX > rect.right - 8;
    const s0 = obj.start;
    const e0 = obj.end;
    const minLen = fxId ? 0.05 : 0.3;
    if (fxId) { W.selFx = fxId; W.selText = null; } else { W.selText = tId; W.selFx = null; }
    begin();
    onMove = (ev) => {
      moved = true;
      const d = (ev.clientX - x0) / W.pps;
      if (stretch) obj.end = clamp(e0 + d, s0 + minLen, total());
      else {
        const len = e0 - s0;
        obj.start = clamp(s0 + d, 0, Math.max(0, total() - len));
        obj.end = obj.start + len;
      }
      paintTimeline();
    };
    onUp = () => { end(); if (!moved) paintAll(); };
  } else if (lane) {
    const m = P.audio.music;
    const off0 = Number(m.startOffsetMs) || 0;
    const maxOff = maxStartOffset(m);
    begin();
    onMove = (ev) => {
      if (!moved && Math.abs(ev.clientX - x0) <= 3) return;
      moved = true;
      let off = clamp(off0 - ((ev.clientX - x0) / W.pps) * 1000, 0, maxOff);
      const grid = Array.isArray(m.beatGrid) ? m.beatGrid : [];
      const snap = grid.find((b) => Math.abs(b - off) / 1000 * W.pps <= 6);
      if (snap !== undefined) off = clamp(snap, 0, maxOff);
      m.startOffsetMs = Math.round(off);
      delete m.cuts;
      paintTimeline();
    };
    onUp = () => { end(); if (!moved) parts.openTool('audio'); };
  } else {
    onMove = (ev) => {
      if (!moved && Math.abs(ev.clientX - x0) < 3) return;
      moved = true;
      seek(o0 - (ev.clientX - x0) / W.pps);
    };
    onUp = (ev) => { if (!moved) seek(tOf(ev.clientX)); };
  }
  const up = (ev) => {
    D.tl.removeEventListener('pointermove', onMove);
    D.tl.removeEventListener('pointerup', up);
    D.tl.removeEventListener('pointercancel', up);
    onUp(ev);
  };
  D.tl.addEventListener('pointermove', onMove);
  D.tl.addEventListener('pointerup', up);
  D.tl.addEventListener('pointercancel', up);
}

Object.assign(parts, { paintTimeline, paintHead });
