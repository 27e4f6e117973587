// The aim summary of a 35-minute match read at 60 frames per second (126,000 frames): 20 rounds
// of a 30 s buy phase and a round clock, shots in taps and sprays with readouts, reloads, hits
// taken, and a death in three rounds of five with the combat report up for 3 s.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "aim/summary.hpp"

namespace {

using namespace brenx::aim;

// Built in two passes: the first fills ammo, health, weapon and error frame by frame, the second
// samples every step-th frame and reads the finished obs, so it has to come second.
HudSeries match_series() {
  constexpr std::uint64_t kFrames = 126000, kRound = 6300, kBuy = 1800;
  HudSeries s;
  s.fps = 60;
  s.step = 6;
  s.seen.resize(2);
  s.seen[0].name = "Vandal";
  s.seen[1].name = "Classic";
  s.seen[1].slot = 1;
  s.obs.resize(kFrames);
  s.weapon.resize(kFrames);
  s.error.resize(kFrames);
  std::uint32_t rng = 12345;
  // The fixed seed makes every run time the same series; adding or reordering a draw changes
  // everything after it.
  auto next = [&rng](std::uint32_t n) {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) % n;
  };
  for (std::uint64_t r0 = 0; r0 < kFrames; r0 += kRound) {
    std::uint64_t end = std::min(r0 + kRound, kFrames);
    bool dies = next(5) < 3;
    // Death falls 3000 to 5399 frames into the round, so the 900 frames of report and spectating
    // end before the next round starts.
    std::uint64_t death = r0 + kBuy + 1200 + next(2400);
    std::uint16_t ammo = 25, health = 100;
    std::uint64_t weapon = next(4) == 0 ? 1 : 0;
    std::uint32_t spray = 0;  // bullets of a spray still to come, one every 6 frames
    for (std::uint64_t f = r0; f < end; ++f) {
      FrameObs& o = s.obs[f];
      if (dies && f >= death) {
        if (f < death + 180) o.report = true;
        else if (f < death + 900) o.spectate = true;
        continue;
      }
      if (f > r0 + kBuy && f % 90 == 0 && next(2) == 0) {
        if (next(3) == 0) {
          // Frame f is also a multiple of 6, so the first of the five bullets leaves in this same
          // frame and the last at f + 24.
          spray = 5;
        } else {
          // A count of 1 goes straight to 25, so ammo never reads 0.
          ammo = ammo > 1 ? static_cast<std::uint16_t>(ammo - 1) : 25;
          for (std::uint64_t k = f + 1; k < std::min(f + 13, end); ++k) s.error[k] = static_cast<std::uint16_t>(80 + next(300));
        }
      }
      if (spray > 0 && f % 6 == 0) {
        --spray;
        ammo = ammo > 1 ? static_cast<std::uint16_t>(ammo - 1) : 25;
      }
      // Health above 30 loses 20 to 29, so it never drops below 2.
      if (f > r0 + kBuy && f % 600 == 0 && health > 30) health = static_cast<std::uint16_t>(health - 20 - next(10));
      o.ammo = ammo;
      o.health = health;
      s.weapon[f] = weapon;
    }
  }
  for (std::uint64_t f = 0; f < kFrames; f += s.step) {
    std::uint64_t in_round = f % kRound;
    std::int64_t clock = in_round < kBuy ? 30 - static_cast<std::int64_t>(in_round / 60)
                                          : 100 - static_cast<std::int64_t>((in_round - kBuy) / 60);
    // Clock entries carry no frame number: entry i belongs to frame 6 * i, so one is pushed even
    // while dead.
    s.clock.push_back(static_cast<std::uint16_t>(std::max<std::int64_t>(clock, 0)));
    const FrameObs& o = s.obs[f];
    if (o.report) s.report_looks.push_back({{120, 30}, f, {100}});
    if (!o.report && !o.spectate) {
      s.melee.push_back({f, false});
      // False only in the stretch between spectating and the next round, where ammo was left
      // unset.
      s.ammo_ink.push_back({f, o.ammo.has_value()});
    }
  }
  return s;
}

void BM_SummarizeMatch(benchmark::State& state) {
  // Static, because the library may call this function several times while choosing an iteration
  // count.
  static const HudSeries series = match_series();
  RecordingFacts rec{"/videos/match.mp4", 2'100'000, 1'764'000'000'000, std::nullopt};
  auto geometry = *geometry_for(1920, 1080);
  AimReport report;
  for (auto _ : state) {
    SummarySpans spans;
    summarize_aim(report, rec, geometry, series, &spans);
    benchmark::DoNotOptimize(report);
  }
  state.counters["events"] = static_cast<double>(report.events.size());
  state.counters["lives"] = static_cast<double>(report.lives.size());
  state.counters["fights"] = static_cast<double>(report.fights.size());
  state.counters["won"] = static_cast<double>(report.won.size());
}
BENCHMARK(BM_SummarizeMatch)->Unit(benchmark::kMillisecond);

}  // namespace
