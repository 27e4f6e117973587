// The auto montage the user waits for after one click: studio_auto_montage's work (standard, 40
// clips of the library with sidecars and kill times, so no service call and no ffmpeg run:
// candidates read, moments chosen, clips ordered, titles placed, the project checked, beat
// synced and stored) against studio_project_save of its result, the store's own work, in the
// same run. The counter `ratio` is the montage over the save.
#include <benchmark/benchmark.h>

#include <string>

#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "ratio.hpp"
#include "studio/montage.hpp"
#include "studio/store.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace studio = brenx::studio;

constexpr int kClips = 40;

std::vector<std::string> make_clips(const fs::path& data) {
  std::vector<std::string> files;
  for (int i = 0; i < kClips; ++i) {
    const std::string name = "clip-" + std::to_string(i) + ".mp4";
    const fs::path file = data / "clips" / name;
    fs::create_directories(file.parent_path());
    if (!brenx::write_file_atomic(file, "mp4")) return {};
    brenx::ClipMeta m;
    m.file = file.string();
    m.kind = i % 7 == 0 ? "ace" : "multikill";
    m.label = "Triple kill";
    m.match_id = "0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(i % 5);
    m.round = i % 13;
    m.created_ms = 1'759'140'000'000 + i * 60'000;
    m.duration_ms = 20000;
    m.score = (i * 37) % 100;
    m.kills = {3000, 5000 + i * 10, 9000, 15000};
    m.kills_exact = i % 2 == 0;
    m.map = "Ascent";
    m.agent = "Jett";
    if (!brenx::write_clip_meta(m)) return {};
    files.push_back(name);
  }
  return files;
}

void BM_AutoMontage(benchmark::State& state) {
  brenx::bench::TempFolder data;
  const auto files = make_clips(data.path);
  if (files.empty()) return state.SkipWithError("the clips were not written");
  const studio::AutoMontageArgs args{.files = files, .template_ = "highlights"};
  const studio::FfmpegLookup no_ffmpeg = [] { return std::optional<fs::path>(); };
  auto made = studio::build_auto_montage(data.path, no_ffmpeg, args);
  if (!made || made->items.size() != kClips) return state.SkipWithError("the montage failed");
  const studio::Project project = *made;
  brenx::bench::time_against(
      state, "save",
      [&] { benchmark::DoNotOptimize(studio::save_project(data.path, project)); }, "montage",
      [&] { benchmark::DoNotOptimize(studio::build_auto_montage(data.path, no_ffmpeg, args)); });
}

}  // namespace

BENCHMARK(BM_AutoMontage)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
