// Listing the clip library: 2,000 clips with their sidecars in a temp folder, listed warm (the
// page lists on every refresh, and the kill-mark filler and the storage cap list too).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "clips/library.hpp"
#include "sample_clips.hpp"
#include "temp_folder.hpp"

namespace {

void BM_ListClips(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) brenx::bench::write_sample_clip(dir.path, i);
  (void)brenx::list_clips(dir.path);  // warm
  for (auto _ : state) {
    auto clips = brenx::list_clips(dir.path);
    benchmark::DoNotOptimize(clips);
    if (clips.size() != static_cast<std::size_t>(count)) state.SkipWithError("clips went missing");
  }
}
// The best of the repetitions too: on a shared machine the mean mostly measures the neighbours.
BENCHMARK(BM_ListClips)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

}  // namespace
