/*
 * Pins how the local Riot Client is found and how its replies are turned into a presence. The
 * lockfile yields port and password; a presence reply is searched for the player's valorant entry,
 * whose private part is base64 around JSON, and that JSON is mapped to phase, map, queue and
 * rounds. Input that cannot be used gives an empty result or a lookup kind, while Riot request
 * failures are errors that carry a status. The closing tests cover the affinity table and the
 * error text for replies that are not JSON.
 */
#include "sync/riot.hpp"

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"
#include "platform/protect.hpp"

namespace brenx {
namespace {

TEST(Lockfile, ReadsPortAndPasswordFromTheUsualForm) {
  auto c = parse_lockfile("Riot Client:4242:56789:s3cr=t/pw:https\n");
  ASSERT_TRUE(c);
  // Port and password are the third and fourth fields. The password is taken as it stands, so =
  // and / inside it survive.
  EXPECT_EQ(c->port, 56789);
  EXPECT_EQ(c->password, "s3cr=t/pw");

  // Fields beyond the fifth are ignored; white space goes only at the ends.
  c = parse_lockfile("  \tRiot Client:1:+2999: pass word :https:extra:more\r\n");
  ASSERT_TRUE(c);
  // A leading plus is accepted, so +2999 gives 2999, and the spaces around the password stay
  // because they are inside the line.
  EXPECT_EQ(c->port, 2999);
  EXPECT_EQ(c->password, " pass word ");
}

TEST(Lockfile, UnusableFormsCountAsAbsent) {
  // A plus without digits, a space before the digits and a minus are refused too: the number is
  // read strictly, without the trimming that the whole line gets.
  for (const char* text : {
           "Riot Client:4242:56789:pw",        // four fields only
           "Riot Client:4242:65536:pw:https",  // above 16 bits
           "Riot Client:4242:-1:pw:https",
           "Riot Client:4242:12a:pw:https",
           "Riot Client:4242::pw:https",
           "Riot Client:4242:+:pw:https",
           "Riot Client:4242: 80:pw:https",
           "",
       })
    EXPECT_FALSE(parse_lockfile(text)) << text;
  // Both ends of the 16-bit range pass. Port 0 is accepted by the parser, so a caller that needs a
  // usable port cannot rely on it to refuse 0.
  EXPECT_EQ(parse_lockfile("a:b:0:p:e")->port, 0);
  EXPECT_EQ(parse_lockfile("a:b:65535:p:e")->port, 65535);
}

TEST(Lockfile, LivesUnderLocalAppDataAndMustBeUtf8) {
  test::TempDir tmp;
  test::EnvGuard env{"LOCALAPPDATA"};
  ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
  auto path = tmp.path() / "Riot Games" / "Riot Client" / "Config" / "lockfile";
  EXPECT_EQ(lockfile_path(), path);

  EXPECT_FALSE(read_lockfile());  // missing
  test::write_text(path, "Riot Client:1:5000:pw\xFF:https");
  // The byte 0xFF never occurs in UTF-8, so the whole file counts as absent although its port
  // field is readable. The same path is read again after each write, so a result must not be
  // cached between calls.
  EXPECT_FALSE(read_lockfile());  // not UTF-8
  test::write_text(path, "Riot Client:1:5000:pw:https");
  ASSERT_TRUE(read_lockfile());
  EXPECT_EQ(read_lockfile()->port, 5000);
}

// The client writes one short line: a file larger than 4 KiB is not its lockfile, is not read on,
// and counts as absent; up to that size the line may be followed by white space.
TEST(Lockfile, AFileLargerThan4KiBIsNotReadOn) {
  test::TempDir tmp;
  const auto path = tmp.path() / "lockfile";
  const std::string line = "Riot Client:1:5000:pw:https";
  // The line has 27 bytes, so 4069 spaces bring it to exactly 4096, and one more tips it over. The
  // text itself would parse in both cases once the trailing spaces are cut, so size alone makes
  // the difference.
  for (const auto& [bytes, reads] : {std::pair{std::size_t{4096}, true}, std::pair{std::size_t{4097}, false}}) {
    test::write_text(path, line + std::string(bytes - line.size(), ' '));
    EXPECT_EQ(read_lockfile(path).has_value(), reads) << bytes << " bytes";
  }
}

// Gives the expected value with map, queue and rounds unset. Cases are compared as whole
// presences, so a field that is filled by mistake fails the test as well.
Presence valorant(std::string phase) {
  Presence p;
  p.product = "valorant";
  p.phase = std::move(phase);
  return p;
}

TEST(ReadPresence, PhaseMapQueueAndRoundsFollowTheirRules) {
  struct Case {
    const char* name;
    const char* json;
    // No value means that the JSON holds no usable loop state, which is not the same as a presence
    // in the menus.
    std::optional<Presence> want;
  };
  auto with = [](Presence p, std::optional<std::string> map, std::optional<std::string> queue,
                 std::optional<std::int32_t> rounds) {
    p.map = std::move(map);
    p.queue_id = std::move(queue);
    p.rounds = rounds;
    return p;
  };
  // Rounds are the sum of both scores, 7 + 5 = 12, and are left out unless both are non-negative
  // integers in the party object and the sum fits 32 bits: 2147483647 + 1 does not. MENUS becomes
  // queue when the party is matchmaking, and a loop state in unexpected case falls back to menus.
  // Empty map and queue texts count as unset.
  const Case cases[] = {
      {"no loop state", R"({"partyPresenceData":{"partyState":"MATCHMAKING"}})", std::nullopt},
      {"loop state not a string", R"({"sessionLoopState":3})", std::nullopt},
      {"in game with map and scores",
       R"({"matchPresenceData":{"sessionLoopState":"INGAME","matchMap":"/Game/Maps/Ascent/Ascent",
           "queueId":"competitive"},
           "partyPresenceData":{
             "partyOwnerMatchScoreAllyTeam":7,"partyOwnerMatchScoreEnemyTeam":5}})",
       with(valorant("ingame"), "/Game/Maps/Ascent/Ascent", "competitive", 12)},
      {"top-level fallback, pregame",
       R"({"sessionLoopState":"PREGAME","matchMap":"/Game/Maps/Bonsai/Bonsai","queueId":""})",
       with(valorant("pregame"), "/Game/Maps/Bonsai/Bonsai", std::nullopt, std::nullopt)},
      {"in game, empty map", R"({"sessionLoopState":"INGAME","matchMap":""})", valorant("ingame")},
      {"queue keeps no map",
       R"({"sessionLoopState":"MENUS","matchMap":"/Game/Maps/Ascent/Ascent",
           "partyPresenceData":{"partyState":"MATCHMAKING"}})",
       valorant("queue")},
      {"case matters", R"({"sessionLoopState":"ingame","partyState":"matchmaking"})",
       valorant("menus")},
      {"match object wins over top level",
       R"({"sessionLoopState":"MENUS","matchPresenceData":{"sessionLoopState":"PREGAME"}})",
       valorant("pregame")},
      {"float score gives no rounds",
       R"({"sessionLoopState":"INGAME","partyPresenceData":{
           "partyOwnerMatchScoreAllyTeam":7.0,"partyOwnerMatchScoreEnemyTeam":5}})",
       valorant("ingame")},
      {"negative score gives no rounds",
       R"({"sessionLoopState":"INGAME","partyPresenceData":{
           "partyOwnerMatchScoreAllyTeam":-1,"partyOwnerMatchScoreEnemyTeam":5}})",
       valorant("ingame")},
      {"scores only from the party object",
       R"({"sessionLoopState":"INGAME",
           "partyOwnerMatchScoreAllyTeam":7,"partyOwnerMatchScoreEnemyTeam":5})",
       valorant("ingame")},
      {"a sum beyond 32 bits gives no rounds",
       R"({"sessionLoopState":"INGAME","partyPresenceData":{
           "partyOwnerMatchScoreAllyTeam":2147483647,"partyOwnerMatchScoreEnemyTeam":1}})",
       valorant("ingame")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_presence(Json::parse(c.json)), c.want) << c.name;
}

// The private part is taken as Json, not as a string, so that tests can also pass null or a
// number.
Json entry(const std::string& puuid, const std::string& product, const Json& priv) {
  return {{"puuid", puuid}, {"product", product}, {"private", priv}};
}

TEST(PickPresence, TakesThePlayersValorantEntry) {
  // The decoy entries say MENUS and the right one says INGAME, so picking by puuid alone or by
  // product alone would show up as a wrong phase.
  const std::string me = "11111111-2222-3333-4444-555555555555";
  const std::string ingame = base64_encode(R"({"sessionLoopState":"INGAME"})");
  const std::string menus = base64_encode(R"({"sessionLoopState":"MENUS"})");
  using Kind = PresenceLookup::Kind;

  // Another product of the same player first, another player's "valorant" entry in between.
  Json reply = {{"presences", Json::array({entry(me, "league_of_legends", menus),
                                           entry("someone-else", "valorant", menus),
                                           entry(me, "valorant", ingame)})}};
  auto found = pick_presence(reply, me);
  EXPECT_EQ(found.kind, Kind::Found);
  EXPECT_EQ(found.presence, valorant("ingame"));

  // A reply without a presences list, or with an object in its place, is treated like a player who
  // is not listed, not as a failure.
  EXPECT_EQ(pick_presence(Json::object(), me).kind, Kind::NotListed);
  EXPECT_EQ(pick_presence(Json{{"presences", Json::object()}}, me).kind, Kind::NotListed);
  EXPECT_EQ(pick_presence(reply, "nobody").kind, Kind::NotListed);
  // The puuid must match byte for byte.
  EXPECT_EQ(pick_presence(reply, "11111111-2222-3333-4444-55555555555").kind, Kind::NotListed);
}

TEST(PickPresence, UnreadablePrivatePartsAreUnrecognised) {
  const std::string me = "me";
  // The entry is found in each case, so the answer must differ from NotListed. The third to last
  // case is sound base64 and JSON but lacks a loop state, for which read_presence gives nothing.
  // The last one shortens "e30=", the encoding of {}, to "e3==", which holds at most a lone
  // opening brace and so cannot yield an object.
  for (const Json& priv :
       {Json(nullptr), Json(42), Json("not base64!"), Json(base64_encode("this is not JSON")),
        Json(base64_encode(R"({"partyState":"MATCHMAKING"})")),
        Json("eyJ"),  // no padding
        Json(base64_encode("{}").substr(0, 2) + "==")}) {
    auto r = pick_presence(Json{{"presences", {entry(me, "valorant", priv)}}}, me);
    EXPECT_EQ(r.kind, PresenceLookup::Kind::Unrecognised) << priv.dump();
    // The lookup carries no presence here, so callers have to check the kind before using it.
    EXPECT_FALSE(r.presence);
  }
  // A missing private member too.
  Json bare = {{"puuid", me}, {"product", "valorant"}};
  EXPECT_EQ(pick_presence(Json{{"presences", {bare}}}, me).kind,
            PresenceLookup::Kind::Unrecognised);
}

TEST(RiotError, IsARiotKindErrorWithItsStatus) {
  // The status is stored with the error and not read back from its text, so it survives added
  // context, which full() puts in front of the message.
  Error e = riot_error(429, "Riot 429");
  EXPECT_EQ(e.message(), "Riot 429");
  EXPECT_EQ(riot_status(e), 429);
  e.context("reading the match history");
  EXPECT_EQ(riot_status(e), 429);  // context keeps the kind
  EXPECT_EQ(e.full(), "reading the match history: Riot 429");
  // A 403 in the wording of a plain error yields no status, and neither does a 429 of the Api
  // kind: both the kind and the stored number count.
  EXPECT_FALSE(riot_status(Error("Riot Client 403 Forbidden for /chat/v1/session")));
  EXPECT_FALSE(riot_status(Error(ErrorKind::Api, 429, "slow down")));
}

}  // namespace
}  // namespace brenx

#include "sync/session_types.hpp"

namespace brenx {
namespace {

TEST(ShardInfo, AffinityTable) {
  struct Case {
    const char* affinity;
    ShardInfo want;
  };
  // The first value keeps the affinity as it was written, while the two after it are lower case.
  // BR gives na and br, the shard and region that the game loop URLs combine as glz-br-1.na. An
  // affinity outside the table is used for both in lower case, and the false flag tells the caller
  // that it was not recognised.
  const Case cases[] = {
      {"na", {"na", "na", "na", true}},       {"BR", {"BR", "na", "br", true}},
      {"latam", {"latam", "na", "latam", true}}, {"eu", {"eu", "eu", "eu", true}},
      {"ap", {"ap", "ap", "ap", true}},       {"kr", {"kr", "kr", "kr", true}},
      {"PBE", {"PBE", "pbe", "na", true}},    {"Mars", {"Mars", "mars", "mars", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(shard_info_for(c.affinity), c.want) << c.affinity;
}

TEST(ParseJsonReply, NamesTheAddressButQuotesNothingOfTheReply) {
  // The body breaks off inside a token. JSON parsers tend to quote the last text they read in
  // their messages, so passing such a message on would put part of the token into logs.
  auto r = parse_json_reply("https://127.0.0.1:5000/entitlements/v1/token?x=1",
                            R"({"accessToken":"eyJ0eXAiOiJKV1Qi)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with(
      "https://127.0.0.1:5000/entitlements/v1/token: the reply is not JSON ("))
      << r.error().full();
  EXPECT_EQ(r.error().full().find("eyJ"), std::string::npos) << r.error().full();
  // The address is cut before its query, which is why the expected text has the colon straight
  // after the path.
  EXPECT_EQ(r.error().full().find("x=1"), std::string::npos) << r.error().full();
}

}  // namespace
}  // namespace brenx
