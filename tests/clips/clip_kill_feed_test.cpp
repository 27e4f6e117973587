// A clip's kill feed read into its sidecar, and a match's kill times corrected from its clips'
// feeds, on clips painted with known kill times.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/ui_state.hpp"
#include "clips/clip_kill_feed.hpp"
#include "clips/feed_paint.hpp"
#include "common/config.hpp"
#include "common/process.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::log_lines;

fs::path ffmpeg() { return find_on_path("ffmpeg").value(); }

// A clip in `dir` copied from a painted clip, with its sidecar.
ClipMeta clip_in(const test::TempDir& dir, const std::string& name, const fs::path& painted,
                 std::int64_t duration_ms) {
  const auto file = dir / name;
  fs::copy_file(painted, file);
  ClipMeta m;
  m.file = file.string();
  m.kind = "multikill";
  m.match_id = "m-1";
  m.duration_ms = duration_ms;
  m.kills_exact = true;
  return m;
}

// Kills at 1.0 s (a headshot with its icon) and 3.0 s (no icon), 4.5 s at 30 frames/s.
fs::path two_kills() { return test::feed_clip({{1.0, 60, true}, {3.0, 100, false}}, 4.5, 30); }

// The second kill is in `heads` but its feed entry shows no icon that matches the built-in one,
// as a real headshot icon scoring below the drawn icon's thresholds looks. The drawn icon only
// confirms: the headshot stays, for good (heads_checked). Only an icon cut from real footage may
// take it away.
TEST(ClipKillFeed, MarksWithinAFrameOfThePaintedKillsAndHeadsChecked) {
  const Config saved = config();
  struct Case {
    bool icon_from_footage;
    std::vector<std::int64_t> heads;
    bool second_mark_head;
  };
  for (const Case& c : {Case{false, {1000, 3000}, true}, Case{true, {1000}, false}}) {
    SCOPED_TRACE(c.icon_from_footage ? "icon cut from footage" : "drawn icon");
    config().headshot_icon_from_footage = c.icon_from_footage;
    test::TempDir dir;
    ClipMeta m = clip_in(dir, "a.mp4", two_kills(), 4500);
    m.kills = {1000, 3000};
    m.heads = {1000, 3000};
    m.kills_refined_ms = 0;
    m.kept = true;
    ASSERT_TRUE(write_clip_meta(m));
    ASSERT_TRUE(read_clip_kill_feed(ffmpeg(), m));
    ASSERT_EQ(m.marks.size(), 2u);
    EXPECT_NEAR(m.marks[0].ms, 1000, 34);
    EXPECT_NEAR(m.marks[1].ms, 3000, 34);
    EXPECT_TRUE(m.marks[0].head);
    EXPECT_EQ(m.marks[1].head, c.second_mark_head);
    EXPECT_EQ(m.heads, c.heads);
    EXPECT_TRUE(m.marks_checked && m.heads_checked);
    EXPECT_EQ(read_clip_meta(m.file), m);

    // Read once: a second call decodes nothing and changes nothing.
    ClipMeta again = m;
    again.marks.clear();
    ASSERT_TRUE(read_clip_kill_feed("/nonexistent/ffmpeg", again));
    EXPECT_TRUE(again.marks.empty());
  }
  config() = saved;
}

TEST(ClipKillFeed, ClipsThatDoNotQualifyAreNotRead) {
  ClipMeta base;
  base.file = "/nowhere/a.mp4";
  base.kills = {1000};
  base.kills_exact = true;
  base.kills_refined_ms = 0;
  EXPECT_TRUE(clip_wants_kill_feed(base));
  struct Case {
    const char* name;
    void (*change)(ClipMeta&);
  };
  const Case cases[] = {
      {"studio", [](ClipMeta& m) { m.kind = "studio"; }},
      {"edited", [](ClipMeta& m) { m.edited_from = "/x/b.mp4"; }},
      {"estimated kills", [](ClipMeta& m) { m.kills_exact = false; }},
      {"not refined", [](ClipMeta& m) { m.kills_refined_ms.reset(); }},
      {"no kills", [](ClipMeta& m) { m.kills.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipMeta m = base;
    c.change(m);
    EXPECT_FALSE(clip_wants_kill_feed(m));
    // No ffmpeg run, no sidecar written (there is no folder to write into).
    EXPECT_TRUE(read_clip_kill_feed("/nonexistent/ffmpeg", m));
    EXPECT_FALSE(m.marks_checked);
  }
}

TEST(ClipKillFeed, AFeedThatCannotBeDecodedIsReadAgainLater) {
  test::TempDir dir;
  ClipMeta m;
  m.file = (dir / "broken.mp4").string();
  {
    std::ofstream(m.file) << "not a video";
  }
  m.duration_ms = 4000;
  m.kills = {1000, 2000};
  m.kills_exact = true;
  m.kills_refined_ms = 0;
  ASSERT_TRUE(write_clip_meta(m));
  for (const fs::path& program : {ffmpeg(), fs::path("/nonexistent/ffmpeg")}) {
    SCOPED_TRACE(program.string());
    ClipMeta copy = m;
    EXPECT_FALSE(read_clip_kill_feed(program, copy));
    EXPECT_FALSE(copy.marks_checked);
    EXPECT_EQ(read_clip_meta(m.file), m) << "the sidecar says nothing was checked";
  }
}

TEST(ClipKillFeed, AKeepPressedDuringTheReadingSurvivesIt) {
  test::TempDir dir;
  ClipMeta m = clip_in(dir, "a.mp4", two_kills(), 4500);
  m.kills = {1000, 3000};
  m.kills_refined_ms = 0;
  ASSERT_TRUE(write_clip_meta(m));
  std::thread reader([&] { ASSERT_TRUE(read_clip_kill_feed(ffmpeg(), m)); });
  // The reading decodes for a while; the user keeps the clip meanwhile.
  ASSERT_TRUE(update_clip_meta(m.file, [](ClipMeta& on_disk) { on_disk.kept = true; }));
  reader.join();
  const auto on_disk = read_clip_meta(m.file);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->kept);
  EXPECT_TRUE(on_disk->marks_checked);
  EXPECT_EQ(on_disk->marks.size(), 2u);
}

TEST(KillTimeRefinement, KillsTwoSecondsLateAreMovedAndMarked) {
  test::TempDir dir;
  // The feed shows kills at 1.0 s and 2.5 s; the service's times say 3.0 s and 4.5 s.
  const auto painted = test::feed_clip({{1.0, 60, true}, {2.5, 100, false}}, 6.0, 30);
  ClipMeta a = clip_in(dir, "a.mp4", painted, 6000);
  a.kills = {3000, 4500};
  a.heads = {4500};
  ClipMeta done = clip_in(dir, "b.mp4", painted, 6000);
  done.kills = {3000};
  done.kills_refined_ms = 0;  // refined before: keeps its times
  ASSERT_TRUE(write_clip_meta(a));
  ASSERT_TRUE(write_clip_meta(done));
  std::vector<ClipMeta> clips = {a, done};
  UiState ui;
  refine_kill_times_and_log(ui, ffmpeg(), clips);
  EXPECT_EQ(log_lines(ui), std::vector<std::string>{
                               "Kill times fine-tuned from your kill-feed: moved -2.0s."});
  EXPECT_EQ(clips[0].kills, (std::vector<std::int64_t>{1000, 2500}));
  EXPECT_EQ(clips[0].kills_refined_ms, 2000);
  // The feed shows the icon at the first kill, which becomes a headshot, and none at the second,
  // which the drawn icon cannot rule out: it stays a headshot.
  EXPECT_EQ(clips[0].heads, (std::vector<std::int64_t>{1000, 2500}));
  ASSERT_EQ(clips[0].marks.size(), 2u);
  EXPECT_NEAR(clips[0].marks[0].ms, 1000, 34);
  EXPECT_TRUE(clips[0].marks[0].head);
  EXPECT_EQ(read_clip_meta(a.file), clips[0]);
  EXPECT_EQ(clips[1], done);
  EXPECT_EQ(read_clip_meta(done.file), done);
}

// The montage's reading: each match's kills corrected over its clips, then every unchecked clip's
// heads tested; studio clips and clips refined before keep their kill times.
TEST(MontageKillFeed, MatchesRefinedThenHeadsChecked) {
  test::TempDir dir;
  const auto painted = test::feed_clip({{1.0, 60, true}, {2.5, 100, false}}, 6.0, 30);
  ClipMeta late = clip_in(dir, "a.mp4", painted, 6000);
  late.kills = {3000, 4500};
  ClipMeta refined = clip_in(dir, "b.mp4", two_kills(), 4500);
  refined.match_id = "m-0";
  refined.kills = {1000, 3000};
  refined.heads = {1000};
  refined.kills_refined_ms = 0;
  ClipMeta studio = clip_in(dir, "c.mp4", painted, 6000);
  studio.kind = "studio";
  studio.kills = {3000, 4500};
  studio.heads = {3000};
  for (const ClipMeta& m : {late, refined, studio}) ASSERT_TRUE(write_clip_meta(m));

  const auto out = montage_kill_feed_task(ffmpeg(), {studio, late, refined});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], studio);
  EXPECT_EQ(out[1].file, late.file);
  EXPECT_EQ(out[1].kills, (std::vector<std::int64_t>{1000, 2500}));
  EXPECT_EQ(out[1].kills_refined_ms, 2000);
  EXPECT_TRUE(out[1].heads_checked);
  EXPECT_EQ(out[2].kills, refined.kills);
  EXPECT_EQ(out[2].heads, refined.heads);
  EXPECT_TRUE(out[2].heads_checked);
  EXPECT_EQ(read_clip_meta(refined.file)->heads_checked, true);
  EXPECT_EQ(read_clip_meta(studio.file), studio);
}

TEST(KillTimeRefinement, ASingleKillGivesNoCorrection) {
  test::TempDir dir;
  ClipMeta a = clip_in(dir, "a.mp4", two_kills(), 4500);
  a.kills = {1000};
  ASSERT_TRUE(write_clip_meta(a));
  std::vector<ClipMeta> clips = {a};
  UiState ui;
  refine_kill_times_and_log(ui, ffmpeg(), clips);
  EXPECT_EQ(log_lines(ui), std::vector<std::string>{"Kill times kept as measured: your "
                                                    "kill-feed did not give a clear correction."});
  EXPECT_EQ(clips[0], a);
  EXPECT_EQ(read_clip_meta(a.file), a);
  // No kills at all: nothing is logged.
  std::vector<ClipMeta> none = {ClipMeta{}};
  UiState quiet;
  refine_kill_times_and_log(quiet, ffmpeg(), none);
  EXPECT_TRUE(log_lines(quiet).empty());
}

}  // namespace
}  // namespace brenx
