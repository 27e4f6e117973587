// The export graph's cost as a whole render: two 10 s 1080p30 clips with the full graph (look, a
// fixed and an animated caption, a cross-fade, watermark, outro card, library music with two
// cuts, ducking, loudness) against a plain graph of the same pieces with the same look and
// scaling, concatenated, both encoded by libx264 veryfast at the same quality in the same run.
// The wiring should add no needless pass: the goal is at most 1.4 times the plain wall time.
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "studio/export_graph.hpp"
#include "ffmpeg_runs.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brenx;
using namespace brenx::studio;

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

const std::vector<std::string> kEncode = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k",
                                          "-ac", "2"};

}  // namespace

int main() {
  const fs::path media = BRENX_BENCH_MEDIA;
  const fs::path clip = media / "studio-1080p30-10s.mp4";
  const fs::path track = media / "studio-track-30s.m4a";
  const fs::path mark = media / "studio-mark.png";
  if (!bench::made_test_clip(clip, "1920x1080", 10) ||
      !bench::made_media(track, {"-f", "lavfi", "-i", "sine=f=220:d=30", "-c:a", "aac", "-f", "mp4"}) ||
      !bench::made_media(mark, {"-f", "lavfi", "-i", "color=c=white:s=256x160,format=rgba", "-frames:v", "1",
                   "-c:v", "png", "-f", "image2", "-update", "1"}))
    return 1;

  bench::TempFolder tmp;
  const fs::path render = tmp.path / "exports" / "job";
  fs::create_directories(render);
  fs::create_directories(tmp.path / "assets");
  for (const char* f : {"display.ttf", "bold.ttf", "semibold.ttf"})
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", tmp.path / "assets" / f);

  Project p;
  p.transition = "fade";
  p.look = "vivid";
  Item item;
  item.file = "a.mp4";
  item.segments = {piece(0, 10)};
  p.items = {item, item};
  Text fixed_caption;
  fixed_caption.text = "ACE";
  fixed_caption.start = 1;
  fixed_caption.end = 4;
  Text animated = fixed_caption;
  animated.text = "clutch";
  animated.style = "clean";
  animated.anim = "pop";
  animated.start = 11;
  animated.end = 14;
  p.texts = {fixed_caption, animated};
  p.branding = {true, true};
  Music m;
  m.source = "library";
  m.trackId = "trk";
  m.file = "trk.m4a";
  m.title = "Bench";
  m.durationMs = 30000;
  m.cuts = {MusicCut{0, 8000}, MusicCut{12000, 25000}};
  m.fadeIn = 1;
  m.fadeOut = 2;
  p.audio.music = m;

  GraphAssets assets;
  assets.uses_mark = true;
  assets.mark_input = 2;
  assets.has_music = true;
  assets.music_file = "music.m4a";
  assets.music_length = 30;
  assets.clip_files = {"clip-0.mp4", "clip-1.mp4"};  // links to the clips, as the render makes them
  assets.text_files = {"text-0.txt", "text-1.txt"};
  assets.name_file = "name.txt";
  const ClipProbe probe{30, 10, 1920, 1080, true};
  std::vector<ScriptFile> scripts;
  const ExportGraph g = build_export_graph(p, {probe, probe}, {"16:9", 1920, 1080, 30}, assets,
                                           scripts);
  (void)write_file_atomic(render / "graph.txt", g.text);
  (void)write_file_atomic(render / "sound.txt", g.sound);
  fs::create_symlink(track, render / "music.m4a");
  for (const std::string& name : assets.clip_files) fs::create_symlink(clip, render / name);
  for (const auto& s : scripts) (void)write_file_atomic(render / s.name, s.text);
  (void)write_file_atomic(render / "text-0.txt", fixed_caption.text);
  (void)write_file_atomic(render / "text-1.txt", animated.text);
  (void)write_file_atomic(render / "name.txt", "Player One");

  // The plain graph: the same pieces with the same look and scaling, cut together.
  const std::string plain_graph =
      "[0:v]trim=end=10,setpts=PTS-STARTPTS,eq=saturation=1.35:contrast=1.06,scale=1920:1080,"
      "fps=30,format=yuv420p[v0];[0:a]atrim=end=10,asetpts=PTS-STARTPTS[a0];"
      "[1:v]trim=end=10,setpts=PTS-STARTPTS,eq=saturation=1.35:contrast=1.06,scale=1920:1080,"
      "fps=30,format=yuv420p[v1];[1:a]atrim=end=10,asetpts=PTS-STARTPTS[a1];"
      "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vout][aout]";
  (void)write_file_atomic(render / "plain.txt", plain_graph);

  auto run = [&](const std::string& script, bool with_extras) {
    std::vector<std::string> args = {"-i", clip.string(), "-i", clip.string()};
    // The full graph's sound is a graph of its own on a lavfi input, as the render runs it.
    if (with_extras)
      args.insert(args.end(), {"-i", mark.string(), "-f", "lavfi", "-graph_file", "sound.txt", "-i",
                               "sound"});
    args.insert(args.end(), {"-filter_complex_script", script, "-map", "[vout]", "-map",
                             with_extras ? "3:a" : "[aout]"});
    args.insert(args.end(), kEncode.begin(), kEncode.end());
    args.push_back("out.mp4");
    return ffmpeg(args, render);
  };
  // Alternated, a few rounds: the machine's load changes under a long run, and each round's
  // ratio compares two runs made side by side.
  std::printf("studio export graph, 2 x 10 s 1080p30 -> %.2f s video\n", g.duration);
  if (!bench::compare_rounds(
          "full graph vs plain", [&] { return seconds_of([&] { return run("plain.txt", false); }); },
          [&] { return seconds_of([&] { return run("graph.txt", true); }); }, "goal <= 1.4x wall"))
    return 1;
  return 0;
}
