// The program's own pages in headless Chromium, served and answered by the program itself
// through its loopback bridge (the stand-in program answers `snapshot`). Run under a private X
// server: CTest starts this through brenx_xvfb_run, with BRENX_FAKE_APP naming the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openMain, waitFor, postOnce } from './kit.mjs';

let app;
let context;

before(async () => {
  assert.ok(process.env.BRENX_FAKE_APP, 'BRENX_FAKE_APP must name the program');
  app = await startProgram(process.env.BRENX_FAKE_APP, { BRENX_TEST_STATUS: 'connected' });
  context = await launchBrowser(app.home);
});

after(async () => {
  await context?.close();
  app?.stop();
});

test('the main page shows the status that snapshot reports', async () => {
  const { page, res } = await openMain(context, app);
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-security-policy'], /script-src 'self'/);
  await page.waitForFunction(() => document.getElementById('conn-label').textContent === 'Connected', null, { timeout: 15000 });
  assert.equal(await page.getAttribute('#conn', 'data-tone'), 'ok');
  await page.close();
});

test('events reach a listening page', async () => {
  const { page } = await openMain(context, app);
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

// A call on a connection of its own, as the kit's invoke makes it: `connected` once the system
// has taken the connection, `answer` the number the command answered or what the call met.
function callAlone(app, command, args) {
  const call = { connected: false };
  call.answer = postOnce(`${app.origin}/ipc/${command}`, { 'X-Brenx-Token': app.token }, JSON.stringify(args),
    () => (call.connected = true))
    .then((r) => (r.ok ? JSON.parse(r.text).n : r.text), (e) => e.code ?? e.message);
  return call;
}

// Page tests drive bursts of calls, each on a connection of its own. A burst that comes while the
// program cannot run for a moment, as on a loaded machine, is held by the system until the bridge
// takes it, not refused (a retry a second later, or a reset); then every call is answered, also
// with more at once than the bridge has workers and some held by commands that wait.
test('a burst of calls while the program waits for the processor is queued and answered whole', async () => {
  const n = 100;
  let calls;
  process.kill(app.pid(), 'SIGSTOP');
  try {
    calls = Array.from({ length: n }, (_, i) => callAlone(app, 'test_wait', { n: i, ms: i % 3 ? 0 : 1500 }));
    await waitFor(() => calls.every((c) => c.connected), 20000, 'every connection of the burst taken',
      () => `${calls.filter((c) => c.connected).length} of ${n} taken`);
  } finally {
    process.kill(app.pid(), 'SIGCONT');
  }
  assert.deepEqual(await Promise.all(calls.map((c) => c.answer)), Array.from({ length: n }, (_, i) => i));
});

test('a command error reaches the page as its sentence', async () => {
  const { page } = await openMain(context, app);
  const err = await page.evaluate(() => window.__BRENX__.core.invoke('no_such_command').catch((e) => e));
  assert.equal(err, 'Command no_such_command not found');
  await page.close();
});

test('without the token every request is refused', async () => {
  const page = await context.newPage();
  const res = await page.goto(`${app.origin}/index.html`);
  assert.equal(res.status(), 401);
  await page.close();
  const ipc = await fetch(`${app.origin}/ipc/snapshot`, { method: 'POST', body: '{}' });
  assert.equal(ipc.status, 401);
  const wrong = await fetch(`${app.origin}/ipc/snapshot`, {
    method: 'POST', body: '{}', headers: { 'X-Brenx-Token': app.token.replace(/.$/, 'x') },
  });
  assert.equal(wrong.status, 401);
});

// Tests pick a free port and hand it to the program; two at once may pick the same one. The
// second program must not share the first one's port (calls to it would reach the other program,
// with another token or no answer): it stops, and the kit starts it again on another port.
test('a program given a port that another holds starts again on a port of its own', async () => {
  const second = await startProgram(process.env.BRENX_FAKE_APP, { BRENX_TEST_STATUS: 'connected', BRENX_BRIDGE_PORT: String(app.port) });
  try {
    assert.notEqual(second.port, app.port);
    for (const [who, other] of [[app, second], [second, app]]) {
      for (let i = 0; i < 10; i += 1) {
        const r = await fetch(`${who.origin}/ipc/snapshot`, { method: 'POST', headers: { 'X-Brenx-Token': who.token }, body: '{}' });
        assert.equal(r.status, 200, `${who === app ? "first" : "second"} program, call ${i}: ${await r.text()}`);
      }
      const r = await fetch(`${who.origin}/ipc/snapshot`, { method: 'POST', headers: { 'X-Brenx-Token': other.token }, body: '{}' });
      assert.equal(r.status, 401);
    }
  } finally {
    second.stop();
  }
});
