// The music library browser of Clip Studio, and the music arithmetic that Clip Studio's screens
// share. The browser only lists, filters and previews what `studio_music_search` returned (now or
// earlier in this window, remembered for offline use) and asks the program to add a track: the
// download, the checksum, the cache and the licence are the program's business.
//
// Values from the service are shown only when of the expected kind (texts as text, numbers when
// finite), and every text is set as text, never as markup.
import { h, button, stringOr as text, isFiniteNumber as finite } from './dom.js';

// ---- the shared helpers (pure) -----------------------------------------------------------------


export const MOODS = Object.freeze([
  ['hype', 'Hype'], ['chill', 'Chill'], ['cinematic', 'Cinematic'], ['dark', 'Dark'], ['upbeat', 'Upbeat'],
]);

export const TEMPOS = Object.freeze([
  { key: 'slow', label: 'Under 100 BPM', bpmMax: 99 },
  { key: 'mid', label: '100\u2013130 BPM', bpmMin: 100, bpmMax: 130 },
  { key: 'fast', label: '131\u2013160 BPM', bpmMin: 131, bpmMax: 160 },
  { key: 'faster', label: 'Over 160 BPM', bpmMin: 161 },
]);

export function isLibrary(music) {
  return !!music && music.source === 'library' && typeof music.trackId === 'string' && music.trackId !== '';
}

export function fmtDur(ms) {
  const s = Math.max(0, Math.round((finite(ms) ? ms : 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function licenseLabel(type, version) {
  const kind = type === 'CC-BY' ? 'CC BY' : text(type);
  const v = text(version).trim();
  return v ? `${kind} ${v}` : kind;
}

// The program's own defaults: a library track fades in 1 s and out 2 s, an own file 0 s and 1 s.
export function fadeOf(music, which) {
  const own = music && music[which];
  if (finite(own)) return own;
  const lib = isLibrary(music);
  if (which === 'fadeIn') return lib ? 1 : 0;
  return lib ? 2 : 1;
}

// The song's valid stretches [from, to] in milliseconds, in order.
export function cutsOf(music) {
  if (!music || !Array.isArray(music.cuts)) return [];
  return music.cuts.filter((c) => Array.isArray(c) && finite(c[0]) && finite(c[1]) && c[1] > c[0]);
}

export function songEdited(music) {
  return cutsOf(music).length > 0;
}

// The song second at output second `o` of an edited song (its stretches played back to back);
// null past its end. An unedited song plays on from its start offset.
export function songAtOutput(music, o) {
  if (!songEdited(music)) {
    const at = (finite(music?.startOffsetMs) ? music.startOffsetMs : 0) / 1000 + o;
    if (finite(music?.durationMs) && music.durationMs > 0 && at >= music.durationMs / 1000) return null;
    return at;
  }
  let acc = 0;
  for (const [from, to] of cutsOf(music)) {
    const len = (to - from) / 1000;
    if (o >= acc && o < acc + len) return from / 1000 + (o - acc);
    acc += len;
  }
  return null;
}

function beatGrid(music) {
  return Array.isArray(music?.beatGrid) ? music.beatGrid.filter(finite) : [];
}

// The beat grid carried through the cuts onto the output timeline, in seconds.
export function editedBeats(music) {
  const grid = beatGrid(music);
  const out = [];
  let acc = 0;
  for (const [from, to] of cutsOf(music)) {
    for (const b of grid) if (b >= from && b < to) out.push(acc + (b - from) / 1000);
    acc += (to - from) / 1000;
  }
  return out;
}

// Seconds of song left for the video; Infinity when its end is not known.
export function songLeftS(music) {
  if (songEdited(music)) return cutsOf(music).reduce((s, [from, to]) => s + (to - from) / 1000, 0);
  if (isLibrary(music) && finite(music.durationMs) && music.durationMs > 0) {
    const off = finite(music.startOffsetMs) ? music.startOffsetMs : 0;
    return Math.max(0, (music.durationMs - off) / 1000);
  }
  return Infinity;
}

export function shortBy(music, total) {
  const left = songLeftS(music);
  if (!Number.isFinite(left)) return 0;
  const over = total - left;
  return over > 0.05 ? over : 0;
}

export function beatsOnOutput(music, until) {
  if (!isLibrary(music)) return [];
  const off = finite(music.startOffsetMs) ? music.startOffsetMs : 0;
  return beatGrid(music).filter((b) => b >= off).map((b) => (b - off) / 1000).filter((s) => s <= until);
}

export function fadeGain(music, o, total) {
  const end = Math.min(total, songLeftS(music));
  if (!(o < end)) return 0;
  const fin = fadeOf(music, 'fadeIn');
  const fout = fadeOf(music, 'fadeOut');
  let g = 1;
  if (fin > 0 && o < fin) g = Math.min(g, o / fin);
  if (fout > 0 && o > end - fout) g = Math.min(g, (end - o) / fout);
  return Math.max(0, Math.min(1, g));
}

// n bar heights in percent: each the highest peak of its share, kept between 8 and 100.
export function downsample(peaks, n) {
  const list = Array.isArray(peaks) ? peaks.map((p) => (finite(p) ? p : 0)) : [];
  if (!list.length) return Array(n).fill(8);
  const bars = [];
  for (let i = 0; i < n; i++) {
    const from = Math.floor((i * list.length) / n);
    const to = Math.max(from + 1, Math.floor(((i + 1) * list.length) / n));
    let top = 0;
    for (let j = from; j < to && j < list.length; j++) top = Math.max(top, list[j]);
    bars.push(Math.min(100, Math.max(8, Math.round(top * 100))));
  }
  return bars;
}

// A track as the service gave it: drawn only with a text id and a text title.
export function validTrack(t) {
  return !!t && typeof t === 'object' && typeof t.id === 'string' && t.id !== '' && typeof t.title === 'string';
}

const texts = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);
export const trackMoods = (t) => texts(t.moods).map((m) => m.toLowerCase());
export const trackGenres = (t) => texts(t.genres).map((g) => g.toLowerCase());
export const trackArtist = (t) => text(t.artist).trim() || 'Unknown artist';

// ---- the remembered tracks ----------------------------------------------------------------------

const SEEN_KEY = 'brenx.studio.music.seen.v1';
const SEEN_MAX = 150;
let seen = null;

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

export function rememberedTracks() {
  if (seen) return seen;
  seen = [];
  try {
    const list = JSON.parse(storage()?.getItem(SEEN_KEY) || '[]');
    if (Array.isArray(list)) seen = list.filter(validTrack).slice(-SEEN_MAX);
  } catch {
    seen = [];
  }
  return seen;
}

export function knownTrack(id) {
  return rememberedTracks().find((t) => t.id === id) || null;
}

export function rememberTracks(tracks) {
  const fresh = (Array.isArray(tracks) ? tracks : []).filter(validTrack);
  if (!fresh.length) return;
  const ids = new Set(fresh.map((t) => t.id));
  seen = rememberedTracks().filter((t) => !ids.has(t.id)).concat(fresh).slice(-SEEN_MAX);
  try {
    storage()?.setItem(SEEN_KEY, JSON.stringify(seen));
  } catch {
    // A full or refused store only loses the offline list.
  }
}

// ---- the browser's arithmetic (pure) -------------------------------------------------------------

// The search's parameters for a state of the filters.
export function searchParams({ q, mood, genre, bpm, page }) {
  const params = { page, limit: 20 };
  if (q && q.trim()) params.q = q.trim();
  if (mood) params.mood = mood;
  if (genre) params.genre = genre;
  const tempo = TEMPOS.find((t) => t.key === bpm);
  if (tempo?.bpmMin !== undefined) params.bpmMin = tempo.bpmMin;
  if (tempo?.bpmMax !== undefined) params.bpmMax = tempo.bpmMax;
  return params;
}

// What a failed search means, by its wording.
export function classifyError(err) {
  const msg = String(err ?? '');
  if (/could not reach|failed to fetch|network|offline|timed? out|dns|connection/i.test(msg)) return { mode: 'offline', msg: '' };
  if (/sign in/i.test(msg)) return { mode: 'error', msg: 'Sign in to Brenx again to use the music library.' };
  if (/not available/i.test(msg)) return { mode: 'error', msg: 'The music library is not available right now.' };
  return { mode: 'error', msg: msg.replace(/^Error: /, '') || 'The music library could not load.' };
}

// The remembered tracks that pass the filters, for the offline list: the most recently seen
// first, the ones on this PC before the others.
export function offlineList(remembered, filters, cached) {
  const words = (filters.q || '').trim().toLowerCase();
  const tempo = TEMPOS.find((t) => t.key === filters.bpm);
  const ok = remembered.filter((t) => {
    if (filters.mood && !trackMoods(t).includes(filters.mood)) return false;
    if (filters.genre && !trackGenres(t).includes(filters.genre)) return false;
    if (tempo) {
      if (!finite(t.bpm)) return false;
      if (tempo.bpmMin !== undefined && t.bpm < tempo.bpmMin) return false;
      if (tempo.bpmMax !== undefined && t.bpm > tempo.bpmMax) return false;
    }
    if (words && !`${text(t.title)} ${text(t.artist)}`.toLowerCase().includes(words)) return false;
    return true;
  }).reverse();
  return ok.filter((t) => cached.has(t.id)).concat(ok.filter((t) => !cached.has(t.id)));
}

// Whether a preview link can still be used: more than 30 s before it expires.
export function previewFresh(entry, now) {
  if (!entry || !entry.url) return false;
  const exp = finite(entry.expiresAt) ? entry.expiresAt : Date.parse(text(entry.expiresAt));
  if (!Number.isFinite(exp)) return false;
  return exp - now > 30000;
}

const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);
const trackWord = (n) => `${n} ${n === 1 ? 'track' : 'tracks'}`;

// ---- the browser --------------------------------------------------------------------------------

export function createMusicBrowser(options) {
  const opt = { words: { add: 'Add', replace: 'Replace' }, nowLabel: 'In your video', ...options };
  const invoke = opt.invoke;
  const state = {
    q: '', mood: '', genre: '', bpm: '', page: 1, tracks: [], total: 0, seq: 0, mode: 'idle', error: '',
    loading: false, loadingMore: false, genres: new Set(), cached: new Set(), adding: null, rowError: null,
    playing: null, previews: new Map(), loaded: false,
  };

  const search = h('input', 'mu-search');
  search.type = 'search';
  search.placeholder = 'Search songs or artists';
  search.setAttribute('aria-label', 'Search the music library');
  const moodRow = h('div', 'mu-moods');
  moodRow.setAttribute('role', 'group');
  const genreSel = h('select', 'mu-genre');
  genreSel.setAttribute('aria-label', 'Genre');
  const bpmSel = h('select', 'mu-bpm');
  bpmSel.setAttribute('aria-label', 'Tempo');
  bpmSel.append(new Option('Any tempo', ''), ...TEMPOS.map((t) => new Option(t.label, t.key)));
  const closeBtn = button('btn sm ghost mu-close', 'Close');
  const head = h('div', 'mu-head', search, closeBtn);
  const filters = h('div', 'mu-filters', moodRow, genreSel, bpmSel);
  const banner = h('div', 'mu-banner hidden');
  banner.setAttribute('role', 'status');
  const count = h('div', 'mu-count');
  const list = h('div', 'mu-list');
  list.setAttribute('role', 'list');
  const more = button('btn sm mu-more hidden', 'Load more');
  const empty = h('div', 'mu-empty hidden');
  const scroller = h('div', 'mu-scroll', list, empty, more);
  const nowBar = h('div', 'mu-now hidden');
  const root = h('div', 'music', head, filters, banner, count, scroller, nowBar);

  const audio = new Audio();
  audio.preload = 'none';
  let frame = 0;
  let searchTimer = 0;

  const moodChips = [['', 'All'], ...MOODS].map(([key, label]) => {
    const b = button('chip mu-mood', label);
    b.dataset.mood = key;
    b.addEventListener('click', () => {
      state.mood = key && state.mood !== key ? key : '';
      load();
    });
    return b;
  });
  moodRow.append(...moodChips);

  function paintFilters() {
    for (const b of moodChips) {
      const on = b.dataset.mood === state.mood;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    const want = ['', ...[...state.genres].sort()];
    const have = [...genreSel.options].map((o) => o.value);
    if (JSON.stringify(want) !== JSON.stringify(have)) {
      genreSel.replaceChildren(...want.map((g) => new Option(g ? capital(g) : 'All genres', g)));
    }
    genreSel.value = state.genre;
    bpmSel.value = state.bpm;
  }

  const online = () => state.mode === 'ok';
  const usable = (t) => state.mode !== 'offline' || state.cached.has(t.id);
  const filtered = () => !!(state.q.trim() || state.mood || state.genre || state.bpm);

  async function readCached() {
    try {
      const ids = await invoke('studio_music_cached');
      if (Array.isArray(ids)) state.cached = new Set(ids.filter((x) => typeof x === 'string'));
    } catch {
      // The old set stays.
    }
  }

  function noteTracks(tracks) {
    rememberTracks(tracks);
    for (const t of tracks) for (const g of trackGenres(t)) state.genres.add(g);
  }

  async function load(more = false) {
    const seq = ++state.seq;
    if (!more) {
      stopPreview();
      state.page = 1;
      state.tracks = [];
      state.loading = true;
      scroller.scrollTop = 0;
    } else {
      state.page += 1;
      state.loadingMore = true;
    }
    state.loaded = true;
    paint();
    let reply;
    try {
      reply = await invoke('studio_music_search', { params: searchParams(state) });
    } catch (e) {
      if (seq !== state.seq) return;
      state.loading = state.loadingMore = false;
      const c = classifyError(e);
      state.mode = c.mode;
      state.error = c.msg;
      if (more) state.page -= 1;
      if (c.mode === 'offline') {
        stopPreview();
        await readCached();
        if (seq !== state.seq) return;
        state.tracks = offlineList(rememberedTracks(), state, state.cached);
        state.total = state.tracks.length;
      }
      paint();
      return;
    }
    if (seq !== state.seq) return;
    const got = (Array.isArray(reply?.tracks) ? reply.tracks : []).filter(validTrack);
    noteTracks(got);
    if (more) {
      const ids = new Set(state.tracks.map((t) => t.id));
      state.tracks = state.tracks.concat(got.filter((t) => !ids.has(t.id)));
    } else {
      state.tracks = got;
    }
    if (finite(reply?.total)) state.total = reply.total;
    else if (!more) state.total = got.length;
    state.mode = 'ok';
    state.error = '';
    state.loading = state.loadingMore = false;
    paint();
    if (!more) {
      await readCached();
      if (seq === state.seq) paint();
    }
  }

  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      state.q = search.value;
      load();
    }, 250);
  });
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && search.value) {
      e.preventDefault();
      e.stopPropagation();
      search.value = '';
      clearTimeout(searchTimer);
      state.q = '';
      load();
    }
  });
  genreSel.addEventListener('change', () => {
    state.genre = genreSel.value;
    load();
  });
  bpmSel.addEventListener('change', () => {
    state.bpm = bpmSel.value;
    load();
  });
  closeBtn.addEventListener('click', () => opt.onClose?.());
  more.addEventListener('click', () => load(true));
  scroller.addEventListener('scroll', () => {
    if (state.mode !== 'ok' || state.loading || state.loadingMore || state.tracks.length >= state.total) return;
    if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 120) load(true);
  }, { passive: true });

  function clearFilters() {
    search.value = '';
    Object.assign(state, { q: '', mood: '', genre: '', bpm: '' });
    load();
  }

  // ---- preview ----
  function stopPreview() {
    cancelAnimationFrame(frame);
    frame = 0;
    if (!audio.paused) audio.pause();
    if (audio.getAttribute('src')) {
      audio.removeAttribute('src');
      audio.load();
    }
    if (state.playing) {
      state.playing = null;
      paintRows();
    }
  }

  function previewError(id) {
    state.rowError = { id, msg: state.mode === 'offline' ? 'Previews need a connection.' : 'The preview could not play.' };
    stopPreview();
    paintRows();
  }

  async function preview(t, at = null) {
    if (!online()) return;
    if (state.playing?.id === t.id && at !== null && audio.duration > 0) {
      audio.currentTime = at * audio.duration;
      if (audio.paused) audio.play().catch(() => previewError(t.id));
      return;
    }
    if (state.playing?.id === t.id && at === null) {
      if (audio.paused) audio.play().catch(() => previewError(t.id));
      else audio.pause();
      paintRows();
      return;
    }
    stopPreview();
    opt.onPreview?.();
    state.rowError = null;
    state.playing = { id: t.id, pos: 0 };
    paintRows();
    let entry = state.previews.get(t.id);
    if (!previewFresh(entry, Date.now())) {
      try {
        const r = await invoke('studio_music_preview', { id: t.id });
        if (!r || typeof r.url !== 'string' || !r.url) {
          if (state.playing?.id === t.id) {
            state.rowError = { id: t.id, msg: 'No preview for that track.' };
            stopPreview();
            paintRows();
          }
          return;
        }
        entry = { url: r.url, expiresAt: r.expiresAt };
        state.previews.set(t.id, entry);
      } catch {
        if (state.playing?.id === t.id) previewError(t.id);
        return;
      }
    }
    if (state.playing?.id !== t.id) return;
    audio.src = entry.url;
    if (at !== null) {
      audio.addEventListener('loadedmetadata', () => {
        if (audio.duration > 0) audio.currentTime = at * audio.duration;
      }, { once: true });
    }
    audio.play().catch(() => {
      if (state.playing?.id === t.id) previewError(t.id);
    });
  }

  // The playhead follows the sound, one step per animation frame while it plays.
  function tick() {
    frame = 0;
    const p = state.playing;
    if (!p || audio.paused) return;
    const row = list.querySelector(`[data-id="${CSS.escape(p.id)}"]`);
    const t = state.tracks.find((x) => x.id === p.id);
    if (row && t) paintPlayhead(row, t);
    frame = requestAnimationFrame(tick);
  }
  audio.addEventListener('playing', () => {
    paintRows();
    if (!frame) frame = requestAnimationFrame(tick);
  });
  audio.addEventListener('pause', () => paintRows());
  audio.addEventListener('ended', () => stopPreview());
  audio.addEventListener('error', () => {
    if (state.playing && audio.getAttribute('src')) previewError(state.playing.id);
  });

  function lengthOf(t) {
    if (finite(audio.duration) && state.playing?.id === t.id) return audio.duration;
    return finite(t.durationMs) ? t.durationMs / 1000 : 0;
  }

  function paintPlayhead(row, t) {
    const len = lengthOf(t);
    const pos = audio.currentTime || 0;
    const head = row.querySelector('.mu-head-line');
    if (head) head.style.setProperty('--at', `${len > 0 ? Math.min(100, (pos / len) * 100) : 0}%`);
    const time = row.querySelector('.mu-len');
    const words = `${fmtDur(pos * 1000)} / ${fmtDur(len * 1000)}`;
    if (time && time.textContent !== words) time.textContent = words;
  }

  // ---- adding ----
  async function add(t) {
    stopPreview();
    state.adding = { id: t.id, pct: 0 };
    state.rowError = null;
    paintRows();
    try {
      const music = await invoke('studio_music_add', { id: t.id, track: t });
      state.adding = null;
      state.cached.add(t.id);
      paintRows();
      opt.onPick?.(music, t);
    } catch (e) {
      state.adding = null;
      state.rowError = {
        id: t.id,
        msg: state.mode === 'offline' ? 'You are offline and this song is not on this PC yet.' : String(e).replace(/^Error: /, ''),
      };
      paintRows();
    }
  }

  function onProgress(ev) {
    const p = ev?.payload ?? ev;
    if (!p || !state.adding || p.trackId !== state.adding.id) return;
    state.adding.pct = finite(p.pct) ? Math.max(0, Math.min(100, p.pct)) : state.adding.pct;
    const row = list.querySelector(`[data-id="${CSS.escape(p.trackId)}"]`);
    if (row) paintAction(row, state.tracks.find((x) => x.id === p.trackId));
  }

  // ---- painting ----
  function paintBanner() {
    let words = '';
    let tone = '';
    if (state.mode === 'offline') {
      tone = 'warn';
      words = state.cached.size
        ? 'You\u2019re offline. Songs already on this PC still work.'
        : 'You\u2019re offline. Songs you add appear here once they\u2019re on this PC.';
    } else if (state.mode === 'error') {
      tone = 'error';
      words = state.error || 'The music library could not load.';
    }
    banner.classList.toggle('hidden', !words);
    if (!words) return;
    banner.dataset.tone = tone;
    const retry = button('btn sm mu-retry', 'Retry', () => load());
    banner.replaceChildren(h('span', 'mu-banner-t', words), retry);
  }

  function paintEmpty() {
    const none = !state.loading && !state.tracks.length && state.mode !== 'idle' && state.mode !== 'error';
    empty.classList.toggle('hidden', !none);
    if (!none) return;
    if (state.mode === 'offline') {
      empty.replaceChildren(h('div', 'empty-t', 'Nothing on this PC yet'),
        h('div', 'card-empty', 'Connect to Brenx to browse the library. A song you add is kept on this PC and works offline after that.'));
    } else if (filtered()) {
      const clear = button('btn sm mu-clear', 'Clear filters', clearFilters);
      empty.replaceChildren(h('div', 'empty-t', 'No songs match'),
        h('div', 'card-empty', 'Try another word, or clear the mood and filters.'), clear);
    } else {
      empty.replaceChildren(h('div', 'empty-t', 'The library is empty'),
        h('div', 'card-empty', 'Tracks appear here as Brenx clears them.'));
    }
  }

  function paintAction(row, t) {
    const box = row.querySelector('.mu-act');
    if (!box || !t) return;
    const adding = state.adding?.id === t.id ? state.adding : null;
    if (adding) {
      const bar = h('div', 'mu-bar');
      bar.style.setProperty('--pct', `${adding.pct}%`);
      box.replaceChildren(h('span', 'mu-adding', adding.pct >= 100 ? 'Checking\u2026' : `Downloading ${Math.round(adding.pct)}%`), bar);
      return;
    }
    if (opt.current && opt.current === t.id) {
      box.replaceChildren(h('span', 'mu-added', 'Added'));
      return;
    }
    const b = button('btn sm mu-add', opt.current ? opt.words.replace : opt.words.add);
    b.disabled = !!state.adding || !usable(t);
    if (!usable(t)) b.title = 'Not on this PC yet \u2014 connect to Brenx to download it.';
    b.addEventListener('click', () => add(t));
    box.replaceChildren(b);
  }

  function row(t) {
    const moods = trackMoods(t);
    const r = h('div', 'mu-row');
    r.setAttribute('role', 'listitem');
    r.dataset.id = t.id;
    if (moods[0]) r.dataset.mood = moods[0];
    if (!usable(t)) r.classList.add('off');
    const title = t.title;
    const tile = button('mu-tile', '');
    const playing = state.playing?.id === t.id;
    tile.classList.toggle('on', playing && !audio.paused);
    tile.disabled = !online();
    tile.setAttribute('aria-label', online() ? `Preview ${title}` : `${title} \u2014 previews need a connection`);
    tile.addEventListener('click', () => preview(t));
    const lic = text(t.licenseType);
    const badge = h('span', 'mu-lic', licenseLabel(lic, t.licenseVersion));
    badge.title = lic === 'CC-BY' ? 'CC BY: post it with the credit Brenx writes for you' : 'CC0: no credit required';
    const meta = h('div', 'mu-meta', h('div', 'mu-title', title),
      h('div', 'mu-artist', trackArtist(t), lic ? ' ' : '', lic ? badge : null,
        state.cached.has(t.id) ? h('span', 'mu-cached', 'On this PC') : null));
    const wave = h('div', 'mu-wave');
    for (const v of downsample(t.waveform, 56)) {
      const bar = h('i', 'mu-wbar');
      bar.style.setProperty('--h', `${v}%`);
      wave.append(bar);
    }
    wave.append(h('i', 'mu-head-line'));
    wave.addEventListener('click', (e) => {
      const box = wave.getBoundingClientRect();
      preview(t, box.width > 0 ? Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) : 0);
    });
    wave.classList.toggle('playing', playing);
    const len = h('span', 'mu-len', finite(t.durationMs) ? fmtDur(t.durationMs) : '');
    const bpm = h('span', 'mu-bpm', finite(t.bpm) ? `${Math.round(t.bpm)} BPM` : '');
    const act = h('div', 'mu-act');
    r.append(tile, meta, wave, len, bpm, act);
    if (state.rowError?.id === t.id) r.append(h('div', 'mu-err', state.rowError.msg));
    paintAction(r, t);
    if (playing) paintPlayhead(r, t);
    return r;
  }

  function paintRows() {
    const rows = state.tracks.map(row);
    const skel = state.loading ? 6 : state.loadingMore ? 2 : 0;
    for (let i = 0; i < skel; i++) rows.push(h('div', 'mu-row mu-skel'));
    list.replaceChildren(...rows);
    const n = state.tracks.length;
    count.textContent = state.loading ? '' : trackWord(n);
    more.classList.toggle('hidden', !(state.mode === 'ok' && !state.loading && n < state.total));
    more.disabled = state.loadingMore;
    paintNow();
  }

  function paintNow() {
    const cur = opt.current ? state.tracks.find((t) => t.id === opt.current) || knownTrack(opt.current) : null;
    nowBar.classList.toggle('hidden', !cur);
    if (!cur) return;
    const rm = button('btn sm ghost mu-remove', '\u00d7');
    rm.setAttribute('aria-label', 'Remove the song');
    rm.addEventListener('click', () => opt.onRemove?.());
    nowBar.replaceChildren(h('span', 'mu-now-l', opt.nowLabel),
      h('span', 'mu-now-t', `${cur.title} \u00b7 ${trackArtist(cur)}`), rm);
  }

  function paint() {
    paintFilters();
    paintBanner();
    paintEmpty();
    paintRows();
  }

  function mount(host, more = {}) {
    stopPreview();
    Object.assign(opt, more);
    if (host && root.parentElement !== host) host.append(root);
    if (!state.loaded || state.mode !== 'ok') load();
    else paint();
  }

  return {
    root,
    mount,
    refresh: (more = {}) => {
      Object.assign(opt, more);
      paintRows();
    },
    reload: () => load(),
    stopPreview,
    onProgress,
    focusSearch: () => search.focus({ preventScroll: true }),
    state,
  };
}
