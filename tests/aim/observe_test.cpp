/*
 * Tests the reader that turns stacked HUD windows into series, some with a value per frame and
 * some with one per sampled frame. A fresh reader takes its sampling step from the frame rate,
 * frames are fed to it in order, and the weapon series is worked out afterwards from the changes
 * its tracker noted. Several tests paint their frames from a short scenario text; others paint
 * single windows by hand or fill the reader's fields directly.
 */
#include "aim/observe.hpp"

#include <gtest/gtest.h>

#include "aim/hud_paint.hpp"

namespace brenx::aim {
namespace {

using test::Scenario;

Scenario scenario(std::string_view text) { return test::parse_scenario(text); }

HudReader read_all(const Scenario& s, const HudTables& tables) {
  // The reader must get the scenario's own rate, since its sampling step depends on it.
  HudReader r = fresh_hud_reader(s.fps());
  s.run(r, 0, s.length(), tables);
  return r;
}

TEST(HudObserve, StepFollowsTheFrameRate) {
  // The step is a tenth of the rate in whole frames, so about ten samples a second; 25 fps gives
  // 2, not 3.
  EXPECT_EQ(fresh_hud_reader(60).step, 6u);
  EXPECT_EQ(fresh_hud_reader(30).step, 3u);
  EXPECT_EQ(fresh_hud_reader(25).step, 2u);
  EXPECT_EQ(fresh_hud_reader(20).step, 2u);
}

TEST(HudObserve, CombatReportBandTest) {
  using test::report_window;
  // The row ranges leave out their end: 30 to 37 is 7 rows, 30 to 34 is 4 and 30 to 40 is 10.
  // Accepted is a single band of 4 to 10 full rows that touches neither the top nor the bottom.
  EXPECT_TRUE(combat_report_shown(report_window({{30, 37}}).px));
  EXPECT_TRUE(combat_report_shown(report_window({{30, 34}}).px));
  EXPECT_TRUE(combat_report_shown(report_window({{30, 40}}).px));
  EXPECT_FALSE(combat_report_shown(report_window({}).px));
  EXPECT_FALSE(combat_report_shown(report_window({{30, 33}}).px)) << "3 rows";
  EXPECT_FALSE(combat_report_shown(report_window({{30, 41}}).px)) << "11 rows";
  EXPECT_FALSE(combat_report_shown(report_window({{10, 16}, {40, 46}}).px)) << "two bands";
  EXPECT_FALSE(combat_report_shown(report_window({{0, 6}}).px)) << "touches the top row";
  EXPECT_FALSE(combat_report_shown(report_window({{74, 80}}).px)) << "reaches the bottom";
  // A row with two dark pixels is not full.
  test::Canvas gap = report_window({{30, 37}});
  // Dark pixels in row 33 leave rows 30 to 32 and 34 to 36, two bands of three rows, each below
  // the least height of four.
  gap.at(3, 33) = 40;
  gap.at(9, 33) = 40;
  EXPECT_FALSE(combat_report_shown(gap.px)) << "split into two short bands";
}

TEST(HudObserve, AcceptedPositionsOfAmmoAndHealth) {
  HudTables tables = test::test_tables();
  // Each call paints both windows into an empty stack and reads it with a new reader, so no
  // earlier frame can influence obs[0].
  auto read_with = [&](const test::Canvas& ammo, const test::Canvas& health) {
    std::vector<std::uint8_t> stack(kStackBytes, 0);
    test::put_window(stack, band::ammo, ammo);
    test::put_window(stack, band::health, health);
    HudReader r = fresh_hud_reader(60);
    observe_frame(r, stack, tables);
    return r.obs[0];
  };
  using test::kCounterGap, test::kCounterH, test::kCounterW, test::kCounterY;
  auto at = [&](WindowBand b, std::string_view text, std::uint32_t x) {
    test::Canvas c(b);
    test::paint_digits(c, text, counter_glyphs(), x, kCounterY, kCounterW, kCounterH, kCounterGap);
    return c;
  };
  // Digits are placed by their left edge, so a right edge of 77 needs x = 77 - w2. Right edges
  // from 62 to 77 are accepted, and the tests stand on both limits and one pixel outside each.
  std::uint32_t w2 = test::counter_width(2);
  EXPECT_EQ(read_with(at(band::ammo, "25", 77 - w2), test::Canvas(band::health)).ammo, 25) << "right edge 77";
  EXPECT_EQ(read_with(at(band::ammo, "25", 62 - w2), test::Canvas(band::health)).ammo, 25) << "right edge 62";
  EXPECT_EQ(read_with(at(band::ammo, "25", 61 - w2), test::Canvas(band::health)).ammo, std::nullopt) << "right edge 61";
  EXPECT_EQ(read_with(at(band::ammo, "25", 78 - w2), test::Canvas(band::health)).ammo, std::nullopt) << "right edge 78";
  // Health: left + right 64 (centred at 32) is kept, 87 (43.5) refused.
  std::uint32_t w3 = test::counter_width(3);
  EXPECT_EQ(read_with(test::Canvas(band::ammo), at(band::health, "100", (64 - w3) / 2)).health, 100);
  EXPECT_EQ(read_with(test::Canvas(band::ammo), at(band::health, "99", (86 - w2) / 2)).health, 99);
  // Guards the halving below: were 87 - w2 odd, the digits would land on a sum of 86 and the
  // refusal would not be tested. It also means that w2 is odd, so the 86 in the line above rounds
  // down to a painted sum of 85.
  ASSERT_EQ((87 - w2) / 2 * 2 + w2, 87u);
  EXPECT_EQ(read_with(test::Canvas(band::ammo), at(band::health, "99", (87 - w2) / 2)).health, std::nullopt);
}

TEST(HudObserve, ScenarioSeriesPerFrame) {
  HudTables tables = test::test_tables(1);  // icon A is the Vandal
  Scenario s = scenario(R"(
    fps 30
    length 90
    from 0: ammo 25, health 100, primary A, error 105, clock 1:40 down
    frame 40: ammo 22
    from 41: ammo 22
    frames 60-71: report dealt 120 40 taken 25
    frames 75-80: spectate
  )");
  HudReader r = read_all(s, tables);
  ASSERT_EQ(r.obs.size(), 90u);
  ASSERT_EQ(r.error.size(), 90u);
  ASSERT_EQ(r.clock.size(), 30u);  // every third frame
  EXPECT_EQ(r.obs[0], (FrameObs{25, 100, false, false}));
  EXPECT_EQ(r.obs[39].ammo, 25);
  EXPECT_EQ(r.obs[40].ammo, 22);
  // Ammo and health are still read while the report is up; it is the error readout that pauses.
  EXPECT_EQ(r.obs[60], (FrameObs{22, 100, true, false}));
  EXPECT_EQ(r.obs[75], (FrameObs{22, 100, false, true}));
  EXPECT_EQ(r.obs[81].spectate, false);
  // The readout is read on every frame without report or spectating.
  EXPECT_EQ(r.error[0], 105);
  EXPECT_EQ(r.error[60], std::nullopt);
  EXPECT_EQ(r.error[75], std::nullopt);
  EXPECT_EQ(r.error[89], 105);
  // The clock counts down and is read on report frames too.
  EXPECT_EQ(r.clock[0], 100);
  EXPECT_EQ(r.clock[10], 99);  // frame 30
  EXPECT_EQ(r.clock[20], 98);  // frame 60, the report is up
  // Weapon samples skip report and spectate frames; report looks come from sampled report frames.
  for (auto f : r.sample_frames) {
    EXPECT_EQ(f % 3, 0u);
    EXPECT_FALSE(r.obs[f].report || r.obs[f].spectate);
  }
  // Of the 30 sampled frames, 60, 63, 66 and 69 show the report, and 75 and 78 are spectating.
  EXPECT_EQ(r.sample_frames.size(), 30u - 4u - 2u);
  EXPECT_EQ(r.melee.size(), r.sample_frames.size());
  EXPECT_EQ(r.ammo_ink.size(), r.sample_frames.size());
  EXPECT_TRUE(r.ammo_ink[0].flag);
  ASSERT_EQ(r.report_looks.size(), 4u);
  EXPECT_EQ(r.report_looks[0], (ReportLook{{120, 40}, 60, {25}}));
  // The report stays up to frame 71, but 69 is the last multiple of 3 in that span.
  EXPECT_EQ(r.report_looks[3].frame, 69u);
  // The weapon: learned on the third sample, effective from the first.
  ASSERT_EQ(r.tracker.seen.size(), 1u);
  EXPECT_EQ(r.tracker.seen[0].name, "Vandal");
  // The values are indexes into tracker.seen, not weapon names.
  auto weapon = weapon_per_frame(r);
  EXPECT_EQ(weapon[0], 0u);
  EXPECT_EQ(weapon[89], 0u);
}

TEST(HudObserve, MeleeAndEmptyHands) {
  HudTables tables = test::test_tables();
  Scenario s = scenario(R"(
    fps 20
    length 40
    from 0: health 100, melee
    from 20: no melee, ammo 12
  )");
  HudReader r = read_all(s, tables);
  // At 20 fps the step is 2, so 40 frames give 20 samples and sample 10 is frame 20, where the
  // melee ends and the ammo appears.
  ASSERT_EQ(r.melee.size(), 20u);
  EXPECT_TRUE(r.melee[0].flag);
  EXPECT_FALSE(r.melee[10].flag);
  EXPECT_FALSE(r.ammo_ink[0].flag);
  EXPECT_TRUE(r.ammo_ink[10].flag);
  EXPECT_EQ(r.obs[0].ammo, std::nullopt);
}

TEST(HudObserve, WeaponsSwapAndClearOverFrames) {
  HudTables tables = test::test_tables(2);
  // At 20 fps a sample every second frame: A from frame 0, B from 20, nothing held from 40
  // (no icon, no ammo), then A again from 60.
  Scenario s = scenario(R"(
    fps 20
    length 80
    from 0: ammo 25, health 100, primary A
    from 20: ammo 25, health 100, primary B
    from 40: blank, health 100
    from 60: ammo 25, health 100, primary A
  )");
  HudReader r = read_all(s, tables);
  // Two and not three: when A comes back at frame 60 it is matched to its first entry, so it gets
  // index 0 again.
  ASSERT_EQ(r.tracker.seen.size(), 2u);
  auto w = weapon_per_frame(r);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[19], 0u);
  EXPECT_EQ(w[20], 1u) << "B learned over samples 10-12, effective at 10 (frame 20)";
  EXPECT_EQ(w[39], 1u);
  EXPECT_EQ(w[40], std::nullopt) << "five misses from sample 20 clear it as of frame 40";
  EXPECT_EQ(w[61], 0u) << "A again on two samples (frames 60 and 62)";
  EXPECT_EQ(w[60], 0u);
  // Series for the summary.
  HudSeries hs = hud_series(r, false);
  EXPECT_EQ(hs.weapon, w);
  EXPECT_EQ(hs.seen.size(), 2u);
  EXPECT_EQ(hs.step, 2u);
}

TEST(HudObserve, WeaponPerFrameBeforeFirstSampleIsNone) {
  HudReader r = fresh_hud_reader(60);
  r.obs.resize(20);
  // Changes name a sample by its place in sample_frames: the first sets weapon 3 from sample 0,
  // which is frame 6, and the second clears it from sample 1, frame 12. Frames 0 to 5 come before
  // any sample and have no weapon.
  r.sample_frames = {6, 12};
  r.tracker.changes = {{0, true, 3}, {1, false, 0}};
  auto w = weapon_per_frame(r);
  EXPECT_EQ(w[5], std::nullopt);
  EXPECT_EQ(w[6], 3u);
  EXPECT_EQ(w[11], 3u);
  EXPECT_EQ(w[12], std::nullopt);
}

TEST(HudObserve, ScenarioLanguageRefusesWhatItCannotRead) {
  // Refused are a value that is not a number, a range that runs backwards and an unknown word.
  EXPECT_FALSE(Scenario::parse("length 10\nfrom 0: ammo lots\n"));
  EXPECT_FALSE(Scenario::parse("length 10\nframes 5-2: report\n"));
  EXPECT_FALSE(Scenario::parse("wobble\n"));
  auto s = Scenario::parse("length 3\nfrom 0: ammo 5, primary A\nframe 1: blank\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->plan(0).ammo, 5);
  // Blank on a single frame empties that frame alone; frame 2 is back to what "from 0" set.
  EXPECT_EQ(s->plan(1), test::FramePlan{});
  EXPECT_EQ(s->plan(2).primary, "A");
}

}  // namespace
}  // namespace brenx::aim
