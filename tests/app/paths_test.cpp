#include "app/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::EnvGuard;

TEST(DataDir, FollowsBrenxDataThenXdgThenHome) {
  EnvGuard g{"BRENX_DATA", "XDG_DATA_HOME", "HOME"};
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("BRENX_DATA");
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/Brenx Kelvane"));

  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(data_dir(), fs::path("/xdg/Brenx Kelvane"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/Brenx Kelvane"));

  // Used even when missing; a change takes effect at once.
  ::setenv("BRENX_DATA", "/no/such/folder", 1);
  EXPECT_EQ(data_dir(), fs::path("/no/such/folder"));
  EXPECT_FALSE(fs::exists("/no/such/folder"));
  // Made absolute and normal, as written: every path built from it is then judged as ours.
  const fs::path here = fs::current_path();
  const struct {
    const char* brenx_data;
    const char* xdg_data_home;
    fs::path want;
  } named[] = {
      {"rel dir", nullptr, here / "rel dir"},
      {"/base/x/../data", nullptr, "/base/data"},
      {"/base/./data/", nullptr, "/base/data"},
      {"x/../data", nullptr, here / "data"},
      {nullptr, "/xdg/a/../b/.", "/xdg/b/Brenx Kelvane"},
  };
  for (const auto& c : named) {
    c.brenx_data ? ::setenv("BRENX_DATA", c.brenx_data, 1) : ::unsetenv("BRENX_DATA");
    c.xdg_data_home ? ::setenv("XDG_DATA_HOME", c.xdg_data_home, 1) : ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(data_dir(), c.want) << (c.brenx_data ? c.brenx_data : c.xdg_data_home);
  }
  // Links are not followed: a data folder behind one stays where the user named it.
  test::TempDir t;
  fs::create_directory_symlink(t.path(), t / "link");
  ::setenv("BRENX_DATA", (t / "link" / "sub" / ".." / "data").c_str(), 1);
  EXPECT_EQ(data_dir(), t / "link" / "data");
  ::unsetenv("XDG_DATA_HOME");

  ::setenv("BRENX_DATA", "/bad/\xFF", 1);  // not UTF-8: as if absent
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/Brenx Kelvane"));
  ::setenv("BRENX_DATA", "", 1);  // empty: as if absent, never the current folder
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/Brenx Kelvane"));

  ::unsetenv("BRENX_DATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(data_dir(), here / "Brenx Kelvane");
}

TEST(LocalAppData, FollowsLocalAppDataThenXdgThenHome) {
  EnvGuard g{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("LOCALAPPDATA", "/win/Local", 1);
  EXPECT_EQ(local_app_data_dir(), fs::path("/win/Local"));
  ::setenv("LOCALAPPDATA", "/bad/\xFF", 1);  // not UTF-8: as if absent
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(local_app_data_dir(), fs::path("/xdg"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(local_app_data_dir(), fs::path());
}

TEST(Time, MillisecondsAndSecondsRoundDown) {
  test::FakeClock fc(999);
  test::ScopedClock sc(fc);
  EXPECT_EQ(now_ms(), 999);
  EXPECT_EQ(now_unix_secs(), 0);
  fc.advance(-1999);  // 1969-12-31 23:59:59.000
  EXPECT_EQ(now_unix_secs(), -1);
}

TEST(SiteUrl, IsHostOnly) {
  std::string u = site_url();
  EXPECT_EQ(u.rfind("https://", 0), 0u);
  EXPECT_NE(u.back(), '/');
  EXPECT_EQ((u + "/api/kelvane/update").find("//", 8), std::string::npos);
}

TEST(FreeDisk, MissingFolderIsNoneNotZero) {
  test::TempDir t;
  EXPECT_FALSE(free_disk_bytes(t / "missing"));
  auto free = free_disk_bytes(t.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

TEST(EntryListing, ListsEverythingOnceAndStaysEnded) {
  test::TempDir t;
  test::write_text(t / "a.mp4", "a");
  test::write_text(t / "b.mp4", "b");
  fs::create_directory(t / "sub");
  // A link to nothing has no time to read: skipped, and the listing goes on.
  fs::create_symlink(t / "gone", t / "dangling");
  EntryListing l(t.path());
  std::set<std::string> names;
  while (auto e = l.next()) names.insert(e->second.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.mp4", "b.mp4", "sub"}));
  EXPECT_FALSE(l.next());
  EXPECT_FALSE(l.next());
  EntryListing missing(t / "missing");
  EXPECT_FALSE(missing.next());
}

}  // namespace
}  // namespace brenx

namespace brenx {
namespace {

// One holder per data folder; a later one learns the note the holder left, and the lock is free
// again once given up.
TEST(DataFolderLock, OneHolderPerFolder) {
  test::TempDir t;
  const fs::path folder = t / "new" / "data";
  auto first = DataFolderLock::acquire(folder, "/run/user/1000");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(first->held());
  // Made for this user only.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = DataFolderLock::acquire(folder, "/elsewhere");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());
  EXPECT_EQ(second->holder_note(), "/run/user/1000");

  first->release();
  auto third = DataFolderLock::acquire(folder, "");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
  EXPECT_TRUE(DataFolderLock::acquire(t / "other", "")->held());  // another folder is free
}

}  // namespace
}  // namespace brenx
