// The preview's own video player: play, the kill jumps, the time, a scrubber with the kill
// markers on it, mute and full screen, and the keys. The video's native controls are removed.
// Positions are custom properties set from script (the page's policy ignores style attributes
// in markup), and the player repaints on the video's own events, never on a timer.
import { svgIcon } from './dom.js';
import { markerLayout, nextMarker, prevMarker, activeMarker, markerLabel, jumpTarget, markIcon } from './kill-marks.js';

// Seconds as "m:ss"; anything that is not a time reads "0:00".
export function clock(s) {
  if (!Number.isFinite(s) || s < 0) return '0:00';
  const whole = Math.floor(s);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

function button(cls, label) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = `cp-btn ${cls}`;
  b.title = label;
  b.setAttribute('aria-label', label);
  return b;
}

function say(b, label, icon) {
  if (b.title !== label) {
    b.title = label;
    b.setAttribute('aria-label', label);
  }
  if (b.dataset.icon !== icon) {
    b.dataset.icon = icon;
    b.replaceChildren(svgIcon(icon));
  }
}

export function clipPlayer(root, video) {
  video.controls = false;
  video.removeAttribute('controls');
  root.classList.add('cp');
  root.tabIndex = 0;

  const play = button('cp-play', 'Play');
  const prev = button('cp-prev', 'Previous kill');
  say(prev, 'Previous kill', 'i-cp-prev');
  const next = button('cp-next', 'Next kill');
  say(next, 'Next kill', 'i-cp-next');
  const time = document.createElement('span');
  time.className = 'cp-time mono';
  const track = document.createElement('div');
  track.className = 'cp-track';
  track.setAttribute('role', 'slider');
  track.setAttribute('aria-label', 'Seek');
  track.setAttribute('aria-valuemin', '0');
  track.tabIndex = -1;
  const fill = document.createElement('div');
  fill.className = 'cp-fill';
  const thumb = document.createElement('div');
  thumb.className = 'cp-thumb';
  const marksLayer = document.createElement('div');
  marksLayer.className = 'cp-marks';
  track.append(fill, marksLayer, thumb);
  const note = document.createElement('span');
  note.className = 'cp-note hidden';
  note.textContent = 'Checking kills\u2026';
  const mute = button('cp-mute', 'Mute');
  const full = button('cp-full', 'Full screen');
  say(full, 'Full screen', 'i-cp-full');
  const bar = document.createElement('div');
  bar.className = 'cp-bar';
  bar.append(play, prev, next, time, track, note, mute, full);
  root.append(bar);

  let marks = [];
  let checking = false;
  let scrubbing = false;
  let markEls = [];

  const duration = () => (Number.isFinite(video.duration) && video.duration > 0 ? video.duration : 0);

  function seek(t) {
    const d = duration();
    if (!d) return;
    video.currentTime = Math.min(d, Math.max(0, t));
  }

  function drawMarks() {
    const d = duration();
    markEls = markerLayout(marks, d).map((m) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = m.head ? 'cp-mark is-head' : 'cp-mark';
      b.style.setProperty('--cp-at', String(m.at));
      b.setAttribute('aria-label', `${markerLabel(marks, m.index)}. Play from 2 seconds before.`);
      b.title = markerLabel(marks, m.index);
      b.dataset.index = String(m.index);
      b.append(markIcon(m.head));
      return b;
    });
    marksLayer.replaceChildren(...markEls);
    paint();
  }

  function paint() {
    const d = duration();
    const t = video.currentTime || 0;
    say(play, video.paused ? 'Play' : 'Pause', video.paused ? 'i-cp-play' : 'i-cp-pause');
    say(mute, video.muted ? 'Unmute' : 'Mute', video.muted ? 'i-cp-muted' : 'i-cp-sound');
    const has = marks.length > 0;
    prev.classList.toggle('hidden', !has);
    next.classList.toggle('hidden', !has);
    prev.disabled = prevMarker(marks, t) === null;
    next.disabled = nextMarker(marks, t) === null;
    const words = `${clock(t)} / ${clock(d)}`;
    if (time.textContent !== words) time.textContent = words;
    const at = d ? Math.min(1, t / d) : 0;
    track.style.setProperty('--cp-at', String(at));
    track.setAttribute('aria-valuemax', d.toFixed(1));
    track.setAttribute('aria-valuenow', t.toFixed(1));
    track.setAttribute('aria-valuetext', `${clock(t)} of ${clock(d)}`);
    const on = activeMarker(marks, t);
    for (const e of markEls) e.classList.toggle('is-on', Number(e.dataset.index) === on);
    note.classList.toggle('hidden', !(checking && !has));
    root.classList.toggle('paused', video.paused);
  }

  const toggle = () => {
    if (video.paused) video.play().catch(() => {});
    else video.pause();
  };
  const toggleFull = () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else root.requestFullscreen?.().catch(() => {});
  };

  play.addEventListener('click', toggle);
  video.addEventListener('click', toggle);
  prev.addEventListener('click', () => {
    const i = prevMarker(marks, video.currentTime || 0);
    if (i !== null) seek(jumpTarget(marks[i]));
  });
  next.addEventListener('click', () => {
    const i = nextMarker(marks, video.currentTime || 0);
    if (i !== null) seek(jumpTarget(marks[i]));
  });
  mute.addEventListener('click', () => {
    video.muted = !video.muted;
  });
  full.addEventListener('click', toggleFull);

  const fraction = (e) => {
    const r = track.getBoundingClientRect();
    return r.width > 0 ? Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) : 0;
  };
  track.addEventListener('pointerdown', (e) => {
    const mark = e.target.closest('.cp-mark');
    if (mark) {
      e.preventDefault();
      seek(jumpTarget(marks[Number(mark.dataset.index)]));
      return;
    }
    const d = duration();
    if (!d) return;
    scrubbing = true;
    track.setPointerCapture(e.pointerId);
    seek(fraction(e) * d);
  });
  track.addEventListener('pointermove', (e) => {
    if (scrubbing) seek(fraction(e) * duration());
  });
  const stop = () => {
    scrubbing = false;
  };
  track.addEventListener('pointerup', stop);
  track.addEventListener('pointercancel', stop);

  root.addEventListener('keydown', (e) => {
    const tag = e.target && e.target.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || e.ctrlKey || e.altKey || e.metaKey) return;
    let done = true;
    if (e.key === ' ' || e.key === 'k') toggle();
    else if (e.key === 'ArrowRight') seek((video.currentTime || 0) + 5);
    else if (e.key === 'ArrowLeft') seek((video.currentTime || 0) - 5);
    else if (e.key === 'm') video.muted = !video.muted;
    else if (e.key === 'f') toggleFull();
    else done = false;
    if (done) e.preventDefault();
  });

  for (const ev of ['timeupdate', 'seeked', 'play', 'pause', 'volumechange']) video.addEventListener(ev, paint);
  video.addEventListener('loadedmetadata', drawMarks);
  video.addEventListener('durationchange', drawMarks);

  paint();
  return {
    setMarks(list) {
      marks = Array.isArray(list) ? list.filter((m) => m && Number.isFinite(Number(m.ms))) : [];
      drawMarks();
    },
    setChecking(on) {
      checking = !!on;
      paint();
    },
    reset() {
      marks = [];
      checking = false;
      scrubbing = false;
      drawMarks();
    },
  };
}
