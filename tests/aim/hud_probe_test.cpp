#include "aim/hud_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aim/hud_decode.hpp"

namespace brenx::aim {
namespace {

constexpr const char* kStream =
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
    "1920x1080 [SAR 1:1 DAR 16:9], 9987 kb/s, 59.94 fps, 60 tbr, 15360 tbn (default)\n";

TEST(HudProbe, ParsesSizeRateAndDuration) {
  struct Case {
    std::string text;
    std::uint32_t w, h;
    double fps;
    std::int64_t ms;
  };
  const std::string dur = "  Duration: 00:35:12.48, start: 0.000000, bitrate: 10123 kb/s\n";
  const Case cases[] = {
      {"Input #0, mov,mp4\n" + dur + kStream, 1920, 1080, 59.94, 2112480},
      // The first word of a piece is tried; sides below 16 and signed sides are passed over.
      {"Video: h264, 15x1080, -1280x720, +1280x+720, 2560x1440, 30 fps", 1280, 720, 30, 0},
      {"Video: rawvideo, 99999999999x1080, 960x540 [SAR], 25 fps, 144 fps", 960, 540, 144, 0},
      // The last " fps" piece decides: unparsable means none (60).
      {"Video: h264, 1920x1080, 25 fps, many fps", 1920, 1080, 60, 0},
      {"Video: h264, 1920x1080, 29.97 fps\r", 1920, 1080, 29.97, 0},
      {"Video: h264, 1920x1080", 1920, 1080, 60, 0},
      {"Duration: N/A, start\nVideo: h264, 1920x1080", 1920, 1080, 60, 0},
      {"Duration: 1:02:03.5, start: 0\nVideo: h264, 1920x1080", 1920, 1080, 60, 3723500},
      // The duration runs to the first comma, wherever that is.
      {"Duration: 1:02:03.5\nVideo: h264, 1920x1080", 1920, 1080, 60, 0},
      {"Duration: 00:01\nVideo: h264, 1920x1080", 1920, 1080, 60, 0},
      {"Duration: 9999999999999:00:00.0, x\nVideo: h264, 1920x1080", 1920, 1080, 60,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = parse_probe(c.text, "m.mp4");
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->width, c.w) << c.text;
    EXPECT_EQ(r->height, c.h) << c.text;
    EXPECT_DOUBLE_EQ(r->fps, c.fps) << c.text;
    EXPECT_EQ(r->duration_ms, c.ms) << c.text;
  }
  for (const char* bad : {"", "Stream #0:1: Audio: aac, 48000 Hz\n", "Video: h264, 0x31637661 tag, 8x8"}) {
    auto r = parse_probe(bad, "C:/m.mp4");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "ffmpeg could not describe C:/m.mp4");
  }
}

TEST(HudProbe, AnalysisRate) {
  const std::pair<double, std::uint32_t> cases[] = {{29.97, 30}, {144, 60}, {15, 20}, {60, 60}, {20.4, 20},
                                                    {59.5, 60},  {0, 20},   {-5, 20}, {1e12, 60}, {NAN, 20}};
  for (auto [in, want] : cases) EXPECT_EQ(analysis_fps(in), want) << in;
}

TEST(HudGraph, CropsAndGraphText) {
  Geometry qhd = *geometry_for(2560, 1440);
  EXPECT_EQ(qhd.ammo, (Rect{1669, 1336, 104, 67}));
  EXPECT_EQ(hud_crop(qhd, 0), (Rect{1668, 1336, 104, 66}));
  Geometry tiny = qhd;
  tiny.ammo = Rect{3, 5, 3, 5};
  EXPECT_EQ(hud_crop(tiny, 0), (Rect{2, 4, 2, 4}));
  std::string g = hud_filter_graph(60, *geometry_for(1920, 1080));
  EXPECT_EQ(g.rfind("[0:v]fps=60:start_time=0,format=pix_fmts=yuv420p|nv12,split=11[i0][i1]", 0), 0u);
  EXPECT_NE(g.find(";[i0]crop=78:50:1252:1002,format=gray,scale=78:50:flags=bilinear,pad=180:50[s0];"), std::string::npos);
  EXPECT_NE(g.find(";[i5]crop=390:320:1510:380,format=yuv420p,extractplanes=v,scale=16:80:flags=area,pad=180:80[s5];"),
            std::string::npos);
  EXPECT_TRUE(g.ends_with(";[s0][s1][s2][s3][s4][s5][s6][s7][s8][s9][s10]vstack=inputs=11[o]"));
  auto args = hud_graph_args("in.mp4", 60, *geometry_for(1920, 1080), 648);
  EXPECT_EQ(args[5], "-ss");
  EXPECT_EQ(args[6], "648");
  EXPECT_EQ(args.back(), "-");
}

}  // namespace
}  // namespace brenx::aim
