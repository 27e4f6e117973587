// The replay step and the window stages. Lining a 35-minute match's replay clock up with its recording: 16 turn windows of 9 s at
// 60 frames/s against a track of 268,800 replay ticks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "aim/motion.hpp"
#include "aim/sight.hpp"
#include "aim/replay_align.hpp"
#include "aim/replay_made.hpp"
#include "aim/replay_track.hpp"
#include "aim/report_sample.hpp"
#include "vrf/replay_builder.hpp"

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

// The whole alignment after decoding: ten players' samples of a 35-minute match (128 a second)
// sorted into tracks, series and crouches, 24 rounds of events, deaths, teams, the clock line and
// the rewrite of 30 fights. The replay reader's decoding is measured in vrf_bench.
void BM_AlignReplay(benchmark::State& state) {
  test::TrackPlan plan;
  plan.length_ms = 35 * 60'000;
  plan.drift_ms_per_min = 6;
  test::MadeReplay replay;
  replay.decoded.match_id = std::string(test::kReplayMatch);
  for (std::uint32_t p = 0; p < 10; ++p) {
    test::TrackPlan own = plan;
    own.seed = plan.seed + p;
    auto samples = test::wandering_samples(own);
    for (auto& s : samples) {
      s.t = std::round(s.t);
      s.x = static_cast<float>(p) * 400.0f;
    }
    replay.decoded.player_states[1 + 2 * p] = test::player_state("player-" + std::to_string(p), {{0, 100 + p}});
    replay.moves[100 + p] = std::move(samples);
  }
  const auto turn = test::turns_of(plan, replay_series(replay.moves[100]));
  vrf::test::ReplayBuilder events;
  for (std::uint32_t r = 1; r <= 24; ++r) {
    events.event_chunk("r", "roundStarted", r * 80'000, std::to_string(r));
    events.event_chunk("d", "characterDeath", r * 80'000 + 40'000);
  }
  replay.file = events.build();
  AimReport base = samples::large_report(30, 2000, 60);
  for (auto _ : state) {
    AimReport report = base;
    benchmark::DoNotOptimize(align_replay(report, turn, "m.vrf", "player-0", replay));
  }
}
BENCHMARK(BM_AlignReplay)->Unit(benchmark::kMillisecond);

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
