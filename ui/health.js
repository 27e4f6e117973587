// The program's health as the window shows it, derived from the snapshot alone. Every status
// surface reads it from here, so "Connected" is drawn for the status `connected` and nothing
// else, however long a run of failed sync passes lasts. Pure: no DOM, no IPC, no clock.

const STATES = {
  starting: { tone: 'idle', label: 'Starting', title: 'Starting up' },
  signin: { tone: 'idle', label: 'Signed out', title: 'Signed out of Brenx' },
  waiting: {
    tone: 'idle',
    label: 'Waiting for VALORANT',
    title: 'Waiting for VALORANT',
    fallback: 'Start the Riot Client and VALORANT whenever you like. Brenx picks them up on its own.',
  },
  connected: { tone: 'ok', label: 'Connected', title: 'Connected to Brenx' },
  syncing: { tone: 'busy', label: 'Syncing', title: 'Syncing your matches' },
  problem: {
    tone: 'warn',
    label: 'Sync problem',
    title: 'Sync problem',
    attention: true,
    action: 'retry',
    fallback: 'The last sync did not finish. Brenx will retry automatically.',
  },
  blocked: {
    tone: 'bad',
    label: 'Not recording',
    title: 'Not recording this Riot account',
    fallback: 'This Riot account is linked to a different Brenx account, so nothing is being recorded.',
  },
  error: {
    tone: 'bad',
    label: 'Sync stopped',
    title: 'Sync stopped',
    attention: true,
    action: 'account',
    fallback: 'Your Brenx session has expired. Sign out and sign in again.',
  },
  unknown: { tone: 'idle', label: 'Working', title: 'Working' },
};

export function health(s) {
  const snap = s || {};
  const id = Object.hasOwn(STATES, snap.status) && snap.status !== 'unknown' ? snap.status : 'unknown';
  const st = STATES[id];
  const own = typeof snap.detail === 'string' ? snap.detail.trim() : '';
  return {
    id,
    tone: st.tone,
    label: st.label,
    title: st.title,
    detail: own || st.fallback || '',
    attention: !!st.attention,
    action: st.action || null,
    healthy: id === 'connected' || id === 'syncing',
  };
}

// A time as milliseconds since the epoch: numbers under 10^12 are seconds, texts are dates.
export function toMs(t) {
  if (t === null || t === undefined || t === '') return NaN;
  if (typeof t === 'number') return t < 1e12 ? t * 1000 : t;
  if (typeof t === 'string') return Date.parse(t);
  return NaN;
}

// The one way a sync time is said.
export function syncedWords(last, now) {
  const at = toMs(last);
  if (!Number.isFinite(at)) return 'Never synced';
  const m = Math.max(0, Math.floor((now - at) / 60000));
  if (m < 1) return 'Synced just now';
  if (m < 60) return `Synced ${m} min ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `Synced ${h} h ago`;
  const d = Math.floor(h / 24);
  return d === 1 ? 'Synced yesterday' : `Synced ${d} days ago`;
}
