// Cutting clips from a long recording: ten clips of 25 s spread over the whole recording, each
// one ffmpeg run that seeks on input and re-encodes with libx264 (veryfast), against
// "ffmpeg -ss … -t … -c copy" of the same windows. Cutting the same clip from the start and
// from the end of the recording shows that the time follows the clip, not the recording.
//
// The recording: 10 minutes of a 640x360, 60 fps test pattern with a keyframe every 2 s, made
// once in the build folder (BRENX_CUT_MINUTES overrides its length).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "clips/cut.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kClipMs = 25'000;
constexpr int kClips = 10;

int minutes() {
  const char* m = std::getenv("BRENX_CUT_MINUTES");
  return m && std::atoi(m) > 0 ? std::atoi(m) : 10;
}

fs::path ffmpeg() { return brenx::find_on_path("ffmpeg").value_or("ffmpeg"); }

const fs::path& recording() {
  static const fs::path path = [] {
    const fs::path target =
        fs::path(BRENX_BENCH_MEDIA) / ("recording-" + std::to_string(minutes()) + "min.mp4");
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    fs::create_directories(target.parent_path(), ec);
    const fs::path tmp = target.string() + ".part.mp4";
    brenx::Command cmd{ffmpeg().string(),
                       {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=640x360:rate=60", "-t", std::to_string(minutes() * 60),
                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "120", "-pix_fmt",
                        "yuv420p", tmp.string()}};
    (void)brenx::run_process(cmd);
    fs::rename(tmp, target, ec);
    return target;
  }();
  return path;
}

std::int64_t window_start(int i) {
  const std::int64_t span = static_cast<std::int64_t>(minutes()) * 60'000 - kClipMs;
  return span * i / (kClips - 1);
}

void BM_CutTenClips(benchmark::State& state) {
  brenx::bench::TempFolder out;
  for (auto _ : state)
    for (int i = 0; i < kClips; ++i) {
      auto r = brenx::cut_clip(ffmpeg(), "libx264", false, recording(), std::nullopt,
                               window_start(i), kClipMs, out.path / (std::to_string(i) + ".mp4"));
      if (!r || !*r) state.SkipWithError("a cut failed");
    }
}

void BM_CopyTenWindows(benchmark::State& state) {
  brenx::bench::TempFolder out;
  for (auto _ : state)
    for (int i = 0; i < kClips; ++i) {
      brenx::Command cmd{ffmpeg().string(),
                         {"-y", "-hide_banner", "-loglevel", "error", "-ss",
                          brenx::seconds_text(window_start(i)), "-i", recording().string(), "-t",
                          brenx::seconds_text(kClipMs), "-c", "copy",
                          (out.path / (std::to_string(i) + ".mp4")).string()}};
      auto r = brenx::run_process(cmd);
      if (!r || !r->ok()) state.SkipWithError("a copy failed");
    }
}

// One clip from the start, and the same length from the end of the recording.
void BM_CutOneClipAt(benchmark::State& state) {
  brenx::bench::TempFolder out;
  const std::int64_t start = state.range(0) == 0 ? 0 : window_start(kClips - 1);
  for (auto _ : state) {
    auto r = brenx::cut_clip(ffmpeg(), "libx264", false, recording(), std::nullopt, start,
                             kClipMs, out.path / "one.mp4");
    if (!r || !*r) state.SkipWithError("the cut failed");
  }
}

BENCHMARK(BM_CutTenClips)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CopyTenWindows)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CutOneClipAt)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
