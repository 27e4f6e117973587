// A Clip Studio export as the user waits for it: studio_export of a stored two-clip 30 s 1080p
// project, from the command to its "studio-export-done" event, against render_export alone on
// the same prepared inputs, alternating in the same run so that a busy moment of the machine
// weighs on both. The command, the preparation, the probes, the assets and the events should add
// at most 5 %: the goal is a ratio of at most 1.05 (wall; ffmpeg's CPU beside it).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "app/shell_api.hpp"
#include "studio/export.hpp"
#include "studio/export_job.hpp"
#include "studio/names.hpp"
#include "studio/store.hpp"
#include "ffmpeg_runs.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brenx;
using namespace brenx::studio;

namespace {

// A shell that only waits for the end of a job.
class DoneShell : public ShellApi {
 public:
  void emit(const std::string& event, const Json& payload) override {
    if (event != "studio-export-done" && event != "studio-export-failed") return;
    std::lock_guard lock(mu_);
    ended_ = payload.value("jobId", "");
    ok_ = event == "studio-export-done";
    cv_.notify_all();
  }
  bool wait(const std::string& job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ == job; });
    return ok_;
  }
  void show_window(const std::string&) override {}
  void hide_window(const std::string&) override {}
  Result<void> set_autostart(bool) override { return {}; }
  bool autostart_enabled() override { return false; }
  Result<void> open_url(const std::string&) override { return {}; }
  Result<void> reveal(const std::string&) override { return {}; }
  void exit(int) override {}
  void restart() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string ended_;
  bool ok_ = false;
};

bool made(const fs::path& file, std::vector<std::string> args) {
  if (fs::exists(file)) return true;
  fs::create_directories(file.parent_path());
  const std::string part = file.string() + ".part" + file.extension().string();
  args.push_back(part);
  if (!bench::ffmpeg(args)) return false;
  fs::rename(part, file);
  return true;
}

// The export's clip and its companions go again, so every run names the same new clip.
void remove_export(const fs::path& clips, const std::string& stem) {
  for (const char* ext : {".mp4", ".json", ".jpg"}) fs::remove(clips / (stem + ext));
}

}  // namespace

int main() {
  const fs::path media = BRENX_BENCH_MEDIA;
  const fs::path clip = media / "studio-export-1080p30-15s.mp4";
  if (!made(clip, {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=15[out0];sine=f=440:d=15[out1]",
                   "-c:v", "libx264", "-preset", "ultrafast", "-crf", "20", "-pix_fmt", "yuv420p",
                   "-c:a", "aac"}))
    return 1;

  bench::TempFolder tmp;
  const fs::path data = tmp.path / "data";
  ::setenv("BRENX_DATA", data.c_str(), 1);
  const fs::path clips = data / "clips";
  fs::create_directories(clips);
  for (const char* name : {"a.mp4", "b.mp4"}) {
    fs::copy_file(clip, clips / name);
    ClipMeta m;
    m.file = (clips / name).string();
    m.kind = "manual";
    m.label = name;
    m.duration_ms = 15000;
    m.bytes = fs::file_size(clips / name);
    (void)write_clip_meta(m);
  }
  Project p;
  p.name = "Bench";
  p.transition = "none";
  for (const char* name : {"a.mp4", "b.mp4"}) {
    Item item;
    item.file = name;
    Segment s;
    s.end = 15;
    item.segments = {s};
    p.items.push_back(item);
  }
  auto saved = save_project(data, p);
  if (!saved) return 1;

  auto shell = std::make_shared<DoneShell>();
  App app = make_app(shell);
  auto ffmpeg = require_ffmpeg(*app.cap);
  if (!ffmpeg) return 1;
  const ExportSettings settings = export_settings(std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  // The reference: the renderer alone on inputs prepared once, in a render folder of its own.
  RenderJob prep_job;
  auto prepared = prepare_render(data, ffmpeg->ffmpeg, *saved, settings.preset, settings.resolution, prep_job);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().full().c_str());
    return 1;
  }
  auto render_alone = [&] {
    RenderInputs in;
    in.render_id = new_id('x');
    in.render_dir = studio_work_dir(data) / in.render_id;
    fs::create_directories(in.render_dir);
    in.output = prepared->output;
    in.settings = settings;
    in.project = prepared->project;
    in.probes = prepared->probes;
    in.clips_dir = clips;
    in.progress = [](double, const std::string&) {};
    in.ffmpeg = ffmpeg->ffmpeg;
    in.encoder = ffmpeg->codec;
    in.hardware = ffmpeg->hardware;
    in.job = std::make_shared<RenderJob>();
    in.music_length = prepared->track_length;
    in.warning = [](const std::string&) {};
    in.data_dir = data;
    in.music_path = prepared->music;
    in.cuts = prepared->cuts;
    auto r = render_export(in);
    fs::remove_all(in.render_dir);
    remove_export(clips, "Bench");
    if (!r) std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return r.has_value();
  };
  auto command = [&] {
    auto r = studio_export(app, {saved->id});
    if (!r) return false;
    const bool ok = shell->wait(r->at("jobId").get<std::string>());
    remove_export(clips, "Bench");
    return ok;
  };

  constexpr int kRounds = 3;
  double base_wall = 0, base_cpu = 0, took_wall = 0, took_cpu = 0;
  for (int i = 0; i < kRounds; ++i) {
    const bench::Took base = bench::seconds_of(render_alone);
    const bench::Took took = bench::seconds_of(command);
    if (base.wall < 0 || took.wall < 0) return 1;
    base_wall += base.wall;
    base_cpu += base.cpu;
    took_wall += took.wall;
    took_cpu += took.cpu;
  }
  std::printf("studio export, 2 x 15 s 1080p30 -> 30 s 1080p, %d rounds\n", kRounds);
  std::printf("  render_export alone:      %6.2f s wall, %6.2f s ffmpeg CPU\n", base_wall / kRounds,
              base_cpu / kRounds);
  std::printf("  studio_export to done:    %6.2f s wall, %6.2f s ffmpeg CPU\n", took_wall / kRounds,
              took_cpu / kRounds);
  std::printf("  ratio: %.3fx wall (goal <= 1.05x), %.3fx CPU\n", took_wall / base_wall,
              took_cpu / base_cpu);
  return 0;
}
