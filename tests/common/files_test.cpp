#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(WriteJsonAtomic, CreatesFolderReplacesTargetAndLeavesNoTemporary) {
  TempDir t;
  fs::path target = t / "film" / ".status.json";
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = 2;
  ASSERT_TRUE(write_json_atomic(target, v));
  EXPECT_EQ(read_text(target), R"({"a":2,"b":1})");
  ASSERT_TRUE(write_json_atomic(target, Json::array()));
  EXPECT_EQ(read_text(target), "[]");
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "film"), fs::directory_iterator()), 1);
}

// Every write has a temporary file of its own: writers of one file never hand each other's
// half-written bytes to rename.
TEST(WriteFileAtomic, ConcurrentWritersNeverLeaveATornFile) {
  TempDir t;
  const fs::path target = t / "record.json";
  const std::string a(200'000, 'a'), b(300'000, 'b');
  for (int round = 0; round < 50; ++round) {
    std::thread other([&] { ASSERT_TRUE(write_file_atomic(target, b)); });
    ASSERT_TRUE(write_file_atomic(target, a));
    other.join();
    std::string now = read_text(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

TEST(RemoveTempSiblings, RemovesOnlyTheTargetsTemporaryFiles) {
  TempDir t;
  const fs::path target = t / "session.json";
  for (const char* name : {"session.json", "session.json.tmp", "session.json.tmp-12-3",
                           "session.json.tmpx", "other.json.tmp", "session.tmp"})
    write_text(t / name, "x");
  remove_temp_siblings(target);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(t.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"session.json", "session.json.tmpx", "other.json.tmp",
                                         "session.tmp"}));
  remove_temp_siblings(t / "missing" / "x.json");  // no folder: nothing to do
}

TEST(WriteJsonAtomic, FailureKeepsOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir t;
  fs::path target = t / "x.json";
  write_text(target, "old");
  ::chmod(t.path().c_str(), 0500);
  auto r = write_json_atomic(target, Json::object());
  ::chmod(t.path().c_str(), 0700);
  EXPECT_FALSE(r);
  EXPECT_EQ(read_text(target), "old");
}

TEST(WriteFileAtomic, ParentThatIsAFileIsAnError) {
  TempDir t;
  write_text(t / "file", "x");
  auto r = write_file_atomic(t / "file" / "child.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(ReadJsonFile, GivesNoneOnAnyFailure) {
  TempDir t;
  write_text(t / "empty.json", "");
  write_text(t / "trail.json", "{} x");
  write_text(t / "arr.json", "  [1, 2]  ");
  EXPECT_FALSE(read_json_file(t / "empty.json"));
  EXPECT_FALSE(read_json_file(t / "trail.json"));
  EXPECT_FALSE(read_json_file(t / "missing.json"));
  write_text(t / "deep.json", std::string(100'000, '[') + std::string(100'000, ']'));
  EXPECT_FALSE(read_json_file(t / "deep.json"));
  auto arr = read_json_file(t / "arr.json");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, Json::parse("[1,2]"));
}

TEST(SamePath, OnlyBackslashesAreFolded) {
  EXPECT_TRUE(same_path("C:\\x\\a.mp4", "C:/x/a.mp4"));
  EXPECT_FALSE(same_path("C:/x/A.mp4", "C:/x/a.mp4"));
  EXPECT_FALSE(same_path("C:/x//a.mp4", "C:/x/a.mp4"));
  EXPECT_TRUE(same_path("", ""));
}

TEST(IsInside, WholeComponentsNoClimbingNoLinksOut) {
  TempDir t;
  fs::create_directories(t / "clips" / "sub");
  fs::create_directories(t / "clips2");
  fs::create_symlink(t / "clips2", t / "clips" / "link");
  fs::create_symlink(t / "clips" / "sub", t / "clips" / "alias");
  const fs::path clips = t / "clips";
  const fs::path slash = clips.string() + "/";
  struct Case {
    fs::path folder, p;
    bool inside;
  };
  const Case cases[] = {
      {clips, clips / "a.mp4", true},
      {clips, clips / "sub" / "b.mp4", true},
      {clips, clips / "not-yet" / "c.mp4", true},
      {clips, clips / "alias" / "d.mp4", true},  // a link that stays inside
      {clips, clips / "." / "e.mp4", true},
      {clips, fs::path(clips.string() + "//f.mp4"), true},
      {slash, clips / "a.mp4", true},  // a folder given with a trailing separator
      {slash, clips / "sub" / "b.mp4", true},
      {clips, fs::path(clips.string() + "/sub/"), true},
      {clips, clips / "sub" / ".." / "c.mp4", false},  // any ".." is refused
      {clips, clips / ".." / "state.json", false},
      {clips, t / "clips2" / "a.mp4", false},
      {clips, clips / "link" / "a.mp4", false},  // a link that leads out
      {clips, clips, false},  // the folder is not inside itself
      {slash, clips, false},
      {clips, slash, false},
      {slash, slash, false},
      {clips, t.path(), false},
      {clips, fs::path("/"), false},
      {clips, fs::path(), false},
      {clips, "relative.mp4", false},
      {clips, fs::path("clips") / "a.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.folder, c.p), c.inside) << c.folder << " " << c.p;
}

// Sweeps list only folders reached from the data folder through real folders: every step down
// is a directory and none is a link, while the data folder itself may be one. A folder judged as
// the program built it may lie behind a linked parent, but is not itself a link.
TEST(ReachedWithoutLinks, EveryStepBelowTheDataFolderIsARealFolder) {
  TempDir t;
  const fs::path real = t / "real";
  fs::create_directories(real / "studio" / "work");
  fs::create_directories(t / "elsewhere" / "work");
  fs::create_directory_symlink(t / "elsewhere", real / "linked");
  fs::create_directory_symlink(t / "elsewhere" / "work", real / "studio" / "audio");
  test::write_text(real / "file", "x");
  fs::create_directory_symlink(real, t / "data-link");
  struct Case {
    fs::path data, folder;
    bool reached, as_built;
  } cases[] = {
      {real, real / "studio", true, true},
      {real, real / "studio" / "work", true, true},
      {real, real / "studio" / "audio", false, false},  // the folder itself a link
      {real, real / "linked" / "work", false, true},    // a folder above it a link
      {real, real / "file", false, false},
      {real, real / "missing", false, false},
      {real, real / "studio" / ".." / "studio", false, false},
      {real, t / "elsewhere" / "work", false, false},
      {real, real, false, false},
      {t / "data-link", t / "data-link" / "studio" / "work", true, true},  // where the user put it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reached_without_links(c.data, c.folder), c.reached) << c.data << " " << c.folder;
    EXPECT_EQ(reached_as_built(c.data, c.folder), c.as_built) << c.data << " " << c.folder;
  }
}

// A move onto another file system (/dev/shm where the machine has one) copies beside the target
// and then takes its name: a free name is taken, a taken one is replaced only when asked, and no
// copy is left beside it either way.
TEST(MoveFile, AcrossFileSystemsTakesTheNameWithoutReplacingUnlessAsked) {
  TempDir here;
  const test::OtherDrive there(here.path());
  if (!there.apart) GTEST_SKIP() << "no second file system here (/dev/shm)";
  struct Case {
    bool taken, replace;
    bool moved;
    std::string target_after;
  } cases[] = {
      {false, false, true, "video"},
      {true, false, false, "another"},
      {true, true, true, "video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "taken " << c.taken << ", replace " << c.replace);
    const fs::path from = here / "out.mp4", to = there.path / "Clip.mp4";
    write_text(from, "video");
    if (c.taken) write_text(to, "another");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    auto moved = move_file(from, to, c.replace, [&](std::uint64_t done, std::uint64_t total) {
      steps.emplace_back(done, total);
    });
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, c.moved);
    EXPECT_EQ(read_text(to), c.target_after);
    EXPECT_EQ(fs::exists(from), !c.moved);
    EXPECT_EQ(steps.back(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(there.path)) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"Clip.mp4"});
    fs::remove(from);
    fs::remove(to);
  }
}

}  // namespace
}  // namespace brenx
