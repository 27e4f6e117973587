// A velocity edit of real clips (made by ffmpeg, with sidecars naming their headshots) saved
// through the real program's bridge: the project check finds nothing to repair in it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startProgram } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const fixture = process.env.BRENX_VELOCITY_FIXTURE;

// A small clip of `seconds` with its sidecar; every headshot at least 0.5 s before the next kill
// and the clip's end.
function putClip(clips, name, seconds, heads, kills, score) {
  const file = join(clips, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  const meta = {
    file, kind: 'manual', label: name, round: 1, map: null, agent: null, queue: null, match_id: 'm1',
    created_ms: 1000 + score, duration_ms: seconds * 1000, bytes: 0, score, kept: false, favorite: false,
    posted: false, post_url: null, kills, kills_exact: true, heads, kills_refined_ms: null,
    heads_checked: true, marks: [], marks_checked: false, width: 320, height: 180, edited_from: null,
  };
  writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(meta, null, 2));
}

const close = (a, b, what) => assert.ok(Math.abs(a - b) <= 1e-6, `${what}: ${a} against ${b}`);

describe('A velocity edit saved through the bridge', () => {
  let app;
  let clips;

  before(async () => {
    assert.ok(program && fixture, 'BRENX_UI_APP and BRENX_VELOCITY_FIXTURE must name the programs');
    app = await startProgram(program);
    clips = join(app.dataDir, 'clips');
    mkdirSync(clips, { recursive: true });
    putClip(clips, 'a.mp4', 4, [1500, 3000], [600], 10);
    putClip(clips, 'b.mp4', 3, [2000], [], 30);
    putClip(clips, 'c.mp4', 4, [2500], [1200], 20);
  });
  after(() => app?.stop());

  test('comes back with every item, piece, ramp, freeze and effect as built', async () => {
    const built = JSON.parse(execFileSync(fixture, [clips, '1700000000000'], { encoding: 'utf8' }));
    assert.ok(built.items.length >= 3, JSON.stringify(built.items));
    const saved = await app.invoke('studio_project_save', { project: built });
    assert.equal(saved.template, 'velocity');
    assert.equal(saved.montageStyle, 'velocity');
    assert.equal(saved.items.length, built.items.length);
    built.items.forEach((item, i) => {
      const back = saved.items[i];
      assert.equal(back.id, item.id);
      assert.equal(back.file, item.file);
      assert.equal(back.missing, false, item.file);
      assert.equal(back.transition, item.transition);
      assert.equal(back.segments.length, item.segments.length);
      item.segments.forEach((piece, k) => {
        const got = back.segments[k];
        close(got.start, piece.start, `item ${i} start`);
        close(got.end, piece.end, `item ${i} end`);
        assert.equal(got.smooth, piece.smooth);
        assert.equal(got.ramp.length, piece.ramp.length, `item ${i} ramp`);
        piece.ramp.forEach((key, n) => {
          close(got.ramp[n].t, key.t, `item ${i} key ${n}`);
          close(got.ramp[n].speed, key.speed, `item ${i} key ${n} speed`);
        });
        assert.ok(got.freeze && piece.freeze, `item ${i} freeze`);
        close(got.freeze[0], piece.freeze[0], `item ${i} freeze at`);
        close(got.freeze[1], piece.freeze[1], `item ${i} freeze length`);
      });
    });
    assert.equal(saved.effects.length, built.effects.length);
    built.effects.forEach((fx, i) => {
      const got = saved.effects[i];
      assert.equal(got.kind, fx.kind);
      close(got.start, fx.start, `effect ${i} start`);
      close(got.end, fx.end, `effect ${i} end`);
      close(got.amount, fx.amount, `effect ${i} amount`);
    });
    assert.deepEqual(await app.invoke('studio_project_get', { id: saved.id }), saved);
  });
});
