// Asks one question again and again, as the main page's poll does, and reports what the page read
// and what the shell itself answered to a page that holds the last reply.
import { core, shellReply } from './bridge.js';

const raw = (args, held) => shellReply(JSON.stringify({ cmd: 'test_value', args, held }));
const read = async () => {
  const reply = await core.invokeReply('test_value');
  return { text: reply.text, value: reply.value() };
};

const first = await read();
const again = await read();
await core.invoke('test_set_value', { value: 'changed' });
const changed = await read();
const together = await Promise.all([read(), read()]);
const shell = { held: await raw({}, true), fresh: await raw({}, false), withArgs: await raw({ x: 1 }, true) };
await core.invoke('test_note', { first, again, changed, together, shell });
