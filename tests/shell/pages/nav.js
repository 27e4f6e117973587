// Tries to leave the program's pages; the shell must keep the window here.
import { core } from './bridge.js';

const opened = window.open('http://127.0.0.1:1/popup');
location.href = 'http://127.0.0.1:1/elsewhere';
// Still running a moment later means the navigation was refused.
setTimeout(() => core.invoke('test_note', { stayed: location.href, opened: opened !== null }), 300);
