// One match of Film in the real program: film_match through the loopback bridge over a data
// folder prepared by the test, its refusals, and a page in headless Chromium that asks for the
// match and shows its thumbnail through the media address. Run under a private X server like the
// page tests; the calls come before the Film job's first cycle (15 s after the start).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openMain } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const KEY = 'Match-20240307-181502';

function writeJson(path, value) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, typeof value === 'string' ? value : JSON.stringify(value));
}

function entry(app, key) {
  return {
    key, recording: join(app.dataDir, 'clips', 'raw', `${key}.mp4`), created_ms: Date.now(), played_ms: Date.now(),
    cut: true, release: false,
  };
}

describe('film_match in the running program', () => {
  let app;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program);
    const dir = join(app.dataDir, 'film', KEY);
    writeJson(join(dir, 'film.json'), entry(app, KEY));
    writeJson(join(app.dataDir, 'aim', `${KEY}.json`), {
      fights: [{ life: 1, death_ms: 20000, bullets: [14100, 14190], shot_first: false, first_damage_ms: 15000,
        answer_ms: 350, damage: [{ t: 15000, amount: 24 }, { t: 19900, amount: 39 }], hp_before_death: 37 }],
    });
    const made = spawnSync('ffmpeg', ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
      'testsrc2=size=160x90', '-frames:v', '1', join(dir, 'fight-1.jpg')]);
    assert.equal(made.status, 0, String(made.stderr));
    // What "../x" would name if the key were taken as a path: a match that must not be found.
    writeJson(join(app.dataDir, 'x', 'film.json'), entry(app, 'x'));
    writeJson(join(app.dataDir, 'aim', 'x.json'), {});
  });
  after(() => app?.stop());

  test('a prepared match answers with its offline review and notes', async () => {
    const view = await app.invoke('film_match', { key: KEY });
    assert.equal(view.key, KEY);
    assert.equal(view.offline, true);
    assert.equal(view.stage, 'sending');
    assert.equal(view.review.offline, true);
    const fight = view.review.fights[0];
    assert.equal(fight.verdict, 'You shot back 0.35 s after the enemy\'s first hit');
    assert.deepEqual(fight.notes.map((n) => [n.n, n.tMs, n.kind, n.title, n.body]), [
      [1, 15000, 'hesitated', 'You were hit first', 'Your first bullet back came 0.35 s after the hit.'],
      [2, 15000, 'result', 'Lost 63 health in 2 hits over 4.90 s', '100 to 76 to 37, then the kill.'],
    ]);
    assert.equal(view.clips[0].thumb, join(app.dataDir, 'film', KEY, 'fight-1.jpg'));
    assert.equal(view.clips[0].file, null);
    assert.deepEqual(Object.keys(view.facts).sort(), ['crosshair_height', 'errors', 'fights', 'geometry', 'outline',
      'version', 'weapons', 'won']);
  });

  test('keys that name no match are refused with the user\'s sentences', async () => {
    await assert.rejects(app.invoke('film_match', { key: '../x' }), /^Error: That is not a match on this PC\.$/);
    await assert.rejects(app.invoke('film_match', { key: 'Match-20240101-000000' }),
      /^Error: That match's film is no longer on this PC\.$/);
    const broken = 'Match-20240102-000000';
    writeJson(join(app.dataDir, 'film', broken, 'film.json'), entry(app, broken));
    writeJson(join(app.dataDir, 'aim', `${broken}.json`), '{"fights": [');
    await assert.rejects(app.invoke('film_match', { key: broken }), /^Error: That match's film could not be read\.$/);
  });

  test('a page shows the match\'s thumbnail through the media address', async () => {
    const context = await launchBrowser(app.home);
    try {
      const { page } = await openMain(context, app);
      const width = await page.evaluate(async (key) => {
        const { core } = window.__BRENX__;
        const view = await core.invoke('film_match', { key });
        const img = new Image();
        img.src = core.convertFileSrc(view.clips[0].thumb);
        await img.decode();
        return img.naturalWidth;
      }, KEY);
      assert.equal(width, 160);
    } finally {
      await context.close();
    }
  });
});
