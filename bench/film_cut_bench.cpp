// Film's cutting of one fight from a long recording: the same 11 s window near the start (0:05)
// and near the end (1:45) of a 2-minute 720p60 recording, with Film's own clip command. The
// seek stands before the input, so the late cut should cost about what the early one does: the
// counter late_over_early is the ratio (goal: at most 1.2). Then the thumbnail and the preview
// of that clip, in seconds each.
//
// The recording is made once in the build folder.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/files.hpp"
#include "common/process.hpp"
#include "film/fights.hpp"
#include "film/job.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using brenx::film::FilmTool;

constexpr std::int64_t kWindowMs = 11'000;

std::string ffmpeg() { return brenx::find_on_path("ffmpeg").value_or("ffmpeg").string(); }

const fs::path& recording() {
  static const fs::path path = [] {
    const fs::path target = fs::path(BRENX_BENCH_MEDIA) / "film-720p60-2min.mp4";
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    fs::create_directories(target.parent_path(), ec);
    const fs::path tmp = target.string() + ".part.mp4";
    brenx::Command cmd{ffmpeg(),
                       {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=60", "-t", "120", "-c:v", "libx264", "-preset", "ultrafast",
                        "-g", "120", "-pix_fmt", "yuv420p", tmp.string()}};
    (void)brenx::run_process(cmd);
    fs::rename(tmp, target, ec);
    return target;
  }();
  return path;
}

double seconds_of(const std::function<bool()>& run, benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run()) state.SkipWithError("ffmpeg failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FilmCutEarlyAndLate(benchmark::State& state) {
  brenx::bench::TempFolder out;
  FilmTool tool{ffmpeg(), "libx264", false};
  const fs::path clip = out.path / "fight-1.mp4";
  double early = 0, late = 0, thumb = 0, preview = 0;
  auto run = [&](const std::vector<std::string>& args) {
    return brenx::film::run_quiet(tool.ffmpeg, args) == brenx::film::QuietRun::Ok;
  };
  const std::string rec = recording().string();
  for (auto _ : state) {
    late = seconds_of([&] { return run(brenx::film::cut_fight_clip(rec, 105'000, kWindowMs, tool, clip)); }, state);
    early = seconds_of([&] { return run(brenx::film::cut_fight_clip(rec, 5'000, kWindowMs, tool, clip)); }, state);
    thumb = seconds_of([&] { return run(brenx::film::fight_thumbnail(clip, 8'500, out.path / "fight-1.jpg")); }, state);
    preview = seconds_of([&] { return run(brenx::film::fight_preview(clip, {7'200, 3'000}, out.path / "p.mp4")); },
                         state);
  }
  state.counters["early_s"] = early;
  state.counters["late_s"] = late;
  state.counters["late_over_early"] = early > 0 ? late / early : 0;
  state.counters["thumbnail_s"] = thumb;
  state.counters["preview_s"] = preview;
}

BENCHMARK(BM_FilmCutEarlyAndLate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
