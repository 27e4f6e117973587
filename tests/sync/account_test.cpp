// The account status as the service reports it.
#include "sync/account.hpp"

#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "sync/ui_log.hpp"

namespace brenx {
namespace {

using test::Received;
using test::Reply;
using AccountTest = test::ServiceTest;

// The four replies act on one UiState in turn, so each check also relies on what earlier replies
// left there; reordering them changes the expected values.
TEST_F(AccountTest, TheStatusReplyFillsTheAccountFields) {
  sign_in_as("access-1");
  UiState ui;
  // Known starting values, so the checks below can tell a kept tier or agent from an overwritten
  // one.
  ui.set_tier(11);
  ui.set_agent("sova");

  brenx.reply("POST", "/api/kelvane/status", Reply::json({{"stored", 12}, {"lastMatch", nullptr}}));
  fetch_account_status(ui);
  auto in = ui.read();
  EXPECT_EQ(in.stored, 12);
  // The dump has its keys in sorted order, not in the order the reply listed them.
  EXPECT_EQ(in.account->dump(), R"({"lastMatch":null,"stored":12})");
  EXPECT_FALSE(in.last_match);
  EXPECT_EQ(in.tier, 11);
  auto sent = brenx.last();
  EXPECT_EQ(sent.json()["version"], "0.19.9");
  EXPECT_TRUE(sent.json()["os"].is_string());

  // A tier of 0 and an empty agent say nothing new; the last match is still kept.
  brenx.reply("POST", "/api/kelvane/status",
              Reply::json({{"stored", "many"}, {"lastMatch", {{"tier", 0}, {"agentId", ""}}}}));
  fetch_account_status(ui);
  in = ui.read();
  // "many" is not a number, so the count of 12 from the first reply stays.
  EXPECT_EQ(in.stored, 12);
  EXPECT_EQ(in.tier, 11);
  EXPECT_EQ(in.agent, "sova");
  EXPECT_EQ(in.last_match->dump(), R"({"agentId":"","tier":0})");

  brenx.reply("POST", "/api/kelvane/status",
              Reply::json({{"lastMatch", {{"tier", 21}, {"agentId", "jett"}}}}));
  fetch_account_status(ui);
  in = ui.read();
  EXPECT_EQ(in.tier, 21);
  EXPECT_EQ(in.agent, "jett");

  brenx.reply("POST", "/api/kelvane/status", Reply::json({{"error", "down for maintenance"}}, 503));
  fetch_account_status(ui);
  in = ui.read();
  // The error text from the 503 body ends the log line, and the tier of 21 survives the failed
  // fetch.
  EXPECT_EQ(test::ui_log(ui).back(),
            "Could not read this account's status from Brenx: down for maintenance");
  EXPECT_EQ(in.tier, 21);
}

}  // namespace
}  // namespace brenx
