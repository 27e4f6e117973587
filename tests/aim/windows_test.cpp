// Which windows the outline and turn stages read, the worker pool's ordering, resume and
// cancel, the outline tracking and the colour vote, the detections' saved form, and the weapon
// and health at a moment of a fight.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "aim/window_stages.hpp"
#include "aim/windows.hpp"

namespace brenx::aim {
namespace {

Life life(std::int64_t start, std::int64_t end) {
  Life l;
  l.start_ms = start;
  l.end_ms = end;
  return l;
}

TEST(StageWindows, FightAndTurnWindows) {
  AimReport r;
  r.lives = {life(5'000, 40'000), life(10'000, 15'000), life(12'200, 12'345), life(20'000, 30'000)};
  Fight a;
  a.life = 0, a.start_ms = 6'000, a.death_ms = 40'000;
  Fight b;
  b.life = 1, b.start_ms = 10'500, b.death_ms = 15'000;
  Fight c;
  c.life = 2, c.start_ms = 12'300, c.death_ms = 12'345;  // 145 ms of life: too short to read
  r.fights = {a, b, c};
  Won w;
  w.life = 3, w.start_ms = 25'000, w.end_ms = 29'900;
  r.won = {w};
  EXPECT_EQ(fight_windows(r), (std::vector<FightWindow>{{0, 20'000, 40'000},
                                                        {1, 10'000, 15'000},
                                                        {3, 22'500, 30'000}}));
  // Turns: 9 s before each death within its life, rounded up to 100 ms, merged when they meet.
  AimReport t;
  t.lives = {life(1'000, 12'345), life(20'000, 20'600), life(30'000, 50'000)};
  Fight d1;
  d1.life = 0, d1.death_ms = 12'345;
  Fight d2;
  d2.life = 1, d2.death_ms = 20'600;  // 600 ms into its life: none
  Fight d3;
  d3.life = 2, d3.death_ms = 40'000;
  Fight d4;
  d4.life = 2, d4.death_ms = 44'000;  // 4 s later: merges
  t.fights = {d1, d2, d3, d4};
  EXPECT_EQ(turn_windows(t), (std::vector<TimeWindow>{{3'400, 12'345}, {31'000, 44'000}}));
}

TEST(StagePool, CommitsInOrderResumesAndStops) {
  // Window 2 is fast, 0 is slow: results arrive 2, 1, 0 and are committed 0, 1, 2.
  std::vector<std::size_t> committed;
  std::set<std::size_t> started;
  std::mutex mu;
  auto job = [&](std::size_t i, const std::atomic<bool>&) -> Result<std::string> {
    {
      std::lock_guard l(mu);
      started.insert(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 300 : i == 1 ? 150 : 10));
    return std::to_string(i);
  };
  auto commit = [&](std::size_t i, Result<std::string> r) {
    EXPECT_EQ(*r, std::to_string(i));
    committed.push_back(i);
    return true;
  };
  auto out = run_window_stage(3, 0, job, commit, [] { return false; });
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.done, 3u);
  EXPECT_EQ(committed, (std::vector<std::size_t>{0, 1, 2}));

  // Resuming with 4 of 6 done reads windows 4 and 5 only.
  committed.clear();
  started.clear();
  out = run_window_stage(6, 4, job, commit, [] { return false; });
  EXPECT_EQ(started, (std::set<std::size_t>{4, 5}));
  EXPECT_EQ(committed, (std::vector<std::size_t>{4, 5}));

  // A match starting stops the stage with the cancel text; nothing past the stop is committed.
  committed.clear();
  std::atomic<int> asks{0};
  out = run_window_stage(10, 0, job, commit, [&] { return ++asks > 2; });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "stopped: a match started");
  EXPECT_LT(committed.size(), 10u);
  // A failing window stops the stage where the caller says so.
  committed.clear();
  out = run_window_stage(3, 0,
                         [](std::size_t i, const std::atomic<bool>&) -> Result<std::string> {
                           if (i == 1) return fail("bad window");
                           return std::string("ok");
                         },
                         [&](std::size_t i, Result<std::string> r) {
                           if (!r) return false;
                           committed.push_back(i);
                           return true;
                         },
                         [] { return false; });
  EXPECT_EQ(committed, std::vector<std::size_t>{0});
  EXPECT_EQ(out.done, 1u);
}

TEST(StagePool, WorkersUpToTheLimit) {
  const struct {
    std::size_t count, done, limit, workers;
  } cases[] = {{1, 0, 3, 1}, {10, 0, 3, 3}, {6, 4, 3, 2}, {6, 0, 1, 1}, {6, 0, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " windows, " << c.done << " done, limit " << c.limit);
    std::atomic<std::size_t> running{0}, peak{0};
    auto job = [&](std::size_t, const std::atomic<bool>&) -> Result<std::string> {
      const auto now = ++running;
      for (auto p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Long enough for every worker to be inside a window at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --running;
      return std::string("ok");
    };
    const auto out = run_window_stage(
        c.count, c.done, job, [](std::size_t, Result<std::string>) { return true; },
        [] { return false; }, c.limit);
    EXPECT_EQ(out.done, c.count);
    EXPECT_EQ(peak.load(), c.workers);
  }
}

TEST(OutlineStage, ColourChoice) {
  const struct {
    std::array<std::uint32_t, 3> votes;
    std::optional<std::size_t> colour;
  } cases[] = {{{2, 0, 0}, std::nullopt},
               {{10, 7, 0}, std::nullopt},
               {{10, 6, 0}, 0},
               {{5, 5, 0}, std::nullopt},
               {{0, 0, 9}, 2}};
  for (const auto& c : cases) EXPECT_EQ(choose_colour(c.votes), c.colour);
}

Detection at(int x, int y, int w = 30, int h = 80) {
  Detection d;
  d.x0 = x, d.x1 = x + w, d.y0 = y, d.y1 = y + h, d.n = 200;
  return d;
}

TEST(OutlineStage, TracksFollowNearbyBoxesAndCloseAfterEightFrames) {
  std::vector<std::vector<Detection>> frames(30);
  for (int k = 0; k < 10; ++k) frames[static_cast<std::size_t>(k)].push_back(at(-100 + 5 * k, -40));
  // Far away at the same time: a second track.
  for (int k = 0; k < 10; ++k) frames[static_cast<std::size_t>(k)].push_back(at(200, -40, 30, 60 + k));
  // The first enemy again after a gap of 8 frames: a new track.
  for (int k = 18; k < 28; ++k) frames[static_cast<std::size_t>(k)].push_back(at(-55, -40));
  const auto tracks = build_tracks(frames);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].size(), 10u);
  EXPECT_EQ(tracks[2].front().frame, 18u);
}

TEST(OutlineStage, DetectionsSurviveTheirSavedForm) {
  Detection with_head{true, 3, -60, true, -70, 240, -20, 20, -70, 90};
  Detection top_only{false, -480, -270, true, -55, 90, 100, 130, -55, 20};
  Detection bare{false, -480, -270, false, -270, 14, -300, -280, 200, 260};
  for (const auto& d : {with_head, top_only, bare}) {
    const Detection back = detection_of(sight_box(d));
    // Equal in every field a reading uses: the box, the pixels, and the head and top when known.
    EXPECT_EQ(std::tie(back.x0, back.x1, back.y0, back.y1, back.n, back.head, back.top_known),
              std::tie(d.x0, d.x1, d.y0, d.y1, d.n, d.head, d.top_known));
    if (d.head) {
      EXPECT_EQ(std::pair(back.hx, back.hy), std::pair(d.hx, d.hy));
    }
    if (d.top_known) {
      EXPECT_EQ(back.top_y, d.top_y);
    }
    // What came back once comes back unchanged.
    EXPECT_EQ(detection_of(sight_box(back)), back);
  }
  EXPECT_EQ(sight_box(with_head), (SightBox{240, -20, 20, -70, 90, std::array<std::int32_t, 2>{3, -60}, -70}));
  EXPECT_EQ(sight_box(bare), (SightBox{14, -300, -280, 200, 260, std::nullopt, std::nullopt}));
  SightWindow w;
  w[0] = {{with_head, bare}, {}};
  w[2] = {{top_only}};
  EXPECT_EQ(saved_window(loaded_window(saved_window(w))), saved_window(w));
  EXPECT_EQ(loaded_window(saved_window(w))[0][0][0], with_head);
}

Event weapon_event(std::int64_t t, WeaponNo w) {
  Event e;
  e.kind = Event::Kind::Weapon;
  e.t = t;
  e.weapon = w;
  return e;
}

Event hp_event(Event::Kind kind, std::int64_t t, std::uint16_t amount, std::uint16_t hp) {
  Event e;
  e.kind = kind;
  e.t = t;
  e.amount = amount;
  e.hp = hp;
  return e;
}

TEST(ContactWeapons, WeaponAtAMoment) {
  AimReport r;
  // A life from 10 s: a gun (weapon 1) at 11 s, put away at 14 s; the previous life had weapon 0.
  r.events = {weapon_event(2'000, 0), weapon_event(11'000, 1), weapon_event(14'000, std::nullopt)};
  SummarySpans spans;
  spans.melee = {{14'500, 15'000}};
  spans.no_weapon = {{16'000, 17'000}};
  const struct {
    std::int64_t t;
    std::optional<std::string> want;
  } cases[] = {
      {10'500, std::nullopt},  // the previous life's weapon does not count; no span
      {11'000, "1"},           // an event at the very moment decides
      {13'999, "1"},
      {14'700, "knife"},       // no weapon named: the melee span answers
      {15'000, std::nullopt},  // a melee span ends before its end
      {16'000, "no_gun"},
      {17'149, "no_gun"},      // a no-weapon span lasts 150 ms longer
      {17'150, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(weapon_at(r, spans, 10'000, c.t), c.want) << c.t;
  // Before any weapon event of the life, the spans still answer.
  EXPECT_EQ(weapon_at(r, spans, 10'000, 10'000), std::nullopt);
  SummarySpans early{{{10'000, 10'400}}, {}};
  EXPECT_EQ(weapon_at(r, early, 10'000, 10'100), "knife");
}

TEST(ContactWeapons, HealthAtAMoment) {
  AimReport r;
  r.events = {hp_event(Event::Kind::Damage, 5'000, 30, 70),  // the life before
              hp_event(Event::Kind::Damage, 12'000, 40, 60), hp_event(Event::Kind::Heal, 13'000, 20, 80),
              hp_event(Event::Kind::Heal, 25'000, 50, 30)};
  const struct {
    std::int64_t start, end, t;
    std::optional<std::uint16_t> fallback, want;
  } cases[] = {
      {10'000, 20'000, 11'000, 99, 100},          // before the first damage: 60 + 40
      {10'000, 20'000, 12'000, 99, 60},           // at the event: its health after
      {10'000, 20'000, 19'000, 99, 80},
      {14'000, 20'000, 15'000, 99, 99},           // no change in the life: the default
      {14'000, 20'000, 15'000, std::nullopt, std::nullopt},
      {21'000, 30'000, 22'000, 99, 0},            // healed by more than it has: 0, not below
      {13'000, 13'000, 12'000, 1, 60},            // the span holds its ends: 80 - 20
  };
  for (const auto& c : cases) EXPECT_EQ(health_at(r, c.start, c.end, c.t, c.fallback), c.want) << c.t;
}

}  // namespace
}  // namespace brenx::aim
