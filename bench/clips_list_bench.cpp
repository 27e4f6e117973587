// Listing the clip library: 2,000 clips with their sidecars in a temp folder, listed warm (the
// page lists on every refresh, and the kill-mark filler and the storage cap list too).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>

#include "clips/library.hpp"
#include "temp_folder.hpp"

namespace {

void BM_ListClips(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    brenx::ClipMeta m;
    m.file = (dir.path / ("ace-r" + std::to_string(i) + "-0a1b2c3d.mp4")).string();
    m.kind = "ace";
    m.label = "Ace";
    m.round = i % 24;
    m.map = "Ascent";
    m.agent = "Jett";
    m.queue = "competitive";
    m.match_id = "0a1b2c3d-0000-4000-8000-000000000001";
    m.created_ms = 1'750'000'000'000 + i;
    m.duration_ms = 25'000;
    m.bytes = 1000 + static_cast<std::uint64_t>(i);
    m.kills = {5300, 9100, 12000};
    m.heads = {5300};
    m.marks = {{5300, true}, {9100, false}, {12000, false}};
    m.marks_checked = true;
    m.width = 1920;
    m.height = 1080;
    std::ofstream(m.file) << std::string(m.bytes, 'v');
    (void)brenx::write_clip_meta(m);
  }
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
