#include "app/overlay_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brenx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

TEST(OverlayGeometry, OnScreenNeedsTheLeftAndTopPartsOnAMonitor) {
  std::vector<Monitor> one = {{0, 0, 1920, 1080, 1.0}};
  struct Case {
    std::int32_t x, y;
    bool on;
  } cases[] = {
      {-50, 100, true},  // 50 px off the left edge: 80 px of it still show
      {-79, 100, true},  {-80, 100, false},  {-90, 100, false},
      {1839, 100, true}, {1840, 100, false},  // 80 px must stay left of the right edge
      {100, 0, true},    {100, -1, false},    // the top edge may not rise above the monitor
      {100, 1039, true}, {100, 1040, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_on_screen(one, c.x, c.y), c.on) << c.x << "," << c.y;

  // A second monitor to the left takes what the first refuses; none at all refuses everything.
  std::vector<Monitor> two = {{0, 0, 1920, 1080, 1.0}, {-1280, 0, 1280, 1024, 1.0}};
  EXPECT_TRUE(is_on_screen(two, -90, 100));
  EXPECT_FALSE(is_on_screen(two, -90, 1000));  // below the smaller monitor's usable height
  EXPECT_FALSE(is_on_screen({}, 0, 0));
}

TEST(OverlayGeometry, DefaultPlacesFollowTheMonitorScale) {
  Monitor m{0, 0, 2880, 1620, 1.5};  // margin 45 physical pixels
  WindowSize card{300, 200};
  EXPECT_EQ(default_card_place("overlay-agents", m, card), (WindowPoint{2535, 1375}));
  EXPECT_EQ(default_card_place("overlay-focus", m, card), (WindowPoint{2535, 135}));
  EXPECT_EQ(default_card_place("overlay-lobby", m, card), (WindowPoint{1290, 710}));
  EXPECT_EQ(default_card_place("something-else", m, card), (WindowPoint{1290, 710}));

  // A monitor left of the origin, a card wider than it (halves truncate toward zero), a scale
  // that is not a number (no margin).
  Monitor left{-1920, 0, 1920, 1080, 1.0};
  EXPECT_EQ(default_card_place("overlay-lobby", left, {2021, 81}), (WindowPoint{-1920 - 50, 499}));
  Monitor odd{0, 0, 1920, 1080, kNaN};
  EXPECT_EQ(default_card_place("overlay-agents", odd, card), (WindowPoint{1620, 880}));
}

TEST(OverlayGeometry, DragStepsRoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    WindowPoint start;
    double dx, dy, scale;
    WindowPoint want;
  } cases[] = {
      {{100, 100}, 10.5, -10.5, 1.0, {111, 89}},
      {{100, 100}, 3, 2, 1.5, {105, 103}},
      {{-5, 7}, 0, 0, 2.0, {-5, 7}},
      {{kMax32 - 1, 0}, 10, kNaN, 1.0, {kMax32, 0}},
      {{0, 0}, 1e12, -1e12, 1.0, {kMax32, std::numeric_limits<std::int32_t>::min()}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drag_position(c.start, c.dx, c.dy, c.scale), c.want) << c.dx << " " << c.scale;
}

TEST(OverlayGeometry, FitCapsEachSideAndRoundsUp) {
  EXPECT_EQ(fit_size(2000, 100, 1.5), (WindowSize{1800, 150}));
  EXPECT_EQ(fit_size(100.2, 50.01, 1.0), (WindowSize{101, 51}));
  EXPECT_EQ(fit_size(320, 180, 2.0), (WindowSize{640, 360}));
  EXPECT_EQ(fit_size(0, 100, 1.0), std::nullopt);
  EXPECT_EQ(fit_size(100, -1, 1.0), std::nullopt);
  EXPECT_EQ(fit_size(kNaN, 100, 1.0), std::nullopt);
}

}  // namespace
}  // namespace brenx
