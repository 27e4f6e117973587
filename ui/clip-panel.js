// The Clips tab's second column: how clips come to exist (the auto-clipping switch, how many
// clips a match yields, game audio), which encoder records, and the room clips take with its
// limit. Its figures come from the library's reply (painted on every reload) and the recorder's
// status (painted on every capture_status answer); every control reloads the library afterwards.
import { $, setText, setSwitch, changeAsked, unchangedSince } from './dom.js';
import { usage } from './clips.js';

// The encoder line and the note under the panel, from the recorder's status.
export function encoderLines(cap) {
  if (!cap || !cap.ffmpeg) {
    return { encoder: 'ffmpeg not found', note: 'Auto-clipping needs ffmpeg. Put ffmpeg beside the app, or install it.' };
  }
  const encoders = Array.isArray(cap.encoders) ? cap.encoders.filter((e) => e && typeof e === 'object') : [];
  const chosen = cap.chosen ? encoders.find((e) => e.id === cap.chosen) : null;
  if (!chosen) {
    return { encoder: 'no usable encoder', note: 'No encoder on this PC could be opened, so nothing can be recorded.' };
  }
  const label = String(chosen.label ?? chosen.id);
  if (chosen.hardware) return { encoder: label, note: '' };
  const broken = encoders.find((e) => e.hardware && !e.usable && typeof e.reason === 'string' && e.reason);
  return {
    encoder: `${label} \u2014 no hardware encoder available`,
    note: broken ? `${broken.label} is present but unusable: ${broken.reason}` : '',
  };
}

// Every reload of the library paints the panel from its reply; `mark` is the count of changes
// when the reload was asked for (a control changed since keeps what the user chose).
export function paintPanel(reply, mark) {
  const u = usage(reply.bytes, reply.cap_bytes);
  setText('clip-usage', u.text);
  $('clip-usage-bar').style.setProperty('--cap-pct', String(u.pct));
  setSwitch('clip-switch', reply.auto_clip === true, mark);
  if (unchangedSince('clip-cap', mark)) $('clip-cap').value = String(u.gb);
  const level = ['fewer', 'standard', 'more'].includes(reply.sensitivity) ? reply.sensitivity : 'standard';
  if (unchangedSince('clip-sens', mark)) {
    for (const r of document.querySelectorAll('input[name="clip-sens"]')) r.checked = r.value === level;
  }
}

export function paintEncoder(cap) {
  if (!cap || typeof cap !== 'object') return;
  const lines = encoderLines(cap);
  setText('cap-encoder', lines.encoder);
  setText('cap-note', lines.note);
}

export function paintAudio(s, mark) {
  setSwitch('audio-switch', !!(s && s.record_audio), mark);
}

export function initPanel({ invoke, reload }) {
  $('clip-switch').addEventListener('click', (e) => {
    const on = e.currentTarget.classList.contains('off');
    changeAsked('clip-switch', invoke('set_auto_clip', { on })).catch(() => {}).then(reload);
  });
  for (const r of document.querySelectorAll('input[name="clip-sens"]')) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      changeAsked('clip-sens', invoke('set_clip_sensitivity', { level: r.value })).catch(() => {}).then(reload);
    });
  }
  $('clip-cap').addEventListener('change', (e) => {
    changeAsked('clip-cap', invoke('set_clip_cap', { gb: Number(e.target.value) })).catch(() => {}).then(reload);
  });
}
