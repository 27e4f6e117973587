/*
 * Drives a UiState through its setters and reads the result back with read(), so the tests mostly
 * make a change and then look at the snapshot. A log line goes two ways, to the list held in
 * memory and to the file at log_path(), and a finished sync is also written to the saved State.
 * Time comes from a fake clock that stands still until a test advances it, which is why exact time
 * texts can be expected. The last test needs none of this and checks how the command line asks for
 * a hidden start.
 */
#include "app/ui_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "app/log.hpp"
#include "app/records.hpp"
#include "app/state.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

// Members are built in the order written, so the TZ guard exists before SetUp changes the
// variable, and the fake clock outlives the scoped clock that refers to it.
class UiStateTest : public ::testing::Test {
 protected:
  // The expected log times are in UTC, so the zone is fixed here; tzset() makes the C library take
  // up the changed TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  test::EnvGuard env{"TZ"};
  test::DataDir data;
  test::FakeClock fake_clock;  // 2023-11-14 22:13:20 UTC
  test::ScopedClock scoped_clock{fake_clock};
  UiState ui;
};

TEST_F(UiStateTest, TheLogKeepsTheNewest200LinesWhileTheFileKeepsAll) {
  for (int i = 1; i <= 201; ++i) {
    ui.log_line("line " + std::to_string(i));
    fake_clock.advance(1000);
  }
  UiInner in = ui.read();
  ASSERT_EQ(in.log.size(), 200u);
  EXPECT_EQ(in.log.front(), "22:13:21  line 2");
  EXPECT_EQ(in.log.back(), "22:16:40  line 201");

  std::string file = read_text(log_path());
  EXPECT_TRUE(file.starts_with("2023-11-14  22:13:20  line 1\n2023-11-14  22:13:21  line 2\n"));
  EXPECT_TRUE(file.ends_with("2023-11-14  22:16:40  line 201\n"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 201);
}

// The file keeps the last few megabytes: a full file becomes the previous log, replacing the
// one before, and only the user can read either.
TEST_F(UiStateTest, AFullLogFileMakesWayForANewOne) {
  // A file of exactly kLogRotateBytes already counts as full, so the next line triggers the move.
  const std::string old_previous = "older\n", full(kLogRotateBytes, 'x');
  write_text(previous_log_path(), old_previous);
  write_text(log_path(), full);
  ::chmod(log_path().c_str(), 0644);  // as older builds made it
  ui.log_line("after");
  EXPECT_EQ(read_text(previous_log_path()), full);
  EXPECT_EQ(read_text(log_path()), "2023-11-14  22:13:20  after\n");
  EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ui.log_line("more");
  EXPECT_EQ(read_text(previous_log_path()), full);  // not full yet: no second move
}

TEST_F(UiStateTest, ALineThatCannotReachTheFileStillReachesTheUi) {
  // No folder can be created under a plain file, so writing the log file must fail while the list
  // still gets its line.
  write_text(data / "blocker", "a file where the data folder should be");
  test::EnvGuard g{"BRENX_DATA"};
  ::setenv("BRENX_DATA", (data / "blocker/data").c_str(), 1);
  ui.log_line("Signed out.");
  EXPECT_EQ(ui.read().log.back(), "22:13:20  Signed out.");
  EXPECT_FALSE(fs::exists(data / "blocker/data"));
}

TEST_F(UiStateTest, SettersReplaceTheirFields) {
  ui.set_device_name("");
  EXPECT_FALSE(ui.read().device_name);
  ui.set_device_name("Desk");
  EXPECT_EQ(ui.read().device_name, std::optional<std::string>("Desk"));

  // The second question replaces the first, and ask_meta must be empty afterwards so that nothing
  // of the opt-in question clings to the sign-in one.
  ui.ask_opt_in("Ana#EUW");
  ui.ask_sign_in();
  UiInner in = ui.read();
  EXPECT_EQ(in.ask, std::optional<std::string>("signin"));
  EXPECT_FALSE(in.ask_meta);
  EXPECT_EQ(in.status, UiStatus::Signin);
  EXPECT_EQ(in.detail, "Sign in to link the matches recorded on this PC to your Brenx account.");
  ui.clear_ask();
  EXPECT_FALSE(ui.read().ask);

  ui.add_stored(2);
  ui.add_stored(3);
  EXPECT_EQ(ui.read().stored, std::optional<std::int64_t>(5));

  ui.set_game({"valorant", "pregame", "Bind", "unrated", 1700000000});
  EXPECT_EQ(ui.game_phase(), (std::pair<bool, std::optional<std::string>>{true, "pregame"}));
  ui.set_game({});
  ui.overlay = false;
  EXPECT_EQ(ui.game_phase(), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));

  // Saved beforehand to show that record_sync_done sets lastSyncAt within the saved state and
  // leaves autoSync as it was.
  update_state([](State& s) { s.autoSync = false; });
  ui.record_sync_done(4, "Up to date.");
  in = ui.read();
  EXPECT_EQ(in.remaining, std::optional<std::int64_t>(4));
  EXPECT_EQ(in.last_sync, std::optional<std::int64_t>(1700000000));
  EXPECT_EQ(in.status, UiStatus::Connected);
  EXPECT_EQ(in.detail, "Up to date.");
  State s = load_state();
  EXPECT_EQ(s.lastSyncAt, std::optional<std::int64_t>(1700000000));
  EXPECT_EQ(s.autoSync, std::optional<bool>(false));
}

TEST_F(UiStateTest, OptInAnswersWakeTheWaiterAndKeepTheLatestValue) {
  // Read before the thread starts: if publish() runs before the waiter begins to wait, the version
  // already differs from this one and the change is not missed.
  const std::uint64_t seen = ui.opt_in_answer.version();
  std::optional<bool> woke_with;
  std::thread waiter([&] {
    if (ui.opt_in_answer.wait_changed(seen, 20'000)) woke_with = ui.opt_in_answer.value();
  });
  ui.opt_in_answer.publish(true);
  // Joining first makes woke_with readable here without a lock, and keeps the waiter from seeing
  // the empty value published below.
  waiter.join();
  EXPECT_EQ(woke_with, std::optional<bool>(true));

  ui.opt_in_answer.publish(std::nullopt);
  EXPECT_EQ(ui.opt_in_answer.value(), std::nullopt);
  EXPECT_EQ(ui.opt_in_answer.version(), seen + 2);
}

TEST(StartHidden, OnlyTheExactArgumentCounts) {
  using Args = std::vector<std::string_view>;
  const std::pair<Args, bool> cases[] = {
      {{"brenx-kelvane"}, false},
      {{"brenx-kelvane", "--hidden"}, true},
      {{"brenx-kelvane", "brenx-kelvane://film?key=a", "--hidden"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"brenx-kelvane", "--HIDDEN"}, false},
      {{"brenx-kelvane", "--hidden=1"}, false},
      {{"brenx-kelvane", "-hidden"}, false},
      {{"brenx-kelvane", " --hidden"}, false},
  };
  for (const auto& [args, hidden] : cases) EXPECT_EQ(start_hidden(args), hidden) << args.back();

  const char* argv[] = {"brenx-kelvane", "--hidden"};
  EXPECT_TRUE(start_hidden(2, argv));
  // The same array with a count of 1: the argument past the count must not be looked at.
  EXPECT_FALSE(start_hidden(1, argv));
}

}  // namespace
}  // namespace brenx
