// A card page that measures itself and reports its size only when the test asks ("test-fit"),
// so the test can tell a card that was fitted from one that was not.
import { core, events } from './bridge.js';

await events.listen('test-fit', async () => {
  const box = document.getElementById('card').getBoundingClientRect();
  await core.invoke('overlay_fit', { width: box.width, height: box.height });
});
await core.invoke('test_ready', {});
