// The clip editor in headless Chromium against the real program: a lavfi clip with its sidecar in
// the clips folder, opened in the editor module of the main page; edits by pointer and keyboard,
// the real preview and saves through the program's own ffmpeg renders, and their failures.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, copyFileSync, writeFileSync, statSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openProgram, closeProgram, waitFor, editorClip } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const mediaDir = process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media');
const wait = (page, fn, arg, what, ms = 15000) => waitFor(() => page.evaluate(fn, arg), ms, what);

const lavfiClip = () => editorClip(mediaDir);

const pad2 = (n) => String(n).padStart(2, '0');

// The clip as the recorder leaves it: the MP4 and its 26-key sidecar in the day's folder.
function placeClip(dataDir, name, { sidecar = true, label = 'Ace' } = {}) {
  const d = new Date();
  const dir = join(dataDir, 'clips', `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`);
  mkdirSync(dir, { recursive: true });
  const file = join(dir, `${name}.mp4`);
  copyFileSync(lavfiClip(), file);
  const bytes = statSync(file).size;
  const meta = {
    file, kind: 'ace', label, round: 7, map: 'Ascent', agent: null, queue: 'competitive', match_id: 'm-1',
    created_ms: Date.now(), duration_ms: 10000, bytes, score: 3, kept: false, favorite: false, posted: false,
    post_url: null, kills: [3000, 6000], kills_exact: true, heads: [6000], kills_refined_ms: null,
    heads_checked: true, marks: [{ ms: 3000, head: false }, { ms: 6000, head: true }], marks_checked: true,
    width: 1280, height: 720, edited_from: null,
  };
  if (sidecar) writeFileSync(join(dir, `${name}.json`), JSON.stringify(meta, null, 2));
  return { dir, file, clip: { file, label, bytes, posted: false, kind: 'ace' } };
}

describe('the clip editor', () => {
  let app;
  let context;
  let page;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    lavfiClip();
    ({ app, context, page } = await openProgram(program));
    // A player signed in, as anyone who reaches the Clips tab is.
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.click('#signin-go');
    await waitFor(() => page.evaluate(() => document.querySelector('#view-signin').classList.contains('hidden')), 30000, 'signed in');
  });
  after(() => closeProgram({ app, context }));

  const state = () => page.evaluate(async () => (await import('/editor.js')).editorState());
  const text = (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
  const shown = (sel) => page.evaluate((s) => {
    const e = document.querySelector(s);
    return !!e && e.getClientRects().length > 0;
  }, sel);
  const open = (clip) => page.evaluate(async (c) => {
    const m = await import('/editor.js');
    window.__saved = [];
    m.openEditor(c, { onSaved: (rec, how) => window.__saved.push([rec, how]) });
  }, clip);
  const opened = () => wait(page, () => document.querySelector('#ce-readout').textContent.startsWith('0:10.0'), null, 'the clip information');
  async function dragTrack(from, to) {
    const b = await page.locator('#ce-track').boundingBox();
    const y = b.y + b.height / 2;
    await page.mouse.move(b.x + b.width * from, y);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width * ((from + to) / 2), y, { steps: 3 });
    await page.mouse.move(b.x + b.width * to, y, { steps: 3 });
    await page.mouse.up();
  }
  const seek = (t) => page.evaluate((x) => {
    const v = document.querySelector('#ce-video');
    v.currentTime = x;
    return new Promise((r) => v.addEventListener('seeked', r, { once: true }));
  }, t);

  let first;

  test('opens on a clip, shows its label as text and runs the tour once', async () => {
    first = placeClip(app.dataDir, 'ace-1', { label: '<img src=x>Ace' });
    await open(first.clip);
    assert.equal(await text('#ce-title'), '<img src=x>Ace');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#ce-title img').length), 0);
    await opened();
    assert.equal(await text('#ce-readout'), '0:10.0 · 1280×720');
    // Two markers from the sidecar, the headshot in gold.
    assert.equal(await page.evaluate(() => document.querySelectorAll('.tt-mark').length), 2);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.tt-mark.is-head').length), 1);
    assert.match(await page.getAttribute('#ce-tighten', 'title'), /^Cut the dead time around your 2 kills$/);
    await wait(page, () => !document.querySelector('.tour').classList.contains('hidden'), null, 'the tour');
    assert.equal(await text('.tour-title'), 'Your clip editor');
    assert.equal(await text('.tour-next'), 'Show me');
    await page.click('.tour-next');
    assert.equal(await text('.tour-title'), 'The timeline');
    assert.equal(await text('.tour-count'), '2 of 9');
    await page.keyboard.press('ArrowRight');
    assert.equal(await text('.tour-title'), 'Tighten to the kills');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await text('.tour-title'), 'The timeline');
    // Escape skips, and only the tour: the editor stays open.
    await page.keyboard.press('Escape');
    assert.equal(await shown('.tour-card'), false);
    assert.ok(await shown('#clip-editor-modal'));
    await waitFor(async () => (await app.invoke('editor_tutorial_seen')) === true, 5000, 'the tour marked seen');
    await wait(page, () => document.querySelector('#ce-video').readyState >= 2, null, 'the video');
  });

  test('a drag across the filmstrip and Cut selection, undo and redo, S', async () => {
    await dragTrack(0.2, 0.4);
    await wait(page, () => !document.querySelector('#ce-cut').classList.contains('hidden'), null, 'Cut selection');
    assert.match(await text('#ce-cut'), /^Cut selection [12]\.\ds$/);
    await page.click('#ce-cut');
    let s = await state();
    assert.equal(s.segs.length, 2);
    assert.ok(Math.abs(s.segs[0].end - 2) < 0.1 && Math.abs(s.segs[1].start - 4) < 0.1, JSON.stringify(s.segs));
    assert.equal(s.range, null);
    assert.equal(s.sel, 1, 'the piece after the cut is picked');
    assert.match(await text('#ce-readout'), /^0:0[78]\.\d · 1280×720 · 2 pieces$/);
    await page.keyboard.press('Control+z');
    assert.equal((await state()).segs.length, 1);
    await page.keyboard.press('Control+y');
    assert.equal((await state()).segs.length, 2);
    await seek(7);
    await page.keyboard.press('s');
    s = await state();
    assert.equal(s.segs.length, 3);
    assert.equal(s.sel, 2);
    // 0.1 s from an edge nothing splits and no step is taken.
    const undos = s.undo;
    await seek(7.05);
    await page.keyboard.press('s');
    assert.deepEqual([(await state()).segs.length, (await state()).undo], [3, undos]);
  });

  test('cutting everything is refused and keeps the pieces', async () => {
    const before = (await state()).segs;
    // From inside the first piece (not on its handle) to near the end: the leftovers at both ends
    // are shorter than 0.2 s.
    await dragTrack(0.015, 0.985);
    await page.click('#ce-cut');
    assert.equal(await text('#ce-error'), 'That would cut everything — at least one piece has to stay.');
    assert.ok(await shown('#ce-error'));
    assert.deepEqual((await state()).segs, before);
    await page.click('#ce-track', { position: { x: 5, y: 10 } });
  });

  test('a dragged left handle stops at the previous piece and 0.2 s short of its own end', async () => {
    const b = await page.locator('#ce-track').boundingBox();
    async function dragHandle(i, toFraction) {
      const h = await page.locator(`.tt-h.l[data-i="${i}"]`).boundingBox();
      await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + b.width * toFraction, h.y + h.height / 2, { steps: 4 });
      await page.mouse.up();
    }
    const before = (await state()).segs;
    assert.equal(before.length, 3);
    await dragHandle(1, 0.05);
    assert.equal((await state()).segs[1].start, before[0].end);
    await dragHandle(2, 1);
    const s = (await state()).segs;
    assert.ok(Math.abs(s[2].start - (s[2].end - 0.2)) < 1e-9, JSON.stringify(s[2]));
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    assert.deepEqual((await state()).segs, before, 'each trim was one undo step');
  });

  test('the curve Velocity, Glow once, a lyric word, and playback that skips the cuts', async () => {
    await page.click('#ce-tool-speed');
    await page.click('.ce-choice >> text=Curve');
    await page.click('[data-curve="velocity"]');
    let s = await state();
    const piece = s.record.segments[s.sel];
    assert.equal(piece.ramp.length, 6);
    assert.equal(piece.smooth, 'blend');
    assert.ok(await page.locator('[data-curve="velocity"].on').count() === 1);
    await page.click('#ce-panel-done');
    await page.click('#ce-tool-effects');
    await page.click('[data-fx="glow"]');
    await page.click('[data-fx="glow"]');
    s = await state();
    assert.equal(s.effects.filter((f) => f.kind === 'glow').length, 1);
    assert.equal(s.record.effects[0].kind, 'glow');
    assert.equal(s.record.effects[0].id, undefined, 'ids are never sent');
    await page.keyboard.press('Escape');
    await page.click('#ce-tool-text');
    await page.click('text=+ Lyric word');
    await page.fill('#ce-text-field', 'BOOM');
    await page.keyboard.press('Tab');
    s = await state();
    assert.deepEqual(s.record.texts.map((t) => [t.text, t.style, t.anim, t.size]), [['BOOM', 'lyric', 'slam', 0.24]]);
    await page.click('#ce-panel-done');
    await seek(0);
    await page.click('#ce-play');
    await wait(page, () => document.querySelector('#ce-video').currentTime > 4, null, 'playback past the cut', 20000);
    const t = await page.evaluate(() => document.querySelector('#ce-video').currentTime);
    assert.ok(t >= 4, 'the cut part [2, 4] is skipped');
    await page.keyboard.press(' ');
    await wait(page, () => document.querySelector('#ce-video').paused, null, 'pause');
  });

  test('Preview renders six seconds through the program', async () => {
    // One second before the playhead, from the start: the edit is long enough for all six.
    await seek(1);
    await page.click('#ce-preview-btn');
    await wait(page, () => /^Preview · /.test(document.querySelector('#ce-pv-title').textContent), null, 'the preview', 120000);
    assert.equal(await text('#ce-pv-title'), 'Preview · 0:00.0–0:06.0 · as it saves, at 540p');
    await wait(page, () => document.querySelector('#ce-pv-video').readyState >= 1, null, 'the preview video');
    const pv = await page.evaluate(() => { const v = document.querySelector('#ce-pv-video'); return [v.loop, v.muted, v.duration]; });
    assert.deepEqual(pv.slice(0, 2), [true, true]);
    assert.ok(Math.abs(pv[2] - 6) < 0.5, `six seconds rendered: ${pv[2]}`);
    await page.click('#ce-pv-close');
    assert.equal(await shown('#ce-preview'), false);
  });

  test('a render error that says "canceled" stays an error', async () => {
    const said = 'ffmpeg could not render the edit: Conversion failed: operation canceled by the encoder';
    await page.route('**/ipc/clips_render', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ error: said }),
    }));
    await page.click('#ce-save');
    await wait(page, () => !document.querySelector('#ce-error').classList.contains('hidden'), null, 'the error');
    assert.equal(await text('#ce-error'), said);
    assert.notEqual(await text('#ce-state'), 'Cancelled — nothing was saved.');
    assert.equal(await page.isDisabled('#ce-save'), false);
    await page.unroute('**/ipc/clips_render');
  });

  test('Cancel during a save leaves no file', async () => {
    // Optical flow makes the save slow enough to cancel for certain.
    await page.click('#ce-tool-speed');
    await page.click('text=Optical flow');
    await page.click('#ce-panel-done');
    await page.click('#ce-save');
    await wait(page, () => /^Saving — /.test(document.querySelector('#ce-state').textContent), null, 'saving');
    assert.equal(await page.isDisabled('#ce-preview-btn'), true);
    await page.click('#ce-cancel');
    await wait(page, () => document.querySelector('#ce-state').textContent === 'Cancelled — nothing was saved.', null, 'the cancel', 60000);
    assert.equal(await shown('#ce-error'), false);
    assert.deepEqual(readdirSync(first.dir).filter((f) => f.includes('-edit-')), []);
    await page.keyboard.press('Control+z');
    const s = await state();
    assert.equal(s.record.segments[s.sel].smooth, 'blend');
  });

  test('Save as new clip shows the render\'s progress and writes the clip and its sidecar', async () => {
    await page.click('#ce-save');
    await wait(page, () => /^Saving — \d+%$/.test(document.querySelector('#ce-state').textContent), null, 'progress', 60000);
    await wait(page, () => window.__saved.length === 1, null, 'the save', 180000);
    const [rec, how] = await page.evaluate(() => window.__saved[0]);
    assert.equal(how.replaced, false);
    assert.equal(rec.file, join(first.dir, 'ace-1-edit-1.mp4'));
    assert.ok(existsSync(join(first.dir, 'ace-1-edit-1.mp4')));
    assert.ok(existsSync(join(first.dir, 'ace-1-edit-1.json')));
    assert.equal(await shown('#clip-editor-modal'), false);
    assert.equal(await state(), null);
  });

  test('Replace original asks first, Escape backs out, then it overwrites in place', async () => {
    await open(first.clip);
    await opened();
    // The tour was seen: it does not start again.
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(await shown('.tour-card'), false);
    await seek(5);
    await page.keyboard.press('s');
    await page.click('#ce-replace');
    assert.ok(await shown('#ce-ask'));
    assert.match(await text('#ce-ask-body'), /Its details \(match, round, Keep\) stay with it\.$/);
    assert.equal(await shown('#ce-toolbar'), false);
    await page.keyboard.press('Escape');
    assert.equal(await shown('#ce-ask'), false);
    assert.ok(await shown('#clip-editor-modal'), 'Escape only backed out of the question');
    await page.click('#ce-replace');
    await page.click('#ce-ask-yes');
    await wait(page, () => /^Replacing — /.test(document.querySelector('#ce-state').textContent) || window.__saved.length, null, 'replacing');
    await wait(page, () => window.__saved.length === 1, null, 'the replace', 180000);
    const [rec, how] = await page.evaluate(() => window.__saved[0]);
    assert.equal(how.replaced, true);
    assert.equal(rec.file, first.file);
    assert.notEqual(statSync(first.file).size, first.clip.bytes);
    assert.ok(existsSync(join(first.dir, 'ace-1.json')));
  });

  test('after a restart the tour stays away; a clip without its sidecar cannot be saved', async () => {
    await page.reload();
    await page.waitForFunction(() => window.__BRENX_PAGE__);
    const bare = placeClip(app.dataDir, 'bare-1', { sidecar: false });
    await open(bare.clip);
    await opened();
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(await shown('.tour-card'), false);
    await page.click('#ce-save');
    await wait(page, () => document.querySelector('#ce-error').textContent !== '', null, 'the error', 60000);
    assert.equal(await text('#ce-error'), 'That clip has no metadata.');
    assert.ok(await shown('#clip-editor-modal'));
    await page.keyboard.press('Escape');
    assert.equal(await shown('#clip-editor-modal'), false, 'nothing changed: it closes without asking');
    rmSync(bare.file);
  });
  // Undo and Redo change what the open panel shows, and touching that control afterwards starts
  // from the value they put back: the words of a text, the game audio, the crop.
  test('after Undo and Redo the open panel shows the values they put back', async () => {
    const c = placeClip(app.dataDir, 'undo-1');
    await open(c.clip);
    await opened();
    // A slider moved as the pointer moves it: input events, then its change.
    const slide = (sel, v) => page.$eval(sel, (e, x) => {
      e.value = String(x);
      e.dispatchEvent(new Event('input', { bubbles: true }));
      e.dispatchEvent(new Event('change', { bubbles: true }));
    }, v);
    const cases = [
      { tool: 'text', field: '#ce-text-field', first: async () => page.click('text=+ Add text'), was: 'Your text', now: 'FIRST',
        edit: async () => { await page.fill('#ce-text-field', 'FIRST'); await page.keyboard.press('Tab'); },
        kept: (s) => s.texts.map((t) => t.text)[0] },
      { tool: 'audio', field: 'input[aria-label="Game audio"]', first: async () => {}, was: '100', now: '40',
        edit: () => slide('input[aria-label="Game audio"]', 40), kept: (s) => String(Math.round(s.record.volume * 100)) },
      { tool: 'frame', field: 'input[aria-label="What to keep"]', first: async () => page.click('.ce-choice >> text=Vertical'), was: '50',
        now: '20', edit: () => slide('input[aria-label="What to keep"]', 20), kept: (s) => String(Math.round(s.record.cropX * 100)) },
    ];
    for (const k of cases) {
      await page.click(`#ce-tool-${k.tool}`);
      await k.first();
      await k.edit();
      assert.equal(await page.inputValue(k.field), k.now, k.tool);
      await page.click('#ce-undo');
      assert.equal(await page.inputValue(k.field), k.was, `${k.tool} after Undo`);
      assert.equal(k.kept(await state()), k.was, k.tool);
      // Touching the control leaves the value Undo put back.
      await page.focus(k.field);
      await page.keyboard.press('Tab');
      assert.equal(k.kept(await state()), k.was, `${k.tool} touched after Undo`);
      await page.click('#ce-redo');
      assert.equal(await page.inputValue(k.field), k.now, `${k.tool} after Redo`);
      assert.equal(k.kept(await state()), k.now, k.tool);
      await page.click('#ce-panel-done');
    }
    await page.keyboard.press('Escape');
  });
});
