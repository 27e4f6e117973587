// Replay series lookups, crouches and fight movement, and the clock alignment on synthetic
// tracks with a known offset and drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "aim/replay_align.hpp"
#include "aim/replay_track.hpp"

namespace brenx::aim {
namespace {

// Checks the path from replay samples to a clock offset. replay_series turns samples into times,
// yaw and speeds; the lookups, crouch intervals and fight movement read that series, and
// align_turns matches it against the turn readings of a recording. Short tracks are written by
// hand from single samples or height steps, while the alignment tests send a TrackPlan through
// align, so the right answer is known beforehand. Each test builds its own data.
ReplaySample at(double t, float yaw = 0, float z = 0) {
  ReplaySample s;
  s.t = t;
  s.yaw = yaw;
  s.z = z;
  return s;
}

TEST(ReplaySeries, SpreadsTiesUnwrapsYawAndMeasuresSpeed) {
  std::vector<ReplaySample> s = {at(1000, 350), at(1000, 10), at(1000, 30), at(1100, 30)};
  s[3].x = 300;  // 3 m in 100 ms after the spread: 30 m/s
  s[0].x = s[1].x = s[2].x = 0;
  const auto series = replay_series(s);
  // Of the three samples tied at 1000 ms the last keeps its time, and the earlier ones move back
  // by 7.8125 ms each, so no two times are equal.
  EXPECT_EQ(series.times, (std::vector<double>{984.375, 992.1875, 1000.0, 1100.0}));
  // From 350 to 10 is 20 degrees forward across the wrap, so the series goes on to 370. Left at
  // 10, a value read between the two would swing back through 180.
  EXPECT_EQ(series.yaw, (std::vector<double>{350, 370, 390, 390}));
  EXPECT_EQ(series.speed[0], 0.0f);
  EXPECT_FLOAT_EQ(series.speed[3], 30.0f);
  // A moving sample brings its own velocity, so one sample without neighbours is enough: 300 and
  // 400 give 500 units/s, which is 5 m/s.
  ReplaySample moving = at(1200);
  moving.moving = true;
  moving.vx = 300;
  moving.vy = 400;
  EXPECT_FLOAT_EQ(replay_series(std::vector<ReplaySample>{moving}).speed[0], 5.0f);
}

TEST(ReplaySeries, LookupsWithinFiftyMilliseconds) {
  const auto series = replay_series(std::vector<ReplaySample>{at(1000, 10), at(1100, 20)});
  // Both neighbours are exactly 50 ms away, which still counts, and the value is interpolated
  // halfway.
  EXPECT_EQ(series_value_at(series, 1050), 15.0);
  EXPECT_EQ(series_value_at(series, 1000), 10.0);
  const auto wide = replay_series(std::vector<ReplaySample>{at(1000, 10), at(1100.1, 20)});
  EXPECT_FALSE(series_value_at(wide, 1050)) << "50.1 ms from one neighbour";
  // Past either end the nearest sample's value holds, but only within the same reach: 30 ms after
  // the last is answered, 60 ms is not.
  EXPECT_EQ(series_value_at(series, 1130), 20.0);
  EXPECT_FALSE(series_value_at(series, 1160));
  EXPECT_EQ(series_value_at(series, 960), 10.0);
  EXPECT_FALSE(series_value_at(replay_series({}), 0));
  // The result is a half-open index range, so end is one past the last sample taken.
  const auto [first, end] = samples_between(series.times, 1000, 1050);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(end, 1u);
}

// Ground samples one tick apart whose height changes by `steps` units per tick.
ReplaySeries heights(std::vector<float> steps, double gap_after = -1, double gap = 0) {
  std::vector<ReplaySample> s;
  double t = 0;
  float z = 100;
  s.push_back(at(t, 0, z));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    t += kTickMs;
    // Step i leads from sample i to sample i + 1, so the hole opens right after sample gap_after
    // and shifts all later samples.
    if (gap_after >= 0 && i == static_cast<std::size_t>(gap_after)) t += gap;
    z += steps[i];
    s.push_back(at(t, 0, z));
  }
  return replay_series(s);
}

TEST(ReplaySeries, HeightStepRunsAndCrouches) {
  const auto run = height_step_runs(heights({-0.6f, -0.6f, 0, 0, -0.6f, 0, 0, 0, -0.6f}));
  ASSERT_EQ(run.down.size(), 2u) << "two plain steps bridged, three not";
  // Runs are half-open ranges of step indices: steps 0 to 4 form one run, with the level steps 2
  // and 3 inside it.
  EXPECT_EQ(run.down[0], (std::pair<std::size_t, std::size_t>{0, 5}));
  EXPECT_EQ(run.down[1], (std::pair<std::size_t, std::size_t>{8, 9}));
  // Starting at height 0 keeps the difference at exactly -0.64f; from 100, as in heights, float
  // rounding would shift it off the bound.
  const auto edge = replay_series(std::vector<ReplaySample>{at(0, 0, 0), at(kTickMs, 0, -0.64f)});
  EXPECT_TRUE(height_step_runs(edge).down.empty()) << "0.64 a tick marks nothing";
  EXPECT_EQ(height_step_runs(heights({0.6f})).up.size(), 1u);

  // Down by 12 units, stay, up by 12: one crouch from the first to the last step's sample.
  std::vector<float> steps(20, -0.6f);
  // resize fills only the new tail, so this gives 20 steps down, 20 level and 20 up: 61 samples,
  // the last at 468.75 ms.
  steps.resize(40, 0.0f);
  steps.resize(60, 0.6f);
  const auto series = heights(steps);
  const auto intervals = crouch_intervals(series, height_step_runs(series));
  ASSERT_EQ(intervals.size(), 1u);
  EXPECT_EQ(intervals[0].first, 0.0);
  EXPECT_EQ(intervals[0].second, series.times.back());
  EXPECT_TRUE(in_crouch_at(intervals, 100));
  EXPECT_FALSE(in_crouch_at(intervals, series.times.back() + 1));
  // A 1.2 s hole in the samples closes the crouch at the hole.
  const auto holed = heights(steps, 30, 1200);
  const auto closed = crouch_intervals(holed, height_step_runs(holed));
  ASSERT_FALSE(closed.empty());
  // Step 30 is one of the level ones, so the player is still down when the samples break off, and
  // the rise after the hole does not extend this crouch.
  EXPECT_EQ(closed[0].second, holed.times[30]);
}

TEST(ReplayMovement, BulletsStopsAndCoverage) {
  // Running at 5 m/s, stopping at 1.0 s, standing after; the replay and recording clocks agree.
  std::vector<ReplaySample> s;
  for (double t = 0; t <= 3000; t += kTickMs) {
    ReplaySample p = at(t);
    p.moving = true;
    p.vx = t < 1000 ? 500.0f : 0.0f;
    s.push_back(p);
  }
  const auto series = replay_series(s);
  ReplayAlignment same;
  // The last bullet lies after the fight's end at 2500 and is measured all the same.
  const std::vector<std::int64_t> bullets = {1500, 2000, 3040};
  const std::vector<Pull> pulls = {Pull{1500, 2, "burst", {}}};
  const auto m = replay_movement(series, std::vector<std::int64_t>{1100, 600, 400}, same, 1000,
                                 2500, 1500, bullets, pulls);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first.bullet_speeds,
            (std::vector<std::optional<float>>{0.0f, 0.0f, 0.0f}));  // 40 ms past the last: kept
  EXPECT_EQ(m->first.measured_bullets, 3u);
  EXPECT_EQ(m->first.moving_bullets, 0u);
  EXPECT_EQ(m->first.still_whole_fight, true);  // standing from the window's start
  // The last fast sample is at 992.1875 ms, before the window's start at 1000, so a stop can be
  // found even though the whole fight counts as still.
  ASSERT_TRUE(m->first.stop);
  EXPECT_EQ(m->first.stop->ms, 8);  // one tick from the last fast sample to the first slow one
  EXPECT_EQ(m->first.source, "replay");
  ASSERT_EQ(m->second.size(), 2u) << "400 ms before the start is in, 600 ms is not";
  EXPECT_EQ(m->second[0].t, 1100);
  EXPECT_EQ(m->second[1].t, 600);
  EXPECT_FALSE(m->second[0].during_pull);
  const auto in_pull = replay_movement(series, std::vector<std::int64_t>{1700}, same, 1000, 2500,
                                       1500, bullets, pulls);
  ASSERT_TRUE(in_pull);
  // The value is an index into pulls, so 0 names the first pull, while an empty one means no pull.
  // 1700 lies between that pull's bullets at 1500 and 2000.
  EXPECT_EQ(in_pull->second[0].during_pull, 0u) << "the burst lasts to its second bullet";
  // A window starting before the replay's first sample: no movement from the replay.
  EXPECT_FALSE(replay_movement(series, {}, same, 400, 2000, std::nullopt, bullets, pulls));
  // Without a first bullet there is no stop to report, but the rest of the movement is still
  // given.
  const auto no_first = replay_movement(series, {}, same, 1000, 2500, std::nullopt, bullets, pulls);
  ASSERT_TRUE(no_first);
  EXPECT_FALSE(no_first->first.stop);
}

TEST(ReplayAlignment, PearsonAndLineFit) {
  EXPECT_FALSE(pearson(29, 1, 1, 1, 1, 1).first);
  EXPECT_FALSE(fit_line(std::vector<std::pair<double, double>>{{0, 1}, {1, 2}}));
  // Equal x values have no spread, so a slope would need a division by zero.
  EXPECT_FALSE(fit_line(std::vector<std::pair<double, double>>{{1, 1}, {1, 2}, {1, 3}}));
  const auto line = fit_line(std::vector<std::pair<double, double>>{{0, 1}, {1, 3}, {2, 5}});
  ASSERT_TRUE(line);
  // first is the intercept and second the slope: y = 1 + 2x.
  EXPECT_DOUBLE_EQ(line->first, 1);
  EXPECT_DOUBLE_EQ(line->second, 2);
}

struct Aligned {
  ReplayAlignment alignment;
  bool found;
};

// Shuffling keeps each window's readings and changes only their order, so a failure then comes
// from the lost timing. The fixed seed makes every run shuffle alike. Without an alignment a
// default one is returned, so check found first.
Aligned align(const test::TrackPlan& plan, bool shuffle = false) {
  const auto series = replay_series(test::wandering_samples(plan));
  auto turn = test::turns_of(plan, series);
  if (shuffle) {
    std::mt19937 rng(7);
    for (auto& w : turn.windows) std::shuffle(w.dx.begin(), w.dx.end(), rng);
  }
  const auto a = align_turns(turn, series);
  return {a.value_or(ReplayAlignment{}), a.has_value()};
}

TEST(ReplayAlignment, RecoversAKnownOffset) {
  test::TrackPlan plan;
  const auto a = align(plan);
  ASSERT_TRUE(a.found);
  EXPECT_NEAR(a.alignment.offset_ms, 73'412.3, 1.0);
  EXPECT_NEAR(a.alignment.drift_ms_per_min, 0, 0.2);
  EXPECT_EQ(a.alignment.windows, 16u);
  EXPECT_EQ(a.alignment.windows_agreeing, 16u);
  EXPECT_GT(a.alignment.correlation, 0.9);
  ASSERT_TRUE(a.alignment.error_ms);
}

TEST(ReplayAlignment, RecoversDriftOverALongMatch) {
  test::TrackPlan plan;
  plan.drift_ms_per_min = 12.0;
  const auto a = align(plan);
  ASSERT_TRUE(a.found);
  // The offset must not absorb the drift: at 12 ms a minute the clocks move 60 ms further apart in
  // five minutes.
  EXPECT_NEAR(a.alignment.offset_ms, 73'412.3, 1.0);
  EXPECT_NEAR(a.alignment.drift_ms_per_min, 12.0, 0.2);
}

TEST(ReplayAlignment, ShortOrShuffledTurnsDoNotAlign) {
  test::TrackPlan shuffled;
  EXPECT_FALSE(align(shuffled, true).found);
  test::TrackPlan few;
  few.windows = 2;
  // Two windows of 1.4 s hold at most 28 such bins.
  few.window_s = 1.4;  // under 30 bins of 100 ms
  EXPECT_FALSE(align(few).found);
  test::TrackPlan odd;
  // At 144 frames a second 100 ms is 14.4 frames, not a whole number; at 60 it is 6.
  odd.fps = 144;
  EXPECT_FALSE(align(odd).found);
}

TEST(ReplayAlignment, ShortSpanKeepsTheBestOffsetWithoutDrift) {
  test::TrackPlan plan;
  plan.length_ms = 5 * 60'000;  // windows spanning less than 10 minutes
  plan.windows = 6;
  const auto a = align(plan);
  ASSERT_TRUE(a.found);
  // Compared exactly, because over so short a span the drift is left at zero and not fitted.
  EXPECT_EQ(a.alignment.drift_ms_per_min, 0);
  EXPECT_NEAR(a.alignment.offset_ms, 73'412.3, 2.0);
}

}  // namespace
}  // namespace brenx::aim
