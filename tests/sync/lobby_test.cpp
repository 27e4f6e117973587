// Reading the game loop's match records into lobby rows, and ranks out of MMR records.
#include "sync/lobby.hpp"

#include <gtest/gtest.h>

namespace brenx {
namespace {

// Feeds hand-written JSON to the functions that turn the game's records into a lobby roster and
// compares the results, with no server involved. Match records of agent select and of the running
// match become one common lobby form; its rows are then joined with the service's entries and the
// resolved names, while ranks are taken from the record, the service or an MMR record. Much of the
// input is incomplete or of the wrong type, because such fields must be passed over without losing
// the rest of the lobby.
const std::string kAct = "a1b2c3d4-0000-4000-8000-00000000act1";

TEST(LobbyPlayerFields, BadgeRankAndSeasonTakeTheFirstUsableField) {
  struct Case {
    const char* name;
    Json player;
    std::optional<std::int64_t> rank;
    std::optional<std::string> season;
  };
  // The badge's Rank comes first, then the player's own CompetitiveTier, and the badge's
  // CompetitiveTier only when nothing else is usable. With Rank 0, a badge tier of 9 and a player
  // tier of 12 the answer is therefore 12. Texts and fractions are not taken as ranks, and an
  // empty season counts as none.
  const Case cases[] = {
      {"nothing", Json::object(), std::nullopt, std::nullopt},
      {"badge", {{"SeasonalBadgeInfo", {{"Rank", 14}, {"SeasonID", "s1"}}}}, 14, "s1"},
      {"a zero rank is skipped for the next field",
       {{"SeasonalBadgeInfo", {{"Rank", 0}, {"CompetitiveTier", 9}}}, {"CompetitiveTier", 12}},
       12,
       std::nullopt},
      {"camel case", {{"seasonalBadgeInfo", {{"rank", 7}, {"seasonId", "s2"}}}}, 7, "s2"},
      {"under the identity",
       {{"PlayerIdentity", {{"SeasonalBadgeInfo", {{"Rank", 20}, {"SeasonID", "s3"}}}}}},
       20,
       "s3"},
      {"last resort",
       {{"SeasonalBadgeInfo", {{"CompetitiveTier", 3}, {"SeasonID", ""}}}},
       3,
       std::nullopt},
      {"not integers",
       {{"CompetitiveTier", "12"}, {"SeasonalBadgeInfo", {{"Rank", 4.5}}}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_badge_rank(c.player), c.rank);
    EXPECT_EQ(read_badge_season(c.player), c.season);
  }
  // Names the fields that are present, whatever they hold: an empty season and a zero rank are
  // listed too. The player's own fields come first, then those inside the badge, then those inside
  // the identity.
  EXPECT_EQ(list_player_fields({{"Subject", "x"},
                                {"SeasonalBadgeInfo", {{"SeasonID", ""}, {"Rank", 0}}},
                                {"PlayerIdentity", {{"Incognito", false}}}}),
            "PlayerIdentity, SeasonalBadgeInfo, Subject, SeasonalBadgeInfo.Rank, "
            "SeasonalBadgeInfo.SeasonID, PlayerIdentity.Incognito");
}

TEST(LobbyRead, MatchRecordsBecomeLobbies) {
  // Of the three entries on the first side only one is a player: the second has no Subject and the
  // third is not an object. Both are dropped without an error.
  Json pregame = {
      {"MapID", "/Game/Maps/Ascent/Ascent"},
      {"QueueID", "competitive"},
      {"AllyTeam",
       {{"TeamID", "Blue"},
        {"Players",
         {{{"Subject", "p1"}, {"CharacterID", "jett"}, {"CompetitiveTier", 12}},
          {{"CharacterID", "no subject"}},
          "not an object"}}}},
      {"EnemyTeam",
       {{"Players", {{{"Subject", "p2"}, {"PlayerIdentity", {{"Incognito", true}}}}}}}}};
  Lobby pre = pregame_lobby(pregame);
  EXPECT_EQ(pre.phase, "pregame");
  EXPECT_EQ(pre.map, "/Game/Maps/Ascent/Ascent");
  EXPECT_EQ(pre.mode, "competitive");
  ASSERT_EQ(pre.players.size(), 2u);
  // The last value, the list of fields present, stays empty because this player has a rank; it is
  // filled in for the player without one below.
  EXPECT_EQ(pre.players[0], (LobbyPlayer{"p1", "Blue", "jett", 12, std::nullopt, std::nullopt}));
  // This side has no TeamID, so the name of its key in the record is used as the team.
  EXPECT_EQ(pre.players[1].team, "EnemyTeam");
  EXPECT_TRUE(pre.players[1].incognito);
  EXPECT_EQ(pre.players[1].fields, "PlayerIdentity, Subject, PlayerIdentity.Incognito");

  Json core = {{"MapID", "/Game/Maps/Bind/Bind"},
               {"ModeID", "/Game/GameModes/Bomb"},
               {"Players", {{{"Subject", "p1"}, {"TeamID", "Red"}}, {{"Subject", "p2"}}}}};
  Lobby in = coregame_lobby(core);
  EXPECT_EQ(in.phase, "coregame");
  EXPECT_EQ(in.mode, "/Game/GameModes/Bomb");
  ASSERT_EQ(in.players.size(), 2u);
  // Core-game has one flat list of players, so there is no key to fall back on and the team stays
  // empty.
  EXPECT_EQ(in.players[1].team, "");
  // The queue is preferred to the ModeID, which serves only while there is no queue.
  core["MatchmakingData"] = {{"QueueID", "unrated"}};
  EXPECT_EQ(coregame_lobby(core).mode, "unrated");
}

TEST(LobbyRows, RanksNamesAndTheServicesEntries) {
  Lobby lobby;
  lobby.phase = "coregame";
  // The sixth value lists the fields present for players without a payload rank, and the last one
  // is streamer mode.
  lobby.players = {
      {"me", "Blue", "jett", 12, kAct, std::nullopt, false},          // payload rank of this act
      {"old", "Blue", "sova", 15, "older-act", std::nullopt, false},  // payload rank of another act
      {"stamped", "Red", "omen", std::nullopt, std::nullopt, "Subject", false},
      {"noname", "Red", "sage", 9, std::nullopt, std::nullopt, false},  // no season: used
      {"streamer", "Red", "reyna", std::nullopt, std::nullopt, "Subject", true},
  };
  // Entries are matched to players by puuid, not by position, and one that is not an object is
  // skipped.
  Json service = {
      {{"puuid", "stamped"}, {"known", true}, {"rank", {{"tier", 14}}}, {"riotId", "S#1"}},
      {{"puuid", "streamer"}, {"known", true}, {"riotId", "Famous#TTV"}, {"games", 40}},
      "junk"};
  std::map<std::string, ResolvedName> names = {
      {"me", {"me", "Ace", "EUW"}},
      {"old", {"old", "Bo", "1"}},
      {"noname", {"noname", "", ""}},
      // The name service never gets asked for a streamer, but even an answer stays unused.
      {"streamer", {"streamer", "Famous", "TTV"}},
  };
  RosterCounts counts;
  auto rows = roster_rows(lobby, service, names, "me", kAct, counts);
  ASSERT_EQ(rows.size(), 5u);
  // The players "me" and "noname" count. The rank of "old" belongs to another act and is left out
  // of both the count and the row.
  EXPECT_EQ(counts.payload, 2);

  // Assembled at run time: the keys in ascending order, the rank object's too.
  EXPECT_EQ(rows[0].dump(),
            R"({"agentId":"jett","incognito":false,"isYou":true,"known":false,"puuid":"me",)"
            R"("rank":{"label":null,"tier":12},"rankFrom":"riot","riotId":"Ace#EUW",)"
            R"("team":"Blue"})");
  EXPECT_FALSE(rows[1].contains("rank"));
  EXPECT_EQ(rows[1]["riotId"], "Bo#1");
  EXPECT_EQ(rows[2]["rankFrom"], "brenx");
  // The name service has nothing for this player, so the name comes from the service's entry.
  EXPECT_EQ(rows[2]["riotId"], "S#1");
  EXPECT_EQ(rows[3]["rank"]["tier"], 9);
  // An empty answer from the name service leaves the row hidden although the player is not in
  // streamer mode.
  EXPECT_EQ(rows[3]["hidden"], true);
  EXPECT_FALSE(rows[3].contains("riotId"));
  // The streamer's row keeps the service's other facts but no name from anywhere.
  EXPECT_FALSE(rows[4].contains("riotId"));
  EXPECT_EQ(rows[4]["hidden"], true);
  EXPECT_EQ(rows[4]["incognito"], true);
  EXPECT_EQ(rows[4]["games"], 40);

  // With the act unknown, a payload rank that names a season is not used.
  RosterCounts unknown;
  // The season of "me" cannot be compared with an unknown act, so that rank is dropped. The rank
  // of "noname" has no season to check and stays, which makes the count 1.
  auto rows2 = roster_rows(lobby, service, names, "me", std::nullopt, unknown);
  EXPECT_FALSE(rows2[0].contains("rank"));
  EXPECT_EQ(rows2[3]["rank"]["tier"], 9);
  EXPECT_EQ(unknown.payload, 1);
}

TEST(LobbyRanks, TheActsRankComesFromTheLatestUpdateOrTheSeasonEntry) {
  using K = RankLookup::Kind;
  auto rank = [](std::int64_t tier, std::optional<std::int64_t> rr) {
    return RankLookup{K::Rank, tier, rr, {}};
  };
  struct Case {
    const char* name;
    Json mmr;
    RankLookup want;
  };
  // The rank of the act sits under its own id among the seasons, with no latest update to go by.
  Json seasonal = {{"QueueSkills",
                    {{"competitive",
                      {{"SeasonalInfoBySeasonID",
                        {{kAct, {{"CompetitiveTier", 12}, {"RankedRating", 55}}}}}}}}}};
  // The newest update is from another act. Its tier 20 must not be shown as the current rank; the
  // season entry with 12 and 55 is used instead.
  Json old_update = seasonal;
  old_update["LatestCompetitiveUpdate"] = {{"SeasonID", "older"}, {"TierAfterUpdate", 20}};
  const Case cases[] = {
      {"latest update of the act",
       {{"LatestCompetitiveUpdate",
         {{"SeasonID", kAct}, {"TierAfterUpdate", 18}, {"RankedRatingAfterUpdate", 40}}}},
       rank(18, 40)},
      {"tier 0 is a rank",
       {{"LatestCompetitiveUpdate", {{"SeasonID", kAct}, {"TierAfterUpdate", 0}}}},
       rank(0, std::nullopt)},
      {"update of an older act, season entry", old_update, rank(12, 55)},
      {"nothing for the act", {{"QueueSkills", Json::object()}}, RankLookup{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tier 0 gives a rank lookup and a record without the act gives the default one, so the two
    // stay distinct.
    EXPECT_EQ(rank_from_mmr(c.mmr, kAct), c.want);
  }
}

TEST(LobbyRanks, TheCurrentActIsTheActiveAct) {
  // Both conditions must hold: the episode is active but not an act, and "old" is an act but not
  // active. The type is compared without regard to case, as "Act" shows.
  EXPECT_EQ(act_from_content({{"Seasons",
                               {{{"ID", "ep"}, {"Type", "episode"}, {"IsActive", true}},
                                {{"ID", "old"}, {"Type", "act"}, {"IsActive", false}},
                                {{"ID", "now"}, {"Type", "Act"}, {"IsActive", true}}}}}),
            "now");
  // An id that is not a text is no act at all; it is not converted to "5".
  EXPECT_EQ(act_from_content({{"Seasons", {{{"ID", 5}, {"Type", "act"}, {"IsActive", true}}}}}),
            std::nullopt);
  EXPECT_EQ(act_from_content({{"Seasons", "none"}}), std::nullopt);
}

}  // namespace
}  // namespace brenx
