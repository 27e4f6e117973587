// The program's own pages in headless Chromium, served and answered by the program itself
// through its loopback bridge (the stand-in program answers `snapshot`). Run under a private X
// server: CTest starts this through brenx_xvfb_run, with BRENX_FAKE_APP naming the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { chromium } from 'playwright-core';

const program = process.env.BRENX_FAKE_APP;
const token = randomBytes(16).toString('hex');
const home = mkdtempSync(join(tmpdir(), 'brenx-ui-'));
let port;
let app;
let appOutput = '';
let context;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port: p } = srv.address();
      srv.close(() => resolve(p));
    });
  });
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}\n${appOutput}`);
}

before(async () => {
  assert.ok(program, 'BRENX_FAKE_APP must name the program');
  port = await freePort();
  const runtime = join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  app = spawn(program, [], {
    detached: true,
    env: {
      ...process.env,
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      NO_AT_BRIDGE: '1',
      BRENX_BRIDGE_PORT: String(port),
      BRENX_BRIDGE_TOKEN: token,
      BRENX_TEST_STATUS: 'connected',
    },
  });
  app.stdout.on('data', (d) => (appOutput += d));
  app.stderr.on('data', (d) => (appOutput += d));
  await waitFor(async () => {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/index.html`, { headers: { 'X-Brenx-Token': token } });
      return r.ok;
    } catch {
      return false;
    }
  }, 30000, 'the bridge');
  context = await chromium.launchPersistentContext(join(home, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
});

after(async () => {
  await context?.close();
  if (app) {
    try {
      process.kill(-app.pid, 'SIGKILL');
    } catch {}
  }
  rmSync(home, { recursive: true, force: true });
});

// A page of the program opened through the bridge with the token.
async function openMain() {
  const page = await context.newPage();
  await page.setExtraHTTPHeaders({ 'X-Brenx-Token': token });
  const res = await page.goto(`http://127.0.0.1:${port}/index.html`);
  await page.waitForFunction(() => window.__BRENX__);
  return { page, res };
}

test('the main page shows the status that snapshot reports', async () => {
  const { page, res } = await openMain();
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-security-policy'], /script-src 'self'/);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Connected', null, { timeout: 15000 });
  assert.equal(await page.textContent('#detail'), 'Start the Riot Client and VALORANT whenever you like.');
  await page.close();
});

test('events reach a listening page', async () => {
  const { page } = await openMain();
  const payload = await page.evaluate(async () => {
    const { core, event } = window.__BRENX__;
    const got = new Promise((resolve) => event.listen('film-link', (e) => resolve(e.payload)));
    // The stream may connect after the first emit: emit until it arrives.
    for (let i = 0; i < 100; i++) {
      await core.invoke('test_emit', { event: 'film-link', payload: { n: i } });
      const r = await Promise.race([got, new Promise((r) => setTimeout(() => r(undefined), 100))]);
      if (r !== undefined) return r;
    }
    return null;
  });
  assert.ok(payload && typeof payload.n === 'number');
  await page.close();
});

test('a command error reaches the page as its sentence', async () => {
  const { page } = await openMain();
  const err = await page.evaluate(() => window.__BRENX__.core.invoke('no_such_command').catch((e) => e));
  assert.equal(err, 'Command no_such_command not found');
  await page.close();
});

test('without the token every request is refused', async () => {
  const page = await context.newPage();
  const res = await page.goto(`http://127.0.0.1:${port}/index.html`);
  assert.equal(res.status(), 401);
  await page.close();
  const ipc = await fetch(`http://127.0.0.1:${port}/ipc/snapshot`, { method: 'POST', body: '{}' });
  assert.equal(ipc.status, 401);
  const wrong = await fetch(`http://127.0.0.1:${port}/ipc/snapshot`, {
    method: 'POST', body: '{}', headers: { 'X-Brenx-Token': token.replace(/.$/, 'x') },
  });
  assert.equal(wrong.status, 401);
});
