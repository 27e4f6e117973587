// The Dashboard's side column: the Recent form card and the Sync card. All arithmetic is the
// recent-form module's and all status words the health model's; this module only places them.
import { recentForm, fmtKd, fmtPct, fmtAcs, fmtRecord, explain } from './form-stats.js';
import { syncedWords } from './health.js';
import { recentOf } from './frame-model.js';
import { $, setText, setCls, show, setAttr, paintCallout } from './dom.js';

const TILES = [
  ['fm-kd', 'K/D', 'kd', fmtKd],
  ['fm-hs', 'HS%', 'hs', fmtPct],
  ['fm-acs', 'ACS', 'acs', fmtAcs],
  ['fm-wr', 'Win rate', 'winRate', fmtPct],
];

let formKey = null;

function paintTiles(form) {
  const { current, previous, deltas } = form;
  const list = [];
  for (const [id, label, key, fmt] of TILES) {
    const value = current[key];
    const d = deltas[key];
    const method = explain(key, current, previous);
    setText(id, fmt(value));
    setCls(id, 'dimtxt', value === null);
    const chip = $(`${id}-d`);
    show(chip, !!d);
    if (d) {
      chip.className = `fm-chg ${d.dir}`;
      chip.replaceChildren(`${d.arrow} ${d.text}`);
      const vs = document.createElement('small');
      vs.textContent = ` vs prev ${previous.matches}`;
      chip.append(vs);
    }
    const tile = $(id).closest('.fm-tile');
    tile.title = method;
    let name = `${label} ${fmt(value)}`;
    if (d) {
      const word = d.dir === 'up' ? 'up' : d.dir === 'down' ? 'down' : 'about the same,';
      name += `, ${word} ${d.text} on the ${previous.matches} matches before`;
    }
    tile.setAttribute('aria-label', `${name}. ${method}`);
    const row = document.createElement('p');
    const b = document.createElement('b');
    b.textContent = label;
    row.append(b, `: ${method}`);
    list.push(row);
  }
  const decided = current.wins + current.losses + current.draws;
  setText('fm-rec', decided ? fmtRecord(current) : '');
  $('fm-info-list').replaceChildren(...list);
}

function paintForm(s, h, loading, retrySync) {
  const error = !s.account && (h.attention || h.id === 'blocked');
  const form = recentForm(recentOf(s));
  const ready = !loading && !error && (form.state === 'partial' || form.state === 'full');
  show('fm-skel', loading);
  paintCallout($('fm-error'), error ? {
    tone: 'error',
    title: "Couldn't load your matches",
    text: 'Your recent form shows once Brenx answers again.',
    actions: [{ label: 'Retry now', onClick: retrySync }],
    stack: true,
  } : null);
  let empty = '';
  if (!loading && !error && !ready) {
    empty = form.state === 'empty' ? 'Play a few ranked matches to see your form.'
      : 'Play a few more ranked matches to see your form.';
  }
  setText('fm-empty', empty);
  show('fm-empty', !!empty);
  show('fm-grid', ready);
  show('fm-info', ready);

  let sub = '';
  if (form.state === 'few') sub = `${form.count} ranked ${form.count === 1 ? 'match' : 'matches'} so far`;
  else if (ready) sub = form.count < 20 ? `Last ${form.count} ranked matches` : 'Last 20 ranked matches';
  setText('fm-sub', sub);

  const anyChange = Object.values(form.deltas).some((d) => d);
  show('fm-foot', ready && !anyChange && form.state === 'full');
  if (!ready) return;
  const key = JSON.stringify([form.count, form.current, form.previous && form.previous.matches, form.deltas]);
  if (key === formKey) return;
  formKey = key;
  paintTiles(form);
}

function paintSync(s, h, now, loading, healthCallout) {
  const c = healthCallout(h);
  let tone = 'idle';
  if (h.id === 'syncing') tone = 'busy';
  else if (h.id === 'connected') tone = 'ok';
  else if (c) tone = h.tone;
  setAttr('sy-state', 'data-tone', tone);
  let when = syncedWords(s.last_sync, now);
  if (h.id === 'syncing') when = 'Syncing now\u2026';
  else if (h.id === 'starting') when = 'Checking\u2026';
  setText('sy-when', when);
  paintCallout($('sy-callout'), c ? { ...c, stack: true } : null);
  show('sy-nudge', !s.last_sync && !loading && !c);
  show('btn-sync', !(c && h.action === 'retry'));
}

// `parts` carries the frame's shared pieces: the problem callout of a health state and Retry.
export function paintDashboard(s, h, now, { healthCallout, retrySync }) {
  const loading = !s.account && !(h.attention || h.id === 'blocked');
  paintForm(s, h, loading, retrySync);
  paintSync(s, h, now, loading, healthCallout);
}
