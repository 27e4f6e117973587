// Listing the clip library: 2,000 clips with their sidecars in a temp folder, listed warm (the
// page lists on every refresh, and the kill-mark filler and the storage cap list too). The
// reference reads the same sidecars' bytes one after the other on the calling thread: the ratio
// is what the listing's bounded reads, parsing and sorting cost over the bare reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "clips/library.hpp"
#include "ratio.hpp"
#include "sample_clips.hpp"
#include "temp_folder.hpp"

namespace {

void BM_ListClips(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) brenx::bench::write_sample_clip(dir.path, i);
  (void)brenx::list_clips(dir.path);  // warm
  brenx::bench::time_against(
      state, "plain_reads",
      [&] {
        std::size_t bytes = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
          if (e.path().extension() != ".json") continue;
          std::ifstream in(e.path(), std::ios::binary);
          bytes += std::string(std::istreambuf_iterator<char>(in), {}).size();
        }
        benchmark::DoNotOptimize(bytes);
      },
      "list",
      [&] {
        auto clips = brenx::list_clips(dir.path);
        benchmark::DoNotOptimize(clips);
        if (clips.size() != static_cast<std::size_t>(count)) state.SkipWithError("clips went missing");
      });
}
// The best of the repetitions too: on a shared machine the mean mostly measures the neighbours.
BENCHMARK(BM_ListClips)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(10)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

}  // namespace
