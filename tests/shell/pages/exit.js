// Asks the program to leave with code 3 as soon as the page has loaded.
import { core } from './bridge.js';

await core.invoke('test_exit', { code: 3 });
