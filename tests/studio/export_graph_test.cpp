// The export graph as text: the small helpers, the numbers the edge cases fix, and the whole graph
// of every case against its golden text. After a deliberate change BRENX_UPDATE_GOLDEN=1 rewrites
// golden/export-graphs.txt; review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "graph_cases.hpp"
#include "pieces.hpp"
#include "studio/export_graph.hpp"

namespace brenx::studio {
namespace {

using studio::test::piece;

// A chain of the picture's graph or of the sound's.
bool has_chain(const ExportGraph& g, const std::string& chain) {
  // The chains are separated by ";\n", so putting that separator at both ends lets the first and
  // last chain match like one in the middle. Searching for the chain with separators on both sides
  // means a partial chain never counts as found.
  std::string text = ";\n" + g.text + ";\n" + g.sound + ";\n";
  return text.find(";\n" + chain + ";\n") != std::string::npos;
}

TEST(ExportGraphTest, AspectAndSafePath) {
  // Only 1:1 and 9:16 come back as themselves here. 4:3 and an empty string both give 16:9, so an
  // unlisted ratio does not fail.
  EXPECT_EQ(aspect_ratio("1:1"), std::make_pair(1u, 1u));
  EXPECT_EQ(aspect_ratio("9:16"), std::make_pair(9u, 16u));
  EXPECT_EQ(aspect_ratio("4:3"), std::make_pair(16u, 9u));
  EXPECT_EQ(aspect_ratio(""), std::make_pair(16u, 9u));
  EXPECT_EQ(filter_safe_path("../../assets/bold.ttf"), "../../assets/bold.ttf");
  EXPECT_EQ(filter_safe_path("C:\\Fonts\\a b:c'é,[x];%.ttf"), "CFontsabcx.ttf");
}

TEST(ExportGraphTest, FitToOutput) {
  // A source wider than the target keeps its height and loses width. Here 1080*9/16/2 is 303.75,
  // cut to 303 and doubled, so the crop is 606 wide; the division and doubling keep it even. The
  // 0.5 places it at x = (1920-606)*0.5 = 657.
  EXPECT_EQ(fit_to_output(1920, 1080, 9, 16, 0.5, 1080, 1920),
            "crop=w=trunc(ih*9/16/2)*2:h=ih:x=(iw-trunc(ih*9/16/2)*2)*0.5000:y=0,"
            "scale=1080:1920:flags=lanczos,unsharp=5:5:0.5:5:5:0.0");
  EXPECT_EQ(fit_to_output(1280, 720, 16, 9, 0.5, 1920, 1080), "scale=1920:1080");
  // A source narrower than the target keeps its width instead: 1440*9/16 gives 810 rows, starting
  // at (1080-810)/2 = 135. The vertical place is fixed at the centre.
  EXPECT_EQ(fit_to_output(1440, 1080, 16, 9, 0.5, 1920, 1080),
            "crop=w=iw:h=trunc(iw*9/16/2)*2:x=0:y=(ih-trunc(iw*9/16/2)*2)/2,scale=1920:1080");
  // Within 1 %: 1366 x 768 is 16:9 to 0.1 %.
  EXPECT_EQ(fit_to_output(1366, 768, 16, 9, 0.2, 1280, 720), "scale=1280:720");
}

TEST(ExportGraphTest, CaptionStyles) {
  GraphAssets fonts;
  Text t;
  t.style = "tag";
  t.size = 0.08;
  t.x = 0.25;
  t.y = 0.5;
  t.start = 1;
  t.end = 3.5;
  // The font size is 0.08 * 1080 = 86.4, written as 86. The box adds 39 pixels on each side, so x
  // and y share out only the room left after 78 and then step 39 in, which keeps the box inside
  // the frame at 0 and at 1. The commas in between() are escaped because a bare comma would end
  // the filter.
  EXPECT_EQ(text_filter(t, fonts, "text-0.txt", 1080),
            "drawtext=fontfile=../../assets/bold.ttf:textfile=text-0.txt:expansion=none:"
            "fontsize=86:fontcolor=0xECE8E1:box=1:boxcolor=0x0F1923@0.85:boxborderw=39:"
            "x=39+(w-text_w-78)*0.2500:y=39+(h-text_h-78)*0.5000:"
            "enable='between(t\\,1.000\\,3.500)'");
  t.style = "clean";
  t.size = 20.0 / 1080;
  EXPECT_NE(text_filter(t, fonts, "text-0.txt", 1080).find(":fontsize=20:fontcolor=white:borderw=2:"),
            std::string::npos);
  t.style = "impact";
  t.size = 0.08;
  // This style has no box, so its position formulas have no border to leave room for.
  const std::string impact = text_filter(t, fonts, "text-0.txt", 1080);
  EXPECT_NE(impact.find("fontfile=../../assets/display.ttf:"), std::string::npos);
  EXPECT_NE(impact.find(":shadowx=6:shadowy=6:borderw=2:"), std::string::npos);
  EXPECT_NE(impact.find(":x=(w-text_w)*0.2500:y=(h-text_h)*0.5000:"), std::string::npos);
  // A tiny size still gives a readable font; a hostile file name loses what could end the option.
  t.size = 0.001;
  // 0.001 * 1080 is about 1 pixel, which is raised to 12.
  EXPECT_NE(text_filter(t, fonts, "te:xt'-0.txt", 1080).find("textfile=text-0.txt:expansion=none:fontsize=12:"),
            std::string::npos);
}

TEST(ExportGraphTest, EdgeNumbers) {
  auto cases = test::graph_cases();
  // The result refers into cases, which therefore has to outlive every use of it. An unknown name
  // throws, so renaming a case in the list fails this test instead of skipping its checks.
  auto find = [&](const std::string& name) -> const test::GraphCase& {
    for (const auto& c : cases)
      if (c.name == name) return c;
    throw std::runtime_error("no case " + name);
  };
  {
    auto b = test::build(find("one clip, plain scale of 1280x720"));
    EXPECT_TRUE(b.graph.text.ends_with("[v0]null[vj];\n[vj]format=yuv420p[vout]")) << b.graph.text;
    // The sound runs from the clip through the trimmed segment, the common sample format, the
    // join, the game volume and the loudness step. loudnorm can put out 192 kHz, so aresample
    // brings the result back to 48 kHz.
    const std::string sound =
        "amovie=clip-0.mp4:s='a\\:0',asetpts=PTS-STARTPTS[s0i0];\n"
        "[s0i0]atrim=start=0.000:end=2.000,asetpts=PTS-STARTPTS[s0a0];\n"
        "[s0a0]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[a0];\n"
        "[a0]anull[aj];\n[aj]volume=1.000[game];\n[game]anull[apre];\n"
        "[apre]loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000[out0]";
    EXPECT_EQ(b.graph.sound, sound);
    EXPECT_TRUE(b.graph.has_sound);
    EXPECT_EQ(b.graph.sound_items, std::vector<std::size_t>{0});
  }
  {
    auto b = test::build(find("game volume 0, no music"));
    EXPECT_FALSE(b.graph.has_sound);
    EXPECT_TRUE(b.graph.sound.empty());
    EXPECT_TRUE(b.graph.sound_items.empty());
    // With no sound to make, the picture's graph must not name a sound stream or label either,
    // while the length stays that of the video.
    EXPECT_EQ(b.graph.text.find(":a]"), std::string::npos) << b.graph.text;
    EXPECT_EQ(b.graph.text.find("[a"), std::string::npos);
    EXPECT_DOUBLE_EQ(b.graph.duration, 2);
  }
  {
    auto b = test::build(find("soft join after a 0.2 s piece"));
    // Only the frames around the fade go through xfade: from frame 2 (0.067 s), one before the
    // fade's start, so the fade starts 0.1 - 0.067 s into that piece.
    EXPECT_TRUE(has_chain(b.graph, "[v0]segment=timestamps=0.050000[xf1h][xf1b]"));
    // xfade needs both inputs at a constant frame rate and with the same time base, hence fps and
    // settb. The cut at 0.050 s lies half a frame before frame 2 (0.067 s), so rounding cannot
    // move that frame to the other side.
    EXPECT_TRUE(has_chain(b.graph, "[xf1b]fps=30,settb=AVTB,tpad=stop=2:stop_mode=clone,"
                                   "setpts=PTS-STARTPTS[xf1t]"));
    EXPECT_TRUE(has_chain(b.graph, "[xf1t][xf1i]xfade=transition=fade:duration=0.100:"
                                   "offset=0.033333,format=yuv420p[xf1x]"));
    EXPECT_TRUE(has_chain(b.graph, "[xf1h][xf1x][xf1r]concat=n=3:v=1:a=0[vj]"));
    // The sound overlaps by the same 0.100 s as the picture, half of the 0.2 s piece, so the two
    // stay in step after the join.
    EXPECT_TRUE(has_chain(b.graph, "[a0][a1]acrossfade=d=0.100[aj]"));
  }
  {
    auto b = test::build(find("silent 1440x1080 clip, centred height crop"));
    // A clip without sound gets generated silence, as the join needs a sound input for it too.
    // anullsrc never ends by itself, so atrim stops it at the item's 1.5 s.
    EXPECT_TRUE(has_chain(b.graph,
                          "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end=1.500,"
                          "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[a0]"));
  }
  {
    auto b = test::build(find("animated two-line caption"));
    // fs 108: the box is 108 * 0.58 * 14 wide and 2 * 108 * 1.15 high, centred across, a quarter down.
    const double w = 108 * 0.58 * 14;
    const double h = 2 * 108 * 1.15;
    // The centre works out at 960 across, and at 207.9 + 124.2 - 10 = 322.1 down within the layer.
    const std::string cx = fmt_num((1920 - w) * 0.5 + w / 2);
    // The layer is a band of the frame from row 10, so its centre is 10 rows higher in it.
    const std::string cy = fmt_num((1080 - h) * 0.25 + h / 2 - 10);
    EXPECT_NE(b.graph.text.find(cx + "+(W-" + cx + ")"), std::string::npos) << cx;
    EXPECT_NE(b.graph.text.find(cy + "+(H-" + cy + ")"), std::string::npos) << cy;
    EXPECT_NE(b.graph.text.find("[vj]drawtext="), std::string::npos);
    // The overlay's y=10 puts the band back at the row it was taken from, so it must agree with
    // the 10 subtracted above. With eof_action=pass the video goes on after the layer ends.
    EXPECT_NE(b.graph.text.find("[vjt][tx0]overlay=x=0:y=10:eof_action=pass:format=yuv420[to0]"),
              std::string::npos);
    EXPECT_NE(b.graph.text.find("[to0][tx1]overlay=x=0:y=150:eof_action=pass:format=yuv420:enable='not("),
              std::string::npos);
    EXPECT_NE(b.graph.text.find("[vfx]null[vj2]"), std::string::npos);
  }
  {
    auto b = test::build(find("watermark"));
    // The width of -1 follows from the height and keeps the picture's proportions, and aa=0.75
    // scales its alpha to three quarters.
    EXPECT_TRUE(has_chain(b.graph, "[mkw]scale=-1:65,colorchannelmixer=aa=0.75[wm]"));
    EXPECT_TRUE(has_chain(b.graph, "[vj][wm]overlay=W-w-33:H-h-33:format=yuv420,format=yuv420p[vw]"));
  }
  {
    auto b = test::build(find("outro with a name after 10 s"));
    EXPECT_TRUE(has_chain(b.graph, "[mko]scale=-1:281[om]"));
    EXPECT_NE(b.graph.text.find("overlay=(W-w)/2:(H-h)/2-43:format=auto,drawtext=fontfile=../../"
                                "assets/bold.ttf:textfile=name.txt:expansion=none:fontsize=54:"),
              std::string::npos);
    // The card fades in at 9.750 s: 0.017 s after frame 292 (9.733 s), where the cut starts.
    EXPECT_TRUE(has_chain(b.graph, "[vw]segment=timestamps=9.716666[xoh][xob]"));
    EXPECT_TRUE(has_chain(b.graph, "[xot][xoi]xfade=transition=fade:duration=0.250:"
                                   "offset=0.016667,format=yuv420p[xox]"));
    EXPECT_TRUE(has_chain(b.graph, "[xoh][xox][xor]concat=n=3:v=1:a=0[vo]"));
    // The card's 1.5 s overlap the video by the 0.25 s fade: 10 + 1.5 - 0.25 = 11.25.
    EXPECT_DOUBLE_EQ(b.graph.duration, 11.25);
    auto short_card = test::build(find("outro after 0.3 s"));
    // A 0.3 s video is too short for the usual 0.25 s fade here, which shrinks to half the video,
    // 0.150 s.
    EXPECT_TRUE(has_chain(short_card.graph, "[aj][aos]acrossfade=d=0.150[ag]"));
    EXPECT_NEAR(short_card.graph.duration, 0.3 + 1.5 - 0.15, 1e-9);
  }
  {
    auto b = test::build(find("library track running out under 60 s"));
    // The track has 20 - 5 = 15 s left, so its 2 s fade-out starts at 13 s. Silence then fills it
    // up to 60 s so that the music input lasts as long as the video.
    EXPECT_TRUE(has_chain(
        b.graph,
        "amovie=music.m4a:s='a\\:0',asetpts=PTS-STARTPTS,atrim=start=5.000:end=20.000,"
        "asetpts=PTS-STARTPTS,aformat=sample_fmts=fltp:"
        "sample_rates=48000:channel_layouts=stereo,volume=0.600,afade=t=in:st=0:d=1.000,"
        "afade=t=out:st=13.000:d=2.000,apad=whole_dur=60.000[mus]"));
    // This has to stop the test, since the next check reads the first warning.
    ASSERT_EQ(b.graph.warnings.size(), 1u);
    EXPECT_EQ(b.graph.warnings[0],
              "\"Night Drive\" runs out 15.0 s into this 60.0 s video, so the music fades out "
              "there. Start it earlier in the song or pick a longer track to cover the whole "
              "video.");
  }
  {
    auto b = test::build(find("music cuts, no ducking"));
    // acrossfade overlaps its inputs by 0.030 s, so the second part is cut from 9.970 s and has
    // reached 10.000 s of the song when the overlap ends.
    EXPECT_TRUE(has_chain(b.graph, "[ms1]atrim=start=9.970:end=16.000,asetpts=PTS-STARTPTS[mp1]"));
    EXPECT_TRUE(has_chain(b.graph, "[mp0][mp1]acrossfade=d=0.030:c1=tri:c2=tri[mx1]"));
    EXPECT_TRUE(b.graph.warnings.empty());
  }
  {
    auto b = test::build(find("only a smoothzoom join"));
    // A smoothzoom join is enough to bring in the effects stage, so the final format step reads
    // from [vj2] and not straight from [vj] as in the plain case.
    EXPECT_NE(b.graph.text.find("[vfx]null[vj2]"), std::string::npos);
    EXPECT_TRUE(has_chain(b.graph, "[vj2]format=yuv420p[vout]"));
  }
}

// Every case's whole graph, its length, sound, warnings and scripts, in one reviewed file.
TEST(ExportGraphTest, GoldenGraphs) {
  // The cases are written in list order, so moving one changes the golden file even when its graph
  // stays the same.
  std::ostringstream all;
  for (const auto& c : test::graph_cases()) {
    auto b = test::build(c);
    all << "## " << c.name << "\n";
    all << "duration " << fixed(b.graph.duration, 3) << ", sound "
        << (b.graph.has_sound ? "yes" : "no") << "\n";
    for (const auto& w : b.graph.warnings) all << "warning: " << w << "\n";
    for (const auto& s : b.scripts) all << "script " << s.name << ":\n" << s.text << "\n";
    all << b.graph.text << "\n";
    if (b.graph.has_sound) all << "sound:\n" << b.graph.sound << "\n";
    all << "\n";
  }
  const std::string path = std::string(BRENX_STUDIO_GOLDEN) + "/export-graphs.txt";
  // Only the variable's presence counts, so setting it to 0 rewrites the file as well.
  if (std::getenv("BRENX_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, before the skip leaves the test.
    // Both the write and the later read are binary, so line ends compare byte for byte.
    std::ofstream(path, std::ios::binary) << all.str();
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing; BRENX_UPDATE_GOLDEN=1 writes it";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(all.str(), want.str());
}

}  // namespace
}  // namespace brenx::studio
