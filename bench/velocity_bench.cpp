// The velocity edit's worst case (40 clips of 5 headshots, a 5,000-beat grid, rebuilt smaller by
// the 30 s limit) against its typical case (8 clips of one headshot), each as time per placed
// shot, in turn in the same run. The counter `vs_typical` is the worst case's time per shot over
// the typical case's. The worst case's figure carries its rebuilds: with this grid it builds four
// times (40, 40, 32 and 16 shots) to keep 16, so per shot built the two cost alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "studio/velocity.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<brenx::ClipMeta> clips(int count, int heads) {
  std::vector<brenx::ClipMeta> out;
  for (int i = 0; i < count; ++i) {
    brenx::ClipMeta c;
    c.file = "/clips/c" + std::to_string(i) + ".mp4";
    c.match_id = "m" + std::to_string(i / 8);
    c.created_ms = 1750000000000 + i * 60000;
    c.round = i % 8;
    c.duration_ms = 3000 * heads + 4000;
    c.score = (i * 37) % 100;
    for (int k = 0; k < heads; ++k) {
      c.heads.push_back(2000 + k * 3000);
      c.kills.push_back(600 + k * 3000);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<double> beat_grid(std::size_t n) {
  std::vector<double> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(0.3 + k * 60.0 / 128.0);
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_VelocityEdit(benchmark::State& state) {
  const auto worst = clips(40, 5);
  const auto typical = clips(8, 1);
  const auto beats = beat_grid(5000);
  const auto typical_beats = beat_grid(200);
  double worst_time = 0, typical_time = 0, worst_shots = 0, typical_shots = 0;
  std::int64_t seed = 1750000000000;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = brenx::studio::build_velocity_edit(worst, "9:16", seed, beats, {});
    const auto t1 = Clock::now();
    auto b = brenx::studio::build_velocity_edit(typical, "9:16", seed, typical_beats, {});
    const auto t2 = Clock::now();
    seed += 2;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    state.SetIterationTime(seconds(t1 - t0));
    worst_time += seconds(t1 - t0);
    typical_time += seconds(t2 - t1);
    worst_shots += static_cast<double>(a.items.size());
    typical_shots += static_cast<double>(b.items.size());
  }
  if (worst_shots == 0 || typical_shots == 0) {
    state.SkipWithError("no shot was placed");
    return;
  }
  state.counters["shots"] = worst_shots / static_cast<double>(state.iterations());
  state.counters["vs_typical"] = (worst_time / worst_shots) / (typical_time / typical_shots);
}

}  // namespace

BENCHMARK(BM_VelocityEdit)->UseManualTime()->Unit(benchmark::kMillisecond);
