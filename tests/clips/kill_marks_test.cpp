// Pairing kills with feed events, the event finders of a clip's reading, the fine rise, the match
// correction search, and the headshot verdict on painted clips.
#include <gtest/gtest.h>

#include "clips/feed_paint.hpp"
#include "clips/kill_marks.hpp"
#include "common/process.hpp"

namespace brenx {
namespace {

std::vector<double> steps(std::size_t n, std::vector<std::pair<std::size_t, double>> rises) {
  std::vector<double> s(n, 0.0);
  for (auto [at, by] : rises)
    for (std::size_t i = at; i < n; ++i) s[i] += by;
  return s;
}

TEST(KillPairing, ClosestPairsFirstAndEachEventOnce) {
  // Two kills 0.2 s apart and one event: the closer kill gets it.
  auto p = match_kills_to_events(std::vector<double>{5.0, 5.2}, std::vector<double>{5.15});
  EXPECT_EQ(p, (std::vector<std::optional<double>>{std::nullopt, 5.15}));
  // Equal distances keep the kill order.
  p = match_kills_to_events(std::vector<double>{5.0, 5.2}, std::vector<double>{5.1});
  EXPECT_EQ(p[0], 5.1);
  EXPECT_FALSE(p[1]);
  // More than 0.3 s away: nothing.
  p = match_kills_to_events(std::vector<double>{5.0}, std::vector<double>{5.31});
  EXPECT_FALSE(p[0]);
  // The second kill of a merged entry may take an extra loose event in the second pass.
  const auto both = pair_kills(std::vector<double>{5.0, 5.2}, std::vector<double>{5.0},
                               std::vector<double>{5.0, 5.4});
  EXPECT_EQ(both, (std::vector<std::optional<double>>{5.0, 5.4}));
  // A loose event within 0.25 s of a paired one is not extra.
  const auto one = pair_kills(std::vector<double>{5.0, 5.2}, std::vector<double>{5.0},
                              std::vector<double>{5.0, 5.2});
  EXPECT_FALSE(one[1]);
}

TEST(KillPairing, StrictAndLooseFinders) {
  EXPECT_TRUE(strict_feed_events(steps(18, {{5, 0.01}})).empty());
  const auto strict = strict_feed_events(steps(40, {{10, 0.01}, {13, 0.01}}));
  ASSERT_EQ(strict.size(), 2u);  // 0.3 s apart is more than 0.25 s
  EXPECT_NEAR(strict[0], 1.0, 1e-9);
  EXPECT_NEAR(strict[1], 1.3, 1e-9);
  EXPECT_TRUE(loose_feed_events(steps(6, {{3, 0.01}})).empty());
  const auto loose = loose_feed_events(steps(8, {{4, 0.01}}));
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_NEAR(loose[0], 0.4, 1e-9);
}

TEST(KillPairing, FineRiseAtTheFirstOfThreeSamplesAboveAThird) {
  // 60 frames/s from 10.0 s, the event expected at 10.3 s, the entry showing at sample 20.
  auto s = steps(33, {{20, 0.006}});
  s[19] = 0.0019;  // below a third of the rise: not yet
  const auto t = fine_rise_time(s, 10.0, 10.3);
  ASSERT_TRUE(t);
  EXPECT_NEAR(*t, 10.0 + 20.0 / 60.0, 1e-9);
  EXPECT_FALSE(fine_rise_time(steps(33, {{20, 0.0007}}), 10.0, 10.3)) << "too small a rise";
  EXPECT_FALSE(fine_rise_time(steps(16, {{10, 0.01}}), 10.0, 10.3)) << "too few samples";
}

TEST(KillCorrection, SearchTiesAndRefusals) {
  // Every estimate 2.0 s after its event.
  const std::vector<double> events = {12.0, 31.5, 140.2, 160.0};
  std::vector<double> estimates;
  for (double e : events) estimates.push_back(e + 2.0);
  EXPECT_EQ(choose_kill_correction(estimates, events), 2000);
  EXPECT_EQ(choose_kill_correction(std::vector<double>{14.0}, events), std::nullopt);
  // Two of five match: fewer than half.
  EXPECT_EQ(choose_kill_correction(std::vector<double>{14.0, 33.5, 70, 80, 90}, events),
            std::nullopt);
  EXPECT_EQ(choose_kill_correction(estimates, std::vector<double>{}), std::nullopt);
  // Events half a second either side of each estimate: -0.5 s comes first and +0.5 s is not
  // nearer zero, so -0.5 s stays.
  EXPECT_EQ(choose_kill_correction(std::vector<double>{10, 30},
                                   std::vector<double>{10.5, 9.5, 30.5, 29.5}),
            -500);
  // Events at +0.5 s and -0.3 s: equal counts and sums, and 0.3 is nearer zero.
  EXPECT_EQ(choose_kill_correction(std::vector<double>{10, 30},
                                   std::vector<double>{10.5, 9.7, 30.5, 29.7}),
            300);
}

TEST(KillCorrection, TimesInTheWindow) {
  // Before 0 and past the length are dropped; both ends are kept.
  EXPECT_EQ(kill_times_in_window(std::vector<std::int64_t>{1500, 2000, 9000, 12000, 12500}, 2000,
                                 10000),
            (std::vector<std::int64_t>{0, 7000, 10000}));
  EXPECT_EQ(kill_times_in_window(std::vector<std::int64_t>{100, 50}, -100, 200),
            (std::vector<std::int64_t>{200, 150}));
  EXPECT_EQ(nearest_event(std::vector<double>{1.0, 1.2, 1.1}, 1.12), 1.1);
  EXPECT_EQ(nearest_event(std::vector<double>{1.0}, 1.31), std::nullopt);
}

TEST(HeadshotVerdict, NewIconOldIconAndNoIcon) {
  const auto ffmpeg = find_on_path("ffmpeg").value();
  const auto clip = test::feed_clip({{1.0, 60, true}, {3.0, 100, false}}, 4.5, 30);
  EXPECT_EQ(is_headshot_kill(ffmpeg, clip, 1.0), HeadshotVerdict::Headshot);
  EXPECT_EQ(is_headshot_kill(ffmpeg, clip, 3.0), HeadshotVerdict::NotHeadshot);
  EXPECT_EQ(is_headshot_kill(ffmpeg, clip, 1.4), HeadshotVerdict::Unsure) << "icon already there";
  EXPECT_EQ(is_headshot_kill(ffmpeg, clip, 9.0), HeadshotVerdict::Unsure) << "past the end";
}

}  // namespace
}  // namespace brenx
