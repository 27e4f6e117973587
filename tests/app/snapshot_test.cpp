/*
 * Checks how the game's window mode is read from an account's GameUserSettings.ini, and how that
 * reading is cached. The fixture points LOCALAPPDATA at a temporary folder and empties the cache
 * around each test, while its helpers write settings under an account name. Most tests call
 * read_display_mode(), which looks at the files directly; the last one calls display_mode() on a
 * fake clock to pin down the cache.
 */
#include "app/snapshot.hpp"

#include <gtest/gtest.h>

#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

using test::write_text;

// A game settings folder under a temp LOCALAPPDATA.
class DisplayMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
    reset_display_mode_cache();
  }
  void TearDown() override { reset_display_mode_cache(); }

  fs::path account(const std::string& name) { return local / "VALORANT/Saved/Config" / name; }
  void settings(const std::string& name, const std::string& text) {
    write_text(account(name) / "Windows/GameUserSettings.ini", text);
  }

  test::EnvGuard env{"LOCALAPPDATA", "XDG_DATA_HOME"};
  test::TempDir local;
};

TEST_F(DisplayMode, TheLastValidFullscreenModeLineDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"FullscreenMode=0", "fullscreen"},
      {"[/Script/ShooterGame]\r\nFullscreenMode=1\r\n", "windowed-fullscreen"},
      {"  FullscreenMode= 1 \n", "windowed-fullscreen"},
      {"FullscreenMode=2\nFullscreenMode=0\n", "fullscreen"},
      {"FullscreenMode=1\nFullscreenMode=7\n", "windowed-fullscreen"},
      {"FullscreenMode=3", nullptr},
      {"FullscreenMode=10", nullptr},
      {"FullscreenMode=", nullptr},
      {"LastConfirmedFullscreenMode=2\nPreferredFullscreenMode=0", nullptr},
      {"fullscreenmode=2", nullptr},
      {"", nullptr},
  };
  // Each case overwrites the same account's file, so the reading must be fresh every time. An
  // invalid value leaves an earlier valid one standing (1 then 7 gives 1), and 10 is not taken for
  // its first digit.
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    settings("acc", text);
    EXPECT_EQ(read_display_mode(), mode ? std::optional<std::string>(mode) : std::nullopt);
  }
}

TEST_F(DisplayMode, TheAccountFolderWrittenLastDecides) {
  settings("old", "FullscreenMode=0");
  settings("new", "FullscreenMode=2");
  fs::create_directories(account("no-settings"));
  auto t = fs::file_time_type::clock::now();
  // Times are set after the files are written, because creating entries in a folder changes its
  // time. The newest folder holds no settings, so the next newest decides.
  fs::last_write_time(account("old"), t - std::chrono::hours(2));
  fs::last_write_time(account("new"), t - std::chrono::hours(1));
  fs::last_write_time(account("no-settings"), t);
  EXPECT_EQ(read_display_mode(), std::optional<std::string>("windowed"));

  fs::last_write_time(account("old"), t + std::chrono::hours(1));
  EXPECT_EQ(read_display_mode(), std::optional<std::string>("fullscreen"));
}

TEST_F(DisplayMode, NoGameFolderOrUnreadableTextGiveNone) {
  EXPECT_EQ(read_display_mode(), std::nullopt);  // no Config folder yet
  settings("acc", "FullscreenMode=\xff\n");
  EXPECT_EQ(read_display_mode(), std::nullopt);
  settings("acc", "FullscreenMode=1");
  // Without LOCALAPPDATA the game's folder is looked for in the XDG data folder.
  test::TempDir xdg;
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  // The file with mode 1 still sits under the old LOCALAPPDATA folder, so none here shows that
  // folder is no longer consulted.
  EXPECT_EQ(read_display_mode(), std::nullopt);
}

TEST_F(DisplayMode, TheFolderIsReadAtMostOncePerFiveSeconds) {
  test::FakeClock fake;
  test::ScopedClock scoped(fake);
  settings("acc", "FullscreenMode=2");
  EXPECT_EQ(display_mode(), std::optional<std::string>("windowed"));
  settings("acc", "FullscreenMode=0");
  // The reading expires at exactly 5000 ms: at 4999 the old value still stands, and one more
  // millisecond shows the new one.
  fake.advance(4999);
  EXPECT_EQ(display_mode(), std::optional<std::string>("windowed"));
  fake.advance(1);
  EXPECT_EQ(display_mode(), std::optional<std::string>("fullscreen"));

  // A failed reading is cached like a value.
  fs::remove_all(local / "VALORANT");
  fake.advance(5000);
  EXPECT_EQ(display_mode(), std::nullopt);
  settings("acc", "FullscreenMode=1");
  fake.advance(4000);
  EXPECT_EQ(display_mode(), std::nullopt);
}

}  // namespace
}  // namespace brenx
