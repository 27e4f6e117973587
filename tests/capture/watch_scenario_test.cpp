// A match through the watcher loop itself: the fake Riot Client scripted from the menus through
// pre-game and in-game (the score changing) back to the menus, the real recorder on a scripted
// capture platform, and the fake service receiving the reports.
#include <gtest/gtest.h>

#include <thread>

#include "capture/match_recorder.hpp"
#include "capture/recorder.hpp"
#include "capture/scripted_platform.hpp"
#include "sync/watch_fixture.hpp"

namespace brenx::test {
namespace {

class WatchScenarioTest : public WatchTest {
 protected:
  WatchScenarioTest() {
    brenx.on("POST", "/api/kelvane/presence", [](const Received&) {
      return Reply::json({{"ok", true}});
    });
    brenx.on("POST", "/api/kelvane/recording-report", [](const Received&) {
      return Reply::json({{"ok", true}});
    });
    scripted.platform->window = WindowRef{5, 0};
    ui->auto_sync = false;  // no sync round beside the turns
    update_state([](State& s) { s.autoClip = true; });
  }
  ~WatchScenarioTest() override {
    my_ctx->round->wait_idle();
    (void)stop_recording(*cap);
  }
  void wait_frames(std::uint64_t n) {
    auto rec = capture_state(*cap).active_recording.get();
    ASSERT_TRUE(rec);
    for (int i = 0; i < 400 && rec->shared->frame_count.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ScriptedCapture scripted;
  std::shared_ptr<Capture> cap = capture_without_ffmpeg();
  std::shared_ptr<CaptureMatchRecorder> real = std::make_shared<CaptureMatchRecorder>(ui, cap);
  std::shared_ptr<WatcherContext> my_ctx = std::make_shared<WatcherContext>(ui, cap, real);
  Watcher loop{my_ctx};
};

TEST_F(WatchScenarioTest, AMatchIsRecordedFromPregameToTheMenusAndReported) {
  opted_in();
  loop.start();
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  ASSERT_TRUE(loop.session().confirmed);
  EXPECT_FALSE(real->recording_running());

  riot.set_presence(PresenceState::pregame("/Game/Maps/Ascent/Ascent"));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  ASSERT_TRUE(real->recording_running());
  EXPECT_EQ(logged("Match started — recording (no audio; switch it on in Clips)."), 1);
  EXPECT_EQ(logged("In a match on Ascent."), 1);

  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 0, 0));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 0));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 1));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  wait_frames(60);
  EXPECT_TRUE(real->recording_running());  // the health check found it well

  riot.set_presence(PresenceState::menus());
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_FALSE(real->recording_running());
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  // The score at the first poll is dropped; the two changes remain.
  ASSERT_EQ(s.pendingClips[0].marks.size(), 2u);
  EXPECT_EQ(s.pendingClips[0].marks[0].rounds, 1);
  EXPECT_EQ(s.pendingClips[0].marks[1].rounds, 2);

  auto reports = brenx.requests("POST", "/api/kelvane/recording-report");
  ASSERT_EQ(reports.size(), 1u);
  Json r = reports[0].json();
  EXPECT_EQ(r["started"], true);
  EXPECT_EQ(r["reason"], nullptr);
  EXPECT_EQ(r["encoder"], "mf-hevc");
  EXPECT_EQ(r["queue"], "competitive");
  std::vector<std::string> states;
  for (const auto& p : brenx.requests("POST", "/api/kelvane/presence"))
    states.push_back(p.json()["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"menus", "pregame", "ingame", "menus"}));
}


TEST_F(WatchScenarioTest, NothingIsSentOrRecordedBeforeThePlayerAgrees) {
  // A new player in a match: the opt-in question waits on screen while turns go on.
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 0));
  loop.start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    EXPECT_EQ(ui->read().ask, "optin");
    EXPECT_FALSE(real->recording_running());
  }
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/presence").empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/recording-report").empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());
  EXPECT_FALSE(ui->read().game.game);
  EXPECT_TRUE(load_state().pendingClips.empty());

  // Yes: from this turn on the match is recorded and the presence reported.
  ui->clear_ask();
  ui->opt_in_answer.publish(true);
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(real->recording_running());
  ASSERT_EQ(brenx.requests("POST", "/api/kelvane/presence").size(), 1u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/presence")[0].json()["state"], "ingame");
  EXPECT_EQ(logged("This match is already under way — recording (no audio; switch it on in "
                   "Clips) from now. Moments before this can't be clipped."),
            1);
}

}  // namespace
}  // namespace brenx::test
