// Kill-feed reading: the feed signal of a 30 s 1080p60 clip against ffmpeg's bare decode of the
// same file, and the headshot-icon matcher against its plain scan.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/temp_folder.hpp"
#include "clips/kill_feed.hpp"
#include "common/process.hpp"

namespace brenx {
namespace {

std::filesystem::path ffmpeg() { return find_on_path("ffmpeg").value_or("ffmpeg"); }

// A 30 s 1080p60 H.264 clip at about 10 Mbit/s, made once per run.
const std::filesystem::path& clip() {
  static bench::TempFolder dir;
  static const auto path = [] {
    auto out = dir.path / "clip.mp4";
    Command cmd{ffmpeg().string(),
                {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:d=30",
                 "-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-pix_fmt", "yuv420p",
                 out.string()}};
    (void)run_process(cmd);
    return out;
  }();
  return path;
}

void BM_BareDecode(benchmark::State& state) {
  clip();
  for (auto _ : state) {
    Command cmd{ffmpeg().string(), {"-v", "error", "-i", clip().string(), "-f", "null", "-"}};
    benchmark::DoNotOptimize(run_process(cmd));
  }
  state.counters["frames/s"] = benchmark::Counter(1800.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_FeedSignal(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  clip();
  for (auto _ : state) {
    auto s = feed_signal(ffmpeg(), clip(), 0, 30, rate);
    benchmark::DoNotOptimize(s);
  }
  state.counters["frames/s"] = benchmark::Counter(1800.0 * state.iterations(), benchmark::Counter::kIsRate);
}

std::vector<std::uint8_t> gray_frame() {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<std::uint8_t> g(kFeedPixels);
  for (auto& v : g) v = static_cast<std::uint8_t>(d(rng));
  return g;
}

void BM_IconMatcher(benchmark::State& state) {
  const auto g = gray_frame();
  for (auto _ : state) benchmark::DoNotOptimize(find_icon_matches(g, 0.5));
}

void BM_IconMatcherPlain(benchmark::State& state) {
  const auto g = gray_frame();
  for (auto _ : state) benchmark::DoNotOptimize(find_icon_matches_plain(g, 0.5));
}

BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FeedSignal)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IconMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IconMatcherPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brenx
