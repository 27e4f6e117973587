// The watcher's and the session step's pure decisions: back-off, failure classes, what counts as
// the Riot Client gone, what counts as a refusal, and where the launch arguments name the region.
#include <gtest/gtest.h>

#include "brenx/client.hpp"
#include "common/config.hpp"
#include "sync/session_step.hpp"
#include "sync/watcher.hpp"

namespace brenx {
namespace {

// Pins down, with literal inputs and no network or clock, the decisions that sync takes after
// something fails: how long to wait, what to tell the player, whether the local client has gone
// and whether the service has said no. The last test reads the region out of a sessions reply.
// Most cases sit in tables, and a trace names the failing row. The one state shared between tests
// is the process-wide configuration, which the failure-class test changes and puts back.
TEST(Backoff, DoublesFromFifteenSecondsUpToTenMinutesWithJitter) {
  struct Case {
    std::uint32_t failures;
    std::int64_t base_secs;
  };
  // The base is 15 s doubled for each failure after the first, so the sixth gives 480 s and the
  // seventh, at 960 s, is held to 600 s. UINT32_MAX checks that a huge count stays at the cap and
  // does not overflow the doubling.
  for (auto [failures, base] : {Case{1, 15}, Case{2, 30}, Case{3, 60}, Case{4, 120}, Case{5, 240},
                                Case{6, 480}, Case{7, 600}, Case{11, 600}, Case{UINT32_MAX, 600}}) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoff_delay_ms(failures, 0), base * 800);               // factor 0.8
    EXPECT_EQ(backoff_delay_ms(failures, 1'000'000'500), base * 1000);  // j = 500: 1.0
    EXPECT_LT(backoff_delay_ms(failures, 999), base * 1200);            // just under 1.2
    // Only the random number modulo 1000 counts, so 1999 and 999 give the same delay.
    EXPECT_EQ(backoff_delay_ms(failures, 1999), backoff_delay_ms(failures, 999));
  }
  // 15,000 ms times (0.8 + 0.4 * 0.999) is 17,994 ms.
  EXPECT_EQ(backoff_delay_ms(1, 999), 17'994);
}

TEST(Backoff, WaitTextsAndFailureClasses) {
  EXPECT_EQ(wait_text(12), "12 s");
  EXPECT_EQ(wait_text(89), "89 s");
  // Seconds turn into minutes from 90 on, and not by truncation: 575 s is 9.58 minutes and reads
  // as 10.
  EXPECT_EQ(wait_text(90), "2 min");
  EXPECT_EQ(wait_text(120), "2 min");
  EXPECT_EQ(wait_text(575), "10 min");

  // The configuration outlives this test, so it is copied here and restored at the end; EXPECT
  // carries on after a mismatch, so a failed row still reaches the restore.
  Config saved = config();
  config().site_url = "https://Brenx.GG:8443";
  struct Case {
    const char* text;
    const char* sentence;
  };
  // Where a text fits two classes, precedence matters: the sync/check row contains "Riot 429" but
  // counts as Brenx, because the request went to the service. Hosts match whatever their letter
  // case, and a text that fits nothing gets the general sentence.
  for (auto [text, sentence] : {
           Case{"reaching Brenx: https://brenx.gg:8443/x: could not connect",
                "Can't reach Brenx right now."},
           Case{"POST /api/kelvane/sync/check: Riot 429", "Can't reach Brenx right now."},
           Case{"https://127.0.0.1:5555/chat/v1/session: the reply is not JSON",
                "Can't reach the Riot Client."},
           Case{"Riot 429", "Riot is asking Brenx to slow down."},
           Case{"Rate limited", "Riot is asking Brenx to slow down."},
           Case{"https://PD.eu.a.pvp.net/match-details: timed out",
                "Riot's servers didn't answer."},
           Case{"riot-geo.pas.si.riotgames.com refused", "Riot's servers didn't answer."},
           Case{"the disk is full", "Sync hit a problem."},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure_class(text), sentence);
  }
  config() = saved;
}

// Both conditions must hold: the kind is Unreachable or Timeout, and the address is loopback. A
// reset connection or a 503 means that something answered, and context added to the error must not
// hide either condition.
TEST(Unreachable, OnlyTheLoopbackClientGoesAway) {
  struct Case {
    const char* name;
    Error error;
    bool unreachable;
  };
  const Case cases[] = {
      {"loopback refused",
       Error(ErrorKind::Unreachable, 0,
             "https://127.0.0.1:50123/chat/v1/session: could not connect"),
       true},
      {"loopback timed out",
       Error(ErrorKind::Timeout, 0, "https://127.0.0.1:50123/chat/v4/presences: timed out"), true},
      {"loopback broke off",
       Error(ErrorKind::Transport, 0, "https://127.0.0.1:50123/chat/v1/session: reset"), false},
      {"loopback refused a status", Error("Riot Client 503 Service Unavailable for /x"), false},
      {"Riot's services",
       Error(ErrorKind::Unreachable, 0, "https://pd.eu.a.pvp.net:443/mmr: could not connect"),
       false},
      {"Riot's services timed out",
       Error(ErrorKind::Timeout, 0, "https://glz-eu-1.eu.a.pvp.net/core-game: timed out"), false},
      {"the service",
       Error(ErrorKind::Unreachable, 0, "https://brenx.gg/api/kelvane/identity: could not connect")
           .context("reaching Brenx"),
       false},
      {"loopback with context",
       Error(ErrorKind::Unreachable, 0, "https://127.0.0.1:1/x: could not connect")
           .context("reading the tokens"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unreachable_error(c.error), c.unreachable);
  }
}

TEST(IdentityPost, OnlyAnExplicitRefusalIsARefusal) {
  // Refusals are 4xx answers, up to the edge at 499, except 401, 408 and 429 below.
  for (int s : {400, 403, 404, 409, 410, 422, 451, 499})
    EXPECT_TRUE(is_identity_refusal(api_error(static_cast<std::uint16_t>(s), "no"))) << s;
  for (int s : {401, 408, 429, 500, 502, 503})
    EXPECT_FALSE(is_identity_refusal(api_error(static_cast<std::uint16_t>(s), "no"))) << s;
  // The status alone is not enough: 403 counts above when built by api_error, but not with the
  // Riot kind.
  EXPECT_FALSE(is_identity_refusal(Error(ErrorKind::Riot, 403, "Riot 403")));
  EXPECT_FALSE(is_identity_refusal(Error(ErrorKind::Unreachable, 0, "https://brenx.gg: refused")));
}

TEST(Affinity, TheLaunchArgumentsOfTheFirstSessionThatNamesOne) {
  // A braced argument becomes a JSON array, even with one element, while a bare string stays a
  // string; the "arguments not a list" row relies on that.
  auto session = [](Json args) { return Json{{"launchConfiguration", {{"arguments", args}}}}; };
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::string> affinity;
  };
  // Sessions are taken in key order, so "m" beats "z" though written later. An empty value is
  // still an answer, distinct from nullopt, and "EU" keeps its case.
  const Case cases[] = {
      {"eu", {{"valorant", session({"-ares-deployment=EU", "-x"})}}, "EU"},
      {"empty value", {{"valorant", session({"-ares-deployment="})}}, ""},
      {"a session without the argument passes on",
       {{"a", session({"-other"})}, {"b", session({"-ares-deployment=ap"})}},
       "ap"},
      {"first by name wins",
       {{"z", session({"-ares-deployment=kr"})}, {"m", session({"-ares-deployment=na"})}},
       "na"},
      {"a session without launchConfiguration ends the search",
       {{"a", Json::object()}, {"b", session({"-ares-deployment=eu"})}},
       std::nullopt},
      {"arguments not a list", {{"a", session("-ares-deployment=eu")}}, std::nullopt},
      {"flag without =", {{"a", session({"-ares-deploymentX", "-ares-deployment"})}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(affinity_from_sessions(c.reply), c.affinity);
  }
}

}  // namespace
}  // namespace brenx
