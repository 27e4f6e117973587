#pragma once
// The watcher's scenario set-up: a signed-in user of a fake service, a fake Riot Client with its
// player signed in and in the menus, fakes of Riot's remote services, a fake clock and a scripted
// recorder. Turns are driven one at a time from the test's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "common/config.hpp"
#include "kit/fake_clock.hpp"
#include "kit/fake_riot.hpp"
#include "sync/fake_recorder.hpp"
#include "sync/lobby.hpp"
#include "sync/session_types.hpp"
#include "sync/ui_log.hpp"
#include "sync/watcher.hpp"

namespace brenx::test {

class WatchTest : public ServiceTest {
 protected:
  WatchTest() {
    saved_config_ = config();
    config().league_port = closed_port();  // no League of Legends game on this PC
    sign_in_as("access-1");
    brenx.on("POST", "/api/kelvane/identity", [](const Received&) {
      return Reply::json({{"ok", true}});
    });
    brenx.on("POST", "/api/kelvane/status", [](const Received&) {
      return Reply::json({{"stored", 3}, {"lastMatch", nullptr}});
    });
    brenx.on("POST", "/api/kelvane/roster", [](const Received&) {
      return Reply::json({{"you", {{"username", "ana"}}}, {"players", Json::array()}});
    });
    forget_current_act();
  }
  ~WatchTest() override {
    ctx->round->wait_idle();
    set_full_round([](const FullRoundInputs&) -> Result<void> { return {}; });
    config() = saved_config_;
  }

  const std::string& me() const { return riot.player().puuid; }
  void opted_in() {
    update_state([&](State& s) { s.optedInPuuid = me(); });
  }
  // The player's identity already confirmed by an earlier turn.
  void confirmed() {
    opted_in();
    ASSERT_EQ(watcher.turn(), TurnOutcome::Succeeded);
    ASSERT_TRUE(watcher.session().confirmed);
    recorder->clear();
    clock.clear_sleeps();
  }

  std::vector<std::string> log() const { return ui_log(*ui); }
  long logged(std::string_view line) const {
    auto l = log();
    return std::count(l.begin(), l.end(), line);
  }
  bool logged_start(std::string_view prefix) const {
    auto l = log();
    return std::any_of(l.begin(), l.end(),
                       [&](const std::string& s) { return s.starts_with(prefix); });
  }
  std::pair<std::optional<UiStatus>, std::string> status() const {
    auto in = ui->read();
    return {in.status, in.detail};
  }

  FakeClock clock;
  ScopedClock scoped_clock{clock};
  FakeRiotClient riot;
  FakeRiotServices services;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<UiState> ui = std::make_shared<UiState>();
  std::shared_ptr<WatcherContext> ctx =
      std::make_shared<WatcherContext>(ui, std::make_shared<Capture>(), recorder);
  Watcher watcher{ctx};

 private:
  Config saved_config_;
};

}  // namespace brenx::test
