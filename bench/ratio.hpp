#pragma once
// Benchmarks that time the operation the user waits for against a reference run in the same
// loop, so that a busy moment of the machine weighs on both: each iteration runs the reference
// and then the operation, whose time is the iteration's; the counters give both means in ms and
// their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "elapsed.hpp"

namespace brenx::bench {

template <class F>
double time_once(F&& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return seconds_since(t0);
}

// Counters "{reference_name}_ms", "{name}_ms" and "ratio" (operation over reference).
template <class R, class F>
void time_against(benchmark::State& state, const std::string& reference_name, R&& reference, const std::string& name,
                  F&& operation) {
  double base = 0, took = 0;
  for (auto _ : state) {
    base += time_once(reference);
    const double once = time_once(operation);
    took += once;
    state.SetIterationTime(once);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters[reference_name + "_ms"] = base / n * 1000;
  state.counters[name + "_ms"] = took / n * 1000;
  state.counters["ratio"] = took / base;
}

}  // namespace brenx::bench
