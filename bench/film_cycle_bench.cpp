// The Film job's cycle runs every 15 s, also during matches: over 300 cut entries with nothing
// to do (cut, and reviewed within the day) it must cost about the two listings it makes, its
// own and the exchange's. Each iteration times one list_film_entries of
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

#include "app/paths.hpp"
#include "film/entries.hpp"
#include "film/job.hpp"
#include "ratio.hpp"
#include "sample_film.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

constexpr int kEntries = 300;

// 300 matches as the aim job, the cut and the exchange leave them: film.json and a few clips
// each. With `repair`, no play time is known yet, only the date and time stamp of the
// recording's name.
void fill(const fs::path& data, bool repair) {
  for (int i = 0; i < kEntries; ++i) {
    Entry e = brenx::bench::sample_film_entry(i);
    if (repair) e.played_ms = 0;
    e.cut = !repair;
    e.uploaded = !repair;
    e.reviewed_ms = brenx::now_ms();
    (void)write_film_entry(data, e);
    for (int f = 1; f <= 3; ++f) {
      std::FILE* clip = std::fopen((film_dir(data, e.key) / fmt::format("fight-{}.mp4", f)).c_str(), "w");
      if (clip) std::fclose(clip);
    }
  }
}

double time_listing(const fs::path& data) {
  return brenx::bench::time_once([&] { benchmark::DoNotOptimize(list_film_entries(data)); });
}

void BM_FilmCycleNothingToDo(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  fill(dir.path, false);
  FilmJobIo io{[](std::string_view) {}, [] { return std::optional<FilmTool>(); }};
  film_cycle(io);  // warm
  brenx::bench::time_against(
      state, "listing", [&] { benchmark::DoNotOptimize(list_film_entries(dir.path)); }, "cycle",
      [&] { film_cycle(io); });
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
