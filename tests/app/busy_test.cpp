/*
 * Checks which single reason is given for the app being busy, and the shared state behind it:
 * replaceable core services, a count of clip work and an in-match flag. That state outlives a
 * test, so a test that changes it must put it back.
 */
#include "app/busy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/records.hpp"
#include "app/services.hpp"

namespace brenx {
namespace {

TEST(Busy, EachReasonInItsOrderAndNoneWhenIdle) {
  struct Case {
    bool recording;
    std::optional<std::string> phase;
    bool reading;
    int clip_work;
    std::optional<std::string> reason;
  };
  // Rows with several causes at once fix the order: recording, then match, then reading, then clip
  // work.
  const Case cases[] = {
      {false, std::nullopt, false, 0, std::nullopt},
      {false, "menus", false, 0, std::nullopt},
      {false, "", false, 0, std::nullopt},
      {false, "InGame", false, 0, std::nullopt},  // the phase comparison is exact
      {true, "ingame", true, 1, "a recording is running"},
      {false, "ingame", true, 1, "you are in a match"},
      {false, "pregame", false, 0, "you are in a match"},
      {false, "menus", true, 1, "Film is reading a match"},
      {false, "queue", false, 2, "a clip or video is being made"},
  };
  App app = make_app(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.value_or("none"));
    core_services().recording_in_progress = [&](const Capture& cap) {
      EXPECT_EQ(&cap, app.cap.get());
      return c.recording;
    };
    core_services().reading_job_present = [&] { return c.reading; };
    app.ui->set_game({"valorant", c.phase, std::nullopt, std::nullopt, std::nullopt});
    // Holds one guard per unit of work; they go at the end of the pass, so the next row counts
    // from zero.
    std::vector<ClipWorkGuard> work(c.clip_work);
    EXPECT_EQ(busy_reason(*app.ui, *app.cap), c.reason);
  }
  // The installed lambdas refer to this test's locals and would dangle if called later.
  reset_core_services();
}

TEST(Busy, WithoutLaterSubsystemsNothingRecordsOrReads) {
  reset_core_services();
  App app = make_app(nullptr);
  EXPECT_EQ(busy_reason(*app.ui, *app.cap), std::nullopt);
}

TEST(Busy, ClipWorkIsCountedUntilItsGuardIsGoneHoweverTheWorkEnds) {
  ASSERT_EQ(clip_work_count().load(), 0);
  {
    ClipWorkGuard render;
    // Moving hands over the one count, so it stays 1 instead of rising to 2.
    ClipWorkGuard moved = std::move(render);  // handed to the job's worker
    EXPECT_EQ(clip_work_count().load(), 1);
    // The closure owns its guard, so the count drops when the closure is destroyed, not when the
    // call fails.
    auto failing_job = [g = ClipWorkGuard()]() -> Result<void> { return fail("ffmpeg failed"); };
    EXPECT_EQ(clip_work_count().load(), 2);
    (void)failing_job();
  }
  EXPECT_EQ(clip_work_count().load(), 0);
}

TEST(Busy, TheInMatchFlagIsOffAtStartAndSharedAcrossThreads) {
  EXPECT_FALSE(in_match());
  std::thread([] { set_in_match(true); }).join();
  EXPECT_TRUE(in_match());
  set_in_match(false);
  EXPECT_FALSE(in_match());
}

}  // namespace
}  // namespace brenx
