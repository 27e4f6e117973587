// The window stages after the summary: the fight sight stage's commits, checkpoints, resume,
// failures and colour decision with stand-in window readers; the turn stage's outcomes; a match
// starting in the middle of the stage within a whole reading; and one reading of a recording made
// by ffmpeg whose fight shows a yellow outline, through the stages the program installs.
#include "aim/services.hpp"
#include "aim/window_stages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "aim/store/hooks.hpp"
#include "aim/job.hpp"
#include "aim/motion.hpp"
#include "aim/store/queue.hpp"
#include "app/busy.hpp"
#include "app/services.hpp"
#include "hud_media.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

using namespace std::chrono_literals;

// Lost fights, each alone in its life: fight i is read over [i x 10 s, i x 10 s + 3 s].
AimReport fights_report(std::size_t n) {
  AimReport r = new_aim_report({"rec.mp4", 100'000, std::nullopt, std::nullopt}, 20, geometry_for(1920, 1080), std::nullopt);
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::int64_t>(i) * 10'000;
    Life l;
    l.index = i, l.start_ms = at, l.end_ms = at + 5'000;
    r.lives.push_back(l);
    Fight f;
    f.life = i, f.start_ms = at + 2'500, f.death_ms = at + 3'000;
    r.fights.push_back(f);
  }
  return r;
}

Detection box(int x0, int y0, int w, int h, int n) {
  Detection d;
  d.x0 = x0, d.x1 = x0 + w, d.y0 = y0, d.y1 = y0 + h, d.n = n;
  return d;
}

// A window result told apart from every other by its pixel count.
SightWindow marked(std::size_t i) {
  SightWindow w;
  w[0] = {{box(-20, -40, 40, 140, 100 + static_cast<int>(i))}};
  w[1] = {{}};
  w[2] = {{}};
  return w;
}

class WindowStages : public ::testing::Test {
 protected:
  void SetUp() override {
    set_in_match(false);
    job.file = (data.path() / "rec.mp4").string();
    job.started_at_ms = 1;
    job.stopped_at_ms = 1'000'000;
    ASSERT_TRUE(save_aim_job(data.path(), job));
    begin_reading(ReadingJob{job.file, 1, 0, 0, 0});
    ctx = make_progress_context(data.path(), job);
  }
  void TearDown() override {
    set_in_match(false);
    end_reading();
  }

  WindowStageInput input() { return {ffmpeg, facts, report, spans, p, *ctx, 1.0, {}, nullptr}; }
  std::optional<Progress> on_disk() const { return read_aim_progress(data.path(), job.file); }

  brenx::test::TempDir data;
  Job job;
  std::optional<AimProgressContext> ctx;
  std::string ffmpeg = test::ffmpeg_program();
  RecordingFacts facts{"rec.mp4", 100'000, std::nullopt, std::nullopt};
  AimReport report;
  SummarySpans spans;
  Progress p;
};

std::vector<SightEntry> saved_prefix(std::size_t n) {
  std::vector<SightEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(saved_window(marked(i)));
  return out;
}

TEST_F(WindowStages, ResumeAfterFourOfSixReadsTheFifthAndSixth) {
  report = fights_report(6);
  p.sight = saved_prefix(4);
  std::mutex mu;
  std::set<std::size_t> asked;
  auto stage = input();
  auto r = fight_sight_stage(stage, [&](const FightWindow& w, const std::atomic<bool>&) -> Result<SightWindow> {
    std::lock_guard l(mu);
    asked.insert(w.fight);
    return marked(w.fight);
  });
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(asked, (std::set<std::size_t>{4, 5}));
  EXPECT_EQ(p.sight, saved_prefix(6));
  EXPECT_EQ(on_disk()->sight, p.sight);  // the last window brings a checkpoint
  EXPECT_DOUBLE_EQ(ctx->cell->load(), 0.77 + 0.17);
  // No bullets, no votes: no colour, and every fight still gets its contact weapons.
  EXPECT_EQ(report.outline, Outline{});
  for (const auto& f : report.fights) EXPECT_EQ(f.contact_weapon, ContactWeapon{});

  // A list longer than this report's windows belongs to another reading: read again from the first.
  report = fights_report(2);
  asked.clear();
  auto again = fight_sight_stage(stage, [&](const FightWindow& w, const std::atomic<bool>&) -> Result<SightWindow> {
    std::lock_guard l(mu);
    asked.insert(w.fight);
    return marked(w.fight);
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(asked, (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(p.sight, saved_prefix(2));
  EXPECT_EQ(on_disk()->sight, saved_prefix(2));
}

TEST_F(WindowStages, ResultsOutOfOrderAreSavedInOrder) {
  report = fights_report(3);
  std::vector<std::size_t> finished;
  std::mutex mu;
  // Results arrive 2, 0, 1: window 0 is committed alone, then 1 and 2.
  auto job = [&](const FightWindow& w, const std::atomic<bool>&) -> Result<SightWindow> {
    std::this_thread::sleep_for(w.fight == 0 ? 200ms : w.fight == 1 ? 400ms : 0ms);
    std::lock_guard l(mu);
    finished.push_back(w.fight);
    return marked(w.fight);
  };
  // Every checkpoint on disk, read back while the stage runs, holds a prefix of the windows.
  std::atomic<bool> done{false};
  std::vector<std::size_t> sizes_seen;
  bool only_prefixes = true;
  std::thread watcher([&] {
    while (!done.load()) {
      if (auto saved = on_disk()) {
        if (saved->sight != saved_prefix(saved->sight.size())) only_prefixes = false;
        if (sizes_seen.empty() || sizes_seen.back() != saved->sight.size()) sizes_seen.push_back(saved->sight.size());
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto stage = input();
  auto r = fight_sight_stage(stage, job, 0ms);
  done = true;
  watcher.join();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(finished, (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_TRUE(only_prefixes);
  EXPECT_EQ(sizes_seen.at(0), 1u);  // window 0 alone, while window 2 waited for window 1
  EXPECT_EQ(on_disk()->sight, saved_prefix(3));
}

TEST_F(WindowStages, AFailedWindowFailsTheStageAfterTheWindowsBeforeIt) {
  report = fights_report(5);
  auto stage = input();
  auto r = fight_sight_stage(stage, [](const FightWindow& w, const std::atomic<bool>&) -> Result<SightWindow> {
    if (w.fight == 2) return fail("no output from ffmpeg");
    return marked(w.fight);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no output from ffmpeg");
  EXPECT_EQ(p.sight, saved_prefix(2));
  EXPECT_FALSE(report.outline);
}

// An enemy on 30 frames of yellow, three bullets at it, and a small blob at the crosshair on some
// frames of one colour. 0.6 of a colour's frames near the crosshair take those detections out of
// that colour; the report says so only when it is the chosen colour.
TEST_F(WindowStages, CrosshairFilterAndTheChosenColour) {
  const struct {
    std::size_t colour;
    std::size_t frames_at_crosshair;
    bool ignored;
  } cases[] = {{0, 18, true}, {0, 17, false}, {1, 30, false}};
  for (const auto& c : cases) {
    report = fights_report(1);
    report.fights[0].bullets = {500, 750, 1000};  // frames 10, 15 and 20 of the window at 20 frames/s
    p = Progress{};
    SightWindow w;
    for (auto& colour : w) colour.resize(30);
    for (std::size_t k = 0; k < 30; ++k) {
      w[0][k].push_back(box(-20, -40, 40, 140, 300));
      if (k < c.frames_at_crosshair) w[c.colour][k].push_back(box(-5, -5, 10, 10, 30));
    }
    auto stage = input();
    auto r = fight_sight_stage(stage, [&](const FightWindow&, const std::atomic<bool>&) -> Result<SightWindow> { return w; });
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(report.outline);
    EXPECT_EQ(report.outline->colour, "yellow");
    EXPECT_EQ(report.outline->bullets_near, (OutlineVotes{3, 0, 0}));
    EXPECT_EQ(report.outline->crosshair_ignored, c.ignored) << c.colour << " " << c.frames_at_crosshair;
    const Fight& f = report.fights[0];
    ASSERT_TRUE(f.sight);
    EXPECT_EQ(f.sight->enemy_seen_ms, 0);
    EXPECT_EQ(f.bullet_aim.size(), 3u);
    EXPECT_TRUE(f.bullet_aim[0].inside);
  }
}

TEST_F(WindowStages, AFightTooShortToReadStillGetsItsContactWeapons) {
  report = fights_report(1);
  report.lives[0].end_ms = report.lives[0].start_ms + 145;
  report.fights[0].death_ms = report.lives[0].start_ms + 145;
  spans.melee = {{0, 1'000}};
  bool asked = false;
  auto stage = input();
  auto r = fight_sight_stage(stage, [&](const FightWindow&, const std::atomic<bool>&) -> Result<SightWindow> {
    asked = true;
    return SightWindow{};
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(asked);
  EXPECT_EQ(report.outline, Outline{});
  EXPECT_FALSE(report.fights[0].sight);
  EXPECT_EQ(report.fights[0].contact_weapon, (ContactWeapon{std::nullopt, "knife"}));
}

TEST_F(WindowStages, TurnStageOutcomes) {
  // Deaths far apart: three turn windows.
  const TurnWindow read{1, {1.5f, std::nullopt}};
  const struct {
    std::optional<std::size_t> failing, match_at;
    bool turn;
    std::size_t committed;
    double progress;
  } cases[] = {
      {std::nullopt, std::nullopt, true, 3, 1.0},
      {1, std::nullopt, false, 1, 0.77 + 0.17 + 0.02},  // no error: the report goes without turns
  };
  for (const auto& c : cases) {
    report = fights_report(3);
    p = Progress{};
    auto stage = input();
    auto r = turn_stage(stage, [&](const TimeWindow& w, const std::atomic<bool>&) -> Result<TurnWindow> {
      if (c.failing && w.start_ms / 10'000 == static_cast<std::int64_t>(*c.failing)) {
        std::this_thread::sleep_for(50ms);  // the windows before it come first
        return fail("no output from ffmpeg");
      }
      return TurnWindow{w.start_ms, read.dx};
    });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, c.turn);
    ASSERT_EQ(p.turn.size(), c.committed);
    EXPECT_EQ(p.turn[0], (TurnWindow{0, read.dx}));
    EXPECT_NEAR(ctx->cell->load(), c.progress, 1e-9);
  }
  // A match starting fails the stage.
  report = fights_report(3);
  p = Progress{};
  auto stage = input();
  auto r = turn_stage(stage, [&](const TimeWindow& w, const std::atomic<bool>& stop) -> Result<TurnWindow> {
    if (w.start_ms == 0) return TurnWindow{0, {}};
    set_in_match(true);
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    return std::unexpected(aim_cancelled());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped: a match started");
  EXPECT_TRUE(r.error().is_cancelled());
}

// ---- Whole readings of a recording made by ffmpeg.

// Four seconds at 960 x 540: from 1 s on, a yellow enemy (a head box above a body box) right at
// the crosshair. Encoded 4:4:4, so that the thin colour lines keep their colour.
fs::path outline_recording() {
  return test::lavfi_clip(
      "outline960-v1.mp4",
      "color=c=0x282828:s=960x540:r=20:d=4,"
      "drawbox=x=482:y=226:w=16:h=22:color=0xFFFF00:t=2:enable='gte(t,1)',"
      "drawbox=x=470:y=250:w=40:h=80:color=0xFFFF00:t=2:enable='gte(t,1)'",
      {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "4", "-pix_fmt", "yuv444p"});
}

// The summary of a life with one lost fight: bullets at the enemy, the gun (weapon 0) out, and
// the fatal damage late. `fights` more of them split the recording into short lives.
void fight_summary(AimReport& out, const RecordingFacts& rec, const Geometry& g, const HudSeries& s,
                   SummarySpans& spans, std::size_t fights) {
  minimal_summary(out, rec, g, s, spans);
  out.readable = true;
  out.reason.reset();
  const std::int64_t length = 4'000 / static_cast<std::int64_t>(fights);
  for (std::size_t i = 0; i < fights; ++i) {
    const std::int64_t at = static_cast<std::int64_t>(i) * length;
    Life l;
    l.index = i, l.start_ms = at, l.end_ms = at + length, l.ended = "death", l.fight = i;
    out.lives.push_back(l);
    Fight f;
    f.life = i, f.start_ms = at + length * 3 / 8, f.death_ms = at + length * 7 / 8;
    f.hp_before_death = 40;
    out.fights.push_back(f);
  }
  out.fights[0].bullets = {2'000, 2'200, 2'400, 2'600};
  Event gun;
  gun.kind = Event::Kind::Weapon, gun.t = 100, gun.weapon = 0;
  Event hit;
  hit.kind = Event::Kind::Damage, hit.t = 3'000, hit.amount = 60, hit.hp = 40;
  out.events = {gun, hit};
}

class StagedReading : public WindowStages {
 protected:
  void TearDown() override {
    WindowStages::TearDown();
    reset_hud_read_stages();
    reset_aim_job_services();
    reset_core_services();
  }
  Result<HudReading> read(const fs::path& file, std::optional<Progress>& slot) {
    return read_recording_hud(ffmpeg, RecordingFacts{file.string(), 0, 5, std::nullopt}, slot, *ctx);
  }
};

TEST_F(StagedReading, AnOutlineAtTheCrosshairReachesTheReport) {
  install_aim_services();
  hud_read_stages().summarize_aim = [](AimReport& out, const RecordingFacts& rec, const Geometry& g,
                                       const HudSeries& s, SummarySpans& spans) {
    fight_summary(out, rec, g, s, spans, 1);
  };
  const fs::path file = outline_recording();
  std::optional<Progress> slot;
  auto r = read(file, slot);
  ASSERT_TRUE(r) << r.error().full();
  const AimReport& got = r->report;
  ASSERT_TRUE(got.outline);
  EXPECT_EQ(got.outline->colour, "yellow");
  EXPECT_EQ(got.outline->bullets_near, (OutlineVotes{4, 0, 0}));
  EXPECT_FALSE(got.outline->crosshair_ignored);
  const Fight& f = got.fights.at(0);
  ASSERT_TRUE(f.sight);
  EXPECT_EQ(f.sight->enemy_seen_ms, 1'000);  // the outline appears at 1 s
  EXPECT_EQ(f.sight->reaction_ms, 1'000);    // the first bullet at 2 s
  ASSERT_EQ(f.bullet_aim.size(), 4u);
  EXPECT_TRUE(f.bullet_aim[0].inside);
  EXPECT_TRUE(f.bullet_aim[0].hy);  // the head was found above the body
  EXPECT_EQ(f.sight->hp_at_seen, 100);  // before the 60 damage that left 40
  EXPECT_EQ(f.contact_weapon, (ContactWeapon{"0", "0"}));
  // The turn stage read the 3.5 s before the death: along with the fight's window, which
  // covers them, and the same as reading them alone.
  ASSERT_TRUE(r->turn);
  ASSERT_EQ(r->turn->windows.size(), 1u);
  EXPECT_EQ(r->turn->windows[0].from_ms, 0);
  const auto alone = read_motion_frames(0, 3'500, file, {}, 0);
  ASSERT_TRUE(alone) << alone.error().full();
  EXPECT_EQ(r->turn->windows[0], *alone);
  // The checkpoint holds both stages' windows and the reading's progress came to 1.
  auto saved = on_disk();
  ASSERT_TRUE(saved && slot);
  EXPECT_EQ(saved->sight, slot->sight);
  EXPECT_EQ(saved->sight.size(), 1u);
  EXPECT_EQ(saved->turn, slot->turn);
  EXPECT_EQ(saved->turn.size(), 1u);
  EXPECT_DOUBLE_EQ(ctx->cell->load(), 1.0);
}

TEST_F(StagedReading, AMatchStartingMidStageKeepsAPrefixAndTheNextReadingGoesOn) {
  hud_read_stages().summarize_aim = [](AimReport& out, const RecordingFacts& rec, const Geometry& g,
                                       const HudSeries& s, SummarySpans& spans) {
    fight_summary(out, rec, g, s, spans, 6);
  };
  std::mutex mu;
  std::set<std::uint64_t> asked;
  std::atomic<bool> matched{false};
  hud_read_stages().sight_stage = [&](WindowStageInput& in) {
    return fight_sight_stage(in, [&](const FightWindow& w, const std::atomic<bool>& stop) -> Result<SightWindow> {
      {
        std::lock_guard l(mu);
        asked.insert(w.fight);
      }
      if (w.fight == 3 && !matched.exchange(true)) {
        std::this_thread::sleep_for(100ms);  // windows 0 to 2 are committed by then
        set_in_match(true);
        while (!stop.load()) std::this_thread::sleep_for(1ms);
        return std::unexpected(aim_cancelled());
      }
      return marked(w.fight);
    });
  };
  const fs::path file = outline_recording();
  std::optional<Progress> slot;
  auto stopped = read(file, slot);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  EXPECT_EQ(stopped.error().message(), "stopped: a match started");
  auto saved = on_disk();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved, slot);
  EXPECT_TRUE(saved->hud_done);
  EXPECT_GE(saved->sight.size(), 3u);
  EXPECT_LT(saved->sight.size(), 6u);
  EXPECT_EQ(saved->sight, saved_prefix(saved->sight.size()));

  set_in_match(false);
  const std::size_t kept = saved->sight.size();
  asked.clear();
  auto r = read(file, slot);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*asked.begin(), kept);
  EXPECT_EQ(slot->sight, saved_prefix(6));
  EXPECT_EQ(on_disk()->sight, saved_prefix(6));
}

}  // namespace
}  // namespace brenx::aim
