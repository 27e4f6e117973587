// The real program for the page tests, pointed at fakes on loopback before it starts: always the
// maker's service; with BRENX_UI_RIOT=1 also a Riot Client (its player signed in and in the
// menus) and Riot's remote services, so the watcher finds a player to ask about and sync.
//
// The fake service signs in anyone with the password "right-password" (the user name is what
// was typed) and answers any other password as a wrong one. BRENX_UI_STATUS, when set, is the
// JSON the service answers for the account's status, in place of a small linked account. Each request it gets is written to
// standard output as "SERVICE {method} {path}", so a test can count sign-in attempts.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/config.hpp"
#include "kit/fake_riot.hpp"
#include "kit/https_server.hpp"

int brenx_program_main(int argc, char** argv);

namespace {

using brenx::Json;
using brenx::test::Received;
using brenx::test::Reply;

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

void say(const Received& r) {
  std::printf("SERVICE %s %s\n", r.method.c_str(), r.path.c_str());
  std::fflush(stdout);
}

Reply sign_in(const Received& r) {
  say(r);
  Json body = r.json();
  if (body.is_discarded() || body.value("password", "") != "right-password")
    return Reply::json({{"error", "Invalid credentials"}}, 401);
  std::string name = body.value("identifier", "ana");
  return Reply::json({{"session", {{"accessToken", "access-1"}, {"refreshToken", "refresh-1"}}},
                      {"user", {{"name", name}}},
                      {"device", {{"name", "Test desk"}}}});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brenx::test;
  FakeHttpsServer service({"brenx.gg"});
  brenx::config().site_url = service.origin();
  service.on("POST", "/api/kelvane/auth/login", sign_in);
  Json account = {
      {"stored", 3},
      {"profile", {{"username", "ana"}, {"displayName", "Ana"}}},
      {"link", {{"riotId", "Ace#EUW"}}},
  };
  if (const char* status = std::getenv("BRENX_UI_STATUS")) account = Json::parse(status);
  const std::pair<const char*, Json> answers[] = {
      {"/api/kelvane/identity", {{"ok", true}}},
      {"/api/kelvane/status", account},
      {"/api/kelvane/roster", {{"you", {{"username", "ana"}}}, {"players", Json::array()}}},
      {"/api/kelvane/sync/check", Json::object()},
      {"/api/kelvane/sync/matches", {{"results", Json::array()}}},
      {"/api/kelvane/sync/names", {{"needed", Json::array()}}},
      {"/api/kelvane/sync/career", {{"ok", true}}},
      {"/api/kelvane/highlights", {{"ok", true}}},
  };
  for (const auto& [path, answer] : answers) {
    service.on("POST", path, [answer](const Received& r) {
      say(r);
      return Reply::json(answer);
    });
  }

  std::unique_ptr<FakeRiotClient> riot;
  std::unique_ptr<FakeRiotServices> riot_services;
  if (env_is("BRENX_UI_RIOT", "1")) {
    riot = std::make_unique<FakeRiotClient>();
    riot->write_lockfile();
    riot_services = std::make_unique<FakeRiotServices>();
    brenx::config().league_port = closed_port();
  }
  return brenx_program_main(argc, argv);
}
