// The main window's placeholder: shows the headline status that `snapshot` reports, polled
// every two seconds like the full page will.
import { core } from './bridge.js';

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

poll();
setInterval(poll, 2000);
