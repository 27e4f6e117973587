// The reading checkpoint of a 45-minute match read at 60 frames per second, with 40 fight
// windows of sight boxes: serialised, written (temporary file and rename) and parsed, whole and
// as the sight pass writes it (only the new window serialised, the earlier ones cached).
#include <benchmark/benchmark.h>

#include "temp_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "aim/store/files.hpp"
#include "aim/store/json_out.hpp"
#include "aim/store/progress.hpp"
#include "common/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::aim;

constexpr std::uint32_t kFps = 60;
constexpr std::uint64_t kFrames = 45ull * 60 * kFps;

// A HUD reader state with the run counts a long match gives: the ammo and health counters
// change every few frames, the clock every second.
std::string reader_state() {
  JsonOut o(1 << 20);
  o.obj().kv("fps", kFps).kv("frames", kFrames).key("obs").arr();
  for (std::uint64_t f = 0; f < kFrames; f += 8)
    o.arr().put(8u).put(static_cast<std::uint16_t>(25 - f / 8 % 25)).put(static_cast<std::uint16_t>(100 - f / 64 % 100))
        .put(f % 4000 < 200).put(false).end_arr();
  o.end_arr().key("error").arr();
  for (std::uint64_t f = 0; f < kFrames; f += 30) o.arr().put(30u).put(f % 60 ? std::optional<std::uint16_t>(85) : std::nullopt).end_arr();
  o.end_arr().key("clock").arr();
  for (std::uint64_t f = 0; f < kFrames; f += kFps) o.arr().put(kFps).put(static_cast<std::uint16_t>(100 - f / kFps % 100)).end_arr();
  o.end_arr().key("sample_gaps").arr();
  for (int i = 0; i < 1000; ++i) o.arr().put(160u).put(std::uint64_t{1}).end_arr();
  o.end_arr().key("melee").arr();
  for (int i = 0; i < 500; ++i) o.arr().put(324u).put(i % 2 == 0).end_arr();
  o.end_arr().key("ammo_ink").arr();
  for (int i = 0; i < 2000; ++i) o.arr().put(81u).put(i % 2 == 0).end_arr();
  o.end_arr().key("report_looks").arr();
  for (int i = 0; i < 50; ++i) o.arr().put(std::uint64_t(i) * 3000).arr().put(12).put(40).end_arr().arr().put(100).end_arr().end_arr();
  o.end_arr().key("tracker").obj().key("seen").arr();
  for (int i = 0; i < 6; ++i) o.arr().put(i % 2 == 1).put(std::string(720, 'a')).put(std::optional<std::string>("Vandal")).end_arr();
  o.end_arr().kv("current", 0).key("rival").null().key("fresh").arr().arr().end_arr().arr().end_arr().end_arr()
      .kv("misses", 0).kv("first_miss", 0).kv("n", 0).key("changes").arr();
  for (int i = 0; i < 200; ++i) o.arr().put(std::uint64_t(i) * 800).put(std::optional<std::uint64_t>(i % 6)).end_arr();
  o.end_arr().end_obj().end_obj();
  return o.take();
}

// One fight window of 8 seconds: per colour and frame, about one outline box in three frames.
SightEntry window(int seed) {
  SightEntry e;
  for (int c = 0; c < 3; ++c)
    for (int f = 0; f < 8 * 60; ++f) {
      std::vector<SightBox> boxes;
      if ((f + c + seed) % 3 == 0)
        boxes.push_back(SightBox{static_cast<std::uint32_t>(40 + f % 90), -20 + f % 7, 15, -60, 30,
                                 std::array<std::int32_t, 2>{-3, -50}, -58});
      e.colours[c].push_back(std::move(boxes));
    }
  return e;
}

Progress checkpoint(int windows) {
  Progress p;
  p.file_bytes = 4'000'000'000;
  p.read_ms = 900'000;
  p.hud = reader_state();
  p.hud_done = true;
  for (int i = 0; i < windows; ++i) p.sight.push_back(window(i));
  return p;
}

// Serialise, write and parse the whole checkpoint of 40 windows.
void BM_CheckpointWholeRoundTrip(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  Progress p = checkpoint(40);
  for (auto _ : state) {
    write_aim_progress(dir.path, "match.mp4", p);
    auto back = read_aim_progress(dir.path, "match.mp4");
    if (!back) state.SkipWithError("the checkpoint did not read");
  }
  state.counters["file_bytes"] =
      static_cast<double>(fs::file_size(aim_progress_path(dir.path, "match.mp4")));
}
BENCHMARK(BM_CheckpointWholeRoundTrip)->Unit(benchmark::kMillisecond);

// The sight pass's checkpoint after its 40th window: the earlier 39 come from the cache.
void BM_CheckpointSightPassWrite(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  Progress p = checkpoint(40);
  CheckpointCache cache;
  Progress first = p;
  first.sight.pop_back();
  (void)serialize_progress(first, &cache);
  for (auto _ : state) {
    state.PauseTiming();
    cache.sight.resize(39);
    state.ResumeTiming();
    write_aim_progress(dir.path, "match.mp4", p, &cache);
  }
}
BENCHMARK(BM_CheckpointSightPassWrite)->Unit(benchmark::kMillisecond);

// The same write serialising every window again, as without the cache.
void BM_CheckpointSightPassWriteUncached(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  Progress p = checkpoint(40);
  for (auto _ : state) write_aim_progress(dir.path, "match.mp4", p);
}
BENCHMARK(BM_CheckpointSightPassWriteUncached)->Unit(benchmark::kMillisecond);

}  // namespace
