// What the page tests share: the program started in a private home with its loopback bridge,
// and headless Chromium opening its pages with the bridge's token.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, existsSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { chromium } from 'playwright-core';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(cond, ms, what, more = () => '') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}\n${more()}`);
}

// The sentence a command answered with; a command that succeeds fails the test.
export async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return e.message;
  }
  throw new Error('the command should have failed');
}

// The program's events as the bridge streams them to a page: every payload of `name` so far, or,
// when `name` is a pattern, {event, payload} of every event whose name it matches. `ready`
// settles once the stream is open, so nothing sent after it is missed.
export function listen(app, name) {
  const seen = [];
  const ctrl = new AbortController();
  let opened;
  const ready = new Promise((resolve) => (opened = resolve));
  const done = (async () => {
    const res = await fetch(`${app.origin}/events`, {
      headers: { 'X-Brenx-Token': app.token }, signal: ctrl.signal,
    });
    opened();
    const decoder = new TextDecoder();
    let text = '';
    for await (const chunk of res.body) {
      text += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = text.indexOf('\n\n')) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end + 2);
        if (!block.startsWith('data: ')) continue;
        const msg = JSON.parse(block.slice(6));
        if (name instanceof RegExp) {
          if (name.test(msg.event)) seen.push({ event: msg.event, payload: msg.payload });
        } else if (msg.event === name) {
          seen.push(msg.payload);
        }
      }
    }
  })().catch(() => opened());
  return { seen, ready, stop: () => { ctrl.abort(); return done; } };
}

// A POST on a connection of its own. fetch keeps the connection for the next call, and the bridge
// closes one that was idle for a few seconds: a call made just then (after a slow fixture) met a
// closed socket and failed as "fetch failed", never reaching the program. `onConnect`, when given,
// is called once the system has taken the connection.
export function postOnce(url, headers, body, onConnect = null) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST', agent: false,
      headers: { ...headers, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ ok: res.statusCode >= 200 && res.statusCode < 300,
        text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    if (onConnect) req.on('socket', (socket) => socket.once('connect', onConnect));
    req.on('error', reject);
    // A call the program never answers fails the test that made it, with its name, rather than
    // holding the whole file until its time runs out.
    req.setTimeout(120000, () => req.destroy(new Error(`no answer to ${url} within 120 s`)));
    req.end(body);
  });
}

// Starts `program` in a fresh home (runtime, data and config folders of its own) with the
// bridge on a free port. `env` adds variables; `prepare`, when given, is called with the data
// folder before the program starts.
export async function startProgram(program, env = {}, prepare = null) {
  const home = mkdtempSync(join(tmpdir(), 'brenx-ui-'));
  const runtime = join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const token = randomBytes(16).toString('hex');
  const vars = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    // No session bus: the session is sealed with the per-user key file. An address where nothing
    // listens, not an empty one, so that GLib never starts a bus of its own on a display.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtime, 'no-bus')}`,
    NO_AT_BRIDGE: '1',
    // The program talks only to the fakes on loopback.
    https_proxy: '',
    HTTPS_PROXY: '',
    BRENX_BRIDGE_TOKEN: token,
    ...env,
  };
  // The data folder is the default one inside the private home.
  delete vars.BRENX_DATA;
  if (prepare) prepare(join(home, 'data', 'Brenx Kelvane'));
  let output = '';
  let child;
  const app = {
    home,
    token,
    dataDir: join(home, 'data', 'Brenx Kelvane'),
    // What the program was started with, for a second launch in the same home.
    env: vars,
    output: () => output,
    pid: () => child.pid,
    count: (re) => (output.match(new RegExp(re, 'gm')) || []).length,
    invoke: async (cmd, args = {}) => {
      const r = await postOnce(`${app.origin}/ipc/${cmd}`, { 'X-Brenx-Token': token }, JSON.stringify(args));
      const body = JSON.parse(r.text);
      if (!r.ok) throw new Error(body.error);
      return body;
    },
    stop: () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      rmSync(home, { recursive: true, force: true });
    },
  };
  // The free port is free only when asked: another test may take it before the program binds it.
  // The program then stops at once, saying so, and is started again on another port.
  for (let attempt = 1; ; attempt += 1) {
    // A port given in `env` is tried first.
    app.port = attempt === 1 && env.BRENX_BRIDGE_PORT ? Number(env.BRENX_BRIDGE_PORT) : await freePort();
    app.origin = `http://127.0.0.1:${app.port}`;
    vars.BRENX_BRIDGE_PORT = String(app.port);
    output = '';
    // When the program that answers was started: its own timers count from here.
    app.startedAt = Date.now();
    child = spawn(program, [], { detached: true, env: vars });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    let exited = false;
    // Once its output is whole, so that the reason it gave is read.
    child.once('close', () => (exited = true));
    await waitFor(async () => {
      if (exited) return true;
      try {
        const r = await fetch(`${app.origin}/index.html`, { headers: { 'X-Brenx-Token': token } });
        return r.ok;
      } catch {
        return false;
      }
    }, 30000, 'the bridge', app.output);
    if (!exited) return app;
    if (attempt === 5 || !/The loopback bridge cannot listen on/.test(output)) {
      throw new Error(`the program stopped before its bridge answered:\n${output}`);
    }
  }
}

// What a page shows: one element's text, every match's text, whether an element is drawn.
// The selectors whose element is not what the pointer meets at its centre (covered by another,
// off screen or not drawn): [] when each one takes its own clicks.
export const notHit = (page, selectors) => page.evaluate((sels) => sels.filter((s) => {
  const e = document.querySelector(s);
  if (!e) return true;
  const r = e.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  if (r.width < 1 || r.height < 1 || x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return true;
  const at = document.elementFromPoint(x, y);
  return !at || !e.contains(at);
}), selectors);

// A screenshot of the page at its own size into BRENX_UI_SHOTS, when that names a folder.
export async function screenshot(page, name) {
  const dir = process.env.BRENX_UI_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// Resolves once the page has drawn two more frames: what a change asks of layout is on screen.
export const twoFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
export const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
export const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
export const visible = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && e.getClientRects().length > 0;
}, sel);

export function launchBrowser(home, options = {}) {
  return chromium.launchPersistentContext(join(home, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1240, height: 820 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
    ...options,
  });
}

// The main page of the program, opened through the bridge with its token.
export async function openMain(context, app) {
  const page = await context.newPage();
  await page.setExtraHTTPHeaders({ 'X-Brenx-Token': app.token });
  const res = await page.goto(`${app.origin}/index.html`);
  await page.waitForFunction(() => window.__BRENX_PAGE__);
  return { page, res };
}

// The program, a browser of its own and the main page: what most page tests start from.
export async function openProgram(program, env = {}) {
  const app = await startProgram(program, env);
  const context = await launchBrowser(app.home);
  const { page } = await openMain(context, app);
  return { app, context, page };
}

export async function closeProgram({ app, context }) {
  await context?.close();
  app?.stop();
}

// A media file made once by ffmpeg with `args` (its inputs and settings, the output left off) as
// `name` in `dir`, and kept; one name stands for one recipe. The rename puts one whole file in
// place when two tests make it at once.
export function mediaFile(dir, name, args) {
  const out = join(dir, name);
  if (existsSync(out)) return out;
  mkdirSync(dir, { recursive: true });
  const tmp = `${out}.${process.pid}${name.slice(name.lastIndexOf('.'))}`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, tmp]);
  renameSync(tmp, out);
  return out;
}

// The clip the editor's tests and benchmark play: testsrc2 and a tone, 10 s at 1280x720, keyframes
// every half second so seeks land quickly; made once in `dir` and kept.
export function editorClip(dir) {
  return mediaFile(dir, 'editor-10s-1280x720.mp4', ['-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30:duration=10',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=10', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-g', '15', '-c:a', 'aac', '-shortest', '-movflags', '+faststart']);
}

// A fight clip of Film: testsrc2 at 640x360, keyframes every half second so seeks land quickly,
// made once in `dir` and kept. `faststart` false leaves the index at the end, so that a copy cut
// short cannot be decoded.
export function fightClip(dir, { seconds = 12, faststart = true } = {}) {
  return mediaFile(dir, `film-fight-${seconds}s${faststart ? '' : '-tail'}.mp4`, ['-f', 'lavfi', '-i',
    `testsrc2=size=640x360:rate=30:duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '15', ...(faststart ? ['-movflags', '+faststart'] : [])]);
}
