// The clip library's shared pieces: the game's tables (maps, queues, ranks, agents), the clip
// words, day arithmetic and sizes, and, at the end, the few parts that need the page: local media
// addresses, the poster cache and the favourite star. Everything above that last section is pure
// (no DOM, no IPC, no clock of its own), so Node imports this file as it ships.
import { isFiniteNumber, changeAsked, unchangedSince } from './dom.js';

// [code name, name, map id]
const MAPS = [
  ['Infinity', 'Abyss', '224b0a95-48b9-f703-1bd8-67aca101a61f'],
  ['Ascent', 'Ascent', '7eaecc1b-4337-bbf6-6ab9-04b8f06b3319'],
  ['NPEV2', 'Basic Training', '1f10dab3-4294-3827-fa35-c2aa00213cf3'],
  ['Duality', 'Bind', '2c9d57ec-4431-9c5e-2939-8f9ef6dd5cba'],
  ['Foxtrot', 'Breeze', '2fb9a4fd-47b8-4e7d-a969-74b4046ebd53'],
  ['Rook', 'Corrode', '1c18ab1f-420d-0d8b-71d0-77ad3c439115'],
  ['HURM_Alley', 'District', '690b3ed2-4dff-945b-8223-6da834e30d24'],
  ['HURM_Helix', 'Drift', '2c09d728-42d5-30d8-43dc-96a05cc7ee9d'],
  ['Canyon', 'Fracture', 'b529448b-4d60-346e-e89e-00a4c527a405'],
  ['HURM_HighTide', 'Glitch', 'd6336a5a-428f-c591-98db-c8a291159134'],
  ['Triad', 'Haven', '2bee0dc9-4ffe-519b-1cbd-7fbe763a6047'],
  ['Port', 'Icebox', 'e2ad5c54-4114-a870-9641-8ea21279579a'],
  ['HURM_Bowl', 'Kasbah', '12452a9d-48c3-0b02-e7eb-0381c3520404'],
  ['Jam', 'Lotus', '2fe4ed3a-450a-948b-6d6b-e89a78e680a9'],
  ['Pitt', 'Pearl', 'fd267378-4d1d-484f-ff52-77821ed10dc2'],
  ['HURM_Yard', 'Piazza', 'de28aa9b-4cbe-1003-320e-6cb3ec309557'],
  ['Bonsai', 'Split', 'd960549e-485c-e861-8d71-aa9d1aed12a2'],
  ['Plummet', 'Summit', '756da597-416b-c0f2-f47b-afbdf28670bc'],
  ['Juliett', 'Sunset', '92584fbe-486a-b1b2-9faa-39b0f486b498'],
  ['Range', 'The Range', 'ee613ee9-28b7-4beb-9666-08db13bb2244'],
];

// A value from outside (the service, the snapshot) as a screen shows it: a text or a number as
// it is, a score {us, them} as "13–9" (an en dash), anything else (an object of another
// kind, a list, true, null) as nothing, so that no screen ever prints "[object Object]". Every
// screen shows outside values through this one door.
export function shownValue(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : '';
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const { us, them } = v;
    if (isFiniteNumber(us) && isFiniteNumber(them)) return `${us}\u2013${them}`;
  }
  return '';
}

// A map by code name or name, without regard to case: {name, uuid}; an unknown text is its own
// name without an id; an empty value, or one of another kind, is none.
export function mapByAny(value) {
  const text = shownValue(value);
  if (!text) return null;
  const t = text.toLowerCase();
  const row = MAPS.find(([code, name]) => code.toLowerCase() === t || name.toLowerCase() === t);
  return row ? { name: row[1], uuid: row[2] } : { name: text, uuid: null };
}

const QUEUES = {
  competitive: 'Competitive',
  unrated: 'Unrated',
  swiftplay: 'Swiftplay',
  deathmatch: 'Deathmatch',
  spikerush: 'Spike Rush',
  premier: 'Premier',
  hurm: 'Team Deathmatch',
  ggteam: 'Escalation',
};

// A queue id as players know it; an unknown id with its first letter upper-cased.
export function queueName(id) {
  const q = shownValue(id);
  if (!q) return '';
  return Object.hasOwn(QUEUES, q) ? QUEUES[q] : q.charAt(0).toUpperCase() + q.slice(1);
}

// The public game-art host that serves map, agent and rank pictures; the window's content
// security policy admits the same host for images.
export const ART_HOST = 'https://media.valorant-api.com';

export function mapSplash(uuid) {
  return uuid ? `${ART_HOST}/maps/${uuid}/splash.png` : null;
}

const FAMILIES = ['Iron', 'Bronze', 'Silver', 'Gold', 'Platinum', 'Diamond', 'Ascendant', 'Immortal'];

// Tier numbers to names: 0 Unranked, 3 to 26 three divisions of each family, 27 Radiant; 1 and 2
// have no name.
export const TIERS = Object.freeze((() => {
  const t = { 0: 'Unranked', 27: 'Radiant' };
  FAMILIES.forEach((f, i) => {
    for (let d = 1; d <= 3; d++) t[3 + i * 3 + d - 1] = `${f} ${d}`;
  });
  return t;
})());

export function tierName(tier) {
  return typeof tier === 'number' && Object.hasOwn(TIERS, tier) ? TIERS[tier] : null;
}

export function tierFamily(tier) {
  if (typeof tier !== 'number' || !Number.isFinite(tier) || tier < 3) return 'none';
  if (tier >= 27) return 'radiant';
  return FAMILIES[Math.min(FAMILIES.length - 1, Math.floor((tier - 3) / 3))].toLowerCase();
}

export function tierClass(tier) {
  return `tier tier-${tierFamily(tier)}`;
}

// Below Immortal the rank rating is out of 100; from Immortal up it is open-ended.
export function rrCapped(tier) {
  return typeof tier === 'number' && tier < 24;
}

const TIER_SET = '03621f52-342b-cf4e-4f86-9350a49c6d04';

export function tierIcon(tier, size = 'largeicon') {
  return typeof tier === 'number' && tier > 0 ? `${ART_HOST}/competitivetiers/${TIER_SET}/${tier}/${size}.png` : null;
}

export const AGENT_NAME = Object.freeze({
  '9f0d8ba9-4140-b941-57d3-a7ad57c6b417': 'Brimstone',
  '707eab51-4836-f488-046a-cda6bf494859': 'Viper',
  '8e253930-4c05-31dd-1b6c-968525494517': 'Omen',
  '1e58de9c-4950-5125-93e9-a0aee9f98746': 'Killjoy',
  '117ed9e3-49f3-6512-3ccf-0cada7e3823b': 'Cypher',
  '320b2a48-4d9b-a075-30f1-1f93a9b638fa': 'Sova',
  '569fdd95-4d10-43ab-ca70-79becc718b46': 'Sage',
  'eb93336a-449b-9c1b-0a54-a891f7921d69': 'Phoenix',
  'add6443a-41bd-e414-f6ad-e58d267f4e95': 'Jett',
  'a3bfb853-43b2-7238-a4f1-ad90e9e46bcc': 'Reyna',
  'f94c3b30-42be-e959-889c-5aa313dba261': 'Raze',
  '5f8d3a7f-467b-97f3-062c-13acf203c006': 'Breach',
  '6f2a04ca-43e0-be17-7f36-b3908627744d': 'Skye',
  '7f94d92c-4234-0a36-9646-3a87eb8b5c89': 'Yoru',
  '41fb69c1-4189-7b37-f117-bcaf1e96f1bf': 'Astra',
  '601dbbe7-43ce-be57-2a40-4abd24953621': 'KAY/O',
  '22697a3d-45bf-8dd7-4fec-84a9e28c69d7': 'Chamber',
  'bb2a4828-46eb-8cd1-e765-15848195d751': 'Neon',
  'dade69b4-4f5a-8528-247b-219e5a1facd6': 'Fade',
  '95b78ed7-4637-86d9-7e41-71ba8c293152': 'Harbor',
  'e370fa57-4757-3604-3648-499e1f642d3f': 'Gekko',
  'cc8b64c8-4b25-4ff9-6e7f-37b4da43d235': 'Deadlock',
  '0e38b510-41a8-5780-5e8f-568b2a4f2d6c': 'Iso',
  '1dbf2edd-4729-0984-3115-daa5eed44993': 'Clove',
  'efba5359-4016-a1e5-7626-b1ae76895940': 'Vyse',
  'b444168c-4e35-8076-db47-ef9bf368f384': 'Tejo',
  'df1cb487-4902-002e-5c17-d28e83e78588': 'Waylay',
  '92eeef5d-43b5-1d4a-8d03-b3927a09034b': 'Veto',
  '7c8a4701-4de6-9355-b254-e09bc2a34b72': 'Miks',
});

export function agentName(id) {
  if (!id) return null;
  const k = String(id).toLowerCase();
  return Object.hasOwn(AGENT_NAME, k) ? AGENT_NAME[k] : null;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// Only a real id makes an address: a name or a path never becomes a guessed URL.
export function agentIconUrl(id) {
  return id && UUID.test(String(id)) ? `${ART_HOST}/agents/${String(id).toLowerCase()}/displayicon.png` : null;
}

export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

export function mb(bytes) {
  const v = (Number(bytes) || 0) / 1048576;
  return v > 100 ? String(Math.round(v)) : v.toFixed(1);
}

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const pad2 = (n) => String(n).padStart(2, '0');

export function dayKey(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function keyDate(key) {
  const [y, m, d] = String(key).split('-').map(Number);
  return new Date(y, m - 1, d);
}

export function dayAge(key, now) {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  return Math.round((midnight - keyDate(key)) / 86400000);
}

export function dayLabel(key, now) {
  const age = dayAge(key, now);
  if (age === 0) return 'Today';
  if (age === 1) return 'Yesterday';
  const d = keyDate(key);
  let label = `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}`;
  if (d.getFullYear() !== new Date(now).getFullYear()) label += ` ${d.getFullYear()}`;
  return label;
}

// The clip kinds as players name them.
export const KIND_LABEL = Object.freeze({
  ace: 'Ace',
  quad: '4K',
  triple: 'Triple kill',
  double: '2K',
  clutch: 'Clutch',
  clutchLost: 'Clutch attempt',
  rankup: 'Rank up',
  matchMvp: 'Match MVP',
  teamMvp: 'Team MVP',
  manual: 'Manual clip',
  studio: 'Clip Studio',
});

export function kindLabel(kind) {
  return typeof kind === 'string' && Object.hasOwn(KIND_LABEL, kind) ? KIND_LABEL[kind] : '';
}

// ---- clip words ---------------------------------------------------------------------------------

export function mapNameOf(clip) {
  const m = mapByAny(clip && clip.map);
  return m ? m.name : null;
}

export function clipTitle(clip) {
  return kindLabel(clip && clip.kind) || shownValue(clip && clip.label) || 'Clip';
}

// The moment a clip shows ("Ace", "Clutch 1v3"): the label up to its first " · ".
export function momentLabel(clip) {
  const label = shownValue(clip && clip.label);
  if (!label || clip.kind === 'manual' || clip.kind === 'studio') return clipTitle(clip);
  const head = label.split(' \u00b7 ')[0].trim();
  return head ? head.charAt(0).toUpperCase() + head.slice(1) : clipTitle(clip);
}

const UUID_LIKE = /^[0-9a-f-]{36}$/i;

export function agentNameOf(clip) {
  const a = shownValue(clip && clip.agent);
  if (!a) return null;
  const known = agentName(a);
  if (known) return known;
  return UUID_LIKE.test(a) ? null : a;
}

export function agentIdOf(clip) {
  const a = shownValue(clip && clip.agent);
  if (!a) return null;
  const k = a.toLowerCase();
  if (Object.hasOwn(AGENT_NAME, k)) return k;
  const row = Object.entries(AGENT_NAME).find(([, name]) => name.toLowerCase() === k);
  return row ? row[0] : null;
}

// The last part of a path, so a full path and a bare file name compare equal.
export function clipName(path) {
  const p = String(path ?? '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

// Days newest first (keys compared as text); inside a day the clips keep the order given.
export function groupByDay(clips) {
  const days = new Map();
  for (const c of clips || []) {
    const key = dayKey(Number(c && c.created_ms) || 0);
    if (!days.has(key)) days.set(key, []);
    days.get(key).push(c);
  }
  return [...days.entries()].sort((a, b) => (a[0] < b[0] ? 1 : a[0] > b[0] ? -1 : 0))
    .map(([key, list]) => ({ key, clips: list }));
}

// A clip replaced by an edit keeps its path; its size is what changes the web view's cache key.
export function versioned(url, clip) {
  if (!url) return url;
  const bytes = Number(clip && clip.bytes) || 0;
  return `${url}${url.includes('?') ? '&' : '?'}v=${bytes}`;
}

// ---- the parts that need the page ---------------------------------------------------------------

// A local file as the shell serves it to the page; an empty text when the shell refuses.
export function localMediaUrl(path) {
  try {
    return window.__BRENX__.core.convertFileSrc(String(path)) || '';
  } catch {
    return '';
  }
}

export function clipSrc(clip) {
  return versioned(localMediaUrl(clip && clip.file), clip);
}

// One clips_thumbnail request per clip file and size for the life of the page: the pending
// request itself is cached, so concurrent callers share it; a failure is forgotten so the next
// ask tries again.
const posters = new Map();
const posterKey = (clip) => `${clip && clip.file}|${Number(clip && clip.bytes) || 0}`;

export function thumbnailUrl(clip) {
  const key = posterKey(clip);
  if (!posters.has(key)) {
    const ask = window.__BRENX__.core.invoke('clips_thumbnail', { file: clip.file })
      .then((path) => (typeof path === 'string' && path ? versioned(localMediaUrl(path), clip) || null : null))
      .catch(() => null)
      .then((url) => {
        if (!url && posters.get(key) === ask) posters.delete(key);
        return url;
      });
    posters.set(key, ask);
  }
  return posters.get(key);
}

export function forgetThumbnail(clip) {
  posters.delete(posterKey(clip));
}

export async function loadThumbnail(clip, img, fallback) {
  const url = await thumbnailUrl(clip);
  if (!url || !img.isConnected) return;
  img.onload = () => {
    if (fallback) fallback.classList.add('hidden');
  };
  img.onerror = () => {
    img.classList.add('hidden');
    if (fallback) fallback.classList.remove('hidden');
    forgetThumbnail(clip);
  };
  img.src = url;
  img.classList.remove('hidden');
}

// The favourite star: flips at once, asks the program, and flips back when it refuses.
// The star and Keep of a clip change its sidecar at once. A library reply asked for before such a
// change tells of the clip before it: that clip keeps the flags the page shows (`shown`, the
// list the change was made on), so an old reply that comes late cannot set them back.
const flagsKey = (file) => `clip:${file}`;
export const clipFlagsChanged = (clip, asked) => changeAsked(flagsKey(clip.file), asked);

export function keepClipFlags(list, mark, shown) {
  const before = new Map((shown || []).filter((c) => c && typeof c === 'object').map((c) => [c.file, c]));
  for (const c of list) {
    if (!c || typeof c !== 'object' || unchangedSince(flagsKey(c.file), mark)) continue;
    const was = before.get(c.file);
    if (was) Object.assign(c, { favorite: !!was.favorite, kept: !!was.kept });
  }
  return list;
}

export function favButton(clip, invoke, onChange) {
  const b = document.createElement('button');
  b.type = 'button';
  const paint = () => {
    const on = !!clip.favorite;
    b.className = on ? 'fav-btn on' : 'fav-btn';
    b.textContent = on ? '\u2605' : '\u2606';
    const words = on ? 'Remove from favorites' : 'Add to favorites';
    b.title = words;
    b.setAttribute('aria-label', words);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  };
  paint();
  b.addEventListener('click', async (e) => {
    e.stopPropagation();
    const on = !clip.favorite;
    clip.favorite = on;
    paint();
    try {
      await clipFlagsChanged(clip, invoke('clips_favorite', { file: clip.file, on }));
      if (onChange) onChange(clip);
    } catch {
      clip.favorite = !on;
      paint();
    }
  });
  return b;
}
