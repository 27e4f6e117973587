#pragma once
// Seconds since a moment, for benchmarks that time several steps of one iteration by hand.
#include <chrono>

namespace brenx::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace brenx::bench
