// Says that the page has loaded.
import { core } from './bridge.js';

await core.invoke('test_note', { loaded: true });
