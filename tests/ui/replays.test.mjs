// The game's replay files as the pages meet them, against the real program: the replay folder
// is the one the program finds by itself (no LOCALAPPDATA: the XDG data folder of its home), the
// account's recent match comes from the fake service, and nothing the pages ask is answered by
// the test. Run under a private X server like the other page tests.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { openProgram, closeProgram } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const MATCH = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
const OLDER = '11111111-2222-3333-4444-555555555555';

describe('a replay file in the game replay folder', () => {
  let app;
  let context;
  let page;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    ({ app, context, page } = await openProgram(program, {
      LOCALAPPDATA: undefined,
      BRENX_UI_RECENT: MATCH,
    }));
    const demos = join(app.home, 'data', 'VALORANT', 'Saved', 'Demos');
    mkdirSync(demos, { recursive: true });
    // The newest file first whatever the names; a name that is no match id is not a replay of a
    // match.
    const files = [[`${OLDER}.vrf`, 3000], [`${MATCH.toUpperCase()}.VRF`, 1000], ['note.vrf', 2000]];
    const now = Date.now() / 1000;
    for (const [name, age] of files) {
      writeFileSync(join(demos, name), 'replay');
      utimesSync(join(demos, name), now - age, now - age);
    }
  });
  after(() => closeProgram({ app, context }));

  test('replays_on_disk lists it and the Dashboard offers to send it', async () => {
    assert.deepEqual(await app.invoke('replays_on_disk'), [MATCH, OLDER]);

    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.press('#pw', 'Enter');
    await page.waitForFunction(() => document.getElementById('view-signin').getClientRects().length === 0,
      null, { timeout: 15000 });
    await page.click('#nav [data-pane="dashboard"]');
    await page.waitForFunction((id) => {
      const b = document.getElementById('dl-send');
      return !!b && b.getClientRects().length > 0 && b.dataset.match === id;
    }, MATCH, { timeout: 20000 });
    await page.waitForFunction(() => !document.getElementById('dl-send').disabled, null, { timeout: 10000 });
    assert.equal(await page.textContent('#dl-send'), 'Send replay');
  });
});
