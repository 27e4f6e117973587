/*
 * Pins how requests to Riot's remote services are put together and how the replies are read,
 * working on literal strings and parsed JSON without any network traffic. Headers and URLs are
 * compared as whole strings, so order, escaping and host are part of the contract. Match ids,
 * shards and regions are checked before they enter a URL, and a refusal comes back as an error
 * value whose message is compared too. The player data host is a template in the shared config(),
 * which one test changes and then puts back.
 */
#include "sync/riot_remote.hpp"

#include <gtest/gtest.h>

#include "common/config.hpp"
#include "platform/protect.hpp"

namespace brenx {
namespace {

const std::string kMatch = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

TEST(RiotHeaders, ComeInOrderAndDropValuesWithControlCharacters) {
  auto h = riot_headers({"acc", "ent"}, "release-09.00-shipping-1-2");
  // ASSERT ends the test on a wrong size, because the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Authorization", "Bearer acc"}));
  EXPECT_EQ(h[1].first, "X-Riot-Entitlements-JWT");
  EXPECT_EQ(h[1].second, "ent");
  EXPECT_EQ(h[2].first, "X-Riot-ClientPlatform");
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"X-Riot-ClientVersion",
                                                       "release-09.00-shipping-1-2"}));
  EXPECT_EQ(h[4], (std::pair<std::string, std::string>{"Accept", "application/json"}));

  // The platform text is the fixed record of a Windows PC.
  EXPECT_EQ(h[2].second.size(), 180u);
  // 135 bytes make 135 / 3 * 4 = 180 base64 characters with no padding, so the two sizes must
  // change together if the record is ever edited.
  auto platform = base64_decode(h[2].second);
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->size(), 135u);
  EXPECT_EQ(platform->substr(0, 30), "{\r\n\t\"platformType\": \"PC\",\r\n\t\"p");

  // An empty version is still sent; a token with a line break is not.
  h = riot_headers({"a\r\nX-Evil: 1", "e\x7f"}, "");
  // CR LF in one token and DEL (0x7f) in the other drop both headers whole instead of being
  // stripped out, so 5 - 2 = 3 remain and the later ones move up. An empty value has no such
  // character and stays.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].first, "X-Riot-ClientPlatform");
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Riot-ClientVersion", ""}));
  EXPECT_EQ(h[2].first, "Accept");
}

TEST(MatchIds, OnlyThe36CharacterFormPasses) {
  EXPECT_TRUE(is_match_id(kMatch));
  EXPECT_TRUE(is_match_id("0A1B2C3D-4E5F-6789-ABCD-EF0123456789"));
  // The refused forms cover empty text, one digit too few, one too many, a digit in place of the
  // first hyphen, a letter past f, and a path with a query.
  for (const char* bad :
       {"", "0a1b2c3d-4e5f-6789-abcd-ef012345678", "0a1b2c3d-4e5f-6789-abcd-ef01234567890",
        "0a1b2c3d04e5f-6789-abcd-ef0123456789", "0a1b2c3d-4e5f-6789-abcd-ef012345678g",
        "../../../mmr/v1/players/x?y=zzzzzzzzz"})
    EXPECT_FALSE(is_match_id(bad)) << bad;

  std::vector<std::string> logged;
  std::vector<std::string> ids = {kMatch, "../x", "bad\nline"};
  auto kept = keep_match_ids(ids, [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(kept, std::vector<std::string>{kMatch});
  // The line break inside the third id is logged as a backslash and an n, so one refused id cannot
  // spread over two log lines.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Skipped a match id that is not a Riot match id: \"../x\"",
                        "Skipped a match id that is not a Riot match id: \"bad\\nline\""}));
}

TEST(RemoteUrls, FollowTheConfiguredHostsAndGuardTheirParts) {
  EXPECT_EQ(*match_history_url("eu", "p-1", 20, 40),
            "https://pd.eu.a.pvp.net/match-history/v1/history/p-1?startIndex=20&endIndex=40");
  EXPECT_EQ(*match_details_url("na", kMatch),
            "https://pd.na.a.pvp.net/match-details/v1/matches/" + kMatch);
  EXPECT_EQ(*player_mmr_url("ap", "p-1"), "https://pd.ap.a.pvp.net/mmr/v1/players/p-1");
  EXPECT_EQ(*competitive_updates_url("kr", "p-1", 0, 20),
            "https://pd.kr.a.pvp.net/mmr/v1/players/p-1/competitiveupdates"
            "?startIndex=0&endIndex=20&queue=competitive");
  EXPECT_EQ(*name_service_url("eu"), "https://pd.eu.a.pvp.net/name-service/v2/players");
  // The argument order is region, then shard: latam and na give glz-latam-1.na. Swapping them
  // still builds a well-formed URL, but for another host, so the cases with two different values
  // are the ones that catch it.
  EXPECT_EQ(*game_loop_player_url(GameLoop::Pregame, "latam", "na", "p-1"),
            "https://glz-latam-1.na.a.pvp.net/pregame/v1/players/p-1");
  EXPECT_EQ(*game_loop_match_url(GameLoop::Pregame, "eu", "eu", kMatch),
            "https://glz-eu-1.eu.a.pvp.net/pregame/v1/matches/" + kMatch);
  EXPECT_EQ(*game_loop_player_url(GameLoop::CoreGame, "br", "na", "p-1"),
            "https://glz-br-1.na.a.pvp.net/core-game/v1/players/p-1");
  EXPECT_EQ(*game_loop_match_url(GameLoop::CoreGame, "br", "na", kMatch),
            "https://glz-br-1.na.a.pvp.net/core-game/v1/matches/" + kMatch);
  EXPECT_EQ(*content_url("pbe"), "https://shared.pbe.a.pvp.net/content-service/v3/content");
  EXPECT_EQ(geo_affinity_url(), "https://riot-geo.pas.si.riotgames.com/pas/v1/product/valorant");
  EXPECT_EQ(version_lookup_url(), "https://valorant-api.com/v1/version");

  // A puuid can neither add path segments nor start a query.
  EXPECT_EQ(*player_mmr_url("eu", "../x?y=1"),
            "https://pd.eu.a.pvp.net/mmr/v1/players/%2E%2E%2Fx%3Fy%3D1");
  // A shard or region that is not a host-name label would send the tokens elsewhere.
  EXPECT_EQ(player_mmr_url("evil.example/#", "p").error().message(),
            "Riot shard \"evil.example/#\" is not a host name");
  EXPECT_EQ(player_mmr_url("", "p").error().message(), "Riot shard \"\" is not a host name");
  // Upper case is refused, not converted, so a caller has to pass the region already in lower
  // case.
  EXPECT_EQ(game_loop_player_url(GameLoop::Pregame, "EU", "eu", "p").error().message(),
            "Riot region \"EU\" is not a host name");
  EXPECT_EQ(match_details_url("eu", "x/../y").error().message(),
            "\"x/../y\" is not a Riot match id");
  EXPECT_FALSE(game_loop_match_url(GameLoop::CoreGame, "eu", "eu", "1"));

  // config() gives access to settings shared with other tests, so a copy is taken first and
  // assigned back at the end. The check in between is an EXPECT, which carries on after a
  // mismatch; a failing ASSERT would return before the restore.
  Config saved = config();
  config().riot_player_data_host = "https://{shard}.pd.test:8443";
  EXPECT_EQ(*player_mmr_url("eu", "p"), "https://eu.pd.test:8443/mmr/v1/players/p");
  config() = saved;
}

TEST(ResolvedNames, ReadAllKeyStylesAndThePositionalForm) {
  // The first four entries spell the same person in different key styles, and the last two leave
  // out the name parts. Six entries give six results, so repeated puuids are not merged here and
  // positions match the reply.
  auto names = read_resolved_names(R"([
      {"Subject":"a","GameName":"Ace","TagLine":"EUW","DisplayName":"ignored"},
      {"puuid":"a","game_name":"Ace","tag_line":"EUW"},
      {"subject":"a","gameName":"Ace","tagLine":"EUW"},
      ["a","Ace","EUW"],
      {"puuid":"b"},
      ["c"]])");
  ASSERT_TRUE(names) << names.error().full();
  ASSERT_EQ(names->size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*names)[i], (ResolvedName{"a", "Ace", "EUW"})) << i;
  // Absent name parts become empty strings, not an error; the puuid is the one part that must be
  // present, as the next test shows.
  EXPECT_EQ((*names)[4], (ResolvedName{"b", "", ""}));
  EXPECT_EQ((*names)[5], (ResolvedName{"c", "", ""}));
}

TEST(ResolvedNames, RefuseWhatCannotBeRead) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Aliases count as one field, so puuid next to Subject is a duplicate even though the keys
  // differ. The same key given twice must fail as well, which a reader that keeps just the last
  // value per key would miss.
  const Case cases[] = {
      {R"([{"GameName":"Ace"}])", "missing field `puuid`"},
      {R"([{"puuid":"a","Subject":"a"}])", "duplicate field `puuid`"},
      {R"([{"puuid":"a","puuid":"b"}])", "duplicate field `puuid`"},
      {R"([{"puuid":7}])", nullptr},
      {R"([["a","b","c","d"]])", nullptr},
      {R"({"puuid":"a"})", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_resolved_names(c.body);
    ASSERT_FALSE(r) << c.body;
    // A null error means that the case must fail but its wording is left open.
    if (c.error) {
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
  }
}

TEST(NameChunks, DropEmptyAndRepeatedPuuidsAndCutAtFifty) {
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("p" + std::to_string(i));
  // 120 distinct puuids are cut into 50 + 50 + 20, and p119 at the very end shows that the short
  // last chunk keeps the input order.
  auto chunks = name_chunks(many);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 50u);
  EXPECT_EQ(chunks[1].size(), 50u);
  EXPECT_EQ(chunks[2].size(), 20u);
  EXPECT_EQ(chunks[2].back(), "p119");

  std::vector<std::string> dup = {"b", "", "a", "b"};
  // The first occurrence decides the place: b stays ahead of a, the empty entry and the second b
  // vanish, and no input gives no chunk at all instead of one empty chunk.
  EXPECT_EQ(name_chunks(dup), (std::vector<std::vector<std::string>>{{"b", "a"}}));
  EXPECT_TRUE(name_chunks({}).empty());
}

TEST(ClientVersion, IsEmptyWhenTheReplyLacksIt) {
  EXPECT_EQ(read_client_version(Json::parse(R"({"data":{"riotClientVersion":"r-1"}})")), "r-1");
  EXPECT_EQ(read_client_version(Json::parse(R"({"data":{}})")), "");
  // A number in place of the text, or a reply that is not an object, reads as empty just like a
  // missing member. riot_headers still sends its version header with such an empty value.
  EXPECT_EQ(read_client_version(Json::parse(R"({"data":{"riotClientVersion":1}})")), "");
  EXPECT_EQ(read_client_version(Json::parse(R"([1])")), "");
}

TEST(LeaguePresence, NamesTheMapAndLowerCasesTheMode) {
  auto p = league_presence(Json::parse(R"({"mapNumber":11,"gameMode":"CLASSIC"})"));
  EXPECT_EQ(p.product, "league");
  EXPECT_EQ(p.phase, "ingame");
  EXPECT_EQ(p.map, "Summoner's Rift");
  EXPECT_EQ(p.queue_id, "classic");
  EXPECT_FALSE(p.rounds);

  EXPECT_EQ(league_presence(Json::parse(R"({"mapNumber":12})")).map, "Howling Abyss");
  EXPECT_EQ(league_presence(Json::parse(R"({"mapNumber":21})")).map, "Nexus Blitz");
  EXPECT_EQ(league_presence(Json::parse(R"({"mapNumber":30})")).map, "Arena");
  // None of these may pass for map 11. 65547 is 65536 + 11, so a number cut down to 16 bits would
  // wrongly name Summoner's Rift, and 11.0 is refused for being a float. The phase stays ingame
  // even for a reply that is not an object.
  for (const char* other : {R"({"mapNumber":11.0})", R"({"mapNumber":-11})",
                            R"({"mapNumber":65547})", R"({"mapNumber":"11"})", "[]"}) {
    auto q = league_presence(Json::parse(other));
    EXPECT_FALSE(q.map) << other;
    EXPECT_EQ(q.phase, "ingame");
  }
  EXPECT_FALSE(league_presence(Json::parse(R"({"gameMode":""})")).queue_id);
  // Lower-casing touches ASCII letters alone: RF and M change, while the Ü keeps its case and its
  // UTF-8 bytes stay intact.
  EXPECT_EQ(league_presence(Json::parse(R"({"gameMode":"ÜRF Mode"})")).queue_id, "Ürf mode");
}

}  // namespace
}  // namespace brenx
