/*
 * Checks how music beats become times on the output timeline and how the cuts between items are
 * moved onto them. A small two-item project is the shared starting point: each test changes its
 * beats, music, clip data or style, runs music_beat_times or beat_sync_plan, and compares the
 * result with hand-worked numbers. The plan hands back a project and a list of reports, so the
 * tests check both that the first piece's end moved as reported and that a refused cut left the
 * project equal to its input. Beats, cuts and clip lengths go in as whole milliseconds, while
 * pieces and reports are in seconds.
 */
#include "studio/beat_sync.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pieces.hpp"

namespace brenx::studio {
namespace {

using test::piece;

// The item gets exactly one segment, which is why the tests can read and change segments[0] as the
// whole piece.
Item item(const std::string& file, Segment only, bool missing = false) {
  Item it;
  it.file = file;
  it.segments = {only};
  it.missing = missing;
  return it;
}

// Two clips cut at 4 s on the output timeline (no crossfade), music of an imported file whose
// beats are `beats_ms`.
Project two_clips(std::vector<std::int64_t> beats_ms) {
  // With no transition and the first piece at normal speed from 0, the cut's output time equals
  // that piece's end in its source, 4 s. No music duration is set here, so a test of looping has
  // to add one.
  Project p;
  p.transition = "none";
  p.beatSync = true;
  p.items = {item("a.mp4", piece(0, 4)), item("b.mp4", piece(0, 3))};
  Music m;
  m.file = "song.mp3";
  m.beatGrid = std::move(beats_ms);
  p.audio.music = m;
  return p;
}

// Items name the bare file while this holds a full path, so the cases where a known clip grows
// also depend on the two being matched in spite of the folder.
ClipMeta clip(const std::string& file, std::int64_t duration_ms,
              std::vector<std::int64_t> kills = {}) {
  ClipMeta c;
  c.file = "/data/clips/" + file;
  c.duration_ms = duration_ms;
  c.kills = std::move(kills);
  return c;
}

TEST(BeatTimes, ThroughCuts) {
  std::vector<MusicCut> cuts = {{0, 1000}, {5000, 6000}};
  std::vector<std::int64_t> beats = {500, 5500, 3000};
  // The second cut starts at 1 s of output, so 5500 lands at 1.0 + 0.5 = 1.5, and 3000 lies in
  // neither cut and is dropped.
  EXPECT_EQ(beats_through_cuts(cuts, beats), (std::vector<double>{0.5, 1.5}));
  // A beat inside two cuts plays twice.
  std::vector<MusicCut> twice = {{0, 1000}, {400, 800}};
  // The second cut begins after the first one's 1 s, and 500 is 0.1 s into it: 1.0 + 0.1 = 1.1.
  EXPECT_EQ(beats_through_cuts(twice, std::vector<std::int64_t>{500}),
            (std::vector<double>{0.5, 1.1}));
}

TEST(BeatTimes, OffsetAndLooping) {
  Project p = two_clips({0, 500, 119500});
  p.audio.music->durationMs = 120000;
  auto times = music_beat_times(p);
  for (double again : {120.0, 240.0, 360.0, 480.0, 599.5})
    EXPECT_NE(std::find(times.begin(), times.end(), again), times.end()) << again;
  EXPECT_EQ(std::find(times.begin(), times.end(), 600.0), times.end());
  // Three beats over five rounds of 120 s; the last is 480 + 119.5 = 599.5, and a sixth round
  // would have begun at 600.
  EXPECT_EQ(times.size(), 15u);

  // A start offset drops the beats before it and shifts the loops with it.
  p.audio.music->startOffsetMs = 400;
  times = music_beat_times(p);
  // The beat at 0 falls before the offset, and the one at 500 ms moves to 0.5 - 0.4 = 0.1 s.
  EXPECT_DOUBLE_EQ(times.front(), 0.1);
  // The first round lasts 120 - 0.4 = 119.6 s, and the next starts from the beginning of the file,
  // so its beat at 0 sounds there.
  EXPECT_NE(std::find_if(times.begin(), times.end(),
                         [](double t) { return std::abs(t - 119.6) < 1e-9; }),
            times.end());

  // A library track does not loop; music cuts replace the offset.
  p.audio.music->source = "library";
  p.audio.music->trackId = "trk";
  // The 400 ms offset still applies, leaving the beats at 500 and 119500.
  EXPECT_EQ(music_beat_times(p).size(), 2u);
  p.audio.music->cuts = {{0, 1000}};
  EXPECT_EQ(music_beat_times(p), (std::vector<double>{0, 0.5}));

  p.audio.music->beatGrid.clear();
  EXPECT_TRUE(music_beat_times(p).empty());
  p.audio.music.reset();
  EXPECT_TRUE(music_beat_times(p).empty());
}

TEST(BeatSyncPlan, NothingToDo) {
  Project off = two_clips({4300});
  off.beatSync = false;
  auto [same, reports] = beat_sync_plan(off, {});
  EXPECT_EQ(same, off);
  EXPECT_TRUE(reports.empty());

  Project no_beats = two_clips({});
  EXPECT_TRUE(beat_sync_plan(no_beats, {}).second.empty());

  Project one = two_clips({4300});
  one.items.pop_back();
  // A single item has no cut to move, so even a beat within reach yields no report.
  EXPECT_TRUE(beat_sync_plan(one, {}).second.empty());
}

// One cut between a.mp4 (piece 0 to 4 s) and b.mp4, under different beats, clips and styles.
TEST(BeatSyncPlan, OneCut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<std::int64_t> beats;
    std::vector<ClipMeta> clips;
    std::optional<std::string> style;
    std::vector<double> lengths;
    bool synced;
    const char* reason;  // when not synced
    double beat;         // when synced
    double end;          // the first piece's end afterwards
  };
  // In the kill cases 3800 is the nearer beat, but ending the piece at 3.8 s would lose the kill
  // at 3.9 s, so the cut goes on to 4300 or, without that beat, stays put.
  const Case cases[] = {
      {"on the beat already", {4000}, {}, {}, {}, true, nullptr, 4.0, 4},
      {"shortened onto an earlier beat", {3600}, {}, {}, {}, true, nullptr, 3.6, 3.6},
      {"an unknown clip cannot grow", {4300}, {}, {}, {}, false, "no-room", nan, 4},
      {"a known clip grows up to its length", {4300}, {clip("a.mp4", 10000)}, {}, {},
       true, nullptr, 4.3, 4.3},
      {"but not past it", {4300}, {clip("a.mp4", 4200)}, {}, {}, false, "no-room", nan, 4},
      {"a probed length stands in for the sidecar", {4300}, {clip("a.mp4", 4200)}, {}, {10},
       true, nullptr, 4.3, 4.3},
      {"out of reach", {6000}, {}, {}, {}, false, "no-beat", nan, 4},
      {"a tight montage keeps beats close", {3600}, {}, "tight", {}, false, "no-beat", nan, 4},
      {"a kill near the end keeps the piece whole", {3800, 4300},
       {clip("a.mp4", 10000, {3900})}, {}, {}, true, nullptr, 4.3, 4.3},
      {"and then no later beat means no room", {3800}, {clip("a.mp4", 10000, {3900})}, {}, {},
       false, "no-room", nan, 4},
      {"a kill early in the piece leaves room", {3600}, {clip("a.mp4", 10000, {1000})}, {}, {},
       true, nullptr, 3.6, 3.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p = two_clips(c.beats);
    p.montageStyle = c.style;
    auto [planned, reports] = beat_sync_plan(p, c.clips, c.lengths);
    ASSERT_EQ(reports.size(), 1u);
    const SyncReport& r = reports[0];
    // A cut is reported under the index of the item after it.
    EXPECT_EQ(r.item, 1u);
    EXPECT_EQ(r.synced, c.synced);
    if (c.synced) {
      EXPECT_FALSE(r.reason);
      ASSERT_TRUE(r.beat);
      EXPECT_NEAR(*r.beat, c.beat, 1e-9);
      EXPECT_NEAR(r.after, c.beat, 1e-6);
      EXPECT_NEAR(planned.items[0].segments[0].end, c.end, 1e-6);
    } else {
      EXPECT_EQ(r.reason, c.reason);
      EXPECT_FALSE(r.beat);
      EXPECT_EQ(r.after, r.before);
      EXPECT_EQ(planned, p);
    }
    EXPECT_DOUBLE_EQ(r.before, p.items[0].segments[0].end);
  }
}

// A beat 0.4 ms from the cut: the cut is on it and nothing moves (the grid is whole ms, so the
// cut is the one put 0.4 ms off).
TEST(BeatSyncPlan, CloseEnoughIsOnTheBeat) {
  Project p = two_clips({4000});
  p.items[0].segments[0].end = 3.9996;
  auto [planned, reports] = beat_sync_plan(p, {});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].synced);
  // The report names the beat itself, 4.0, although the cut stays at 3.9996.
  EXPECT_EQ(reports[0].beat, 4.0);
  EXPECT_EQ(reports[0].after, reports[0].before);
  EXPECT_EQ(planned, p);
}

// Speed and crossfades change how far the piece's end moves: the plan follows the timeline.
TEST(BeatSyncPlan, SpeedAndCrossfade) {
  Project fast = two_clips({4500});
  fast.items[0].segments[0] = piece(0, 8, 2.0);  // 4 s of output
  auto [planned, reports] = beat_sync_plan(fast, std::vector<ClipMeta>{clip("a.mp4", 20000)});
  ASSERT_TRUE(reports[0].synced);
  // The cut has to move 0.5 s later in the output, which at double speed takes 1 s more of the
  // source: 8 + 1 = 9.
  EXPECT_NEAR(planned.items[0].segments[0].end, 9, 1e-6);

  Project faded = two_clips({4000});
  faded.transition = "fade";  // 0.5 s overlap: the cut is its middle, at 3.75 s
  auto [moved, cuts] = beat_sync_plan(faded, std::vector<ClipMeta>{clip("a.mp4", 20000)});
  ASSERT_TRUE(cuts[0].synced);
  EXPECT_DOUBLE_EQ(cuts[0].before, 3.75);
  EXPECT_NEAR(cuts[0].after, 4.0, 1e-6);
  // The cut moves by 4.0 - 3.75 = 0.25 s, and the piece's end moves by the same amount from 4.
  EXPECT_NEAR(moved.items[0].segments[0].end, 4.25, 1e-6);
}

TEST(BeatSyncPlan, MissingClipsStopOnlyTheirCuts) {
  Project p = two_clips({4000, 7000, 9000});
  p.items.push_back(item("c.mp4", piece(0, 3), true));
  p.items.push_back(item("d.mp4", piece(0, 3)));
  auto [planned, reports] = beat_sync_plan(p, {});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].synced);
  // A beat at 7000 matches the end of b.mp4 (4 + 3 s), yet the missing c.mp4 rules out the cuts on
  // both its sides.
  EXPECT_EQ(reports[1].reason, "missing");
  EXPECT_EQ(reports[2].reason, "missing");
  EXPECT_EQ(reports[2].item, 3u);
}

TEST(SyncReports, JsonForm) {
  SyncReport synced{1, 3.5, 4.0, 4.0, true, std::nullopt};
  SyncReport stuck{2, std::numeric_limits<double>::infinity(), 1.0, std::nullopt, false,
                   "no-room"};
  // An infinite time is written as null because JSON has no infinity. An absent beat keeps its key
  // with null, while an absent reason leaves its key out.
  EXPECT_EQ(sync_reports_to_value(std::vector<SyncReport>{synced, stuck}).dump(),
            R"([{"item":1,"before":3.5,"after":4.0,"beat":4.0,"synced":true},)"
            R"({"item":2,"before":null,"after":1.0,"beat":null,"synced":false,"reason":"no-room"}])");
}

}  // namespace
}  // namespace brenx::studio
