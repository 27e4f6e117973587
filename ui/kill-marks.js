// Kill markers on a clip's scrubber: where each sits, where a jump plays from, which one the
// playhead is on, their words and their glyphs. Shared by the preview player and the editor's
// trimmer. A marker is {ms, head}: milliseconds from the clip's start and whether it was a
// headshot. Pure but for `markIcon`, which builds an element.

export const JUMP_LEAD_MS = 2000;
export const CHIP_BEFORE_MS = 150;
export const CHIP_AFTER_MS = 1500;
export const PREV_GRACE_S = 0.75;

const list = (marks) => (Array.isArray(marks) ? marks : []);

// A jump plays from two seconds before the kill, so the fight is seen.
export function jumpTarget(marker) {
  return Math.max(0, (Number(marker.ms) - JUMP_LEAD_MS) / 1000);
}

// Each marker with its place in the list and its fraction along the clip; one more than a
// quarter second past the end belongs to another cut of the file and is dropped.
export function markerLayout(marks, duration) {
  if (!(duration > 0)) return [];
  const out = [];
  list(marks).forEach((m, index) => {
    const s = Number(m.ms) / 1000;
    if (!(s <= duration + 0.25)) return;
    out.push({ ...m, index, at: Math.min(1, Math.max(0, s / duration)) });
  });
  return out;
}

export function nextMarker(marks, t) {
  const i = list(marks).findIndex((m) => jumpTarget(m) > t + 0.05);
  return i < 0 ? null : i;
}

// Pressed just after a jump, Previous goes to the kill before, not to the same one again.
export function prevMarker(marks, t) {
  const m = list(marks);
  for (let i = m.length - 1; i >= 0; i--) if (jumpTarget(m[i]) < t - PREV_GRACE_S) return i;
  return null;
}

export function activeMarker(marks, t) {
  const m = list(marks);
  const ms = t * 1000;
  for (let i = m.length - 1; i >= 0; i--) {
    if (ms >= m[i].ms - CHIP_BEFORE_MS && ms <= m[i].ms + CHIP_AFTER_MS) return i;
  }
  return null;
}

export function markerLabel(marks, i) {
  const m = list(marks);
  if (!m[i]) return '';
  return `Kill ${i + 1} of ${m.length}${m[i].head ? ' \u00b7 Headshot' : ''}`;
}

export function markerSummary(marks) {
  const m = list(marks);
  if (!m.length) return '';
  const heads = m.filter((x) => x.head).length;
  let text = `${m.length} ${m.length === 1 ? 'kill' : 'kills'}`;
  if (heads) text += ` \u00b7 ${heads} ${heads === 1 ? 'headshot' : 'headshots'}`;
  return text;
}

// A clip that may still get markers: every kill time verified, never read for markers, and
// neither an edit nor a Clip Studio video.
export function marksPending(clip) {
  if (!clip) return false;
  return clip.marks_checked !== true && clip.kills_exact === true
    && clip.kills_refined_ms !== undefined && clip.kills_refined_ms !== null
    && Array.isArray(clip.kills) && clip.kills.length > 0
    && !clip.edited_from && clip.kind !== 'studio';
}

// A skull for a kill, a crosshair ring for a headshot; filled with the current text colour.
const SKULL = 'M12 2.5c-4.7 0-8.5 3.4-8.5 7.9 0 2.6 1.3 4.8 3.3 6.2V19a1.5 1.5 0 0 0 1.5 1.5h1.2v-2.2h1.5v2.2h2v-2.2h1.5v2.2h1.2'
  + 'A1.5 1.5 0 0 0 17.2 19v-2.4c2-1.4 3.3-3.6 3.3-6.2 0-4.5-3.8-7.9-8.5-7.9zM8.6 14a2 2 0 1 1 0-4 2 2 0 0 1 0 4zm6.8 0a2 2 0 1 1 0-4 2 2 0 0 1 0 4z';
const RING = 'M11 2h2v3.1a7 7 0 0 1 5.9 5.9H22v2h-3.1a7 7 0 0 1-5.9 5.9V22h-2v-3.1A7 7 0 0 1 5.1 13H2v-2h3.1A7 7 0 0 1 11 5.1z'
  + 'M12 7a5 5 0 1 0 0 10 5 5 0 0 0 0-10zm0 3a2 2 0 1 1 0 4 2 2 0 0 1 0-4z';

export function markIcon(head) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'mark-ic');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', head ? RING : SKULL);
  path.setAttribute('fill', 'currentColor');
  path.setAttribute('fill-rule', 'evenodd');
  svg.append(path);
  return svg;
}
