/*
 * Checks how saved replays are found, ordered and tied to match ids, and how a match id becomes a
 * path again. The fixture points LOCALAPPDATA at a temporary folder and lays files out below it,
 * so the lookups see just what a test has put there. The environment belongs to the whole process,
 * so a guard covers the three variables these tests change.
 */
#include "vrf/replays.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/temp_dir.hpp"

namespace brenx::vrf {
namespace {

namespace fs = std::filesystem;

// Mixed case on purpose: the tests expect ids back in lower case.
constexpr const char* kId = "ABCDEF01-2345-6789-abcd-ef0123456789";

class ReplayFiles : public ::testing::Test {
 protected:
  ReplayFiles() { ::setenv("LOCALAPPDATA", root_.path().c_str(), 1); }
  fs::path demos() { return root_.path() / "VALORANT" / "Saved" / "Demos"; }
  // A file in the Demos folder written `age_s` seconds before a fixed time.
  void add(const std::string& name, int age_s) {
    brenx::test::write_text(demos() / name, "x");
    // The write comes first because setting the time of a file that does not exist throws.
    fs::last_write_time(demos() / name, base_ - std::chrono::seconds(age_s));
  }

  // Declared first, so it is built before the constructor body changes LOCALAPPDATA and destroyed
  // after root_.
  brenx::test::EnvGuard env_{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  brenx::test::TempDir root_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(ReplayFiles, ListedNewestFirst) {
  add("11111111-2222-3333-4444-555555555555.vrf", 300);
  add(std::string(kId) + ".VRF", 100);
  add("note.vrf", 200);
  // Age 0 would put this file and readme.txt at the front if the extension were not checked.
  add("x.vrf.bak", 0);
  add("readme.txt", 0);
  fs::create_directories(demos() / "old");
  brenx::test::write_text(demos() / "old" / "22222222-2222-3333-4444-555555555555.vrf", "x");
  auto listed = list_replays();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].filename(), std::string(kId) + ".VRF");
  EXPECT_EQ(listed[1].filename(), "note.vrf");
  EXPECT_EQ(listed[2].filename(), "11111111-2222-3333-4444-555555555555.vrf");

  // Walking by match: note.vrf is passed over.
  std::span<const fs::path> rest(listed);
  // Each call moves `rest` past the replay it returns and the ones it skips, so `listed` must
  // outlive the walk.
  auto first = next_replay_by_match(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "abcdef01-2345-6789-abcd-ef0123456789");
  auto second = next_replay_by_match(rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "11111111-2222-3333-4444-555555555555");
  EXPECT_FALSE(next_replay_by_match(rest));

  // What the pages are told: the match ids in the same order, note.vrf left out.
  EXPECT_EQ(replays_on_disk(), (std::vector<std::string>{"abcdef01-2345-6789-abcd-ef0123456789",
                                                         "11111111-2222-3333-4444-555555555555"}));
}

TEST_F(ReplayFiles, NoFolderNoReplays) {
  // LOCALAPPDATA is set here, but nothing has made the Demos folder below it.
  EXPECT_FALSE(replays_dir());
  EXPECT_TRUE(list_replays().empty());
  EXPECT_TRUE(replays_on_disk().empty());
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(replays_dir());
  EXPECT_TRUE(list_replays().empty());
  EXPECT_EQ(replay_path_for_match(kId).error().message(), "this PC has no VALORANT replays saved");
}

// Without LOCALAPPDATA the game's folder is looked for where the Riot Client's lockfile is: in
// the XDG data folder.
TEST_F(ReplayFiles, WithoutLocalAppDataTheXdgDataFolder) {
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", root_.path().c_str(), 1);
  add(std::string(kId) + ".vrf", 0);
  EXPECT_EQ(replays_dir(), demos());
  EXPECT_EQ(replays_on_disk(), (std::vector<std::string>{"abcdef01-2345-6789-abcd-ef0123456789"}));
}

TEST(ReplayMatchId, FromTheFileStem) {
  EXPECT_EQ(replay_match_id(std::string("/d/") + kId + ".vrf"), "abcdef01-2345-6789-abcd-ef0123456789");
  // In order: one digit short, one digit long, a dash moved with the length still 36, and a digit
  // that is not hexadecimal.
  for (std::string bad : {"ABCDEF01-2345-6789-abcd-ef012345678.vrf", "ABCDEF01-2345-6789-abcd-ef01234567890.vrf",
                          "ABCDEF012-345-6789-abcd-ef0123456789.vrf", "ABCDEF01-2345-6789-abcd-ef012345678g.vrf",
                          ".vrf", ""})
    EXPECT_FALSE(replay_match_id(bad)) << bad;
}

TEST(ReplayBuilds, KnownBuildsJoined) {
  std::string builds = known_replay_builds();
  // Nine names of 25 characters and eight commas: 9 * 25 + 8 = 233. One more build of this form
  // adds 26.
  EXPECT_EQ(builds.size(), 233u);
  EXPECT_TRUE(builds.starts_with("++Ares-Core+release-12.10,++Ares-Core+release-12.11,"));
  EXPECT_TRUE(builds.ends_with(",++Ares-Core+release-13.08"));
}

// A match id from a stored link goes into a path only once its form is checked.
TEST_F(ReplayFiles, ReplayPathFromAMatchId) {
  // Without the folder even a valid id gets the "no VALORANT replays" error. The replay itself is
  // not created, so a returned path does not mean the file exists.
  fs::create_directories(demos());
  EXPECT_EQ(*replay_path_for_match(kId), demos() / "abcdef01-2345-6789-abcd-ef0123456789.vrf");
  for (std::string bad : {"../../../../etc/passwd", "ABCDEF01-2345-6789-abcd-ef01234567/9",
                          "/abs/olute", ""})
    EXPECT_EQ(replay_path_for_match(bad).error().message(),
              "that is not a match id, so it names no replay")
        << bad;
}

}  // namespace
}  // namespace brenx::vrf
