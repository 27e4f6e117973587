// Signing in against a fake service: what is sent, what is stored, and the sentences for each
// failure.
#include "brenx/account.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "brenx/endpoints.hpp"
#include "kit/service_fixture.hpp"
#include "common/version.hpp"

namespace brenx {
namespace {

using test::Reply;

using SignInTest = test::ServiceTest;

const Json kGoodReply = {{"session", {{"accessToken", "a1"}, {"refreshToken", "r1"}}},
                         {"user", {{"name", "Ana"}}},
                         {"device", {{"name", "Desk PC"}}}};

TEST_F(SignInTest, SignInSendsTheDeviceAndStoresTheSession) {
  test::EnvGuard env{"COMPUTERNAME"};
  ::setenv("COMPUTERNAME", "DESK-7", 1);
  brenx.reply("POST", "/api/kelvane/auth/login", Reply::json(kGoodReply));
  // Blanks and tabs around the identifier are trimmed, but blanks in a password are part of it and
  // must arrive unchanged.
  auto s = sign_in_session("  ana@example.com \t", " pass word ");
  ASSERT_TRUE(s) << s.error().full();

  auto got = brenx.last();
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_EQ(got.json(),
            (Json{{"identifier", "ana@example.com"},
                  {"password", " pass word "},
                  {"device", {{"name", "DESK-7"}, {"os", os_label()}, {"version", kAppVersion}}}}));
  // The last field ties the session to the service that issued it; a session saved for another
  // address counts as not signed in.
  const Session expected{"a1", "r1", "Ana", "Desk PC", site_url()};
  EXPECT_EQ(*s, expected);
  EXPECT_EQ(signed_in_line(*s), "Signed in as Ana. This PC is \"Desk PC\".");

  // A restart finds the session, and later calls carry its token.
  EXPECT_EQ(read_session().value_or(Session{}), expected);
  brenx.reply("GET", "/api/kelvane/coach", Reply::json({}));
  // No token is passed in here, so the "Bearer a1" header below can only come from the saved
  // session.
  ASSERT_TRUE(coach_summary());
  EXPECT_EQ(brenx.last().header("authorization"), "Bearer a1");
}

TEST_F(SignInTest, MissingReplyNamesFallBack) {
  test::EnvGuard env{"COMPUTERNAME"};
  ::unsetenv("COMPUTERNAME");
  // HOST_NAME_MAX leaves out the terminating null, hence the extra byte.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  // Only the access token is required. The absent refresh token becomes "", the numeric user name
  // falls back to the identifier "ana", and a device that is a string instead of an object gives
  // "".
  brenx.reply(
      "POST", "/api/kelvane/auth/login",
      Reply::json(
          {{"session", {{"accessToken", "a1"}}}, {"user", {{"name", 5}}}, {"device", "Desk"}}));
  auto s = sign_in_session("ana", "pw");
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(*s, (Session{"a1", "", "ana", "", site_url()}));
  EXPECT_EQ(signed_in_line(*s), "Signed in as ana. This PC is \"\".");
  // Without COMPUTERNAME this system's host name names the device.
  EXPECT_EQ(brenx.last().json()["device"]["name"], host[0] ? host : "This PC");
}

TEST_F(SignInTest, FailuresGiveTheirSentencesAndStoreNothing) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing may be sent
    std::string identifier, password;
    std::string text;
  };
  // A 401 and a 404 get fixed sentences whatever the body says, while other refusals pass on the
  // service's own text, or "Request failed" when the body has none. A 200 without a usable token
  // is a failure too.
  const Case cases[] = {
      {"identifier of blanks", std::nullopt, "   ", "pw", std::string(kSignInFieldsMissing)},
      {"empty password", std::nullopt, "ana", "", std::string(kSignInFieldsMissing)},
      {"wrong password", Reply::json({{"error", "invalid credentials"}}, 401), "ana", "pw",
       "Wrong email/username or password."},
      {"not enabled", Reply::json({{"error", "no kelvane"}}, 404), "ana", "pw",
       "Brenx Kelvane is not enabled for this account."},
      {"other refusal", Reply::json({{"message", "Too many attempts"}}, 429), "ana", "pw",
       "Too many attempts"},
      {"other refusal without text", Reply::text("<h1>down</h1>", 503), "ana", "pw",
       "Request failed"},
      {"no token", Reply::json({{"session", {{"accessToken", ""}}}}), "ana", "pw",
       "Brenx signed you in but returned no session token"},
      {"token of another type", Reply::json({{"session", {{"accessToken", 1}}}}), "ana", "pw",
       "Brenx signed you in but returned no session token"},
      {"cut off", Reply::no_answer(), "ana", "pw", "reaching Brenx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests would otherwise add up from row to row and break the count below.
    brenx.clear_requests();
    if (c.reply) brenx.reply("POST", "/api/kelvane/auth/login", *c.reply);
    auto s = sign_in_session(c.identifier, c.password);
    ASSERT_FALSE(s);
    EXPECT_EQ(sign_in_error_text(s.error()), c.text);
    // Zero requests for the first two rows shows that the fields are checked before anything is
    // sent.
    EXPECT_EQ(brenx.requests().size(), c.reply ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(session_path()));
  }
}

TEST_F(SignInTest, SessionThatCannotBeSavedFailsTheSignIn) {
  brenx.reply("POST", "/api/kelvane/auth/login", Reply::json(kGoodReply));
  // The key first: only the session's own write may fail.
  ASSERT_TRUE(protect_data("x", "e"));
  // The limit has to last until the session is written, so it stays in scope for the whole
  // sign-in. The service accepts the password here, which leaves the save as the only step that
  // fails, and its error becomes the result.
  test::NoFileGrowth full;
  auto s = sign_in_session("ana", "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(sign_in_error_text(s.error()), "File too large");
}

}  // namespace
}  // namespace brenx
