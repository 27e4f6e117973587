// The session step's region, player and presence against the fake Riot Client and services.
#include "sync/session_step.hpp"

#include "sync/watch_fixture.hpp"

namespace brenx {
namespace {

using test::FakeRiotClient;
using test::PresenceState;
using test::Reply;
using test::WatchTest;

TEST_F(WatchTest, TheRegionComesFromTheLaunchArgumentsElseFromGeoAffinity) {
  opted_in();
  riot.set_affinity("EU");
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(ui->read().shard, "EU");
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/identity").back().json()["shard"], "EU");
  EXPECT_TRUE(services.requests("/pas/").empty());

  // The first session by name has no launch configuration: the geo-affinity service decides,
  // with the Riot tokens.
  riot.set_external_sessions(
      {{"a", Json::object()},
       {"b", {{"launchConfiguration", {{"arguments", {"-ares-deployment=kr"}}}}}}});
  services.set_affinity("latam");
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(ui->read().shard, "latam");
  auto geo = services.requests("/pas/v1/product/valorant");
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0].method, "PUT");
  EXPECT_EQ(geo[0].header("authorization"), "Bearer riot-access-token");
  EXPECT_EQ(geo[0].json(), (Json{{"id_token", "riot-id-token"}}));

  // A reply without the live affinity: the region read last for this player serves.
  services.server().reply("PUT", "/pas/v1/product/valorant", Reply::json({{"affinities", {}}}));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(ui->read().shard, "latam");

  // For a player never read before, it is a failed turn, not a guess.
  riot.set_player({"0b1c2d3e-4b5a-4c6d-8e7f-001122334455", "Bo", "NA1"});
  update_state([](State& s) { s.optedInPuuid = "0b1c2d3e-4b5a-4c6d-8e7f-001122334455"; });
  services.server().reply("PUT", "/pas/v1/product/valorant", Reply::json({{"affinities", {}}}));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Failed);
  EXPECT_TRUE(logged_start("Sync pass failed: working out where this Riot account plays"));
}

TEST_F(WatchTest, AnUnknownRegionIsUsedAsItIsAndMentionedOnce) {
  opted_in();
  riot.set_affinity("");
  watcher.turn();
  watcher.turn();
  EXPECT_EQ(logged("Riot region \"\" is not one Brenx knows, so its servers are being asked for "
                   "under that name. If matches do not sync, this needs a fix in the app."),
            1);
  EXPECT_EQ(ui->read().shard, "");
}

TEST_F(WatchTest, NobodySignedInYetEndsTheMatchForTheRecorder) {
  riot.set_player({riot.player().puuid, "", "EUW"});
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(status(), std::pair(std::optional(UiStatus::Waiting),
                                std::string("Riot Client is up but nobody is signed in yet.")));
  EXPECT_EQ(recorder->watched(), std::vector<std::optional<Presence>>{std::nullopt});
  EXPECT_FALSE(ui->read().ask);
}

TEST_F(WatchTest, AnUnreadablePresenceIsMentionedOnceAndLeagueIsLookedFor) {
  confirmed();
  riot.set_presence_private(Json("not base64 at all"));
  test::FakeLeagueClient league({{"gameMode", "ARAM"}, {"mapNumber", 12}});
  watcher.turn();
  watcher.turn();
  EXPECT_EQ(logged("Your client's status is in a format Brenx does not recognise, so live state "
                   "and auto-clipping are off. This needs a fix in the app."),
            1);
  auto seen = recorder->watched();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->product, "league");
  EXPECT_EQ(seen[0]->phase, "ingame");
}

// A turn of a match whose presence read failed goes on with the presence it last had: the
// recording step and the capture health check see the match, and no score mark is noted from a
// turn that read nothing. The League of Legends port is not asked.
TEST_F(WatchTest, AFailedPresenceReadInAMatchKeepsTheLastPresence) {
  confirmed();
  update_state([](State& s) { s.autoClip = true; });
  test::FakeLeagueClient league({{"gameMode", "ARAM"}, {"mapNumber", 12}});
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 3, 2));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  auto in_match = recorder->watched();
  ASSERT_EQ(in_match.size(), 1u);
  ASSERT_TRUE(in_match[0]);
  recorder->clear();

  riot.spoil_step_presence(test::PresenceFault::Status500);
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  EXPECT_EQ(recorder->watched(), in_match);
  EXPECT_EQ(recorder->marks(), std::vector<std::optional<Presence>>{std::nullopt});
  EXPECT_EQ(recorder->actions(), std::vector<std::string>{"start ingame"});
  EXPECT_TRUE(league.server().requests().empty());
}

TEST_F(WatchTest, TheAutoClipKickEndsTheIdleWaitUntilTheNextRecordingStep) {
  confirmed();
  recorder->on_running = [] { auto_clip_kick() = true; };  // switched on as the turn ends
  auto before = clock.mono_ms();
  watcher.turn();
  EXPECT_EQ(clock.mono_ms(), before);
  recorder->on_running = nullptr;
  watcher.turn();
  EXPECT_FALSE(auto_clip_kick().load());
  EXPECT_EQ(clock.mono_ms() - before, 15000);
}

TEST_F(WatchTest, TheClientOpenWithoutTheGameIsATurnWithoutAPresence) {
  riot.game_not_started();
  opted_in();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  // No launch arguments name the region: the geo-affinity service does, with the Riot tokens.
  EXPECT_EQ(services.requests("/pas/").size(), 1u);
  ASSERT_EQ(brenx.requests("POST", "/api/kelvane/identity").size(), 1u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/identity")[0].json()["shard"], "eu");
  EXPECT_EQ(recorder->watched(), std::vector<std::optional<Presence>>{std::nullopt});
  ctx->round->wait_idle();  // the round found nothing to do and put its status away
  EXPECT_EQ(status().first, UiStatus::Connected);

  riot.game_started("eu");
  recorder->clear();
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
  ASSERT_EQ(recorder->watched().size(), 1u);
  ASSERT_TRUE(recorder->watched()[0]);
  EXPECT_EQ(recorder->watched()[0]->phase, "menus");
}

}  // namespace
}  // namespace brenx
