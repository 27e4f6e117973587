// The Clips tab's day folders in headless Chromium: the time from asking for the library to the
// last poster of the days in view drawn, for 2,000 clips over 60 days against 20 clips over 2 days (four posters a
// day either way), and their ratio. The page is served from ui/ by a small stand-in of the bridge
// that answers `snapshot`, `clips_list` and `clips_thumbnail` (one small JPEG for every poster).
//
//   node bench/ui_clips.mjs            (needs tests/ui's packages: cd tests/ui && npm ci)
//
// Each run lists clips under new file names, so every poster is asked for and loaded again, as in
// a window that meets the library for the first time. Prints the median of each case and the
// ratio of the large library to the small one.
import { spawnSync } from 'node:child_process';
import { openStandIn } from './ui_stand_in.mjs';

const RUNS = 7;

// A poster as the program makes them: one JPEG frame, here small.
const poster = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180',
  '-frames:v', '1', '-f', 'mjpeg', '-'], { maxBuffer: 1 << 24 }).stdout;
if (!poster || !poster.length) throw new Error('ffmpeg made no poster');

const DAY = 86400000;
const KINDS = ['ace', 'quad', 'triple', 'double', 'clutch', 'clutchLost', 'manual'];

function library(count, days, run) {
  const start = new Date();
  start.setHours(12, 0, 0, 0);
  return Array.from({ length: count }, (_, i) => {
    const day = i % days;
    return {
      file: `/home/ana/.local/share/Brenx Kelvane/clips/r${run}-c${i}.mp4`, kind: KINDS[i % KINDS.length],
      label: 'Triple kill \u00b7 Round 5', round: 1 + (i % 24), map: 'Ascent', agent: 'Jett', queue: 'competitive',
      match_id: `m-${day}-${i % 3}`, created_ms: start.getTime() - day * DAY - (i % 50) * 60000, duration_ms: 20000,
      bytes: 9000000 + i, score: i % 7, kept: i % 11 === 0, favorite: i % 13 === 0, posted: i % 17 === 0, post_url: null,
      kills: [3000, 5000], kills_exact: true, heads: [], kills_refined_ms: 0, heads_checked: true, marks: [],
      marks_checked: true, width: 1920, height: 1080, edited_from: null,
    };
  });
}

let current = [];
const { page, close } = await openStandIn((cmd, args) => {
  if (cmd === 'snapshot') return { status: 'connected', log: [], account: { recent: [] } };
  if (cmd === 'clips_list') return { clips: current, bytes: 1e9, cap_bytes: 5368709120, auto_clip: true, sensitivity: 'standard' };
  if (cmd === 'clips_thumbnail') return args.file.replace(/\.mp4$/, '.jpg');
  return undefined;
}, { media: () => poster });
await page.click('#nav [data-pane="clips"]');

// From the request for the library to the frame after the last poster of the day folders in
// view was drawn.
async function open(count, days, run) {
  current = library(count, days, run);
  return page.evaluate(async () => {
    const t0 = performance.now();
    await window.__BRENX_PAGE__.loadClips();
    await new Promise((resolve) => {
      const check = () => {
        const inView = [...document.querySelectorAll('.day-card')]
          .filter((c) => c.getBoundingClientRect().top < window.innerHeight);
        const imgs = inView.flatMap((c) => [...c.querySelectorAll('img')]);
        if (imgs.length && imgs.every((i) => i.complete && i.naturalWidth > 0 && !i.classList.contains('hidden'))) resolve();
        else requestAnimationFrame(check);
      };
      check();
    });
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const small = [];
const large = [];
// One warm-up of each, then the cases in turn so that the machine's load falls on both alike.
await open(20, 2, 0);
await open(2000, 60, 1);
for (let r = 0; r < RUNS; r++) {
  small.push(await open(20, 2, 2 + 2 * r));
  large.push(await open(2000, 60, 3 + 2 * r));
}
const s = median(small);
const l = median(large);
console.log(`Clips tab, 20 clips over 2 days:      ${s.toFixed(1)} ms (median of ${RUNS})`);
console.log(`Clips tab, 2,000 clips over 60 days:  ${l.toFixed(1)} ms (median of ${RUNS})`);
console.log(`ratio: ${(l / s).toFixed(2)} (at most 10)`);
await close();
