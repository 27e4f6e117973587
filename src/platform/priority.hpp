#pragma once
// Thread priority: background readers run below everything the player does, so that a running
// game never feels them.

namespace brenx::platform {

// Lowers the calling thread to the lowest priority it may take: nice 19 and, where the system
// allows it, the idle scheduling class. Children started from the thread afterwards inherit
// both. Failures are ignored: the work then runs at the priority it had.
void lower_thread_priority();

}  // namespace brenx::platform
