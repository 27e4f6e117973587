// The focus card is rebuilt every 20 s. Over 300 reviews of about 100 KB each, each iteration
// times one build after every review's time changed (a first build: all are read) and one with
// nothing changed; `ratio` is the second over the first (goal: at most 0.1).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "aim/store/files.hpp"
#include "app/state.hpp"
#include "common/files.hpp"
#include "film/focus.hpp"
#include "elapsed.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kReviews = 300;

using brenx::bench::seconds_since;

// A review as the service writes them: a lead, a trend, the match and about 100 KB of fights.
brenx::Json review(int i) {
  brenx::Json fights = brenx::Json::array();
  for (int f = 0; f < 60; ++f) {
    brenx::Json notes = brenx::Json::array();
    for (int n = 0; n < 8; ++n)
      notes.push_back({{"n", n + 1}, {"tMs", 1000 * f + n}, {"tone", "watch"}, {"kind", "placement"},
                       {"title", "Your crosshair sat below the enemy's head"},
                       {"body", "The enemy's head appeared 27 px from your crosshair, and your crosshair was below it."},
                       {"lens", true}});
    fights.push_back({{"life", f}, {"lead", "placement"}, {"notes", std::move(notes)}});
  }
  return {{"fights", std::move(fights)},
          {"lead", {{"group", "placement"}, {"label", "Crosshair low"}, {"count", 3}, {"of", 7}, {"lives", {2}}}},
          {"trend", {{{"group", "placement"}, {"points", {1, 2, 3}}}}},
          {"match",
           {{"playedAt", fmt::format("2024-05-{:02}T20:{:02}:00Z", 1 + i % 28, i % 60)},
            {"map", "Ascent"},
            {"placement", {{"rate", 40}, {"atHeadLevel", 2}, {"measured", 5}}}}}};
}

void BM_FocusBuild(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  brenx::update_state([](brenx::State& s) { s.aimAnalysis = true; });
  const fs::path aim = brenx::aim::aim_dir(dir.path);
  double bytes = 0;
  for (int i = 0; i < kReviews; ++i) {
    const fs::path p = aim / fmt::format("Match-{:03}.review.json", i);
    (void)brenx::write_json_atomic(p, review(i));
    bytes += static_cast<double>(fs::file_size(p));
  }
  double first = 0, again = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto later = fs::file_time_type::clock::now();
    for (const auto& e : fs::directory_iterator(aim)) fs::last_write_time(e.path(), later);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    brenx::film::build_focus_card();
    const double took = seconds_since(t0);
    first += took;
    t0 = std::chrono::steady_clock::now();
    brenx::film::build_focus_card();
    again += seconds_since(t0);
    if (brenx::film::focus_card_snapshot().is_null()) state.SkipWithError("no card");
    state.SetIterationTime(took);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / n * 1000;
  state.counters["again_ms"] = again / n * 1000;
  state.counters["ratio"] = again / first;
  state.counters["review_bytes"] = bytes / kReviews;
}
BENCHMARK(BM_FocusBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
