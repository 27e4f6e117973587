// The local and remote Riot calls against the fakes of tests/kit on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/config.hpp"
#include "kit/fake_riot.hpp"
#include "kit/nested_json.hpp"
#include "sync/lobby.hpp"
#include "sync/riot.hpp"
#include "sync/riot_remote.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;
using test::FakeRiotClient;
using test::FakeRiotServices;
using test::PresenceState;
using test::Reply;

// Restores the settings a test changes.
class ConfigGuard {
 public:
  // Copies the shared settings on entry; the destructor puts the copy back when the test ends,
  // also when an ASSERT returns early. A test that changes config() needs the guard first, or its
  // short timeouts and closed ports carry over into later tests.
  ConfigGuard() : saved_(config()) {}
  ~ConfigGuard() { config() = saved_; }

 private:
  Config saved_;
};

// The client as the watcher finds it: through the fake's lockfile.
LocalClient client_of(const FakeRiotClient& fake) {
  // EXPECT is used because ASSERT does not work in a function that returns a value. The port check
  // catches a lockfile of some other client. If none can be read, the caller gets a default
  // LocalClient and its own checks fail instead of an empty value being dereferenced.
  auto c = read_lockfile();
  EXPECT_TRUE(c && c->port == fake.port());
  return c.value_or(LocalClient{});
}

// The lockfile's password goes out as HTTP Basic credentials under the user name riot. The request
// is looked at on the fake's side, so the test sees what was sent and not just that an answer came
// back.
TEST(LocalGet, AnswersWithTheLockfilesPasswordOnly) {
  FakeRiotClient fake;
  LocalClient c = client_of(fake);

  auto session = local_get(c, "/chat/v1/session");
  ASSERT_TRUE(session) << session.error().full();
  EXPECT_EQ((*session)["puuid"], fake.player().puuid);
  auto sent = fake.server().requests("GET", "/chat/v1/session");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Basic " + test::base64("riot:" + fake.password()));

  // Changes just the local copy; the fake still expects its own password and answers 401. The
  // error text carries the status, its phrase and the path.
  c.password = "wrong";
  EXPECT_EQ(local_get(c, "/chat/v1/session").error().full(),
            "Riot Client 401 Unauthorized for /chat/v1/session");
}

TEST(LocalGet, RefusedStatusesAndBadBodiesFailWithTheirTexts) {
  FakeRiotClient fake;
  LocalClient c = client_of(fake);
  // Replies scripted for one path are used up in order, one per request, so the three calls below
  // meet 403, 599 and the HTML page in turn. Moving a call changes which reply it gets.
  fake.server().reply("GET", "/chat/v4/presences", Reply::json({{"message", "no"}}, 403));
  fake.server().reply("GET", "/chat/v4/presences", Reply::json(Json::object(), 599));
  fake.server().reply("GET", "/chat/v4/presences", Reply::text("<html>", 200));

  EXPECT_EQ(local_get(c, "/chat/v4/presences").error().full(),
            "Riot Client 403 Forbidden for /chat/v4/presences");
  // 599 has no standard phrase, so the text has a placeholder where the others have words such as
  // Forbidden.
  EXPECT_EQ(local_get(c, "/chat/v4/presences").error().full(),
            "Riot Client <unknown status code> for /chat/v4/presences");
  auto bad = local_get(c, "/chat/v4/presences");
  ASSERT_FALSE(bad);
  // The start is compared instead of the whole, which leaves room for details after the sentence.
  // A bad body is reported with the full address, unlike a refused status, which names just the
  // path.
  EXPECT_TRUE(bad.error().full().starts_with("https://127.0.0.1:" + std::to_string(c.port) +
                                             "/chat/v4/presences: the reply is not JSON"))
      << bad.error().full();
  EXPECT_EQ(local_get(c, "/no/such/path").error().full(),
            "Riot Client 404 Not Found for /no/such/path");
}

TEST(LocalGet, AClosedOrSilentClientIsUnreachableOnLoopback) {
  ConfigGuard guard;
  FakeRiotClient fake;
  LocalClient c = client_of(fake);

  // The reply waits 10 s against a limit of 300 ms, so the call ends by the limit and the test
  // stays short. Set after the guard, which restores the old value.
  config().riot_local_timeout_ms = 300;
  fake.server().reply("GET", "/chat/v1/session", Reply::json(Json::object()).after(10s));
  auto slow = local_get(c, "/chat/v1/session");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ErrorKind::Timeout);
  EXPECT_NE(slow.error().full().find("127.0.0.1"), std::string::npos) << slow.error().full();

  fake.stop();  // the lockfile stays behind
  // A lockfile alone does not prove that a client is running: it can still be read here while the
  // connection is refused. Callers tell the two cases apart by kind, Timeout for the silent client
  // and Unreachable for the stopped one.
  EXPECT_TRUE(read_lockfile());
  auto refused = local_get(c, "/chat/v1/session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unreachable);
  EXPECT_NE(refused.error().full().find("127.0.0.1"), std::string::npos);
}

TEST(FetchPresences, FollowsTheScriptedPresences) {
  FakeRiotClient fake;
  LocalClient c = client_of(fake);
  const std::string me = fake.player().puuid;
  using Kind = PresenceLookup::Kind;

  // Lists the same player a second time under another product. The lookup has to pass over this
  // entry; picking by puuid alone could return it in place of the scripted states.
  fake.add_presence_entry({{"puuid", me}, {"product", "league_of_legends"}, {"private", "e30="}});
  fake.queue_presences({PresenceState::queue(), PresenceState::pregame("/Game/Maps/Ascent/Ascent"),
                        PresenceState::ingame("/Game/Maps/Ascent/Ascent", 3, 2)});
  std::vector<std::string> phases;
  // Four calls for three queued states: once the queue is used up the fake reports menus, which
  // gives the last phase expected below.
  for (int i = 0; i < 4; ++i) {
    auto r = fetch_presences(c, me);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->kind, Kind::Found);
    phases.push_back(r->presence->phase);
    if (r->presence->phase == "ingame") {
      // The rounds played are the sum of both scores, 3 + 2.
      EXPECT_EQ(r->presence->rounds, 5);
      EXPECT_EQ(r->presence->map, "/Game/Maps/Ascent/Ascent");
      EXPECT_EQ(r->presence->queue_id, "competitive");
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"queue", "pregame", "ingame", "menus"}));

  // A private part that decodes but is not JSON is an answer of its own kind, Unrecognised, and no
  // error. A player without an entry is NotListed, while a refused request, such as the 503 below,
  // does come back as an error.
  fake.set_presence_private(Json(test::base64("not json")));
  EXPECT_EQ(fetch_presences(c, me)->kind, Kind::Unrecognised);
  fake.clear_presence();
  EXPECT_EQ(fetch_presences(c, me)->kind, Kind::NotListed);

  fake.server().reply("GET", "/chat/v4/presences", Reply::json(Json::object(), 503));
  EXPECT_EQ(fetch_presences(c, me).error().full(),
            "Riot Client 503 Service Unavailable for /chat/v4/presences");
}

// Has the shape of a real id, because fetch_match_details refuses an id of another form before it
// sends anything.
const std::string kMatch = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
const std::string kMe = "9f1c2d3e-4b5a-4c6d-8e7f-001122334455";
const RiotAuth kAuth{"access-jwt", "entitlements-jwt"};

TEST(RiotRemoteGet, SendsTheRiotHeadersAndTurnsRefusalsIntoRiotErrors) {
  FakeRiotServices riot;
  // From here on the fake answers these two tokens and refuses others, so a successful call also
  // proves that both were sent.
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  riot.set_match(kMatch, {{"matchInfo", {{"matchId", kMatch}}}});

  auto details = fetch_match_details(kAuth, "release-1", "eu", kMatch);
  ASSERT_TRUE(details) << details.error().full();
  EXPECT_EQ((*details)["matchInfo"]["matchId"], kMatch);
  auto sent = riot.requests("/match-details/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-jwt");
  EXPECT_EQ(sent[0].header("x-riot-entitlements-jwt"), "entitlements-jwt");
  EXPECT_EQ(sent[0].header("x-riot-clientversion"), "release-1");
  // Just the length of this fixed header is pinned, which is enough to notice a change in how it
  // is built.
  EXPECT_EQ(sent[0].header("x-riot-clientplatform")->size(), 180u);
  EXPECT_EQ(sent[0].header("accept"), "application/json");

  // An unknown match: 404; a rate limit: 429, each with its status for the callers to test.
  auto missing = fetch_match_details(kAuth, "", "eu", "ffffffff-4e5f-4789-abcd-ef0123456789");
  ASSERT_FALSE(missing);
  EXPECT_EQ(riot_status(missing.error()), 404);
  EXPECT_EQ(missing.error().full(), "Riot 404");
  // The limit holds for one request: the next call gets 429 and the one after it succeeds, with
  // the match still set.
  riot.rate_limit("/match-details/");
  auto limited = fetch_match_details(kAuth, "", "eu", kMatch);
  EXPECT_EQ(riot_status(limited.error()), 429);
  EXPECT_EQ(limited.error().message(), "Riot 429");
  EXPECT_TRUE(fetch_match_details(kAuth, "", "eu", kMatch));  // the limit has passed

  // A match id from outside that is not one never reaches the service.
  riot.server().clear_requests();
  EXPECT_FALSE(fetch_match_details(kAuth, "", "eu", "../../mmr/v1/players/x"));
  EXPECT_TRUE(riot.requests().empty());
}

TEST(RiotRemoteGet, ServesHistoryPagesMmrAndLobbies) {
  // Gives each region its shard. In latam the two differ, which is why the lobby addresses below
  // take "latam" and "na" separately, while for eu both have the same name.
  FakeRiotServices riot({{"eu", "eu"}, {"latam", "na"}});
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  std::vector<test::HistoryMatch> history;
  // The padded hexadecimal number makes each id distinct, and the start times fall by one per
  // match, so a wrong offset would show in both.
  for (int i = 0; i < 25; ++i)
    history.push_back({fmt::format("{:08x}-0000-4000-8000-000000000000", i), 1000 - i});
  riot.set_history(kMe, history);
  // Asks for 20 to 40 of 25 matches, so the page holds the last 5. Its first entry is history[20],
  // with the start time 1000 - 20 = 980.
  auto page = riot_remote_get(*match_history_url("eu", kMe, 20, 40), kAuth, "");
  ASSERT_TRUE(page) << page.error().full();
  ASSERT_EQ((*page)["History"].size(), 5u);
  EXPECT_EQ((*page)["History"][0]["MatchID"], history[20].match_id);
  EXPECT_EQ((*page)["History"][0]["GameStartTime"], 980);

  riot.set_mmr(kMe, {{"Subject", kMe}});
  EXPECT_EQ((*fetch_player_mmr(kAuth, "", "eu", kMe))["Subject"], kMe);
  riot.set_competitive_updates(kMe, {{"Matches", Json::array()}});
  EXPECT_TRUE(
      riot_remote_get(*competitive_updates_url("eu", kMe, 0, 20), kAuth, "")->contains("Matches"));

  riot.set_coregame(kMe, kMatch, {{"MatchID", kMatch}, {"Players", Json::array()}});
  auto player =
      riot_remote_get(*game_loop_player_url(GameLoop::CoreGame, "latam", "na", kMe), kAuth, "");
  ASSERT_TRUE(player) << player.error().full();
  EXPECT_EQ((*player)["MatchID"], kMatch);
  EXPECT_TRUE(
      riot_remote_get(*game_loop_match_url(GameLoop::CoreGame, "latam", "na", kMatch), kAuth, ""));
  // The player is in a running game and no pregame was set, so this address answers 404. That
  // status is how a caller learns that the player is not in that phase.
  EXPECT_EQ(riot_status(riot_remote_get(
                            *game_loop_player_url(GameLoop::Pregame, "latam", "na", kMe), kAuth, "")
                            .error()),
            404);
  auto content = riot_remote_get(*content_url("na"), kAuth, "");
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["Seasons"][1]["Type"], "act");
}

TEST(RiotRemoteGet, TheServicesRefuseOtherTokens) {
  FakeRiotServices riot;
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  riot.set_mmr(kMe, {{"Subject", kMe}});
  EXPECT_TRUE(fetch_player_mmr(kAuth, "", "eu", kMe));
  // Each token is wrong once while the other is right, then both are empty, so a check of just one
  // of them would not be enough to pass.
  for (const RiotAuth& wrong : {RiotAuth{"other-access", kAuth.entitlements_token},
                                RiotAuth{kAuth.access_token, "other-entitlements"},
                                RiotAuth{"", ""}}) {
    auto r = fetch_player_mmr(wrong, "", "eu", kMe);
    ASSERT_FALSE(r);
    EXPECT_EQ(riot_status(r.error()), 400);
  }
  // Every call carries the platform and the version (empty when unknown).
  auto sent = riot.requests("/mmr/");
  ASSERT_FALSE(sent.empty());
  // The header is an optional value: this line asks that it is present at all. The next compares
  // with an empty text, which an absent header would not equal, so an unknown version is sent
  // empty instead of being left out.
  EXPECT_TRUE(sent[0].header("x-riot-clientplatform"));
  EXPECT_EQ(sent[0].header("x-riot-clientversion"), "");
}

TEST(RiotRemoteGet, TransportFailuresNameTheHost) {
  ConfigGuard guard;
  // {shard} is filled in for each call, which gives the host pd.eu.a.pvp.net for eu. The closed
  // port is what makes the connection fail.
  config().riot_player_data_host =
      "https://pd.{shard}.a.pvp.net:" + std::to_string(test::closed_port());
  // Written as host:port:address, the entry maps the service's name to loopback, so the test can
  // use the real host name and look for it in the error.
  config().resolve.push_back("pd.eu.a.pvp.net:" + std::to_string(test::closed_port()) +
                             ":127.0.0.1");
  auto r = fetch_player_mmr(kAuth, "", "eu", kMe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
  // No reply came, so there is no status to report. Callers can tell this from a refusal, where
  // riot_status has a value.
  EXPECT_FALSE(riot_status(r.error()));
  EXPECT_NE(r.error().full().find("pd.eu.a.pvp.net"), std::string::npos) << r.error().full();
}

TEST(ResolveNames, AsksInChunksOfFiftyWithoutRepeats) {
  FakeRiotServices riot;
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  std::vector<std::string> puuids;
  for (int i = 0; i < 120; ++i) {
    puuids.push_back("p" + std::to_string(i));
    riot.set_name(puuids.back(), "Name" + std::to_string(i), "T" + std::to_string(i));
  }
  // With the repeated p7 and the empty id the list has 122 entries, but 120 are asked for and
  // returned. The requests hold 50, 50 and 20 ids; the extra two would have made the last one 22.
  puuids.push_back("p7");
  puuids.push_back("");
  auto names = resolve_names(kAuth, "v", "eu", puuids);
  ASSERT_TRUE(names) << names.error().full();
  EXPECT_EQ(names->size(), 120u);
  EXPECT_EQ(names->at("p7"), (ResolvedName{"p7", "Name7", "T7"}));

  auto sent = riot.requests("/name-service/v2/players");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-jwt");
  EXPECT_EQ(sent[0].json().size(), 50u);
  EXPECT_EQ(sent[1].json().size(), 50u);
  EXPECT_EQ(sent[2].json().size(), 20u);
  // Eleven characters cover the first two ids with their commas: no blanks are written, and the
  // order is that of the caller's list.
  EXPECT_EQ(sent[0].body.substr(0, 11), R"(["p0","p1",)");  // compact

  riot.server().clear_requests();
  // With nothing to ask, the result is an empty map and not an error, and no request is made.
  EXPECT_TRUE(resolve_names(kAuth, "v", "eu", {})->empty());
  EXPECT_TRUE(riot.requests().empty());
}

TEST(ResolveNames, ReadsEveryKeyStyleAndFailsAsAWhole) {
  FakeRiotServices riot;
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  riot.set_name("a", "Ace", "EUW");
  std::vector<std::string> ask = {"a", "unknown"};
  // The fake writes the same answer in four key styles, and each has to read as the same map. The
  // id "unknown" is simply absent from the result and does not make the call fail.
  for (auto style : {test::NameStyle::Pascal, test::NameStyle::Snake, test::NameStyle::Camel,
                     test::NameStyle::Positional}) {
    riot.set_name_style(style);
    auto names = resolve_names(kAuth, "", "eu", ask);
    ASSERT_TRUE(names) << names.error().full();
    EXPECT_EQ(*names, (std::map<std::string, ResolvedName>{{"a", {"a", "Ace", "EUW"}}}));
  }

  riot.rate_limit("/name-service/");
  auto limited = resolve_names(kAuth, "", "eu", ask);
  EXPECT_EQ(riot_status(limited.error()), 429);
  EXPECT_EQ(limited.error().message(), "Riot 429 for name-service");

  // An entry without its id cannot be assigned to a player, so the whole call fails with the
  // missing field's name instead of returning the rest.
  riot.server().reply("PUT", "/name-service/v2/players", Reply::json({{{"GameName", "Ace"}}}));
  auto broken = resolve_names(kAuth, "", "eu", ask);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().full().find("missing field `puuid`"), std::string::npos);
}

// Answers nested past the readers' limit are refused with a sentence before anything walks them:
// the Riot Client's, Riot's services' (the match details the normaliser reads), and the value
// inside the player's presence. One just under the limit reads.
TEST(RiotReplies, NestedPastTheLimitAreRefusedWithASentence) {
  FakeRiotClient fake;
  LocalClient c = client_of(fake);
  FakeRiotServices riot;
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  const std::string me = fake.player().puuid;
  // The refusal follows the address that was asked, so the checks below put the two together and
  // compare the complete sentence.
  const std::string refused = ": the reply is refused (the value is nested more than 256 levels deep)";
  const std::string details_path = "/match-details/v1/matches/" + kMatch;
  for (std::size_t levels : {256u, 257u, 100'000u}) {
    SCOPED_TRACE(testing::Message() << levels << " levels");
    const bool over = levels > 256;
    // The body itself is the nesting under test, so the number of arrays equals the levels. In the
    // presence below, the object around them takes one level, hence levels - 1 there.
    const std::string text = test::nested_arrays(levels);

    fake.server().reply("GET", "/chat/v1/session", Reply::text(text));
    auto session = local_get(c, "/chat/v1/session");
    riot.server().reply("GET", details_path, Reply::text(text));
    auto details = fetch_match_details(kAuth, "", "eu", kMatch);
    // The presence's private part: an object holding the rest of the levels.
    fake.set_presence_private(
        Json(test::base64(R"({"sessionLoopState":"INGAME","x":)" + test::nested_arrays(levels - 1) + "}")));
    // Succeeds at each depth: the presence list is shallow and just the value inside it is too
    // deep. That makes the presence Unrecognised, where the other two calls fail with an error.
    auto presence = fetch_presences(c, me);
    ASSERT_TRUE(presence) << presence.error().full();

    if (!over) {
      ASSERT_TRUE(session) << session.error().full();
      // Writing the value back gives the same text, so nothing was cut off at 256 levels.
      EXPECT_EQ(dump_compact(*session), text);
      ASSERT_TRUE(details) << details.error().full();
      EXPECT_EQ(dump_compact(*details), text);
      EXPECT_EQ(presence->kind, PresenceLookup::Kind::Found);
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().full(), fake.server().url("/chat/v1/session", "127.0.0.1") + refused);
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().full(), *match_details_url("eu", kMatch) + refused);
    EXPECT_EQ(presence->kind, PresenceLookup::Kind::Unrecognised);
  }
}

// Answers past their kind's cap are refused with a sentence, never held whole nor read; one at
// the cap reads. The Riot Client's answers and most of Riot's run to a few KB (a cap of 4 MiB),
// a match's details to some 1 MB at most (8 MiB), the game's content to a few MB (16 MiB).
TEST(RiotReplies, PastTheirKindsCapAreRefusedWithASentence) {
  FakeRiotClient fake;
  LocalClient c = client_of(fake);
  FakeRiotServices riot;
  riot.expect_tokens(kAuth.access_token, kAuth.entitlements_token);
  const std::string me = fake.player().puuid;
  constexpr std::size_t kMiB = 1 << 20;
  // One row per kind of answer. The server is held by reference, so replies are scripted on the
  // fake that the call reaches, and ask hides the different result types behind one error text.
  struct Kind {
    const char* what;
    test::FakeHttpsServer& server;
    std::string path;
    std::string address;
    std::size_t cap;
    // The call's error, or "" when it read the answer.
    std::function<std::string()> ask;
  };
  // Takes any result type that converts to bool and has an error, so calls with different values
  // can share it.
  auto error_of = [](const auto& r) { return r ? std::string() : r.error().full(); };
  const Kind kinds[] = {
      {"the Riot Client's session", fake.server(), "/chat/v1/session", fake.server().url("/chat/v1/session", "127.0.0.1"),
       4 * kMiB, [&] { return error_of(local_get(c, "/chat/v1/session")); }},
      {"the presences", fake.server(), "/chat/v4/presences", fake.server().url("/chat/v4/presences", "127.0.0.1"),
       4 * kMiB, [&] { return error_of(fetch_presences(c, me)); }},
      {"a match's details", riot.server(), "/match-details/v1/matches/" + kMatch,
       *match_details_url("eu", kMatch), 8 * kMiB, [&] { return error_of(fetch_match_details(kAuth, "", "eu", kMatch)); }},
      {"the player's MMR", riot.server(), "/mmr/v1/players/" + kMe, *player_mmr_url("eu", kMe), 4 * kMiB,
       [&] { return error_of(fetch_player_mmr(kAuth, "", "eu", kMe)); }},
      {"the game's content", riot.server(), "/content-service/v3/content", *content_url("eu"), 16 * kMiB, [&] {
         // Drops what an earlier call may have kept, so that current_act_id asks the service again
         // and meets the reply scripted for this size.
         forget_current_act();
         const CurrentAct act = current_act_id(kAuth, "", ShardInfo{"eu", "eu", "eu", true});
         // The padded content names no act: a read answer gives only that reason.
         return act.reason == "Riot did not say which act is running" ? std::string() : act.reason;
       }},
  };
  for (const auto& kind : kinds) {
    // The cap itself still reads and one byte more is refused, so an error by one in the
    // comparison shows on either side.
    for (std::size_t bytes : {kind.cap, kind.cap + 1}) {
      SCOPED_TRACE(testing::Message() << kind.what << ", " << bytes << " bytes");
      // The body is valid JSON of exactly this many bytes, so size is the one thing that can
      // refuse it. The empty presences list lets the presence lookup read it too; the other calls
      // accept it as any JSON.
      kind.server.reply("GET", kind.path, Reply::text(test::json_of_size({{"presences", Json::array()}}, bytes)));
      const std::string error = kind.ask();
      if (bytes == kind.cap) {
        EXPECT_EQ(error, "");
        continue;
      }
      const std::string refused = fmt::format("{}: the reply is larger than {} MiB", kind.address, kind.cap / kMiB);
      // Searches instead of comparing, because a call may set the sentence inside a longer one, as
      // the act's reason can. The cap is printed in whole MiB: 4194304 / 1048576 gives 4.
      EXPECT_NE(error.find(refused), std::string::npos) << error;
    }
  }
}

TEST(ClientVersion, ReadsTheLookupWhateverItsStatus) {
  FakeRiotServices riot;
  riot.set_client_version("release-09.10-shipping-7-1");
  EXPECT_EQ(*fetch_client_version(), "release-09.10-shipping-7-1");
  // This lookup belongs to a public service, so it must not carry the player's tokens.
  EXPECT_TRUE(riot.requests("/v1/version")[0].header("authorization") == std::nullopt);

  // A readable answer without a version gives an empty text, not an error. The next reply shows
  // that a 500 with a usable body still counts; the last fails because its body is not JSON, and
  // not because of its 502.
  riot.server().reply("GET", "/v1/version", Reply::json({{"data", Json::object()}}));
  EXPECT_EQ(*fetch_client_version(), "");
  riot.server().reply("GET", "/v1/version",
                      Reply::json({{"data", {{"riotClientVersion", "r-500"}}}}, 500));
  EXPECT_EQ(*fetch_client_version(), "r-500");
  riot.server().reply("GET", "/v1/version", Reply::text("oops", 502));
  auto bad = fetch_client_version();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("valorant-api.com"), std::string::npos) << bad.error().full();
}

TEST(CheckLeagueGame, ReadsTheLiveClientAndNeverFails) {
  ConfigGuard guard;
  {
    // The fake lives in this inner block, so it is gone before the closed port is tried at the
    // end. From its stats, map number 11 becomes a name and the mode CLASSIC is written in lower
    // case.
    test::FakeLeagueClient league({{"gameMode", "CLASSIC"}, {"mapNumber", 11}, {"gameTime", 12.5}});
    auto p = check_league_game();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->product, "league");
    EXPECT_EQ(p->phase, "ingame");
    EXPECT_EQ(p->map, "Summoner's Rift");
    EXPECT_EQ(p->queue_id, "classic");

    // Bad JSON, a 404, a late reply and a closed port all look the same to the caller: no
    // presence. An absent game is the usual case, so there is no error to handle.
    league.server().reply("GET", "/liveclientdata/gamestats", Reply::text("not json"));
    EXPECT_FALSE(check_league_game());
    league.server().reply("GET", "/liveclientdata/gamestats", Reply::json(Json::object(), 404));
    EXPECT_FALSE(check_league_game());
    // Keeps the wait for the 10 s reply to 200 ms; the guard at the top restores the setting.
    config().league_timeout_ms = 200;
    league.server().reply("GET", "/liveclientdata/gamestats",
                          Reply::json(Json::object()).after(10s));
    EXPECT_FALSE(check_league_game());
  }
  config().league_port = test::closed_port();
  EXPECT_FALSE(check_league_game());
}

}  // namespace
}  // namespace brenx
