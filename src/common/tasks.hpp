#pragma once
// The one pool on which the program runs its tasks and blocking work: asynchronous IPC commands,
// the watcher loop's passes, uploads, renders. Every subsystem shares it, so the number of
// threads busy with background work stays bounded.
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace brenx {

// The process-wide pool. It is made at first use and never destroyed, so that leaving the
// program does not wait for a task that is still sleeping or blocked on the network.
asio::thread_pool& task_pool();

// Runs `work` on the pool and returns at once. An exception that escapes `work` is caught and
// written to standard error; it never reaches the pool's thread.
void spawn_task(std::function<void()> work);

// The cores the calling thread may run on (its affinity, which a pinned process narrows), or the
// machine's when that cannot be read; at least one.
std::size_t usable_cores();

}  // namespace brenx
