// The clip editor's playback in headless Chromium: the script time of each animation frame while
// a lavfi clip plays, for a dressed edit (five pieces joined by whip cuts, all thirteen effects and
// five animated lyric words) against one plain piece of the same clip. The page is served from ui/
// by a small stand-in of the bridge that answers the editor's commands and serves the clip.
//
//   node bench/ui_editor.mjs           (needs tests/ui's packages: cd tests/ui && npm ci, and ffmpeg)
//
// Prints the mean script time per frame of both and their ratio (goal: at most 3).
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { openStandIn, timeFrames } from './ui_stand_in.mjs';
import { editorClip } from '../tests/ui/kit.mjs';

const clipFile = editorClip(process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media'));
const CLIP = '/clips/2026-06-01/ace-1.mp4';
const answers = {
  clips_edit_info: () => ({
    durationS: 10, width: 1280, height: 720, hasAudio: true, kills: [3, 6], killsExact: true,
    marks: [{ t: 3, head: false }, { t: 6, head: true }], strip: null, stripFrames: 16,
  }),
  editor_tutorial_seen: () => true,
};

const { page, close } = await openStandIn((cmd) => (Object.hasOwn(answers, cmd) ? answers[cmd]() : undefined), {
  media: () => clipFile,
  args: ['--autoplay-policy=no-user-gesture-required'],
  init: timeFrames,
});

const video = (fn, arg) => page.evaluate(fn, arg);
async function seek(t) {
  await video((x) => {
    const v = document.querySelector('#ce-video');
    v.currentTime = x;
    return new Promise((r) => v.addEventListener('seeked', r, { once: true }));
  }, t);
}

async function openClip() {
  await page.evaluate(async (file) => {
    const m = await import('/editor.js');
    m.openEditor({ file, label: 'Ace', bytes: 1 }, {});
  }, CLIP);
  await page.waitForFunction(() => document.querySelector('#ce-readout').textContent.startsWith('0:10.0'));
  await page.waitForFunction(() => document.querySelector('#ce-video').readyState >= 2);
}

// Plays from the start for `seconds` of wall time and answers the mean script time per frame.
async function measure(seconds) {
  await seek(0);
  await page.evaluate(() => Object.assign(window.__frames, { on: true, n: 0, total: 0 }));
  await page.keyboard.press(' ');
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const f = await page.evaluate(() => ({ ...window.__frames, on: false }));
  await page.evaluate(() => { window.__frames.on = false; });
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.querySelector('#ce-video').paused);
  return { perFrame: f.total / Math.max(1, f.n), frames: f.n };
}

await openClip();
const plain = await measure(8);

// Five pieces joined by whip cuts.
for (const t of [2, 4, 6, 8]) {
  await seek(t);
  await page.keyboard.press('s');
}
await page.click('#ce-tool-look');
await page.click('[data-join="whip"]');
await page.click('#ce-panel-done');
// All thirteen effects, the ones placed at the playhead spread over the first seconds.
await page.click('#ce-tool-effects');
const kinds = await page.evaluate(() => [...document.querySelectorAll('[data-fx]')].map((b) => b.dataset.fx));
for (const [i, kind] of kinds.entries()) {
  await seek(0.2 + (i % 8) * 0.35);
  await page.click(`[data-fx="${kind}"]`);
}
await page.click('#ce-panel-done');
// Five animated lyric words.
const anims = ['slam', 'pop', 'shake', 'glitch', 'rise'];
for (const [i, anim] of anims.entries()) {
  await seek(0.3 + i * 0.6);
  await page.click('#ce-tool-text');
  await page.click('text=+ Lyric word');
  await page.click(`[data-anim="${anim}"]`);
  await page.click('#ce-panel-done');
}
const dressed = await measure(8);
const s = await page.evaluate(async () => (await import('/editor.js')).editorState());
console.log(`edit: ${s.segs.length} pieces, ${s.effects.length} effects, ${s.texts.length} texts, ${s.transition} cuts`);
console.log(`script per frame, one plain piece: ${plain.perFrame.toFixed(3)} ms (${plain.frames} frames)`);
console.log(`script per frame, dressed edit:    ${dressed.perFrame.toFixed(3)} ms (${dressed.frames} frames)`);
console.log(`ratio: ${(dressed.perFrame / plain.perFrame).toFixed(2)} (goal: at most 3)`);
await close();
