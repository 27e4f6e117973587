// The update feed's reply and the version order, without a network.
#include <gtest/gtest.h>

#include "app/update.hpp"

namespace brenx {
namespace {

// Neighbours differ by one rule at a time: numbers compare as numbers (9 before 10, beta.2 before
// beta.11), a longer pre-release follows its own prefix, a number sorts before a word, and a
// release follows its pre-releases.
TEST(Semver, OrderFollowsSemanticVersioning) {
  // Each version is older than the next.
  const char* ascending[] = {
      "0.19.9",        "0.19.10",        "0.20.0-alpha", "0.20.0-alpha.1", "0.20.0-alpha.beta",
      "0.20.0-beta.2", "0.20.0-beta.11", "0.20.0-rc.1",  "0.20.0",         "1.0.0"};
  // Stops one short of the end because each step also reads the entry at i + 1.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after the plus sign takes no part in comparing, so the two are equal.
  EXPECT_EQ(*parse_semver("1.2.3+build.7"), *parse_semver("1.2.3"));
  // Refused here are a wrong count of numbers, leading zeros (also in a numeric pre-release part),
  // letters in or before the numbers, and empty pre-release parts.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-a..b",
                          "1.2.3-01", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// A reply has three outcomes: an error, a success holding no offer, and a success holding an
// offer. That is why the checks look at both the result and the optional inside it.
TEST(UpdateFeed, RepliesAndTheirMeaning) {
  const Semver current = *parse_semver("0.19.9");
  auto reply = [](int status, std::string body) {
    http::Response r;
    r.status = static_cast<std::uint16_t>(status);
    r.body = std::move(body);
    return r;
  };
  const std::string offer =
      R"({"version":"0.20.0","url":"https://brenx.gg/p.tar.gz","signature":"sig","notes":"x"})";

  auto got = read_feed_reply(reply(200, offer), current);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->version, "0.20.0");
  EXPECT_EQ((*got)->url, "https://brenx.gg/p.tar.gz");
  EXPECT_EQ((*got)->signature, "sig");

  // Nothing newer: no content, the same version, an older one.
  for (const auto& r : {reply(204, ""), reply(200, R"({"version":"0.19.9"})"),
                        reply(200, R"({"version":"0.19.9-rc.1","url":"u","signature":"s"})")}) {
    // The reply with the same version has neither url nor signature and is still no error, so
    // those fields matter only once the version is newer. 0.19.9-rc.1 sorts before 0.19.9 and so
    // counts as older.
    auto none = read_feed_reply(r, current);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << r.body;
  }

  // The status is judged before the body, as the 404 with a valid object shows. Then the version,
  // url and signature are needed in turn; an empty signature counts as a missing one, and a
  // repeated key spoils the whole object.
  struct Bad {
    int status;
    std::string body, message;
  } bad[] = {
      {500, "", "the update feed answered 500 Internal Server Error"},
      {404, "{}", "the update feed answered 404 Not Found"},
      {200, "not json", "the update feed's reply is not a JSON object"},
      {200, "[1]", "the update feed's reply is not a JSON object"},
      {200, R"({"version":"0.20.0","version":"0.21.0"})",
       "the update feed's reply is not a JSON object"},
      {200, R"({"url":"u","signature":"s"})", "the update feed's reply has no version text"},
      {200, R"({"version":"latest"})", "the update feed offers \"latest\", which is not a version"},
      {200, R"({"version":"0.20.0","signature":"s"})", "the update feed's reply has no url text"},
      {200, R"({"version":"0.20.0","url":"u"})", "the update feed's reply has no signature text"},
      {200, R"({"version":"0.20.0","url":"u","signature":""})",
       "the update feed's reply has no signature text"},
  };
  for (const auto& b : bad) {
    auto r = read_feed_reply(reply(b.status, b.body), current);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// The unchanged settings must build first; otherwise a refusal further down could come from
// something other than the field that case changes.
TEST(UpdateFeed, BuildingRefusesWhatCannotWork) {
  UpdateSettings good{
      "https://brenx.gg/api/kelvane/update?current={{current_version}}",
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEU0QjNGMjdEMDQ4NTZGQwpSV1Q4VmtqUUp6OUxq"
      "alhHV1NocGthcHF2UEZqL2h3Qy83Z1hBVkJyRXpRWE1xZlhUdDhXOE5KQQo=",
      "0.19.9", "/opt/brenx/brenx-kelvane"};
  EXPECT_TRUE(Updater::build(good));
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing and work on the
    // settings passed in.
    void (*change)(UpdateSettings&);
    const char* message;
  } cases[] = {
      {[](UpdateSettings& s) { s.public_key = "not a key"; },
       "the update key is not a minisign public key"},
      {[](UpdateSettings& s) { s.public_key.clear(); },
       "the update key is not a minisign public key"},
      {[](UpdateSettings& s) { s.current_version = "dev"; },
       "the running version \"dev\" is not a version"},
      {[](UpdateSettings& s) { s.endpoint = "https://brenx.gg/api/kelvane/update"; },
       "the update feed's address has no place for the running version"},
      {[](UpdateSettings& s) { s.program = "brenx-kelvane"; },
       "the program's own file is not known"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one broken field does not carry over into the next.
    UpdateSettings s = good;
    c.change(s);
    auto u = Updater::build(s);
    ASSERT_FALSE(u) << c.message;
    EXPECT_EQ(u.error().message(), c.message);
  }
}

}  // namespace
}  // namespace brenx
