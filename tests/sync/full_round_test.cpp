// The full sync round (names, the sync pass, the career record, replay sending) and the offer of
// older matches, against the fake services and a fake replay sender.
#include "sync/full_round.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"

namespace brenx {
namespace {

using test::HistoryMatch;
using test::match_id;
using test::Reply;

class FullRound : public test::SyncTest {
 protected:
  FullRound() {
    identity.puuid = kPuuid;
    tokens.access_token = "riot-access";
    tokens.entitlements_token = "riot-entitlements";
    shard = shard_info_for("eu");
    riot.set_mmr(kPuuid, {{"QueueSkills",
                           {{"competitive",
                             {{"SeasonalInfoBySeasonID",
                               {{"s1", {{"NumberOfGames", 10}}},
                                {"s2", {{"NumberOfGames", 15}}},
                                {"s3", {{"NumberOfGames", 2.5}}}}}}}}}});
    riot.set_competitive_updates(kPuuid, {{"Matches", Json::array()}});
  }
  Result<void> round() { return run_full_sync_round({ui, tokens, shard, identity, "menus"}); }
  void on_disk(std::initializer_list<int> ids) {
    for (int n : ids) replays->files.push_back({"/demos/" + match_id(n) + ".vrf", n});
  }
  // Settings as they are once the one-time resends and the builds are done with.
  void settled(std::vector<std::string> synced) {
    update_state([&](State& s) {
      s.synced = std::move(synced);
      s.boundPuuid = kPuuid;
      s.trackClockFixed = s.omenLandingsSent = true;
      s.decoderBuilds = replays->builds;
    });
  }

  RiotIdentity identity;
  RiotTokens tokens;
  ShardInfo shard;
};

TEST_F(FullRound, NamesThePassTheCareerAndTheReplays) {
  auto matches = history(1, 3);
  riot.set_history(kPuuid, matches);
  serve_matches(std::span(matches).first(1));
  update_state([&](State& s) {
    s.synced = {match_id(2), match_id(3)};
    s.boundPuuid = kPuuid;
  });
  // The service wants names for three players; Riot knows two of them.
  brenx.reply("POST", "/api/kelvane/sync/names",
              Reply::json({{"needed", {"p-1", 7, "p-2", "p-3"}}}));
  riot.set_name("p-1", "One", "EU1");
  riot.set_name("p-2", "Two", "EU2");
  // A full page of competitive updates, then an empty one.
  Json page = Json::array();
  for (int i = 0; i < 20; ++i) page.push_back({{"MatchID", match_id(100 + i)}});
  const std::string updates = std::string("/mmr/v1/players/") + kPuuid + "/competitiveupdates";
  riot.server().reply("GET", updates, Reply::json({{"Matches", page}}));
  riot.server().reply("GET", updates, Reply::json({{"Matches", Json::array()}}));
  on_disk({9, 2, 1, 3});  // newest first; 9 is not synced

  ASSERT_TRUE(round());

  // Names: asked with an empty list, then the two that Riot resolved.
  auto names = bodies("/api/kelvane/sync/names");
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], (Json{{"names", Json::array()}}));
  EXPECT_EQ(names[1]["names"], (Json{{{"gameName", "One"}, {"puuid", "p-1"}, {"tagLine", "EU1"}},
                                     {{"gameName", "Two"}, {"puuid", "p-2"}, {"tagLine", "EU2"}}}));
  EXPECT_TRUE(logged("Named 2 scoreboard rows."));
  // Riot's calls carried the client version the public lookup gave.
  EXPECT_EQ(riot.requests("/match-history/").at(0).header("x-riot-clientversion"),
            "release-10.00-shipping-1-1");
  EXPECT_EQ(bodies("/api/kelvane/sync/matches").size(), 1u);

  // Career: the MMR record and the 20 updates read before the empty page.
  EXPECT_EQ(riot.requests(updates).size(), 2u);
  EXPECT_EQ(riot.requests(updates)[1].query, "startIndex=20&endIndex=40&queue=competitive");
  auto career = bodies("/api/kelvane/sync/career");
  ASSERT_EQ(career.size(), 1u);
  EXPECT_EQ(career[0]["competitiveUpdates"]["Matches"], page);
  EXPECT_EQ(career[0]["mmr"]["QueueSkills"]["competitive"]["SeasonalInfoBySeasonID"].size(), 3u);
  EXPECT_EQ(ui.read().career_games, 25);

  // Replays: the one-time resends are announced; two synced replays are sent this round, in
  // list order, and the third in the next.
  EXPECT_TRUE(logged("Replays on this PC will be sent again once, with corrected timing."));
  EXPECT_TRUE(
      logged("Replays on this PC will be sent again once, to add where Omen smokes landed."));
  EXPECT_FALSE(
      logged("This kelvane reads replays from a newer VALORANT patch. Replays on this "
             "PC will be sent again once."));
  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(replays->sent, (Sent{{match_id(2), kPuuid}, {match_id(1), kPuuid}}));
  EXPECT_TRUE(logged(fmt::format(
      "Sent the replay for match {} on its own: 10 players, 4200 positions.", match_id(2))));
  State s = load_state();
  EXPECT_EQ(s.replaysSent, (std::vector<std::string>{match_id(2), match_id(1)}));
  EXPECT_TRUE(s.trackClockFixed && s.omenLandingsSent);
  EXPECT_EQ(s.decoderBuilds, "11.0,12.0");
  EXPECT_EQ(ui.read().detail, "Up to date.");

  ASSERT_TRUE(round());
  EXPECT_EQ(replays->sent.back(), (std::pair<std::string, std::string>{match_id(3), kPuuid}));
  EXPECT_EQ(replays->sent.size(), 3u);
}

TEST_F(FullRound, AFailedCheckIsReturnedAfterTheRestOfTheRound) {
  riot.set_history(kPuuid, history(1, 2));
  brenx.reply("POST", "/api/kelvane/sync/check", Reply::json({{"error", "Maintenance"}}, 503));
  brenx.reply("POST", "/api/kelvane/sync/career", Reply::json({{"error", "Too big"}}, 413));
  settled({match_id(1)});
  on_disk({1});
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Maintenance");
  EXPECT_TRUE(logged("Could not sync the career record: Too big"));
  EXPECT_EQ(replays->sent.size(), 1u);
}

TEST_F(FullRound, ReplayOutcomes) {
  using Kind = ReplayOutcome::Kind;
  settled({match_id(1), match_id(2), match_id(3)});
  on_disk({1, 2, 3});
  replays->outcomes = {{Kind::Permanent, 0, 0, "no track was accepted"},
                       {Kind::NotReadable, 0, 0, "it comes from a newer game build"},
                       {Kind::Transient, 0, 0, "the decoding did not finish"}};
  send_replays(ui);
  EXPECT_TRUE(
      logged("That replay cannot be sent, so it will not be tried again: no track was "
             "accepted"));
  EXPECT_TRUE(logged("Not sent: it comes from a newer game build."));
  EXPECT_EQ(load_state().replaysSent, (std::vector<std::string>{match_id(1), match_id(2)}));

  // A transient failure leaves the replay unsent and ends the round's sending.
  update_state([](State& s) { s.replaysSent.clear(); });
  replays->sent.clear();
  send_replays(ui);
  EXPECT_EQ(replays->sent.size(), 1u);
  EXPECT_TRUE(logged("A replay did not send; trying again later: the decoding did not finish"));
  EXPECT_TRUE(load_state().replaysSent.empty());

  // Nothing is sent during a match, with the switch off, or without a bound player.
  replays->sent.clear();
  GameFacts in_match;
  in_match.game_state = "ingame";
  ui.set_game(in_match);
  send_replays(ui);
  ui.set_game({});
  ui.auto_replays = false;
  send_replays(ui);
  ui.auto_replays = true;
  update_state([](State& s) { s.boundPuuid = ""; });
  send_replays(ui);
  EXPECT_TRUE(replays->sent.empty());

  // New game builds: every replay is offered again.
  update_state([](State& s) { s.replaysSent = {"x"}; });
  replays->builds = "11.0,12.0,13.0";
  send_replays(ui);
  EXPECT_TRUE(
      logged("This kelvane reads replays from a newer VALORANT patch. Replays on this PC "
             "will be sent again once."));
  State s = load_state();
  EXPECT_TRUE(s.replaysSent.empty());
  EXPECT_EQ(s.decoderBuilds, "11.0,12.0,13.0");
}

TEST(FullRoundParts, CareerGames) {
  auto mmr = [](Json seasons) {
    return Json{{"QueueSkills", {{"competitive", {{"SeasonalInfoBySeasonID", seasons}}}}}};
  };
  EXPECT_EQ(career_games(mmr({{"a", {{"NumberOfGames", 10}}}, {"b", {{"NumberOfGames", 15}}}})),
            25);
  EXPECT_EQ(career_games(mmr({{"a", {{"NumberOfGames", "9"}}}, {"b", 3}})), 0);
  EXPECT_EQ(career_games(mmr(nullptr)), 0);
  EXPECT_EQ(career_games(Json::object()), 0);
}

class OfferResyncs : public test::SyncTest {
 protected:
  std::vector<HistoryEntry> entries(int first, int count) const {
    std::vector<HistoryEntry> out;
    for (int i = 0; i < count; ++i) out.push_back({match_id(first + i), kNow});
    return out;
  }
};

TEST_F(OfferResyncs, OffersEachMatchOnceAndSendsWhatTheServiceWants) {
  State s;
  offer_resyncs(ui, riot_call(), entries(1, 40), s);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "Older matches will be offered to Brenx again once, to add VALORANT "
                        "13.06's Performance Score.",
                        "Recent matches will be offered to Brenx again once, to add ability "
                        "casts.",
                    }));
  auto checks = bodies("/api/kelvane/sync/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["matchIds"].size(), 25u);
  EXPECT_EQ(checks[0]["matchIds"][0], match_id(1));
  EXPECT_EQ(checks[0]["replay"], 1);
  EXPECT_EQ(s.replayAsked.size(), 25u);
  EXPECT_TRUE(s.patch1306Offered && s.abilityCastsOffered);

  // 30 in the history, 10 of them asked before: the other 20, in history order.
  s.replayAsked = {};
  for (int i = 11; i <= 20; ++i) s.replayAsked.push_back(match_id(i));
  offer_resyncs(ui, riot_call(), entries(1, 30), s);
  checks = bodies("/api/kelvane/sync/check");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1]["matchIds"].size(), 20u);
  EXPECT_EQ(checks[1]["matchIds"][10], match_id(21));
  EXPECT_EQ(logs().size(), 2u);  // the one-time lines only once

  // Nothing new to offer: no request.
  offer_resyncs(ui, riot_call(), entries(1, 30), s);
  EXPECT_EQ(bodies("/api/kelvane/sync/check").size(), 2u);
}

TEST_F(OfferResyncs, DownloadsAtMostFiveWantedMatches) {
  State s;
  s.patch1306Offered = s.abilityCastsOffered = true;
  for (int i = 0; i < 490; ++i) s.replayAsked.push_back(match_id(1000 + i));
  std::vector<HistoryMatch> wanted = history(1, 8);
  serve_matches(wanted);
  Json ids = Json::array();
  for (const auto& m : wanted) ids.push_back(m.match_id);
  ids.push_back("not a match");
  brenx.reply("POST", "/api/kelvane/sync/check", Reply::json({{"replayWanted", ids}}));
  brenx.reply("POST", "/api/kelvane/sync/matches",
              Reply::json({{"results",
                            {{{"replay", true}},
                             {{"replay", true}},
                             {{"replay", false}},
                             {{"replay", true}},
                             {{"replay", 1}},
                             7}}}));

  offer_resyncs(ui, riot_call(), entries(1, 25), s);
  EXPECT_EQ(riot.requests("/match-details/").size(), 5u);
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>(5, 1500));
  EXPECT_EQ(bodies("/api/kelvane/sync/matches").at(0)["matches"].size(), 5u);
  EXPECT_TRUE(logged("Added positions to 3 older matches for Brenx Coach."));
  // The newest 500 asked ids are kept.
  ASSERT_EQ(s.replayAsked.size(), 500u);
  EXPECT_EQ(s.replayAsked.front(), match_id(1015));
  EXPECT_EQ(s.replayAsked.back(), match_id(25));

  // A rate limit on the second download: the first match is still sent, without a pause after
  // the refusal.
  clock.clear_sleeps();
  s.replayAsked.clear();
  brenx.reply("POST", "/api/kelvane/sync/check", Reply::json({{"replayWanted", ids}}));
  riot.rate_limit("/match-details/v1/matches/" + match_id(2));
  offer_resyncs(ui, riot_call(), entries(1, 25), s);
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{1500});
  auto uploads = bodies("/api/kelvane/sync/matches");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1]["matches"].size(), 1u);
}

}  // namespace
}  // namespace brenx
