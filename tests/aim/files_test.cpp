/*
 * Pins down how a recording's path becomes file names in the data folder, and how paths are
 * recognised and compared. The stem comes first, since the report, link, note, turn, job and
 * progress files are named from it. The other tests cover which names count as entries, which
 * recordings are our own and when two paths are the same. The cases are made-up paths, and the
 * tests create no files.
 */
#include "aim/store/files.hpp"

#include <gtest/gtest.h>

namespace brenx::aim {
namespace {

TEST(AimFiles, StemOfPathsWithEitherSeparator) {
  // Only the last extension is removed, and a leading dot does not start one. Where no usable name
  // is left (an empty path, a trailing separator, "..", or bytes that are not valid UTF-8) the
  // stem falls back to "recording", so the result is never empty.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\rec\\game1.mp4", "game1"},
      {"/home/u/rec/game1.mp4", "game1"},
      {"C:/rec\\mixed/2024-05-01_20-11-03.mp4", "2024-05-01_20-11-03"},
      {"a.b.mp4", "a.b"},
      {".hidden", ".hidden"},
      {"noext", "noext"},
      {"", "recording"},
      {"/", "recording"},
      {"C:\\rec\\", "recording"},
      {"/rec/..", "recording"},
      {"C:\\rec\\..", "recording"},
      {"/rec/\xff\xfe.mp4", "recording"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(recording_stem(path), stem) << path;
}

TEST(AimFiles, PathsOfOneRecording) {
  fs::path d = "/data";
  std::string rec = "C:\\rec\\game1.mp4";
  // The recording's folder plays no part in the result, so recordings with the same stem in
  // different folders share these files.
  EXPECT_EQ(aim_report_path(d, rec), "/data/aim/game1.json");
  EXPECT_EQ(match_link_path(d, rec), "/data/aim/game1.match.json");
  EXPECT_EQ(replay_note_path(d, rec), "/data/aim/game1.replay.json");
  EXPECT_EQ(turn_path(d, rec), "/data/aim/game1.turn.json");
  EXPECT_EQ(aim_queue_dir(d), "/data/aim/queue");
  EXPECT_EQ(aim_job_path(d, rec), "/data/aim/queue/game1.json");
  EXPECT_EQ(aim_progress_path(d, rec), "/data/aim/queue/game1.progress.json");
  EXPECT_EQ(film_status_path(d), "/data/film/.status.json");
  // A bare stem names the same files.
  EXPECT_EQ(aim_job_path(d, "game1"), aim_job_path(d, rec));
}

TEST(AimFiles, OnlyPlainJsonNamesAreEntries) {
  EXPECT_TRUE(is_plain_json_name("game1.json"));
  EXPECT_TRUE(is_plain_json_name("a.json"));
  // Progress files lie in the queue folder beside the jobs and also end in .json, so checking the
  // extension alone would take them for jobs.
  EXPECT_FALSE(is_plain_json_name("game1.progress.json"));
  EXPECT_FALSE(is_plain_json_name("game1.json.tmp"));
  EXPECT_FALSE(is_plain_json_name("game1.tmp"));
}

// Our own recordings are told by the path as written: a folder moved behind a link stays ours,
// and only the recorder's names inside the data folder are.
TEST(AimFiles, OwnRecordingsByTheirPathAsWritten) {
  const fs::path d = "/data";
  // An accepted name is "brenx-", 8 digits, "-", 6 digits, optionally "-" and 3 more digits, then
  // ".mp4". The refused paths each break one rule: a wrong digit count, a letter in the date, an
  // extra prefix, a climb out through "..", a relative path, or "/data2", which merely starts with
  // the same letters as "/data".
  const std::pair<fs::path, bool> cases[] = {
      {"/data/clips/raw/brenx-20250101-120000.mp4", true},
      {"/data/clips/raw/brenx-20250101-120000-042.mp4", true},
      {"/data/brenx-20250101-120000.mp4", true},
      {"/data/clips/raw/m.mp4", false},
      {"/data/clips/raw/brenx-20250101-120000.mkv", false},
      {"/data/clips/raw/brenx-20250101-12000.mp4", false},
      {"/data/clips/raw/brenx-20250101-120000-42.mp4", false},
      {"/data/clips/raw/brenx-2025010a-120000.mp4", false},
      {"/data/clips/raw/xbrenx-20250101-120000.mp4", false},
      {"/data/clips/raw/../../home/brenx-20250101-120000.mp4", false},
      {"/home/u/Videos/brenx-20250101-120000.mp4", false},
      {"/data2/brenx-20250101-120000.mp4", false},
      {"clips/raw/brenx-20250101-120000.mp4", false},
  };
  for (const auto& [path, own] : cases) EXPECT_EQ(is_own_recording(d, path), own) << path;
}

TEST(AimFiles, SamePathTakesBackslashesAsSlashesOnly) {
  // Letter case and doubled slashes still count, so two spellings that Windows would open as one
  // file can compare as different.
  EXPECT_TRUE(same_path("C:\\x\\a.mp4", "C:/x/a.mp4"));
  EXPECT_FALSE(same_path("C:/x/A.mp4", "C:/x/a.mp4"));
  EXPECT_FALSE(same_path("C:/x//a.mp4", "C:/x/a.mp4"));
}

}  // namespace
}  // namespace brenx::aim
