// The installed ffmpeg runs what the builders write: each builder alone, the builders chained the
// way the renderer chains them, and captions whose text drawtext would otherwise expand. Every
// graph runs in a work folder whose path holds an apostrophe and a space, as a user's folder may.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <cctype>
#include <tuple>
#include <ostream>

#include "edit/edit_kit.hpp"
#include "edit/captions.hpp"
#include "edit/normalize.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::Fragment;
using test::effect;
using test::piece;

// Captions big enough to cover a good part of the tiny frame.
TextOverlay caption(std::string text, double start, double end, std::string style = "",
                    std::string anim = "") {
  TextOverlay t = test::caption(std::move(text), start, end, std::move(style), std::move(anim));
  t.size = 0.2;
  return t;
}

// What the renderer's output is like: H.264 (and AAC) in MP4, whose constant frame rate also drops
// a frame that a timeline-switched filter hands on twice.
const std::vector<std::string> kOutput = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                          "-f", "mp4", "out.mp4"};

std::filesystem::path work_in(const test::TempDir& dir) { return dir.path() / "o'brien clips"; }

void expect_runs(const Fragment& graph) {
  test::TempDir dir;
  auto run = test::run_graph(work_in(dir), graph, kOutput);
  std::string text;
  for (const auto& c : graph.graph) text += c + ";\n";
  EXPECT_TRUE(run.ok) << run.err << "\ngraph:\n" << text;
  EXPECT_EQ(run.err, "") << "graph:\n" << text;
}

class BuilderAccepted : public testing::TestWithParam<Fragment> {};

TEST_P(BuilderAccepted, ByTheInstalledFfmpeg) { expect_runs(GetParam()); }

std::string case_name(const testing::TestParamInfo<Fragment>& info) {
  std::string name = info.param.builder + "_";
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Builders, BuilderAccepted, testing::ValuesIn(test::builder_cases()),
                         case_name);

void expect_chained_runs(Edit edit, const test::SourceInfo& info) {
  auto clean = normalize_edit(std::move(edit), test::kSeconds);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  test::TempDir dir;
  test::write_caption_files(work_in(dir), *clean);
  Fragment graph = test::chained_graph(*clean, info);
  auto run = test::run_graph(work_in(dir), graph, kOutput);
  std::string text;
  for (const auto& c : graph.graph) text += c + ";\n";
  EXPECT_TRUE(run.ok) << run.err << "\ngraph:\n" << text;
  EXPECT_EQ(run.err, "") << "graph:\n" << text;
}

TEST(ChainedGraph, EveryPartAtOnceWithAMotionTransition) {
  Edit e;
  Segment blended = piece(0, 0.6, 2);
  blended.smooth = "blend";
  Segment ramped = piece(0.6, 1.2);
  ramped.ramp = {{0, 0.5}, {1, 2}};
  Segment frozen = piece(1.2, 1.8, 0.5);
  frozen.freeze = Freeze{1.5, 0.2};
  e.segments = {blended, ramped, frozen};
  e.transition = "whip";
  e.look = "teal";
  e.volume = 0.8;
  e.texts = {caption("100% aim", 0, 1), caption("lyric \\ line", 0.2, 1.5, "lyric", "pop")};
  for (const char* anim : {"slam", "shake", "rise", "flicker", "glitch", "fade"})
    e.texts.push_back(caption(anim, 0.3, 1.2, "", anim));
  for (const char* kind : {"punch", "zoom", "shake", "rgb", "glow", "sharpen", "blur", "flash",
                           "glitch", "stutter", "vignette", "fadein", "fadeout"})
    e.effects.push_back(effect(kind, 0.2, 1.4, 0.6, 0.3));
  expect_chained_runs(e, {});
}

TEST(ChainedGraph, CrossfadesIntoAVerticalCrop) {
  Edit e;
  e.segments = {piece(0, 0.4), piece(0.5, 0.9, 0.5), piece(1.2, 1.6, 2)};
  e.transition = "fade";
  e.aspect = "9:16";
  e.cropX = 0.2;
  e.look = "mono";
  e.texts = {caption("C:\\clips\\o'brien", 0, 1)};
  expect_chained_runs(e, {});
}

TEST(ChainedGraph, SilentClipWithAMotionTransitionAndNoEffects) {
  Edit e;
  e.segments = {piece(0, 0.5), piece(0.5, 1.5, 1)};
  e.segments[1].ramp = {{0, 2}, {0.5, 0.25}, {1, 1}};
  e.transition = "smoothzoom";
  expect_chained_runs(e, {.has_audio = false});
  e.transition = "flash";
  e.volume = 0;
  expect_chained_runs(e, {});
}

// One grey frame of a caption drawn on black, as raw bytes.
std::string caption_frame(const std::string& text) {
  test::TempDir dir;
  auto work = work_in(dir);
  Fragment graph{"", "", {}, {}, {"[0:v]null[vout]"}, {"[vout]"}};
  if (!text.empty()) {
    test::write_text(work / "text-0.txt", text);
    TextOverlay t;
    t.x = 0.5;
    t.y = 0.12;
    graph.graph = {
        fmt::format("[0:v]{}[vout]", caption_drawtext(t, "font.ttf", "display.ttf", "text-0.txt", 40))};
  }
  auto run = test::run_graph(work, graph,
                             {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                             "color=c=black:s=320x180:r=10:d=0.2");
  EXPECT_TRUE(run.ok) << run.err;
  EXPECT_EQ(run.err, "") << text;
  EXPECT_EQ(run.out.size(), 320u * 180u) << text;
  return run.out;
}

// Pixels that differ within the caption's band (the top half of the frame).
int differing_pixels(const std::string& a, const std::string& b) {
  int n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()) && i < 320u * 90u; ++i)
    if (a[i] != b[i]) ++n;
  return n;
}

// drawtext expands "%{...}" and "\" even in text files unless expansion is off; a caption with
// either then vanished from the frame while the render succeeded.
TEST(CaptionText, PercentAndBackslashAreDrawnAsWritten) {
  const std::string blank = caption_frame("");
  struct Case {
    std::string text;
    std::string shorter;  // the same caption without the risky part
  };
  const Case cases[] = {{"100% aim", "100"}, {"a\\b", "ab"}, {"%{pts} \\n", "pts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string full = caption_frame(c.text);
    EXPECT_GT(differing_pixels(full, blank), 200);
    EXPECT_GT(differing_pixels(full, caption_frame(c.shorter)), 100);
  }
}

// A caption layer on a band of the frame draws the very pixels the whole-frame layer draws, for
// every motion: the band holds the caption however it scales and shakes.
TEST(CaptionBand, SamePicturesAsTheWholeFrame) {
  constexpr std::uint32_t W = 640;
  constexpr std::uint32_t H = 360;
  constexpr std::uint32_t fs = 24;
  const std::string input = fmt::format("testsrc2=s={}x{}:r=30:d=0.6,format=yuv420p", W, H);
  bool some_band = false;
  for (const char* anim : {"pop", "slam", "shake", "rise", "glitch", "fade", "flicker"}) {
    SCOPED_TRACE(anim);
    auto frames = [&](bool banded) {
      CaptionLayer layer{"", anim, 0.1, 0.5, W / 2.0, H / 2.0};
      std::string rows = "h";
      std::string at;
      if (banded) {
        std::tie(layer.band_top, layer.band_height) = layer_band(anim, layer.cy, fs * 1.6, H);
        some_band = some_band || layer.band_height < H;
        rows = fmt::format("{}", H);
        at = fmt::format("x=0:y={}:", layer.band_top);
      }
      layer.drawing = fmt::format(
          "drawtext=fontfile=font.ttf:textfile=text-0.txt:expansion=none:fontsize={}:"
          "fontcolor=white:borderw=4:bordercolor=black:x=(w-text_w)*0.5000:"
          "y=({}-text_h)*0.5000-{}",
          fs, rows, layer.band_top);
      auto f = text_anim_filters(layer, W, H, 30, "tx0");
      Fragment graph;
      graph.graph = {f.chain, fmt::format("[0:v][tx0]overlay={}eof_action=pass:format=yuv420{}[out]",
                                          at, f.enable ? ":enable=" + *f.enable : "")};
      graph.maps = {"[out]"};
      test::TempDir dir;
      auto run = test::run_graph(work_in(dir), graph, {"-f", "framemd5", "-"}, input);
      EXPECT_TRUE(run.ok) << run.err << "\n" << graph.graph[0];
      return run.out;
    };
    const std::string whole = frames(false);
    std::size_t pictures = 0;
    for (std::size_t at = 0; at < whole.size(); at = whole.find('\n', at) + 1) {
      if (whole[at] != '#') ++pictures;
      if (whole.find('\n', at) == std::string::npos) break;
    }
    EXPECT_EQ(pictures, 18u) << whole;
    EXPECT_EQ(frames(true), whole);
  }
  EXPECT_TRUE(some_band);
}

// A caption's warp stops once its motion has died away; the pictures are the very ones of a warp
// over every frame, on either side of that point, for every motion that settles.
TEST(CaptionMotion, SamePicturesWithTheWarpOnlyWhileMoving) {
  constexpr std::uint32_t W = 640;
  constexpr std::uint32_t H = 360;
  const std::string input = fmt::format("testsrc2=s={}x{}:r=30:d=2.2,format=yuv420p", W, H);
  for (const char* anim : {"pop", "slam", "rise", "glitch", "shake"}) {
    SCOPED_TRACE(anim);
    CaptionLayer layer{"", anim, 0.1, 2.1, W / 2.0, H / 2.0};
    layer.drawing =
        "drawtext=fontfile=font.ttf:textfile=text-0.txt:expansion=none:fontsize=48:"
        "fontcolor=white:borderw=4:bordercolor=black:x=(w-text_w)*0.5000:y=(h-text_h)*0.5000";
    const std::string chain = text_anim_filters(layer, W, H, 30, "tx0").chain;
    const auto on = chain.find(":enable='lt(t");
    // Only the shake never settles; the others stop well inside the layer's 2 s.
    ASSERT_EQ(on == std::string::npos, std::string(anim) == "shake") << chain;
    auto frames = [&](const std::string& layer_chain) {
      Fragment graph;
      graph.graph = {layer_chain, "[0:v][tx0]overlay=eof_action=pass:format=yuv420[out]"};
      graph.maps = {"[out]"};
      test::TempDir dir;
      auto run = test::run_graph(work_in(dir), graph, {"-f", "framemd5", "-"}, input);
      EXPECT_TRUE(run.ok) << run.err << "\n" << layer_chain;
      return run.out;
    };
    if (on == std::string::npos) continue;
    std::string every_frame = chain;
    every_frame.erase(on, chain.find('\'', chain.find('\'', on) + 1) + 1 - on);
    ASSERT_EQ(every_frame.find("enable"), std::string::npos) << every_frame;
    const std::string whole = frames(every_frame);
    EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 60) << whole;
    EXPECT_EQ(frames(chain), whole);
  }
}

// A caption layer draws its caption once and holds it: the same pictures, as many and at the same
// times, as a layer whose source lasts the caption's whole time and draws it on every frame, for
// every motion, with a length off the frame grid and at a rate of 29.97. A frame too many or too
// few shows too: the layer's last frame is still half opaque.
TEST(CaptionLayer, DrawnOnceGivesThePicturesOfDrawingEveryFrame) {
  constexpr std::uint32_t W = 320;
  constexpr std::uint32_t H = 180;
  const std::string input = fmt::format("testsrc2=s={}x{}:r=30:d=1.4,format=yuv420p", W, H);
  struct Window {
    double start, end, fps;
  };
  for (const char* anim : {"pop", "slam", "shake", "rise", "glitch", "fade", "flicker"}) {
    for (const Window& w : {Window{0.1, 0.55, 30}, Window{0.1, 1.05, 29.97}}) {
      SCOPED_TRACE(fmt::format("{} {}-{} at {}", anim, w.start, w.end, w.fps));
      CaptionLayer layer{"", anim, w.start, w.end, W / 2.0, H / 2.0};
      layer.drawing =
          "drawtext=fontfile=font.ttf:textfile=text-0.txt:expansion=none:fontsize=40:"
          "fontcolor=white:borderw=3:bordercolor=black:x=(w-text_w)*0.5000:y=(h-text_h)*0.5000";
      const auto f = text_anim_filters(layer, W, H, w.fps, "tx0");
      const std::string one_frame = fmt::format(":d={},", fmt_num(0.5 / w.fps));
      ASSERT_NE(f.chain.find(one_frame), std::string::npos) << f.chain;
      std::string every_frame = f.chain;
      every_frame.replace(every_frame.find(one_frame), one_frame.size(),
                          fmt::format(":d={},", fmt_num(w.end - w.start)));
      every_frame = std::regex_replace(every_frame, std::regex(",tpad=stop=[0-9]+:stop_mode=clone"), "");
      ASSERT_EQ(every_frame.find("tpad"), std::string::npos) << every_frame;
      auto frames = [&](const std::string& layer_chain) {
        Fragment graph;
        graph.graph = {layer_chain, fmt::format("[0:v][tx0]overlay=eof_action=pass:format=yuv420{}[out]",
                                                f.enable ? ":enable=" + *f.enable : "")};
        graph.maps = {"[out]"};
        test::TempDir dir;
        auto run = test::run_graph(work_in(dir), graph, {"-f", "framemd5", "-"}, input);
        EXPECT_TRUE(run.ok) << run.err << "\n" << layer_chain;
        return run.out;
      };
      const std::string whole = frames(every_frame);
      EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 40) << whole;
      EXPECT_EQ(frames(f.chain), whole);
    }
  }
}

}  // namespace
}  // namespace brenx
