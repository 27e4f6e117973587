/*
 * Checks the steps before HUD decoding: probing a recording's size, rate and length, choosing the
 * analysis rate, and building the ffmpeg graph that cuts and stacks the HUD windows.
 */
#include "aim/hud_probe.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "aim/hud_decode.hpp"
#include "kit/forged_clip.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

TEST(HudProbe, AForgedDescriptionDoesNotFoolTheReading) {
  test::TempDir dir;
  const auto clip = test::forged_clip(dir.path());
  auto r = probe_recording("ffmpeg", clip.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (ProbeResult{320, 240, test::kForgedFps, 10'000}));
  EXPECT_EQ(analysis_fps(r->fps), 30u);
  test::write_text(dir / "sound.mp4", "no video here");
  EXPECT_EQ(probe_recording("ffmpeg", (dir / "sound.mp4").string()).error().message(),
            fmt::format("ffmpeg could not describe {}", (dir / "sound.mp4").string()));
}

TEST(HudProbe, AnalysisRate) {
  // Rates round to whole frames and stay within 20 to 60, so 29.97 gives 30 and 144 gives 60; NaN,
  // which fails every ordered comparison, must still give 20.
  const std::pair<double, std::uint32_t> cases[] = {{29.97, 30}, {144, 60}, {15, 20}, {60, 60}, {20.4, 20},
                                                    {59.5, 60},  {0, 20},   {-5, 20}, {1e12, 60}, {NAN, 20}};
  for (auto [in, want] : cases) EXPECT_EQ(analysis_fps(in), want) << in;
}

TEST(HudGraph, CropsAndGraphText) {
  Geometry qhd = *geometry_for(2560, 1440);
  EXPECT_EQ(qhd.ammo, (Rect{1669, 1336, 104, 67}));
  // Odd values drop to the even one below, 1669 to 1668 and 67 to 66, because yuv420p stores
  // chroma per 2x2 pixels.
  EXPECT_EQ(hud_crop(qhd, 0), (Rect{1668, 1336, 104, 66}));
  Geometry tiny = qhd;
  tiny.ammo = Rect{3, 5, 3, 5};
  EXPECT_EQ(hud_crop(tiny, 0), (Rect{2, 4, 2, 4}));
  std::string g = hud_filter_graph(60, *geometry_for(1920, 1080));
  EXPECT_EQ(g.rfind("[0:v]fps=60:start_time=0,format=pix_fmts=yuv420p|nv12,split=11[i0][i1]", 0), 0u);
  // crop takes width:height:x:y, unlike Rect; padding to 180 gives the equal widths vstack
  // requires.
  EXPECT_NE(g.find(";[i0]crop=78:50:1252:1002,format=gray,scale=78:50:flags=bilinear,pad=180:50[s0];"), std::string::npos);
  // The V plane of a 390x320 crop is 195x160 before scaling.
  EXPECT_NE(g.find(";[i5]crop=390:320:1510:380,format=yuv420p,extractplanes=v,scale=16:80:flags=area,pad=180:80[s5];"),
            std::string::npos);
  EXPECT_TRUE(g.ends_with(";[s0][s1][s2][s3][s4][s5][s6][s7][s8][s9][s10]vstack=inputs=11[o]"));
  auto args = hud_graph_args("in.mp4", 60, *geometry_for(1920, 1080), 648);
  EXPECT_EQ(args[5], "-ss");
  EXPECT_EQ(args[6], "648");
  // As output name, a dash means standard output.
  EXPECT_EQ(args.back(), "-");
}

}  // namespace
}  // namespace brenx::aim
