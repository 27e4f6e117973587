// The Film tab in headless Chromium, served from ui/ by the stand-in bridge:
//
// 1. The 8 s reload of the list when the program's reply has not changed (20 matches of 8 fights,
//    every match open), against a forced redraw of the same list in the same run, each to the
//    end of the layout it causes. The reload must also change nothing in the document.
// 2. Review playback: the player's script on each animation frame (clock, playhead, head line)
//    against a loop that only reads the video's time and moves a playhead, on the same clip.
//
//   node bench/ui_film.mjs            (needs tests/ui's packages: cd tests/ui && npm ci)
//
// Prints the medians and the ratios (the reload at most 0.05, the frame at most 2).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openStandIn } from './ui_stand_in.mjs';
import { filmFixture, KEYS } from '../tests/ui/fixtures/film/fixture.mjs';

const RUNS = 9;
const dir = join(tmpdir(), 'brenx-bench-film');
const clip = join(dir, 'fight-20s.mp4');
if (!existsSync(clip)) {
  mkdirSync(dir, { recursive: true });
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=20',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '15', '-movflags', '+faststart', clip]);
  if (r.status !== 0) throw new Error(String(r.stderr));
}

// 20 matches of 8 fights, from the fixture's newest match.
const fx = filmFixture('/film');
const base = fx.match(KEYS.newest);
const day = 86400000;
function match(i) {
  const m = structuredClone(base);
  if (i) m.key = `Match-202610${String(1 + (i % 28)).padStart(2, '0')}-1${String(i).padStart(5, '0')}`;
  m.playedMs -= i * day;
  const fights = [];
  const clips = [];
  for (let k = 0; k < 8; k += 1) {
    const f = structuredClone(m.review.fights[k % 3]);
    const shift = k * 100000;
    f.life = k + 1;
    f.deathMs += shift;
    f.clip = { fromMs: f.clip.fromMs + shift, toMs: f.clip.toMs + shift };
    f.notes = f.notes.map((n) => ({ ...n, tMs: n.tMs + shift }));
    fights.push(f);
    clips.push({ life: k + 1, fromMs: f.clip.fromMs, toMs: f.clip.toMs, file: clip, thumb: null, preview: null, seen: null });
  }
  m.review.fights = fights;
  m.review.lead.lives = [1, 4, 7];
  m.review.lead.examples = [1, 4, 7];
  m.review.patterns = [{ group: 'early_shot', lives: [1, 4, 7] }, { group: 'spray', lives: [2, 5, 8] }];
  m.clips = clips;
  delete m.facts;
  return m;
}
const matches = Array.from({ length: 20 }, (_, i) => match(i));
const reply = { matches, analysis: true, queued: 0, pipeline: [], inMatch: false, now: Date.now(), bytes: 1 };

// The fight the player benchmark plays: 16 s in sight with the head line on, and no notes, so
// the tape runs without stopping.
const played = fx.match(KEYS.newest);
const f1 = played.review.fights[0];
f1.notes = [];
f1.deathMs = 60000;
f1.clip = { fromMs: 45000, toMs: 65000 };
played.clips[0] = { ...played.clips[0], fromMs: 45000, toMs: 65000, file: clip };
const track = [];
for (let t = 45000; t <= 60000; t += 34) track.push({ t, hx: 20, hy: -30 + ((t / 34) % 20), ty: -50, bx: 20, by: 60, w: 60, h: 240 });
played.facts.fights[0] = { ...played.facts.fights[0], start_ms: 45000, sight: { enemy_seen_ms: 45000, track, track_step_ms: 34 } };

const { page, close } = await openStandIn((cmd, args) => {
  if (cmd === 'snapshot') return { status: 'connected', log: [], account: { recent: [] } };
  if (cmd === 'film_list') return reply;
  if (cmd === 'clips_list') return { clips: [], auto_clip: true };
  if (cmd === 'film_match') return args.key === played.key ? played : null;
  if (cmd === 'focus_current' || cmd === 'film_take_link') return null;
  if (cmd === 'film_settings') return { analysis: true, keepRaw: false };
  if (cmd === 'focus_settings') return { on: true, film: true };
  return undefined;
}, { media: (path) => decodeURIComponent(path) });

// The game's art host is not reached from here: its pictures fail at once.
await page.route('https://**/*', (r) => r.abort());
await page.click('#nav [data-pane="film"]');
await page.waitForFunction(() => document.querySelectorAll('#flm-list .flm-match').length === 20);
// Every match open: the list at its largest.
for (let i = 0; i < 19; i += 1) {
  await page.click('#flm-list .flm-match.folded [data-flm-expand]');
}
await page.waitForFunction(() => !document.querySelector('#flm-list .flm-match.folded'));

// The page's own work for a reload, from the replies arriving to the layout they cause: the
// replies are handed over from memory, as the bridge's wait is idle time for the page. The
// program's list carries its clock, `now`, which differs in every reply: the list's replies
// take turns between two clocks 8 s apart.
await page.evaluate(async () => {
  const cached = new Map();
  for (const cmd of ['film_list', 'clips_list']) {
    const text = await (await fetch(`/ipc/${cmd}`, { method: 'POST', body: '{}' })).text();
    cached.set(cmd, [text, text.replace(/"now":(\d+)/, (_, n) => `"now":${Number(n) + 8000}`)]);
  }
  if (cached.get('film_list')[0] === cached.get('film_list')[1]) throw new Error('the list carries no clock');
  const turns = new Map();
  const real = window.fetch;
  window.fetch = (url, init) => {
    const cmd = String(url).split('/ipc/')[1];
    if (!cached.has(cmd)) return real(url, init);
    const turn = (turns.get(cmd) || 0) + 1;
    turns.set(cmd, turn);
    return Promise.resolve(new Response(cached.get(cmd)[turn % 2], { status: 200 }));
  };
});
// Until the pictures of a redraw have loaded or failed, they still change the document.
const settle = () => page.evaluate(() => new Promise((resolve) => {
  let last = performance.now();
  const obs = new MutationObserver(() => (last = performance.now()));
  obs.observe(document.getElementById('flm-list'), { subtree: true, childList: true, attributes: true });
  const check = () => {
    if (performance.now() - last > 300) {
      obs.disconnect();
      resolve();
    } else setTimeout(check, 50);
  };
  check();
}));
const reload = (force) => page.evaluate(async (f) => {
  let mutations = 0;
  const obs = new MutationObserver((list) => (mutations += list.length));
  obs.observe(document.getElementById('flm-list'), { subtree: true, childList: true, attributes: true, characterData: true });
  const t0 = performance.now();
  await window.__BRENX_PAGE__.loadFilm(f);
  void document.getElementById('flm-list').getBoundingClientRect().height;
  const ms = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 0));
  obs.disconnect();
  return { ms, mutations };
}, force);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const same = [];
const forced = [];
let changed = 0;
await reload(false);
await reload(true);
await settle();
for (let r = 0; r < RUNS; r += 1) {
  const a = await reload(false);
  same.push(a.ms);
  changed += a.mutations;
  forced.push((await reload(true)).ms);
  await settle();
}
const s = median(same);
const f = median(forced);
console.log(`Film list, unchanged reload:  ${s.toFixed(2)} ms (median of ${RUNS}), ${changed} DOM mutations`);
console.log(`Film list, forced redraw:     ${f.toFixed(2)} ms (median of ${RUNS})`);
console.log(`ratio: ${(s / f).toFixed(3)} (at most 0.05, with 0 mutations)`);

// The player: its script per frame over 4 s of playback at 1x, then the bare loop on the same clip.
await page.click('#flm-list [data-layout="grid"]');
await page.click(`#flm-list [data-film-card][data-key="${played.key}"][data-life="1"]`);
await page.waitForFunction(() => window.__BRENX_PAGE__.film().review);
const frames = await page.evaluate(async () => {
  const r0 = window.__BRENX_PAGE__.film().review;
  if (!r0) return null;
  document.querySelector('[data-speed="1"]').click();
  document.querySelector('[data-slowmo]').click();
  await new Promise((r) => setTimeout(r, 4000));
  const r = window.__BRENX_PAGE__.film().review;
  return { ms: r.frameMs, n: r.frames };
});
const bare = await page.evaluate(async (src) => {
  document.querySelector('.flr-video').pause();
  const v = document.createElement('video');
  v.muted = true;
  v.src = src;
  const head = document.createElement('span');
  head.className = 'flr-playhead';
  document.querySelector('.flr-lanes').append(head);
  document.body.append(v);
  await v.play();
  let ms = 0;
  let n = 0;
  await new Promise((resolve) => {
    const end = performance.now() + 4000;
    const tick = () => {
      const t0 = performance.now();
      head.style.left = `${(100 * v.currentTime) / 20}%`;
      ms += performance.now() - t0;
      n += 1;
      if (performance.now() < end) requestAnimationFrame(tick);
      else resolve();
    };
    requestAnimationFrame(tick);
  });
  v.pause();
  v.remove();
  return { ms, n };
}, `/media${played.clips[0].file}`);
if (!frames || !frames.n) throw new Error('the player did not play');
const ours = (1000 * frames.ms) / frames.n;
const loop = (1000 * bare.ms) / bare.n;
console.log(`Review player, script per frame: ${ours.toFixed(1)} us over ${frames.n} frames`);
console.log(`Bare loop, script per frame:     ${loop.toFixed(1)} us over ${bare.n} frames`);
console.log(`ratio: ${(ours / loop).toFixed(2)} (at most 2)`);
await close();
