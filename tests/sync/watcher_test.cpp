// The watcher loop, turn by turn, on the fake clock against the fake Riot Client, Riot's fake
// services and the fake service.
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/session.hpp"
#include "common/files.hpp"
#include "kit/temp_dir.hpp"
#include "sync/sync_fixture.hpp"
#include "sync/watch_fixture.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;
using test::PresenceState;
using test::Received;
using test::Reply;
using test::WatchTest;

constexpr std::string_view kNotRunning = "Riot Client is not running. Waiting.";
constexpr std::string_view kLeftBehind =
    "The Riot Client isn't running (it left its lockfile behind when it closed). Waiting for it "
    "to start.";
constexpr std::string_view kWaiting = "Start the Riot Client and VALORANT whenever you like.";

TEST_F(WatchTest, TheGateWaitsForASessionAndLogsEachReasonOnce) {
  ASSERT_TRUE(delete_session());
  std::promise<bool> found;
  std::jthread gate([&](std::stop_token stop) { found.set_value(watcher.wait_for_session(stop)); });
  auto turns = [&] { return clock.sleeps().size(); };
  auto wait_turns = [&](std::size_t n) {
    for (auto start = turns(); turns() < start + n;) std::this_thread::yield();
  };

  wait_turns(3);  // no session file at all: nothing to say
  EXPECT_FALSE(logged_start("Waiting for a sign-in"));
  // Written whole, so that the gate never reads half a file.
  ASSERT_TRUE(write_file_atomic(session_path(), "dpapi1:bm90IGEgc2VhbGVkIHNlc3Npb24="));
  wait_turns(5);
  auto lines = log();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.starts_with("Waiting for a sign-in: "); }),
            1);
  sign_in_as("access-1");
  EXPECT_TRUE(found.get_future().get());
  for (auto s : clock.sleeps()) EXPECT_EQ(s, 1000);
}

TEST_F(WatchTest, TheStartFillsTheAccountFromTheServiceThenFromTheSettings) {
  update_state([](State& s) {
    s.lastAgent = "agent-7";
    s.lastStored = 99;  // the service's answer wins
    s.lastSyncAt = 1'700'000'000;
    s.autoSync = false;
  });
  auto clips = std::make_shared<test::FakeClips>();
  clips->sweep_frees = 5 * 1048576 + 7;
  sync_services().clips = clips;
  watcher.start();
  reset_sync_services();
  EXPECT_EQ(clips->sweeps, 1);
  EXPECT_EQ(clips->swept.filename(), "clips");

  auto l = log();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "Session found; starting the loop.");
  EXPECT_EQ(l[1], "Removed 5 MB of game audio whose recordings were already gone.");
  EXPECT_EQ(l[2], "Watching for the Riot Client.");
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Waiting), std::string(kWaiting)));
  auto in = ui->read();
  EXPECT_EQ(in.stored, 3);
  EXPECT_EQ(in.agent, "agent-7");
  EXPECT_EQ(in.last_sync, 1'700'000'000);
  EXPECT_FALSE(ui->auto_sync.load());
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/status").size(), 1u);
}

TEST_F(WatchTest, WithoutAClientTheLoopWaitsFifteenSecondsWholeAndLogsEveryFiveMinutes) {
  riot.remove_lockfile();
  ui->sync_requested = true;  // consumed, but it cannot shorten this wait
  ASSERT_EQ(watcher.turn(), TurnOutcome::NoClient);
  EXPECT_FALSE(ui->sync_requested.load());
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{15000});
  EXPECT_EQ(recorder->watched(), std::vector<std::optional<Presence>>{std::nullopt});
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Waiting), std::string(kWaiting)));

  for (int i = 1; i <= 20; ++i) watcher.turn();  // 300 s later: not yet "more than 300 s"
  EXPECT_EQ(logged(kNotRunning), 1);
  watcher.turn();
  EXPECT_EQ(logged(kNotRunning), 2);
  EXPECT_EQ(logged(kLeftBehind), 0);
}

TEST_F(WatchTest, ALockfileLeftBehindLogsBothLinesOnce) {
  riot.stop();
  ASSERT_EQ(watcher.turn(), TurnOutcome::NoClient);
  ASSERT_EQ(watcher.turn(), TurnOutcome::NoClient);
  EXPECT_EQ(logged(kLeftBehind), 1);
  EXPECT_EQ(logged(kNotRunning), 1);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{15000, 15000}));
  EXPECT_TRUE(riot.server().requests().empty());
}

TEST_F(WatchTest, FailedTurnsBackOffFifteenThirtySixtyAndASuccessResets) {
  opted_in();
  ui->auto_sync = false;  // no round to show "syncing" afterwards
  // No affinity in the launch arguments and none from the geo-affinity service: no turn may
  // guess a region and post it.
  riot.set_external_sessions(Json::object());
  services.refuse("/pas/v1/product/valorant", 503, 3);
  clock.set_nanos(123'456'500);  // jitter factor 1.0

  for (std::int64_t secs : {15, 30, 60}) {
    clock.clear_sleeps();
    ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
    EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{secs * 1000});
    EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Problem),
                                  fmt::format("Sync hit a problem. Brenx will retry automatically "
                                              "in {} s.",
                                              secs)));
    EXPECT_EQ(
        logged(fmt::format(
            "Sync pass failed: working out where this Riot account plays (retrying in {}s)", secs)),
        1);
  }
  EXPECT_EQ(watcher.consecutive_failures(), 3u);
  // A remote failure is no reason to end a match: the recording step was not told otherwise.
  EXPECT_TRUE(recorder->watched().empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());

  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);  // the geo-affinity service answers again
  EXPECT_EQ(watcher.consecutive_failures(), 0u);
  EXPECT_EQ(status().first, UiStatus::Connected);
  ASSERT_EQ(brenx.requests("POST", "/api/kelvane/identity").size(), 1u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/identity")[0].json()["shard"], "eu");
}

TEST_F(WatchTest, SyncNowEndsTheBackOffWaitAndIsSeenAtTheNextTurn) {
  opted_in();
  riot.set_external_sessions(Json::object());
  std::atomic<bool> pressed{false};
  services.server().on("PUT", "/pas/v1/product/valorant", [&](const Received&) {
    if (!pressed.exchange(true)) ui->sync_requested = true;  // pressed while the turn runs
    return Reply::json({{"httpStatus", 429}}, 429);
  });
  auto before = clock.mono_ms();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_EQ(clock.mono_ms(), before);
  EXPECT_EQ(status().second.substr(0, 35), "Riot is asking Brenx to slow down. ");
  EXPECT_TRUE(ui->sync_requested.load());
  watcher.turn();
  EXPECT_FALSE(ui->sync_requested.load());
}

TEST_F(WatchTest, AnExpiredSessionShowsTheErrorStatusAndStillBacksOff) {
  opted_in();
  brenx.on("POST", "/api/kelvane/identity", [](const Received&) {
    return Reply::json({{"error", "token expired"}}, 401);
  });
  brenx.on("POST", "/api/kelvane/auth/refresh", [](const Received&) {
    return Reply::json({{"error", "refresh expired"}}, 401);
  });
  clock.set_nanos(0);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Error),
                                std::string("Your Brenx session has expired. Sign out and sign in "
                                            "again.")));
  EXPECT_EQ(logged("Sync pass failed: confirming the Riot account at /api/kelvane/identity "
                   "(retrying in 12s)"),
            1);
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{12000});
  // Not a refusal: the next turn posts the identity again.
  EXPECT_FALSE(watcher.session().refused_puuid);
  auto posts = brenx.requests("POST", "/api/kelvane/identity").size();
  watcher.turn();
  EXPECT_GT(brenx.requests("POST", "/api/kelvane/identity").size(), posts);
}

TEST_F(WatchTest, OnlyAnExplicitRefusalBlocksThePlayer) {
  struct Case {
    int status;
    bool refused;
  };
  for (auto [code, refused] : {Case{403, true}, Case{404, true}, Case{409, true}, Case{408, false},
                               Case{429, false}, Case{500, false}, Case{503, false}}) {
    SCOPED_TRACE(code);
    ctx->round->wait_idle();
    brenx.on("POST", "/api/kelvane/identity", [code](const Received&) {
      return Reply::json({{"error", "This Riot account belongs to someone else"}}, code);
    });
    opted_in();
    Watcher w(ctx);
    w.start();
    recorder->clear();
    EXPECT_EQ(w.turn(), refused ? TurnOutcome::Succeeded : TurnOutcome::Failed);
    EXPECT_EQ(w.session().refused_puuid.has_value(), refused);
    if (refused) {
      EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Blocked),
                                    std::string("You are playing on Ace#EUW, which is not the Riot "
                                                "account this Brenx account is linked to. This "
                                                "Riot account belongs to someone else")));
      // The refused player gets only the recording step, without a presence, and no new post.
      auto posts = brenx.requests("POST", "/api/kelvane/identity").size();
      recorder->clear();
      EXPECT_EQ(w.turn(), TurnOutcome::Succeeded);
      EXPECT_EQ(brenx.requests("POST", "/api/kelvane/identity").size(), posts);
      EXPECT_EQ(recorder->watched(), std::vector<std::optional<Presence>>{std::nullopt});
    } else {
      EXPECT_EQ(status().first, UiStatus::Problem);
      EXPECT_TRUE(status().second.starts_with("Can't reach Brenx right now.")) << status().second;
    }
  }
}

TEST_F(WatchTest, AStepThatThrowsIsAFailedTurnAndTheLoopGoesOn) {
  recorder->on_watch = [] { throw std::runtime_error("boom"); };
  riot.set_player({riot.player().puuid, "", ""});  // straight to the recording step
  clock.set_nanos(0);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_EQ(logged("Sync pass failed: the session step failed: boom (retrying in 12s)"), 1);
  recorder->on_watch = nullptr;
  EXPECT_EQ(watcher.turn(), TurnOutcome::Succeeded);
}

TEST_F(WatchTest, OnlyTheLoopbackClientGoesUnreachable) {
  opted_in();
  // The service cannot be reached: a failed turn, not the Riot Client gone.
  std::string site = config().site_url;
  config().site_url = "https://brenx.gg:" + std::to_string(test::closed_port());
  sign_in_as("access-1");
  EXPECT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_TRUE(recorder->watched().empty());
  EXPECT_TRUE(status().second.starts_with("Can't reach Brenx right now.")) << status().second;
  config().site_url = site;
  sign_in_as("access-1");
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ASSERT_TRUE(watcher.session().confirmed);

  // The Riot Client stops answering in the middle of a turn: the match is over for the
  // recorder, no back-off, and the identity is confirmed again later.
  config().riot_local_timeout_ms = 200;
  riot.server().reply("GET", "/chat/v1/session", Reply::json(Json::object()).after(5s));
  clock.clear_sleeps();
  recorder->clear();
  EXPECT_EQ(watcher.turn(), TurnOutcome::Unreachable);
  EXPECT_FALSE(watcher.session().confirmed);
  EXPECT_EQ(recorder->watched(), std::vector<std::optional<Presence>>{std::nullopt});
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Waiting), std::string(kWaiting)));
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{15000});
  EXPECT_EQ(watcher.consecutive_failures(), 0u);
}

TEST_F(WatchTest, WhileRecordingTheScoreIsPolledForFourSeconds) {
  confirmed();
  recorder->set_running(true);
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 3, 2));
  auto before = clock.mono_ms();
  ui->sync_requested = true;  // does not end the polling window
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(clock.mono_ms() - before, 4000);
  auto marks = recorder->marks();
  ASSERT_EQ(marks.size(), 5u);  // the step's own, then four polls
  EXPECT_EQ(marks.back()->rounds, 5);
}

TEST_F(WatchTest, OptInYesConfirmsTheIdentityWithoutHoldingUpTheTurns) {
  riot.set_presence(PresenceState::pregame("/Game/Maps/Ascent/Ascent"));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  auto in = ui->read();
  EXPECT_EQ(in.ask, "optin");
  EXPECT_EQ(in.ask_meta, "Ace#EUW");
  // The question is on screen and the turn ended without waiting for it; the player is not
  // recorded or reported before the answer.
  EXPECT_TRUE(recorder->watched().empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);  // still unanswered: not asked twice
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());
  EXPECT_TRUE(recorder->watched().empty());

  ui->clear_ask();
  ui->opt_in_answer.publish(true);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ASSERT_EQ(recorder->watched().size(), 1u);
  EXPECT_EQ(recorder->watched()[0]->phase, "pregame");
  EXPECT_EQ(load_state().optedInPuuid, me());
  EXPECT_EQ(load_state().boundPuuid, me());
  auto posts = brenx.requests("POST", "/api/kelvane/identity");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json(), (Json{{"puuid", me()},
                                   {"gameName", "Ace"},
                                   {"tagLine", "EUW"},
                                   {"shard", "eu"},
                                   {"dataOptIn", true}}));
  EXPECT_EQ(logged("Riot account Ace#EUW confirmed."), 1);
  EXPECT_EQ(ui->read().riot_id, "Ace#EUW");
  EXPECT_EQ(ui->read().shard, "eu");
}

TEST_F(WatchTest, OptInNoIsRememberedUntilSyncNow) {
  // In a match all along: a player who declined is never recorded.
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 1));
  // The answer arrives while the turn goes on (the step asks whether a recording of an earlier
  // player runs): the wait after the turn ends at once.
  recorder->on_running = [&] {
    ui->clear_ask();
    ui->opt_in_answer.publish(false);
  };
  auto before = clock.mono_ms();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(clock.mono_ms(), before);
  recorder->on_running = nullptr;

  const std::pair<std::optional<UiStatus>, std::string> blocked{
      UiStatus::Blocked,
      "Not opted in, so nothing is being synced. Use Sync now to be asked again."};
  for (int i = 0; i < 3; ++i) {
    recorder->clear();
    ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
    EXPECT_EQ(status(), blocked);
    EXPECT_FALSE(ui->read().ask);
    EXPECT_TRUE(recorder->watched().empty());
  }
  EXPECT_FALSE(load_state().optedInPuuid);
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());

  ui->sync_requested = true;
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(ui->read().ask, "optin");
}

TEST_F(WatchTest, SyncNowAfterNotNowAsksAgainEvenWhenBothReachTheSameTurn) {
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ASSERT_EQ(ui->read().ask, "optin");
  // "Not now", then "Sync now", both before the next turn looks (a slow turn was still running).
  ui->clear_ask();
  ui->opt_in_answer.publish(false);
  ui->sync_requested = true;
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(ui->read().ask, "optin");
  EXPECT_NE(status().first, UiStatus::Blocked);

  // The new question's "Not now" alone is remembered.
  ui->clear_ask();
  ui->opt_in_answer.publish(false);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
    EXPECT_FALSE(ui->read().ask);
    EXPECT_EQ(status().first, UiStatus::Blocked);
  }
  EXPECT_FALSE(load_state().optedInPuuid);
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());
}

TEST_F(WatchTest, AMatchThatStartsDuringALongRoundIsSeenOnTheNextTurn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> rounds{0};
  set_full_round([&](const FullRoundInputs& in) -> Result<void> {
    EXPECT_EQ(in.identity.puuid, me());
    EXPECT_EQ(in.shard.shard, "eu");
    EXPECT_EQ(in.tokens.access_token, "riot-access-token");
    if (++rounds == 1) {
      released.wait();
      return fail("the service's match check failed");
    }
    return {};
  });
  opted_in();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);  // the round is under way beside the turns
  EXPECT_EQ(status(),
            std::pair(std::optional(UiStatus::Syncing), std::string("Syncing your matches.")));

  riot.set_presence(PresenceState::pregame("/Game/Maps/Ascent/Ascent"));
  ui->sync_requested = true;  // asked again while the round runs
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ASSERT_FALSE(recorder->watched().empty());
  EXPECT_EQ(recorder->watched().back()->phase, "pregame");
  EXPECT_EQ(rounds.load(), 1);  // one round at a time
  EXPECT_EQ(status().first, UiStatus::Syncing);

  auto status_calls = brenx.requests("POST", "/api/kelvane/status").size();
  release.set_value();
  ctx->round->wait_idle();
  // The account status is read again after the round.
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/status").size(), status_calls + 1);
  // Its failure fails the next turn; the request made during the round then starts another.
  ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_TRUE(logged_start("Sync pass failed: the service's match check failed (retrying in "));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 2);
}

TEST_F(WatchTest, RoundsFollowAutoSyncAndTheFiveMinuteSpacing) {
  std::atomic<int> rounds{0};
  set_full_round([&](const FullRoundInputs&) -> Result<void> {
    ++rounds;
    return {};
  });
  ui->auto_sync = false;
  confirmed();
  ASSERT_EQ(rounds.load(), 0);
  ui->auto_sync = true;
  watcher.turn();
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 1);
  for (int i = 0; i < 19; ++i) watcher.turn();  // up to 285 s later: not yet due
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 1);
  watcher.turn();
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 2);
}

TEST_F(WatchTest, ForAConfirmedPlayerNothingRemoteComesBeforeTheRecordingStep) {
  ui->auto_sync = false;  // no round beside the turns: every remote call below is the turn's
  confirmed();
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 1));
  // The region cannot be read again, and the game-loop service answers slowly.
  riot.set_external_sessions(Json::object());
  services.refuse("/pas/v1/product/valorant", 503, 100);
  services.server().on("GET", "/core-game/v1/players/*", [](const Received&) {
    return Reply::json({{"httpStatus", 404}}, 404).after(100ms);
  });
  services.server().on("GET", "/pregame/v1/players/*", [](const Received&) {
    return Reply::json({{"httpStatus", 404}}, 404).after(100ms);
  });
  auto remote_calls = [&] { return services.requests().size() + brenx.requests().size(); };
  std::vector<std::size_t> remote_at_step;
  recorder->on_watch = [&] { remote_at_step.push_back(remote_calls()); };

  for (int turn = 0; turn < 8; ++turn) {
    std::size_t remote_before = remote_calls();
    auto before = clock.mono_ms();
    ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
    // The recording step ran, with the match's presence, before this turn's remote calls.
    ASSERT_EQ(recorder->watched().size(), static_cast<std::size_t>(turn + 1));
    EXPECT_EQ(recorder->watched().back()->phase, "ingame");
    EXPECT_EQ(remote_at_step.back(), remote_before);
    EXPECT_GT(remote_calls(), remote_before);
    // The region read before serves, so no turn fails or backs off: the usual 15 s apart.
    EXPECT_EQ(clock.mono_ms() - before, 15'000);
  }
  EXPECT_EQ(watcher.consecutive_failures(), 0u);
  EXPECT_EQ(ui->read().shard, "eu");
}

TEST_F(WatchTest, AFailedIdentityPostIsTriedAgainAtThePromisedTimeWhileRecordingGoesOn) {
  confirmed();
  ui->auto_sync = false;
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 1));
  // The Riot Client misses a turn: the identity is to be confirmed again.
  config().riot_local_timeout_ms = 200;
  riot.server().reply("GET", "/chat/v1/session", Reply::json(Json::object()).after(1s));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Unreachable);
  ASSERT_FALSE(watcher.session().confirmed);
  brenx.on("POST", "/api/kelvane/identity", [](const Received&) {
    return Reply::json({{"error", "down for maintenance"}}, 503);
  });
  auto posts = [&] { return brenx.requests("POST", "/api/kelvane/identity").size(); };
  const std::size_t posted = posts();
  clock.set_nanos(0);  // jitter factor 0.8: 12 s, then 24 s
  recorder->clear();

  auto turn_at = [&](TurnOutcome want, std::int64_t waited_ms) {
    auto before = clock.mono_ms();
    EXPECT_EQ(watcher.turn(), want);
    EXPECT_EQ(clock.mono_ms() - before, waited_ms);
  };
  turn_at(TurnOutcome::Failed, 12'000);  // the wait ends when the retry is due
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Problem),
                                std::string("Can't reach Brenx right now. Brenx will retry "
                                            "automatically in 12 s.")));
  EXPECT_EQ(posts(), posted + 1);
  turn_at(TurnOutcome::Failed, 15'000);  // 24 s to go: an ordinary wait first
  EXPECT_EQ(posts(), posted + 2);
  turn_at(TurnOutcome::Succeeded, 9'000);  // only the recording step; then the promised time
  EXPECT_EQ(posts(), posted + 2);
  EXPECT_EQ(status().first, UiStatus::Problem);

  brenx.on("POST", "/api/kelvane/identity", [](const Received&) {
    return Reply::json({{"ok", true}});
  });
  turn_at(TurnOutcome::Succeeded, 15'000);
  EXPECT_EQ(posts(), posted + 3);
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Connected),
                                std::string("Watching for new matches.")));
  // Every turn ran the recording step with the match's presence.
  auto seen = recorder->watched();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& p : seen) EXPECT_EQ(p->phase, "ingame");
}

TEST_F(WatchTest, AFailedRoundIsReportedAtOnceAndTriedAgainAtThePromisedTime) {
  std::atomic<int> rounds{0};
  set_full_round([&](const FullRoundInputs&) -> Result<void> {
    if (++rounds == 1) return fail("https://brenx.gg/api/kelvane/sync/check: 503");
    return {};
  });
  ui->auto_sync = false;
  confirmed();
  ui->auto_sync = true;
  // The round ends before the turn's wait begins; its failure ends the wait.
  recorder->on_running = [&] { ctx->round->wait_idle(); };
  clock.set_nanos(0);
  auto before = clock.mono_ms();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(clock.mono_ms(), before);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Problem),
                                std::string("Can't reach Brenx right now. Brenx will retry "
                                            "automatically in 12 s.")));
  EXPECT_EQ(clock.mono_ms() - before, 12'000);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 2);
  // The round that went well put its own "syncing" away.
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Connected),
                                std::string("Watching for new matches.")));
}

TEST_F(WatchTest, SyncNowWithAutoSyncOffIsKeptUntilARoundStarts) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> rounds{0};
  set_full_round([&](const FullRoundInputs&) -> Result<void> {
    if (++rounds == 1) released.wait();
    return {};
  });
  ui->auto_sync = false;

  // Pressed while the opt-in question waits: the round follows the "yes".
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ASSERT_EQ(ui->read().ask, "optin");
  ui->sync_requested = true;
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ui->clear_ask();
  ui->opt_in_answer.publish(true);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(watcher.session().confirmed);
  EXPECT_TRUE(ctx->round->running());

  // Pressed while that round runs: another round once it has ended.
  ui->sync_requested = true;
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(rounds.load(), 1);
  release.set_value();
  ctx->round->wait_idle();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 2);
  // Then no more without a request.
  for (int i = 0; i < 25; ++i) watcher.turn();
  ctx->round->wait_idle();
  EXPECT_EQ(rounds.load(), 2);
}

TEST_F(WatchTest, ATornSessionFileLogsNoPartOfIt) {
  ASSERT_TRUE(delete_session());
  // An old-style session in the clear, cut off in the middle of its refresh token.
  ASSERT_TRUE(write_file_atomic(session_path(),
                                R"({"access_token":"at_Q7vP2","refresh_token":"rt_Zk9mW4x)"));
  std::promise<bool> found;
  std::jthread gate([&](std::stop_token stop) { found.set_value(watcher.wait_for_session(stop)); });
  while (clock.sleeps().size() < 2) std::this_thread::yield();
  gate.request_stop();
  gate.join();
  auto lines = log();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.starts_with("Waiting for a sign-in: "); }),
            1);
  auto on_disk = read_file(data_dir() / "kelvane.log").value_or("");
  for (std::string_view secret : {"rt_", "Zk9", "at_", "Q7v"}) {
    for (const auto& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_EQ(on_disk.find(secret), std::string::npos) << on_disk;
  }
}

}  // namespace
}  // namespace brenx
