// The window stages.
//
// Per-frame pixel work, one core, against the goals of 3 ms per sight frame and 2 ms per motion
// frame: the outline detector on a busy painted 960 x 540 rgb24 centre frame and on a quiet one
// (one enemy on dark ground), and the block matcher on a 480 x 270 gray pair of shifted noise.
//
// Whole stages through the worker pool with 1, 2 and 3 workers, in decoded frames per second
// (wall clock): 30 fight windows of 6 s through the sight reader (60 frames/s) and 16 turn
// windows of 9 s through the motion reader, from a 75 s 1080p60 recording (a panned colour
// noise with a moving yellow enemy) made once in the build folder. The 1-worker run is the
// reference for the others.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "aim/motion.hpp"
#include "aim/sight.hpp"
#include "aim/sight_paint.hpp"
#include "aim/windows.hpp"
#include "common/process.hpp"

namespace {

using namespace brenx::aim;
namespace fs = std::filesystem;

void detect(benchmark::State& state, const test::SightCanvas& frame) {
  for (auto _ : state) {
    auto found = detect_outlines(frame.px);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DetectOutlinesBusy(benchmark::State& state) { detect(state, test::busy_scene()); }
BENCHMARK(BM_DetectOutlinesBusy)->Unit(benchmark::kMicrosecond);

void BM_DetectOutlinesQuiet(benchmark::State& state) {
  test::SightCanvas frame;
  frame.enemy(490, 226, test::kYellow);
  detect(state, frame);
}
BENCHMARK(BM_DetectOutlinesQuiet)->Unit(benchmark::kMicrosecond);

// Smooth noise, 3 x 3 box-blurred, 40 columns wider than a frame so that it can slide.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> raw(std::size_t{w} * h), out(raw.size());
  for (auto& v : raw) v = static_cast<std::uint8_t>(rng());
  for (std::uint32_t y = 1; y + 1 < h; ++y)
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += raw[(y + dy) * w + x + dx];
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(sum / 9);
    }
  return out;
}

std::vector<std::uint8_t> motion_view(const std::vector<std::uint8_t>& tex, std::uint32_t tex_w,
                                      std::uint32_t at) {
  std::vector<std::uint8_t> f(kMotionFrameBytes);
  for (std::uint32_t y = 0; y < kMotionHeight; ++y)
    for (std::uint32_t x = 0; x < kMotionWidth; ++x)
      f[std::size_t{y} * kMotionWidth + x] = tex[std::size_t{y} * tex_w + x + at];
  return f;
}

void BM_ReadMotion(benchmark::State& state) {
  const auto tex = noise(kMotionWidth + 40, kMotionHeight);
  const auto prev = motion_view(tex, kMotionWidth + 40, 10), cur = motion_view(tex, kMotionWidth + 40, 13);
  for (auto _ : state) {
    auto m = read_motion(prev, cur, MotionRegion{});
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMotion)->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kRecordingMs = 75'000;

fs::path ffmpeg() { return brenx::find_on_path("ffmpeg").value_or("ffmpeg"); }

const fs::path& recording() {
  static const fs::path path = [] {
    const fs::path target = fs::path(BRENX_BENCH_MEDIA) / "aim-windows-1080p60.mp4";
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    fs::create_directories(target.parent_path(), ec);
    const fs::path tmp = target.string() + ".part.mp4";
    // One noise picture, 480 columns wider than the screen, looped and slid 4 pixels a frame;
    // an enemy (head box over a body box) swinging across the centre.
    const std::string graph =
        "color=c=0x806040:s=480x216:r=60:d=1,format=yuv444p,noise=alls=50:allf=u,"
        "scale=2400:1080:flags=bicubic,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/60/TB,"
        "crop=1920:1080:x='mod(n*4\\,480)':y=0,"
        "drawbox=x='940+300*sin(t)':y=420:w=40:h=22:color=yellow:t=3,"
        "drawbox=x='928+300*sin(t)':y=446:w=64:h=110:color=yellow:t=3";
    brenx::Command cmd{ffmpeg().string(),
                       {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", graph, "-t",
                        std::to_string(kRecordingMs / 1000), "-c:v", "libx264", "-preset",
                        "ultrafast", "-crf", "26", "-g", "120", "-pix_fmt", "yuv420p", tmp.string()}};
    (void)brenx::run_process(cmd);
    fs::rename(tmp, target, ec);
    return target;
  }();
  return path;
}

// `windows` windows of `length_ms`, spread evenly over the recording (they overlap).
std::int64_t window_start(std::size_t i, std::size_t windows, std::int64_t length_ms) {
  return (kRecordingMs - length_ms) * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(windows - 1);
}

// Runs a stage whose job gives the number of frames it read; reports frames per second.
void run_stage(benchmark::State& state, std::size_t windows,
               const std::function<brenx::Result<std::size_t>(std::size_t, const std::atomic<bool>&)>& read) {
  if (!fs::exists(recording())) {
    state.SkipWithError("the recording could not be made");
    return;
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto out = run_window_stage(
        windows, 0,
        [&](std::size_t i, const std::atomic<bool>& stop) -> brenx::Result<std::string> {
          auto n = read(i, stop);
          if (!n) return std::unexpected(n.error());
          return std::to_string(*n);
        },
        [&](std::size_t, brenx::Result<std::string> r) {
          if (!r) return false;
          frames += std::stoul(*r);
          return true;
        },
        [] { return false; }, static_cast<std::size_t>(state.range(0)));
    if (out.error || out.done != windows) state.SkipWithError("a window was not read");
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}

void BM_SightStage(benchmark::State& state) {
  constexpr std::int64_t kLength = 6'000;
  run_stage(state, 30, [](std::size_t i, const std::atomic<bool>& stop) -> brenx::Result<std::size_t> {
    const auto start = window_start(i, 30, kLength);
    auto w = read_sight_frames(start, start + kLength, recording(), 1.0, 1920, 1080, 60,
                               [&] { return !stop.load(); }, 30);
    if (!w) return std::unexpected(w.error());
    return (*w)[0].size();
  });
}
BENCHMARK(BM_SightStage)
    ->Arg(1)->Arg(2)->Arg(3)->ArgName("workers")
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TurnStage(benchmark::State& state) {
  constexpr std::int64_t kLength = 9'000;
  run_stage(state, 16, [](std::size_t i, const std::atomic<bool>& stop) -> brenx::Result<std::size_t> {
    const auto start = window_start(i, 16, kLength);
    auto w = read_motion_frames(start, start + kLength, recording(), [&] { return !stop.load(); }, 30);
    if (!w) return std::unexpected(w.error());
    // One entry a frame but the first, which only starts the comparison (the recording
    // repeats no frame, so none is left over as a trailing duplicate).
    return w->dx.size() + 1;
  });
}
BENCHMARK(BM_TurnStage)
    ->Arg(1)->Arg(2)->Arg(3)->ArgName("workers")
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
