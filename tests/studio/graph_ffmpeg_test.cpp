// The export graphs run in the installed ffmpeg: every golden case over small files of the kinds
// its probes describe, and the graphs of hostile projects after the project check, each to the
// null muxer with the render's own inputs (items, mark, the sound graph on a lavfi input reading
// the clips and the music by links in the render folder) and -filter_complex_script.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

#include "common/process.hpp"
#include "edit/edit_kit.hpp"
#include "graph_cases.hpp"
#include "kit/temp_dir.hpp"
#include "pieces.hpp"
#include "clips/sidecar.hpp"
#include "studio/normalize.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;
using brenx::test::media_file;
using brenx::test::TempDir;
using brenx::test::write_text;

fs::path clip_file(test::ClipKind kind) {
  switch (kind) {
    case test::ClipKind::Wide:
      return media_file("studio-wide.mp4",
                        {"-f", "lavfi", "-i",
                         "testsrc2=s=1280x720:r=30:d=2[out0];sine=f=440:d=2[out1]", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    case test::ClipKind::Tall:
      return media_file("studio-tall.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1440x1080:r=60:d=2",
                                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                            "yuv420p"});
    case test::ClipKind::Long:
      return media_file("studio-long.mp4",
                        {"-f", "lavfi", "-i",
                         "testsrc2=s=320x180:r=30:d=60[out0];sine=f=330:d=60[out1]", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  }
  return {};
}

fs::path track_file() {
  return media_file("studio-track.m4a",
                    {"-f", "lavfi", "-i", "sine=f=220:d=20", "-c:a", "aac", "-f", "mp4"});
}

fs::path mark_file() {
  return media_file("studio-mark.png", {"-f", "lavfi", "-i", "color=c=white:s=200x120,format=rgba",
                                        "-frames:v", "1", "-c:v", "png", "-f", "image2",
                                        "-update", "1"});
}

struct GraphRun {
  bool ok = false;
  std::string err;
  long frames = -1;  // pictures written
};

// The sound graph's chains put into the picture's graph, reading the clips and the music from
// ffmpeg inputs (in the render's former order: items, mark, music) instead of from files by name:
// the graph ffmpeg ran before the sound had an input of its own.
std::string sound_inside(const test::BuiltGraph& built, const GraphAssets& assets,
                         std::size_t items, bool& loop_music) {
  std::string sound = built.graph.sound;
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = sound.find(from, p)) != std::string::npos; p += to.size())
      sound.replace(p, from.size(), to);
  };
  for (std::size_t k : built.graph.sound_items)
    replace("amovie=" + assets.clip_files[k] + ":s='a\\:0',asetpts=PTS-STARTPTS",
            fmt::format("[{}:a]anull", k));
  const std::size_t music = items + (assets.uses_mark ? 1 : 0);
  loop_music = sound.find(":loop=0,") != std::string::npos;
  const std::string looped = "amovie=" + assets.music_file + ":s='a\\:0':loop=0,asetpts='";
  if (auto p = sound.find(looped); p != std::string::npos)
    sound.replace(p, sound.find('\'', p + looped.size()) + 1 - p,
                  fmt::format("[{}:a]anull", music));
  replace("amovie=" + assets.music_file + ":s='a\\:0',asetpts=PTS-STARTPTS",
          fmt::format("[{}:a]anull", music));
  replace("[out0]", "[aout]");
  EXPECT_EQ(sound.find("amovie"), std::string::npos) << sound;
  return built.graph.text + ";\n" + sound;
}

// Lays a render folder out as the render does (fonts two levels up in assets, caption and name
// files, scripts, graph.txt and sound.txt inside, links to the clips and the music) and runs the
// graph to the null muxer. `inputs` are the items' clips, the mark, then the music. With
// `sound_in_graph` the sound runs inside the picture's graph instead (`sound_inside`).
GraphRun run_export_graph(const fs::path& base, const std::vector<fs::path>& inputs,
                          const Project& project, const GraphAssets& assets,
                          const test::BuiltGraph& built,
                          const std::vector<std::string>& extra = {},
                          const std::vector<std::string>& output = {"-f", "null", "-"},
                          bool sound_in_graph = false) {
  const fs::path render = base / "exports" / "job";
  fs::create_directories(render);
  fs::create_directories(base / "assets");
  for (const char* f : {"display.ttf", "bold.ttf", "semibold.ttf"})
    fs::copy_file(brenx::test::test_font(), base / "assets" / f,
                  fs::copy_options::overwrite_existing);
  for (std::size_t i = 0; i < assets.text_files.size(); ++i)
    write_text(render / assets.text_files[i], project.texts[i].text);
  if (assets.name_file) write_text(render / *assets.name_file, "Player: 100% \"one\"\\");
  for (const auto& s : built.scripts) write_text(render / s.name, s.text);
  const std::size_t items = project.items.size();
  const std::size_t pictures = items + (assets.uses_mark ? 1 : 0);
  bool loop_music = false;
  if (sound_in_graph && built.graph.has_sound) {
    write_text(render / "graph.txt", sound_inside(built, assets, items, loop_music));
  } else {
    write_text(render / "graph.txt", built.graph.text);
    write_text(render / "sound.txt", built.graph.sound);
    std::error_code ec;
    for (std::size_t k : built.graph.sound_items)
      fs::create_symlink(inputs.at(k), render / assets.clip_files.at(k), ec);
    if (assets.has_music) fs::create_symlink(inputs.at(pictures), render / assets.music_file, ec);
  }

  Command cmd;
  cmd.program = "ffmpeg";
  cmd.cwd = render;
  cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
  const std::size_t opened = sound_in_graph ? inputs.size() : pictures;
  for (std::size_t i = 0; i < opened; ++i) {
    if (loop_music && i == pictures) cmd.args.insert(cmd.args.end(), {"-stream_loop", "-1"});
    cmd.args.insert(cmd.args.end(), {"-i", inputs[i].string()});
  }
  if (built.graph.has_sound && !sound_in_graph)
    cmd.args.insert(cmd.args.end(), {"-f", "lavfi", "-graph_file", "sound.txt", "-i", "sound"});
  cmd.args.insert(cmd.args.end(), {"-filter_complex_script", "graph.txt", "-map", "[vout]"});
  // Stereo out, as the render asks of its encoder: ffmpeg 5.1 cannot pick loudnorm's layout again
  // when it re-configures the graph for a mono clip.
  if (built.graph.has_sound)
    cmd.args.insert(cmd.args.end(),
                    {"-map", sound_in_graph ? "[aout]" : fmt::format("{}:a", pictures), "-ac", "2"});
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.args.insert(cmd.args.end(), output.begin(), output.end());
  RunOptions opts;
  opts.timeout_ms = 300000;
  opts.stderr_tail_bytes = 16384;
  auto r = run_process(cmd, opts);
  GraphRun out;
  if (!r) {
    out.err = r.error().full();
    return out;
  }
  out.ok = r->ok();
  out.err = r->err_tail;
  // The last progress report counts the pictures written; the picture's length is that many
  // frames (the end time it reports also holds the last frame's own length and the sound's end).
  const std::string key = "\nframe=";
  if (auto p = r->out.rfind(key); p != std::string::npos) {
    try {
      out.frames = std::stol(r->out.substr(p + key.size()));
    } catch (...) {
    }
  }
  return out;
}

// The graph with the chains of one fade window (labels "[<stem>…") put back as one xfade over
// both whole streams, and every picture in 4:4:4, where xfade works, so that neither converts.
std::string whole_fade(std::string text, const std::string& stem, const std::string& fade) {
  std::vector<std::string> chains;
  bool put = false;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find(";\n", at);
    if (end == std::string::npos) end = text.size();
    std::string chain = text.substr(at, end - at);
    if (chain.find("[" + stem) == std::string::npos)
      chains.push_back(chain);
    else if (!put)
      chains.push_back(fade), put = true;
    at = end + 2;
  }
  std::string out;
  for (const auto& c : chains) out += (out.empty() ? "" : ";\n") + c;
  for (std::size_t p = 0; (p = out.find("format=yuv420p", p)) != std::string::npos;)
    out.replace(p, 14, "format=yuv444p");
  return out;
}

// A fade that takes only the frames around it gives the very pictures (and times) of one xfade
// over both whole streams: the joins of clips and the outro card's fade, off the frame grid too.
TEST(FadeWindows, SamePicturesAsOneWholeFade) {
  const auto cases = test::graph_cases();
  struct Fade {
    std::string name, stem, whole;
  };
  // The first stream's end is held as the window holds it: without that xfade may end the fade
  // early, dropping frames, when it learns of that end before the second stream's next frame.
  const std::string hold = "fps=30,settb=AVTB,tpad=stop=2:stop_mode=clone";
  for (const Fade& f : {Fade{"soft join after a 0.2 s piece", "xf1",
                             "[v0]" + hold + "[v0p];\n"
                             "[v0p][v1]xfade=transition=fade:duration=0.100:offset=0.100[vj]"},
                        Fade{"outro after 0.3 s", "xo",
                             "[vj]" + hold + "[vjp];\n"
                             "[vjp][ov]xfade=transition=fade:duration=0.150:offset=0.150[vo]"}}) {
    SCOPED_TRACE(f.name);
    const test::GraphCase* c = nullptr;
    for (const auto& g : cases)
      if (g.name == f.name) c = &g;
    ASSERT_NE(c, nullptr);
    test::BuiltGraph windowed = test::build(*c);
    ASSERT_NE(windowed.graph.text.find("[" + f.stem + "x]"), std::string::npos);
    test::BuiltGraph whole = windowed;
    whole.graph.text = whole_fade(windowed.graph.text, f.stem, f.whole);
    windowed.graph.text = whole_fade(windowed.graph.text, "none", "");
    std::vector<fs::path> inputs;
    for (auto k : c->clips) inputs.push_back(clip_file(k));
    if (c->assets.uses_mark) inputs.push_back(mark_file());
    std::string sums[2];
    for (int i = 0; i < 2; ++i) {
      TempDir base;
      const fs::path file = base.path() / "sums.txt";
      GraphRun run = run_export_graph(base.path(), inputs, c->project, c->assets,
                                      i == 0 ? whole : windowed, {"-an"},
                                      {"-f", "framemd5", file.string()});
      ASSERT_TRUE(run.ok) << run.err << "\n" << (i == 0 ? whole : windowed).graph.text;
      sums[i] = brenx::test::read_text(file);
    }
    EXPECT_GT(sums[0].size(), 1000u) << sums[0];
    EXPECT_EQ(sums[1], sums[0]);
  }
}

// The outro card is drawn once and held: the very pictures, as many and at the same times, as a
// card whose source lasts the card's whole time and is drawn on every frame.
TEST(OutroCard, DrawnOnceGivesThePicturesOfDrawingEveryFrame) {
  const auto cases = test::graph_cases();
  const auto c = std::find_if(cases.begin(), cases.end(),
                              [](const auto& g) { return g.name == "outro after 0.3 s"; });
  ASSERT_NE(c, cases.end());
  test::BuiltGraph held = test::build(*c);
  test::BuiltGraph drawn = held;
  std::string& text = drawn.graph.text;
  const std::string one_frame = ":d=0.0167[obg]";
  ASSERT_NE(text.find(one_frame), std::string::npos) << text;
  text.replace(text.find(one_frame), one_frame.size(), ":d=1.500[obg]");
  text = std::regex_replace(text, std::regex("format=yuv420p,tpad=stop=[0-9]+:stop_mode=clone,"),
                            "format=yuv420p,");
  ASSERT_EQ(text.find("stop=44"), std::string::npos) << text;
  std::vector<fs::path> inputs;
  for (auto k : c->clips) inputs.push_back(clip_file(k));
  inputs.push_back(mark_file());
  std::string sums[2];
  for (int i = 0; i < 2; ++i) {
    TempDir base;
    const fs::path file = base.path() / "sums.txt";
    const test::BuiltGraph& built = i == 0 ? drawn : held;
    GraphRun run = run_export_graph(base.path(), inputs, c->project, c->assets, built, {"-an"},
                                    {"-f", "framemd5", file.string()});
    ASSERT_TRUE(run.ok) << run.err << "\n" << built.graph.text;
    sums[i] = brenx::test::read_text(file);
  }
  EXPECT_GT(std::count(sums[0].begin(), sums[0].end(), '\n'), 45) << sums[0];
  EXPECT_EQ(sums[1], sums[0]);
}

// The sound graph on its own input gives the very pictures and sound of the same chains inside
// the picture's graph reading ffmpeg inputs, in the golden cases with joins or the outro card:
// the fades keep all their frames however the two graphs' work interleaves.
TEST(SoundGraph, SameFramesAsTheSoundInsideThePictureGraph) {
  std::vector<test::GraphCase> cases;
  for (const test::GraphCase& c : test::graph_cases()) {
    // The short cases show the joins and the card's fade at a fraction of the long ones' cost.
    if (c.project.items.size() < 2 && !c.project.branding.outro) continue;
    if (!test::build(c).graph.has_sound || test::build(c).graph.duration > 5) continue;
    cases.push_back(c);
  }
  int compared = 0;
  for (const test::GraphCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::BuiltGraph built = test::build(c);
    std::vector<fs::path> inputs;
    for (auto k : c.clips) inputs.push_back(clip_file(k));
    if (c.assets.uses_mark) inputs.push_back(mark_file());
    if (c.assets.has_music) inputs.push_back(track_file());
    std::string sums[2];
    for (int i = 0; i < 2; ++i) {
      TempDir base;
      const fs::path file = base.path() / "sums.txt";
      GraphRun run = run_export_graph(base.path(), inputs, c.project, c.assets, built, {},
                                      {"-f", "framemd5", file.string()}, i == 0);
      ASSERT_TRUE(run.ok) << run.err << "\n" << built.graph.text << "\n" << built.graph.sound;
      sums[i] = brenx::test::read_text(file);
    }
    EXPECT_NE(sums[0].find("\n1,"), std::string::npos) << "no sound frames";
    EXPECT_TRUE(sums[1] == sums[0]) << "the pictures or the sound differ";
    ++compared;
  }
  EXPECT_GE(compared, 4);
}

// An imported track loops under a video three times its length, its sound to the end: the
// music's loudness over the last seconds is the tone's, not silence.
TEST(SoundGraph, ImportedTrackLoopsToTheEnd) {
  const auto cases = test::graph_cases();
  const auto c = std::find_if(cases.begin(), cases.end(), [](const auto& g) {
    return g.name == "imported track, looped, music only";
  });
  ASSERT_NE(c, cases.end());
  Project p = c->project;
  p.items = {p.items[0]};
  p.items[0].segments = {studio::test::piece(0, 60)};
  const test::GraphCase looped =
      test::graph_case("looped", p, {test::ClipKind::Long}, {"16:9", 320, 180, 30});
  const test::BuiltGraph built = test::build(looped);
  ASSERT_NE(built.graph.sound.find(":loop=0,"), std::string::npos) << built.graph.sound;
  TempDir base;
  GraphRun run = run_export_graph(
      base.path(), {clip_file(test::ClipKind::Long), track_file()}, p, looped.assets, built,
      {"-af", "atrim=start=55:end=58,astats=metadata=1,ametadata=mode=print:"
              "key=lavfi.astats.Overall.RMS_level:file=rms.txt"});
  ASSERT_TRUE(run.ok) << run.err << "\n" << built.graph.sound;
  EXPECT_NEAR(static_cast<double>(run.frames) / 30, built.graph.duration, 1.0 / 30 + 1e-3);
  const std::string rms = brenx::test::read_text(base.path() / "exports" / "job" / "rms.txt");
  const auto at = rms.rfind("RMS_level=");
  ASSERT_NE(at, std::string::npos) << rms;
  // A full-scale sine is -3 dB; at volume 0.8 and loudness-normalised it stays far above -40.
  EXPECT_GT(std::stod(rms.substr(at + 10)), -40) << rms;
}

class GoldenGraphRun : public ::testing::TestWithParam<test::GraphCase> {};

TEST_P(GoldenGraphRun, RunsToItsLength) {
  const test::GraphCase& c = GetParam();
  test::BuiltGraph built = test::build(c);
  std::vector<fs::path> inputs;
  for (auto k : c.clips) inputs.push_back(clip_file(k));
  if (c.assets.uses_mark) inputs.push_back(mark_file());
  if (c.assets.has_music) inputs.push_back(track_file());
  TempDir base;
  GraphRun run = run_export_graph(base.path(), inputs, c.project, c.assets, built);
  ASSERT_TRUE(run.ok) << run.err << "\n" << built.graph.text;
  EXPECT_NEAR(static_cast<double>(run.frames) / c.output.fps, built.graph.duration,
              1.0 / c.output.fps + 1e-3)
      << built.graph.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenGraphRun, ::testing::ValuesIn(test::graph_cases()),
                         [](const auto& info) {
                           std::string s;
                           for (char ch : info.param.name)
                             s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return s;
                         });


// Projects as badly formed as a file or the web UI can make them, through the project check: the
// graph of each configures and runs in ffmpeg. One small clip serves as every input.
class HostileProjects : public ::testing::Test {
 protected:
  TempDir data;
  fs::path clip;

  void SetUp() override {
    clip = brenx::test::pattern_clip(2);  // 160 x 90 at 30 fps with a tone
    fs::create_directories(data.path() / "clips");
    fs::copy_file(clip, data.path() / "clips" / "a.mp4");
    ClipMeta m;
    m.file = (data.path() / "clips" / "a.mp4").string();
    m.kind = "manual";
    m.duration_ms = 2000;
    ASSERT_TRUE(write_clip_meta(m).has_value());
    fs::create_directories(studio_audio_dir(data.path()));
    fs::copy_file(clip, studio_audio_dir(data.path()) / "song.m4a");
  }

  void run(Project raw) {
    Project p = normalize_project(data.path(), std::move(raw));
    ASSERT_FALSE(p.items.empty());
    OutputFormat out{p.aspect, 320, 180, 30};
    if (p.aspect == "9:16") out = {p.aspect, 180, 320, 30};
    if (p.aspect == "1:1") out = {p.aspect, 240, 240, 30};
    test::GraphCase c = test::graph_case("hostile", p, {}, out, true);
    std::vector<ClipProbe> probes(p.items.size(), ClipProbe{30, 2, 160, 90, true});
    test::BuiltGraph built;
    built.graph = build_export_graph(p, probes, out, c.assets, built.scripts);
    std::vector<fs::path> inputs(p.items.size() + (c.assets.uses_mark ? 1 : 0) +
                                     (c.assets.has_music ? 1 : 0),
                                 clip);
    GraphRun r =
        run_export_graph(data.path() / "render", inputs, p, c.assets, built, {"-t", "0.1"});
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_GE(r.frames, 3);  // at least 0.1 s at 30 frames per second
  }
};

TEST_F(HostileProjects, EveryLimitFilled) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> transitions = {"none", "soft", "fade", "quickfade", "slide",
                                                "whip", "zoomblur", "flash", "glitch",
                                                "smoothzoom", "bogus"};
  const std::vector<std::string> styles = {"impact", "clean", "tag", "caption", "lyric", "odd"};
  const std::vector<std::string> anims = {"none", "pop", "slam", "shake", "rise",
                                          "flicker", "glitch", "fade", "spin"};
  const std::vector<std::string> kinds = {"punch", "zoom", "shake", "rgb", "glow", "sharpen",
                                          "blur", "flash", "glitch", "stutter", "vignette",
                                          "fadein", "fadeout"};
  Project p;
  p.aspect = "9:16";
  p.focusX = nan;
  p.look = "teal";
  p.branding = {true, true};
  for (int k = 0; k < 44; ++k) {
    Item item;
    item.id = "i_x";
    item.file = "a.mp4";
    for (int i = 0; i < 26; ++i) {
      Segment s = studio::test::piece(i * 0.05, i * 0.05 + 0.3, i % 3 == 0 ? 2 : 1);
      if (i == 25) s.end = nan;
      if (i % 7 == 3) s.ramp = {{0, 0.5}, {1, 2}};
      item.segments.push_back(s);
    }
    if (k > 0) item.transition = transitions[k % transitions.size()];
    p.items.push_back(item);
  }
  for (int i = 0; i < 22; ++i) {
    Text t;
    t.text = fmt::format("He said \"GG\": 100% {}\\n\nline: two\r\n%{{pts}} three\nfour", i);
    t.style = styles[i % styles.size()];
    t.anim = anims[i % anims.size()];
    t.start = i * 0.5;
    t.end = i == 3 ? inf : i * 0.5 + 1.5;
    t.x = i == 5 ? nan : 0.3;
    t.size = i == 6 ? inf : 0.09;
    p.texts.push_back(t);
  }
  for (int i = 0; i < 125; ++i)
    p.effects.push_back({"fx", kinds[i % kinds.size()], i * 0.1, i * 0.1 + 0.4,
                         i % 11 == 0 ? nan : 0.7, 0.5, 0.5});
  Music m;
  m.source = "file";
  m.file = "song.m4a";
  m.name = "song: \"loud\" 100%";
  m.volume = inf;
  m.durationMs = 2000;
  for (int k = 0; k < 48; ++k) m.cuts.push_back({k * 40, k * 40 + 30});
  m.fadeIn = nan;
  p.audio.music = m;
  p.audio.gameVolume = 1.5;
  run(p);
}

TEST_F(HostileProjects, NumbersThatAreNotNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Project p;
  p.aspect = "1:1";
  p.focusX = -inf;
  p.look = "vivid";
  p.transition = "slide";
  p.audio.gameVolume = nan;
  Item a;
  a.file = "clips/a.mp4";
  a.segments = {studio::test::piece(nan, 1), studio::test::piece(-5, inf, nan),
                studio::test::piece(0.5, 1.8, inf)};
  Item b = a;
  b.segments = {studio::test::piece(0, 0.1)};  // too short: the whole clip stands in
  p.items = {a, b, a};
  Text t;
  t.text = "  \n\n";
  t.start = -1;
  t.end = nan;
  p.texts = {t};
  Music lib;
  lib.source = "library";
  lib.trackId = "not-cached";
  lib.licenseType = "CC0";
  p.audio.music = lib;
  run(p);
}

}  // namespace
}  // namespace brenx::studio
