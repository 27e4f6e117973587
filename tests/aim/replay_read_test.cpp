// The replay side of the alignment: the players' tracks of a decoded replay, the events, death
// windows and teams, align_replay over a stand-in reader with a synthetic track, and once over
// the real replay reader on a made replay.
#include "aim/replay_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>

#include "aim/replay_made.hpp"
#include "aim/report_sample.hpp"
#include "common/text.hpp"
#include "kit/temp_dir.hpp"
#include "vrf/replay_builder.hpp"

namespace brenx::aim {
namespace {

constexpr std::string_view kMatch = test::kReplayMatch;

ReplaySample sample(double t, std::uint32_t tag = 0, float x = 0, float y = 0) {
  ReplaySample s;
  s.t = t;
  s.tag = tag;
  s.x = x;
  s.y = y;
  return s;
}

using test::Wander;

TEST(ReplayTracks, RoundNumbers) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> n;
  } cases[] = {{"3", 3},  {"+3", 3},           {"0", 0},  {"4294967295", 4294967295u}, {"4294967296", {}},
               {"++3", {}}, {"-3", {}},        {"3a", {}}, {" 3", {}},                 {"", {}},
               {"+", {}}};
  for (const auto& c : cases) EXPECT_EQ(plain_u32(c.text), c.n) << c.text;
}

TEST(ReplayTracks, DeathsAndRoundStartsFromTheEvents) {
  const std::string file = vrf::test::ReplayBuilder()
                               .event_chunk("a", "characterDeath", 9000)
                               .event_chunk("b", "roundStarted", 40000, "+2")
                               .event_chunk("c", "characterDeath", 4000)
                               .event_chunk("d", "roundStarted", 1000, "1")
                               .event_chunk("e", "roundStarted", 2000, "1")
                               .event_chunk("f", "roundStarted", 3000, "first")
                               .event_chunk("g", "spikePlanted", 5000, "1")
                               .build();
  const auto times = replay_event_times(file);
  ASSERT_TRUE(times) << times.error().full();
  EXPECT_EQ(times->deaths, (std::vector<double>{4000, 9000}));
  EXPECT_EQ(times->round_starts, (std::vector<double>{1000, 40000})) << "the first of round 1 is kept";
  EXPECT_FALSE(replay_event_times("not a replay"));
}

TEST(ReplayTracks, PlayersFollowTheirCharacterTimeline) {
  vrf::DecodedReplay r;
  // "B" switches from character 10 to 12 at 1000 ms; "A" has one character; "C" never moved.
  r.player_states[1] = test::player_state("B", {{0, 10}});
  r.player_states[3] = test::player_state("B", {{1000, 12}});
  r.player_states[5] = test::player_state("A", {{0, 20}});
  r.player_states[7] = test::player_state("C", {{0, 30}});
  std::map<std::uint32_t, std::vector<ReplaySample>> moves;
  moves[10] = {sample(500, 1), sample(1500, 2)};  // the second is after the switch: dropped
  moves[12] = {sample(200, 3), sample(1200, 4)};  // the first is before the switch: dropped
  moves[20] = {sample(300, 7), sample(100, 9), sample(300, 7), sample(300, 6)};
  const auto players = replay_players(r, moves);
  ASSERT_EQ(players.size(), 2u) << "a player without samples is left out";
  EXPECT_EQ(players[0].id, "A");
  EXPECT_EQ(players[1].id, "B");
  auto times_tags = [](const ReplayPlayer& p) {
    std::vector<std::pair<double, std::uint32_t>> out;
    for (const auto& s : p.samples) out.emplace_back(s.t, s.tag);
    return out;
  };
  EXPECT_EQ(times_tags(players[0]), (std::vector<std::pair<double, std::uint32_t>>{{100, 9}, {300, 6}, {300, 7}}))
      << "sorted by time and tag, the repeat dropped";
  EXPECT_EQ(times_tags(players[1]), (std::vector<std::pair<double, std::uint32_t>>{{500, 1}, {1200, 4}}));

  // Before the first entry the first entry holds; a single character is never filtered.
  vrf::DecodedReplay late;
  late.player_states[1] = test::player_state("D", {{800, 40}});
  late.player_states[3] = test::player_state("D", {{2000, 42}});
  std::map<std::uint32_t, std::vector<ReplaySample>> m2;
  m2[40] = {sample(100, 1)};
  m2[42] = {sample(100, 2), sample(2500, 3)};
  EXPECT_EQ(times_tags(replay_players(late, m2)[0]),
            (std::vector<std::pair<double, std::uint32_t>>{{100, 1}, {2500, 3}}));
}

// A player sampled every 100 ms from `from` and at `to`, standing at (x, y).
ReplayPlayer still(std::string id, double from, double to, float x = 0, float y = 0) {
  ReplayPlayer p;
  p.id = std::move(id);
  for (double t = from; t < to; t += 100) p.samples.push_back(sample(t, 0, x, y));
  p.samples.push_back(sample(to, 0, x, y));
  p.series = replay_series(p.samples);
  return p;
}

TEST(ReplayTracks, DeathWindowsGoToTheNearestTrackEnd) {
  ReplaySeries gaps;
  gaps.times = {0, 1000, 2600, 2700, 5000};
  EXPECT_EQ(track_ends(gaps), (std::vector<double>{1000, 2700, 5000}));
  EXPECT_TRUE(track_ends(ReplaySeries{}).empty());

  // Deaths at 10000 and 30000. a's track ends 2760 ms after the first death, b's 2800 after:
  // a takes it. Nobody's track ends 2.70 to 2.85 s after the second.
  std::vector<ReplayPlayer> players = {still("a", 0, 12760), still("b", 0, 12800), still("c", 0, 32851)};
  assign_death_windows(players, std::vector<double>{10000, 30000});
  EXPECT_EQ(players[0].death_windows, (std::vector<std::pair<double, double>>{{10000, 12760}}));
  EXPECT_TRUE(players[1].death_windows.empty());
  EXPECT_TRUE(players[2].death_windows.empty());

  // The bounds: exactly 2700 and 2850 ms count; a tie keeps the first player.
  std::vector<ReplayPlayer> edge = {still("a", 0, 2700), still("b", 0, 2850 + 10000), still("c", 0, 2820)};
  assign_death_windows(edge, std::vector<double>{0, 10000});
  EXPECT_EQ(edge[0].death_windows, (std::vector<std::pair<double, double>>{{0, 2700}}))
      << "60 ms from 2760 on both sides: the first player keeps it";
  EXPECT_EQ(edge[1].death_windows, (std::vector<std::pair<double, double>>{{10000, 12850}}));
  EXPECT_TRUE(edge[2].death_windows.empty());
}

TEST(ReplayTracks, TeamsFromWhereEachPlayerStandsAtRoundStarts) {
  ReplayContext ctx;
  ctx.players = {still("me", 0, 60000, 0, 0), still("mate", 0, 60000, 2499, 0),
                 still("foe", 0, 60000, 2500, 0), still("late", 30000, 60000, 9000, 0)};
  ctx.me = 0;
  ctx.round_starts = {1000, 40000};
  EXPECT_EQ(enemy_flags(ctx), (std::vector<bool>{false, false, true, true}));
  // A round where the signed-in player has no sample near counts for nobody.
  ctx.round_starts = {70000};
  EXPECT_EQ(enemy_flags(ctx), (std::vector<bool>{false, false, false, false}));
}

AimReport report_with_a_fight(std::int64_t at) {
  AimReport r = samples::full_report();
  r.replay.reset();
  r.fights.resize(1);
  r.fights[0].start_ms = at;
  r.fights[0].death_ms = at + 4000;
  r.fights[0].bullets = {at + 1000, at + 1200};
  r.fights[0].first_bullet_ms = at + 1000;
  r.fights[0].crouch_source.reset();
  r.fights[0].crouch.reset();
  r.won.clear();
  return r;
}

TEST(AlignReplay, AccountMatchesWithoutCaseAndOtherwiseFails) {
  Wander w;
  AimReport report = report_with_a_fight(73'412 + 60'000);
  const AimReport before = report;
  auto refused = align_replay(report, w.turn, "m.vrf", "nobody", w.replay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.full(), "no movement in that replay could be tied to this account");
  EXPECT_FALSE(refused.error().unknown_build);
  EXPECT_EQ(report, before) << "a failure leaves the report as it was";

  auto aligned = align_replay(report, w.turn, "m.vrf", "player-ONE", w.replay);
  ASSERT_TRUE(aligned) << aligned.error().error.full();
  ASSERT_TRUE(*aligned);
  const ReplayAlignment& a = **aligned;
  EXPECT_EQ(w.replay.asked_account, "player-ONE");
  EXPECT_EQ(a.match_id, kMatch);
  EXPECT_NEAR(a.offset_ms, w.plan.offset_ms, 1.0);
  EXPECT_EQ(a.windows, 10u);
  EXPECT_EQ(report.replay, a);
  // The fight lies inside the replay: its movement and crouches now come from it (the player
  // never moved nor crouched), and no enemy stood in view, so there is no pre-aim.
  const Fight& f = report.fights[0];
  ASSERT_TRUE(f.movement);
  EXPECT_EQ(f.movement->source, "replay");
  EXPECT_EQ(f.movement->still_whole_fight, true);
  EXPECT_EQ(f.movement->measured_bullets, 2u);
  EXPECT_EQ(f.crouch, std::vector<Crouch>{});
  EXPECT_EQ(f.crouch_source, "replay");
  EXPECT_FALSE(f.preaim);
  EXPECT_FALSE(report.crosshair_height) << "the player never ran";
}

TEST(AlignReplay, FightsOutsideTheReplayKeepTheirMovement) {
  Wander w;
  AimReport report = report_with_a_fight(73'412 + 400'000);  // past the replay's end
  const Fight before = report.fights[0];
  auto aligned = align_replay(report, w.turn, "m.vrf", "player-one", w.replay);
  ASSERT_TRUE(aligned && *aligned);
  EXPECT_EQ(report.fights[0].movement, before.movement);
  EXPECT_EQ(report.fights[0].crouch, before.crouch);
  EXPECT_EQ(report.fights[0].crouch_source, before.crouch_source);
  EXPECT_FALSE(report.fights[0].preaim) << "the pre-aim is replaced, here by none";
}

TEST(AlignReplay, NotAlignedTakesOnlyTheCrosshairHeight) {
  Wander w("player-one", 144);  // not a multiple of 10 frames a second
  // The player runs at 3 m/s through the first 2 s, looking level.
  for (auto& s : w.replay.moves[11])
    if (s.t < 2000) {
      s.moving = true;
      s.vx = 300;
      s.pitch = 0;
    }
  AimReport report = report_with_a_fight(100'000);
  AimReport want = report;
  auto answer = align_replay(report, w.turn, "m.vrf", "player-one", w.replay);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  ASSERT_TRUE(report.crosshair_height);
  EXPECT_GT(report.crosshair_height->moving_ms, 1900);
  EXPECT_EQ(report.crosshair_height->level_ms, report.crosshair_height->moving_ms);
  want.crosshair_height = report.crosshair_height;
  EXPECT_EQ(report, want) << "nothing else changes";
}

TEST(AlignReplay, ReaderFailuresTellAnUnknownBuildApart) {
  Wander w;
  AimReport report = report_with_a_fight(100'000);
  const AimReport before = report;
  vrf::UnknownBranch unknown{"++Ares-Core+release-99.00", {"++Ares-Core+release-13.08"}};
  w.replay.failure = vrf::ReplayReadError{vrf::ReplayReadError::Kind::UnknownBranch, Error(unknown.message()), unknown};
  auto a = align_replay(report, w.turn, "m.vrf", "player-one", w.replay);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().unknown_build);
  EXPECT_EQ(a.error().error.full(), unknown.message());
  w.replay.failure = vrf::ReplayReadError{vrf::ReplayReadError::Kind::Other, Error("replay has no header chunk"), {}};
  a = align_replay(report, w.turn, "m.vrf", "player-one", w.replay);
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().unknown_build);
  EXPECT_EQ(a.error().error.full(), "replay has no header chunk");
  // The events' file must have a header.
  w.replay.failure.reset();
  w.replay.file = "short";
  EXPECT_FALSE(align_replay(report, w.turn, "m.vrf", "player-one", w.replay));
  EXPECT_EQ(report, before);
}

// The real replay reader on a made five-second match: the player runs looking a little down,
// far too little to line up, so the answer is "not aligned" with the crosshair height taken.
TEST(AlignReplay, ThroughTheReplayReaderOnAMadeReplay) {
  brenx::test::TempDir dir;
  const fs::path path = dir / (std::string(kMatch) + ".vrf");
  {
    std::ofstream out(path, std::ios::binary);
    out << vrf::test::match_replay({.players = 2, .seconds = 5});
  }
  vrf::ReaderTools tools;
  tools.decompressor = std::make_shared<vrf::test::CopyCodec>();
  const ReaderReplaySource reader(tools);
  Wander w;
  AimReport report = report_with_a_fight(1000);
  std::string upper(vrf::test::kAccount);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto answer = align_replay(report, w.turn, path, upper, reader);
  ASSERT_TRUE(answer) << answer.error().error.full();
  EXPECT_FALSE(*answer);
  ASSERT_TRUE(report.crosshair_height);
  EXPECT_GT(report.crosshair_height->moving_ms, 4000);
  EXPECT_EQ(report.crosshair_height->low_ms, report.crosshair_height->moving_ms);

  auto stranger = align_replay(report, w.turn, path, "someone-else", reader);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().error.full(), "that replay does not have this account in it");
}

}  // namespace
}  // namespace brenx::aim
