// Brings the program measured by footprint.sh into one of its states through the loopback bridge,
// as a user would: signs in, answers the opt-in question and waits until the state holds.
//
//   node bench/footprint_drive.mjs PORT TOKEN STATE [FAKES_PID RECORD_SECONDS]
//
// STATE: "synced" (a sync round over the 30 matches ended), "syncing" (a sync is running), "ingame" (the
// game's state is a match) or "recorded": after the sync, with automatic recording and the game's
// sound switched on, the fakes (FAKES_PID) put the player in a match (SIGUSR1) for RECORD_SECONDS
// while the program records it, end it (SIGUSR2), and the state holds once the match synced and
// its recording was handed on (the clip cutter removed or kept it; the sync is asked for with
// "Sync now"). Exits non-zero with a
// sentence when the state does not come.
const [port, token, state, fakesPid, recordSeconds] = process.argv.slice(2);
const origin = `http://127.0.0.1:${port}`;

async function invoke(cmd, args = {}) {
  const r = await fetch(`${origin}/ipc/${cmd}`, {
    method: 'POST', body: JSON.stringify(args), headers: { 'X-Brenx-Token': token },
  });
  const body = await r.json();
  if (!r.ok) throw new Error(`${cmd}: ${body && body.error}`);
  return body;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, test, seconds = 300) {
  const end = Date.now() + seconds * 1000;
  let s;
  while (Date.now() < end) {
    let now;
    try {
      now = await invoke('snapshot');
    } catch {
      // The bridge may not answer yet.
    }
    if (now) {
      s = now;
      if (test(s)) return s;
    }
    await sleep(250);
  }
  throw new Error(`no ${what} after ${seconds} s (status ${s && s.status}, log: ${s && JSON.stringify((s.log || []).slice(-5))})`);
}

const holds = {
  synced: (s) => s.status === 'connected' && !!s.last_sync,
  syncing: (s) => s.status === 'syncing',
  ingame: (s) => s.game_state === 'ingame',
  recorded: (s) => s.status === 'connected' && !!s.last_sync,
};

const logged = (s, starts) => (s.log || []).some((l) => starts.some((t) => String(l).includes(t)));

// Fails at once when the log tells that the recording or its hand-over went wrong.
function refuse(s, lines) {
  if (logged(s, lines)) throw new Error(`the recording went wrong: ${JSON.stringify((s.log || []).slice(-8))}`);
}

async function recordMatch() {
  const wrong = ['NOTHING WAS RECORDED', 'Could not start recording', 'Could not record with',
    'no recording here covers it', 'Could not cut clips'];
  await invoke('set_auto_clip', { on: true });
  await invoke('set_record_audio', { on: true });
  process.kill(Number(fakesPid), 'SIGUSR1');
  await until('recording', (s) => {
    refuse(s, wrong);
    return logged(s, ['Match started', 'This match is already under way']);
  }, 120);
  await sleep(Number(recordSeconds) * 1000);
  process.kill(Number(fakesPid), 'SIGUSR2');
  await until('end of the match', (s) => {
    refuse(s, wrong);
    return logged(s, ['Match over']);
  }, 120);
  // The user asks for the sync rather than wait for the next round, five minutes on.
  await invoke('sync_now');
  await until('hand-over of the recording', (s) => {
    refuse(s, wrong);
    return logged(s, ['Removed the match recording', 'Keeping the match recording']);
  });
}

try {
  if (!holds[state]) throw new Error(`unknown state ${state}`);
  await until('sign-in question', (s) => s.ask === 'signin');
  await invoke('sign_in', { identifier: 'ana', password: 'right-password' });
  await until('opt-in question', (s) => s.ask === 'optin');
  await invoke('opt_in', { agreed: true });
  await until(state, holds[state]);
  if (state === 'recorded') await recordMatch();
} catch (e) {
  console.error(`footprint: ${e.message}`);
  process.exit(1);
}
