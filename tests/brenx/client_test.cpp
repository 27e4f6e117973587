// The service request core against a fake service: replies and refusals, the session, and the
// renewal of an expired token (once, once at a time, and kept when it cannot be saved).
#include "brenx/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "brenx/endpoints.hpp"
#include "kit/nested_json.hpp"
#include "kit/service_fixture.hpp"

namespace brenx {
namespace {

using test::Received;
using test::Reply;

using ClientTest = test::ServiceTest;

Reply bearer_only(const Received& r, const std::string& token) {
  if (r.header("authorization") == "Bearer " + token) return Reply::json({{"ok", true}});
  return Reply::json({{"error", "token expired"}}, 401);
}

TEST_F(ClientTest, RepliesBecomeValuesOrApiErrors) {
  sign_in_as("a1");
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> value;
    std::uint16_t status = 0;
    std::string message = {};
  };
  const Case cases[] = {
      {"2xx empty body", Reply::text("", 204), Json::object()},
      {"2xx not JSON", Reply::text("fine", 200), Json::object()},
      {"2xx array", Reply::json({1, 2}), Json{1, 2}},
      {"HTML error page", Reply::text("<html>oops</html>", 500), std::nullopt, 500,
       "Request failed"},
      {"error string", Reply::json({{"error", "Forbidden here"}}, 403), std::nullopt, 403,
       "Forbidden here"},
      {"error object, message string",
       Reply::json({{"error", {{"code", 1}}}, {"message", "slow down"}}, 429), std::nullopt, 429,
       "slow down"},
      {"error before message", Reply::json({{"error", "e"}, {"message", "m"}}, 400), std::nullopt,
       400, "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brenx.reply("GET", "/api/kelvane/status", c.reply);
    auto r = authorized_request({.path = "/api/kelvane/status"});
    if (c.value) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_api_status(r.error(), c.status));
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// An answer nested past the readers' limit is refused before anything copies it: a 2xx answer
// fails with a sentence that names the address without its query, and a refusal keeps its status.
TEST_F(ClientTest, AnswersNestedPastTheLimitAreRefusedWithASentence) {
  sign_in_as("a1");
  const std::string refused = "reading Brenx's answer: " + brenx.url("/api/kelvane/sync/check") +
                              ": the value is nested more than 256 levels deep";
  struct Case {
    std::size_t levels;
    int status;
    std::string full;  // empty: the answer reads whole
  };
  const Case cases[] = {
      {256, 200, ""},
      {257, 200, refused},
      {100'000, 200, refused},
      {100'000, 403, "Request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels << " levels, status " << c.status);
    const std::string text = test::nested_arrays(c.levels);
    brenx.reply("POST", "/api/kelvane/sync/check", Reply::text(text, c.status));
    auto r = authorized_request(
        {.path = "/api/kelvane/sync/check?page=2", .body = Json::object(), .method = Method::Post});
    if (c.full.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(dump_compact(*r), text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.full);
    EXPECT_EQ(r.error().is_api(), c.status != 200);
  }
}

// An answer past the cap of a few MiB (the service's answers run to a few KB) is refused with a
// sentence, never held whole nor read, whether or not it announces its length; one at the cap
// reads. The music library's pages come through the same client.
TEST_F(ClientTest, AnswersPastTheCapAreRefusedWithASentence) {
  sign_in_as("a1");
  constexpr std::size_t kCap = 4 << 20;
  struct Kind {
    const char* method;
    std::string path;
    std::function<Result<Json>()> ask;
  };
  const Kind kinds[] = {
      {"POST", "/api/kelvane/sync/check",
       [] { return authorized_request({.path = "/api/kelvane/sync/check", .body = Json::object(), .method = Method::Post}); }},
      {"GET", "/api/music/tracks", [] { return query_music_tracks({{"page", 1}}); }},
  };
  const struct Case {
    std::size_t bytes;
    bool chunked;
  } cases[] = {{kCap, false}, {kCap + 1, false}, {kCap + 1, true}};
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << kind.path << ", " << c.bytes << " bytes" << (c.chunked ? ", chunked" : ""));
      Reply answer = Reply::text(test::json_of_size({{"tracks", Json::array()}}, c.bytes));
      answer.chunked = c.chunked;
      brenx.reply(kind.method, kind.path, answer);
      auto r = kind.ask();
      if (c.bytes <= kCap) {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(dump_compact(*r).size(), c.bytes);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), "reading Brenx's answer: " + brenx.url(kind.path) + ": the reply is larger than 4 MiB");
    }
  }
}

TEST_F(ClientTest, RequestCarriesTokenPathQueryAndBody) {
  sign_in_as("a1");
  brenx.reply("POST", "/api/kelvane/thing", Reply::json({{"ok", 1}}));
  auto r = authorized_request(
      {.path = "/api/kelvane/thing?x=1", .body = Json{{"b", 2}}, .method = Method::Post});
  ASSERT_TRUE(r) << r.error().full();
  auto got = brenx.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/kelvane/thing");
  EXPECT_EQ(got.query, "x=1");
  EXPECT_EQ(got.header("authorization"), "Bearer a1");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.body, R"({"b":2})");

  // A request without a token carries no Authorization header at all.
  brenx.reply("GET", "/api/kelvane/open", Reply::json({}));
  ASSERT_TRUE(send_request(std::nullopt, {.path = "/api/kelvane/open"}));
  EXPECT_FALSE(brenx.last().header("authorization"));
}

TEST_F(ClientTest, NothingLeavesWithoutASession) {
  // No session file, then a session of another service, then one without an access token.
  auto check = [&] {
    auto r = authorized_request({.path = "/api/kelvane/coach"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_api_status(r.error(), 401));
    EXPECT_EQ(r.error().message(), "Not signed in");
  };
  check();
  ASSERT_TRUE(save_session({"a1", "r1", "ana", "desk", "https://elsewhere.example"}));
  check();
  ASSERT_TRUE(save_session({"", "r1", "ana", "desk", site_url()}));
  check();
  EXPECT_TRUE(brenx.requests().empty());
}

TEST_F(ClientTest, TransportFailureIsReachingBrenxAndKeepsItsKind) {
  config().site_url = "https://brenx.gg:" + std::to_string(test::closed_port());
  sign_in_as("a1");
  auto r = authorized_request({.path = "/api/kelvane/coach?secret=1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reaching Brenx");
  EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
  EXPECT_TRUE(
      r.error().full().starts_with("reaching Brenx: " + site_url() + "/api/kelvane/coach: "))
      << r.error().full();
  EXPECT_EQ(r.error().full().find("secret"), std::string::npos);
}

TEST_F(ClientTest, ExpiredTokenIsRenewedOnceAndTheRequestRepeated) {
  struct Case {
    const char* name;
    Json session;                // the renewal reply's `session`
    std::string stored_refresh;  // the refresh token saved afterwards
  };
  const Case cases[] = {
      {"rotating refresh token", {{"accessToken", "a2"}, {"refreshToken", "r2"}}, "r2"},
      {"refresh token kept", {{"accessToken", "a2"}}, "r1"},
      {"refresh token not a string", {{"accessToken", "a2"}, {"refreshToken", 7}}, "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_as("a1", "r1");
    brenx.clear_requests();
    brenx.on("GET", "/api/kelvane/coach", [](const Received& r) { return bearer_only(r, "a2"); });
    brenx.reply("POST", "/api/kelvane/auth/refresh", Reply::json({{"session", c.session}}));

    auto r = authorized_request({.path = "/api/kelvane/coach"});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, (Json{{"ok", true}}));

    auto gets = brenx.requests("GET", "/api/kelvane/coach");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].header("authorization"), "Bearer a1");
    EXPECT_EQ(gets[1].header("authorization"), "Bearer a2");
    auto refresh = brenx.requests("POST", "/api/kelvane/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_FALSE(refresh[0].header("authorization"));
    EXPECT_EQ(refresh[0].json(), (Json{{"refreshToken", "r1"}}));

    // The renewed session is what a restart finds.
    auto stored = read_session();
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_EQ(*stored, (Session{"a2", c.stored_refresh, "ana", "desk", site_url()}));
  }
}

TEST_F(ClientTest, RenewalThatCannotHelpReturnsItsOwnError) {
  struct Case {
    const char* name;
    std::string refresh_token;
    std::optional<Reply> renewal;  // none: no renewal may be asked for
    std::string message;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"no refresh token", "", std::nullopt, "token expired", 401},
      {"renewal refused", "r1", Reply::json({{"error", "refresh token revoked"}}, 401),
       "refresh token revoked", 401},
      {"renewal without access token", "r1",
       Reply::json({{"session", {{"accessToken", ""}, {"refreshToken", "r9"}}}}),
       "Brenx did not return a new session", 0},
      {"renewal without session", "r1", Reply::json({{"user", {}}}),
       "Brenx did not return a new session", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_as("a1", c.refresh_token);
    const std::string before = test::read_text(session_path());
    brenx.clear_requests();
    brenx.on("GET", "/api/kelvane/coach", [](const Received& r) { return bearer_only(r, "a2"); });
    if (c.renewal) brenx.reply("POST", "/api/kelvane/auth/refresh", *c.renewal);

    auto r = authorized_request({.path = "/api/kelvane/coach"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(brenx.requests("GET", "/api/kelvane/coach").size(), 1u);
    EXPECT_EQ(brenx.requests("POST", "/api/kelvane/auth/refresh").size(), c.renewal ? 1u : 0u);
    EXPECT_EQ(test::read_text(session_path()), before);
  }
}

TEST_F(ClientTest, SecondRefusalAfterRenewalIsReturnedWithoutAnotherRenewal) {
  sign_in_as("a1", "r1");
  brenx.on("GET", "/api/kelvane/coach", [](const Received&) {
    return Reply::json({{"error", "still no"}}, 401);
  });
  brenx.on("POST", "/api/kelvane/auth/refresh", [](const Received&) {
    return Reply::json({{"session", {{"accessToken", "a2"}, {"refreshToken", "r2"}}}});
  });
  auto r = authorized_request({.path = "/api/kelvane/coach"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_api_status(r.error(), 401));
  EXPECT_EQ(r.error().message(), "still no");
  EXPECT_EQ(brenx.requests("GET", "/api/kelvane/coach").size(), 2u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/auth/refresh").size(), 1u);
}

// Refresh tokens rotate: each may be spent once. Two requests refused at the same moment must
// lead to one renewal, and both must then succeed with the new token.
TEST_F(ClientTest, ConcurrentRefusalsRenewOnce) {
  sign_in_as("a1", "r1");
  brenx.on("GET", "/api/kelvane/coach", [this](const Received& r) {
    if (r.header("authorization") == "Bearer a1") {
      // Hold the first refusal until the other request has arrived too.
      brenx.wait_for_requests(2);
      return Reply::json({{"error", "token expired"}}, 401);
    }
    return bearer_only(r, "a2");
  });
  std::atomic<int> renewals{0};
  brenx.on("POST", "/api/kelvane/auth/refresh", [&](const Received& r) {
    if (r.json() == Json{{"refreshToken", "r1"}} && renewals.fetch_add(1) == 0)
      return Reply::json({{"session", {{"accessToken", "a2"}, {"refreshToken", "r2"}}}});
    return Reply::json({{"error", "refresh token already used"}}, 401);
  });

  Result<Json> results[2];
  {
    std::jthread one([&] { results[0] = authorized_request({.path = "/api/kelvane/coach"}); });
    std::jthread two([&] { results[1] = authorized_request({.path = "/api/kelvane/coach"}); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().full();
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/auth/refresh").size(), 1u);
  EXPECT_EQ(brenx.requests("GET", "/api/kelvane/coach").size(), 4u);
  EXPECT_EQ(load_session().refresh_token, "r2");
}

// A renewed session whose save fails is kept for this run, so its new refresh token is not
// lost, and it reaches the disk once a save works again.
TEST_F(ClientTest, RenewedSessionThatCannotBeSavedIsKeptInMemory) {
  sign_in_as("a1", "r1");
  brenx.on("GET", "/api/kelvane/coach", [](const Received& r) { return bearer_only(r, "a2"); });
  brenx.reply("POST", "/api/kelvane/auth/refresh",
              Reply::json({{"session", {{"accessToken", "a2"}, {"refreshToken", "r2"}}}}));
  // No file can be written while this lives.
  auto blocker = std::make_unique<test::NoFileGrowth>();

  auto r = authorized_request({.path = "/api/kelvane/coach"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File too large");
  EXPECT_EQ(brenx.requests("GET", "/api/kelvane/coach").size(), 1u);  // not sent again
  EXPECT_EQ(load_session().access_token, "a1");

  // The next call uses the renewed token without renewing, still unable to save it.
  ASSERT_TRUE(authorized_request({.path = "/api/kelvane/coach"}));
  EXPECT_EQ(brenx.last().header("authorization"), "Bearer a2");
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/auth/refresh").size(), 1u);
  EXPECT_EQ(current_session().refresh_token, "r2");

  blocker.reset();
  ASSERT_TRUE(authorized_request({.path = "/api/kelvane/coach"}));
  EXPECT_EQ(load_session(), (Session{"a2", "r2", "ana", "desk", site_url()}));
  drop_session_override();
  EXPECT_EQ(current_session().refresh_token, "r2");
}

TEST_F(ClientTest, ErrorBodyHelpers) {
  const Json body = {{"error", "e"}, {"message", "m"}};
  EXPECT_EQ(error_body_message(std::nullopt, body), "m");
  EXPECT_EQ(error_body_message("found", body), "found");
  EXPECT_EQ(error_body_error(std::nullopt, body), "e");
  EXPECT_EQ(error_body_error(std::nullopt, Json{{"error", {{"message", "x"}}}}), std::nullopt);
  EXPECT_EQ(error_body_message(std::nullopt, Json::array({"message"})), std::nullopt);
  EXPECT_EQ(text_before_markup("AccessDenied</Code>"), "AccessDenied");
  EXPECT_EQ(text_before_markup("no markup"), "no markup");
  EXPECT_EQ(text_before_markup("<b>"), "");
}

}  // namespace
}  // namespace brenx
