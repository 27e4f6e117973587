#pragma once
// What benchmarks that time steps by hand share: seconds since a moment, the CPU time the kernel
// counts, and pinning to a few cores (so that a run weighs what a 2-core machine would give it).
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

namespace brenx::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User plus system seconds of RUSAGE_SELF (this process's threads) or RUSAGE_CHILDREN (its
// waited-for children).
inline double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The first `n` cores this process may use.
inline std::vector<int> first_cores(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  for (int c = 0; c < CPU_SETSIZE && static_cast<int>(out.size()) < n; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Keeps this process (the threads and children it starts after) to the given cores.
inline bool pin_cores(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return !cores.empty() && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace brenx::bench
