// The Clip Studio home's list: studio_projects_list's work (every project loaded and checked
// against its clips' sidecars, summarised and written as the reply) over 200 projects of 40 items,
// 8,000 sidecar reads, against reading and parsing the same project and sidecar files without
// the check, in the same run. The counter `vs_plain_reads` is ours over the plain reads; the
// list runs on the main thread, so its own time (ms per list) is the figure the user feels.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "studio/store.hpp"
#include "temp_folder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace studio = brenx::studio;

constexpr int kProjects = 200;
constexpr int kItems = 40;
constexpr int kClips = 400;

std::string clip_name(int i) { return "clip-" + std::to_string(i) + ".mp4"; }

bool make_folder(const fs::path& data) {
  for (int c = 0; c < kClips; ++c) {
    const fs::path file = data / "clips" / clip_name(c);
    fs::create_directories(file.parent_path());
    if (!brenx::write_file_atomic(file, "mp4")) return false;
    brenx::ClipMeta m;
    m.file = file.string();
    m.kind = "triple";
    m.label = "Triple kill";
    m.match_id = "0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(c % 10);
    m.duration_ms = 20000;
    m.kills = {3000, 5000, 7000};
    if (!brenx::write_clip_meta(m)) return false;
  }
  for (int p = 0; p < kProjects; ++p) {
    studio::Project project;
    project.name = "Project " + std::to_string(p);
    project.createdMs = 1'700'000'000'000 + p;
    for (int i = 0; i < kItems; ++i) {
      studio::Item item;
      item.file = clip_name((p * 7 + i) % kClips);
      for (auto [start, end] : {std::pair{1.0, 4.0}, std::pair{6.0, 9.5}}) {
        brenx::Segment piece;
        piece.start = start;
        piece.end = end;
        item.segments.push_back(piece);
      }
      project.items.push_back(item);
    }
    studio::Text caption;
    caption.text = "Best of the day";
    project.texts = {caption};
    if (!studio::save_project(data, project)) return false;
  }
  return true;
}

// What any list must do at least: read and parse every project and every sidecar it names.
std::size_t plain_reads(const fs::path& data) {
  std::size_t parsed = 0;
  for (const auto& e : fs::directory_iterator(studio::projects_dir(data))) {
    auto text = brenx::read_file(e.path());
    if (!text) continue;
    auto project = studio::project_from_text(*text);
    if (!project) continue;
    for (const auto& item : project->items) {
      auto side = brenx::read_file(brenx::clip_meta_path(data / "clips" / item.file));
      if (side && brenx::parse_clip_meta(*side)) ++parsed;
    }
  }
  return parsed;
}

std::string list_reply(const fs::path& data) {
  brenx::OJson out = brenx::OJson::array();
  for (const auto& s : studio::list_projects(data)) out.push_back(studio::summary_to_value(s));
  return out.dump();
}

void BM_ProjectsList(benchmark::State& state) {
  brenx::bench::TempFolder data;
  if (!make_folder(data.path)) return state.SkipWithError("the projects were not written");
  // Warm the page cache for both sides alike.
  list_reply(data.path);
  if (plain_reads(data.path) != kProjects * kItems)
    return state.SkipWithError("the sidecars did not read");

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string reply = list_reply(data.path);
    const auto t1 = Clock::now();
    std::size_t parsed = plain_reads(data.path);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(parsed);
    const double mine = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(mine);
    ours += mine;
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["vs_plain_reads"] = ours / theirs;
  state.counters["list_ms"] = 1000 * ours / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_ProjectsList)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
