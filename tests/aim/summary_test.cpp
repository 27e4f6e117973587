/*
 * Turns written HUD scenarios into reports and compares their events, lives, fights and totals
 * with expected values. A scenario's text is planned into a HudSeries, which a test may still
 * alter, and summarize_aim fills a report from it for a 1920 x 1080 recording. Small formatters
 * turn events and lives into strings, so that a whole timeline is compared at once. Value runs and
 * movement from the error readout are also tested directly on hand-made data, and the closing test
 * paints the frames and sends them through the real HUD reader first.
 */
#include "aim/summary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "aim/hud_paint.hpp"

namespace brenx::aim {
namespace {

using test::Scenario;

// All scenarios run at 20 frames per second: frame f is at 50 x f ms, a weapon sample every
// second frame, and the summary's thresholds are small whole numbers of frames (0.1 s = 2,
// 0.2 s = 4, 0.5 s = 10, 2.5 s = 50, 4 s = 80, 5 s = 100).
Scenario scenario(std::string_view text) { return test::parse_scenario(text); }

// Fills a fresh report in place. The duration is passed separately from the series, so a caller
// has to keep it in step with the number of frames.
AimReport summarize_series(const HudSeries& series, std::int64_t duration_ms, SummarySpans* spans = nullptr) {
  RecordingFacts rec{"/videos/Match 2026-12-01.mp4", duration_ms, 1'764'000'000'000, std::nullopt};
  AimReport r;
  summarize_aim(r, rec, *geometry_for(1920, 1080), series, spans);
  return r;
}

// The tweak runs after the series is planned and before it is summarized, for states that a test
// sets on the series directly, such as gave_up.
AimReport summarize(std::string_view text, SummarySpans* spans = nullptr,
                    const std::function<void(HudSeries&)>& tweak = {}) {
  Scenario s = scenario(text);
  HudSeries series = test::plan_series(s);
  if (tweak) tweak(series);
  // Frames to milliseconds: 200 frames at 20 per second are 10000 ms.
  return summarize_series(series, static_cast<std::int64_t>(s.length() * 1000 / s.fps()), spans);
}

std::string weapon_text(const WeaponNo& w) { return w ? fmt::format("w{}", *w) : "w-"; }
template <class T>
std::string opt_text(const std::optional<T>& v) {
  // A dash keeps a missing value apart from a value of 0.
  return v ? fmt::format("{}", *v) : "-";
}

// One line per event, so that a timeline reads as a table.
std::string describe(const Event& e) {
  // There is no default case, so a compiler can warn when a new kind is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (e.kind) {
    case Event::Kind::Spawn: return fmt::format("spawn {}", e.t);
    case Event::Kind::Weapon: return fmt::format("weapon {} {}", e.t, weapon_text(e.weapon));
    case Event::Kind::Shot:
      return fmt::format("shot {} n{} span{} mag{} {} err{}", e.t, e.n, e.span_ms, opt_text(e.mag),
                         weapon_text(e.weapon), opt_text(e.error_deg));
    case Event::Kind::Reload: return fmt::format("reload {} {}>{} {}", e.t, e.from, e.to, weapon_text(e.weapon));
    case Event::Kind::Damage: return fmt::format("damage {} -{} hp{}", e.t, e.amount, opt_text(e.hp));
    case Event::Kind::Heal: return fmt::format("heal {} +{} hp{}", e.t, e.amount, opt_text(e.hp));
    case Event::Kind::Death: return fmt::format("death {} hp{} mag{}", e.t, opt_text(e.hp), opt_text(e.mag));
    case Event::Kind::Clock: return fmt::format("clock {} {}s", e.t, e.clock_s);
  }
  return "?";
}

// Keeps the report's order of events, whatever the order of the kinds asked for.
std::vector<std::string> timeline(const AimReport& r, std::initializer_list<Event::Kind> kinds) {
  std::vector<std::string> out;
  for (const auto& e : r.events)
    if (std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end()) out.push_back(describe(e));
  return out;
}

// Each life reads as start-end, how it ended, and the index of its lost fight, with a dash if it
// has none.
std::vector<std::string> lives(const AimReport& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lives)
    out.push_back(fmt::format("{}-{} {} fight{}", l.start_ms, l.end_ms, l.ended, opt_text(l.fight)));
  return out;
}

using V = std::vector<std::string>;

TEST(AimSummary, VerdictNeedsSixtyHealthAndAmmoReadings) {
  struct Case {
    const char* name;
    std::string text;
    bool gave_up;
    std::optional<std::string> reason;
  };
  // Health is reported first: the case without frames lacks both counters and still names health.
  const std::string health = "The health counter could not be read where the HUD should be.";
  const std::vector<Case> cases = {
      {"59 health readings", "fps 20\nlength 200\nfrom 0: ammo 30\nframes 0-58: health 100\n", false, health},
      {"60 of each", "fps 20\nlength 200\nframes 0-59: health 100, ammo 30\n", false, std::nullopt},
      {"59 ammo readings", "fps 20\nlength 200\nfrom 0: health 100\nframes 0-58: ammo 30\n", false,
       "The ammo counter could not be read where the HUD should be."},
      {"no frames", "fps 20\nlength 0\n", false, health},
      {"given up", "fps 20\nlength 200\nfrom 0: health 100, ammo 30\n", true,
       "No health counter was read in the first 5 minutes, so this is not a match with the default HUD where "
       "it is expected."},
  };
  for (const auto& c : cases) {
    // Giving up overrides the readings: that case has 200 of each counter and is refused all the
    // same.
    AimReport r = summarize(c.text, nullptr, [&](HudSeries& s) { s.gave_up = c.gave_up; });
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.readable, !c.reason) << c.name;
    EXPECT_EQ(r.recording.fps, 20u) << c.name;
    if (c.reason) {
      EXPECT_TRUE(r.events.empty() && r.lives.empty() && r.weapons.empty()) << c.name;
      EXPECT_FALSE(r.shooting_error.read) << c.name;
    }
  }
  // 59 health readings are too few for a verdict, yet the coverage is filled in, so an unreadable
  // report still tells how much was seen.
  AimReport r = summarize("fps 20\nlength 200\nfrom 0: ammo 30\nframes 0-58: health 100\nframes 10-14: report\n"
                          "frames 20-21: spectate\n");
  EXPECT_EQ(r.coverage, (Coverage{200, 200, 59, 5, 2}));
}

TEST(AimSummary, ValueRuns) {
  using R = std::optional<std::uint16_t>;
  // A run lists first frame, last frame, number of readings and value. In the first case 5 runs
  // from frame 0 to 4 with four readings, since frame 2 is unread, and the lone 8 is dropped.
  struct Case {
    std::vector<R> series;
    // The range excludes its end: 1 to 4 covers frames 1, 2 and 3. An end beyond the series, such
    // as 99, is cut to its length.
    std::uint64_t from, to;
    std::vector<SeriesRun> runs;
  };
  const R _;
  const std::vector<Case> cases = {
      // Unread frames are skipped, single readings dropped, equal neighbours joined.
      {{5, 5, _, 5, 5, 7, 7, 7, 8, 9, 9}, 0, 11, {{0, 4, 4, 5}, {5, 7, 3, 7}, {9, 10, 2, 9}}},
      // Whatever lies between two runs of one value, they are one run.
      {{5, 5, 7, 5, 5}, 0, 5, {{0, 4, 4, 5}}},
      {{5, 5, 5, 5, 5}, 1, 4, {{1, 3, 3, 5}}},
      {{5, 6, 5, 6}, 0, 4, {}},
      {{5, 5}, 0, 99, {{0, 1, 2, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_value_runs(c.series, c.from, c.to), c.runs);
}

TEST(AimSummary, AmmoPlateausBecomeShotsAndReloads) {
  const std::string base = "fps 20\nlength 200\nfrom 0: health 100, primary A, ammo 30\n";
  struct Case {
    const char* name;
    std::string lines;
    V expected;
  };
  // Times follow from the frames. In the first case 30 is last seen on frame 39 and 27 first on
  // frame 43: the shot is at 43 x 50 = 2150 ms with a span of 4 x 50 = 200 ms. The fall from 30 to
  // 5 in the reload case is too large for a shot and only sets up the low value; so is the final
  // fall of three between touching plateaus in the case after 0.6 s.
  const std::vector<Case> cases = {
      {"three bullets in 0.2 s (5.2 allowed)", "frames 40-42: ammo none\nfrom 43: ammo 27\n",
       {"shot 2150 n3 span200 mag27 w0 err-"}},
      {"ten in 0.2 s is no shot; a lasting 20 becomes current", "frames 40-42: ammo none\nfrom 43: ammo 20\nfrom 100: ammo 19\n",
       {"shot 5000 n1 span0 mag19 w0 err-"}},
      {"a brief unconfirmed 20 is passed over", "frames 40-42: ammo none\nframes 43-44: ammo 20\nfrom 45: ammo 29\n",
       {"shot 2250 n1 span0 mag29 w0 err-"}},
      {"touching plateaus have no span", "from 40: ammo 28\n", {"shot 2000 n2 span0 mag28 w0 err-"}},
      {"after 0.6 s at most two bullets", "frames 40-59: ammo none\nfrom 60: ammo 28\nfrom 100: ammo 25\n",
       {"shot 3000 n2 span1050 mag28 w0 err-"}},
      {"a rise within 0.6 s is a reload", "from 40: ammo 5\nframes 60-69: ammo none\nfrom 70: ammo 25\n",
       {"reload 3500 5>25 w0"}},
      {"a rise after a weapon swap is taken silently", "from 40: ammo 5\nfrom 60: primary none, sidearm D, ammo 12\n", {}},
  };
  for (const auto& c : cases) {
    AimReport r = summarize(base + c.lines);
    ASSERT_TRUE(r.readable) << c.name;
    // Both kinds are asked for together, so a stray reload in a shot case, or the reverse, fails
    // as well.
    EXPECT_EQ(timeline(r, {Event::Kind::Shot, Event::Kind::Reload}), c.expected) << c.name;
  }
}

TEST(AimSummary, HealthChangesNeedConfirmation) {
  // The reading of 10 lasts two frames and is passed over; without that rule it would appear as
  // damage of 70. The other two changes stay long enough and are dated at their first frame, 50
  // and 100.
  AimReport r = summarize(R"(
    fps 20
    length 200
    from 0: ammo 30, primary A, health 100
    from 50: health 60
    from 100: health 80
    frames 120-121: health 10
  )");
  EXPECT_EQ(timeline(r, {Event::Kind::Damage, Event::Kind::Heal, Event::Kind::Spawn, Event::Kind::Weapon}),
            (V{"spawn 0", "weapon 0 w0", "damage 2500 -40 hp60", "heal 5000 +20 hp80"}));
  ASSERT_EQ(r.lives.size(), 1u);
  // Only losses are summed: healing 20 does not reduce the 40.
  EXPECT_EQ(r.lives[0].health_lost, 40u);
  EXPECT_EQ(r.lives[0].ended, "recording_end");
  // Damage alone makes no lost fight; that takes a death.
  EXPECT_TRUE(r.fights.empty());
}

TEST(AimSummary, DeathsAndLives) {
  struct Case {
    const char* name;
    std::string text;
    V lives;
    V clock;
  };
  // A death is dated at the dead span's first frame and the next life at the frame after its last:
  // 200 to 259 gives 10000 and 13000 ms. In the round case the clock jumps up at frame 200 to 30
  // s, so the report at 400 falls in the buy phase and ends no life. The jump to 100 s at frame
  // 800 opens the round, the report at 900 is its one death, and the spectate view at 1050 adds
  // none.
  const std::vector<Case> cases = {
      {"a clock without a jump: every dead span is a death", R"(
        fps 20
        length 600
        from 0: health 100, ammo 25, primary A, clock 1:40 down
        frames 200-259: report, health none, ammo none
        frames 400-459: spectate, health none, ammo none
      )",
       {"0-10000 death fight0", "13000-20000 death fight1", "23000-30000 recording_end fight-"},
       {}},
      {"no death in the buy phase, one death per round", R"(
        fps 20
        length 1200
        from 0: health 100, ammo 25, primary A, clock 0:10 down
        from 200: clock 0:30 down
        from 800: clock 1:40 down
        frames 400-459: report, health none, ammo none
        frames 900-959: report, health none, ammo none
        frames 1050-1109: spectate, health none, ammo none
      )",
       {"0-10000 round_end fight-", "10000-45000 death fight0", "48000-60000 recording_end fight-"},
       {"clock 10000 30s", "clock 40000 100s"}},
      {"a round clock after a round clock starts a new life", R"(
        fps 20
        length 900
        from 0: health 100, ammo 25, primary A, clock 1:40 down
        from 300: clock 1:40 down
        from 600: clock 1:40 down
      )",
       {"0-30000 round_end fight-", "30000-45000 recording_end fight-"},
       {"clock 15000 100s", "clock 30000 100s"}},
      {"dead spans less than 2.5 s apart are one", R"(
        fps 20
        length 600
        from 0: health 100, ammo 25, primary A
        frames 200-259: report, health none, ammo none
        frames 300-359: spectate, health none, ammo none
      )",
       {"0-10000 death fight0", "18000-30000 recording_end fight-"},
       {}},
      {"a spectate view moves the death back to where the health vanished", R"(
        fps 20
        length 600
        from 0: health 100, ammo 25, primary A
        frames 170-193: health none
        frames 200-259: spectate
        frames 260-299: health none
      )",
       {"0-8500 death fight0", "15000-30000 recording_end fight-"},
       {}},
  };
  // In the joined case the gap is frames 260 to 299, 2 s, so the next life starts only at frame
  // 360. In the spectate case health is back for frames 194 to 199, and the death is still put at
  // frame 170, or 8500 ms.
  for (const auto& c : cases) {
    AimReport r = summarize(c.text);
    ASSERT_TRUE(r.readable) << c.name;
    EXPECT_EQ(lives(r), c.lives) << c.name;
    EXPECT_EQ(timeline(r, {Event::Kind::Clock}), c.clock) << c.name;
  }
}

TEST(AimSummary, RecordingThatStopsAfterAFallEndsInADeath) {
  // Health falls, then the HUD vanishes for good (more than 5 s before the end).
  AimReport r = summarize(R"(
    fps 20
    length 400
    from 0: health 100, ammo 25, primary A
    from 150: health 40
    from 180: health none, ammo none
  )");
  // The health falls at 7.5 s and the HUD vanishes at 9 s, 1.5 s later and 11 s before the end.
  // Both distances are needed: the two variants below each break one of them.
  EXPECT_EQ(lives(r), (V{"0-9000 death fight0"}));
  EXPECT_EQ(timeline(r, {Event::Kind::Death, Event::Kind::Damage}), (V{"damage 7500 -60 hp40", "death 9000 hp40 mag25"}));
  ASSERT_EQ(r.fights.size(), 1u);
  EXPECT_EQ(r.fights[0].start_ms, 7500);
  // No combat report was on screen, so this death carries no numbers.
  EXPECT_EQ(r.fights[0].report, std::nullopt);
  EXPECT_EQ(r.totals.deaths, 1u);

  // The fall came more than 2 s before the HUD vanished: the recording just ended.
  r = summarize("fps 20\nlength 400\nfrom 0: health 100, ammo 25, primary A\nfrom 100: health 40\n"
                "from 180: health none, ammo none\n");
  // Even without a death the life ends at 9000 ms, where the HUD vanished, and not at the
  // recording's end.
  EXPECT_EQ(lives(r), (V{"0-9000 recording_end fight-"}));
  // The HUD vanished less than 5 s before the end.
  r = summarize("fps 20\nlength 270\nfrom 0: health 100, ammo 25, primary A\nfrom 150: health 40\n"
                "from 180: health none, ammo none\n");
  EXPECT_EQ(lives(r), (V{"0-9000 recording_end fight-"}));
}

TEST(AimSummary, LostFightReachesBackThroughCloseEvents) {
  AimReport r = summarize(R"(
    fps 20
    length 800
    from 0: health 100, ammo 25, primary A
    from 96: ammo 24    # 4800 ms: 4.1 s before the next, outside the fight
    from 178: ammo 23   # 8900
    from 256: ammo 22   # 12800, 3.9 s after
    from 300: health 70 # 15000
    from 320: ammo 21   # 16000
    from 380: ammo 20   # 19000
    frames 400-459: report dealt 50 taken 100, health none, ammo none
  )");
  ASSERT_EQ(r.fights.size(), 1u);
  const Fight& f = r.fights[0];
  EXPECT_EQ(f.life, 0u);
  // Going back from the death at 20000 the gaps are 1, 3, 1, 2.2 and 3.9 s, so the fight reaches
  // 8900. The next gap, to 4800, is 4.1 s and breaks the chain.
  EXPECT_EQ(f.start_ms, 8900);
  EXPECT_EQ(f.death_ms, 20000);
  EXPECT_EQ(f.bullets, (std::vector<std::int64_t>{8900, 12800, 16000, 19000}));
  EXPECT_TRUE(f.bullets_exact);
  // Each bullet is at least 3 s from the next, so they count as four separate pulls.
  EXPECT_EQ(f.pull_counts, (PullCounts{4, 0, 0}));
  EXPECT_EQ(f.damage, (std::vector<HealthLoss>{{15000, 30}}));
  EXPECT_EQ(f.first_bullet_ms, 8900);
  EXPECT_EQ(f.first_damage_ms, 15000);
  EXPECT_EQ(f.shot_first, true);
  // Measured from the first damage at 15000 to the next bullet at 16000, although an earlier
  // bullet opened the fight.
  EXPECT_EQ(f.answer_ms, 1000);
  EXPECT_FALSE(f.died_without_firing);
  EXPECT_EQ(f.weapon, 0u);
  EXPECT_EQ(f.mag_at_death, 20);
  EXPECT_EQ(f.hp_before_death, 70);
  EXPECT_FALSE(f.died_empty);
  // The clip starts 5 s before the fight and ends 2 s after the death.
  EXPECT_EQ(f.clip, (Window{3900, 22000}));
  EXPECT_EQ(f.report, (ReportNumbers{50, 100}));
  EXPECT_EQ(f.movement, std::nullopt);
  EXPECT_EQ(f.crouch, std::vector<Crouch>{});
  EXPECT_EQ(f.sight, std::nullopt);
  EXPECT_EQ(r.lives[0].fight, 0u);
  // The life counts the bullet at 4800 too, which the fight leaves out.
  EXPECT_EQ(r.lives[0].bullets, 5u);
  // The shot before the fight is a won engagement of its own.
  ASSERT_EQ(r.won.size(), 1u);
  EXPECT_EQ(r.won[0].start_ms, 4800);
  EXPECT_EQ(r.won[0].end_ms, 4800);
  EXPECT_EQ(r.won[0].bullets, (std::vector<std::int64_t>{4800}));
  // 4800 - 5000 would be negative, so the clip starts at 0.
  EXPECT_EQ(r.won[0].clip, (Window{0, 6800}));
  EXPECT_EQ(r.won[0].weapon, 0u);
}

TEST(AimSummary, FightEdges) {
  // Deaths at 3 s and 1 s before the end; nothing happens in the 4 s before either.
  AimReport r = summarize(R"(
    fps 20
    length 600
    from 0: health 100, ammo 25, primary A
    from 200: ammo 24
    frames 60-99: report, health none, ammo none
    frames 580-599: report, health none, ammo none
  )");
  ASSERT_EQ(r.fights.size(), 2u);
  const Fight& early = r.fights[0];
  // With no event close enough before it, the fight starts at the death itself.
  EXPECT_EQ(early.start_ms, 3000);
  EXPECT_EQ(early.clip, (Window{0, 5000}));
  EXPECT_TRUE(early.bullets.empty());
  EXPECT_EQ(early.shot_first, std::nullopt);
  EXPECT_EQ(early.answer_ms, std::nullopt);
  EXPECT_EQ(early.first_bullet_ms, std::nullopt);
  EXPECT_TRUE(early.died_without_firing);
  // An empty list of bullets counts as exact.
  EXPECT_TRUE(early.bullets_exact);
  const Fight& late = r.fights[1];
  EXPECT_EQ(late.start_ms, 29000);
  // 2 s after the death would be 31000, so the clip is cut at the recording's length.
  EXPECT_EQ(late.clip, (Window{24000, 30000}));
  EXPECT_EQ(late.mag_at_death, 24);
  // The lone shot of the second life is a won engagement.
  ASSERT_EQ(r.won.size(), 1u);
  // The second life starts at frame 100, after the report, so the shot at frame 200 belongs to it.
  EXPECT_EQ(r.won[0].life, 1u);
  EXPECT_EQ(r.won[0].bullets, (std::vector<std::int64_t>{10000}));

  // An engagement of damage taken only is no won fight.
  r = summarize("fps 20\nlength 300\nfrom 0: health 100, ammo 25, primary A\nfrom 100: health 60\n");
  // A won engagement needs at least one bullet; here the player only loses 40 health.
  EXPECT_TRUE(r.won.empty());
  EXPECT_TRUE(r.fights.empty());

  // Empty magazine at death.
  r = summarize("fps 20\nlength 300\nfrom 0: health 100, ammo 2, primary A\nfrom 150: ammo 1\nfrom 160: ammo 0\n"
                "frames 200-259: report, health none, ammo none\n");
  ASSERT_EQ(r.fights.size(), 1u);
  EXPECT_TRUE(r.fights[0].died_empty);
  EXPECT_EQ(r.fights[0].mag_at_death, 0);
}

TEST(AimSummary, CombatReportNeedsFourAgreeingLooks) {
  struct Case {
    const char* name;
    std::string lines;
    std::optional<ReportNumbers> report;
  };
  // A look is taken on every second frame. In the first case 400 and 402 show 80 while 404, 406
  // and 408 agree, one short of four. In the second, frame 410 adds the fourth agreeing look. The
  // two dealt figures are summed: 50 + 20 = 70.
  const std::vector<Case> cases = {
      // A span of 10 frames gives 5 looks, one of 12 frames 6.
      {"3 of 5", "frames 400-403: report dealt 80, health none, ammo none\n"
                 "frames 404-409: report dealt 50 20, health none, ammo none\n", std::nullopt},
      {"4 of 6", "frames 400-403: report dealt 80, health none, ammo none\n"
                 "frames 404-411: report dealt 50 20 taken 7, health none, ammo none\n", ReportNumbers{70, 7}},
  };
  for (const auto& c : cases) {
    AimReport r = summarize("fps 20\nlength 600\nfrom 0: health 100, ammo 25, primary A\n" + c.lines);
    ASSERT_EQ(r.fights.size(), 1u) << c.name;
    EXPECT_EQ(r.fights[0].report, c.report) << c.name;
  }
}

TEST(AimSummary, ShootingErrorPairsSingleShotsWithTheReadout) {
  // The readout is written in hundredths of a degree: 320 becomes 3.2. The value at frame 312
  // comes two frames after the shot at 310 but twelve after the one at 300, which therefore has
  // none.
  AimReport r = summarize(R"(
    fps 20
    length 400
    from 0: health 100, ammo 25, primary A
    from 100: ammo 24
    frames 101-113: error 150   # 13 frames: samples at 101 and 107
    from 200: ammo 23
    from 205: ammo 22
    frames 201-203: error 320
    frames 206-209: error 90
    from 300: ammo 21
    from 310: ammo 20
    frames 312-315: error 400   # one sample, too late for the shot at 300
  )");
  EXPECT_EQ(timeline(r, {Event::Kind::Shot}), (V{
                                                  "shot 5000 n1 span0 mag24 w0 err1.5",
                                                  "shot 10000 n1 span0 mag23 w0 err3.2",
                                                  "shot 10250 n1 span0 mag22 w0 err0.9",
                                                  "shot 15000 n1 span0 mag21 w0 err-",
                                                  "shot 15500 n1 span0 mag20 w0 err4",
                                              }));
  EXPECT_EQ(r.shooting_error, (ShootingError{true, "Read for 4 of 5 bullets."}));
  // Three engagements; the Vandal's readings tell still from moving bullets.
  ASSERT_EQ(r.won.size(), 3u);
  EXPECT_EQ(r.won[0].movement, std::nullopt) << "1.50 degrees says neither";
  ASSERT_TRUE(r.won[1].movement);
  EXPECT_EQ(r.won[1].movement->measured_bullets, 2u);
  // The 3.2 degree bullet was moving and the 0.9 degree one still, and one moving bullet is enough
  // to deny a fight fought standing still.
  EXPECT_EQ(r.won[1].movement->moving_bullets, 1u);
  EXPECT_EQ(r.won[1].movement->still_whole_fight, false);
  EXPECT_EQ(r.won[1].movement->source, "shooting_error");
  EXPECT_EQ(r.won[1].start_ms, 10000);
  EXPECT_EQ(r.won[1].end_ms, 10250);
}

TEST(AimSummary, ReadoutMovementCountsOnlyTheVandal) {
  std::vector<Weapon> weapons = {{0, "Vandal", "primary", ""}, {1, "Phantom", "primary", ""}, {2, std::nullopt, "primary", ""}};
  auto shot = [](std::int64_t t, WeaponNo w, std::optional<double> err) {
    Event e;
    e.kind = Event::Kind::Shot;
    e.t = t;
    e.n = 1;
    e.mag = 1;
    e.weapon = w;
    e.error_deg = err;
    return e;
  };
  // The limits are probed from both sides: 1.00 still counts as still and 3.00 already as moving,
  // while 1.01 and 2.99 say neither. The two readings of 5.0 belong to a different weapon and to
  // one without a name, so they are ignored.
  std::vector<Event> ev = {shot(100, 0, 1.00), shot(200, 0, 1.01), shot(300, 0, 2.99), shot(400, 0, 3.00),
                           shot(500, 1, 5.0),  shot(600, 2, 5.0),  shot(700, 0, std::nullopt)};
  auto m = error_movement(ev, weapons, 0, 1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->measured_bullets, 2u);
  EXPECT_EQ(m->moving_bullets, 1u);
  EXPECT_EQ(m->still_whole_fight, false);
  EXPECT_EQ(m->stop, std::nullopt);
  EXPECT_TRUE(m->bullet_speeds.empty());
  // The range includes its end, so the shot at 100 is measured. A lone still bullet leaves the
  // verdict on the whole fight open instead of making it true.
  m = error_movement(ev, weapons, 0, 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->still_whole_fight, std::nullopt) << "no bullet moving";
  // Only the undecided 1.01 and 2.99 lie in this range; with nothing measured there is no movement
  // at all.
  EXPECT_EQ(error_movement(ev, weapons, 150, 350), std::nullopt);
  // Here only the ignored weapons and a shot without a reading are left.
  EXPECT_EQ(error_movement(ev, weapons, 450, 1000), std::nullopt);
}

TEST(AimSummary, TotalsByWeaponWithTheUnknownLast) {
  AimReport r = summarize(R"(
    fps 20
    length 400
    from 0: health 100, ammo 25, primary A
    from 50: ammo 24
    from 55: ammo 23       # 250 ms later: a second tap
    from 100: ammo 12, primary none, sidearm D
    from 150: ammo 11
    from 152: ammo 10      # 100 ms later: a burst of two
    from 200: ammo 9
    from 250: sidearm none
    from 300: ammo 8
  )");
  ASSERT_EQ(r.weapons.size(), 2u);
  EXPECT_EQ(r.weapons[0].name, "Vandal");
  EXPECT_EQ(r.weapons[1].slot, "sidearm");
  EXPECT_EQ(r.weapons[1].name, "Classic");
  EXPECT_EQ(r.weapons[0].mask, mask_to_hex(test::test_icon(0)));
  // The weapon change at frame 100 also explains the fall from 23 to 12 rounds, which is why it
  // adds no bullets. Losing the icon at frame 250 is an event of its own, with no weapon.
  EXPECT_EQ(timeline(r, {Event::Kind::Weapon}), (V{"weapon 0 w0", "weapon 5000 w1", "weapon 12500 w-"}));
  const Totals& t = r.totals;
  EXPECT_EQ(t.bullets, 6u);
  // Bullets fall at 2500, 2750, 7500, 7600, 10000 and 15000 ms. The pair 100 ms apart is one burst
  // and the other four are single pulls.
  EXPECT_EQ(t.pulls, (PullCounts{4, 1, 0}));
  EXPECT_EQ(t.reloads, 0u);
  EXPECT_EQ(t.deaths, 0u);
  ASSERT_EQ(t.by_weapon.size(), 3u);
  EXPECT_EQ(t.by_weapon[0], (WeaponTotals{0, 2, {2, 0, 0}}));
  EXPECT_EQ(t.by_weapon[1], (WeaponTotals{1, 3, {1, 1, 0}}));
  // The bullet at 15000 was fired with no icon in view. It is kept under no weapon so that the
  // rows still add up to the total of six.
  EXPECT_EQ(t.by_weapon[2], (WeaponTotals{std::nullopt, 1, {1, 0, 0}}));
  EXPECT_EQ(r.shooting_error.read, false);
}

TEST(AimSummary, MeleeAndEmptyHandSpans) {
  SummarySpans spans;
  summarize(R"(
    fps 20
    length 300
    from 0: health 100, ammo 25, primary A
    frames 100-119: melee, primary none, ammo none
    frames 200-229: primary none, ammo none
    frames 250-253: primary none, ammo none    # too short
  )", &spans);
  // A span ends at the frame after its last: frames 100 to 119 give 5000 to 6000. Those frames
  // have no primary either, but they are listed as melee only.
  EXPECT_EQ(spans.melee, (std::vector<Window>{{5000, 6000}}));
  EXPECT_EQ(spans.no_weapon, (std::vector<Window>{{10000, 11500}}));
}

// The same path the reading takes: painted frames through the HUD reader, then the summary.
TEST(AimSummary, PaintedFramesThroughTheReader) {
  HudTables tables = test::test_tables(1);
  Scenario s = scenario(R"(
    fps 20
    length 400
    from 0: health 100, ammo 25, primary A, clock 1:40 down
    from 100: ammo 24
    from 150: health 70
    from 160: ammo 23
    frames 200-259: report dealt 80 taken 150, health none, ammo none
  )");
  // The reader is given the scenario's frame rate and then every frame from 0 to the end.
  HudReader reader = fresh_hud_reader(s.fps());
  s.run(reader, 0, s.length(), tables);
  // The duration is written by hand here and has to match the scenario: 400 frames at 20 per
  // second.
  AimReport r = summarize_series(hud_series(reader, false), 20000);
  ASSERT_TRUE(r.readable);
  EXPECT_EQ(lives(r), (V{"0-10000 death fight0", "13000-20000 recording_end fight-"}));
  // The painted changes are dated at the very frames where the scenario makes them, such as frame
  // 100 at 5000 ms.
  EXPECT_EQ(timeline(r, {Event::Kind::Shot, Event::Kind::Damage, Event::Kind::Death}),
            (V{"shot 5000 n1 span0 mag24 w0 err-", "damage 7500 -30 hp70", "shot 8000 n1 span0 mag23 w0 err-",
               "death 10000 hp70 mag23"}));
  ASSERT_EQ(r.fights.size(), 1u);
  EXPECT_EQ(r.fights[0].report, (ReportNumbers{80, 150}));
  // The chain back from the death runs over 8000 and 7500 to the first shot, 2.5 s earlier and
  // within reach.
  EXPECT_EQ(r.fights[0].start_ms, 5000);
  EXPECT_EQ(r.weapons.at(0).name, "Vandal");
}

}  // namespace
}  // namespace brenx::aim
