// The lobby roster as the session step publishes it, against Riot's fake services and the fake
// service.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>

#include "sync/watch_fixture.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;
using test::PresenceState;
using test::Received;
using test::Reply;

// Puts a lobby of ten players on the fake game services and follows it to the roster in the UI
// state, either through a whole turn of the watcher or by calling read_lobby directly with a
// chosen phase. The tests then compare the published rows, the requests that reached the fake
// servers and the log lines. Much of this is about what is not asked again: the phase already
// handled is remembered in the context, so repeated reads of one phase must not repeat the
// requests.
const std::string kMatch = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
const std::string kAct = "a1b2c3d4-0000-4000-8000-00000000act1";

// Padded to two digits so that the last group keeps its twelve characters; this holds for 0 to 99.
std::string puuid_of(int i) { return fmt::format("00000000-0000-4000-8000-0000000000{:02}", i); }

// Every test starts with the player already in a core-game match. Player 0 is the local player,
// the first five are Blue and the rest Red, and player 3 is the one in streamer mode. None carries
// a rank in the match record, so ranks have to come from somewhere else.
class LobbyTest : public test::WatchTest {
 protected:
  LobbyTest() {
    players = Json::array();
    for (int i = 0; i < 10; ++i) {
      std::string p = i == 0 ? me() : puuid_of(i);
      players.push_back({{"Subject", p},
                         {"TeamID", i < 5 ? "Blue" : "Red"},
                         {"CharacterID", fmt::format("agent-{}", i)},
                         {"PlayerIdentity", {{"Incognito", i == 3}}}});
      services.set_name(p, fmt::format("Player{}", i), "TAG");
    }
    services.set_coregame(me(), kMatch,
                          {{"MatchID", kMatch},
                           {"MapID", "/Game/Maps/Bind/Bind"},
                           {"MatchmakingData", {{"QueueID", "competitive"}}},
                           {"Players", players}});
  }

  // Counts the MMR lookups in flight: each waits briefly for company so that the cap shows.
  void count_mmr_lookups() {
    services.server().on("GET", "/mmr/v1/players/*", [this](const Received& r) {
      std::unique_lock l(mu);
      ++in_flight;
      ++lookups;
      max_in_flight = std::max(max_in_flight, in_flight);
      cv.notify_all();
      // Waiting gives up the lock, so other lookups can enter and be counted. The time limit is
      // needed for the last lookups: with fewer than four left, the condition would not come true
      // again and they would hang.
      cv.wait_for(l, 200ms, [&] { return in_flight >= 4; });
      --in_flight;
      std::string puuid = r.path.substr(std::string("/mmr/v1/players/").size());
      // Player 7 gets tier 0 to show that it is published as a rank. The others get 10 to 19, so a
      // 0 cannot appear in another row by chance.
      int tier = puuid == puuid_of(7) ? 0 : 10 + static_cast<int>(lookups % 10);
      return Reply::json(
          {{"LatestCompetitiveUpdate",
            {{"SeasonID", kAct}, {"TierAfterUpdate", tier}, {"RankedRatingAfterUpdate", 50}}}});
    });
  }

  // Skips the watcher's turn, so the phase is whatever the test says and need not match what the
  // fake client reports.
  void read(const std::string& phase) {
    Presence p{"valorant", phase, "/Game/Maps/Bind/Bind", "competitive", 0};
    read_lobby(*ctx, {"riot-access-token", "riot-entitlements-token"}, shard_info_for("eu"), me(),
               p);
  }

  Json players;
  std::mutex mu;
  std::condition_variable cv;
  // Changed by the server's handler with mu held, since several lookups run it at once.
  int in_flight = 0, max_in_flight = 0, lookups = 0;
};

TEST_F(LobbyTest, ATurnInGamePublishesTheRosterWithRanksFourLookupsAtATime) {
  count_mmr_lookups();
  services.set_name_style(test::NameStyle::Camel);
  // The service offers a name for player 3, who is hidden, and a tier for player 4. Neither may
  // reach the rows: the name would expose a streamer, and the MMR record goes before the service's
  // tier.
  brenx.on("POST", "/api/kelvane/roster", [&](const Received&) {
    return Reply::json({{"you", {{"username", "ana"}}},
                        {"players",
                         {{{"puuid", puuid_of(3)}, {"known", true}, {"riotId", "Famous#TTV"}},
                          {{"puuid", puuid_of(4)}, {"known", true}, {"rank", {{"tier", 9}}}}}}});
  });
  confirmed();
  riot.set_presence(PresenceState::ingame("/Game/Maps/Bind/Bind", 1, 0));
  ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);

  EXPECT_EQ(lookups, 10);
  EXPECT_EQ(max_in_flight, 4);
  auto roster = ui->read().roster;
  ASSERT_TRUE(roster);
  EXPECT_EQ((*roster)["map"], "/Game/Maps/Bind/Bind");
  EXPECT_EQ((*roster)["mode"], "competitive");
  EXPECT_EQ((*roster)["you"]["username"], "ana");
  const auto& rows = (*roster)["players"];
  ASSERT_EQ(rows.size(), 10u);
  // The rows are in the order of the match record, so row i belongs to player i.
  for (const auto& row : rows) {
    EXPECT_EQ(row["rankFrom"], "riot-mmr");
    EXPECT_EQ(row["rank"]["rr"], 50);
    EXPECT_FALSE(row.contains("rankUnavailable"));
  }
  EXPECT_EQ(rows[0]["isYou"], true);
  EXPECT_EQ(rows[0]["riotId"], "Player0#TAG");
  EXPECT_EQ(rows[7]["rank"]["tier"], 0);
  // Streamer mode: no name in the row, none asked of the name service.
  EXPECT_FALSE(rows[3].contains("riotId"));
  EXPECT_EQ(rows[3]["hidden"], true);
  EXPECT_EQ(rows[3]["known"], true);
  for (const auto& asked : services.requests("/name-service/"))
    EXPECT_EQ(asked.body.find(puuid_of(3)), std::string::npos);
  // The hidden player is still among the ten ids sent to the service; only the name is held back.
  auto sent = brenx.requests("POST", "/api/kelvane/roster");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["puuids"].size(), 10u);
  EXPECT_EQ(sent[0].json()["map"], "/Game/Maps/Bind/Bind");
  EXPECT_EQ(logged("Match roster (coregame): 10 players, 10 ranked (0 payload, 10 MMR, 0 Brenx "
                   "stamp), 0 unavailable, 2 Brenx has stats for."),
            1);

  // The in-game roster is published once; the menus clear it once.
  watcher.turn();
  // The second turn sees the same phase, so the count stays at one request.
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/roster").size(), 1u);
  riot.set_presence(PresenceState::menus());
  watcher.turn();
  EXPECT_FALSE(ui->read().roster);
  std::lock_guard l(ctx->roster_mu);
  EXPECT_FALSE(ctx->roster_phase);
}

TEST_F(LobbyTest, WithoutTheActOrNamesTheRowsSayWhatIsMissing) {
  // An MMR record is read for one act. With the act unknown no lookup is sent at all, and every
  // row is marked as having no rank available.
  services.refuse("/content-service/", 503);
  services.refuse("/name-service/", 500);
  read("ingame");
  auto roster = ui->read().roster;
  ASSERT_TRUE(roster);
  const auto& rows = (*roster)["players"];
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[1]["rankUnavailable"], true);
  EXPECT_EQ(rows[3]["hidden"], true);
  EXPECT_TRUE(services.requests("/mmr/").empty());
  EXPECT_EQ(logged("Could not resolve the names in this lobby: Riot 500 for name-service"), 1);
  // Ten players less the one in streamer mode, whose missing name is expected and not counted.
  EXPECT_EQ(logged("9 of 10 players had no Riot ID and were not in streamer mode - the name "
                   "lookup missed them."),
            1);
  EXPECT_EQ(logged("10 rank lookups did not answer: the current act could not be read (Riot "
                   "503). Those rows read \"Not available\"."),
            1);
  EXPECT_TRUE(
      logged_start("No rank in the coregame payload for any of the 10 players either. "
                   "Fields present: CharacterID, PlayerIdentity, Subject, TeamID"));
}

TEST_F(LobbyTest, FailedReadsGiveUpForThePhaseOrTheMatch) {
  // The service does not answer: no roster for this phase, and no second attempt.
  brenx.on("POST", "/api/kelvane/roster", [](const Received&) {
    // The error text of the answer, not its status, is what the log shows. The second read must
    // add neither a line nor a roster.
    return Reply::json({{"error", "down"}}, 503);
  });
  read("ingame");
  read("ingame");
  EXPECT_EQ(logged("Could not look up this lobby on Brenx: down"), 1);
  EXPECT_FALSE(ui->read().roster);

  // A match record that cannot be read ends the reads of the match, even in agent select.
  read("menus");
  services.clear_lobby();
  services.set_pregame(me(), kMatch, Json::object());
  services.refuse("/pregame/v1/matches/", 500);
  read("pregame");
  read("pregame");
  EXPECT_EQ(logged("Could not read who is in this match: Riot 500"), 1);
  // Two reads and one request: the failure is remembered for the match, not tried again on the
  // next read.
  EXPECT_EQ(services.requests("/pregame/v1/matches/").size(), 1u);
  EXPECT_FALSE(ui->read().roster);
}

TEST_F(LobbyTest, AgentSelectThenTheMatchPublishesOneRosterEach) {
  // Agent select lists the player's own side only. The other side is null and must be read as no
  // players, which leaves one row.
  Json pregame = {{"ID", kMatch},
                  {"MapID", "/Game/Maps/Bind/Bind"},
                  {"QueueID", "competitive"},
                  {"AllyTeam", {{"TeamID", "Blue"}, {"Players", Json::array({players[0]})}}},
                  {"EnemyTeam", nullptr}};
  Json coregame = {{"MatchID", kMatch},
                   {"MapID", "/Game/Maps/Bind/Bind"},
                   {"MatchmakingData", {{"QueueID", "competitive"}}},
                   {"Players", players}};
  // The constructor put the player into core-game, which has to go before agent select can be set
  // up.
  services.clear_lobby();
  services.set_pregame(me(), kMatch, pregame);
  read("pregame");
  read("pregame");  // once for agent select
  ASSERT_TRUE(ui->read().roster);
  EXPECT_EQ((*ui->read().roster)["players"].size(), 1u);

  // The match begins: the game loop moves the player from pre-game to core-game.
  services.clear_lobby();
  services.set_coregame(me(), kMatch, coregame);
  read("ingame");
  ASSERT_TRUE(ui->read().roster);
  EXPECT_EQ((*ui->read().roster)["players"].size(), 10u);
  read("ingame");
  // Four reads in all, but one request for agent select and one for the match.
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/roster").size(), 2u);
  EXPECT_EQ(logged_start("Match roster (pregame): 1 players"), true);
  EXPECT_EQ(logged_start("Match roster (coregame): 10 players"), true);
}

TEST_F(LobbyTest, TheCurrentActIsReadAgainAfterHalfAnHour) {
  auto content_reads = [&] { return services.requests("/content-service/").size(); };
  read("ingame");
  ASSERT_EQ(content_reads(), 1u);
  // Forgets the phase already handled. Without this the next read would stop early, and the count
  // of content reads would stay the same whatever the age of the cached act.
  auto new_lobby = [&] {
    std::lock_guard l(ctx->roster_mu);
    ctx->roster_phase.reset();
  };
  clock.advance(1'799'000);  // 1799 s later: the cached act still serves
  new_lobby();
  read("ingame");
  EXPECT_EQ(content_reads(), 1u);
  clock.advance(1'000);  // 1800 s: read again
  new_lobby();
  read("ingame");
  // The age runs from the first read: the read at 1,799 s was served from the cache and did not
  // renew it, or the act would be only one second old here.
  EXPECT_EQ(content_reads(), 2u);
}

}  // namespace
}  // namespace brenx
