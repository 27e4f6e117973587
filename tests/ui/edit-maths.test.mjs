// The trimmer and the velocity-edit toolkit against the renderer's own sums: the golden file is
// written by the clip-edit unit tests (EditMathsGolden) from the renderer's functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { outputLength, toOutput, outputSize } from '../../ui/timeline.js';
import { cleanRamp, rampOutLen, rampSourceToOut, rampSpeedAt, EFFECTS } from '../../ui/fx.js';

const golden = JSON.parse(readFileSync(new URL('../edit/golden/edit-maths.json', import.meta.url), 'utf8'));
const near = (a, b, msg) => assert.ok(Math.abs(a - b) <= 1e-6, `${msg}: ${a} != ${b}`);

test('edits: output length and where a source moment lands', () => {
  assert.ok(golden.edits.length >= 15);
  for (const e of golden.edits) {
    near(outputLength(e.pieces, e.transition), e.outputLength, `${e.name} length`);
    for (const { t, out } of e.times) {
      // The renderer answers nothing for a moment that was cut; the window places it at the next piece.
      if (out !== null) near(toOutput(e.pieces, t, e.transition), out, `${e.name} at ${t}`);
    }
  }
});

test('curves: cleaning, length, output time and speed', () => {
  for (const r of golden.ramps) {
    const clean = cleanRamp(r.raw);
    assert.equal(clean.length, r.clean.length, r.name);
    clean.forEach((p, i) => { near(p.t, r.clean[i].t, `${r.name} t${i}`); near(p.speed, r.clean[i].speed, `${r.name} s${i}`); });
    near(rampOutLen(clean, r.span), r.duration, `${r.name} duration`);
    for (const a of r.at) {
      near(rampSourceToOut(clean, r.span, a.u), a.out, `${r.name} out at ${a.u}`);
      near(rampSpeedAt(clean, r.span, a.u), a.speed, `${r.name} speed at ${a.u}`);
    }
  }
});

test('frame sizes', () => {
  for (const s of golden.sizes) assert.deepEqual(outputSize(s.aspect, s.width, s.height), s.out, `${s.aspect} ${s.width}x${s.height}`);
});

test('the effect kinds are the renderer\'s', () => {
  assert.deepEqual(EFFECTS.map((e) => e.id).sort(), [...golden.effectKinds].sort());
});
