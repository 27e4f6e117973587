// The account commands through the dispatcher, as the web UI calls them, against a fake service.
#include "brenx/commands.hpp"

#include <gtest/gtest.h>

#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"

namespace brenx {
namespace {

using test::Reply;
using test::reply_text;

// Commands run here by name with JSON arguments, and their outcome is compared as text: a success
// is its compact JSON, a failure is "error: " followed by the sentence. Effects on the UI are read
// from the app's shared state.
class AccountCommands : public test::ServiceTest {
 protected:
  // Both members are already built when the constructor body runs, so the commands can be
  // registered here.
  AccountCommands() { register_account_commands(d, app); }

  std::string run(const std::string& command, Json args = Json::object()) {
    return reply_text(test::call(d, command, std::move(args)).reply);
  }
  std::vector<std::string> log() const { return test::log_lines(*app.ui); }

  // Declared before the dispatcher so that it outlives it, as members are destroyed in reverse
  // order.
  App app = make_app(std::make_shared<test::FakeShell>());
  Dispatcher d;
};

TEST_F(AccountCommands, SignInTellsTheUserAndStartsWaiting) {
  // Begin with an open prompt and an old error, so the empty fields checked below show that
  // signing in cleared them.
  app.ui->ask_sign_in();
  app.ui->set_error("Wrong email/username or password.");
  brenx.reply("POST", "/api/kelvane/auth/login",
              Reply::json({{"session", {{"accessToken", "a1"}, {"refreshToken", "r1"}}},
                           {"user", {{"name", "Ana"}}},
                           {"device", {{"name", "Desk PC"}}}}));

  // A command with no value to return answers with JSON null.
  EXPECT_EQ(run("sign_in", {{"identifier", " ana "}, {"password", "pw"}}), "null");
  UiInner ui = app.ui->read();
  EXPECT_EQ(ui.error, std::nullopt);
  EXPECT_EQ(ui.brenx_user, "Ana");
  EXPECT_EQ(ui.device_name, "Desk PC");
  EXPECT_EQ(ui.ask, std::nullopt);
  EXPECT_EQ(ui.ask_meta, std::nullopt);
  EXPECT_EQ(ui.status, UiStatus::Waiting);
  EXPECT_EQ(ui.detail, "Start the Riot Client and VALORANT whenever you like.");
  EXPECT_EQ(log(), (std::vector<std::string>{"Signed in as Ana. This PC is \"Desk PC\"."}));
  EXPECT_EQ(load_session().access_token, "a1");
}

// A refusal by the service is both returned and shown in the UI state, while faulty input is only
// returned to the caller.
TEST_F(AccountCommands, FailedSignInShowsItsSentence) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    Json args;
    std::string answer;
    std::optional<std::string> ui_error;  // none: UiState untouched
  };
  // The last two rows fail at different points: a blank identifier is turned down by the sign-in's
  // own check, a missing password already when the arguments are read, so that text names the
  // command and the key.
  const Case cases[] = {
      {"wrong password",
       Reply::json({{"error", "bad credentials"}}, 401),
       {{"identifier", "ana"}, {"password", "pw"}},
       "error: Wrong email/username or password.",
       "Wrong email/username or password."},
      {"not enabled",
       Reply::json({}, 404),
       {{"identifier", "ana"}, {"password", "pw"}},
       "error: Brenx Kelvane is not enabled for this account.",
       "Brenx Kelvane is not enabled for this account."},
      {"blank identifier",
       std::nullopt,
       {{"identifier", " "}, {"password", "pw"}},
       "error: Enter your email or username and your password.",
       std::nullopt},
      {"missing password",
       std::nullopt,
       {{"identifier", "ana"}},
       "error: invalid args `password` for command `sign_in`: command sign_in missing required "
       "key password",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brenx.clear_requests();
    // Without this reset, the "not enabled" sentence of the second row would still be there when
    // the third expects no error.
    app.ui->set_error(std::nullopt);
    app.ui->ask_sign_in();
    if (c.reply) brenx.reply("POST", "/api/kelvane/auth/login", *c.reply);
    EXPECT_EQ(run("sign_in", c.args), c.answer);
    UiInner ui = app.ui->read();
    EXPECT_EQ(ui.error, c.ui_error);
    // The prompt must survive a failure so the user can try again.
    EXPECT_EQ(ui.ask, "signin");
    EXPECT_EQ(ui.status, UiStatus::Signin);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(brenx.requests().size(), c.reply ? 1u : 0u);
  }
}

TEST_F(AccountCommands, ServiceRepliesReachTheUiUnchanged) {
  // With no session the command fails before any request is made.
  EXPECT_EQ(run("match_detail", {{"matchId", "m1"}}), "error: Not signed in");
  EXPECT_TRUE(brenx.requests().empty());

  sign_in_as("a1");
  brenx.reply("POST", "/api/kelvane/match", Reply::json({{"rounds", {1, 2}}, {"map", "Ascent"}}));
  // Json keeps object keys sorted by name, so "map" comes before "rounds" although the reply above
  // lists them the other way round.
  EXPECT_EQ(run("match_detail", {{"matchId", "m1"}}), R"({"map":"Ascent","rounds":[1,2]})");
  brenx.reply("POST", "/api/kelvane/follow", Reply::json({{"error", "No such player"}}, 404));
  // The service's own text is kept for this 404; the "not enabled" sentence belongs to signing in
  // alone.
  EXPECT_EQ(run("follow_player", {{"username", "bo"}}), "error: No such player");
  EXPECT_EQ(brenx.last().json(), (Json{{"username", "bo"}}));
  brenx.reply("GET", "/api/kelvane/coach", Reply::json({{"tips", Json::array()}}));
  EXPECT_EQ(run("coach_summary"), R"({"tips":[]})");
  // A number is not converted to a string: the call is refused with an error naming the field and
  // the value.
  EXPECT_EQ(run("follow_player", {{"username", 5}}),
            "error: invalid args `username` for command `follow_player`: invalid value 5 for "
            "field `username`, expected a string");
}

}  // namespace
}  // namespace brenx
