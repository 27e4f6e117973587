// Kill-feed reading: the whole reading of a 30 s 1080p60 clip with eight kills (the heads check,
// the coarse stretch, each kill's fine stretch and entry frames) against ffmpeg's bare decode of
// the same file in the same run, and the headshot-icon matcher against its plain scan. The
// reading must find all eight kills' marks; the goal is a median ratio over the rounds of at most
// 1.2, wall clock and CPU time alike.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "bench/temp_folder.hpp"
#include "clips/clip_kill_feed.hpp"
#include "clips/kill_feed.hpp"
#include "clips/sidecar.hpp"
#include "common/process.hpp"
#include "elapsed.hpp"
#include "ffmpeg_runs.hpp"

namespace brenx {
namespace {

std::filesystem::path ffmpeg() { return find_on_path("ffmpeg").value_or("ffmpeg"); }

bench::TempFolder& folder() {
  static bench::TempFolder dir;
  return dir;
}

constexpr std::int64_t kKillsMs[] = {2'000, 5'500, 9'000, 12'500, 16'000, 19'500, 23'000, 26'500};

// A 30 s 1080p60 H.264 clip at about 10 Mbit/s whose kill feed shows an entry (a yellow frame
// around a dark box with a green name) at each kill for 4 s, made once per run. The test pattern
// behind it sweeps a red-to-yellow bar through the top right, which crosses the last kill's entry
// and makes it unreadable (as it should be): the feed's corner is kept plain gray.
const std::filesystem::path& clip() {
  static const auto path = [] {
    auto out = folder().path / "clip.mp4";
    std::string graph = "testsrc2=size=1920x1080:rate=60:d=30,drawbox=x=1152:y=43:w=768:h=281:color=0x3c3c3c:t=fill";
    const int tops[] = {60, 100, 140};
    int n = 0;
    for (const auto ms : kKillsMs) {
      const double t = static_cast<double>(ms) / 1000.0;
      const int x = 1152 + 300, y = 43 + tops[n++ % 3];
      const auto on = fmt::format("enable='between(t,{},{})'", t, t + 4);
      graph += fmt::format(",drawbox=x={}:y={}:w=440:h=30:color=0x1e1e1e:t=fill:{}", x, y, on);
      graph += fmt::format(",drawbox=x={}:y={}:w=440:h=30:color=0xffe146:t=3:{}", x, y, on);
      graph += fmt::format(",drawbox=x={}:y={}:w=150:h=16:color=0x28d282:t=fill:{}", x + 20, y + 7, on);
    }
    Command cmd{ffmpeg().string(),
                {"-v", "error", "-y", "-f", "lavfi", "-i", graph, "-c:v", "libx264", "-preset",
                 "veryfast", "-b:v", "10M", "-pix_fmt", "yuv420p", out.string()}};
    (void)run_process(cmd);
    return out;
  }();
  return path;
}

using bench::cpu_seconds;
using bench::median;
using bench::seconds_since;
double own_cpu() { return cpu_seconds(RUSAGE_SELF); }
double children_cpu() { return cpu_seconds(RUSAGE_CHILDREN); }

// Each iteration times ffmpeg's bare decode of the clip and the whole reading of it (wall and
// CPU), in alternating order so that a busy moment weighs on both; the reading's time is the
// benchmark's. The counters give the means and the median ratios of the rounds (reading over
// bare decode).
void BM_KillFeedReading(benchmark::State& state) {
  clip();
  double bare = 0, reading = 0;
  std::vector<double> wall_ratios, cpu_ratios;
  std::size_t marks = 0;
  int round = 0;
  for (auto _ : state) {
    double bare_wall = 0, bare_cpu = 0;
    auto decode_bare = [&] {
      const double kids0 = children_cpu();
      const auto b0 = std::chrono::steady_clock::now();
      Command decode{ffmpeg().string(), {"-v", "error", "-i", clip().string(), "-f", "null", "-"}};
      auto ran = run_process(decode);
      bare_wall = seconds_since(b0);
      bare_cpu = children_cpu() - kids0;
      return ran && ran->ok();
    };
    if (round % 2 == 1 && !decode_bare()) state.SkipWithError("the bare decode failed");
    ClipMeta meta;
    meta.file = clip().string();
    meta.kind = "multikill";
    meta.duration_ms = 30'000;
    meta.kills.assign(std::begin(kKillsMs), std::end(kKillsMs));
    meta.heads = {kKillsMs[1], kKillsMs[4]};
    meta.kills_exact = true;
    meta.kills_refined_ms = 0;
    if (auto written = write_clip_meta(meta); !written) state.SkipWithError(written.error().message().c_str());
    const double cpu0 = own_cpu() + children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    auto read = read_clip_kill_feed(ffmpeg(), meta);
    const double took = seconds_since(t0), took_cpu = own_cpu() + children_cpu() - cpu0;
    if (round % 2 == 0 && !decode_bare()) state.SkipWithError("the bare decode failed");
    ++round;
    bare += bare_wall;
    reading += took;
    state.SetIterationTime(took);
    wall_ratios.push_back(took / bare_wall);
    cpu_ratios.push_back(took_cpu / bare_cpu);
    if (!read) state.SkipWithError(read.error().message().c_str());
    marks = meta.marks.size();
    // Every kill of the clip shows in its feed: a mark for each.
    if (marks != std::size(kKillsMs)) state.SkipWithError(fmt::format("{} marks for {} kills", marks, std::size(kKillsMs)).c_str());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare / n;
  state.counters["reading_s"] = reading / n;
  state.counters["ratio_wall"] = median(wall_ratios);
  state.counters["ratio_cpu"] = median(cpu_ratios);
  state.counters["marks"] = static_cast<double>(marks);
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

BENCHMARK(BM_KillFeedReading)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_IconMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IconMatcherPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brenx
