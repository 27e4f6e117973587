#include "common/tasks.hpp"

#include <asio/post.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <sched.h>

namespace brenx {

asio::thread_pool& task_pool() {
  // Long-running tasks (the watcher loop, the update task) each hold a thread for their whole
  // life, so the pool keeps room beside them for commands and jobs even on a two-core machine.
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

void spawn_task(std::function<void()> work) {
  asio::post(task_pool(), [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "brenx: a background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "brenx: a background task failed\n");
    }
  });
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace brenx
