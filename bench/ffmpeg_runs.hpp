#pragma once
// What the benchmarks that run ffmpeg share: a quiet ffmpeg run, and a run's wall time beside the
// CPU time of its children (ffmpeg). On a shared machine the CPU time is the steadier figure,
// since the encoder's threads wait for cores the wall clock counts.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/process.hpp"

#include "elapsed.hpp"

namespace brenx::bench {

struct Took {
  double wall = -1;
  double cpu = -1;  // the children's CPU time
};

inline double children_cpu() { return cpu_seconds(RUSAGE_CHILDREN); }

// The run's times, or -1 for both when it fails.
inline Took seconds_of(const std::function<bool()>& run) {
  const double cpu0 = children_cpu();
  auto t0 = std::chrono::steady_clock::now();
  if (!run()) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), children_cpu() - cpu0};
}

// ffmpeg with `args`, quiet and overwriting, in `cwd` when one is given; its error's tail goes to
// standard error.
inline bool ffmpeg(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  Command cmd{"ffmpeg", args};
  cmd.cwd = cwd;
  auto r = run_process(cmd, {});
  if (!r || !r->ok()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err_tail.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// A media file made once by ffmpeg from `args` (inputs and filters, before the output name) and
// kept in the build folder; made under a ".part" name first, so a stopped run leaves no half file.
inline bool made_media(const std::filesystem::path& file, std::vector<std::string> args) {
  if (std::filesystem::exists(file)) return true;
  std::filesystem::create_directories(file.parent_path());
  const std::string part = file.string() + ".part" + file.extension().string();
  args.push_back(part);
  if (!ffmpeg(args)) return false;
  std::filesystem::rename(part, file);
  return true;
}

// A test-pattern clip with a tone, `size` ("1920x1080") at 30 fps, made once: one recipe, since
// the benchmarks share the cached files by name.
inline bool made_test_clip(const std::filesystem::path& file, const std::string& size, int seconds) {
  const std::string d = std::to_string(seconds);
  return made_media(file, {"-f", "lavfi", "-i",
                           "testsrc2=s=" + size + ":r=30:d=" + d + "[out0];sine=f=440:d=" + d + "[out1]",
                           "-c:v", "libx264", "-preset", "ultrafast", "-crf", "20", "-pix_fmt", "yuv420p",
                           "-c:a", "aac"});
}

// The median ratio of alternated rounds: one run each way is at the mercy of a cold cache or a
// busy neighbour.
inline constexpr int kRounds = 3;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `op` and `ref` in alternating order for `rounds` rounds, `op` first (it may make what
// `ref` reads), and prints the median ratios; false when a run failed.
inline bool compare_rounds(const char* what, const std::function<Took()>& ref,
                           const std::function<Took()>& op, const char* goal, int rounds = kRounds) {
  std::vector<double> wall, cpu;
  for (int round = 0; round < rounds; ++round) {
    Took a, b;
    if (round % 2 == 0) {
      b = op();
      a = ref();
    } else {
      a = ref();
      b = op();
    }
    if (a.wall <= 0 || b.wall <= 0) return false;
    std::printf("  %s, round %d: reference %.2f s wall (%.2f s CPU), measured %.2f s wall (%.2f s CPU)\n",
                what, round + 1, a.wall, a.cpu, b.wall, b.cpu);
    wall.push_back(b.wall / a.wall);
    cpu.push_back(b.cpu / a.cpu);
  }
  std::printf("  %s: ratio (median of %d) %.2fx wall, %.2fx CPU (%s)\n", what, rounds, median(wall),
              median(cpu), goal);
  return true;
}

}  // namespace brenx::bench
