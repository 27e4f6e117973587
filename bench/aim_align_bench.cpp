// The replay step and the window stages. Lining a 35-minute match's replay clock up with its recording: 16 turn windows of 9 s at
// 60 frames/s against a track of 268,800 replay ticks.
#include <benchmark/benchmark.h>

#include <random>

#include "aim/motion.hpp"
#include "aim/sight.hpp"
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

// The per-frame work of the turn stage: block matching of the region above the crosshair.
void BM_ReadMotion(benchmark::State& state) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<std::uint8_t> wide(std::size_t{kMotionWidth + 8} * kMotionHeight);
  for (auto& v : wide) v = static_cast<std::uint8_t>(d(rng));
  std::vector<std::uint8_t> a(kMotionFrameBytes), b(kMotionFrameBytes);
  for (std::uint32_t y = 0; y < kMotionHeight; ++y)
    for (std::uint32_t x = 0; x < kMotionWidth; ++x) {
      a[y * kMotionWidth + x] = wide[y * (kMotionWidth + 8) + x];
      b[y * kMotionWidth + x] = wide[y * (kMotionWidth + 8) + x + 2];
    }
  for (auto _ : state) benchmark::DoNotOptimize(read_motion(a, b, MotionRegion{}));
}
BENCHMARK(BM_ReadMotion)->Unit(benchmark::kMicrosecond);

// The per-frame work of the fight sight stage: a noisy centre frame with one outline in it.
void BM_DetectOutlines(benchmark::State& state) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> d(0, 120);
  std::vector<std::uint8_t> f(kSightFrameBytes);
  for (auto& v : f) v = static_cast<std::uint8_t>(d(rng));
  for (int y = 226; y < 330; ++y)
    for (int x = 470; x < 510; ++x)
      if (y < 228 || y > 327 || x < 472 || x > 507) {
        auto* p = f.data() + (static_cast<std::size_t>(y) * kSightWidth + x) * 3;
        p[0] = 255, p[1] = 255, p[2] = 0;
      }
  for (auto _ : state) benchmark::DoNotOptimize(detect_outlines(f));
}
BENCHMARK(BM_DetectOutlines)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brenx::aim
