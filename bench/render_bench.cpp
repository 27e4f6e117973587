// Rendering figures, measured as whole runs against plain ffmpeg runs of the same input and
// settings: a cuts-only edit of 30 s of 1080p60, an edit with glow, RGB split, a whip and
// captions, a 12 s preview 25 s into a clip, and the timeline strip of a 60 s clip. The 60 s
// 1080p60 source is made once and kept in the build folder.
#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "common/process.hpp"
#include "edit/normalize.hpp"
#include "edit/preview.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"
#include "edit/job_folder.hpp"
#include "edit/strip.hpp"
#include "ffmpeg_runs.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brenx;

using brenx::bench::ffmpeg;
using brenx::bench::seconds_of;
using brenx::bench::Took;

namespace {

Segment piece(double a, double b) {
  Segment s;
  s.start = a;
  s.end = b;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Names on the command line pick the runs (plain, cuts, effects, preview, strip); none: all.
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  const fs::path source = fs::path(BRENX_BENCH_MEDIA) / "source-1080p60-60s.mp4";
  if (!fs::exists(source)) {
    fs::create_directories(source.parent_path());
    std::puts("making the 60 s 1080p60 source (once)...");
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=60:d=60[out0];sine=f=440:d=60[out1]",
                 "-c:v", "libx264", "-preset", "ultrafast", "-crf", "20", "-g", "120",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", (source.string() + ".part.mp4")}))
      return 1;
    fs::rename(source.string() + ".part.mp4", source);
  }
  auto info = probe_clip("ffmpeg", source);
  if (!info) return 1;
  bench::TempFolder tmp;
  const fs::path out = tmp.path / "out.mp4";

  auto render = [&](const Edit& e, RenderOptions options = {}) {
    auto clean = normalize_edit(e, info->duration);
    auto work = JobFolder::make(tmp.path / "edit-scratch");
    auto r = render_edit("ffmpeg", "libx264", false, source, *info, *clean, out, work->path(),
                         options);
    if (!r) std::fprintf(stderr, "render failed: %s\n", r.error().message().c_str());
    return r.has_value();
  };

  // The same settings as a cuts-only render: lower rate set, AAC at 160k, fast start.
  const Took plain = !wanted("plain") ? Took{} : seconds_of([&] {
    return ffmpeg({"-t", "30", "-i", source.string(), "-c:v", "libx264", "-preset", "veryfast",
                   "-crf", "28", "-maxrate", "6M", "-bufsize", "8M", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", out.string()});
  });
  Edit cuts;
  cuts.segments = {piece(0, 9.5), piece(10, 20), piece(20.5, 30)};
  const Took cut = !wanted("cuts") ? Took{} : seconds_of([&] { return render(cuts); });
  const double cut_len = edit_output_length(*normalize_edit(cuts, info->duration));

  Edit fx = cuts;
  fx.transition = "whip";
  Fx glow;
  glow.kind = "glow";
  glow.start = 2;
  glow.end = 8;
  Fx rgb = glow;
  rgb.kind = "rgb";
  rgb.start = 12;
  rgb.end = 18;
  fx.effects = {glow, rgb};
  TextOverlay plain_caption;
  plain_caption.text = "ACE 100%";
  plain_caption.start = 1;
  plain_caption.end = 6;
  TextOverlay pop = plain_caption;
  pop.text = "CLUTCH";
  pop.anim = "pop";
  pop.start = 10;
  pop.end = 14;
  fx.texts = {plain_caption, pop};
  const Took effects = !wanted("effects") ? Took{} : seconds_of([&] { return render(fx); });

  // A 12 s preview 25 s into the clip, against a plain transcode of the same 12 s at the same
  // height and encoding.
  const Took plain_preview = !wanted("preview") ? Took{} : seconds_of([&] {
    return ffmpeg({"-ss", "25", "-i", source.string(), "-t", "12", "-vf", "scale=-2:540",
                   "-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-c:a", "aac",
                   "-b:a", "160k", out.string()});
  });
  Edit whole;
  whole.segments = {piece(0, 60)};
  const Took preview = !wanted("preview") ? Took{} : seconds_of([&] {
    auto r = render_edit_preview({"ffmpeg", "libx264", false}, source, whole, 25, 12, nullptr,
                                 tmp.path, {});
    if (!r) std::fprintf(stderr, "preview failed: %s\n", r.error().message().c_str());
    return r.has_value();
  });

  const fs::path strip_clip = tmp.path / "strip.mp4";
  fs::copy_file(source, strip_clip);
  const Took strip = !wanted("strip") ? Took{} : seconds_of([&] {
    return make_timeline_strip("ffmpeg", strip_clip, info->duration).has_value();
  });

  auto line = [](const char* what, Took t, Took ref) {
    std::printf("%-40s wall %7.2f s (ratio %.3f)   cpu %7.2f s (ratio %.3f)\n", what, t.wall,
                t.wall / ref.wall, t.cpu, t.cpu / ref.cpu);
  };
  line("plain libx264, 30 s 1080p60", plain, plain);
  line(fmt::format("cuts-only edit ({:.1f} s out)", cut_len).c_str(), cut, plain);
  line("glow, RGB split, whip, captions", effects, plain);
  line("plain transcode of 12 s at 540 lines", plain_preview, plain_preview);
  line("preview of 12 s from 25 s", preview, plain_preview);
  std::printf("%-40s wall %7.2f s   cpu %7.2f s\n", "timeline strip of a 60 s clip", strip.wall,
              strip.cpu);
  return 0;
}
