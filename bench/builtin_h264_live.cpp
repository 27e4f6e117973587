// A live recording through the built-in H.264 encoder: a synthetic 1080p source at 60 frames per
// second for a number of seconds (60 unless given), on the real clock, as the capture thread
// would send it. Prints frames sent, frames dropped because the encoder fell behind, frames
// encoded, the CPU time and how many cores that is.
//   bench_builtin_h264_live [seconds]      (run under `taskset -c 0,1` for two cores)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/libav_encoder.hpp"
#include "live_source.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  constexpr std::uint32_t kW = 1920, kH = 1080;
  const std::size_t stride = kW * 4;
  const auto out = std::filesystem::temp_directory_path() / "brenx-bench-builtin.mp4";

  const auto pics = brenx::bench::synthetic_pictures(kW, kH, 8);

  auto counters = std::make_shared<brenx::LibavCounters>();
  auto enc = brenx::open_libav_encoder({out, brenx::VideoCodec::H264, kW, kH, true}, counters);
  if (!enc) {
    std::fprintf(stderr, "start failed: %s\n", enc.error().message().c_str());
    return 1;
  }
  const auto t0 = steady_clock::now();
  const double cpu0 = brenx::bench::cpu_seconds(RUSAGE_SELF);
  std::uint64_t n = 0;
  for (auto next = t0; next < t0 + std::chrono::seconds(seconds);
       next += microseconds(1'000'000 / 60), ++n) {
    std::this_thread::sleep_until(next);
    const auto& pic = pics[n % pics.size()];
    brenx::CapturedFrame f{pic, kW, kH, stride, 0};
    const auto t_us = duration_cast<microseconds>(steady_clock::now() - t0).count();
    if (auto r = (*enc)->send(f, t_us); !r) {
      std::fprintf(stderr, "send failed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  const double fed = duration<double>(steady_clock::now() - t0).count();
  if (auto r = (*enc)->finish(); !r) {
    std::fprintf(stderr, "finish failed: %s\n", r.error().message().c_str());
    return 1;
  }
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double cpu = brenx::bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  std::printf("sent %llu, dropped %llu, encoded %llu in %.1f s (finish took %.2f s); cpu %.1f s = %.2f cores\n",
              static_cast<unsigned long long>(counters->sent.load()),
              static_cast<unsigned long long>(counters->dropped.load()),
              static_cast<unsigned long long>(counters->encoded.load()), fed, wall - fed, cpu,
              cpu / wall);
  std::filesystem::remove(out);
  return counters->dropped.load() == 0 ? 0 : 2;
}
