// The storage cap runs after every Film cycle that cut or made something, after each sync that
// cut clips and when the user changes the cap. With everything under the cap it deletes nothing
// and must cost little more than listing the clips (goal: at most 2.5 listings). Each iteration times one
// list_clips of 2,000 clips (the reference) and then one enforce_storage_cap over them and 100
// cut Film folders; `ratio` is the cap over the listing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "clips/library.hpp"
#include "clips/sidecar.hpp"
#include "film/cap.hpp"
#include "film/store.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(const fs::path& data) {
  const fs::path clips = data / "clips";
  fs::create_directories(clips);
  for (int i = 0; i < 2000; ++i) {
    brenx::ClipMeta m;
    m.file = (clips / fmt::format("ace-r{}-0a1b2c3d.mp4", i)).string();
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
  for (int i = 0; i < 100; ++i) {
    Entry e;
    e.key = fmt::format("Match-202405{:02}-{:02}{:02}00", 1 + i % 28, i / 28 % 24, i % 60);
    e.recording = "/raw/" + e.key + ".mp4";
    e.created_ms = 1'750'000'000'000 + i;
    e.played_ms = 1'714'000'000'000 + i * 60'000LL;
    e.cut = true;
    (void)write_film_entry(data, e);
    for (const char* name : {"fight-1.mp4", "fight-1.jpg", "fight-1-seen.jpg", "fight-1-p.mp4"})
      std::ofstream(film_dir(data, e.key) / name) << "clip";
  }
}

void BM_StorageCapUnderTheCap(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  fill(dir.path);
  constexpr std::uint64_t kCap = 5ull << 30;
  enforce_storage_cap(dir.path, kCap);  // warm
  double listing = 0, cap = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto clips = brenx::list_clips(dir.path / "clips");
    benchmark::DoNotOptimize(clips);
    listing += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    enforce_storage_cap(dir.path, kCap);
    const double took = seconds_since(t0);
    cap += took;
    state.SetIterationTime(took);
    if (clips.size() != 2000) state.SkipWithError("clips went missing");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["listing_ms"] = listing / n * 1000;
  state.counters["cap_ms"] = cap / n * 1000;
  state.counters["ratio"] = cap / listing;
}
BENCHMARK(BM_StorageCapUnderTheCap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
