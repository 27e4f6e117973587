// Clip Studio's workspace in headless Chromium, behind the stand-in of the bridge, which serves
// the page from ui/, answers the workspace's commands and serves one lavfi clip for every clip of
// the library.
// - Playback: the script time of each animation frame while the live stage plays, for a full
//   project (30 items on the two video elements, 20 effects, 10 animated texts) against one item
//   without effects (goal: at most 3).
// - Own song: a 30 MB file picked in the Audio tool, from the pick to the song in the project
//   (read, base64, `studio_import_audio`), against Node posting the same base64 to the same
//   bridge; the median of three alternated rounds each (goal: at most 1.5).
//
//   node bench/ui_studio.mjs [playback|song]   (both without an argument; needs tests/ui's packages:
//                                               cd tests/ui && npm ci, and ffmpeg)
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { writeFileSync, readFileSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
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
  studio_import_audio: (a) => ({ source: 'file', file: `${a.base64.length}.mp3`, name: a.name, durationMs: 180000 }),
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

const only = process.argv[2] || '';
if (only !== 'song') {
  const plain = await measure(project(false), 1.1);
  const full = await measure(project(true), 8);
  console.log(`script per frame, one item:                     ${plain.perFrame.toFixed(3)} ms (${plain.frames} frames)`);
  console.log(`script per frame, 30 items, 20 effects, 10 texts: ${full.perFrame.toFixed(3)} ms (${full.frames} frames, to ${full.reached.toFixed(1)} s)`);
  console.log(`ratio: ${(full.perFrame / plain.perFrame).toFixed(2)} (goal: at most 3)`);
}
if (only !== 'playback') await ownSong();
await close();

// The own song: the page from the pick to the song in the project, against Node posting the
// same base64 to the same bridge. The stand-in answers with the base64's length as the file name,
// so the page's round is over when that name is in its project.
async function ownSong() {
  const song = join(tmpdir(), `brenx-bench-song-${process.pid}.mp3`);
  writeFileSync(song, randomBytes(30 * 1024 * 1024));
  const base64 = readFileSync(song).toString('base64');
  const bridge = new URL(page.url()).origin;
  await page.evaluate(async (p) => {
    window.__ws = await import('/studio-workspace.js');
    if (!window.__ws.workspaceState()) await window.__ws.openWorkspace(p, {});
    document.addEventListener('change', (e) => { if (e.target.type === 'file') window.__picked = performance.now(); }, true);
  }, project(false));
  await page.click('.sw-tool[data-tool="audio"]');

  async function pageRound() {
    await page.evaluate(() => { window.__picked = 0; });
    await page.setInputFiles('.sw-panel input[type=file]', song);
    const ms = await page.waitForFunction((want) => {
      const music = window.__ws.workspaceState().project.audio.music;
      return music && music.file === want && window.__picked ? performance.now() - window.__picked : false;
    }, `${base64.length}.mp3`, { polling: 'raf', timeout: 120000 });
    return ms.jsonValue();
  }
  async function nodeRound() {
    const t0 = performance.now();
    const res = await fetch(`${bridge}/ipc/studio_import_audio`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Brenx-Window': 'main' },
      body: JSON.stringify({ name: 'song.mp3', base64 }),
    });
    await res.json();
    return performance.now() - t0;
  }
  // The page's own share: the same file read to base64 alone, from an input of the benchmark's.
  async function encodeRound() {
    await page.setInputFiles('#bench-file', song);
    return page.evaluate(async () => {
      const { fileBase64Bytes } = await import('/dom.js');
      const t0 = performance.now();
      await fileBase64Bytes(document.getElementById('bench-file').files[0]);
      return performance.now() - t0;
    });
  }
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-file';
    input.hidden = true;
    document.body.append(input);
  });
  const median = (l) => l.slice().sort((a, b) => a - b)[l.length >> 1];
  const pageMs = [];
  const nodeMs = [];
  const encodeMs = [];
  for (let i = 0; i < 3; i += 1) {
    nodeMs.push(await nodeRound());
    pageMs.push(await pageRound());
    // Each page round must bring a new reply: the song is removed between rounds.
    await page.click('.sw-panel button:text-is("Remove")');
    encodeMs.push(await encodeRound());
  }
  rmSync(song, { force: true });
  console.log(`own song of 30 MB, page (read, base64, import): ${median(pageMs).toFixed(0)} ms (${pageMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`  the page's read and base64 alone:              ${median(encodeMs).toFixed(0)} ms (${encodeMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`own song of 30 MB, Node posting the base64:      ${median(nodeMs).toFixed(0)} ms (${nodeMs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`ratio: ${(median(pageMs) / median(nodeMs)).toFixed(2)} (goal: at most 1.5)`);
}
