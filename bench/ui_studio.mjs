// Clip Studio's workspace playback in headless Chromium: the script time of each animation frame
// while the live stage plays, for a full project (30 items on the two video elements, 20 effects,
// 10 animated texts) against one item without effects. The page is served from ui/ by the
// stand-in of the bridge, which answers the workspace's commands and serves one lavfi clip for
// every clip of the library.
//
//   node bench/ui_studio.mjs           (needs tests/ui's packages: cd tests/ui && npm ci, and ffmpeg)
//
// Prints the mean script time per frame of both and their ratio (goal: at most 3).
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { openStandIn, timeFrames } from './ui_stand_in.mjs';
import { editorClip } from '../tests/ui/kit.mjs';

const clipFile = editorClip(process.env.BRENX_UI_MEDIA || join(tmpdir(), 'brenx-ui-media'));
const names = Array.from({ length: 30 }, (_, i) => `clip-${i}.mp4`);
const clip = (name) => ({
  file: `/clips/${name}`, kind: 'ace', label: 'Ace', round: 1, map: 'Ascent', agent: 'Jett', created_ms: 1000,
  duration_ms: 10000, bytes: 1, score: 1, kept: false, favorite: false, posted: false,
});
const answers = {
  clips_list: () => names.map(clip),
  clips_edit_info: () => ({ durationS: 10, width: 1280, height: 720, kills: [3, 6], killsExact: true, marks: [], strip: null }),
  clips_thumbnail: () => null,
  studio_project_save: (a) => a.project,
  studio_projects_list: () => [],
  snapshot: () => ({ status: 'connected', log: [] }),
};

const { page, close } = await openStandIn((cmd, body) => (Object.hasOwn(answers, cmd) ? answers[cmd](body) : undefined), {
  media: () => clipFile,
  args: ['--autoplay-policy=no-user-gesture-required'],
  init: timeFrames,
});

// The workspace plays only while the studio tab is shown.
await page.click('#nav [data-pane="studio"]');

const ANIMS = ['slam', 'pop', 'shake', 'glitch', 'rise'];
const KINDS = ['punch', 'zoom', 'shake', 'rgb', 'flash', 'glitch', 'blur', 'stutter', 'glow', 'vignette'];
function project(full) {
  const n = full ? 30 : 1;
  const items = names.slice(0, n).map((file, i) => ({
    id: `i_${i}`, file, transition: null, segments: [{ start: 2 + (i % 5), end: 3.2 + (i % 5), speed: 1 }],
  }));
  const effects = full ? Array.from({ length: 20 }, (_, i) => ({
    id: `f_${i}`, kind: KINDS[i % KINDS.length], start: 0.3 + i * 0.4, end: 0.7 + i * 0.4, amount: 0.6, x: 0.5, y: 0.5,
  })) : [];
  const texts = full ? Array.from({ length: 10 }, (_, i) => ({
    id: `t_${i}`, text: `WORD ${i}`, style: 'lyric', start: 0.2 + i * 0.6, end: 1.1 + i * 0.6, x: 0.5, y: 0.45, size: 0.2, anim: ANIMS[i % 5],
  })) : [];
  return {
    version: 1, id: 'p_bench', name: 'Bench', createdMs: 1, updatedMs: 1, aspect: '16:9', focusX: 0.5, template: 'none',
    transition: full ? 'whip' : 'none', items, texts, effects, audio: { gameVolume: 1, music: null, duck: true },
    look: full ? 'vivid' : 'none', branding: { outro: false, watermark: false },
  };
}

// Opens the project, plays from the start for `seconds` of wall time and answers the mean script
// time per frame.
async function measure(p, seconds) {
  await page.evaluate(async (x) => {
    const m = await import('/studio-workspace.js');
    await m.openWorkspace(x, {});
  }, p);
  await page.waitForFunction(() => [...document.querySelectorAll('.sw-v')].some((v) => v.readyState >= 2));
  await page.evaluate(() => Object.assign(window.__frames, { on: true, n: 0, total: 0 }));
  await page.keyboard.press(' ');
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const f = await page.evaluate(() => ({ ...window.__frames }));
  await page.evaluate(() => { window.__frames.on = false; });
  const s = await page.evaluate(async () => (await import('/studio-workspace.js')).workspaceState());
  await page.keyboard.press(' ');
  return { perFrame: f.total / Math.max(1, f.n), frames: f.n, reached: s.o };
}

const plain = await measure(project(false), 1.1);
const full = await measure(project(true), 8);
console.log(`script per frame, one item:                     ${plain.perFrame.toFixed(3)} ms (${plain.frames} frames)`);
console.log(`script per frame, 30 items, 20 effects, 10 texts: ${full.perFrame.toFixed(3)} ms (${full.frames} frames, to ${full.reached.toFixed(1)} s)`);
console.log(`ratio: ${(full.perFrame / plain.perFrame).toFixed(2)} (goal: at most 3)`);
await close();
