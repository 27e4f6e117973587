// Brings the program measured by footprint.sh into one of its states through the loopback bridge,
// as a user would: signs in, answers the opt-in question and waits until the state holds.
//
//   node bench/footprint_drive.mjs PORT TOKEN STATE
//
// STATE: "synced" (a sync round over the 30 matches ended), "syncing" (a sync is running) or "ingame" (the
// game's state is a match). Exits non-zero with a sentence when the state does not come.
const [port, token, state] = process.argv.slice(2);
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
    try {
      s = await invoke('snapshot');
      if (test(s)) return s;
    } catch {
      // The bridge may not answer yet.
    }
    await sleep(250);
  }
  throw new Error(`no ${what} after ${seconds} s (status ${s && s.status}, log: ${s && JSON.stringify((s.log || []).slice(-5))})`);
}

const holds = {
  synced: (s) => s.status === 'connected' && !!s.last_sync,
  syncing: (s) => s.status === 'syncing',
  ingame: (s) => s.game_state === 'ingame',
};

try {
  if (!holds[state]) throw new Error(`unknown state ${state}`);
  await until('sign-in question', (s) => s.ask === 'signin');
  await invoke('sign_in', { identifier: 'ana', password: 'right-password' });
  await until('opt-in question', (s) => s.ask === 'optin');
  await invoke('opt_in', { agreed: true });
  await until(state, holds[state]);
} catch (e) {
  console.error(`footprint: ${e.message}`);
  process.exit(1);
}
