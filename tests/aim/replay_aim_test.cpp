// Pre-aim and crosshair height measured on replay players standing at known places.
#include <gtest/gtest.h>

#include <cmath>

#include "aim/replay_aim.hpp"

namespace brenx::aim {
namespace {

// A player standing at (x, y, z) and looking at yaw/pitch, one sample a tick over [from, to].
ReplayPlayer standing(std::string id, float x, float y, float z, float yaw, float pitch = 0,
                      double from = 0, double to = 70'000) {
  ReplayPlayer p;
  p.id = std::move(id);
  for (double t = from; t <= to; t += kTickMs) {
    ReplaySample s;
    s.t = t;
    s.x = x, s.y = y, s.z = z, s.yaw = yaw, s.pitch = pitch;
    p.samples.push_back(s);
  }
  // Has to follow the loop, since the series is built from the finished samples.
  p.series = replay_series(p.samples);
  return p;
}

ReplayContext duel(float enemy_x, float my_yaw = 0, float my_pitch = 0, float enemy_z = 0) {
  ReplayContext ctx;
  // Player a stands at the origin and b on the x axis facing back, so yaw 0 points a straight at
  // b.
  ctx.players = {standing("a", 0, 0, 0, my_yaw, my_pitch), standing("b", enemy_x, 0, enemy_z, 180)};
  ctx.enemy = {false, true};
  ctx.me = 0;
  return ctx;
}

TEST(ReplayAim, NearestSampleAliveAndAngles) {
  ReplayContext sparse;
  ReplayPlayer p;
  p.series.times = {1000, 1020};
  sparse.players = {p};
  EXPECT_EQ(nearest_sample(sparse.players, 0, 1010, 20), 0u) << "a tie keeps the earlier";
  EXPECT_FALSE(nearest_sample(sparse.players, 0, 1041, 20)) << "21 ms away";
  // 979 is 21 ms before the first sample and the limit is 21, so the limit itself still counts.
  EXPECT_EQ(nearest_sample(sparse.players, 0, 979, 21), 0u);
  sparse.players[0].death_windows = {{500, 900}};
  // The window ends at 900, yet the player counts as dead for 20 ms more and is alive again from
  // 921.
  EXPECT_FALSE(alive_at(sparse.players, 0, 920));
  EXPECT_FALSE(alive_at(sparse.players, 0, 500));
  EXPECT_TRUE(alive_at(sparse.players, 0, 921));

  EXPECT_FALSE(preaim_error(duel(49), 1, 1000)) << "49 units away";
  ASSERT_TRUE(preaim_error(duel(50), 1, 1000));
  const struct {
    float yaw;
    double dh;
  } yaws[] = {{0, 0}, {10, -10}, {350, 10}};
  for (const auto& c : yaws) {
    const auto e = preaim_error(duel(1000, c.yaw), 1, 1000);
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->dh, c.dh, 1e-4) << c.yaw;
  }
  const auto down = preaim_error(duel(1000, 0, 355), 1, 1000);
  ASSERT_TRUE(down);
  // The target point lies 3 units below the eye, about -0.17 degrees over 1000 units. Pitch 355
  // means -5, so subtracting it adds 5 and leaves about 4.83.
  EXPECT_NEAR(down->dv, std::atan2(-3.0, 1000.0) * 57.29577951308232 + 5, 1e-9);
  EXPECT_DOUBLE_EQ(down->dist_m, 10);
}

TEST(ReplayAim, PreaimSamplesStepsAndPicks) {
  const ReplayAlignment same;
  auto ctx = duel(1000, 4);  // 4 degrees off
  const auto near = replay_preaim(ctx, same, "seen", 20'000, 19'000, 22'400, {});
  ASSERT_TRUE(near);
  // From 17500 to 22400 there are 98 steps of 50 ms, so 99 samples with both ends.
  EXPECT_EQ(near->samples.size(), 99u);
  EXPECT_EQ(near->samples.front().t, 17'500);
  EXPECT_EQ(near->samples[1].t - near->samples[0].t, 50);
  EXPECT_NEAR(near->pick_deg, 4.0, 0.01);
  EXPECT_EQ(near->source, "replay");
  const auto far = replay_preaim(ctx, same, "start", 2'000, 2'000, 62'000, {});
  ASSERT_TRUE(far);
  // At 50 ms the 60 seconds from start to end alone would need 1201 samples, so the step widens to
  // stay within 120.
  EXPECT_EQ(far->samples[1].t - far->samples[0].t, 526);
  EXPECT_LE(far->samples.size(), 120u);

  // A median of exactly 8 degrees is picked (the enemy's head level with the view); more is not.
  EXPECT_TRUE(replay_preaim(duel(1000, 8, 0, 3), same, "start", 1000, 1000, 2000, {}));
  EXPECT_FALSE(replay_preaim(duel(1000, 8.5f, 0, 3), same, "start", 1000, 1000, 2000, {}));
  // An enemy seen at fewer than half of the times is never picked.
  ReplayContext gone = duel(1000);
  // The enemy's samples stop at 1400, covering 400 of the 1000 ms between start and end.
  gone.players[1] = standing("b", 1000, 0, 0, 180, 0, 0, 1400);
  EXPECT_FALSE(replay_preaim(gone, same, "start", 1000, 1000, 2000, {}));
}

TEST(ReplayAim, CrosshairHeightWhileRunning) {
  auto runner = [](float speed_mps, float pitch) {
    ReplayContext ctx = duel(1000);
    for (auto& s : ctx.players[0].samples) {
      s.moving = true;
      // Velocity is in units per second and 100 units make a metre.
      s.vx = speed_mps * 100.0f;
      s.pitch = pitch;
    }
    return ctx;
  };
  AimReport report;
  // Filled in beforehand so that the next check proves an old value is cleared, not merely left
  // unset.
  report.crosshair_height = CrosshairHeight{1, 1, 0, 0};
  apply_replay_aim(report, duel(1000), std::nullopt);
  EXPECT_FALSE(report.crosshair_height) << "nobody ran";
  apply_replay_aim(report, runner(2.75f, 0), std::nullopt);
  EXPECT_FALSE(report.crosshair_height) << "2.75 m/s does not count";
  apply_replay_aim(report, runner(5, 1.4140563951880414f), std::nullopt);
  ASSERT_TRUE(report.crosshair_height);
  EXPECT_EQ(report.crosshair_height->moving_ms, 70'000);
  // At this pitch a sample may count as level or as high, so only the sum is checked.
  EXPECT_EQ(report.crosshair_height->level_ms + report.crosshair_height->high_ms, 70'000);
  // Pitch 350 is 10 degrees below the horizon, so the whole 70 seconds count as low.
  apply_replay_aim(report, runner(5, 350), std::nullopt);
  EXPECT_EQ(report.crosshair_height->low_ms, 70'000);

  // With an alignment every fight's pre-aim is replaced, none included.
  report.fights.resize(1);
  report.fights[0].start_ms = 10'000;
  report.fights[0].death_ms = 12'000;
  report.fights[0].first_bullet_ms = 11'000;
  report.fights[0].preaim = Preaim{};
  apply_replay_aim(report, duel(1000, 2), ReplayAlignment{});
  ASSERT_TRUE(report.fights[0].preaim);
  EXPECT_EQ(report.fights[0].preaim->anchor, "first_bullet");
  EXPECT_EQ(report.fights[0].preaim->anchor_ms, 11'000);
  // 40 degrees off is far beyond the 8 degree limit, so no enemy is picked and the earlier pre-aim
  // must go.
  apply_replay_aim(report, duel(1000, 40), ReplayAlignment{});
  EXPECT_FALSE(report.fights[0].preaim);
}

}  // namespace
}  // namespace brenx::aim
