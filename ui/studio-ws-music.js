// The workspace's music: the song under the live preview, its beats on the output timeline, the
// Audio tool and the music library docked beside the workspace.
import { button, clamp, errorText, h, isFiniteNumber, isRecord, stringOr } from './dom.js';
import { localMediaUrl } from './library.js';
import {
  beatsOnOutput, downsample, editedBeats, fadeGain, fadeOf, fmtDur, isLibrary, knownTrack, licenseLabel,
  rememberTracks, shortBy, songAtOutput, songEdited,
} from './music.js';
import { centredOffset, songBarSpans } from './studio-layout.js';
import { importedSong, songFileError } from './studio-model.js';
import { musicBrowser, studioState } from './studio-state.js';
import { parts, begin, change, D, end, invoke, invokeFile, notice, P, panel, total, W } from './studio-ws-core.js';

export const music = {
  el: null,
  file: '',
  audio() {
    if (!this.el) {
      this.el = new Audio();
      this.el.preload = 'auto';
    }
    return this.el;
  },
  // The song second under output second o, or null where the song is silent.
  at(m, o) {
    if (songEdited(m)) {
      const s = songAtOutput(m, o);
      return s === null || s === undefined ? null : s;
    }
    const off = (Number(m.startOffsetMs) || 0) / 1000;
    const len = isFiniteNumber(m.durationMs) && m.durationMs > 0 ? m.durationMs / 1000 : 0;
    if (!isLibrary(m) && len > 0) return (off + o) % len;
    const s = off + o;
    return len > 0 && s >= len ? null : s;
  },
  sync(hard) {
    if (!W) return;
    const m = P.audio.music;
    const a = this.el;
    if (!m || !W.playing || W.renders.smoothVideo()) { if (a && !a.paused) a.pause(); return; }
    const path = this.path(m);
    if (!path) return;
    const el = this.audio();
    const src = localMediaUrl(path);
    if (this.file !== src) { this.file = src; el.src = src; hard = true; }
    const s = this.at(m, W.o);
    if (s === null) { if (!el.paused) el.pause(); return; }
    if (hard || Math.abs(el.currentTime - s) > 0.3) el.currentTime = s;
    const ducking = P.audio.duck && P.audio.gameVolume > 0;
    const gain = isLibrary(m) ? fadeGain(m, W.o, total()) : 1;
    el.volume = clamp((isFiniteNumber(m.volume) ? m.volume : 0.6) * (ducking ? 0.6 : 1) * gain, 0, 1);
    if (el.paused) el.play().catch(() => {});
  },
  path(m) {
    if (typeof m.path === 'string' && m.path) return m.path;
    if (W.paths.has(m.file)) return W.paths.get(m.file);
    if (!W.pathAsked.has(m.file)) {
      W.pathAsked.add(m.file);
      invoke('studio_audio_path', { file: m.file }).then((p) => {
        if (W && typeof p === 'string') W.paths.set(m.file, p);
      }, () => {});
    }
    return '';
  },
};

// The waveform of a library song the browser never listed: one search by its title.
export async function fetchWaveform() {
  const m = P.audio.music;
  if (!m || !isLibrary(m) || knownTrack(m.trackId) || W.waveAsked === m.trackId) return;
  W.waveAsked = m.trackId;
  try {
    await invoke('studio_music_search', { params: { q: stringOr(m.title).slice(0, 80), limit: 50 } }).then((r) => {
      const tracks = isRecord(r) && Array.isArray(r.tracks) ? r.tracks : [];
      rememberTracks(tracks);
      if (W) parts.paintTimeline();
    });
  } catch {}
}

// Beats on the output timeline, in seconds.
export function beatsOnTimeline() {
  const m = P.audio.music;
  if (!m || !Array.isArray(m.beatGrid) || !m.beatGrid.length) return [];
  const t = total();
  if (songEdited(m)) return editedBeats(m).filter((b) => b <= t);
  if (isLibrary(m)) return beatsOnOutput(m, t);
  const off = (Number(m.startOffsetMs) || 0) / 1000;
  const len = isFiniteNumber(m.durationMs) && m.durationMs > 0 ? m.durationMs / 1000 : 0;
  const out = [];
  for (let r = 0; r < (len > 0 ? 50 : 1); r += 1) {
    for (const g of m.beatGrid) {
      const b = g / 1000 + r * len - off;
      if (b >= 0 && b <= t) out.push(b);
    }
    if (len > 0 && r * len - off > t) break;
  }
  return out.sort((a, b) => a - b);
}

export function studioDownload(m) {
  const st = studioState();
  const dl = st && st.music && st.music.download;
  return dl && m && dl.trackId === m.trackId && isFiniteNumber(dl.pct) && dl.pct < 100 ? Math.round(dl.pct) : null;
}

export function hideDock() {
  if (!D.dock.classList.contains('hidden')) {
    try { musicBrowser().stopPreview(); } catch {}
    const st = studioState();
    if (st && st.music && st.music.where === 'work') st.music.where = null;
  }
  D.dock.classList.add('hidden');
}

function browseMusic() {
  const mb = musicBrowser();
  if (!mb) return notice('The music library is not available right now.');
  const st = studioState();
  if (st && st.music) st.music.where = 'work';
  try {
    D.dock.classList.remove('hidden');
    mb.mount(D.dock, {
      current: P.audio.music && P.audio.music.trackId || null, words: { add: 'Add', replace: 'Replace' }, nowLabel: 'In your video',
      onPick: (m) => pickSong(m), onRemove: () => change(() => { P.audio.music = null; }), onClose: () => hideDock(), onPreview: () => parts.pause(),
    });
  } catch (e) {
    notice(String(e));
  }
}

// A library song put into the project: the previous volume wins, beat sync turns on when never set.
export function pickSong(m) {
  if (!W || !isRecord(m)) return;
  const old = P.audio.music;
  change(() => {
    const volume = old && isFiniteNumber(old.volume) ? old.volume : isFiniteNumber(m.volume) ? m.volume : 0.6;
    P.audio.music = { ...m, volume };
    if (P.beatSync === undefined && Array.isArray(m.beatGrid) && m.beatGrid.length) P.beatSync = true;
  });
  fetchWaveform();
}

async function ownFile(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  const refused = songFileError(file.name, file.size);
  if (refused) return notice(refused);
  W.audioBusy = 'Adding…';
  parts.paintTool();
  const w = W;
  try {
    const r = await invokeFile('studio_import_audio', { name: file.name }, 'base64', file);
    if (w.closed) return;
    const old = P.audio.music;
    change(() => {
      P.audio.music = { ...importedSong(r, file.name), volume: old && isFiniteNumber(old.volume) ? old.volume : 0.6 };
    });
  } catch (e) {
    if (!w.closed) notice(`Couldn't add that track: ${errorText(e)}`);
  }
  w.audioBusy = '';
  if (!w.closed) parts.paintTool();
}

async function findBeat() {
  const m = P.audio.music;
  if (!m || W.beatsBusy) return;
  W.beatsBusy = true;
  parts.paintTool();
  const w = W;
  try {
    const r = await invoke('studio_detect_beats', { file: m.file });
    if (w.closed) return;
    const beats = isRecord(r) && Array.isArray(r.beatsMs) ? r.beatsMs.filter(isFiniteNumber) : [];
    if (!beats.length) notice('No steady beat found in that file.');
    else change(() => { m.beatGrid = beats.map(Math.round); if (isFiniteNumber(r.bpm)) m.bpm = r.bpm; });
  } catch (e) {
    if (!w.closed) notice(`Couldn't find the beat: ${errorText(e)}`);
  }
  w.beatsBusy = false;
  if (!w.closed) parts.paintTool();
}

function slider(label, value, max, onInput) {
  const s = h('input');
  s.type = 'range';
  s.min = '0';
  s.max = String(max);
  s.value = String(Math.round(value * 100));
  s.setAttribute('aria-label', label);
  s.addEventListener('input', () => { begin(); onInput(Number(s.value) / 100); });
  s.addEventListener('change', () => end());
  return h('label', 'sw-slider', h('span', 'sw-label', label), s);
}

// The whole song with the stretches the video uses marked; a click centres the video there.
function songBar(m) {
  const spans = songBarSpans(m, total());
  if (!spans) return null;
  const bar = h('div', 'sw-wholebar');
  bar.id = 'sw-wholebar';
  bar.title = 'The whole song: click to centre your video there';
  const track = isLibrary(m) ? knownTrack(m.trackId) : null;
  const peaks = track && Array.isArray(track.waveform) ? track.waveform : [];
  const wave = h('div', 'sw-wholewave');
  if (peaks.length) {
    for (const v of downsample(peaks, 120)) {
      const b = h('i');
      b.style.height = `${v}%`;
      wave.append(b);
    }
  }
  bar.append(wave);
  for (const [a, b] of spans) {
    const used = h('span', 'sw-used');
    used.style.left = `${(a * 100).toFixed(2)}%`;
    used.style.width = `${((b - a) * 100).toFixed(2)}%`;
    bar.append(used);
  }
  bar.addEventListener('click', (e) => {
    const music = P.audio.music;
    if (!music) return;
    const r = bar.getBoundingClientRect();
    const off = centredOffset(music, total(), (e.clientX - r.left) / (r.width || 1));
    change(() => { music.startOffsetMs = off; delete music.cuts; });
  });
  return bar;
}

export function audioPanel() {
  const m = P.audio.music;
  const kids = [];
  kids.push(h('div', 'sw-row', slider('Game sound', P.audio.gameVolume, 100, (v) => { P.audio.gameVolume = v; }),
    button('btn sm', P.audio.gameVolume <= 0.001 ? 'Unmute' : 'Mute', () => change(() => { P.audio.gameVolume = P.audio.gameVolume <= 0.001 ? 1 : 0; }))));
  const file = h('input');
  file.type = 'file';
  file.accept = '.mp3,.m4a,.wav,.ogg,audio/*';
  file.className = 'hidden';
  file.addEventListener('change', () => ownFile(file));
  if (!m) {
    kids.push(h('strong', 'sw-songt', 'No music'));
    kids.push(h('div', 'sw-row', button('btn sm', 'Browse music', () => browseMusic()),
      button('btn sm', W.audioBusy || 'Your own file', () => file.click()), file));
    return panel('Audio', ...kids);
  }
  const lib = isLibrary(m);
  const name = stringOr(m.title) || stringOr(m.name) || 'Your song';
  const line = lib
    ? [stringOr(m.artist), licenseLabel(stringOr(m.licenseType), stringOr(m.licenseVersion)), isFiniteNumber(m.durationMs) ? fmtDur(m.durationMs) : '', m.missing ? 'downloads again at export' : ''].filter(Boolean).join(' · ')
    : `Your own file · ${isFiniteNumber(m.bpm) ? Math.round(m.bpm) : '—'} BPM · it loops to fill the video`;
  kids.push(h('strong', 'sw-songt', name), h('span', 'sw-note', line));
  kids.push(h('span', 'sw-note', lib ? (m.licenseType === 'CC-BY' ? 'CC BY — the credit is written for you when you export.' : 'CC0 — free to post, no credit needed.') : 'Only add music you have the rights to post.'));
  const bar = songBar(m);
  if (bar) kids.push(bar);
  kids.push(h('div', 'sw-row', button('btn sm', lib ? 'Change song' : 'Browse music', () => browseMusic()),
    button('btn sm', W.audioBusy || (lib ? 'Your own file' : 'Replace file'), () => file.click()), file,
    button('btn sm', 'Remove', () => change(() => { P.audio.music = null; }))));
  kids.push(slider('Music', isFiniteNumber(m.volume) ? m.volume : 0.6, 200, (v) => { m.volume = v; }));
  const fades = h('div', 'sw-row');
  for (const [k, label, def] of [['fadeIn', 'Fade in', lib ? 1 : 0], ['fadeOut', 'Fade out', lib ? 2 : 1]]) {
    const on = fadeOf(m, k) > 0;
    fades.append(button(`btn sm${on ? ' on' : ''}`, label, () => change(() => { m[k] = on ? 0 : def || 1; })));
  }
  fades.append(button(`btn sm${P.audio.duck ? ' on' : ''}`, 'Duck music under game audio', () => change(() => { P.audio.duck = !P.audio.duck; })));
  const grid = Array.isArray(m.beatGrid) && m.beatGrid.length > 0;
  if (grid) {
    const b = button(`btn sm${P.beatSync ? ' on' : ''}`, 'Sync cuts to beat', () => change(() => { P.beatSync = !P.beatSync; }));
    b.id = 'sw-beatsync';
    fades.append(b);
  } else if (!lib) {
    fades.append(button('btn sm', W.beatsBusy ? 'Listening…' : 'Find the beat', () => findBeat()));
  }
  kids.push(fades);
  const short = lib ? shortBy(m, total()) : 0;
  if (short > 0) kids.push(h('p', 'sw-warn', `The song ends ${short.toFixed(1)} s before your video does — the rest is silent. Drag the song earlier on its lane, or pick a longer one.`));
  const sync = h('p', 'sw-note sw-syncline', W.renders.syncLine());
  sync.id = 'sw-syncline';
  kids.push(sync);
  panel('Audio', ...kids);
}
