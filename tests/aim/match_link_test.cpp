/*
 * Tests how a recording's match link reaches its report, and when a replay attempt is due. A link
 * for a queued recording waits in a file of its own until the report is written and takes it over;
 * with a report already there, the link is merged into it. Replay attempts are settled by a note
 * that records the match, the decoder builds and the aim version used.
 */
#include "aim/store/match_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aim/store/files.hpp"
#include "aim/store/queue.hpp"
#include "aim/store/report.hpp"
#include "kit/temp_dir.hpp"
#include "memory_dir.hpp"
#include "report_sample.hpp"

namespace brenx::aim {
namespace {

using test::read_text;
using test::write_text;

class AimMatchLink : public ::testing::Test {
 protected:
  // The count of failed saves lasts for the whole program run, so without this reset the failures
  // on "game1" would carry over into later tests.
  void TearDown() override { reset_replay_save_failures(); }
  // With the match fields cleared, a match id or game zero read back later must have come from the
  // link.
  AimReport plain() {
    AimReport r = samples::full_report();
    r.match_id.reset();
    r.game_zero_ms.reset();
    r.game_zero_estimated.reset();
    return r;
  }
  // Must stay above data, whose initialiser calls dir.path(): members are initialised in the order
  // they are declared.
  test::TempDir dir;
  fs::path data = dir.path();
  std::string rec = "C:\\rec\\game1.mp4";
};

TEST_F(AimMatchLink, OnlyRecordingsTheStoreKnowsGetALink) {
  // There is neither a queue entry nor a report for this recording, so not even the aim folder may
  // appear.
  save_match_link(data, rec, "m1", 100, false);
  EXPECT_FALSE(fs::exists(match_link_path(data, rec)));
  EXPECT_FALSE(fs::exists(aim_dir(data)));
}

TEST_F(AimMatchLink, QueuedRecordingGetsTheLinkAndTheReportTakesItOver) {
  Job j;
  j.file = rec;
  j.started_at_ms = 1;
  j.stopped_at_ms = 200000;
  j.queued_at_ms = 1;
  ASSERT_TRUE(save_aim_job(data, j));
  save_match_link(data, rec, "m1", 100, true);
  EXPECT_EQ(read_text(match_link_path(data, rec)), R"({"match_id":"m1","game_zero_ms":100,"estimated":true})");
  EXPECT_FALSE(fs::exists(aim_report_path(data, rec)));
  ASSERT_TRUE(write_aim_report(data, rec, plain()));
  auto r = read_aim_report(aim_report_path(data, rec));
  EXPECT_EQ(r->match_id, "m1");
  EXPECT_EQ(r->game_zero_ms, 100);
  EXPECT_EQ(r->game_zero_estimated, true);
}

TEST_F(AimMatchLink, ReportIsRewrittenOnlyWhenIdOrGameZeroChange) {
  ASSERT_TRUE(write_aim_report(data, rec, plain()));
  save_match_link(data, rec, "m1", 100, false);
  auto r = read_aim_report(aim_report_path(data, rec));
  // The estimated flag stays unset in the expected report: a link with estimated false is to add
  // no flag.
  AimReport want = plain();
  want.match_id = "m1";
  want.game_zero_ms = 100;
  EXPECT_EQ(r, want);  // nothing else changed

  // The estimated flag alone rewrites the link but not the report.
  std::string report_before = read_text(aim_report_path(data, rec));
  save_match_link(data, rec, "m1", 100, true);
  EXPECT_EQ(read_text(aim_report_path(data, rec)), report_before);
  EXPECT_EQ(parse_match_note(read_text(match_link_path(data, rec)))->estimated, true);

  // A new id does rewrite the report, and the estimated flag that so far stood in the link alone
  // goes along with it.
  save_match_link(data, rec, "m2", 100, true);
  r = read_aim_report(aim_report_path(data, rec));
  EXPECT_EQ(r->match_id, "m2");
  EXPECT_EQ(r->game_zero_estimated, true);
}

// The sync pass's link and another writer of the report (the replay step, changing only its own
// fields under the report's lock) must never overwrite each other.
TEST_F(AimMatchLink, LinkAndAnotherWriterNeverLoseEachOther) {
  test::TempDir memory = samples::memory_dir_or_temp();
  // Hides the fixture's data, so the files of this test go to the memory folder.
  fs::path data = memory.path();
  AimReport base = plain();
  // With no replay in the base report, finding one after the race shows that the other writer's
  // change survived.
  base.replay.reset();
  for (int round = 0; round < 1000; ++round) {
    // Otherwise the report written next would take over the previous round's id from the old link.
    fs::remove(match_link_path(data, rec));
    ASSERT_TRUE(write_aim_report(data, rec, base));
    // Both threads spin on this flag, so that neither can finish before the other has been
    // started.
    std::atomic<bool> go{false};
    std::string id = "m" + std::to_string(round);
    std::thread link([&] {
      while (!go.load()) {
      }
      save_match_link(data, rec, id, round, false);
    });
    std::thread other([&] {
      while (!go.load()) {
      }
      (void)modify_aim_report(data, rec, [&](AimReport& r) {
        // The round number goes into windows here and into the match id in the other thread, so a
        // value left from an earlier round cannot pass.
        r.replay = ReplayAlignment{"x", 1.5, 0, 0.5, 1, static_cast<std::uint32_t>(round), {}};
        return true;
      });
    });
    go.store(true);
    link.join();
    other.join();
    auto r = read_aim_report(aim_report_path(data, rec));
    ASSERT_TRUE(r) << "round " << round;
    ASSERT_EQ(r->match_id, id) << "round " << round;
    ASSERT_TRUE(r->replay) << "round " << round;
    ASSERT_EQ(r->replay->windows, static_cast<std::uint32_t>(round)) << "round " << round;
  }
}

TEST_F(AimMatchLink, ReplayAttemptIsDueOnlyWhenSomethingChanged) {
  MatchNote link{"m1", 5, false};
  ReplayNote note{"m1", "b1,b2", "refused", "x", 1, 5};
  EXPECT_TRUE(replay_attempt_due(link, std::nullopt, "b1,b2", "g"));
  // Same match, same builds and version 5: the attempt counts as made, and the outcome
  // "unreadable" below does not reopen it. Another build list or match id does.
  EXPECT_FALSE(replay_attempt_due(link, note, "b1,b2", "g"));
  note.outcome = "unreadable";
  EXPECT_FALSE(replay_attempt_due(link, note, "b1,b2", "g"));
  EXPECT_TRUE(replay_attempt_due(link, note, "b1,b2,b3", "g"));
  note.outcome = "applied";
  note.match_id = "m0";
  EXPECT_TRUE(replay_attempt_due(link, note, "b1,b2", "g"));
  // An older note without aim_version reads as version 0, which makes the attempt due although
  // match and builds agree. A note without at_ms is refused.
  auto old = parse_replay_note(R"({"match_id":"m1","decoder_builds":"b1,b2","outcome":"applied","at_ms":1})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->aim_version, 0u);
  EXPECT_EQ(old->detail, std::nullopt);
  EXPECT_TRUE(replay_attempt_due(link, *old, "b1,b2", "g"));
  EXPECT_FALSE(parse_replay_note(R"({"match_id":"m1","decoder_builds":"b","outcome":"applied"})"));
}

TEST_F(AimMatchLink, FailedSaveOfTheAlignedReportWritesNoNote) {
  ASSERT_TRUE(write_aim_report(data, rec, plain()));
  MatchNote link{"m1", 5, false};
  // The last argument, false, reports a failed save. After one or two of them the attempt is still
  // due, as the check at the top of rounds two and three shows; the third uses up the limit.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(replay_attempt_due(link, read_replay_note(replay_note_path(data, "game1")), "b", "game1"));
    finish_replay_attempt("m1", "b", data, "game1", "applied", std::nullopt, false);
    EXPECT_FALSE(fs::exists(replay_note_path(data, "game1")));
  }
  // Three failed saves: no more attempts in this program run.
  EXPECT_FALSE(replay_attempt_due(link, std::nullopt, "b", "game1"));
  // Failures are counted by recording stem, so "other" is not held back by "game1".
  EXPECT_TRUE(replay_attempt_due(link, std::nullopt, "b", "other"));

  finish_replay_attempt("m1", "b", data, "other", "applied", std::nullopt, true);
  auto note = read_replay_note(replay_note_path(data, "other"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->outcome, "applied");
  EXPECT_EQ(note->aim_version, 5u);
  EXPECT_GT(note->at_ms, 0);
  std::string text = read_text(replay_note_path(data, "other"));
  // The time differs from run to run, so the text is compared just up to at_ms.
  EXPECT_EQ(text.rfind(R"({"match_id":"m1","decoder_builds":"b","outcome":"applied","detail":null,"at_ms":)", 0), 0u) << text;
}

}  // namespace
}  // namespace brenx::aim
