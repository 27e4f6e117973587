#pragma once
// Thread priority: background readers run below everything the player does, so that a running
// game never feels them.

namespace brenx::platform {

// The nice value of background work: the lowest the system gives.
inline constexpr int kBackgroundNiceness = 19;

// Lowers the calling thread to the lowest priority that is still scheduled: nice 19 in the
// normal scheduling class. Such a thread yields to every busier program yet still gets a share
// of the processor; the idle class would leave it waiting for as long as anything else runs, so
// that a read it makes looks stuck, and every lock it holds stays held. Threads and children
// started from the thread afterwards inherit the nice value. Failures are ignored: the work then
// runs at the priority it had.
void lower_thread_priority();

}  // namespace brenx::platform
