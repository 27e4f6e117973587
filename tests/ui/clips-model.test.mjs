// The clip screens' pure parts, imported from the shipped files: the clip words, days, media
// addresses, the kill-marker arithmetic, the player's clock and the panel's sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  KIND_LABEL, clipTitle, momentLabel, agentNameOf, agentIdOf, clipName, groupByDay, versioned, mb, mapNameOf, dayKey,
} from '../../ui/library.js';
import {
  jumpTarget, markerLayout, nextMarker, prevMarker, activeMarker, markerLabel, markerSummary, marksPending,
} from '../../ui/kill-marks.js';
import { clock } from '../../ui/clip-player.js';
import { usage, stageWords } from '../../ui/clips.js';
import { encoderLines } from '../../ui/clip-panel.js';
import { clampGifRange, defaultGifRange, gifTitleFor, doneWords } from '../../ui/gifmaker.js';

const JETT = 'add6443a-41bd-e414-f6ad-e58d267f4e95';

test('clip words: titles, moments, agents, file names', () => {
  assert.equal(Object.keys(KIND_LABEL).length, 11);
  const cases = [
    [{ kind: 'clutchLost', label: 'x' }, 'Clutch attempt', 'X'],
    [{ kind: 'odd', label: 'clutch 1v3 \u00b7 Ascent' }, 'clutch 1v3 \u00b7 Ascent', 'Clutch 1v3'],
    [{ kind: 'manual', label: 'F8 \u00b7 x' }, 'Manual clip', 'Manual clip'],
    [{ kind: 'studio', label: 'Montage' }, 'Clip Studio', 'Clip Studio'],
    [{ kind: 'odd' }, 'Clip', 'Clip'],
    [{ kind: 'toString', label: { en: 'x' } }, 'Clip', 'Clip'],
  ];
  for (const [clip, title, moment] of cases) {
    assert.deepEqual([clipTitle(clip), momentLabel(clip)], [title, moment], JSON.stringify(clip));
  }
  assert.equal(agentNameOf({ agent: JETT.toUpperCase() }), 'Jett');
  assert.equal(agentNameOf({ agent: '00000000-0000-0000-0000-000000000000' }), null);
  assert.equal(agentNameOf({ agent: 'Jett' }), 'Jett');
  assert.equal(agentIdOf({ agent: 'jett' }), JETT);
  assert.equal(agentIdOf({ agent: 'Nobody' }), null);
  assert.equal(mapNameOf({ map: 'Duality' }), 'Bind');
  assert.equal(mapNameOf({}), null);
  assert.equal(clipName('C:\\clips\\a.mp4'), 'a.mp4');
  assert.equal(clipName('/home/x/clips/a.mp4'), 'a.mp4');
  assert.equal(clipName('a.mp4'), 'a.mp4');
});

test('days newest first, clips in the order given; sizes and versioned addresses', () => {
  const t = (d, h) => new Date(2026, 8, d, h).getTime();
  const clips = [{ n: 1, created_ms: t(27, 20) }, { n: 2, created_ms: t(26, 23) }, { n: 3, created_ms: t(27, 1) },
    { n: 4 }];
  const days = groupByDay(clips);
  assert.deepEqual(days.map((d) => [d.key, d.clips.map((c) => c.n)]),
    [['2026-09-27', [1, 3]], ['2026-09-26', [2]], [dayKey(0), [4]]]);
  assert.deepEqual(groupByDay([]), []);
  assert.equal(versioned('/media/a.mp4', { bytes: 12 }), '/media/a.mp4?v=12');
  assert.equal(versioned('/media/a.mp4?x=1', {}), '/media/a.mp4?x=1&v=0');
  assert.equal(mb(3670016000), '3500');
  assert.equal(mb(1572864), '1.5');
});

test('kill markers: layout at the end, jumps, the active one, words', () => {
  const at = (ms, head = false) => ({ ms, head });
  assert.deepEqual(markerLayout([at(10300), at(10200), at(-500)], 10).map((m) => [m.index, m.at]), [[1, 1], [2, 0]]);
  for (const d of [0, -1, NaN, undefined]) assert.deepEqual(markerLayout([at(1)], d), []);
  assert.deepEqual(markerLayout(null, 10), []);
  const two = [at(5000), at(9000, true)];
  assert.equal(jumpTarget(at(1000)), 0);
  assert.equal(nextMarker(two, 2.9), 0);
  assert.equal(nextMarker(two, 2.97), 1);
  assert.equal(nextMarker(two, 7), null);
  assert.equal(prevMarker(two, 7.8), 1);
  assert.equal(prevMarker(two, 7.5), 0);
  assert.equal(prevMarker(two, 3.5), null);
  assert.equal(activeMarker(two, 4.85), 0);
  assert.equal(activeMarker(two, 6.5), 0);
  assert.equal(activeMarker(two, 6.6), null);
  assert.equal(activeMarker([at(5000), at(5500)], 5.6), 1);
  assert.equal(markerLabel(two, 1), 'Kill 2 of 2 \u00b7 Headshot');
  assert.equal(markerLabel(two, 0), 'Kill 1 of 2');
  assert.equal(markerLabel(two, 2), '');
  assert.equal(markerSummary([at(1)]), '1 kill');
  assert.equal(markerSummary([...two, at(1, true)]), '3 kills \u00b7 2 headshots');
  assert.equal(markerSummary([]), '');
});

test('a clip still to be read for markers', () => {
  const base = { marks_checked: false, kills_exact: true, kills_refined_ms: 0, kills: [1000], edited_from: null, kind: 'ace' };
  assert.equal(marksPending(base), true);
  const not = [{ marks_checked: true }, { kills_exact: false }, { kills_refined_ms: undefined }, { kills_refined_ms: null },
    { kills: [] }, { kills: null }, { edited_from: '/c/a.mp4' }, { kind: 'studio' }];
  for (const over of not) assert.equal(marksPending({ ...base, ...over }), false, JSON.stringify(over));
  assert.equal(marksPending(null), false);
});

test('the clock, the posting words and the storage line', () => {
  for (const [s, want] of [[0, '0:00'], ['x', '0:00'], [NaN, '0:00'], [-1, '0:00'], [28.4, '0:28'], [64, '1:04'], [600, '10:00']]) {
    assert.equal(clock(s), want, String(s));
  }
  assert.deepEqual(['thumbnail', 'uploading', 'posting', 'other'].map(stageWords),
    ['Preparing\u2026', 'Uploading\u2026', 'Posting\u2026', 'Posting\u2026']);
  const u = usage(3670016000, 5368709120);
  assert.equal(u.text, '3500 MB of 5 GB');
  assert.ok(Math.abs(u.pct - 68.36) < 0.01);
  assert.deepEqual(usage(10 * 5368709120, 5368709120).pct, 100);
  assert.deepEqual(usage(1000, 0), { text: '0.0 MB of 0 GB', pct: 0, gb: 0 });
});

test('the encoder line and its note', () => {
  const sw = { id: 'libx264', label: 'x264 (software)', hardware: false, usable: true, reason: null };
  const hw = { id: 'h264_vaapi', label: 'VA-API H.264', hardware: true, usable: false, reason: 'no render device' };
  const cases = [
    [{ ffmpeg: null }, 'ffmpeg not found', 'Auto-clipping needs ffmpeg. Put ffmpeg beside the app, or install it.'],
    [{ ffmpeg: '/usr/bin/ffmpeg', encoders: [sw, hw], chosen: 'libx264' },
      'x264 (software) \u2014 no hardware encoder available', 'VA-API H.264 is present but unusable: no render device'],
    [{ ffmpeg: '/usr/bin/ffmpeg', encoders: [sw, { ...hw, reason: null }], chosen: 'libx264' },
      'x264 (software) \u2014 no hardware encoder available', ''],
    [{ ffmpeg: '/usr/bin/ffmpeg', encoders: [sw, { ...hw, usable: true }], chosen: 'h264_vaapi' }, 'VA-API H.264', ''],
    [{ ffmpeg: '/usr/bin/ffmpeg', encoders: [sw, hw], chosen: null }, 'no usable encoder',
      'No encoder on this PC could be opened, so nothing can be recorded.'],
    [{ ffmpeg: '/usr/bin/ffmpeg', encoders: 'x', chosen: 'libx264' }, 'no usable encoder',
      'No encoder on this PC could be opened, so nothing can be recorded.'],
  ];
  for (const [cap, encoder, note] of cases) assert.deepEqual(encoderLines(cap), { encoder, note }, JSON.stringify(cap));
});

test('the GIF range: 1 to 6 s inside the clip, the other end follows a dragged one', () => {
  const r = (start, end) => ({ start, end });
  // The start dragged left past 6 s pulls the end; the end dragged right past 6 s pulls the start.
  assert.deepEqual(clampGifRange(r(3, 7), r(0.5, 7), 20), r(0.5, 6.5));
  assert.deepEqual(clampGifRange(r(3, 7), r(3, 10), 20), r(4, 10));
  // Within half a second of the end, the start is pushed back to 1 s before it.
  assert.deepEqual(clampGifRange(r(3, 7), r(6.5, 7), 20), r(6, 7));
  // The end pulled onto the start: the end goes 1 s past the start.
  assert.deepEqual(clampGifRange(r(3, 7), r(3, 3.2), 20), r(3, 4));
  // Reversed ends, ends outside the clip, not numbers.
  assert.deepEqual(clampGifRange(null, r(5, 2), 20), r(2, 5));
  assert.deepEqual(clampGifRange(null, r(-3, 30), 20), r(14, 20));
  assert.deepEqual(clampGifRange(null, r('x', 2.345), 0), r(0, 0));
  assert.deepEqual(clampGifRange(null, r(1.004, 3.006), 20), r(1, 3.01));
  assert.deepEqual(defaultGifRange(0.8, []), r(0, 0.8));
  assert.deepEqual(defaultGifRange(20, [0.4]), r(0, 4));
  assert.deepEqual(defaultGifRange(20, [10, 2]), r(9, 13));
  assert.deepEqual(defaultGifRange(5, [4.5]), r(3.5, 5));
  assert.deepEqual(defaultGifRange(5, [9, 2]), r(1, 5));
  assert.deepEqual(defaultGifRange(undefined, null), r(0, 0));
});

test('the GIF title and the done words', () => {
  assert.equal(gifTitleFor({ map: 'Ascent' }, 'Ace'), 'Ace on Ascent');
  assert.equal(gifTitleFor({ map: 'Jam', label: 'x' }, ''), 'x on Lotus');
  assert.equal(gifTitleFor({}, 'Ace'), 'Ace');
  assert.equal(gifTitleFor({ label: { en: 'x' } }, undefined), 'Clip');
  assert.equal(doneWords({ title: 'Nice one' }, 'Name'), 'Nice one is in your saved GIFs.');
  for (const item of [{ title: { en: 'x' } }, { title: 7 }, { title: '  ' }, null, undefined]) {
    assert.equal(doneWords(item, 'Name'), 'Name is in your saved GIFs.', JSON.stringify(item));
  }
  assert.equal(doneWords({}, ''), 'Your GIF is in your saved GIFs.');
});
