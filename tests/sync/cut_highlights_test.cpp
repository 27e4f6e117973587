// The clip cutting after a sync, against the fake service's highlights and a fake clip cutter:
// which cuts it asks for, what it writes, what it logs and what becomes of the recording.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "sync/highlights.hpp"
#include "sync/sync_fixture.hpp"

namespace brenx {
namespace {

using test::FakeAim;

constexpr std::int64_t kMin = 60'000;

class CutHighlights : public test::SyncTest {
 protected:
  CutHighlights() {
    rec = test::pending_at((data_ / "clips/raw/rec.mp4").string(), kStart, kStart + 40 * kMin);
    test::write_text(rec.file, "video");
    s.pendingClips = {rec};
  }

  // The highlights reply of the match M, which started 2 minutes into the recording.
  Json reply(const std::vector<Json>& events) const {
    return {{"events", events},
            {"match",
             {{"startedAt", "2025-06-15T15:14:40Z"},
              {"durationMs", 30 * kMin},
              {"map", "Ascent"},
              {"agent", "Jett"},
              {"queue", "competitive"}}}};
  }
  static Json event(std::string kind, std::string label, int round, std::int64_t start,
                    std::int64_t end, Json kills = Json::array()) {
    return {{"kind", kind}, {"label", label}, {"round", round}, {"startMs", start},  {"endMs", end},
            {"score", 50},  {"kills", kills}, {"heads", kills}, {"killsExact", true}};
  }
  bool cut() { return cut_match_highlights(ui, s, M); }
  std::filesystem::path clip(const std::string& name) const { return data_ / "clips" / name; }

  static constexpr std::int64_t kStart = kNow + 6 * kMin;  // 2025-06-15T15:06:40Z + 6 min
  const std::string M = test::match_id(0xabc);
  Pending rec;
  State s;
};

TEST_F(CutHighlights, MeasuredPlacementCutsEachHighlightAndReleasesTheRecording) {
  // Two score marks agree that game zero is 95 s into the recording.
  Pending& p = s.pendingClips[0];
  p.marks = {{kStart + 95'000 + 100'000, 2}, {kStart + 95'500 + 200'000, 3}, {kStart + 1, 1}};
  // Two hot-key clips of the match; the second has kills already.
  p.manual = {kStart + 130'000, kStart + 300'000};
  for (std::size_t i = 0; i < 2; ++i) {
    ClipFacts c;
    c.file = manual_clip_name(data_ / "clips", p.manual[i], i).string();
    c.kind = "manual";
    c.duration_ms = 30'000;
    c.agent = "Sage";
    if (i == 1) c.kills = {100};
    clips->sidecars[c.file] = c;
  }
  clips->probed_ms = 2'400'000;
  s.clipSensitivity = "more";
  Json h = reply({event("ace", "Ace", 7, 0, 400, {0, -5, 2000}),
                  event("clutch", "Clutch", 12, 10'000, 11'001, {10'000, 11'001, 11'002}),
                  event("late", "Late", 20, 2'300'000, 2'310'000),
                  event("../evil", "Evil", 3, 1000, 2000)});
  h["anchors"] = {{{"n", 1}, {"endGt", 100'000}}, {{"n", 2}, {"endGt", 200'000}}};
  h["kills"] = {20'000, 400'000};
  h["heads"] = {20'000};
  h["killsExact"] = true;
  highlights[M] = h;

  ASSERT_TRUE(cut());

  EXPECT_EQ(bodies("/api/kelvane/highlights"),
            std::vector<Json>{(Json{{"matchId", M}, {"sensitivity", "more"}})});
  const auto ace = clip("ace-r7-00000000.mp4"), clutch = clip("clutch-r12-00000000.mp4");
  ASSERT_EQ(clips->cuts.size(), 2u);
  EXPECT_EQ(clips->cuts[0].out, ace);
  EXPECT_EQ(clips->cuts[0].start_ms, 95'000);  // match 0 ms is 95 s into the recording
  EXPECT_EQ(clips->cuts[0].length_ms, 1000);   // 400 ms is stretched to a second
  EXPECT_EQ(clips->cuts[1].out, clutch);
  EXPECT_EQ(clips->cuts[1].start_ms, 105'000);
  EXPECT_EQ(clips->cuts[1].length_ms, 1001);
  EXPECT_EQ(clips->cuts[0].clip_work, 1);
  EXPECT_EQ(clip_work_count().load(), 0);

  ASSERT_EQ(clips->written.size(), 2u);
  ClipFacts want;
  want.file = ace.string();
  want.kind = "ace";
  want.label = "Ace";
  want.round = 7;
  want.map = "Ascent";
  want.agent = "Jett";
  want.queue = "competitive";
  want.match_id = M;
  want.created_ms = kNow;
  want.duration_ms = 1000;
  want.bytes = 4096;
  want.score = 50;
  want.kills = {0};
  want.heads = {0};
  want.kills_exact = true;
  EXPECT_EQ(clips->written[0], want);
  EXPECT_EQ(clips->written[1].kills, (std::vector<std::int64_t>{0, 1001}));

  // The hot-key clip without kills got the match's kill 20 s in (115 s into the recording,
  // 5 s into the clip that starts 110 s in); the other one was left alone.
  ASSERT_EQ(clips->updated.size(), 1u);
  const ClipFacts& manual = clips->updated[0];
  EXPECT_EQ(manual.kills, std::vector<std::int64_t>{5000});
  EXPECT_EQ(manual.heads, std::vector<std::int64_t>{5000});
  EXPECT_TRUE(manual.kills_exact);
  EXPECT_EQ(manual.match_id, M);
  EXPECT_EQ(manual.agent, "Sage");
  EXPECT_EQ(manual.map, "Ascent");

  ASSERT_EQ(clips->refined.size(), 1u);
  EXPECT_EQ(clips->refined[0].size(), 3u);
  EXPECT_EQ(aim->links, (std::vector<FakeAim::Link>{{rec.file, M, 95'000, false}}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Your kills are marked on 1 manual clip from that match.",
                        "Skipped a highlight whose kind cannot name a clip file: \"../evil\"",
                        "Aligned from 3 score changes (2 paired) — game clock starts 95.0s into "
                        "the recording (earliest agreeing reading; the median was 0.5s later, "
                        "spread 0.5s).",
                        "Brenx found 2 highlights: Ace, Clutch.",
                        "Removed the match recording (1 MB) — clips are cut.",
                    }));
  EXPECT_EQ(ui.read().toast->text, "2 highlights clipped: Ace, Clutch.");
  EXPECT_EQ(clips->removed,
            (std::vector<std::pair<std::string, std::string>>{{rec.file, "clips are cut"}}));
  EXPECT_TRUE(s.pendingClips.empty());
  EXPECT_EQ(clips->pruned, std::vector<std::vector<std::filesystem::path>>{{}});
  EXPECT_EQ(clips->sweeps, 1);
  EXPECT_EQ(cap->caps, std::vector<std::uint64_t>{5368709120ULL});
}

TEST_F(CutHighlights, EstimatedPlacementKeepsTheRawRecording) {
  highlights[M] =
      reply({event("ace", "Ace", 7, 0, 5000),
             event("x", "Past the end", 8, -568'000 + 2'400'000 - 4000, -568'000 + 2'400'000 + 1)});
  s.clipCapBytes = 1234;
  ASSERT_TRUE(cut());
  // 40 min of recording, a 30 min match and 32 s after it: game zero at 568 s.
  EXPECT_EQ(aim->links, (std::vector<FakeAim::Link>{{rec.file, M, 568'000, true}}));
  ASSERT_EQ(clips->cuts.size(), 1u);
  EXPECT_EQ(clips->cuts[0].start_ms, 568'000);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Aligned by estimate (32s post-game allowance) — no score changes to "
                        "measure from.",
                        "Brenx found 1 highlight: Ace.",
                        "Keeping the match recording: these clips were placed by estimate, not "
                        "measured, so if any of them sit wrong they can still be re-cut.",
                    }));
  EXPECT_TRUE(clips->removed.empty());
  EXPECT_TRUE(s.pendingClips.empty());
  EXPECT_EQ(cap->caps, std::vector<std::uint64_t>{1234});
}

TEST_F(CutHighlights, AMatchRecordedInTwoPartsIsCutFromThePartThatHoldsEachMoment) {
  // The recording was restarted 10 min in: the first part stays a recording of its own.
  Pending first = test::pending_at((data_ / "clips/raw/a.mp4").string(), kStart, kStart + 10 * kMin);
  Pending second = test::pending_at((data_ / "clips/raw/b.mp4").string(), kStart + 10 * kMin + 5000,
                                    kStart + 40 * kMin);
  test::write_text(first.file, "video");
  test::write_text(second.file, "video");
  s.pendingClips = {first, second};
  highlights[M] = reply({event("ace", "Ace", 2, 0, 5000), event("late", "Late", 9, 100'000, 105'000)});
  ASSERT_TRUE(cut());
  // Game zero is estimated from the part that ran to the end: 568 s after the first part's
  // start, so 37 s before the second's.
  EXPECT_EQ(aim->links, (std::vector<FakeAim::Link>{{first.file, M, 568'000, true},
                                                     {second.file, M, -37'000, true}}));
  ASSERT_EQ(clips->cuts.size(), 2u);
  EXPECT_EQ(clips->cuts[0].recording, first.file);
  EXPECT_EQ(clips->cuts[0].start_ms, 568'000);
  EXPECT_EQ(clips->cuts[0].out, clip("ace-r2-00000000.mp4"));
  EXPECT_EQ(clips->cuts[1].recording, second.file);
  EXPECT_EQ(clips->cuts[1].start_ms, 63'000);
  EXPECT_EQ(clips->cuts[1].out, clip("late-r9-00000000.mp4"));
  // Each part leaves the pending list once its own cuts are done.
  EXPECT_TRUE(s.pendingClips.empty());
}

TEST_F(CutHighlights, ThePartKeptFromAProgramThatStoppedSaysWhatCameOfIt) {
  // Brenx was killed 10 min into the match; the next start adopted that part and recorded the
  // rest from 12 min on. Game zero is estimated from the second part: 568 s into the first.
  struct Case {
    std::vector<Json> events;
    std::string adopted_line;
  };
  const std::string kept = "The part of this match kept when Brenx stopped unexpectedly";
  for (const Case& c : std::vector<Case>{
           {{event("late", "Late", 9, 300'000, 305'000)},
            kept + " holds none of its highlights, so nothing was cut from it."},
           {{event("ace", "Ace", 2, 0, 5000), event("late", "Late", 9, 300'000, 305'000)},
            kept + " gave 1 highlight: Ace."}}) {
    Pending first = test::pending_at((data_ / "clips/raw/a.mp4").string(), kStart, kStart + 10 * kMin);
    first.adopted = true;
    Pending second = test::pending_at((data_ / "clips/raw/b.mp4").string(), kStart + 12 * kMin,
                                      kStart + 40 * kMin);
    test::write_text(first.file, "video");
    test::write_text(second.file, "video");
    s.pendingClips = {first, second};
    highlights[M] = reply(c.events);
    ui.update([](UiInner& i) { i.log.clear(); });
    ASSERT_TRUE(cut());
    const auto lines = logs();
    EXPECT_TRUE(logged(c.adopted_line)) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Nothing could be cut"); }),
              0);
    EXPECT_TRUE(logged("Brenx found 1 highlight: Late."));
    EXPECT_TRUE(s.pendingClips.empty());
  }
}

TEST_F(CutHighlights, AFailedCutKeepsTheRecordingPendingUntilACutRunsThrough) {
  highlights[M] = reply({event("ace", "Ace", 7, 0, 5000)});
  clips->cut_answers.push_back(std::unexpected(Error("ffmpeg could not be run")));
  clips->cut_answers.push_back(std::unexpected(Error("ffmpeg could not be run")));

  ASSERT_TRUE(cut());
  ASSERT_EQ(s.pendingClips.size(), 1u);
  EXPECT_EQ(s.pendingClips[0].cut_attempts, 1u);
  EXPECT_TRUE(logged(
      "Could not cut clips: ffmpeg could not be run. The recording is kept so it can be re-cut."));
  // The pruner is told to spare it.
  EXPECT_EQ(clips->pruned.back(), std::vector<std::filesystem::path>{rec.file});
  EXPECT_TRUE(clips->removed.empty());

  ASSERT_TRUE(cut());
  EXPECT_EQ(s.pendingClips.at(0).cut_attempts, 2u);
  ASSERT_TRUE(cut());
  EXPECT_TRUE(s.pendingClips.empty());
  EXPECT_EQ(clips->written.size(), 1u);
}

TEST_F(CutHighlights, ACutThatKeepsFailingIsTriedThreeTimesAndLoggedOnce) {
  highlights[M] = reply({event("ace", "Ace", 7, 0, 5000)});
  for (int i = 0; i < 5; ++i)
    clips->cut_answers.push_back(std::unexpected(Error("ffmpeg could not be run")));

  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(cut());

  EXPECT_EQ(clips->cuts.size(), 3u);
  EXPECT_EQ(bodies("/api/kelvane/highlights").size(), 3u);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Could not cut clips: ffmpeg could not be run. The recording is kept so "
                        "it can be re-cut.",
                        "Could not cut clips: ffmpeg could not be run. Gave up after 3 tries; the "
                        "recording is left to the usual clean-up.",
                    }));
  // Given up, it is no longer spared by the pruner.
  EXPECT_TRUE(s.pendingClips.empty());
  EXPECT_EQ(clips->pruned.back(), std::vector<std::filesystem::path>{});
}

TEST_F(CutHighlights, RecordingsThatCannotBeCutAreGivenUpAtOnce) {
  // Without a known duration nothing can be placed, now or later.
  highlights[M] = reply({event("ace", "Ace", 7, 0, 5000)});
  highlights[M]["match"].erase("durationMs");
  ASSERT_TRUE(cut());
  EXPECT_TRUE(s.pendingClips.empty());
  EXPECT_EQ(logs(), std::vector<std::string>{
                        "Could not cut clips: the match duration is unknown, so nothing can be "
                        "placed."});
  ASSERT_TRUE(cut());  // nothing left to try: no second request, no second line
  EXPECT_EQ(bodies("/api/kelvane/highlights").size(), 1u);
  EXPECT_EQ(logs().size(), 1u);

  // A recording that is gone leaves the list.
  s.pendingClips = {rec};
  std::filesystem::remove(rec.file);
  highlights[M] = reply({event("ace", "Ace", 7, 0, 5000)});
  ASSERT_TRUE(cut());
  EXPECT_TRUE(s.pendingClips.empty());
  EXPECT_TRUE(logged("Could not cut clips: the recording is gone."));
  EXPECT_TRUE(clips->cuts.empty());
}

TEST_F(CutHighlights, NothingCut) {
  for (std::optional<std::uint64_t> last :
       {std::optional<std::uint64_t>(9'999), std::optional<std::uint64_t>(10'000),
        std::optional<std::uint64_t>()}) {
    s.pendingClips = {rec};
    highlights[M] = reply({event("ace", "Ace", 7, 0, 5000)});
    clips->cut_answers.push_back(std::optional<std::uint64_t>());  // the encoder made nothing
    capture->facts.last_recording_bytes = last;
    ui.update([](UiInner& i) { i.log.clear(); });
    ASSERT_TRUE(cut());
    EXPECT_TRUE(s.pendingClips.empty());
    EXPECT_EQ(logs().back(), last == 9'999u
                                 ? "No clips: the recording was empty, so there was no footage to "
                                   "cut from. This is the recorder failing, not a quiet match."
                                 : "Nothing could be cut — the camera missed those moments. The "
                                   "recording is kept so it can be looked at.");
  }
  EXPECT_TRUE(clips->written.empty());
}

TEST_F(CutHighlights, MatchWithoutHighlightsReleasesTheRecording) {
  // An unreadable list (a fractional score) counts as no highlights at all.
  Json bad = event("ace", "Ace", 7, 0, 5000);
  bad["score"] = 2.5;
  for (const auto& events : {std::vector<Json>{}, std::vector<Json>{bad}}) {
    s.pendingClips = {rec};
    clips->removed.clear();
    highlights[M] = reply(events);
    ASSERT_TRUE(cut());
    EXPECT_TRUE(s.pendingClips.empty());
    EXPECT_TRUE(clips->cuts.empty());
    EXPECT_EQ(
        clips->removed,
        (std::vector<std::pair<std::string, std::string>>{{rec.file, "no highlights in it"}}));
    EXPECT_EQ(logs().back(), "Removed the match recording (1 MB) — no highlights in it.");
  }
  EXPECT_TRUE(logged("Match synced — nothing worth clipping in that one."));
  EXPECT_TRUE(clips->pruned.empty());
}

TEST_F(CutHighlights, EarlyEnds) {
  // Nothing pending: true at once, without asking the service.
  State empty;
  EXPECT_TRUE(cut_match_highlights(ui, empty, M));
  EXPECT_TRUE(brenx.requests().empty());

  // No ffmpeg, or none of its encoders works: false, so the match is tried again.
  capture->has_tools = false;
  EXPECT_FALSE(cut());
  EXPECT_EQ(logs().back(),
            "The match recorded, but clips cannot be cut: ffmpeg was not found. Install it (sudo "
            "apt install ffmpeg) or put ffmpeg beside the app, then RESTART Brenx Kelvane — a "
            "running app keeps the PATH it started with, so a fresh install is invisible to it "
            "until then. Brenx will cut the match by itself once ffmpeg is there.");
  capture->facts.ffmpeg = "/opt/ffmpeg";
  EXPECT_FALSE(cut());
  EXPECT_EQ(logs().back(),
            "The match recorded, but clips cannot be cut: ffmpeg is present (/opt/ffmpeg) and none "
            "of its encoders would run here. Tried: none reported.");
  capture->facts.encoders = {{"libx264", false}, {"h264_nvenc", true}};
  EXPECT_FALSE(cut());
  EXPECT_TRUE(logs().back().ends_with("Tried: libx264 failed, h264_nvenc ok."));
  capture->has_tools = true;

  // The highlights cannot be read: the recording stays for a later pass.
  EXPECT_TRUE(cut());
  EXPECT_EQ(logs().back(), "Could not read highlights for that match: No such match");
  // No readable start time: nothing happens.
  highlights[M] = reply({});
  highlights[M]["match"]["startedAt"] = "yesterday";
  std::size_t lines = logs().size();
  EXPECT_TRUE(cut());
  EXPECT_EQ(logs().size(), lines);
  EXPECT_EQ(s.pendingClips, std::vector<Pending>{rec});
  EXPECT_TRUE(aim->links.empty());
}

TEST_F(CutHighlights, NoRecordingCoversTheMatch) {
  // The match began 11 min before the recording and ended before it began + 60 s.
  auto elsewhere = [&](std::int64_t shift) {
    Json h = reply({event("ace", "Ace", 7, 0, 5000)});
    h["match"]["durationMs"] = kMin;
    s.pendingClips = {test::pending_at(rec.file, kStart + shift, kStart + shift + 40 * kMin)};
    return h;
  };
  highlights[M] = elsewhere(13 * kMin);
  ASSERT_TRUE(cut());
  const std::int64_t match_start = kStart + 2 * kMin;
  EXPECT_EQ(logs().back(),
            fmt::format("That match has highlights, but no recording here covers it (match started "
                        "{}, recordings {}..{}). Nothing to cut from — it was not recorded on "
                        "this PC.",
                        match_start, kStart + 13 * kMin, kStart + 53 * kMin));
  // A day or more away: nothing to say.
  highlights[M] = elsewhere(2 * kMin + 86'400'000);
  std::size_t lines = logs().size();
  ASSERT_TRUE(cut());
  EXPECT_EQ(logs().size(), lines);
  // Without highlights: the sync is reported and the kill feed refiner runs with no clips.
  highlights[M] = elsewhere(13 * kMin);
  highlights[M]["events"] = Json::array();
  ASSERT_TRUE(cut());
  EXPECT_EQ(logs().back(), "Match synced — nothing worth clipping in that one.");
  EXPECT_EQ(clips->refined, std::vector<std::vector<ClipFacts>>{{}});
  EXPECT_EQ(s.pendingClips.size(), 1u);
  EXPECT_TRUE(clips->cuts.empty());
}

}  // namespace
}  // namespace brenx
