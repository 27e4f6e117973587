// The HUD stage's per-frame cost: observe_frame over 10,000 painted stacked frames (no decoder).
// A HUD reading shares two cores with its decoder; at 300 frames per second of decoding the
// whole budget is 3.3 ms per frame, and the per-frame reading should stay under 100 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "aim/hud_paint.hpp"
#include "aim/observe.hpp"

namespace {

using namespace brenx::aim;

// A match-like mix: weapons held with ammo and health read, a shooting stretch, the combat
// report and spectating after a death, buy phases with the clock.
const test::Scenario& scenario() {
  static const test::Scenario s = *test::Scenario::parse(R"(
    fps 60
    length 10000
    from 0: ammo 25, health 100, primary A, sidearm C, error 105, clock 1:40 down
    from 1500: ammo 21, error 87
    from 1520: ammo 17, health 76
    from 1600: ammo 12, primary B, clock 1:10 down
    frames 3000-3600: report dealt 120 40 taken 25 100
    frames 3601-4200: spectate
    from 4201: ammo 30, health 100, primary A, error 250, clock 1:40 down
    frames 6000-6060: melee
    from 8000: ammo 7, health 34
  )");
  return s;
}

void BM_ObserveFrame(benchmark::State& state) {
  const auto& s = scenario();
  HudTables tables = test::test_tables(2);
  // Paint every frame once, outside the timing.
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(s.length());
  for (std::uint64_t f = 0; f < s.length(); ++f) frames.push_back(s.stack(f));
  std::vector<double> per_frame_us;
  for (auto _ : state) {
    HudReader r = fresh_hud_reader(s.fps());
    for (const auto& f : frames) {
      auto t0 = std::chrono::steady_clock::now();
      observe_frame(r, f, tables);
      per_frame_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    benchmark::DoNotOptimize(r.obs.data());
  }
  std::sort(per_frame_us.begin(), per_frame_us.end());
  state.counters["median_us"] = per_frame_us[per_frame_us.size() / 2];
  state.counters["p99_us"] = per_frame_us[per_frame_us.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}
BENCHMARK(BM_ObserveFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
