// The endpoint calls against a fake service: what each sends, how the match check is read, and
// that outside values are escaped in queries.
#include "brenx/endpoints.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kit/service_fixture.hpp"

namespace brenx {
namespace {

using test::Reply;

using EndpointsTest = test::ServiceTest;

// Calls the service's endpoints against the fixture's fake service and inspects the request that
// arrived. The order is the same throughout: sign in, script a reply for a method and path with
// brenx.reply, make the call, then read the request back with brenx.last(). A table covers calls
// that hand the reply on whole; two further tests cover the escaping of a key in the query and the
// typed result of the match check.
TEST_F(EndpointsTest, EachCallSendsItsRequest) {
  sign_in_as("a1");
  struct Case {
    const char* method;
    const char* path;
    std::string query;
    std::optional<Json> body;
    std::function<Result<Json>()> call;
  };
  // The lambda that posts the facts captures this by reference, so it must be declared before the
  // table and outlive it.
  const Json facts = {{"shots", 3}};
  const Case cases[] = {
      {"POST", "/api/kelvane/highlights", "", Json{{"matchId", "m1"}, {"sensitivity", "high"}},
       [] { return fetch_highlights("m1", "high"); }},
      {"POST", "/api/kelvane/sync/names", "", Json{{"names", {{{"puuid", "p"}}}}},
       [] {
         return post_names(Json{{{"puuid", "p"}}});
       }},
      {"POST", "/api/kelvane/sync/matches", "", Json{{"matches", {{{"matchId", "m1"}}}}},
       [] {
         return upload_matches({Json{{"matchId", "m1"}}});
       }},
      {"POST", "/api/kelvane/aim", "", Json{{"recordingKey", "k1"}, {"facts", facts}},
       [&] { return post_aim_facts_blocking("k1", facts); }},
      {"GET", "/api/kelvane/aim", "recordingKey=2026-01-02_10-11-12", std::nullopt,
       [] { return fetch_aim_result_blocking("2026-01-02_10-11-12"); }},
      {"GET", "/api/kelvane/aim", "rulesVersion=1", std::nullopt, [] { return fetch_aim_rules(); }},
      {"POST", "/api/kelvane/gifs/upload", "", Json{{"kind", "still"}, {"bytes", 12}},
       [] { return request_gif_upload("still", 12); }},
      {"POST", "/api/kelvane/clips/upload", "",
       Json{{"kind", "video"}, {"bytes", 5'000'000'000ull}, {"store", "r2"}},
       [] { return request_clip_upload("video", 5'000'000'000ull); }},
      {"GET", "/api/music/tracks", "q=lo+fi", std::nullopt,
       [] {
         return query_music_tracks({{"q", "lo fi"}});
       }},
      {"POST", "/api/kelvane/match", "", Json{{"matchId", "m1"}},
       [] { return match_detail("m1"); }},
      {"POST", "/api/kelvane/follow", "", Json{{"username", "bo"}},
       [] { return follow_player("bo"); }},
      {"GET", "/api/kelvane/coach", "", std::nullopt, [] { return coach_summary(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query);
    // The reply echoes the case's path, so a call that returned anything but the body of its own
    // reply would fail the comparison below.
    brenx.reply(c.method, c.path, Reply::json({{"echo", c.path}}));
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, (Json{{"echo", c.path}}));  // handed on whole
    auto got = brenx.last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.query, c.query);
    EXPECT_EQ(got.header("authorization"), "Bearer a1");
    // A call without a body must send nothing at all: a serialised null or {} would fail here.
    if (c.body)
      EXPECT_EQ(got.json(), *c.body);
    else
      EXPECT_EQ(got.body, "");
  }
}

TEST_F(EndpointsTest, RecordingKeyCannotChangeTheQuery) {
  sign_in_as("a1");
  brenx.reply("GET", "/api/kelvane/aim", Reply::json({}));
  // Left unescaped, & would start a second parameter and # would cut the query off as a fragment.
  // Form encoding turns the space into + and é into its two UTF-8 bytes, %C3%A9, so the whole text
  // stays the value of one recordingKey.
  ASSERT_TRUE(fetch_aim_result("a&rulesVersion=1 b/é#x"));
  EXPECT_EQ(brenx.last().path, "/api/kelvane/aim");
  EXPECT_EQ(brenx.last().query, "recordingKey=a%26rulesVersion%3D1+b%2F%C3%A9%23x");
}

TEST_F(EndpointsTest, MatchCheckSendsFlagsAndReadsItsReply) {
  sign_in_as("a1");
  brenx.reply("POST", "/api/kelvane/sync/check",
              Reply::json({{"unknown", {"a", 5, "b"}}, {"stored", -1}, {"replayWanted", {"c"}}}));
  auto check = check_matches({});
  ASSERT_TRUE(check) << check.error().full();
  EXPECT_EQ(brenx.last().json(), (Json{{"matchIds", Json::array()}, {"replay", 1}, {"casts", 1}}));
  // The number 5 is dropped from the list, the absent known list reads as empty, and -1 is kept as
  // sent.
  EXPECT_EQ(*check, (SyncCheck{{"a", "b"}, {}, -1, {"c"}}));

  brenx.reply("POST", "/api/kelvane/sync/check", Reply::json({{"error", "busy"}}, 503));
  auto refused = check_matches({"m1"});
  ASSERT_FALSE(refused);
  // The status stays readable on the error, while the message is the reply's own error text.
  EXPECT_TRUE(is_api_status(refused.error(), 503));
  EXPECT_EQ(refused.error().message(), "busy");
}

}  // namespace
}  // namespace brenx
