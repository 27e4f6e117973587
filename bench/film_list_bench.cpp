// The Film screen asks film_list every 8 s. Over 50 matches whose reports are each a long match
// (300 fights with full sight tracks, 20,000 timeline events) and 3 queued recordings, each
// iteration times a plain read of the 50 reports' bytes (the reference: the floor that any reader
// of them pays), one first film_list (every report's time changed, so all are read again) and one
// more with nothing changed. The program runs on 2 cores (the first two it may use).
// Goal: the first call within 5 s; `first_ratio` is it over the plain read, `again_ratio` the
// second call over the plain read. Run: build/bench/bench_film_list
#include <benchmark/benchmark.h>

#include <fmt/format.h>


#include <chrono>
#include <cstdlib>

#include "aim/report_sample.hpp"
#include "aim/store/queue.hpp"
#include "aim/store/report.hpp"
#include "common/files.hpp"
#include "film/list.hpp"
#include "film/store.hpp"
#include "elapsed.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

constexpr int kMatches = 50;
constexpr double kGoalSeconds = 5;
constexpr int kCores = 2;

using brenx::bench::seconds_since;

std::string key_of(int i) { return fmt::format("Match-202405{:02}-2011{:02}", 1 + i % 28, i); }

void fill(const fs::path& data) {
  const std::string first = key_of(0);
  (void)brenx::aim::write_aim_report(data, first + ".mp4", brenx::aim::samples::large_report(300, 20000, 240));
  for (int i = 0; i < kMatches; ++i) {
    Entry e;
    e.key = key_of(i);
    e.recording = "/raw/" + e.key + ".mp4";
    e.created_ms = 1'714'590'663'000 + i;
    e.played_ms = 1'714'590'663'000 + i * 60'000LL;
    e.cut = true;
    (void)write_film_entry(data, e);
    if (i > 0) {
      std::error_code ec;
      fs::copy_file(aim_report_path_for_key(data, first), aim_report_path_for_key(data, e.key), ec);
    }
  }
  for (int i = 0; i < 3; ++i) {
    brenx::aim::Job j;
    j.file = fmt::format("/raw/Queued-{}.mp4", i);
    j.started_at_ms = 1'714'600'000'000 + i * 3'600'000LL;
    j.stopped_at_ms = j.started_at_ms + 1'800'000;
    j.queued_at_ms = j.stopped_at_ms;
    (void)brenx::aim::save_aim_job(data, j);
  }
}

void BM_FilmListLongMatches(benchmark::State& state) {
  (void)brenx::bench::pin_cores(brenx::bench::first_cores(kCores));
  brenx::bench::TempFolder dir;
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  fill(dir.path);
  double reading = 0, first = 0, again = 0, bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = 0;
    for (int i = 0; i < kMatches; ++i) {
      auto text = brenx::read_file(aim_report_path_for_key(dir.path, key_of(i)));
      if (!text) state.SkipWithError("a report cannot be read");
      bytes += static_cast<double>(text ? text->size() : 0);
      benchmark::DoNotOptimize(text);
    }
    reading += seconds_since(t0);
    // Every report changes its time: the next call reads them all as a first call does.
    state.PauseTiming();
    const auto later = fs::file_time_type::clock::now();
    for (int i = 0; i < kMatches; ++i) fs::last_write_time(aim_report_path_for_key(dir.path, key_of(i)), later);
    state.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    {
      auto list = film_list_view();
      if (list["matches"].size() != kMatches) state.SkipWithError("a match is missing");
      benchmark::DoNotOptimize(list);
    }
    const double took = seconds_since(t0);
    first += took;
    t0 = std::chrono::steady_clock::now();
    {
      auto list = film_list_view();
      benchmark::DoNotOptimize(list);
    }
    again += seconds_since(t0);
    state.SetIterationTime(took);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["report_mb"] = bytes / 1e6;
  state.counters["read_ms"] = reading / n * 1000;
  state.counters["first_ms"] = first / n * 1000;
  state.counters["again_ms"] = again / n * 1000;
  state.counters["first_ratio"] = first / reading;
  state.counters["again_ratio"] = again / reading;
  fmt::print("first Film list over {} long matches ({:.0f} MB of reports) on {} cores: {:.0f} ms (goal: at most "
             "{:.0f} ms), {:.1f}x the plain read of the same bytes ({:.0f} ms); unchanged again: {:.0f} ms\n",
             kMatches, bytes / 1e6, kCores, first / n * 1000, kGoalSeconds * 1000, first / reading,
             reading / n * 1000, again / n * 1000);
}
BENCHMARK(BM_FilmListLongMatches)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
