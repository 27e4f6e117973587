/*
 * Checks how an aim report's figures are derived from events, bullets, clock readings and sampled
 * paths. The helpers build events with only the fields a case needs, and the tests compare whole
 * results with values worked out by hand. Many cases sit right at a limit, with one input on each
 * side of it, so a shifted limit shows up as a failure. The tests share no state and can run in
 * any order.
 */
#include "aim/store/report_derive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenx::aim {
namespace {

// `t` is the time of the last bullet and `span` the time the `n` bullets are spread over. Pass
// std::nullopt as the weapon for a shot whose weapon is unknown; the default is weapon number 0, a
// known one.
Event shot(std::int64_t t, std::uint32_t n, std::int64_t span, WeaponNo weapon = 0) {
  Event e;
  e.kind = Event::Kind::Shot;
  e.t = t;
  e.n = n;
  e.span_ms = span;
  e.mag = 10;
  e.weapon = weapon;
  return e;
}

Event of_kind(Event::Kind k, std::int64_t t) {
  Event e;
  e.kind = k;
  e.t = t;
  return e;
}

TEST(AimDerive, BulletsOfAShotEndAtItsTime) {
  // Bullets lie span / n apart, counted back from the shot's time, with the offset cut to whole
  // milliseconds: 90 / 4 gives offsets 67, 45, 22 and 0, hence 933, 955, 978 and 1000.
  EXPECT_EQ(shot_bullets(shot(1000, 4, 90)), (std::vector<std::int64_t>{933, 955, 978, 1000}));
  EXPECT_EQ(shot_bullets(shot(1000, 3, 100)), (std::vector<std::int64_t>{934, 967, 1000}));
  EXPECT_EQ(shot_bullets(shot(1000, 2, 0)), (std::vector<std::int64_t>{1000, 1000}));
  EXPECT_TRUE(shot_bullets(shot(1000, 0, 50)).empty());
  EXPECT_EQ(ms_at_frame(1, 60), 17);
  EXPECT_EQ(ms_at_frame(3, 40), 75);
  // A frame number that is not a number gives 0, and one too large for the type gives its maximum
  // instead of an undefined conversion.
  EXPECT_EQ(ms_at_frame(std::nan(""), 60), 0);
  EXPECT_EQ(ms_at_frame(1e30, 60), std::numeric_limits<std::int64_t>::max());
}

TEST(AimDerive, PullsGroupBulletsUnder200msWithOneWeapon) {
  struct Case {
    std::vector<Bullet> bullets;
    std::vector<Pull> pulls;
  };
  // The gap is measured from the previous bullet, not from the start of the pull: 0, 150 and 349
  // stay together because the gaps are 150 and 199, while a gap of exactly 200 splits. Bullets
  // with unknown weapons count as having the same weapon.
  const Case cases[] = {
      {{{0, 1}, {150, 1}, {349, 1}}, {{0, 3, "burst", 1}}},
      {{{0, 1}, {200, 1}}, {{0, 1, "tap", 1}, {200, 1, "tap", 1}}},
      {{{0, 1}, {100, 2}}, {{0, 1, "tap", 1}, {100, 1, "tap", 2}}},
      {{{0, {}}, {100, {}}, {200, {}}, {300, {}}}, {{0, 4, "spray", {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_pulls(c.bullets), c.pulls);
  auto three = bullets_of(std::vector<Event>{shot(1000, 3, 0)});
  EXPECT_EQ(group_pulls(three), (std::vector<Pull>{{1000, 3, "burst", 0}}));
}

TEST(AimDerive, TotalsByWeaponWithTheUnknownWeaponLast) {
  std::vector<std::vector<Event>> lives = {
      {of_kind(Event::Kind::Spawn, 0), shot(1000, 1, 0, 2), shot(5000, 2, 0, std::nullopt),
       of_kind(Event::Kind::Reload, 6000), shot(9000, 4, 300, 0), of_kind(Event::Kind::Death, 9500)},
      // Pulls never span lives: this bullet 100 ms after the last one starts its own pull.
      {of_kind(Event::Kind::Spawn, 9550), shot(9600, 1, 0, 0)},
  };
  Totals t = compute_totals(lives);
  // 1 + 2 + 4 bullets in the first life and 1 in the second. The pulls are two taps, one burst and
  // one spray.
  EXPECT_EQ(t.bullets, 8u);
  EXPECT_EQ(t.pulls, (PullCounts{2, 1, 1}));
  EXPECT_EQ(t.reloads, 1u);
  EXPECT_EQ(t.deaths, 1u);
  ASSERT_EQ(t.by_weapon.size(), 3u);
  // Ordered by weapon number, not by first use: weapon 2 fires first but comes after weapon 0.
  EXPECT_EQ(t.by_weapon[0], (WeaponTotals{0, 5, {1, 0, 1}}));
  EXPECT_EQ(t.by_weapon[1], (WeaponTotals{2, 1, {1, 0, 0}}));
  EXPECT_EQ(t.by_weapon[2], (WeaponTotals{std::nullopt, 2, {0, 1, 0}}));
}

TEST(AimDerive, ShootingErrorNote) {
  EXPECT_EQ(shooting_error_summary(0, 57), ShootingError{});
  EXPECT_EQ(shooting_error_summary(4, 57), (ShootingError{true, "Read for 4 of 57 bullets."}));
}

TEST(AimDerive, OutlineVote) {
  struct Case {
    OutlineVotes votes;
    std::optional<std::string> colour;
  };
  // 10 votes of 16 win but 10 of 17 do not, and 3 undisputed votes are enough where 2 are not. A
  // tie names no colour.
  const Case cases[] = {
      {{10, 6, 0}, "yellow"}, {{10, 7, 0}, std::nullopt}, {{2, 0, 0}, std::nullopt},
      {{0, 4, 4}, std::nullopt}, {{0, 0, 3}, "red"},
  };
  for (const auto& c : cases) {
    Outline o = outline_vote(c.votes, {true, false, false});
    EXPECT_EQ(o.colour, c.colour);
    EXPECT_EQ(o.bullets_near, c.votes);
    // The crosshair flag is set for the first colour only, so it shows in the result just when
    // yellow wins.
    EXPECT_EQ(o.crosshair_ignored, c.colour == "yellow");
  }
}

TEST(AimDerive, ClockEventsMarkRestartsOfTheRoundClock) {
  std::vector<ClockReading> r;
  std::int64_t t = 0;
  for (std::uint16_t v : {100, 99, 98, 30, 30, 95, 94}) r.push_back({t += 100, v});
  auto events = clock_events(r);
  ASSERT_EQ(events.size(), 1u);
  // The jump from 30 to 95 is the restart. The event takes its time from that reading but its
  // clock value from the next one, 94. The fall from 98 to 30 makes no event.
  EXPECT_EQ(events[0].clock_s, 94);
  EXPECT_EQ(events[0].t, 600);  // the reading that showed 95
  // An unread reading breaks the pair.
  std::vector<ClockReading> gaps = {{0, 30}, {100, 30}, {200, std::nullopt}, {300, 90}, {400, 89}};
  EXPECT_EQ(clock_events(gaps).size(), 1u);
}

TEST(AimDerive, ThinningKeepsFirstAndLast) {
  std::vector<PathPoint> path;
  // One point over the limit of 40, so exactly one has to go; the check on the last time shows
  // that the end was not simply cut off. The track of 241 samples below does the same for its
  // limit of 240.
  for (int i = 0; i < 41; ++i) path.push_back({i, i, i});
  auto thin = thin_path(path);
  ASSERT_EQ(thin.size(), 40u);
  EXPECT_EQ(thin.front().t, 0);
  EXPECT_EQ(thin.back().t, 40);
  std::vector<TrackSample> track(241);
  for (int i = 0; i < 241; ++i) track[i].t = i;
  std::int64_t step = 33;
  thin_track(track, step);
  ASSERT_EQ(track.size(), 240u);
  EXPECT_EQ(track.back().t, 240);
  EXPECT_EQ(step, 34);  // ceil(241 * 33 / 240)
  std::vector<TrackSample> none;
  step = 33;
  thin_track(none, step);
  EXPECT_EQ(step, 0);
  EXPECT_EQ(thin_indices(3, 40), (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace brenx::aim
