// Lining a 35-minute match's replay clock up with its recording: 16 turn windows of 9 s at
// 60 frames/s against a track of 268,800 replay ticks.
#include <benchmark/benchmark.h>

#include "aim/replay_align.hpp"
#include "aim/replay_track.hpp"

namespace brenx::aim {
namespace {

void BM_AlignMatch(benchmark::State& state) {
  test::TrackPlan plan;
  plan.length_ms = 35 * 60'000;
  plan.drift_ms_per_min = 6;
  const auto series = replay_series(test::wandering_samples(plan));
  const auto turn = test::turns_of(plan, series);
  for (auto _ : state) benchmark::DoNotOptimize(align_turns(turn, series));
}
BENCHMARK(BM_AlignMatch)->Unit(benchmark::kMillisecond);

void BM_ReplaySeries(benchmark::State& state) {
  test::TrackPlan plan;
  plan.length_ms = 35 * 60'000;
  const auto samples = test::wandering_samples(plan);
  for (auto _ : state) benchmark::DoNotOptimize(replay_series(samples));
}
BENCHMARK(BM_ReplaySeries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenx::aim
