// Settings are loaded and saved whole at every change, from many threads: this measures what one
// load-change-save costs with a realistic amount of history in the file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app/state.hpp"

static void BM_UpdateState(benchmark::State& st) {
  auto dir = std::filesystem::temp_directory_path() / "brenx-bench-state";
  std::filesystem::create_directories(dir);
  ::setenv("BRENX_DATA", dir.c_str(), 1);
  brenx::update_state([](brenx::State& s) {
    for (int i = 0; i < 500; ++i) s.synced.push_back("0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a" + std::to_string(i % 10));
    for (int i = 0; i < 20; ++i) {
      brenx::Pending p;
      p.file = "/clips/raw/r" + std::to_string(i) + ".mp4";
      p.started_at_ms = 1;
      p.stopped_at_ms = 2;
      p.marks = {{1, 1}, {2, 2}};
      s.pendingClips.push_back(std::move(p));
    }
  });
  for (auto _ : st) brenx::update_state([](brenx::State& s) { s.autoSync = !s.autoSync.value_or(true); });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateState);
