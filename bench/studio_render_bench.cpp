// The export render's own cost, each figure against a reference run in the same process:
// (a) one 2 s 1080p slow-motion shot through the shot worker against ffmpeg run by hand on the
//     graph.txt the worker wrote (goal <= 1.05x: the worker adds nothing but its watch);
// (b) four shots with one worker and with two (goal: a speed-up of 1.7x or more on four cores);
// (c) render_export of a two-item project against ffmpeg run by hand on its graph (goal <= 1.05x).
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "ffmpeg_runs.hpp"
#include "studio/normalize.hpp"
#include "studio/render.hpp"
#include "studio/slowmo.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brenx;
using namespace brenx::studio;
using brenx::bench::ffmpeg;
using brenx::bench::seconds_of;
using brenx::bench::Took;

namespace {

SlowmoShot shot(const fs::path& input, std::uint64_t index, std::uint32_t w, std::uint32_t h) {
  SlowmoShot s;
  s.index = index;
  s.key = index;
  s.ramp = {{0, 1}, {0.6, 1}, {1, 0.5}};
  s.start = 0;
  s.end = 2;
  s.input = input;
  s.picture = fmt::format("scale={}:{}", w, h);
  s.has_audio = true;
  return s;
}

// Runs the shots on `workers` threads; true when every one succeeded.
bool run_shots(const fs::path& dir, std::vector<SlowmoShot> shots, std::size_t workers,
               std::uint32_t w, std::uint32_t h) {
  std::mutex mu;
  ShotResults results;
  results.live = workers;
  SlowmoContext ctx{&mu, &shots, &results, [] { return false; }, "ffmpeg", dir, w, h, 30};
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < workers; ++i)
    pool.emplace_back([&] {
      run_slowmo_worker(ctx);
      results.worker_ended();
    });
  bool ok = true;
  while (auto m = results.receive())
    if (!*m) {
      std::fprintf(stderr, "shot failed: %s\n", m->error().message().c_str());
      ok = false;
    }
  for (auto& t : pool) t.join();
  return ok;
}

}  // namespace

int main() {
  const fs::path media = BRENX_BENCH_MEDIA;
  const fs::path big = media / "studio-1080p30-2s.mp4";
  const fs::path small = media / "studio-360p30-2s.mp4";
  // The export's own steps (probe, still image, sidecar) take the same time whatever the length:
  // its items are long enough that the render is what is measured.
  const fs::path long_clip = media / "studio-1080p30-10s.mp4";
  if (!bench::made_test_clip(big, "1920x1080", 2) || !bench::made_test_clip(small, "640x360", 2) ||
      !bench::made_test_clip(long_clip, "1920x1080", 10))
    return 1;
  bench::TempFolder tmp;
  std::printf("studio export render\n");

  // (a) the worker against its own graph by hand.
  {
    const fs::path dir = tmp.path / "a";
    const SlowmoShot s = shot(fs::absolute(big), 0, 1920, 1080);
    const fs::path folder = dir / "shot-0";
    // The worker runs first, so that its graph is there for the run by hand.
    if (!bench::compare_rounds(
            "(a) one 1080p shot, worker vs by hand",
            [&] { return seconds_of([&] { return ffmpeg(shot_args(s, folder / "hand.mkv"), folder); }); },
            [&] { return seconds_of([&] { return run_shots(dir, {s}, 1, 1920, 1080); }); },
            "goal <= 1.05x"))
      return 1;
  }

  // (b) four shots, one worker against two.
  {
    std::vector<SlowmoShot> four;
    for (std::uint64_t i = 0; i < 4; ++i) four.push_back(shot(fs::absolute(small), i, 640, 360));
    const Took one = seconds_of([&] { return run_shots(tmp.path / "b1", four, 1, 640, 360); });
    const Took two = seconds_of([&] { return run_shots(tmp.path / "b2", four, 2, 640, 360); });
    if (one.wall <= 0 || two.wall <= 0) return 1;
    std::printf("  (b) four shots: one worker %.2f s, two workers %.2f s; speed-up %.2fx "
                "(goal >= 1.7x on four cores; %u processors here)\n",
                one.wall, two.wall, one.wall / two.wall, std::thread::hardware_concurrency());
  }

  // (c) render_export of two items against ffmpeg by hand on the graph it wrote.
  {
    const fs::path data = tmp.path / "c";
    const fs::path clips = data / "clips";
    fs::create_directories(clips);
    fs::create_directories(data / "studio" / "assets");
    for (const char* f : {"display.ttf", "bold.ttf", "semibold.ttf"})
      fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                    data / "studio" / "assets" / f);
    fs::copy_file(long_clip, clips / "a.mp4");
    Project p;
    p.name = "Bench";
    Item item;
    item.file = "a.mp4";
    Segment whole;
    whole.end = 10;
    item.segments = {whole};
    p.items = {item, item};
    RenderInputs in;
    in.output = {"16:9", 1920, 1080, 30};
    in.project = p;
    in.probes = {ClipProbe{30, 10, 1920, 1080, true}, ClipProbe{30, 10, 1920, 1080, true}};
    in.clips_dir = clips;
    in.ffmpeg = "ffmpeg";
    in.render_dir = data / "studio" / "work" / "x_bench";
    fs::create_directories(in.render_dir);
    in.job = std::make_shared<RenderJob>();
    in.data_dir = data;
    in.render_id = "x_bench";
    ExportGraph g;
    g.has_sound = true;
    const auto inputs = std::vector<fs::path>{fs::absolute(clips / "a.mp4"),
                                              fs::absolute(clips / "a.mp4")};
    const auto args = export_args(in, inputs, g, project_duration(p), "libx264", false);
    // render_export runs first and writes the graph that the run by hand reads.
    if (!bench::compare_rounds(
            "(c) two-item export, render_export vs by hand",
            [&] {
              return seconds_of([&] {
                auto r = run_process(Command{"ffmpeg", args, in.render_dir}, {});
                return r && r->ok();
              });
            },
            [&] { return seconds_of([&] { return render_export(in).has_value(); }); },
            "goal <= 1.05x"))
      return 1;
  }
  return 0;
}
