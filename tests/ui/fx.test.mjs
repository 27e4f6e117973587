// The velocity-edit toolkit's arithmetic, imported from the shipped file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanRamp, rampOutLen, rampSourceToOut, rampOutToSource, rampSpeedAt, segLen, segOutAt, segSrcAt,
  segRateAt, presetRamp, curveName, fxAt, newEffect, textAnimStyle, steadyBeats, wordsOnBeats,
  CURVES, EFFECTS, FX_BY_ID, LOOKS, LOOK_CSS,
} from '../../ui/fx.js';

const near = (a, b, msg, eps = 1e-6) => assert.ok(Math.abs(a - b) < eps, `${msg}: ${a} != ${b}`);

test('cleanRamp: the renderer\'s cleaning', () => {
  assert.deepEqual(cleanRamp([{ t: 0.5, speed: 2 }]), []);
  assert.deepEqual(cleanRamp([{ t: 0, speed: 2 }, { t: 1, speed: 2 }]), [], 'flat');
  assert.deepEqual(cleanRamp([{ t: 0.4, speed: 50 }, { t: 0.2, speed: -1 }]),
    [{ t: 0, speed: 0.1 }, { t: 0.2, speed: 0.1 }, { t: 0.4, speed: 10 }, { t: 1, speed: 10 }]);
  assert.deepEqual(cleanRamp([{ t: 0, speed: 1 }, { t: 0.003, speed: 5 }, { t: NaN, speed: 2 }, { t: 1, speed: 2 }]),
    [{ t: 0, speed: 1 }, { t: 1, speed: 2 }], 'too close, not finite');
  const many = Array.from({ length: 30 }, (_, i) => ({ t: i / 29, speed: 1 + (i % 2) }));
  assert.equal(cleanRamp(many).length, 17, 'sixteen kept, then pinned at 1');
  assert.deepEqual(cleanRamp(null), []);
});

test('curve arithmetic: the examples and a round trip over every preset', () => {
  const ex = [{ t: 0, speed: 4 }, { t: 0.4, speed: 4 }, { t: 0.525, speed: 0.3 }, { t: 0.65, speed: 0.3 }, { t: 0.775, speed: 4 }, { t: 1, speed: 4 }];
  near(rampOutLen(ex, 4), 2.99, 'worked example', 0.01);
  near(rampOutLen([{ t: 0, speed: 2 }, { t: 0.5, speed: 2 }, { t: 1, speed: 4 }], 4), 1 + Math.log(2), 'step up');
  for (const c of CURVES) {
    for (const kill of [undefined, 0.3, 0.7]) {
      const r = presetRamp(c.id, kill);
      for (let i = 0; i <= 40; i++) {
        const u = (5 * i) / 40;
        near(rampOutToSource(r, 5, rampSourceToOut(r, 5, u)), u, `${c.id} ${kill} ${u}`);
      }
      near(rampSourceToOut(r, 5, 99), rampOutLen(r, 5), 'past the end');
    }
  }
  near(rampOutToSource(presetRamp('hero'), 5, 1e9), 5, 'past the end: the span');
  assert.equal(rampSpeedAt([], 3, 1), 1);
  near(rampSpeedAt(presetRamp('rampin'), 2, 1), 1.65, 'linear in source time');
});

test('presets: their rows, names and the clamped kill', () => {
  const c = 0.3;
  assert.deepEqual(presetRamp('velocity', c).map((q) => [q.t, q.speed]).map(([t, s]) => [Number(t.toFixed(9)), s]),
    [[0, 3], [0.16, 3], [0.26, 0.35], [0.36, 0.35], [0.46, 2.5], [1, 2.5]]);
  for (const kill of [undefined, 0.3, 0.7]) {
    for (const p of CURVES) assert.equal(curveName(presetRamp(p.id, kill), kill), p.id, `${p.id} ${kill}`);
  }
  assert.deepEqual(presetRamp('bullet', 0.05), presetRamp('bullet', 0.15), 'a kill near the start uses 0.15');
  assert.deepEqual(presetRamp('nope'), []);
  assert.equal(curveName([], 0.5), 'none');
  const dragged = presetRamp('velocity', 0.5).map((q, i) => (i === 2 ? { ...q, speed: 0.5 } : q));
  assert.equal(curveName(dragged, 0.5), 'custom');
});

test('pieces: constant speed, curves and freezes', () => {
  const slow = { start: 1, end: 4, speed: 0.5 };
  near(segLen(slow), 6, 'a 3 s piece at 0.5x lasts 6 s');
  const hero = { start: 0, end: 5, speed: 1, ramp: presetRamp('hero') };
  assert.ok(segRateAt(hero, 2.5) < 0.5, 'hero is slow in the middle');
  assert.equal(segRateAt({ start: 0, end: 1, speed: 0 }, 0.5), 1, 'a missing speed is 1');
  assert.equal(segRateAt({ start: 0, end: 1, speed: 0.01 }, 0.5), 0.0625, 'clamped for the video');
  assert.equal(segRateAt({ start: 0, end: 1, speed: 40 }, 0.5), 16);
  const frz = { start: 1, end: 6, speed: 1, freeze: [3, 0.4] };
  near(segLen(frz), 5.4, 'held adds');
  near(segOutAt(frz, 2.5), 1.5, 'before');
  near(segOutAt(frz, 4), 3.4, 'after');
  near(segSrcAt(frz, 2.2), 3, 'held');
  near(segSrcAt(frz, 3.4), 4, 'after the hold');
  near(segSrcAt(frz, 1), 2, 'before the hold');
});

test('fxAt: punch, whip, flash cut, fade, rgb', () => {
  const punch = [{ kind: 'punch', start: 1, end: 1.4, amount: 0.6 }];
  near(fxAt(punch, [], 1, 1920, 1080).Z, 1, 'start');
  near(fxAt(punch, [], 1.05, 1920, 1080).Z, 1 + (0.08 + 0.192) * (1 - 0.125) ** 2, 'peak');
  near(fxAt(punch, [], 1.4, 1920, 1080).Z, 1, 'end');
  const whip = fxAt([], [{ kind: 'whip', at: 5 }], 4.995, 1920, 1080);
  assert.ok(whip.blur > 0.9 && whip.cx > 0, 'whip moves right and blurs');
  for (let t = 4.9; t <= 5.1; t += 0.01) {
    const w = fxAt([{ kind: 'shake', start: 4.9, end: 5.1, amount: 1 }], [{ kind: 'whip', at: 5 }], t, 1920, 1080);
    const m = (1920 / 2) * (1 - 1 / w.Z);
    assert.ok(Math.abs(w.cx) <= m + 1e-9, `edge shown at ${t}`);
  }
  near(fxAt([], [{ kind: 'flash', at: 5 }], 5, 1920, 1080).flash, 0.9, 'flash cut');
  near(fxAt([{ kind: 'fadeout', start: 9, end: 10 }], [], 9.5, 1920, 1080).dark, 0.5, 'fade out');
  const rgb = [{ kind: 'rgb', start: 0, end: 1, amount: 1 }];
  near(fxAt(rgb, [], 0, 1920, 1080).rgb, 30.8, 'rgb kick');
  const later = fxAt(rgb, [], 0.9, 1920, 1080).rgb;
  assert.ok(later < 30.8 && later > 14, 'rgb settles');
  const none = fxAt([], [], 3, 640, 360);
  assert.deepEqual([none.Z, none.cx, none.cy, none.r, none.glitch], [1, 0, 0, 0, false]);
});

test('newEffect placement', () => {
  const cases = [['shake', 2, 10, [2, 2.45]], ['glow', 5, 10, [0, 10]], ['fadeout', 1, 10, [9.4, 10]],
    ['fadein', 5, 10, [0, 0.6]], ['punch', 9.99, 10, [9.7, 10]], ['mystery', 1, 10, [1, 1.4]]];
  for (const [kind, at, total, [s, e]] of cases) {
    const f = newEffect(kind, at, total, 'f_1');
    near(f.start, s, `${kind} start`); near(f.end, e, `${kind} end`);
    assert.deepEqual([f.id, f.amount, f.x, f.y], ['f_1', 0.6, 0.5, 0.5]);
  }
});

test('text animations', () => {
  assert.equal(textAnimStyle('slam', 0, 1).transform, 'translate(0.0px, 0.0px) scale(2.4000)');
  assert.match(textAnimStyle('slam', 0.2, 1).transform, /scale\(1\.0000\)$/);
  assert.equal(textAnimStyle('flicker', 0.01, 1).opacity, 0);
  assert.equal(textAnimStyle('fade', 0.125, 2).opacity, 0.5);
  assert.equal(textAnimStyle('none', 0, 1).opacity, 1);
  near(textAnimStyle('pop', 0.96, 1).opacity, 0.5, 'the last 0.08 s fade out');
});

test('beats and words on them', () => {
  assert.deepEqual(steadyBeats(120, 2, 0), [0, 0.5, 1, 1.5, 2]);
  const w = wordsOnBeats(' one  two three four ', steadyBeats(120, 10, 0), 1, 2, 10);
  assert.deepEqual(w.map((x) => [x.text, x.start, x.anim]), [['ONE', 1, 'slam'], ['TWO', 2, 'pop'], ['THREE', 3, 'slam'], ['FOUR', 4, 'pop']]);
  near(w[0].end, 1.96, 'ends before the next word');
  assert.equal(wordsOnBeats('a b c', [0, 1], 0, 2, 5).length, 1, 'a word without a beat is left out');
});

test('the catalogue', () => {
  assert.equal(EFFECTS.length, 13);
  assert.equal(FX_BY_ID.glow.place, 'whole');
  assert.deepEqual(Object.keys(LOOKS), Object.keys(LOOK_CSS));
  assert.equal(LOOK_CSS.none, '');
});
