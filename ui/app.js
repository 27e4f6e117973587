// The main window's placeholder: shows the headline status that `snapshot` reports, polled
// every two seconds while the window is shown, like the full page will.
import { core } from './bridge.js';
import { whileShown } from './shown.js';

// The capsule's words for each status; anything else reads "Working".
const statusWords = {
  starting: 'Starting',
  signin: 'Signed out',
  waiting: 'Waiting for VALORANT',
  connected: 'Connected',
  syncing: 'Syncing',
  problem: 'Sync problem',
  blocked: 'Not recording',
  error: 'Sync stopped',
};

function setText(id, text) {
  const el = document.getElementById(id);
  if (el.textContent !== text) el.textContent = text;
}

async function poll() {
  try {
    const s = await core.invoke('snapshot');
    setText('status', statusWords[s.status] || 'Working');
    setText('detail', s.detail || '');
  } catch (e) {
    console.error('snapshot failed:', e);
  }
}

// Once at load in any case, so a window shown later opens on current words.
if (!whileShown(poll, 2000)) poll();
