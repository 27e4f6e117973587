// Opening one match in Film: film_match's view with the aim facts, over the report of a long match
// (300 fights with full sight tracks, 20,000 timeline events) and no review, so that every lost
// fight's notes are built for the offline review. Each iteration times one read_json_file of the
// report (the reference: what any reader of the file pays) and one whole view; `ratio` is view
// over reading (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>

#include "aim/report_sample.hpp"
#include "aim/store/report.hpp"
#include "common/files.hpp"
#include "film/store.hpp"
#include "film/view.hpp"
#include "elapsed.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

constexpr const char* kKey = "Match-20240501-201103";

using brenx::bench::seconds_since;

void BM_FilmMatchLongReport(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  const fs::path report = aim_report_path_for_key(dir.path, kKey);
  // The report as the aim job writes it, under the name of the match's key.
  auto written = brenx::aim::write_aim_report(dir.path, std::string(kKey) + ".mp4",
                                              brenx::aim::samples::large_report(300, 20000, 240));
  if (!written) {
    state.SkipWithError(written.error().message().c_str());
    return;
  }
  Entry entry{.key = kKey, .recording = "/raw/Match-20240501-201103.mp4", .created_ms = 1'714'590'663'000,
              .played_ms = 1'714'590'663'000, .cut = true};
  (void)brenx::read_json_file(report);  // warm
  double reading = 0, viewing = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto json = brenx::read_json_file(report);
    benchmark::DoNotOptimize(json);
    reading += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto view = film_match_detail(dir.path, entry, true);
    const double took = seconds_since(t0);
    if (!view) state.SkipWithError("no view");
    benchmark::DoNotOptimize(view);
    viewing += took;
    state.SetIterationTime(took);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = reading / n * 1000;
  state.counters["view_ms"] = viewing / n * 1000;
  state.counters["ratio"] = viewing / reading;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(report));
}
BENCHMARK(BM_FilmMatchLongReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
