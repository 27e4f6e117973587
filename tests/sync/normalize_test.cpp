/*
 * Pins down the fixed form that normalize_match builds from raw match details, and which of those
 * forms is_complete_match accepts. Input goes as parsed JSON text or as a generated match through
 * normalize_match, and the result is compared with checked-in files, with literals or, for damaged
 * input, with a table of types. The rules for single values run through run_snippets, which
 * patches one small valid match and reads one value back. Each test builds its own input, so their
 * order does not matter; the golden test writes its fixtures when an environment variable asks for
 * it.
 */
#include "sync/normalize.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>

#include "kit/match_details.hpp"
#include "kit/nested_json.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::MatchShape;
using Ptr = Json::json_pointer;

// Whole matches from the generator against their checked-in normalised form. The fixtures are
// pretty-printed for readable diffs; the member order is the one the upload carries. After a
// deliberate change, BRENX_UPDATE_GOLDEN=1 rewrites them; review the diff before committing it.
TEST(NormalizeMatch, FullMatchesMatchTheirGoldenFiles) {
  struct Golden {
    const char* file;
    MatchShape shape;
  };
  // The second shape turns player_data_names off, so a match under the generator's other naming
  // has to normalise as well. The seeds are fixed because a golden file can match only if each run
  // generates the same details.
  const Golden goldens[] = {
      {"player_data_4_rounds.json", {.rounds = 4, .seed = 7}},
      {"other_names_2_rounds.json",
       {.rounds = 2, .seed = 11, .player_data_names = false, .queue_id = "unrated",
        .map_id = "/Game/Maps/Duality/Duality"}},
  };
  // Being set is what counts, not the value: getenv returns a non-null pointer for an empty text
  // and for "0" too, so the variable has to be unset to go back to a plain comparison.
  const bool update = std::getenv("BRENX_UPDATE_GOLDEN") != nullptr;
  for (const auto& g : goldens) {
    SCOPED_TRACE(g.file);
    auto out = normalize_match(test::make_match_details(g.shape));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(is_complete_match(*out));
    // The comparison is between texts, not JSON values, so member order and the way a number is
    // written (2 or 2.0) count as differences. The fixtures end with a newline, which the dump
    // gets added here.
    std::string text = dump_pretty(*out) + "\n";
    auto path = std::filesystem::path(BRENX_SYNC_FIXTURES) / g.file;
    // The write comes before the read below, so an update run compares the new text with what has
    // just reached the disk. It therefore passes whatever the normaliser produced, and says
    // nothing about whether the change was right.
    if (update) test::write_text(path, text);
    EXPECT_EQ(text, test::read_text(path));
  }
}

// Every list element that is not an object still yields a whole object of defaults, written with
// its members in ascending byte order.
TEST(NormalizeMatch, DefaultsAndMemberOrderAsWritten) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The first input has nothing but a match id: absent lists become [] while the members of
  // matchInfo are still written out. The second gives each top-level list one element that is not
  // an object, and its matchID comes out under matchId. The third does the same a level deeper:
  // the playerStats entry [] turns into a whole entry with empty lists, and the kill 1 into a
  // whole kill with its own finishingDamage object.
  const Case cases[] = {
      {R"({"matchInfo":{"matchId":"m"}})",
       R"({"matchInfo":{"customGameName":null,"gameLengthMillis":0,"gameMode":null,"gameStartMillis":0,)"
       R"("gameVersion":null,"isCompleted":false,"isRanked":false,"mapId":null,"matchId":"m",)"
       R"("provisioningFlowId":null,"queueId":null,"seasonId":null},"matchMvp":null,"players":[],)"
       R"("roundResults":[],"teams":[]})"},
      {R"({"matchInfo":{"matchID":"m"},"players":[5],"teams":[null],"roundResults":["r"]})",
       R"({"matchInfo":{"customGameName":null,"gameLengthMillis":0,"gameMode":null,"gameStartMillis":0,)"
       R"("gameVersion":null,"isCompleted":false,"isRanked":false,"mapId":null,"matchId":"m",)"
       R"("provisioningFlowId":null,"queueId":null,"seasonId":null},"matchMvp":null,)"
       R"("players":[{"characterId":null,"competitiveTier":0,"gameName":null,"partyId":null,)"
       R"("playerCard":null,"playerTitle":null,"puuid":null,"scores":null,"stats":{"abilityCasts":null,)"
       R"("assists":0,"deaths":0,"kills":0,"playtimeMillis":0,"roundsPlayed":0,"score":0},)"
       R"("tagLine":null,"teamId":null}],)"
       R"("roundResults":[{"bombDefuser":null,"bombPlanter":null,"defuseLocation":null,)"
       R"("defusePlayerLocations":[],"defuseRoundTime":0,"plantLocation":null,"plantPlayerLocations":[],)"
       R"("plantRoundTime":0,"plantSite":null,"playerStats":[],"roundCeremony":null,"roundNum":0,)"
       R"("roundResult":null,"roundResultCode":null,"winningTeam":null}],)"
       R"("teams":[{"mvp":null,"numPoints":0,"roundsPlayed":0,"roundsWon":0,"teamId":null,"won":false}]})"},
      {R"({"matchInfo":{"matchId":"m"},"roundResults":[{"playerStats":[[],{"kills":[1],"damage":[{}]}]}]})",
       R"({"matchInfo":{"customGameName":null,"gameLengthMillis":0,"gameMode":null,"gameStartMillis":0,)"
       R"("gameVersion":null,"isCompleted":false,"isRanked":false,"mapId":null,"matchId":"m",)"
       R"("provisioningFlowId":null,"queueId":null,"seasonId":null},"matchMvp":null,"players":[],)"
       R"("roundResults":[{"bombDefuser":null,"bombPlanter":null,"defuseLocation":null,)"
       R"("defusePlayerLocations":[],"defuseRoundTime":0,"plantLocation":null,"plantPlayerLocations":[],)"
       R"("plantRoundTime":0,"plantSite":null,"playerStats":[)"
       R"({"damage":[],"economy":{"armor":null,"loadoutValue":0,"remaining":0,"spent":0,"weapon":null},)"
       R"("kills":[],"puuid":null,"score":0},)"
       R"({"damage":[{"bodyshots":0,"damage":0,"headshots":0,"legshots":0,"receiver":null}],)"
       R"("economy":{"armor":null,"loadoutValue":0,"remaining":0,"spent":0,"weapon":null},)"
       R"("kills":[{"assistants":[],"finishingDamage":{"damageItem":null,"damageType":null,)"
       R"("isSecondaryFireMode":false},"killer":null,"playerLocations":[],"timeSinceGameStartMillis":0,)"
       R"("timeSinceRoundStartMillis":0,"victim":null,"victimLocation":null}],"puuid":null,"score":0}],)"
       R"("roundCeremony":null,"roundNum":0,"roundResult":null,"roundResultCode":null,"winningTeam":null}],)"
       R"("teams":[]})"},
  };
  for (const auto& c : cases) {
    auto out = normalize_match(Json::parse(c.input));
    ASSERT_TRUE(out.has_value()) << c.input;
    // Compared as text because equality of JSON objects may hide a different member order, and
    // because 0 and 0.0 are equal as JSON numbers but not as written.
    EXPECT_EQ(dump_compact(*out), c.expected) << c.input;
  }
}

TEST(NormalizeMatch, RefusesOnlyAMissingMatchInfoOrANonTextMatchId) {
  // Three conditions are tried in turn: the root must be an object, matchInfo must be an object,
  // and the id must be a text. An array that merely holds a good match does not pass the first.
  const char* refused[] = {
      R"({})",
      R"(null)",
      R"([{"matchInfo":{"matchId":"m"}}])",
      R"({"matchInfo":null})",
      R"({"matchInfo":"m"})",
      R"({"matchInfo":{"matchId":null}})",
      R"({"matchInfo":{"matchID":5}})",
      R"({"matchInfo":{"matchId":5,"matchID":"m"}})",  // the first spelling is present, so it counts
  };
  for (const char* input : refused) EXPECT_FALSE(normalize_match(Json::parse(input))) << input;

  // A null first spelling counts as absent, so matchID is used here, whereas the number 5 in the
  // last refused case blocks it. The wrong type of players does not refuse the match; it becomes
  // an empty list.
  auto out = normalize_match(Json::parse(R"({"matchInfo":{"matchId":null,"matchID":"abc"},"players":7})"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["matchInfo"]["matchId"], "abc");
  EXPECT_EQ((*out)["players"], Json::array());
}

// The form copies whole members, such as a player's name, and a copy recurses once per level.
// Details nested past the readers' limit (no reply the program reads can be, but a caller may
// build them) are refused; details just under it keep the name whole.
TEST(NormalizeMatch, RefusesDetailsNestedPastTheReadersLimit) {
  // 256 levels is the deepest accepted form and 257 the first refused one. The million levels show
  // that the depth is found without recursing once per level, which would use up the stack.
  for (std::size_t levels : {256u, 257u, 1'000'000u}) {
    SCOPED_TRACE(testing::Message() << levels << " levels");
    // The name lies inside the details, the players and the player.
    const std::string name = test::nested_arrays(levels - 3);
    // nlohmann's own parser has no limit: it stands for a caller that builds the value.
    const Json details = Json::parse(R"({"matchInfo":{"matchId":"m"},"players":[{"gameName":)" + name + "}]}");
    auto out = normalize_match(details);
    if (levels > 256) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value());
    // The whole text is compared, so a name cut off or replaced by a default near the limit would
    // show up.
    EXPECT_EQ(dump_compact(out->at(Ptr("/players/0/gameName"))), name);
  }
}

// Each case lays values over a small match (keys are JSON pointers into it) and reads one value of
// the result, written compactly.
struct Snippet {
  // The patch is one flat JSON object: each key is a full pointer and its value goes in at that
  // place. An expected value is JSON text too, so a string needs its quotes, as in "p1" with them
  // and null without.
  std::string patch;
  std::string read;
  std::string expected;
};

// Runs each case on its own copy of the small match, which already holds one player, one team and
// one round with one kill, so pointers with index 0 have something to land on. A refused match
// ends the whole run, since ASSERT returns from this helper; a wrong value is reported and the
// next case goes on.
void run_snippets(std::span<const Snippet> cases) {
  for (const auto& c : cases) {
    Json input = Json::parse(
        R"({"matchInfo":{"matchId":"m"},"players":[{}],"teams":[{}],"roundResults":[{"playerStats":[{"kills":[{}]}]}]})");
    const Json patch = Json::parse(c.patch);
    // Indexing with a pointer creates members that are missing on the way. That is how
    // "/players/0/stats/kills" works on a player that starts as {}, and how two keys below the
    // same economy object add to one another.
    for (const auto& [ptr, value] : patch.items()) input[Ptr(ptr)] = value;
    auto out = normalize_match(input);
    ASSERT_TRUE(out.has_value()) << c.patch;
    // at() throws when the pointer leads nowhere, so a member missing from the form fails the test
    // instead of reading as null.
    EXPECT_EQ(dump_compact(out->at(Ptr(c.read))), c.expected) << c.patch;
  }
}

TEST(NormalizeMatch, IntegersFromNumbersAndNumericTexts) {
  const char* kills = "/players/0/stats/kills";
  // Doubled braces are fmt's way to write one brace, so with("17") gives
  // {"/players/0/stats/kills":17}. The value goes in as raw JSON, which is why a row that means a
  // text carries its own quotes.
  auto with = [&](const char* value) { return fmt::format(R"({{"{}":{}}})", kills, value); };
  struct Row {
    const char* value;
    const char* expected;
  };
  // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1. Values beyond the signed 64-bit
  // range stop at its ends, so 18446744073709551615 becomes 9223372036854775807. Texts follow the
  // same rules after parsing: "1e400" is too large for a double and goes to the upper end,
  // "1e-400" is too small and goes to 0. The long row starts with many zeros yet is still huge, so
  // the leading digits cannot decide which end applies. Other JSON types give 0.
  const Row rows[] = {
      {"17", "17"},
      {"17.4", "17"},
      {"2.5", "3"},
      {"-0.5", "-1"},
      {"18446744073709551615", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e300", "9223372036854775807"},
      {"-1e300", "-9223372036854775808"},
      {R"("17")", "17"},
      {R"("17.5")", "18"},
      {R"("-2.5")", "-3"},
      {R"("+5")", "5"},
      {R"(".5")", "1"},
      {R"("5.")", "5"},
      {R"("1e3")", "1000"},
      {R"("1E-2")", "0"},
      {R"("inf")", "9223372036854775807"},
      {R"("-Infinity")", "-9223372036854775808"},
      {R"("NaN")", "0"},
      {R"("1e400")", "9223372036854775807"},
      {R"("-1e400")", "-9223372036854775808"},
      {R"("1e-400")", "0"},
      {R"("0.000000000000000000000000000000000000000000000000000000000000000001e400")",
       "9223372036854775807"},
      // Text that is not wholly a decimal number reads as 0.
      {R"(" 17")", "0"},
      {R"("17 ")", "0"},
      {R"("")", "0"},
      {R"(".")", "0"},
      {R"("1e")", "0"},
      {R"("0x10")", "0"},
      {R"("1_000")", "0"},
      {R"x("nan(1)")x", "0"},
      {R"("infinit")", "0"},
      {"true", "0"},
      {"null", "0"},
      {"[17]", "0"},
      {R"({"v":17})", "0"},
  };
  std::vector<Snippet> cases;
  // The same pointer serves to write the raw value and to read the result, as the member has one
  // name on both sides.
  for (const auto& r : rows) cases.push_back({with(r.value), kills, r.expected});
  run_snippets(cases);
}

// These counts follow other rules than the integer members. What is not a count becomes null
// instead of 0, blanks around a text are dropped (" 4 " gives 4, where a kills text of " 17" gives
// 0), and the texts " inf " and "1e400" give null, although the JSON number 1e300 still stops at
// the largest integer.
TEST(NormalizeMatch, AbilityCastsTakeEitherSpellingAndLenientCounts) {
  const char* casts = "/players/0/stats/abilityCasts";
  // The whole object becomes null when none of its four counts can be read, but a real 0 is a
  // count and keeps it. That is why the last cases also set grenadeCasts to 1: without a readable
  // count there would be no object, and at() could not reach ultimateCasts to show its null.
  const Snippet cases[] = {
      {R"({"/players/0/stats/AbilityCasts":{"GrenadeCasts":3}})", casts,
       R"({"ability1Casts":null,"ability2Casts":null,"grenadeCasts":3,"ultimateCasts":null})"},
      {R"({"/players/0/stats/abilityCasts":null,"/players/0/stats/AbilityCasts":{"grenadeCasts":1}})", casts,
       R"({"ability1Casts":null,"ability2Casts":null,"grenadeCasts":1,"ultimateCasts":null})"},
      {R"({"/players/0/stats/abilityCasts":{"grenadeCasts":null,"GrenadeCasts":2,"ultimateCasts":0}})", casts,
       R"({"ability1Casts":null,"ability2Casts":null,"grenadeCasts":2,"ultimateCasts":0})"},
      // Null when nothing in it is a count.
      {R"({"/players/0/stats/abilityCasts":{"grenadeCasts":null,"ability1Casts":null,"ability2Casts":null,"ultimateCasts":null}})",
       casts, "null"},
      {R"({"/players/0/stats/abilityCasts":{"grenadeCasts":"abc","ultimateCasts":true}})", casts, "null"},
      {R"({"/players/0/stats/abilityCasts":{}})", casts, "null"},
      {R"({"/players/0/stats/abilityCasts":[1,2,3,4]})", casts, "null"},
      // Counts: texts are trimmed, fractions rounded half away from zero, the rest null.
      {R"({"/players/0/stats/abilityCasts/ultimateCasts":" 4 "})", "/players/0/stats/abilityCasts/ultimateCasts", "4"},
      {R"({"/players/0/stats/abilityCasts/ultimateCasts":"\u00a04\u2003\n"})",
       "/players/0/stats/abilityCasts/ultimateCasts", "4"},
      {R"({"/players/0/stats/abilityCasts/ultimateCasts":"4.5"})", "/players/0/stats/abilityCasts/ultimateCasts", "5"},
      {R"({"/players/0/stats/abilityCasts/ultimateCasts":-2.5})", "/players/0/stats/abilityCasts/ultimateCasts", "-3"},
      {R"({"/players/0/stats/abilityCasts/ultimateCasts":1e300})", "/players/0/stats/abilityCasts/ultimateCasts",
       "9223372036854775807"},
      {R"({"/players/0/stats/abilityCasts/ultimateCasts":18446744073709551615})",
       "/players/0/stats/abilityCasts/ultimateCasts", "9223372036854775807"},
      {R"({"/players/0/stats/abilityCasts/grenadeCasts":1,"/players/0/stats/abilityCasts/ultimateCasts":" inf "})",
       "/players/0/stats/abilityCasts/ultimateCasts", "null"},
      {R"({"/players/0/stats/abilityCasts/grenadeCasts":1,"/players/0/stats/abilityCasts/ultimateCasts":"1e400"})",
       "/players/0/stats/abilityCasts/ultimateCasts", "null"},
      {R"({"/players/0/stats/abilityCasts/grenadeCasts":1,"/players/0/stats/abilityCasts/ultimateCasts":"  "})",
       "/players/0/stats/abilityCasts/ultimateCasts", "null"},
      {R"({"/players/0/stats/abilityCasts/grenadeCasts":1,"/players/0/stats/abilityCasts/ultimateCasts":"4 x"})",
       "/players/0/stats/abilityCasts/ultimateCasts", "null"},
  };
  run_snippets(cases);
}

TEST(NormalizeMatch, TextsFlagsCopiesAndSecondSpellings) {
  // Three kinds of member meet here. An mvp must be a non-empty text, else it is null. A flag is
  // true just for the JSON value true, so "true" and 1 both give false. Members such as mapId are
  // copied whatever their type, as the array shows. Where two names exist the first one that is
  // not null wins: queueId "a" beats queueID "b", and puuid beats subject.
  const Snippet cases[] = {
      {R"({"/matchMvp":"p1"})", "/matchMvp", R"("p1")"},
      {R"({"/matchMvp":""})", "/matchMvp", "null"},
      {R"({"/matchMvp":7})", "/matchMvp", "null"},
      {R"({"/teams/0/mvp":""})", "/teams/0/mvp", "null"},
      {R"({"/matchInfo/isRanked":true})", "/matchInfo/isRanked", "true"},
      {R"({"/matchInfo/isRanked":"true"})", "/matchInfo/isRanked", "false"},
      {R"({"/matchInfo/isCompleted":1})", "/matchInfo/isCompleted", "false"},
      {R"({"/teams/0/won":null})", "/teams/0/won", "false"},
      {R"({"/matchInfo/queueId":null,"/matchInfo/queueID":"competitive"})", "/matchInfo/queueId",
       R"("competitive")"},
      {R"({"/matchInfo/queueId":"a","/matchInfo/queueID":"b"})", "/matchInfo/queueId", R"("a")"},
      {R"({"/matchInfo/provisioningFlowID":"Matchmaking"})", "/matchInfo/provisioningFlowId", R"("Matchmaking")"},
      {R"({"/matchInfo/mapId":[1,{"a":null}]})", "/matchInfo/mapId", R"([1,{"a":null}])"},
      {R"({"/players/0/subject":"s"})", "/players/0/puuid", R"("s")"},
      {R"({"/players/0/puuid":"p","/players/0/subject":"s"})", "/players/0/puuid", R"("p")"},
      {R"({"/roundResults/0/playerStats/0/subject":"s"})", "/roundResults/0/playerStats/0/puuid", R"("s")"},
      {R"({"/players/0/scores":{"combatScore":250}})", "/players/0/scores", R"({"combatScore":250})"},
      {R"({"/players/0/scores":[250]})", "/players/0/scores", "null"},
      {R"({"/players/0/stats":"x"})", "/players/0/stats/kills", "0"},
      {R"({"/roundResults/0/playerStats/0/economy/weapon":"W","/roundResults/0/playerStats/0/economy/spent":"900"})",
       "/roundResults/0/playerStats/0/economy", R"({"armor":null,"loadoutValue":0,"remaining":0,"spent":900,"weapon":"W"})"},
  };
  run_snippets(cases);
}

TEST(NormalizeMatch, KillsAndLocations) {
  // The one kill of the small match.
  const std::string k = "/roundResults/0/playerStats/0/kills/0";
  // In the long playerLocations case a, b, e and f stay. The bare 7, the id 5, c without a
  // location and d with the text "2" as a coordinate are dropped without leaving a gap. For b the
  // null puuid falls back to subject, 3.5 rounds to 4, and its view is null because it is a text.
  // The view 1.23456 becomes 1.235, and 2 is written as 2.0. For f, 1e306 times a thousand would
  // exceed a double, and the view expected is null. Coordinates must be numbers here, unlike plain
  // integer members, which also read texts.
  const Snippet cases[] = {
      {fmt::format(R"({{"{0}/gameTime":5,"{0}/roundTime":6}})", k), k,
       R"({"assistants":[],"finishingDamage":{"damageItem":null,"damageType":null,"isSecondaryFireMode":false},)"
       R"("killer":null,"playerLocations":[],"timeSinceGameStartMillis":5,"timeSinceRoundStartMillis":6,)"
       R"("victim":null,"victimLocation":null})"},
      {fmt::format(R"({{"{0}/timeSinceGameStartMillis":null,"{0}/gameTime":9}})", k),
       k + "/timeSinceGameStartMillis", "9"},
      {fmt::format(R"({{"{0}/assistants":["a","b"]}})", k), k + "/assistants", R"(["a","b"])"},
      {fmt::format(R"({{"{0}/assistants":"a"}})", k), k + "/assistants", "[]"},
      {fmt::format(R"({{"{0}/finishingDamage":{{"damageType":"Weapon","damageItem":"W","isSecondaryFireMode":true}}}})", k),
       k + "/finishingDamage", R"({"damageItem":"W","damageType":"Weapon","isSecondaryFireMode":true})"},
      // Kept: a text id and a readable location; the view rounded to three decimals, else null.
      {fmt::format(R"({{"{0}/playerLocations":[{{"puuid":"a","viewRadians":1.23456,"location":{{"x":1,"y":2}}}},7,)"
                   R"({{"subject":5,"location":{{"x":1,"y":2}}}},{{"puuid":"c"}},)"
                   R"({{"puuid":null,"subject":"b","viewRadians":"1.2","location":{{"x":3.5,"y":4}}}},)"
                   R"({{"puuid":"d","viewRadians":2,"location":{{"x":1,"y":"2"}}}},)"
                   R"({{"puuid":"e","viewRadians":2,"location":{{"x":0,"y":0}}}},)"
                   R"({{"puuid":"f","viewRadians":1e306,"location":{{"x":0,"y":0}}}}]}})",
                   k),
       k + "/playerLocations",
       R"([{"location":{"x":1,"y":2},"puuid":"a","viewRadians":1.235},)"
       R"({"location":{"x":4,"y":4},"puuid":"b","viewRadians":null},)"
       R"({"location":{"x":0,"y":0},"puuid":"e","viewRadians":2.0},)"
       R"({"location":{"x":0,"y":0},"puuid":"f","viewRadians":null}])"},
      {fmt::format(R"({{"{0}/playerLocations":{{"puuid":"a","location":{{"x":1,"y":2}}}}}})", k),
       k + "/playerLocations", "[]"},
      {R"({"/roundResults/0/plantLocation":{"x":1200.6,"y":-35}})", "/roundResults/0/plantLocation",
       R"({"x":1201,"y":-35})"},
      {R"({"/roundResults/0/plantLocation":{"x":1e300,"y":-0.5}})", "/roundResults/0/plantLocation",
       R"({"x":9223372036854775807,"y":-1})"},
      {R"({"/roundResults/0/plantLocation":{"x":"1200","y":-35}})", "/roundResults/0/plantLocation", "null"},
      {R"({"/roundResults/0/defuseLocation":{"x":1}})", "/roundResults/0/defuseLocation", "null"},
      {R"({"/roundResults/0/defuseLocation":[1,2]})", "/roundResults/0/defuseLocation", "null"},
      {R"({"/roundResults/0/defuseLocation":{"x":true,"y":1}})", "/roundResults/0/defuseLocation", "null"},
      {R"({"/roundResults/0/plantPlayerLocations":[{"subject":"s","viewRadians":-0.0004,"location":{"x":1,"y":1}}]})",
       "/roundResults/0/plantPlayerLocations", R"([{"location":{"x":1,"y":1},"puuid":"s","viewRadians":-0.0}])"},
      {R"({"/roundResults/0/defusePlayerLocations":null})", "/roundResults/0/defusePlayerLocations", "[]"},
  };
  run_snippets(cases);
}

// The filter over a normalised match: it starts from a complete one and changes one thing.
TEST(IsCompleteMatch, RefusesUnfinishedEmptyAndUnsupportedMatches) {
  // Empty objects are enough in the lists, because the normaliser fills each with defaults and the
  // filter cases below need no more than lists that are not empty.
  const Json complete = *normalize_match(Json::parse(
      R"({"matchInfo":{"matchId":"m","isCompleted":true,"queueId":"competitive","mapId":"/Game/Maps/Ascent/Ascent"},)"
      R"("players":[{}],"teams":[{}],"roundResults":[{}]})"));
  // Without this check the refused cases below would prove nothing: a base that is already refused
  // makes each of them pass for the wrong reason.
  ASSERT_TRUE(is_complete_match(complete));
  struct Case {
    const char* ptr;
    Json value;
    bool accepted;
  };
  // Queue names compare without regard to case but otherwise exactly for deathmatch:
  // "teamdeathmatch" and "deathmatch " with its trailing space are accepted. Skirmish is refused
  // anywhere in the name, as in newmap_skirmish_2v2. For a map the part after the last slash
  // decides, so /Game/Maps/Range/Ascent is accepted although a folder is called Range, and so is
  // /Game/Maps/Range/, whose last part is empty. A queue or map that is null, and a queue that is
  // a number, does not refuse the match.
  const Case cases[] = {
      {"/matchInfo/isCompleted", false, false},
      {"/players", Json::array(), false},
      {"/teams", Json::array(), false},
      {"/roundResults", Json::array(), false},
      {"/matchInfo/queueId", "Deathmatch", false},
      {"/matchInfo/queueId", "DEATHMATCH", false},
      {"/matchInfo/queueId", "hurm", false},
      {"/matchInfo/queueId", "HURM", false},
      {"/matchInfo/queueId", "newmap_skirmish_2v2", false},
      {"/matchInfo/queueId", "SkIrMiSh", false},
      {"/matchInfo/queueId", "s\xE2\x84\xAAirmish", false},  // Kelvin sign: lower case is k
      {"/matchInfo/queueId", "teamdeathmatch", true},
      {"/matchInfo/queueId", "deathmatch ", true},
      {"/matchInfo/queueId", "swiftplay", true},
      {"/matchInfo/queueId", 5, true},
      {"/matchInfo/queueId", nullptr, true},
      {"/matchInfo/mapId", "/Game/Maps/Poveglia/Range", false},
      {"/matchInfo/mapId", "/Game/Maps/PovegliaV2/RANGEV2", false},
      {"/matchInfo/mapId", "/Game/Maps/NPEV2/NPEV2", false},
      {"/matchInfo/mapId", "/Game/Maps/Skirmish/Skirmish_A", false},
      {"/matchInfo/mapId", "SKIRMISHB", false},
      {"/matchInfo/mapId", "range", false},
      {"/matchInfo/mapId", "/Game/Maps/Range/Ascent", true},
      {"/matchInfo/mapId", "/Game/Maps/Range/", true},
      {"/matchInfo/mapId", "/Game/Maps/Ascent/RangeV3", true},
      {"/matchInfo/mapId", "/Game/Maps/Jam/Lotus", true},
      {"/matchInfo/mapId", nullptr, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    Json m = complete;
    m[Ptr(c.ptr)] = c.value;
    EXPECT_EQ(is_complete_match(m), c.accepted) << c.ptr << " = " << c.value.dump();
  }
  // Not a normalised match at all: refused, never a crash.
  for (const char* junk : {"null", "[]", R"({"matchInfo":5})", R"({"matchInfo":{"isCompleted":"true"}})"})
    EXPECT_FALSE(is_complete_match(Json::parse(junk))) << junk;
}

// Checks a value against a shape written from the wire format: an object lists its members
// exactly; [shape] is an array of such elements; a text names a type ("?" allows null).
void expect_shape(const Json& value, const Json& shape, const std::string& where) {
  if (shape.is_object()) {
    ASSERT_TRUE(value.is_object()) << where << ": " << value.dump();
    // Equal sizes together with the contains check in the loop mean the two member sets are the
    // same, so an extra member fails as well as a missing one.
    ASSERT_EQ(value.size(), shape.size()) << where << ": " << value.dump();
    for (const auto& [key, inner] : shape.items()) {
      // This has to come before the indexing below: reading a missing key from a const JSON object
      // is undefined in nlohmann, and ASSERT leaves the function first.
      ASSERT_TRUE(value.contains(key)) << where << " lacks " << key;
      expect_shape(value[key], inner, where + "/" + key);
    }
    return;
  }
  if (shape.is_array()) {
    ASSERT_TRUE(value.is_array()) << where;
    // The first element of the shape stands for each element of the value, so an empty array
    // passes whatever its element shape is.
    for (size_t i = 0; i < value.size(); ++i) expect_shape(value[i], shape[0], where + "/" + std::to_string(i));
    return;
  }
  std::string type = shape.get<std::string>();
  // The mark is taken off after the null check, so "location?" goes on as "location" and reaches
  // the expansions below.
  if (type.ends_with("?")) {
    if (value.is_null()) return;
    type.pop_back();
  }
  // Expands to an exact object, so a location with a third member, or with a coordinate written as
  // a fraction, is refused.
  if (type == "location") return expect_shape(value, Json{{"x", "int"}, {"y", "int"}}, where);
  if (type == "casts")
    return expect_shape(value,
                        Json{{"grenadeCasts", "int?"}, {"ability1Casts", "int?"},
                             {"ability2Casts", "int?"}, {"ultimateCasts", "int?"}},
                        where);
  // A name not in this list leaves ok false, so a misspelt type in the shape fails instead of
  // accepting anything. "int" takes signed and unsigned integers, while "float" does not take an
  // integer: a view of 2 has to be stored as 2.0.
  bool ok = type == "any" || (type == "int" && value.is_number_integer()) ||
            (type == "bool" && value.is_boolean()) || (type == "string" && value.is_string()) ||
            (type == "float" && value.is_number_float()) || (type == "object" && value.is_object());
  ASSERT_TRUE(ok) << where << ": expected " << type << ", got " << value.dump();
}

// Every member and element of a value, once each.
void collect_paths(const Json& value, const Ptr& at, std::vector<Ptr>& out) {
  // The root has an empty pointer and is left out. The damage test needs that, since it removes a
  // target through its parent and its last part, and the root has neither. Parents come before
  // their children in the list.
  if (!at.empty()) out.push_back(at);
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) collect_paths(inner, at / key, out);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) collect_paths(value[i], at / i, out);
  }
}

// Riot's replies are outside input: damaged anywhere, the normaliser still gives the whole form
// (or refuses the match) and the filter still answers.
TEST(NormalizeMatch, DamagedDetailsStillGiveTheWholeForm) {
  // A braced list of pairs that start with a text becomes a JSON object in nlohmann. Lists in the
  // shape are therefore spelt with Json::array, which keeps an element from being taken for a
  // member.
  const Json location = {{"puuid", "string"}, {"viewRadians", "float?"}, {"location", "location"}};
  // "any" marks the members the normaliser copies as they are, so damage may leave another type
  // there. The typed members must hold their type after any damage, and "?" marks those where null
  // is the answer to an unusable value.
  const Json shape = {
      {"matchInfo",
       {{"matchId", "string"}, {"mapId", "any"}, {"gameLengthMillis", "int"}, {"gameStartMillis", "int"},
        {"provisioningFlowId", "any"}, {"isCompleted", "bool"}, {"customGameName", "any"}, {"queueId", "any"},
        {"gameMode", "any"}, {"isRanked", "bool"}, {"seasonId", "any"}, {"gameVersion", "any"}}},
      {"matchMvp", "string?"},
      {"players", Json::array({{{"puuid", "any"}, {"gameName", "any"}, {"tagLine", "any"}, {"teamId", "any"},
                                {"partyId", "any"}, {"characterId", "any"}, {"competitiveTier", "int"},
                                {"playerCard", "any"}, {"playerTitle", "any"}, {"scores", "object?"},
                                {"stats", {{"score", "int"}, {"roundsPlayed", "int"}, {"kills", "int"},
                                           {"deaths", "int"}, {"assists", "int"}, {"playtimeMillis", "int"},
                                           {"abilityCasts", "casts?"}}}}})},
      {"teams", Json::array({{{"teamId", "any"}, {"won", "bool"}, {"roundsPlayed", "int"}, {"roundsWon", "int"},
                              {"numPoints", "int"}, {"mvp", "string?"}}})},
      {"roundResults",
       Json::array(
           {{{"roundNum", "int"}, {"roundResult", "any"}, {"roundCeremony", "any"}, {"winningTeam", "any"},
             {"bombPlanter", "any"}, {"bombDefuser", "any"}, {"plantRoundTime", "int"}, {"plantSite", "any"},
             {"plantLocation", "location?"}, {"plantPlayerLocations", Json::array({location})},
             {"defuseRoundTime", "int"}, {"defuseLocation", "location?"},
             {"defusePlayerLocations", Json::array({location})}, {"roundResultCode", "any"},
             {"playerStats",
              Json::array({{{"puuid", "any"},
                            {"kills", Json::array({{{"timeSinceGameStartMillis", "int"},
                                                    {"timeSinceRoundStartMillis", "int"},
                                                    {"killer", "any"},
                                                    {"victim", "any"},
                                                    {"assistants", "any"},
                                                    {"victimLocation", "location?"},
                                                    {"playerLocations", Json::array({location})},
                                                    {"finishingDamage", {{"damageType", "any"},
                                                                         {"damageItem", "any"},
                                                                         {"isSecondaryFireMode", "bool"}}}}})},
                            {"damage", Json::array({{{"receiver", "any"}, {"damage", "int"}, {"legshots", "int"},
                                                     {"bodyshots", "int"}, {"headshots", "int"}}})},
                            {"score", "int"},
                            {"economy", {{"loadoutValue", "int"}, {"weapon", "any"}, {"armor", "any"},
                                         {"remaining", "int"}, {"spent", "int"}}}}})}}})},
  };

  // The undamaged match is checked against the shape first, so that an error in the shape itself
  // is not mistaken for an effect of damage.
  const Json original = test::make_match_details({.rounds = 2, .seed = 3});
  {
    auto out = normalize_match(original);
    ASSERT_TRUE(out);
    expect_shape(*out, shape, "");
  }
  // The values cover each JSON type and also near misses: numbers past the 64-bit range, texts
  // that read as numbers, a good location, one with a text coordinate, and a usable list of player
  // locations that may land where another list belongs.
  const Json replacements = Json::parse(
      R"([null,true,false,0,-1,2.5,-2.5,18446744073709551615,-9223372036854775808,1e300,-1e300,"","17"," 4 ",)"
      R"("abc","inf","NaN",[],{},[1,"a",null,{}],{"x":1,"y":2},{"x":"1","y":2},[{"puuid":"p","location":{"x":1,"y":2}}]])");
  std::vector<Ptr> paths;
  collect_paths(original, Ptr(), paths);
  // The standard fixes the numbers this engine yields for a seed, and the code takes remainders
  // instead of a library distribution, whose results may differ between libraries. A failing round
  // therefore comes back on each run.
  std::mt19937_64 rng(20240501);
  for (int round = 0; round < 300; ++round) {
    // Damage starts again from the original in each round and adds up over three changes, so a
    // later change may hit a value that an earlier one put in.
    Json doc = original;
    for (int change = 0; change < 3; ++change) {
      const Ptr& target = paths[rng() % paths.size()];
      // The paths were listed from the undamaged match. Without this check, indexing by a path
      // that is gone could create it again or throw.
      if (!doc.contains(target)) continue;  // an earlier change took it away
      // About one change in four removes the target, and the others replace it.
      if (rng() % 4 == 0) {
        Json& parent = doc[target.parent_pointer()];
        // Objects erase by name and arrays by index, hence the conversion to a number in the other
        // branch. Erasing from an array moves the later elements down, so a later path may then
        // meet its neighbour.
        if (parent.is_object()) parent.erase(target.back());
        else if (parent.is_array()) parent.erase(std::stoul(target.back()));
      } else {
        doc[target] = replacements[rng() % replacements.size()];
      }
    }
    auto out = normalize_match(doc);
    // Refusal is a valid result here, for example when the damage removes matchInfo or turns the
    // match id into a number.
    if (!out) continue;
    expect_shape(*out, shape, "");
    // An ASSERT inside expect_shape ends that function, not this test, so the loop has to ask. It
    // then prints the damaged document, without which the failure could not be traced to its
    // input, and stops before more rounds bury it.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "damaged input: " << doc.dump();
      return;
    }
    (void)is_complete_match(*out);
  }
}

}  // namespace
}  // namespace brenx
