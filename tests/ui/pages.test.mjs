// The main page in headless Chromium against the real program, whose configuration points at a
// fake of the maker's service (and, for the opt-in, fakes of the Riot Client and Riot's
// services). Run under a private X server: CTest starts this through brenx_xvfb_run, with
// BRENX_UI_APP naming the program and BRENX_UI_SHOTS a folder for screenshots.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openProgram, closeProgram, openMain, waitFor, listen, twoFrames } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const shots = process.env.BRENX_UI_SHOTS;
const LOGIN = '^SERVICE POST /api/kelvane/auth/login$';

async function shot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

const visible = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
}, sel);

const untilVisible = (page, sel, on = true, timeout = 15000) => page.waitForFunction(([s, want]) => {
  const e = document.querySelector(s);
  return !!e && (e.getClientRects().length > 0) === want;
}, [sel, on], { timeout });

const untilText = (page, sel, text, timeout = 15000) => page.waitForFunction(([s, t]) => {
  const e = document.querySelector(s);
  return !!e && e.textContent === t;
}, [sel, text], { timeout });

function readState(app) {
  const file = join(app.dataDir, 'state.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
}

describe('a new user with the fake service', () => {
  let app;
  let context;
  let page;

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    ({ app, context, page } = await openProgram(program));
  });
  after(() => closeProgram({ app, context }));

  test('sign-in: the wrong password sentence, then a double Enter sends one sign_in', async () => {
    await untilVisible(page, '#view-signin');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ident');
    assert.equal(await visible(page, '#root'), true);
    await shot(page, 'signin');

    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'wrong');
    await page.press('#pw', 'Enter');
    await untilText(page, '#signin-err', 'Wrong email/username or password.');
    assert.ok(await visible(page, '#signin-err'));
    assert.equal(await page.inputValue('#pw'), 'wrong');
    assert.equal(app.count(LOGIN), 1);
    // Later polls keep the sentence (it is also the snapshot's error) and never touch the fields.
    await page.waitForTimeout(2500);
    assert.equal(await page.textContent('#signin-err'), 'Wrong email/username or password.');
    assert.equal(await page.inputValue('#ident'), 'ana');

    await page.fill('#pw', 'right-password');
    await page.focus('#pw');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await untilVisible(page, '#view-signin', false);
    assert.equal(app.count(LOGIN), 2, app.output());
    assert.equal(await page.inputValue('#pw'), '');
    await untilText(page, '#conn-label', 'Waiting for VALORANT');
    await untilText(page, '#set-user', '@ana');
    assert.equal(await page.textContent('#avatar-ph'), 'A');
  });

  test('Settings switches change the settings file', async () => {
    await page.click('#nav [data-pane="settings"]');
    const rows = [
      ['#auto-switch-2', 'autoSync', true],
      ['#replays-switch', 'autoReplays', true],
      ['#overlay-switch', 'overlay', true],
      ['#popout-switch', 'popoutAuto', false],
      ['#names-switch', 'hideHistoryNames', false],
    ];
    for (const [sel, key, startsOn] of rows) {
      for (const want of [!startsOn, startsOn]) {
        await page.click(sel);
        await page.waitForFunction(([s, on]) => document.querySelector(s).classList.contains('off') === !on
          && document.querySelector(s).getAttribute('aria-checked') === String(on), [sel, want]);
        assert.equal(readState(app)[key], want, `${key} after ${sel}`);
      }
    }
    // Start with the session writes the autostart entry and stores the choice.
    await page.click('#autostart-switch');
    await page.waitForFunction(() => !document.querySelector('#autostart-switch').classList.contains('off'));
    assert.ok(existsSync(join(app.home, 'config', 'autostart', 'brenx-kelvane.desktop')));
    await page.click('#autostart-switch');
    await page.waitForFunction(() => document.querySelector('#autostart-switch').classList.contains('off'));
  });

  test('the log viewer folds repeats and jumps to the latest', async () => {
    const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__BRENX__.core.invoke(c, a), [cmd, args]);
    // Only lines in a row fold, so the repeats wait for the lines the program writes by itself
    // soon after start: the update check's answer and the watcher's first presence post. One of
    // them landing among the repeats kept them apart on a slow machine.
    const logged = async (text) => (await invoke('snapshot')).log.some((l) => l.includes(text));
    for (const text of ['Could not check for updates', 'Game closed.']) {
      await waitFor(() => logged(text), 30000, `"${text}" in the log`);
    }
    for (let i = 0; i < 3; i++) await invoke('set_auto_replays', { on: false });
    await invoke('set_auto_replays', { on: true });
    for (let i = 0; i < 30; i++) await invoke('set_auto_sync', { on: i % 2 === 1 });

    await page.click('#set-nav [data-sec="advanced"]');
    await page.waitForFunction(() => document.querySelector('#set-adv').open);
    const folded = page.locator('.log-row', { hasText: 'Automatic replay sending off.' });
    // A poll may land between two of the repeats; the next one shows all three.
    await page.waitForFunction(() => [...document.querySelectorAll('.log-row')]
      .some((r) => r.textContent.includes('Automatic replay sending off.')
        && /^\u00d73 /.test(r.querySelector('.log-rep')?.textContent ?? '')));
    assert.match(await folded.locator('.log-rep').textContent(), /^\u00d73 \u00b7 last \d\d:\d\d:\d\d$/);
    assert.match(await folded.locator('.log-rep').getAttribute('title'), /^3 times/);
    assert.match(await page.textContent('#log-count'), /^\d+ lines/);
    await shot(page, 'log');

    const atBottom = () => page.evaluate(() => {
      const l = document.querySelector('#log');
      return l.scrollHeight - l.scrollTop - l.clientHeight <= 2;
    });
    await page.waitForFunction(() => {
      const l = document.querySelector('#log');
      return l.scrollHeight > l.clientHeight && l.scrollHeight - l.scrollTop - l.clientHeight <= 2;
    });
    assert.equal(await visible(page, '#log-jump'), false);

    // A line painted while the list is at its newest line, and a scroll up before the frame that
    // would follow it: the scroll wins.
    const kept = await page.evaluate(async () => {
      const p = window.__BRENX_PAGE__;
      const s = p.state().lastSnapshot;
      p.paint({ ...s, log: [...s.log, s.log[s.log.length - 1] + ' (again)'] });
      document.querySelector('#log').scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return document.querySelector('#log').scrollTop;
    });
    assert.equal(kept, 0);
    // Back at the newest line. A poll that adds a line in the frame of this scroll, before the page
    // has seen it, may leave the list short of the bottom (a user would see "Jump to latest"):
    // scroll again until it stays there.
    await waitFor(async () => {
      await page.evaluate(() => { const l = document.querySelector('#log'); l.scrollTop = l.scrollHeight; });
      await twoFrames(page);
      return atBottom();
    }, 5000, 'the log at its newest line');

    // Scrolled up, a new line does not move the view and "Jump to latest" shows.
    await page.evaluate(() => { document.querySelector('#log').scrollTop = 0; });
    await untilVisible(page, '#log-jump');
    // The log keeps its newest 200 lines, so a full log gains a row and loses one: the new line is
    // known by its place, an "off" row after the last "on" row.
    await invoke('set_auto_sync', { on: false });
    await page.waitForFunction(() => {
      const texts = [...document.querySelectorAll('.log-row')].map((r) => r.textContent);
      const last = (word) => texts.findLastIndex((t) => t.includes(`Auto Sync ${word}.`));
      return last('off') > last('on');
    });
    assert.equal(await page.evaluate(() => document.querySelector('#log').scrollTop), 0);
    assert.ok(await visible(page, '#log-jump'));
    await page.click('#log-jump');
    await waitFor(atBottom, 5000, 'the log at its newest line');
    await untilVisible(page, '#log-jump', false);

    // Errors only: only error rows, or the sentence that there are none.
    await page.click('#log-errors');
    assert.equal(await page.getAttribute('#log-errors', 'aria-pressed'), 'true');
    const plain = await page.locator('#log .log-row:not(.err)').count();
    assert.equal(plain, 0);
    if ((await page.locator('#log .log-row').count()) === 0) {
      assert.equal(await page.textContent('#log'), 'No errors this session.');
    }
    await page.click('#log-errors');
  });

  test('an idle page is not polled, a poll changes nothing, and a change made elsewhere reaches it', async () => {
    await page.click('#nav [data-pane="dashboard"]');
    // Let the program's own lines settle (the watcher logs each waiting reason once).
    await page.waitForTimeout(2500);
    let polls = 0;
    const count = (r) => { if (r.url().endsWith('/ipc/snapshot')) polls += 1; };
    // What the program tells the main page, heard beside it.
    const told = listen(app, 'state-changed');
    await told.ready;
    page.on('request', count);
    await page.evaluate(() => {
      window.mutations = 0;
      // The free disk space is the one figure that may truly move between two polls (other
      // programs write to the same disk), so a change of it is not counted.
      const freeSpace = (r) => {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        return !!el && el.childElementCount === 0 && /\d GB free\b/.test(el.textContent);
      };
      new MutationObserver((list) => {
        window.mutations += list.filter((r) => !freeSpace(r)).length;
      }).observe(document, {
        subtree: true, childList: true, attributes: true, characterData: true,
      });
    });
    // Nothing changes, so the program tells the page nothing and the page rests.
    await page.waitForTimeout(4500);
    await told.stop();
    // Only the free space may have moved (the whole test suite writes to this disk), and the
    // page polls once for each time it is told so.
    const other = told.seen.filter((p) => JSON.stringify(p.commands) !== '["capture_status"]');
    assert.deepEqual(other, [], 'the program told of a change though nothing changed');
    assert.ok(polls <= told.seen.length, `the page polled ${polls} times, told ${told.seen.length} times`);
    polls = 0;
    // A poll it makes anyway paints the same page.
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
    page.off('request', count);
    assert.equal(polls, 2);
    assert.equal(await page.evaluate(() => window.mutations), 0);

    // A setting changed outside the page shows within the program's look, long before the
    // page's own round.
    const shows = (on) => page.waitForFunction((want) =>
      document.querySelector('#auto-switch-2').getAttribute('aria-checked') === want, String(on), { timeout: 5000 });
    const was = (await page.getAttribute('#auto-switch-2', 'aria-checked')) === 'true';
    await app.invoke('set_auto_sync', { on: !was });
    await shows(!was);
    await app.invoke('set_auto_sync', { on: was });
    await shows(was);
  });

  test('every poll asks for the replay files and the recorder status', async () => {
    const asked = [];
    const messages = [];
    const note = (r) => asked.push(new URL(r.url()).pathname);
    const say = (m) => { if (m.type() !== 'error' || !/Failed to load resource/.test(m.text())) messages.push(m.text()); };
    const fresh = await openMain(context, app);
    fresh.page.on('request', note);
    fresh.page.on('console', say);
    await fresh.page.reload();
    await fresh.page.waitForFunction(() => window.__BRENX_PAGE__);
    await fresh.page.waitForTimeout(1000);
    await fresh.page.evaluate(() => window.__BRENX_PAGE__.poll());
    await fresh.page.evaluate(() => window.__BRENX_PAGE__.poll());
    const n = (cmd) => asked.filter((p) => p === `/ipc/${cmd}`).length;
    assert.ok(n('snapshot') >= 3, `snapshot: ${n('snapshot')}`);
    // Both are the program's own commands, so the poll keeps asking for them.
    assert.ok(n('replays_on_disk') >= 3, `replays_on_disk: ${n('replays_on_disk')}`);
    assert.ok(n('capture_status') >= 2, `capture_status: ${n('capture_status')}`);
    assert.deepEqual(messages, []);
    await fresh.page.close();
  });
});

describe('the status surfaces for each status', () => {
  let app;
  let context;
  let page;
  let snap = { status: 'starting', log: [] };

  before(async () => {
    ({ app, context, page } = await openProgram(program));
    // The page is the program's; only the snapshot it polls is written by the test.
    await page.route('**/ipc/snapshot', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(snap),
    }));
  });
  after(() => closeProgram({ app, context }));

  async function paintWith(s) {
    snap = { log: [], api: app.origin, ...s };
    await page.evaluate(() => window.__BRENX_PAGE__.poll());
  }

  test('capsule, popover, attention dots, Sync header and callout', async () => {
    const rows = [
      // status, tone, label, sub, retry, dot, callout (tone, action), Sync now shown, header line
      ['connected', 'ok', 'Connected', '', false, null, null, true, 'Riot is fine.'],
      ['waiting', 'idle', 'Waiting for VALORANT', 'Riot is fine.', false, null, null, true,
        'Sync runs while the Riot Client is open. Start it whenever you like.'],
      ['syncing', 'busy', 'Syncing', 'Riot is fine.', false, null, null, true, 'Riot is fine.'],
      ['problem', 'warn', 'Sync problem', 'Riot is fine.', true, 'amber', ['warn', 'Retry now'], false, ''],
      ['blocked', 'bad', 'Not recording', 'Riot is fine.', false, null, ['error', null], true, ''],
      ['error', 'bad', 'Sync stopped', 'Riot is fine.', false, 'coral', ['error', 'Go to Account'], true, ''],
      ['signin', 'idle', 'Signed out', 'Riot is fine.', false, null, null, true, 'Sign in to sync.'],
      ['mystery', 'idle', 'Working', 'Riot is fine.', false, null, null, true, 'Riot is fine.'],
    ];
    await page.click('#nav [data-pane="settings"]');
    for (const [status, tone, label, sub, retry, dot, callout, syncNow, line] of rows) {
      await paintWith({ status, detail: '  Riot is fine. ' });
      const got = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const shown = (id) => $(id).getClientRects().length > 0 || !$(id).classList.contains('hidden');
        const co = $('set-sync-callout');
        return {
          tone: $('conn').dataset.tone,
          label: $('conn-label').textContent,
          title: $('conn-btn').title,
          sub: $('pill-sub').classList.contains('hidden') ? '' : $('pill-sub').textContent,
          retry: !$('conn-retry').classList.contains('hidden'),
          dot: $('nav-settings-dot').classList.contains('hidden') ? null
            : ($('nav-settings-dot').classList.contains('bad') ? 'coral' : 'amber'),
          attn: !$('nav-settings-attn').classList.contains('hidden'),
          syncDot: !$('set-nav-sync-dot').classList.contains('hidden'),
          callout: $('set-sync-callout-wrap').classList.contains('hidden') ? null
            : [co.classList.contains('warn') ? 'warn' : 'error', co.querySelector('button')?.textContent ?? null],
          syncNow: shown('btn-sync-2') && !$('btn-sync-2').classList.contains('hidden'),
          line: $('set-health-d').classList.contains('hidden') ? '' : $('set-health-d').textContent,
        };
      });
      assert.deepEqual(got, {
        tone, label, title: `${label}: details`, sub, retry, dot, attn: !!dot, syncDot: !!dot,
        callout, syncNow, line,
      }, status);
      if (status === 'problem') {
        await page.click('#conn-btn');
        await untilVisible(page, '#conn-pop');
        await shot(page, 'capsule-problem');
        await page.keyboard.press('Escape');
        await untilVisible(page, '#conn-pop', false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'conn-btn');
      }
    }
  });

  test('account surfaces: names, avatar letter, link state', async () => {
    await paintWith({
      status: 'blocked', brenx_user: 'ana', riot_id: null,
      account: { profile: { username: 'ana', displayName: '  zoe <b>x</b>' }, link: { riotId: 'Ace#EUW' } },
    });
    assert.equal(await page.textContent('#p-name'), '  zoe <b>x</b>');
    assert.equal(await page.locator('#p-name b').count(), 0);
    assert.equal(await page.textContent('#avatar-ph'), 'Z');
    assert.equal(await page.textContent('#p-handle'), '@ana');
    assert.equal(await page.textContent('#p-riot'), 'Ace#EUW');
    assert.equal(await page.getAttribute('#p-link', 'class'), 'me-link bad');
    assert.equal(await page.textContent('#p-link-text'), 'Playing on a different Riot account');
    await paintWith({ status: 'connected' });
    assert.equal(await page.textContent('#set-user'), 'Not signed in');
    assert.equal(await page.textContent('#set-riot'), 'Not linked yet \u2014 start VALORANT');
    assert.equal(await page.getAttribute('#set-link', 'class'), 'me-link wait');
    assert.equal(await visible(page, '#btn-profile'), false);

    // The account menu from the keyboard: first item focused, Down wraps, Escape returns.
    await paintWith({ status: 'connected', brenx_user: 'ana' });
    await page.focus('#me-btn');
    await page.keyboard.press('Enter');
    await untilVisible(page, '#me-pop');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'me-profile');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-out-menu');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'me-profile');
    await page.keyboard.press('Escape');
    await untilVisible(page, '#me-pop', false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'me-btn');
  });

  test('"Sync settings" opens Settings at Sync; at the bottom the last section is marked', async () => {
    await paintWith({ status: 'problem' });
    await page.click('#nav [data-pane="dashboard"]');
    await page.click('#conn-btn');
    await page.click('#conn-pop [data-go="sync"]');
    await page.waitForFunction(() => document.querySelector('#set-nav .set-link.on')?.dataset.sec === 'sync');
    assert.equal(await page.getAttribute('#nav [data-pane="settings"]', 'aria-current'), 'page');
    assert.equal(await page.getAttribute('#nav [data-pane="dashboard"]', 'aria-current'), null);
    const offset = await page.evaluate(() => document.querySelector('#set-sync').getBoundingClientRect().top
      - document.querySelector('#panes').getBoundingClientRect().top);
    assert.ok(offset >= 0 && offset < 40, `the Sync section starts ${offset} px below the top`);

    await page.waitForTimeout(800);
    await page.evaluate(() => { const p = document.querySelector('#panes'); p.scrollTop = p.scrollHeight; });
    await page.waitForFunction(() => document.querySelector('#set-nav .set-link.on')?.dataset.sec === 'advanced');
  });

  test('marks breathe in slow steps, never as a running animation; with reduced motion nothing moves', async () => {
    // The breathing and pulsing marks of each state, with the tabs that show them.
    const states = [
      [{ status: 'syncing' }, 'dashboard', '#conn .dot'],
      [{ status: 'waiting' }, 'dashboard', '#dl-skel .card-skel'],
      [{ status: 'connected', game: true, game_state: 'pregame', game_map: 'Ascent', account: { recent: [] } }, 'live', '#lv-banner .lv-dot'],
      [{ status: 'connected', game: true, game_state: 'ingame', game_since: 1, account: { recent: [] } }, 'dashboard', '#dash-live .pulse'],
    ];
    const faint = (sel) => page.evaluate((s) => document.querySelector(s).classList.contains('beat-low'), sel);
    for (const [snap, pane, mark] of states) {
      await paintWith(snap);
      await page.click(`#nav [data-pane="${pane}"]`);
      // Nothing runs at the display's rate: WebKitGTK without a GPU would composite every frame.
      const running = await page.evaluate(() => document.getAnimations()
        .filter((a) => a.effect.getComputedTiming().iterations === Infinity).map((a) => a.animationName || String(a.id)));
      assert.deepEqual(running, [], JSON.stringify(snap));
      // The mark steps between full strength and its faint step, which changes how it is drawn
      // (a colour, a ring) and nothing that lays the page out again: never its opacity.
      await page.waitForFunction((s) => document.querySelector(s).classList.contains('beat-low'), mark);
      const step = (s) => page.evaluate((q) => {
        const e = document.querySelector(q);
        const c = getComputedStyle(e);
        const ring = getComputedStyle(e, '::after');
        return { opacity: c.opacity, look: [c.backgroundImage, c.backgroundColor, ring.transform, ring.borderTopColor].join(' ') };
      }, s);
      const low = await step(mark);
      await page.waitForFunction((s) => !document.querySelector(s).classList.contains('beat-low'), mark);
      const full = await step(mark);
      assert.equal(low.opacity, full.opacity, mark);
      assert.notEqual(low.look, full.look, mark);
    }

    await page.emulateMedia({ reducedMotion: 'reduce' });
    await paintWith({ status: 'syncing' });
    await page.click('#nav [data-pane="dashboard"]');
    await page.click('#conn-btn');
    const names = await page.evaluate(() => [
      getComputedStyle(document.querySelector('#conn-pop')).animationName,
      getComputedStyle(document.querySelector('#auto-switch-2'), '::after').transitionDuration,
    ]);
    assert.deepEqual(names, ['none', '0s']);
    // Two beats' time and more: the dot stays at full strength.
    const seen = new Set();
    for (let i = 0; i < 8; i++) {
      seen.add(await faint('#conn .dot'));
      await page.waitForTimeout(250);
    }
    assert.deepEqual([...seen], [false]);
    await page.keyboard.press('Escape');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.waitForFunction(() => document.querySelector('#conn .dot').classList.contains('beat-low'));
  });

  test('Dashboard: the Recent form card in each state, and the Sync card', async () => {
    await page.click('#nav [data-pane="dashboard"]');
    const card = () => page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const on = (id) => !$(id).classList.contains('hidden');
      return {
        skel: on('fm-skel'), error: on('fm-error'), empty: on('fm-empty') ? $('fm-empty').textContent : null,
        grid: on('fm-grid'), sub: $('fm-sub').textContent, foot: on('fm-foot'),
      };
    });
    const row = (i, over = {}) => ({ queue: 'competitive', outcome: i % 4 ? 'win' : 'loss', kills: 20, deaths: 10,
      combatScore: 4400, roundsPlayed: 20, shots: 100, headshots: 25, ...over });
    const rows = (n, over) => Array.from({ length: n }, (_, i) => row(i, over));

    await paintWith({ status: 'waiting' });
    assert.deepEqual(await card(), { skel: true, error: false, empty: null, grid: false, sub: '', foot: false });
    await paintWith({ status: 'problem' });
    assert.equal((await card()).error, true);
    assert.equal(await page.textContent('#fm-error .co-t'), "Couldn't load your matches");
    await paintWith({ status: 'connected', account: { recent: rows(3) } });
    assert.deepEqual(await card(), { skel: false, error: false, empty: 'Play a few more ranked matches to see your form.',
      grid: false, sub: '3 ranked matches so far', foot: false });
    await paintWith({ status: 'connected', account: { recent: rows(25) } });
    assert.deepEqual(await card(), { skel: false, error: false, empty: null, grid: true, sub: 'Last 20 ranked matches', foot: true });
    assert.equal(await page.textContent('#fm-kd'), '2.00');
    assert.equal(await page.textContent('#fm-wr'), '75%');
    assert.equal(await page.textContent('#fm-rec'), '15W 5L');

    await paintWith({ status: 'connected', account: { recent: [...rows(20, { kills: 30 }), ...rows(20)] } });
    assert.equal(await page.textContent('#fm-kd-d'), '\u2191 +1.00 vs prev 20');
    assert.equal(await page.getAttribute('#fm-kd-d', 'class'), 'fm-chg up');
    assert.match(await page.locator('#fm-kd').locator('..').getAttribute('aria-label'),
      /^K\/D 3\.00, up \+1\.00 on the 20 matches before\. Total kills/);
    assert.equal(await visible(page, '#fm-foot'), false);

    // Sync card: the same words and callout as Settings, and the nudge before the first sync.
    assert.equal(await page.textContent('#sy-when'), 'Never synced');
    assert.equal(await visible(page, '#sy-nudge'), true);
    await paintWith({ status: 'problem', last_sync: Math.floor(Date.now() / 1000) - 120, account: { recent: [] } });
    assert.equal(await page.getAttribute('#sy-state', 'data-tone'), 'warn');
    assert.equal(await page.textContent('#sy-callout button'), 'Retry now');
    assert.equal(await visible(page, '#btn-sync'), false);
    assert.equal(await visible(page, '#sy-nudge'), false);
    assert.equal(await page.textContent('#sy-when'), 'Synced 2 min ago');
  });

  test('the update banner follows only the program\'s own install line', async () => {
    const lines = ['10:00:00  Could not check for updates: the router asked to restart'];
    await paintWith({ status: 'connected', log: lines });
    assert.equal(await visible(page, '#update-banner'), false);
    lines.push('10:00:02  Installed 0.2.0. Restarting\u2026');
    await paintWith({ status: 'connected', log: lines });
    assert.equal(await visible(page, '#update-banner'), true);
    await page.click('#update-dismiss');
    lines.push('10:00:04  Installed 0.2.1. Restarting\u2026');
    await paintWith({ status: 'connected', log: lines });
    assert.equal(await visible(page, '#update-banner'), false);
  });

  test('"Copied" only when the copy happened', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
    await paintWith({ status: 'connected' });
    await page.click('#nav [data-pane="settings"]');
    await page.click('#set-nav [data-sec="advanced"]');
    await page.click('#api-copy');
    await untilText(page, '#api-copy', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), app.origin);
    await untilText(page, '#api-copy', 'Copy', 4000);

    // Both ways refused: the user is asked to copy by hand, with the text selected.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
      document.execCommand = () => false;
    });
    await page.click('#api-copy');
    await untilText(page, '#api-copy', 'Select and copy it');
    assert.equal(await page.evaluate(() => String(window.getSelection())), app.origin);
  });

  test('the poll stops while the page or the window is hidden', async () => {
    let polls = 0;
    const count = (r) => { if (r.url().endsWith('/ipc/snapshot')) polls += 1; };
    page.on('request', count);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    polls = 0;
    // The program tells the page of each change; hidden, it lets them be.
    await app.invoke('set_auto_sync', { on: false });
    await page.waitForTimeout(2500);
    await app.invoke('set_auto_sync', { on: true });
    await page.waitForTimeout(2500);
    assert.equal(polls, 0);
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitFor(() => polls > 0, 1000, 'a poll at once when shown again');
    page.off('request', count);

    // The shell's word that the window was hidden stops it too.
    const hidden = await context.newPage();
    await hidden.setExtraHTTPHeaders({ 'X-Brenx-Token': app.token });
    await hidden.route('**/events*', (route) => route.fulfill({
      status: 200,
      contentType: 'text/event-stream',
      body: `retry: 600000\ndata: ${JSON.stringify({ event: 'window-visibility', payload: { visible: false } })}\n\n`,
    }));
    let hiddenPolls = 0;
    await hidden.goto(`${app.origin}/index.html`);
    await hidden.waitForTimeout(1000);
    hidden.on('request', (r) => { if (r.url().endsWith('/ipc/snapshot')) hiddenPolls += 1; });
    await hidden.waitForTimeout(4500);
    assert.equal(hiddenPolls, 0);
    await hidden.close();
  });
});

describe('sign-in, opt-in and a sync with the fake Riot Client', () => {
  let app;
  let context;
  let page;

  before(async () => {
    ({ app, context, page } = await openProgram(program, { BRENX_UI_RIOT: '1' }));
  });
  after(() => closeProgram({ app, context }));

  test('"Not now" is sent, then "Continue", and the status turns connected', async () => {
    await untilVisible(page, '#view-signin');
    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.click('#signin-go');
    // The question comes with a turn of the watcher after the sign-in; on a loaded two-core
    // machine it has come more than 30 s later, as the status below may.
    await untilVisible(page, '#view-optin', true, 60000);
    assert.equal(await page.textContent('#optin-id'), 'Ace#EUW');
    await shot(page, 'optin');

    await page.click('#optin-no');
    await untilVisible(page, '#view-optin', false);
    // "Sync now" asks again.
    await page.click('#nav [data-pane="settings"]');
    await page.click('#btn-sync-2');
    await untilVisible(page, '#view-optin', true, 60000);
    await page.click('#optin-yes');
    await untilVisible(page, '#view-optin', false);
    await untilText(page, '#conn-label', 'Connected', 60000);
    assert.equal(await page.getAttribute('#conn', 'data-tone'), 'ok');
    assert.equal(readState(app).optedInPuuid !== undefined, true);
    await shot(page, 'connected');
  });
});

describe('a status reply whose values are of other kinds, and the sign-in form\'s own sentence', () => {
  const JETT = 'add6443a-41bd-e414-f6ad-e58d267f4e95';
  const startedAt = new Date(Date.now() - 2 * 3600000).toISOString();
  // As the service may send it: a score as {us, them}, and other values of kinds no screen
  // expects (objects, lists, booleans) where texts belong.
  const newest = {
    riotMatchId: 'M-1', startedAt, durationMs: 2100000, outcome: 'win', score: { us: 13, them: 9 }, map: 'Ascent',
    queue: 'competitive', agentId: JETT, agentName: { id: JETT, name: 'Jett' }, kills: 20, deaths: 10, assists: 5,
    rrEarned: 18,
  };
  const status = {
    stored: 2,
    profile: { username: 'ana', displayName: 'Ana' },
    link: { riotId: 'Ace#EUW' },
    recent: [newest, {
      riotMatchId: 'M-2', startedAt: new Date(Date.now() - 3 * 3600000).toISOString(), outcome: 'loss', score: [9, 13],
      map: { name: 'Bind' }, queue: { id: 'unrated' }, agentId: JETT, agentName: true, kills: 8, deaths: 15, assists: 2,
    }],
    agents: [{ agent: { name: 'Jett' }, agentId: JETT, matches: 12, winRate: 0.58, kd: 1.21, acs: 240 }],
    lastMatch: newest,
  };
  let app;
  let context;
  let page;

  before(async () => {
    ({ app, context, page } = await openProgram(program, { BRENX_UI_STATUS: JSON.stringify(status) }));
  });
  after(() => closeProgram({ app, context }));

  const poll = () => page.evaluate(() => window.__BRENX_PAGE__.poll());
  const errorLine = () => page.evaluate(() => {
    const e = document.querySelector('#signin-err');
    return e.classList.contains('hidden') ? null : e.textContent;
  });

  test('an empty submit keeps its sentence over the snapshot\'s older error until the next edit', async () => {
    const EMPTY = 'Enter your email or username and your password.';
    const WRONG = 'Wrong email/username or password.';
    await untilVisible(page, '#view-signin');
    await page.click('#signin-go');
    await untilText(page, '#signin-err', EMPTY);
    // The program keeps no error for empty fields: later paints leave the form's sentence.
    await poll();
    await poll();
    assert.equal(await errorLine(), EMPTY);

    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'wrong');
    await page.press('#pw', 'Enter');
    await untilText(page, '#signin-err', WRONG);
    // Emptied and sent again: the new sentence, not the older one the snapshot still holds.
    await page.fill('#ident', '');
    await page.fill('#pw', '');
    await page.click('#signin-go');
    await untilText(page, '#signin-err', EMPTY);
    await poll();
    await poll();
    assert.equal(await errorLine(), EMPTY);
    // An edit hands the line back to the program's own error.
    await page.type('#ident', 'a');
    await poll();
    assert.equal(await errorLine(), WRONG);

    await page.fill('#ident', 'ana');
    await page.fill('#pw', 'right-password');
    await page.click('#signin-go');
    await untilVisible(page, '#view-signin', false);
  });

  test('each screen shows a score object as "13\u20139" and leaves out values of other kinds', async () => {
    await page.click('#nav [data-pane="dashboard"]');
    await untilText(page, '#dl-title', 'Win 13\u20139 on Ascent', 30000);
    assert.match(await page.textContent('#dl-meta'), /^Competitive \u00b7 Jett \u00b7 /);

    await page.click('#nav [data-pane="history"]');
    await page.waitForFunction(() => document.querySelectorAll('#mh-list .mh-row').length === 2);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#mh-list .mh-row')].map((r) => r.getAttribute('aria-label')));
    assert.deepEqual(rows, [
      'Win 13\u20139 on Ascent as Jett, 20 kills 10 deaths 5 assists, +18 RR',
      'Loss on Unknown map as Jett, 8 kills 15 deaths 2 assists',
    ]);
    assert.equal(await page.textContent('#mh-list .mh-row .mh-res'), 'Win 13\u20139');

    await page.click('#nav [data-pane="live"]');
    await untilVisible(page, '#last-card');
    assert.deepEqual([await page.textContent('#last-verdict'), await page.textContent('#last-score')], ['Victory', '13\u20139']);

    // Nowhere in the window, as text or as a tooltip or accessible name.
    const stray = await page.evaluate(() => {
      const found = [];
      for (const e of document.querySelectorAll('*')) {
        for (const a of ['title', 'aria-label']) if (e.getAttribute(a)?.includes('[object')) found.push(`${e.id || e.className} ${a}`);
      }
      if (document.body.textContent.includes('[object')) found.push('text');
      return found;
    });
    assert.deepEqual(stray, []);

    // The agents card over agent select reads the same account; the game's side is the test's.
    const card = await context.newPage();
    await card.setExtraHTTPHeaders({ 'X-Brenx-Token': app.token });
    await card.route('**/ipc/snapshot', async (route) => {
      const s = await (await route.fetch()).json();
      route.fulfill({ json: { ...s, game: true, game_state: 'pregame', game_map: 'Ascent',
        roster: { players: [{ puuid: 'me', isYou: true, team: 'Blue', riotId: { name: 'Ace' }, agentId: JETT }], you: {} } } });
    });
    await card.goto(`${app.origin}/overlay.html?card=agents`);
    await card.waitForFunction(() => !document.querySelector('#card-agents').classList.contains('hidden'));
    assert.deepEqual(await card.evaluate(() => [...document.querySelectorAll('#agents-rows .agn')].map((e) => e.textContent)),
      ['Jett12 matches']);
    await card.close();
  });
});
