// The outline detector's per-pixel stage against the rules written out plainly: integer HSV of
// every colour, the orange marks and the 6 x 6 cells on painted and random frames, and the
// detections of a busy painted frame.
#include <gtest/gtest.h>

#include <algorithm>

#include "aim/sight.hpp"
#include "aim/sight_cells.hpp"
#include "aim/sight_paint.hpp"

namespace brenx::aim {
namespace {

constexpr int W = static_cast<int>(kSightWidth), H = static_cast<int>(kSightHeight);

PixelHsv plain_hsv(int r, int g, int b) {
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
  PixelHsv p{0, mx ? d * 100 / mx : 0, mx};
  if (d == 0) return p;
  int h = mx == r ? 60 * (g - b) / d : mx == g ? 120 + 60 * (b - r) / d : 240 + 60 * (r - g) / d;
  p.h = h < 0 ? h + 360 : h;
  return p;
}

TEST(SightPixels, IntegerHsvOfEveryColour) {
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b)
        if (pixel_hsv(r, g, b) != plain_hsv(r, g, b)) FAIL() << r << "," << g << "," << b;
}

bool hue_in(int h, int lo, int hi) { return lo <= hi ? h >= lo && h <= hi : h >= lo || h <= hi; }

// The cells pixel by pixel, with the orange neighbourhood looked at in full.
OutlineCells plain_cells(const std::vector<std::uint8_t>& px) {
  struct Rule {
    int lo, hi, min_s, min_v;
  };
  const Rule rules[] = {{50, 70, 40, 150}, {270, 310, 45, 150}, {350, 8, 55, 170}};
  std::vector<PixelHsv> hsv(static_cast<std::size_t>(W) * H);
  std::vector<bool> orange(hsv.size());
  for (std::size_t i = 0; i < hsv.size(); ++i) {
    hsv[i] = plain_hsv(px[i * 3], px[i * 3 + 1], px[i * 3 + 2]);
    orange[i] = hsv[i].v > 169 && hsv[i].s > 49 && hsv[i].h >= 12 && hsv[i].h <= 46;
  }
  OutlineCells cells;
  for (auto& c : cells) c.assign(static_cast<std::size_t>(kSightCellsX) * kSightCellsY, OutlineCell{});
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const auto i = static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x);
      const auto& p = hsv[i];
      const int mn = std::min({px[i * 3], px[i * 3 + 1], px[i * 3 + 2]});
      if (orange[i] || p.v < 150 || p.v - mn < 50) continue;
      bool masked = false;
      for (int yy = y - 3; yy <= y + 3; ++yy)
        for (int xx = x - 3; xx <= x + 3; ++xx)
          if (yy >= 0 && xx >= 0 && yy < H && xx < W &&
              orange[static_cast<std::size_t>(yy) * W + static_cast<std::size_t>(xx)])
            masked = true;
      for (std::size_t k = 0; k < 3; ++k) {
        const auto& rule = rules[k];
        if (masked || p.s < rule.min_s || p.v < rule.min_v || !hue_in(p.h, rule.lo, rule.hi)) continue;
        auto& c = cells[k][static_cast<std::size_t>(y / kSightCell * kSightCellsX + x / kSightCell)];
        ++c.count;
        c.hue_sum = static_cast<std::int16_t>(c.hue_sum + (k == 2 && p.h > 180 ? p.h - 360 : p.h));
        c.max_s = std::max(c.max_s, static_cast<std::uint8_t>(p.s));
        c.max_v = std::max(c.max_v, static_cast<std::uint8_t>(p.v));
        c.cols = static_cast<std::uint8_t>(c.cols | 1 << (x % kSightCell));
        c.rows = static_cast<std::uint8_t>(c.rows | 1 << (y % kSightCell));
      }
    }
  return cells;
}

TEST(SightPixels, CellsFollowThePlainRules) {
  // Orange marks at the frame's edges and corners, where the neighbourhood is cut short.
  test::SightCanvas edges = test::busy_scene();
  for (const auto& [x, y] : {std::pair{0, 0}, {959, 0}, {0, 539}, {959, 539}, {63, 100}, {64, 200}, {500, 537}})
    edges.set(x, y, test::kOrange);
  edges.fill(0, 0, 40, 40, test::kYellow);
  edges.fill(920, 500, 960, 540, test::kRed);
  const struct {
    const char* name;
    test::SightCanvas frame;
  } cases[] = {{"busy", test::busy_scene()},
               {"edges", edges},
               {"random, every pixel", test::random_scene(1, 1)},
               {"random, one in twelve", test::random_scene(2, 12)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutlineCells fast;
    outline_cells(c.frame.px, fast);
    const auto plain = plain_cells(c.frame.px);
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(fast[k].size(), plain[k].size());
      for (std::size_t i = 0; i < fast[k].size(); ++i)
        ASSERT_EQ(fast[k][i], plain[k][i])
            << "colour " << k << ", cell " << i % kSightCellsX << "," << i / kSightCellsX;
    }
  }
}

TEST(SightFrames, TheBusyScenesDetections) {
  // The four enemies with their heads (the lower one's right edge masked by the fire), the
  // backdrop's coloured areas with and without a head-like top, no weapon; as the plain
  // per-pixel reading gave them, pinned so that a faster pass cannot change them.
  const std::vector<std::pair<std::size_t, Detection>> expected = {
      {0, {false, 0, 0, false, 0, 923, -480, -402, -270, -216}},
      {0, {true, 10, -36, true, -44, 600, -10, 30, -44, 60}},
      {0, {false, 0, 0, true, 30, 464, -370, -280, 30, 60}},
      {0, {true, -100, 68, true, 60, 554, -120, -80, 60, 164}},
      {0, {false, 0, 0, false, 0, 1294, -284, -170, 112, 188}},
      {0, {false, 0, 0, false, 0, 1083, -399, -304, 201, 270}},
      {1, {false, 0, 0, false, 0, 3016, 106, 265, -270, -190}},
      {1, {false, 0, 0, false, 0, 2091, 15, 90, -179, -114}},
      {1, {true, -180, -82, true, -90, 536, -200, -160, -90, 14}},
      {1, {false, 0, 0, false, 0, 1501, -110, -60, -75, -10}},
      {1, {false, 0, 0, false, 0, 2357, -480, -382, 177, 246}},
      {2, {false, 0, 0, false, 0, 1029, 227, 326, -270, -211}},
      {2, {true, 88, -123, true, -126, 131, 80, 90, -118, -99}},
      {2, {true, 160, -112, true, -120, 600, 140, 180, -120, -16}},
      {2, {false, 0, 0, false, 0, 14, -66, -60, -14, -10}},
      {2, {false, 0, 0, false, 0, 1631, -303, -170, 63, 163}},
      {2, {false, 0, 0, false, 0, 1391, -470, -341, 189, 270}},
  };
  const auto found = detect_outlines(test::busy_scene().px);
  std::vector<std::pair<std::size_t, Detection>> got;
  for (std::size_t k = 0; k < 3; ++k)
    for (auto d : found[k]) {
      // Only meaningful with a head or a known top.
      if (!d.head) d.hx = d.hy = 0;
      if (!d.top_known) d.top_y = 0;
      got.emplace_back(k, d);
    }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace brenx::aim
