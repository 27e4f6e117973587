// The full check of a cached music track: verify_cached_track over an 80 MiB track (the record
// read, the size check and SHA-256 in 64 KiB reads) against `sha256sum` of the same file in the
// same run, both from a warm page cache. The counter `vs_sha256sum` is ours over theirs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <vector>

#include "common/process.hpp"
#include "studio/music_cache.hpp"
#include "temp_folder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace music = brenx::studio::music;

void BM_VerifyCachedTrack(benchmark::State& state) {
  brenx::bench::TempFolder data;
  const std::string id = "trk-80mib";
  const auto audio = music::track_audio_path(data.path, id);
  std::filesystem::create_directories(audio.parent_path());
  {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream out(audio, std::ios::binary);
    for (int i = 0; i < 160; ++i) {  // 160 × 512 KiB
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(block[0]));
    }
  }
  const brenx::Command sum{"sha256sum", {audio.string()}};
  auto first = brenx::run_process(sum);
  if (!first || !first->ok()) return state.SkipWithError("sha256sum did not run");
  const std::string sha = first->out.substr(0, 64);
  music::Sidecar record{id, sha, std::filesystem::file_size(audio), 1, 1, nullptr};
  if (!music::write_track_record(music::music_cache_dir(data.path), record))
    return state.SkipWithError("the record was not written");

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = music::verify_cached_track(data.path, id, sha);
    const auto t1 = Clock::now();
    auto run = brenx::run_process(sum);
    const auto t2 = Clock::now();
    if (!ok || !run || run->out.substr(0, 64) != sha) state.SkipWithError("the checksums differ");
    const double mine = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(mine);
    ours += mine;
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["vs_sha256sum"] = ours / theirs;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.bytes));
}

}  // namespace

BENCHMARK(BM_VerifyCachedTrack)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
