// Plays the file named by the query key `file` through the shell's media URL.
import { core } from './bridge.js';

const file = new URLSearchParams(location.search).get('file');
const url = core.convertFileSrc(file);
const video = document.getElementById('v');
video.addEventListener('playing', () => core.invoke('test_note', { event: 'playing' }), { once: true });
video.addEventListener('error', () => core.invoke('test_note', { event: 'error', code: video.error && video.error.code }));
await core.invoke('test_note', { url });
video.src = url;
video.play().catch((e) => core.invoke('test_note', { event: 'play-failed', message: String(e) }));
