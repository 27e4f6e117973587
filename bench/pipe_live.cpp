// A live recording through the real pipe: a synthetic 1080p source at 60 frames per second for
// a number of seconds (60 unless given), libx264 with the recording's settings, on the real
// clock. Prints what a recording must keep: every 30-per-second slot written, no frame lost to
// a full channel, and ffmpeg's encode speed and CPU time.
//   bench_pipe_live [seconds] [ffmpeg]      (run under `taskset -c 0,1` for two cores)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/frames.hpp"
#include "capture/pipe.hpp"
#include "common/clock.hpp"
#include "live_source.hpp"

// Feeds the recorder on the steady clock, ends the recording and prints the totals. A failed start
// or a frame the handler refuses returns 1 before any figure is printed.
int main(int argc, char** argv) {
  using namespace std::chrono;
  // Text that is not a number becomes 0 here, and the capture loop then makes no pass.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::filesystem::path ffmpeg = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";
  constexpr std::uint32_t kW = 1920, kH = 1080;
  const std::size_t stride = kW * 4;
  const auto out = std::filesystem::temp_directory_path() / "brenx-bench-live.mp4";

  const auto pics = brenx::bench::synthetic_pictures(kW, kH, 8);

  auto shared = std::make_shared<brenx::RecorderShared>(
      out, ffmpeg, brenx::Encoder{brenx::Encoder::Kind::Ffmpeg, "libx264"});
  brenx::RecordingSettings settings{kW, kH, shared};
  auto handler = brenx::setup_recorder_encoder(settings);
  if (!handler) {
    std::fprintf(stderr, "start failed: %s\n", handler.error().message().c_str());
    return 1;
  }
  // Fetched while the recording still runs, so the totals below are read through this handle after
  // the finish.
  auto counters = shared->pipe.with([](auto& p) { return p->counters; });
  const std::int64_t clock_start = shared->first_frame_ms.load();

  std::atomic<bool> stop{false};
  const auto t0 = steady_clock::now();
  const double cpu0 = brenx::bench::cpu_seconds(RUSAGE_SELF);
  std::uint64_t captured = 0;
  // Each deadline is the previous one plus a fixed step, not the time of waking plus a step, so a
  // late wake does not shift the later frames. The step is a whole 16,666 µs, which gives 3601
  // frames in 60 s.
  for (auto next = t0; next < t0 + std::chrono::seconds(seconds);
       next += microseconds(1'000'000 / 60), ++captured) {
    std::this_thread::sleep_until(next);
    const auto& px = pics[captured % pics.size()];
    if (!brenx::on_frame_arrived(**handler, {px, kW, kH, stride, 0}, stop)) return 1;
  }
  // Read before the finishing call, so the time spent waiting for the encoder adds no slots to
  // those due.
  const std::int64_t last_ms = brenx::clock().now_ms();
  const auto stop_at = steady_clock::now();
  // The flag must drop before the next call: that extra frame lets the handler see it and end the
  // recording, and the call's duration is the finish wait.
  shared->running = false;
  (void)brenx::on_frame_arrived(**handler, {pics[0], kW, kH, stride, 0}, stop);
  const double finish_s = duration<double>(steady_clock::now() - stop_at).count();
  const double wall_s = duration<double>(steady_clock::now() - t0).count();

  // Turns the index of the last slot into a count: index 1799 means 1800 slots due.
  const std::int64_t slots_due = brenx::pipe_slot(last_ms - clock_start) + 1;
  std::printf("seconds                   %d\n", seconds);
  std::printf("frames captured           %llu\n", static_cast<unsigned long long>(captured));
  std::printf("frames taken (paced)      %llu\n",
              static_cast<unsigned long long>(shared->frame_count.load()));
  std::printf("slots due (30/s)          %lld\n", static_cast<long long>(slots_due));
  std::printf("slots written             %llu\n",
              static_cast<unsigned long long>(counters->slots_written.load()));
  std::printf("lost to a full channel    %llu\n",
              static_cast<unsigned long long>(counters->dropped_full.load()));
  std::printf("dropped by the writer     %llu\n",
              static_cast<unsigned long long>(counters->dropped_late.load()));
  std::printf("finish wait (s)           %.2f\n", finish_s);
  // Slots over 30 are seconds of video, and the wall time includes the finish wait: 1800 slots in
  // 61 s give 0.98.
  std::printf("encode speed (x realtime) %.2f\n",
              static_cast<double>(counters->slots_written.load()) / 30.0 / wall_s);
  std::printf("cpu program (s)           %.2f\n", brenx::bench::cpu_seconds(RUSAGE_SELF) - cpu0);
  // The system counts a child's CPU time here only once it has ended and been waited for, so this
  // has to come after the finish.
  std::printf("cpu ffmpeg (s)            %.2f\n", brenx::bench::cpu_seconds(RUSAGE_CHILDREN));
  std::printf("first error               %s\n",
              shared->first_error.get().value_or("none").c_str());
  std::filesystem::remove(out);
  return 0;
}
