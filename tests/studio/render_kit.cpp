/*
 * Builds the folders, clips and inputs that the export render tests run on, and measures the files
 * they produce. A StudioFolder first lays out fonts, mark and clips folder; add_clip then puts
 * media there, and inputs probes those copies, so clips must be added before inputs is called.
 * Setup problems are recorded as test failures without stopping the helper. probe_output reads a
 * finished video back through ffprobe.
 */
#include "render_kit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clips/sidecar.hpp"
#include "common/process.hpp"
#include "edit/edit_kit.hpp"
#include "edit/probe.hpp"

namespace brenx::test {

namespace fs = std::filesystem;

fs::path small_sound_clip(int seconds) {
  // The length is part of the file name so that clips of different lengths do not share a file.
  // The labels out0 and out1 make picture and sound separate streams of one lavfi input.
  return media_file(fmt::format("studio-small-{}.mp4", seconds),
                    {"-f", "lavfi", "-i",
                     fmt::format("testsrc2=s=320x180:r=60:d={0}[out0];sine=f=440:d={0}[out1]",
                                 seconds),
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                     "aac"});
}

fs::path wide_silent_clip(int seconds) {
  return media_file(fmt::format("studio-wide-silent-{}.mp4", seconds),
                    {"-f", "lavfi", "-i", fmt::format("testsrc2=s=1280x720:r=30:d={}", seconds),
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

StudioFolder::StudioFolder() {
  const fs::path assets = data() / "studio" / "assets";
  fs::create_directories(assets);
  fs::create_directories(clips());
  // One test font serves under all three names.
  for (const char* f : {"display.ttf", "bold.ttf", "semibold.ttf"})
    fs::copy_file(test_font(), assets / f, fs::copy_options::overwrite_existing);
  fs::copy_file(media_file("studio-mark.png", {"-f", "lavfi", "-i",
                                               "color=c=white:s=200x120,format=rgba",
                                               "-frames:v", "1", "-c:v", "png", "-f", "image2",
                                               "-update", "1"}),
                assets / "mark.png", fs::copy_options::overwrite_existing);
}

std::string StudioFolder::add_clip(const fs::path& media, const std::string& name,
                                   const std::string& map) {
  const fs::path target = clips() / name;
  fs::copy_file(media, target, fs::copy_options::overwrite_existing);
  ClipMeta meta;
  meta.file = target.string();
  meta.kind = "manual";
  meta.map = map;
  meta.agent = "Jett";
  meta.queue = "competitive";
  meta.match_id = "m1";
  // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
  // returns one.
  EXPECT_TRUE(write_clip_meta(meta));
  return name;
}

fs::path StudioFolder::render_folder(const std::string& id) {
  fs::path p = data() / "studio" / "work" / id;
  // An existing folder is used as it is, so renders that must not mix need different ids.
  fs::create_directories(p);
  return p;
}

studio::RenderInputs StudioFolder::inputs(const studio::Project& project,
                                          const std::string& render_id) {
  studio::RenderInputs in;
  in.output = studio::OutputFormat{"16:9", 960, 540, 30};
  in.project = project;
  for (const auto& item : project.items) {
    auto p = probe_clip("ffmpeg", clips() / item.file);
    EXPECT_TRUE(p) << item.file;
    // Probes match items by index, so a failed probe still adds an empty entry to keep the later
    // ones in step.
    in.probes.push_back(p ? *p : ClipInfo{});
  }
  in.clips_dir = clips();
  in.ffmpeg = "ffmpeg";
  in.render_dir = render_folder(render_id);
  // Each call gets its own job, so cancelling one render leaves others alone.
  in.job = std::make_shared<RenderJob>();
  in.data_dir = data();
  in.render_id = render_id;
  return in;
}

Probed probe_output(const fs::path& file) {
  Probed p;
  Command cmd{"ffprobe",
              {"-v", "error", "-show_entries", "stream=codec_type,width,height", "-of",
               "default=nw=1", file.string()}};
  auto run = run_process(cmd, {});
  // On failure the defaults go back, with the duration at -1.
  if (!run || !run->ok()) return p;
  // Takes one "key=value" line per turn. `rest` points into run->out and copies nothing; a last
  // line without a newline is still handled, because npos takes everything left.
  for (std::string_view rest = run->out; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("width=")) p.width = std::atoi(std::string(line.substr(6)).c_str());
    if (line.starts_with("height=")) p.height = std::atoi(std::string(line.substr(7)).c_str());
    if (line == "codec_type=audio") p.sound = true;
  }
  p.duration = probed_length(file);
  return p;
}

}  // namespace brenx::test
