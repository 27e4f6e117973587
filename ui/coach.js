// The newest review the service made of the player's matches (the service reviews every synced
// match on its side; the window analyses nothing). One fetch at a time; a failure means none.
let invokeFn = null;
let onChange = () => {};
let summary = null;
let inFlight = false;

export function initCoach(invoke, changed) {
  invokeFn = invoke;
  onChange = changed;
  refresh();
}

export async function refresh() {
  if (!invokeFn || inFlight) return;
  inFlight = true;
  try {
    const reply = await invokeFn('coach_summary');
    summary = reply && reply.coach && typeof reply.coach === 'object' ? reply.coach : null;
  } catch {
    summary = null;
  }
  inFlight = false;
  onChange(summary);
}

export function coachSummary() {
  return summary;
}
