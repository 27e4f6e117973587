// The aim report of a long match: about 300 fights with full 240-sample sight tracks and 20,000
// timeline events, written (serialised, temporary file, rename) and read (file, parse, records).
#include <benchmark/benchmark.h>

#include "temp_folder.hpp"

#include <cstdlib>
#include <filesystem>

#include "aim/store/files.hpp"
#include "aim/store/report.hpp"
#include "aim/report_sample.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::aim;

const AimReport& large() {
  static const AimReport r = samples::large_report(300, 20000, 240);
  return r;
}

void BM_WriteLargeReport(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  for (auto _ : state) {
    auto w = write_aim_report(dir.path, "match.mp4", large());
    if (!w) state.SkipWithError(w.error().message().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(aim_report_path(dir.path, "match.mp4")));
}
BENCHMARK(BM_WriteLargeReport)->Unit(benchmark::kMillisecond);

void BM_ReadLargeReport(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  (void)write_aim_report(dir.path, "match.mp4", large());
  fs::path path = aim_report_path(dir.path, "match.mp4");
  for (auto _ : state) {
    auto r = read_aim_report(path);
    if (!r) state.SkipWithError("the report did not read");
    benchmark::DoNotOptimize(r);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ReadLargeReport)->Unit(benchmark::kMillisecond);

}  // namespace
