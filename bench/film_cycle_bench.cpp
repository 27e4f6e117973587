// The Film job's cycle runs every 15 s, also during matches: over 300 cut entries with nothing
// to do it must cost about one listing of them. Each iteration times one list_film_entries of
// the entries (the reference) and then one whole cycle over them; `ratio` is cycle over listing.
//
// The listing repairs entries without a play time once: 300 such entries are listed once (the
// repair) and then again, each later listing timed against a reference listing of the same run;
// `ratio` is the later listings over the reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "film/entries.hpp"
#include "film/job.hpp"
#include "elapsed.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

constexpr int kEntries = 300;

using brenx::bench::seconds_since;

// 300 matches as the aim job and the cut leave them: film.json and a few clips each. With
// `repair`, no play time is known yet, only the date and time stamp of the recording's name.
void fill(const fs::path& data, bool repair) {
  for (int i = 0; i < kEntries; ++i) {
    Entry e;
    e.key = fmt::format("Match-202405{:02}-{:02}{:02}00", 1 + i % 28, i / 28 % 24, i % 60);
    e.recording = "/raw/" + e.key + ".mp4";
    e.created_ms = 1'750'000'000'000 + i;
    e.played_ms = repair ? 0 : 1'714'000'000'000 + i * 60'000LL;
    e.cut = !repair;
    (void)write_film_entry(data, e);
    for (int f = 1; f <= 3; ++f) {
      std::FILE* clip = std::fopen((film_dir(data, e.key) / fmt::format("fight-{}.mp4", f)).c_str(), "w");
      if (clip) std::fclose(clip);
    }
  }
}

double time_listing(const fs::path& data) {
  const auto t0 = std::chrono::steady_clock::now();
  auto entries = list_film_entries(data);
  benchmark::DoNotOptimize(entries);
  return seconds_since(t0);
}

void BM_FilmCycleNothingToDo(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  fill(dir.path, false);
  FilmJobIo io{[](std::string_view) {}, [] { return std::optional<FilmTool>(); }};
  film_cycle(io);  // warm
  double listing = 0, cycle = 0;
  for (auto _ : state) {
    listing += time_listing(dir.path);
    const auto t0 = std::chrono::steady_clock::now();
    film_cycle(io);
    const double took = seconds_since(t0);
    cycle += took;
    state.SetIterationTime(took);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["listing_ms"] = listing / n * 1000;
  state.counters["cycle_ms"] = cycle / n * 1000;
  state.counters["ratio"] = cycle / listing;
}
BENCHMARK(BM_FilmCycleNothingToDo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_FilmListingAfterRepair(benchmark::State& state) {
  brenx::bench::TempFolder reference;
  fill(reference.path, false);
  (void)list_film_entries(reference.path);  // warm
  double listing = 0, second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    brenx::bench::TempFolder dir;
    fill(dir.path, true);
    (void)list_film_entries(dir.path);  // the repair
    state.ResumeTiming();
    // Listings after the repair alternate with reference listings, so that a busy moment of the
    // machine weighs on both.
    double took = 0;
    for (int i = 0; i < 10; ++i) {
      took += time_listing(dir.path);
      listing += time_listing(reference.path);
    }
    second += took;
    state.SetIterationTime(took / 10);
  }
  const auto n = static_cast<double>(state.iterations()) * 10;
  state.counters["listing_ms"] = listing / n * 1000;
  state.counters["second_ms"] = second / n * 1000;
  state.counters["ratio"] = second / listing;
}
BENCHMARK(BM_FilmListingAfterRepair)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
