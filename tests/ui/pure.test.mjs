// The main window's pure modules, imported from the shipped files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { health, syncedWords } from '../../ui/health.js';
import {
  parseLine, isErrorText, collapse, visibleEntries, repeatWords, rangeWords, copyText,
} from '../../ui/log-lines.js';
import {
  ago, clock, whenWords, liveState, gameWords, recentOf, outcomeOfMatch, newLogLines, isUpdateLine,
} from '../../ui/frame-model.js';
import { shownValue, mapByAny, queueName } from '../../ui/library.js';
import { fileBase64Bytes, keysActOnce } from '../../ui/dom.js';
import { randomBytes } from 'node:crypto';

const MIN = 60000;
const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);

test('health: every status word, unknown ones and the detail fallback', () => {
  const rows = [
    ['starting', 'idle', 'Starting', false, null, false],
    ['signin', 'idle', 'Signed out', false, null, false],
    ['waiting', 'idle', 'Waiting for VALORANT', false, null, false],
    ['connected', 'ok', 'Connected', false, null, true],
    ['syncing', 'busy', 'Syncing', false, null, true],
    ['problem', 'warn', 'Sync problem', true, 'retry', false],
    ['blocked', 'bad', 'Not recording', false, null, false],
    ['error', 'bad', 'Sync stopped', true, 'account', false],
    ['toString', 'idle', 'Working', false, null, false],
    [undefined, 'idle', 'Working', false, null, false],
  ];
  for (const [status, tone, label, attention, action, healthy] of rows) {
    const h = health({ status });
    assert.deepEqual([h.tone, h.label, h.attention, h.action, h.healthy],
      [tone, label, attention, action, healthy], String(status));
  }
  assert.equal(health({ status: 'mystery' }).id, 'unknown');
  assert.equal(health(null).id, 'unknown');
  assert.equal(health({ status: 'problem', detail: '  Riot is down.  ' }).detail, 'Riot is down.');
  for (const detail of ['   ', null, undefined, 5]) {
    assert.equal(health({ status: 'problem', detail }).detail,
      'The last sync did not finish. Brenx will retry automatically.');
  }
  assert.equal(health({ status: 'connected' }).detail, '');
});

test('syncedWords takes seconds and milliseconds alike', () => {
  const at = 1_700_000_000;
  assert.equal(syncedWords(at, at * 1000 + 5 * MIN), syncedWords(at * 1000, at * 1000 + 5 * MIN));
  const cases = [
    [null, 'Never synced'], ['nonsense', 'Never synced'], [NaN, 'Never synced'],
    [NOW + 90000, 'Synced just now'], [NOW - 59 * MIN, 'Synced 59 min ago'],
    [NOW - 60 * MIN, 'Synced 1 h ago'], [NOW - 25 * 60 * MIN, 'Synced yesterday'],
    [NOW - 49 * 60 * MIN, 'Synced 2 days ago'], [new Date(NOW - 3 * MIN).toISOString(), 'Synced 3 min ago'],
  ];
  for (const [t, want] of cases) assert.equal(syncedWords(t, NOW), want, String(t));
});

test('log lines parse, read as errors and fold repeats despite countdowns', () => {
  assert.deepEqual(parseLine('15:03:10  Sync pass failed'), { time: '15:03:10', text: 'Sync pass failed' });
  assert.deepEqual(parseLine('15:03:10\ttwo\nlines'), { time: '15:03:10', text: 'two\nlines' });
  assert.deepEqual(parseLine('no stamp'), { time: null, text: 'no stamp' });
  assert.deepEqual(parseLine('5:03:10  x'), { time: null, text: '5:03:10  x' });
  assert.deepEqual(parseLine(undefined), { time: null, text: '' });

  for (const t of ['Sync FAILED', 'could not reach', "couldn't", 'can\u2019t read', 'cannot', 'Timed out',
    'access denied', 'session expired', 'Could not reach Brenx', 'an error', 'unreadable file']) {
    assert.ok(isErrorText(t), t);
  }
  for (const t of ['Signed in as ana', 'errors are rare', 'failsafe', 'Auto Sync on.']) assert.ok(!isErrorText(t), t);

  const e = collapse([
    '15:03:10  Sync pass failed: x (retrying in 30s)',
    '15:05:08  Sync pass failed: x (retrying in 60 s)',
    '15:06:00  Signed in as ana',
  ]);
  assert.equal(e.length, 2);
  assert.deepEqual(e[0], { text: 'Sync pass failed: x (retrying in 60 s)', key: 'Sync pass failed: x',
    count: 2, first: '15:03:10', last: '15:05:08', error: true });
  assert.equal(repeatWords(e[0]), '\u00d72 \u00b7 last 15:05:08');
  assert.equal(rangeWords(e[0]), '2 times, 15:03:10\u201315:05:08');
  assert.equal(repeatWords(e[1]), '');
  assert.equal(rangeWords(undefined), '');

  const bare = collapse(['same', 'same']);
  assert.deepEqual([bare.length, bare[0].count, bare[0].first, bare[0].last], [1, 2, null, null]);
  assert.equal(rangeWords(bare[0]), '2 times');
  assert.equal(repeatWords(bare[0]), '\u00d72');
  // Repeats only fold when they follow each other.
  assert.equal(collapse(['10:00:00  a', '10:00:01  b', '10:00:02  a']).length, 3);
});

test('visibleEntries keeps the newest and counts the rest', () => {
  const many = collapse(Array.from({ length: 500 }, (_, i) => `10:00:00  line ${i}`));
  const v = visibleEntries(many);
  assert.deepEqual([v.shown.length, v.total, v.hidden], [400, 500, 100]);
  assert.equal(v.shown[0].text, 'line 100');
  const mixed = collapse(['10:00:00  ok', '10:00:01  it failed', '10:00:02  fine']);
  const errs = visibleEntries(mixed, { errorsOnly: true });
  assert.deepEqual([errs.shown.map((x) => x.text), errs.total, errs.hidden], [['it failed'], 1, 0]);
  assert.equal(copyText(['a', 'b']), 'a\nb');
});

test('values from outside: texts and numbers as they are, a score object, nothing else', () => {
  const rows = [
    ['Ascent', 'Ascent'], ['', ''], [13, '13'], [0, '0'], [NaN, ''], [Infinity, ''],
    [{ us: 13, them: 9 }, '13\u20139'], [{ us: 0, them: 0 }, '0\u20130'], [{ us: '13', them: 9 }, ''], [{ us: 13 }, ''],
    [{ name: 'Jett' }, ''], [[13, 9], ''], [true, ''], [null, ''], [undefined, ''],
  ];
  for (const [v, want] of rows) assert.equal(shownValue(v), want, JSON.stringify(v));
  // The screens' look-ups read through it: a map or a queue of another kind is none.
  assert.equal(mapByAny({ name: 'Bind' }), null);
  assert.deepEqual(mapByAny('bind'), { name: 'Bind', uuid: '2c9d57ec-4431-9c5e-2939-8f9ef6dd5cba' });
  assert.equal(queueName({ id: 'competitive' }), '');
  assert.equal(queueName('spikerush'), 'Spike Rush');
});

test('time words', () => {
  assert.equal(ago(NOW / 1000 + 90, NOW), 'just now');
  assert.equal(ago(NOW - 59 * MIN, NOW), '59 min ago');
  assert.equal(ago(NOW - 5 * 60 * MIN, NOW), '5 h ago');
  assert.equal(ago(NOW - 24 * 60 * MIN, NOW), 'yesterday');
  assert.equal(ago(NOW - 29 * 24 * 60 * MIN, NOW), '29 days ago');
  assert.equal(ago(NOW - 30 * 24 * 60 * MIN, NOW), new Date(NOW - 30 * 24 * 60 * MIN).toLocaleDateString());
  assert.equal(ago('garbage', NOW), '\u2014');
  assert.equal(ago(null, NOW), '\u2014');

  assert.equal(clock(NOW / 1000 - 3725, NOW), '1:02:05');
  assert.equal(clock(NOW / 1000 - 65, NOW), '1:05');
  assert.equal(clock(0, NOW), '0:00');
  assert.equal(clock(NOW / 1000 + 30, NOW), '0:00');

  const local = new Date(NOW);
  const todayAt = new Date(local.getFullYear(), local.getMonth(), local.getDate(), 0, 5).getTime();
  assert.match(whenWords(new Date(todayAt).toISOString(), NOW), /^Today /);
  assert.match(whenWords(new Date(todayAt - 10 * MIN).toISOString(), NOW), /^Yesterday /);
  assert.doesNotMatch(whenWords(new Date(todayAt - 3 * 24 * 60 * MIN).toISOString(), NOW), /^(Today|Yesterday)/);
  assert.equal(whenWords('not a date', NOW), '');
});

test('live state: a match wins over a sync problem, then a recent match, then the menus', () => {
  const started = (minsAgo) => new Date(NOW - minsAgo * MIN).toISOString();
  const cases = [
    [{ game_state: 'ingame', status: 'problem' }, 'ingame'],
    [{ game_state: 'menus', status: 'problem' }, 'error'],
    [{ game_state: 'menus', status: 'blocked' }, 'error'],
    [{ status: 'connected', account: { recent: [{ startedAt: started(20), durationMs: 10 * MIN }] } }, 'postmatch'],
    [{ game_state: 'menus', account: { recent: [{ startedAt: started(26), durationMs: 10 * MIN }] } }, 'menus'],
    [{ last_match: { startedAt: started(26), durationMs: 10 * MIN } }, 'closed'],
    [{ last_match: { startedAt: started(5) } }, 'postmatch'],
    [{}, 'closed'],
  ];
  for (const [s, want] of cases) assert.equal(liveState(s, NOW), want, JSON.stringify(s));
  assert.deepEqual(recentOf({ last_match: { id: 'm' } }), [{ id: 'm' }]);
  assert.deepEqual(recentOf({}), []);
  assert.deepEqual([{ outcome: 'draw' }, { won: true }, { won: false }, {}].map(outcomeOfMatch),
    ['draw', 'win', 'loss', null]);
  assert.equal(gameWords({ game_state: 'ingame', game_map: 'Duality' }), 'In a match on Bind');
  assert.equal(gameWords({ game_state: 'pregame' }), 'Agent select');
  assert.equal(gameWords({ game_state: 'queue' }), 'In queue');
  assert.equal(gameWords({ game_state: 'menus' }), 'Open, in the menus');
  assert.equal(gameWords({}), 'Not running');
});

test('new log lines: a full list, a restart, and the update cue', () => {
  const full = Array.from({ length: 200 }, (_, i) => `10:00:00  l${i}`);
  let r = newLogLines(full, undefined);
  assert.equal(r.fresh.length, 200);
  const next = [...full.slice(1), '10:00:01  new'];
  r = newLogLines(next, r.tail);
  assert.deepEqual(r.fresh, ['10:00:01  new']);
  r = newLogLines(next, r.tail);
  assert.deepEqual([r.fresh, r.tail], [[], '10:00:01  new']);
  const restarted = ['09:00:00  Installed 0.2.0. Restarting\u2026'];
  r = newLogLines(restarted, r.tail);
  assert.deepEqual(r.fresh, restarted);
  // The remembered line may occur more than once: the newest occurrence counts.
  assert.deepEqual(newLogLines(['a', 'b', 'a', 'c'], 'a').fresh, ['c']);

  assert.ok(isUpdateLine('09:00:00  Installed 0.2.0. Restarting\u2026'));
  assert.ok(isUpdateLine('Installed 1.0.0-beta.2. Restarting\u2026'));
  for (const l of ['09:00:00  Could not check for updates: please restart the router',
    '09:00:00  Update installed; restart to apply', '09:00:00  Installed 0.2.0. Restarting later\u2026']) {
    assert.ok(!isUpdateLine(l), l);
  }
});

test('the token sheet: tokens the pages rely on, contrast of the primary fill', () => {
  const css = readFileSync(new URL('../../ui/tokens.css', import.meta.url), 'utf8');
  const token = (name) => {
    const m = new RegExp(`--${name}:\\s*([^;]+);`).exec(css);
    assert.ok(m, name);
    return m[1].trim();
  };
  assert.equal(token('bg'), '#0E1013');
  assert.equal(token('res-loss'), '#F07A72');
  assert.notEqual(token('res-loss').toLowerCase(), token('red').toLowerCase());
  assert.match(css, /color-scheme:\s*dark/);
  for (const f of ['bebas-neue', 'ibm-plex-sans', 'jetbrains-mono']) assert.match(css, new RegExp(`fonts/${f}\\.woff2`));
  assert.equal((css.match(/font-display:\s*block/g) || []).length, 3);
  const lum = (hex) => {
    const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const contrast = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
  assert.ok(contrast(token('red-fill'), '#FFFFFF') >= 4.5);
  assert.ok(contrast(token('red-fill-hover'), '#FFFFFF') >= 4.5);
});

test('a file as base64 bytes: every tail length, and every byte value in every position', async () => {
  // Byte i holds (i * 171) % 256: each of the three places in a group takes all 256 values.
  const all = Buffer.from(Array.from({ length: 768 }, (_, i) => (i * 171) % 256));
  const cases = [Buffer.alloc(0), Buffer.from([0xff]), Buffer.from([0xfb, 0xff]), Buffer.from('any carnal pleas'),
    all, randomBytes(100001), randomBytes(100002)];
  // Also as a file whose stream has no byte reader, read whole instead.
  const plain = (blob) => ({
    size: blob.size,
    arrayBuffer: () => blob.arrayBuffer(),
    stream: () => ({ getReader: () => { throw new TypeError('no byte reader'); } }),
  });
  for (const bytes of cases) {
    for (const file of [new Blob([bytes]), plain(new Blob([bytes]))]) {
      const got = await fileBase64Bytes(file);
      assert.equal(Buffer.from(got).toString('latin1'), bytes.toString('base64'), `${bytes.length} bytes`);
    }
  }
});

// The pages' one filter of held keys, on a stand-in window: each row is a key event in order and
// whether it goes on to the page's controls (neither stopped nor its default prevented).
test('a held Enter, Space, Escape, Delete or Backspace acts once; typing into its own field, steps and a press after a question repeat', () => {
  const win = new EventTarget();
  globalThis.window = win;
  keysActOnce();
  keysActOnce();
  const button = { tagName: 'BUTTON' };
  const field = { tagName: 'INPUT', type: 'text' };
  const other = { tagName: 'INPUT', type: 'search' };
  const box = { tagName: 'TEXTAREA' };
  const block = { tagName: 'DIV' };
  const send = (type, key, code, repeat, target = button) => {
    const e = new Event(type, { cancelable: true });
    Object.defineProperties(e, { key: { value: key }, code: { value: code }, repeat: { value: repeat }, target: { value: target } });
    win.dispatchEvent(e);
    return !e.cancelBubble && !e.defaultPrevented;
  };
  const rows = [
    // An Enter held on a button: its first press only.
    ['keydown', 'Enter', 'Enter', false, button, true],
    ['keydown', 'Enter', 'Enter', true, button, false],
    // ... nor in the box of several lines that the press opened and focused.
    ['keydown', 'Enter', 'Enter', true, box, false],
    ['keydown', 'Enter', 'Enter', true, field, false],
    ['keyup', 'Enter', 'Enter', false, button, true],
    // An Enter held in a box of several lines types line after line there.
    ['keydown', 'Enter', 'Enter', false, box, true],
    ['keydown', 'Enter', 'Enter', true, box, true],
    ['keyup', 'Enter', 'Enter', false, box, true],
    // A repeat whose press the page never saw (a question took it and its release) is a press.
    ['keydown', 'Enter', 'Enter', true, button, true],
    ['keydown', 'Enter', 'Enter', true, button, false],
    ['blur', undefined, undefined, false, win, true],
    ['keydown', 'Enter', 'Enter', true, button, true],
    ['keydown', ' ', 'Space', false, field, true],
    ['keydown', ' ', 'Space', true, field, true],
    ['keydown', ' ', 'Space', true, button, false],
    ['keydown', 'Escape', 'Escape', false, box, true],
    ['keydown', 'Escape', 'Escape', true, box, false],
    ['keydown', 'ArrowDown', 'ArrowDown', false, button, true],
    ['keydown', 'ArrowDown', 'ArrowDown', true, button, true],
    ['keydown', 'Backspace', 'Backspace', true, field, true],
    ['keydown', 'Backspace', 'Backspace', true, field, true],
    ['keydown', 'Backspace', 'Backspace', true, other, false],
    ['keyup', 'Backspace', 'Backspace', false, other, true],
    // Delete held on a selected block removes one thing; held in a field it deletes on.
    ['keydown', 'Delete', 'Delete', false, block, true],
    ['keydown', 'Delete', 'Delete', true, block, false],
    ['keydown', 'Delete', 'Delete', true, field, false],
    ['keyup', 'Delete', 'Delete', false, block, true],
    ['keydown', 'Delete', 'Delete', false, field, true],
    ['keydown', 'Delete', 'Delete', true, field, true],
    // A character types on only where it went down; Tab walks on from field to field.
    ['keydown', 'a', 'KeyA', false, field, true],
    ['keydown', 'a', 'KeyA', true, field, true],
    ['keydown', 'a', 'KeyA', true, box, false],
    ['keydown', 'Tab', 'Tab', false, field, true],
    ['keydown', 'Tab', 'Tab', true, other, true],
  ];
  rows.forEach(([type, key, code, repeat, target, on], i) => {
    assert.equal(send(type, key, code, repeat, target), on, `row ${i}: ${type} ${key} repeat=${repeat} on ${target.tagName || 'the window'}`);
  });
  delete globalThis.window;
});
