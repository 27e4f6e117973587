// Reports each film-link event with the link it points at.
import { core, events } from './bridge.js';

await events.listen('film-link', async (e) => {
  const link = await core.invoke('film_take_link');
  await core.invoke('test_note', { event: e.event, payload: e.payload, link });
});
await core.invoke('test_note', { loaded: true });
