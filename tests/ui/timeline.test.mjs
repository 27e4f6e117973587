// The trimmer's arithmetic, imported from the shipped file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fadeLen, outputLength, toOutput, toSource, pieceAt, splitAt, removePiece, cutRange, tighten,
  outputSize, fmt, fmtShort, SPEEDS, FADE_S, MIN_PIECE,
} from '../../ui/timeline.js';

const p = (start, end, speed = 1, more = {}) => ({ start, end, speed, ...more });
const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} != ${b}`);

test('constants', () => {
  assert.deepEqual([...SPEEDS], [0.25, 0.5, 0.75, 1, 1.5, 2]);
  assert.deepEqual([FADE_S, MIN_PIECE], [0.3, 0.2]);
});

test('output length: a fade overlaps by a third of the shortest piece, at most 0.3 s', () => {
  const two = [p(0, 2), p(4, 4.6)];
  near(fadeLen(two), 0.2, 'fade');
  near(outputLength(two, 'fade'), 2.4, 'fade');
  near(outputLength(two, 'cut'), 2.6, 'cut');
  near(outputLength(two, 'whip'), 2.6, 'another word joins end to end');
  near(outputLength([p(1, 9)], 'fade'), 8, 'one piece is never shortened');
  near(outputLength([p(0, 3, 0.5)], 'cut'), 6, 'half speed');
  near(fadeLen([p(0, 5), p(6, 9)]), 0.3, 'capped');
});

test('toOutput and toSource: cuts, the ends, fades', () => {
  const two = [p(1, 3), p(5, 7)];
  near(toOutput(two, 0.5, 'cut'), 0, 'before the first piece');
  near(toOutput(two, 4, 'cut'), 2, 'in a cut: where the next piece starts');
  near(toOutput(two, 6, 'cut'), 3, 'inside');
  near(toOutput(two, 9, 'cut'), 4, 'after the last piece: the total');
  near(toOutput(two, 9, 'fade'), 4 - 0.3, 'the total less one fade, not the last piece\'s');
  near(toOutput(two, 6, 'fade'), 2.7, 'a fade pulls the next piece in');
  near(toSource(two, 2.5, 'cut'), 5.5, 'inverse');
  near(toSource(two, 99, 'cut'), 7, 'beyond the end: the last piece\'s end');
  near(toSource(two, -1, 'cut'), 1, 'before the start');
  assert.equal(toSource([], 3, 'cut'), 0);
  for (const t of [1, 1.7, 2.9, 5.2, 6.99]) near(toSource(two, toOutput(two, t, 'cut'), 'cut'), t, `round trip ${t}`);
  near(toSource(two, 2.4, 'fade'), 5.7, 'past the first piece less the fade');
});

test('pieceAt and splitAt keep the list when nothing would change', () => {
  const one = [p(1, 5, 0.5, { smooth: 'blend' })];
  assert.equal(pieceAt(one, 1), 0);
  assert.equal(pieceAt(one, 5), -1);
  assert.equal(pieceAt(one, 0.5), -1);
  assert.equal(splitAt(one, 1.1), one, 'too near the start');
  assert.equal(splitAt(one, 4.9), one, 'too near the end');
  assert.equal(splitAt(one, 7), one, 'in a cut');
  const split = splitAt(one, 3);
  assert.deepEqual(split, [p(1, 3, 0.5, { smooth: 'blend' }), p(3, 5, 0.5, { smooth: 'blend' })]);
  assert.deepEqual(one, [p(1, 5, 0.5, { smooth: 'blend' })], 'the given list is untouched');
});

test('removePiece never drops the last piece', () => {
  const one = [p(0, 5)];
  assert.equal(removePiece(one, 0), one);
  const two = [p(0, 2), p(3, 5)];
  assert.equal(removePiece(two, 2), two);
  assert.equal(removePiece(two, -1), two);
  assert.deepEqual(removePiece(two, 0), [p(3, 5)]);
});

test('cutRange keeps leftovers of at least 0.2 s, in either drag direction', () => {
  const one = [p(1, 5)];
  assert.deepEqual(cutRange(one, 1.1, 4.9), []);
  assert.deepEqual(cutRange(one, 2, 3), [p(1, 2), p(3, 5)]);
  assert.deepEqual(cutRange(one, 3, 2), [p(1, 2), p(3, 5)]);
  assert.deepEqual(cutRange([p(0, 2), p(3, 5), p(6, 8)], 1, 6.5), [p(0, 1), p(6.5, 8)]);
  assert.deepEqual(cutRange([p(0, 2), p(3, 5)], 2, 3), [p(0, 2), p(3, 5)], 'a range in a cut keeps both whole');
});

test('tighten to the kills', () => {
  assert.deepEqual(tighten([10, 11.2, 20], 30), [p(5.5, 12.7), p(17, 22.5)]);
  assert.deepEqual(tighten([20, 10, 11.2], 30, { exact: false }), [p(5.5, 22.5)]);
  assert.deepEqual(tighten([-1, 10, 31], 30), [p(5.5, 12.5)], 'kills outside the clip are ignored');
  assert.equal(tighten([], 30), null);
  assert.equal(tighten([40], 30), null);
  assert.deepEqual(tighten([1, 29], 30), [p(0, 2.5), p(26, 30)], 'clamped to the clip');
  assert.deepEqual(tighten([10, 14.4], 30), [p(5.5, 16.9)], 'a gap of 1 s or less merges');
});

test('output size and times as text', () => {
  const sizes = [
    ['original', 2560, 1440, [1920, 1080]], ['original', 1440, 2560, [1080, 1920]],
    ['original', 1280, 720, [1280, 720]], ['9:16', 1280, 720, [1080, 1920]], ['9:16', 720, 1280, [1080, 1920]],
  ];
  for (const [a, w, h, want] of sizes) assert.deepEqual(outputSize(a, w, h), want, `${a} ${w}x${h}`);
  const times = [[4.24, '0:04.2'], [-3, '0:00.0'], [59.97, '1:00.0'], [125.5, '2:05.5']];
  for (const [v, want] of times) assert.equal(fmt(v), want, String(v));
  assert.equal(fmtShort(42.4), '0:42');
  assert.equal(fmtShort(59.6), '1:00');
});
