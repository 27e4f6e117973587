// "Focus for your next match": the player's own number-one fix from their last reviewed match,
// as the program chose it. This file only words the record and decides when a card shows; the
// card's markup is built by `focusCardNodes`, which the main window and the overlay both use.
// Every text from the record is set as text, and a value of the wrong kind (an object where a
// name was expected) is simply not shown. The pure part (above the DOM section) runs in Node.
import { plural } from './library.js';
import { categoryLabel, drillFor } from './film-model.js';
import { trimmedOrNull as text, setSwitch, changeAsked, changeMark } from './dom.js';

const isInt = (v) => Number.isInteger(v);

export function headCopy(h) {
  if (!h || typeof h !== 'object' || !isInt(h.rate) || !isInt(h.measured) || !isInt(h.atHeadLevel) || h.measured < 1) return null;
  const small = h.smallSample === true;
  return {
    value: `${h.rate}%`,
    label: 'Crosshair at head level last match',
    sample: `${h.atHeadLevel} of ${plural(h.measured, 'measured engagement')}${small ? ', small sample' : ''}`,
    small,
  };
}

export function focusCopy(f) {
  if (!f || typeof f !== 'object' || !text(f.label)) return null;
  const points = Array.isArray(f.trend)
    ? f.trend.filter((p) => p && typeof p === 'object' && isInt(p.count) && isInt(p.of)) : [];
  const trend = points.length >= 2 ? points.map((p, i) => ({
    share: p.of ? p.count / p.of : 0,
    label: p.of ? `${p.count}/${p.of}` : '0',
    now: i === points.length - 1,
  })) : null;
  const map = text(f.map);
  const d = drillFor(typeof f.group === 'string' ? f.group : null, typeof f.category === 'string' ? f.category : null);
  return {
    kicker: 'Focus for your next match',
    category: categoryLabel(f.category),
    title: text(f.label),
    fix: text(f.fix),
    count: isInt(f.count) && isInt(f.of) && f.of > 0 ? `It led ${f.count} of your ${plural(f.of, 'lost fight')} last match.` : null,
    sub: map ? `From your last match on ${map}` : 'From your last match',
    trend,
    trendLabel: trend ? `Last ${trend.length} matches, lost fights it led` : null,
    drill: d ? { title: d.title, minutes: d.minutes } : null,
    canWatch: typeof f.key === 'string' && f.key !== '',
    head: headCopy(f.head),
  };
}

// Before a match and after it, never during one.
export function showFocusInWindow(state, f) {
  return !!focusCopy(f) && state !== 'ingame';
}

// Agent select only.
export function showFocusCard(gameState, f) {
  return gameState === 'pregame' && !!focusCopy(f);
}

// ---- the card's markup (needs the page) ---------------------------------------------------------------

function node(tag, cls, ...kids) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const k of kids) if (k !== null && k !== undefined && k !== false) e.append(k instanceof Node ? k : String(k));
  return e;
}

// The card's rows for a copy. `header` adds the kicker line (the overlay has its own header);
// `sub` the sub line (the overlay's header holds it); `watch` the "Watch it in Film" button.
export function focusCardNodes(copy, { header = true, sub = true, watch = false } = {}) {
  const out = [];
  if (header) out.push(node('div', 'fc-kick', copy.kicker));
  if (sub) out.push(node('div', 'fc-sub', copy.sub));
  if (copy.category) out.push(node('span', 'chip fc-cat', copy.category));
  out.push(node('div', 'fc-title', copy.title));
  if (copy.fix) out.push(node('div', 'fc-fix', copy.fix));
  if (copy.count) out.push(node('div', 'fc-count', copy.count));
  if (copy.head) {
    out.push(node('div', copy.head.small ? 'fc-head small' : 'fc-head', node('span', 'fc-head-v', copy.head.value),
      node('span', 'fc-head-t', node('span', '', copy.head.label), node('span', 'fc-head-s', copy.head.sample))));
  }
  if (copy.trend) {
    const bars = node('div', 'fc-bars');
    for (const p of copy.trend) {
      const fill = node('span', 'fc-fill');
      fill.style.height = `${Math.round(Math.max(0, Math.min(1, p.share)) * 100)}%`;
      bars.append(node('span', p.now ? 'fc-bar now' : 'fc-bar', node('span', 'fc-track', fill), node('span', 'fc-bl', p.label)));
    }
    out.push(bars, node('div', 'fc-tl', copy.trendLabel));
  }
  if (copy.drill) out.push(node('div', 'fc-drill', 'Practice: ', node('b', '', copy.drill.title), ` (${copy.drill.minutes} min)`));
  if (watch && copy.canWatch) {
    const b = node('button', 'btn sm fc-watch', 'Watch it in Film');
    b.type = 'button';
    b.dataset.focusWatch = '';
    out.push(b);
  }
  return out;
}

// ---- the main window's two cards ------------------------------------------------------------------------

let record = null;
let drawn = null;
let liveNow = 'closed';
let ask = null;

// `invoke` calls the program. The cards load now, every 15 s while the window is seen (by the
// caller's timer) and when the window gains focus.
export function initFocus(invoke) {
  ask = invoke;
  for (const id of ['dash-focus', 'lv-focus']) {
    const box = document.getElementById(id);
    box.setAttribute('aria-label', 'Focus for your next match');
    box.addEventListener('click', (e) => {
      if (!e.target.closest('[data-focus-watch]') || !record) return;
      invoke('focus_open_film', { key: record.key, life: isInt(record.life) ? record.life : null }).catch(() => {});
    });
  }
  window.addEventListener('focus', loadFocus);
}

export async function loadFocus() {
  if (!ask) return;
  try {
    const r = await ask('focus_current');
    record = r && typeof r === 'object' ? r : null;
  } catch {
    // A failure keeps the last record.
  }
  paintFocus(liveNow);
}

// Called on each snapshot poll with the main window's live state.
export function paintFocus(live) {
  liveNow = live;
  const on = showFocusInWindow(live, record);
  const copy = on ? focusCopy(record) : null;
  const sig = copy ? JSON.stringify(copy) : null;
  for (const id of ['dash-focus', 'lv-focus']) {
    const box = document.getElementById(id);
    if (box.classList.contains('hidden') === on) box.classList.toggle('hidden', !on);
    if (on && sig !== drawn) box.replaceChildren(...focusCardNodes(copy, { watch: true }));
  }
  if (on) drawn = sig;
}

// The Settings row "Show my focus in agent select".
export async function paintFocusSetting() {
  const sw = document.getElementById('focus-switch');
  if (!sw || !ask) return;
  const mark = changeMark();
  let s = null;
  try {
    s = await ask('focus_settings');
  } catch {
    return;
  }
  setSwitch('focus-switch', !!(s && s.on), mark);
  document.getElementById('focus-row').classList.toggle('dimmed', !(s && s.film));
}

export function wireFocusSetting() {
  const sw = document.getElementById('focus-switch');
  sw.addEventListener('click', () => {
    changeAsked(sw.id, ask('set_focus_overlay', { on: sw.classList.contains('off') })).catch(() => {}).then(paintFocusSetting);
  });
  window.addEventListener('focus', paintFocusSetting);
  paintFocusSetting();
}
