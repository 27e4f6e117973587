/*
 * Checks the path of the settings from a State through save_state() to a JSON file and back
 * through load_state(), including older, damaged and unreadable files. Each test works in a
 * temporary data folder of its own, so the real settings are not touched. A failed load yields
 * default values, and the tests then look at what a later save does: it keeps a copy of the old
 * text first, or refuses to write. update_state() is tested for changes made from several threads
 * at once.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/paths.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::read_text;
using test::write_text;

// The exact bytes of a saved State with nothing set: 31 keys, two-space indents and no newline at
// the end. Unset optional values are written as null rather than left out, so adding, renaming or
// reordering a key means changing this text too.
const char* kUnsetFile = R"({
  "lastSyncAt": null,
  "synced": [],
  "optedInPuuid": null,
  "boundPuuid": null,
  "lastAgent": null,
  "lastTier": null,
  "lastStored": null,
  "autoSync": null,
  "autostart": null,
  "autoClip": null,
  "clipCapBytes": null,
  "clipSensitivity": null,
  "pendingClips": [],
  "aimAnalysis": null,
  "aimKeepRaw": null,
  "recordAudio": null,
  "overlay": null,
  "overlayPos": {},
  "popoutGeom": null,
  "popoutAuto": null,
  "focusOverlay": null,
  "hideHistoryNames": null,
  "editorTutorialSeen": null,
  "replayAsked": [],
  "autoReplays": null,
  "replaysSent": [],
  "trackClockFixed": false,
  "omenLandingsSent": false,
  "decoderBuilds": "",
  "patch1306Offered": false,
  "abilityCastsOffered": false
})";

// Captures what load_state prints to standard error.
std::string load_capturing_stderr(State& out) {
  // GoogleTest allows one capture of standard error at a time, so a caller must not have one open.
  // Fetching the text also ends the capture, which lets the next case start empty.
  testing::internal::CaptureStderr();
  out = load_state();
  return testing::internal::GetCapturedStderr();
}

TEST(StateFile, MissingFileIsUnsetAndSavesEveryKey) {
  test::DataDir d;
  State s = load_state();
  EXPECT_EQ(s, State{});
  ASSERT_TRUE(save_state(s));
  EXPECT_EQ(read_text(state_path()), kUnsetFile);
}

TEST(StateFile, FullRecordRoundTripsByteForByte) {
  test::DataDir d;
  State s;
  s.lastSyncAt = 1700000000;
  s.synced = {"a", "b"};
  s.optedInPuuid = "p";
  s.lastTier = 14;
  s.autoSync = false;
  // The largest unsigned 64-bit value. It would not survive a trip through a signed integer or a
  // double, so the comparison after loading shows that the number is kept exactly.
  s.clipCapBytes = 18446744073709551615ULL;
  s.clipSensitivity = "more";
  Pending p;
  p.file = "/data/clips/raw/2026-01-01.mp4";
  p.started_at_ms = 1;
  p.stopped_at_ms = 2;
  p.marks = {{10, 1}, {20, 2}};
  p.manual = {15};
  p.audio_file = "/a.wav";
  p.audio_started_at_ms = 3;
  p.cut_attempts = 2;
  // Only the file is set here, so this clip covers the default values beside the fully filled one,
  // including an attempt count of 0.
  Pending fresh;
  fresh.file = "/data/clips/raw/2026-01-02.mp4";
  s.pendingClips = {p, fresh};
  s.overlayPos = {{"overlay-lobby", {-5, 7}}};
  s.popoutGeom = std::array<std::int32_t, 4>{10, 20, 300, 400};
  s.replaysSent = {"x"};
  s.trackClockFixed = true;
  s.decoderBuilds = "12.0,13.1";
  ASSERT_TRUE(save_state(s));
  std::string text = read_text(state_path());
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"popoutGeom\": [\n    10,\n    20,\n    300,\n    400\n  ],"),
            std::string::npos);
  EXPECT_NE(text.find("\"marks\": [\n        {\n          \"at_ms\": 10,"), std::string::npos);
  // The attempt count is written only where there is one, after the older keys.
  EXPECT_NE(text.find("\"audio_started_at_ms\": 3,\n      \"cut_attempts\": 2\n"),
            std::string::npos);
  // The first and last match are the same place, so the key occurs once although two clips are
  // saved: the one with 0 attempts leaves it out.
  EXPECT_EQ(text.find("cut_attempts"), text.rfind("cut_attempts"));
  State back = load_state();
  EXPECT_EQ(back, s);
  // Saving what was loaded must give the same bytes again, so repeated loads and saves do not
  // slowly alter the file.
  ASSERT_TRUE(save_state(back));
  EXPECT_EQ(read_text(state_path()), text);
}

TEST(StateFile, AcceptedForms) {
  test::DataDir d;
  struct Case {
    std::string text;
    std::function<void(const State&)> check;
  };
  // Every form here must load without a message and without a copy set aside. Besides the saved
  // form these are snake_case key names, a leading byte order mark, unknown keys, and arrays that
  // give values by position.
  const Case cases[] = {
      {"{}", [](const State& s) { EXPECT_EQ(s, State{}); }},
      {"[]", [](const State& s) { EXPECT_EQ(s, State{}); }},
      {"\xEF\xBB\xBF{\"autoSync\": true}", [](const State& s) { EXPECT_EQ(s.autoSync, true); }},
      {R"({"last_tier": 14, "opted_in_puuid": "p", "bound_puuid": "b", "last_agent": "a",
           "last_stored": 3})",
       [](const State& s) {
         EXPECT_EQ(s.lastTier, 14);
         EXPECT_EQ(s.optedInPuuid, "p");
         EXPECT_EQ(s.boundPuuid, "b");
         EXPECT_EQ(s.lastAgent, "a");
         EXPECT_EQ(s.lastStored, 3);
       }},
      {R"({"unknownKey": {"deep": [1, 2, null]}, "overlay": false})",
       [](const State& s) { EXPECT_EQ(s.overlay, false); }},
      {R"([5, ["m"], null, null, null, 9])",
       [](const State& s) {
         // Array elements follow the key order of the saved file: 9 is the sixth element, hence
         // lastTier. The array ends before the eighth key, autoSync, which stays unset instead of
         // making the file invalid.
         EXPECT_EQ(s.lastSyncAt, 5);
         EXPECT_EQ(s.synced, std::vector<std::string>{"m"});
         EXPECT_EQ(s.lastTier, 9);
         EXPECT_EQ(s.autoSync, std::nullopt);
       }},
      {R"({"pendingClips": [{"file": "f", "started_at_ms": 1, "stopped_at_ms": 2, "x": 1},
                             ["g", 3, 4], ["h", 5, 6, [[7, 8]], [9], 10, "a.wav", 11]]})",
       [](const State& s) {
         ASSERT_EQ(s.pendingClips.size(), 3u);
         const Pending& a = s.pendingClips[0];
         EXPECT_EQ(a.file, "f");
         EXPECT_TRUE(a.marks.empty());
         EXPECT_TRUE(a.manual.empty());
         EXPECT_EQ(a.first_frame_ms, 0);
         EXPECT_EQ(a.audio_file, std::nullopt);
         EXPECT_EQ(a.cut_attempts, 0u);
         EXPECT_EQ(s.pendingClips[1].stopped_at_ms, 4);
         // All eight positions a clip's array may have are filled here. The attempt count is not
         // among them: a ninth element is refused as an invalid length, so that count is read only
         // by name.
         const Pending& c = s.pendingClips[2];
         EXPECT_EQ(c.marks, (std::vector<ScoreMark>{{7, 8}}));
         EXPECT_EQ(c.manual, std::vector<std::int64_t>{9});
         EXPECT_EQ(c.first_frame_ms, 10);
         EXPECT_EQ(c.audio_file, "a.wav");
         EXPECT_EQ(c.audio_started_at_ms, 11);
       }},
      {R"({"pendingClips": [{"file": "f", "started_at_ms": 1, "stopped_at_ms": 2,
                             "cut_attempts": 3}]})",
       [](const State& s) { EXPECT_EQ(s.pendingClips.at(0).cut_attempts, 3u); }},
  };
  for (const auto& c : cases) {
    write_text(state_path(), c.text);
    State s;
    std::string err = load_capturing_stderr(s);
    EXPECT_EQ(err, "") << c.text;
    c.check(s);
    EXPECT_FALSE(fs::exists(d / "state.unreadable.json")) << c.text;
  }
}

TEST(StateFile, InvalidFilesAreCopiedAsideAndReadAsUnset) {
  // One element more than the 31 keys of the saved file, so this limit moves whenever a key is
  // added. The nulls themselves would be refused for trackClockFixed, so the expected message also
  // shows that the length is judged before the values.
  std::string thirty_two = "[";
  for (int i = 0; i < 32; ++i) thirty_two += i ? ",null" : "null";
  thirty_two += "]";
  // The second text is a part of the message that must be printed, often just the field at fault.
  // A field given under both its names counts as a duplicate and is reported by its saved name. In
  // the marks, 2147483648 is one more than a signed 32-bit integer can hold.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "invalid type"},
      {R"({"autoSync": true)", "syntax error"},
      {R"({"last_tier": 1, "lastTier": 2})", "duplicate field `lastTier`"},
      {R"({"autoSync": 1, "autoSync": 2})", "duplicate field `autoSync`"},
      {R"({"clipCapBytes": -1})", "clipCapBytes"},
      {R"({"lastTier": 2.5})", "lastTier"},
      {R"({"trackClockFixed": null})", "trackClockFixed"},
      {R"({"popoutGeom": [1, 2, 3]})", "popoutGeom"},
      {R"({"overlayPos": {"overlay": [1]}})", "overlayPos"},
      {thirty_two, "invalid length 32"},
      {R"({"pendingClips": [{"file": "f", "started_at_ms": 1}]})", "missing field `stopped_at_ms`"},
      {R"({"pendingClips": [["f", 1]]})", "missing field `stopped_at_ms`"},
      {R"({"pendingClips": [["f", 1, 2, [], [], 0, null, null, 9]]})", "invalid length 9"},
      {R"({"pendingClips": [["f", 1, 2, [[1, 2.5]]]]})", "rounds"},
      {R"({"pendingClips": [["f", 1, 2, [[1, 2147483648]]]]})", "rounds"},
      {R"({"pendingClips": [{"file": "f", "started_at_ms": 1, "stopped_at_ms": 2,
                              "audio_file": 3}]})", "audio_file"},
      {R"({"pendingClips": [{"file": "f", "started_at_ms": 1, "stopped_at_ms": 2,
                              "cut_attempts": -1}]})", "cut_attempts"},
      // Nested this deep, the file once crashed every start before it could be set aside.
      {R"({"overlayPos": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "the value is nested more than 256 levels deep"},
  };
  for (const auto& [text, reason] : cases) {
    // A new folder for each case, so a copy left by an earlier case cannot pass for this one's.
    test::DataDir d;
    write_text(state_path(), text);
    State s;
    std::string err = load_capturing_stderr(s);
    EXPECT_EQ(s, State{}) << text;
    fs::path copy = d / "state.unreadable.json";
    EXPECT_EQ(read_text(copy), text);
    EXPECT_EQ(err.rfind("brenx: state.json could not be read (", 0), 0u) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << text << " gave " << err;
    EXPECT_NE(err.find("). A copy is at " + copy.string() +
                       " and this session starts from defaults.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_text(state_path()), text) << "the file stays until the next save";
  }
}

TEST(StateFile, NonUtf8FileIsSilentButNeverSavedOverWithoutACopy) {
  test::DataDir d;
  const std::string bad = "{\"lastAgent\": \"\xFF\"}";
  write_text(state_path(), bad);
  State s;
  EXPECT_EQ(load_capturing_stderr(s), "");
  EXPECT_EQ(s, State{});
  // Loading leaves no copy in this case; it is save_state() that makes one, just before the old
  // bytes would be lost.
  EXPECT_FALSE(fs::exists(d / "state.unreadable.json"));
  s.autoSync = true;
  ASSERT_TRUE(save_state(s));
  EXPECT_EQ(read_text(d / "state.unreadable.json"), bad);
  EXPECT_EQ(load_state().autoSync, true);
}

TEST(StateFile, UnreadableFileIsNotReplacedWhenItCannotBeKeptAside) {
  test::DataDir d;
  write_text(state_path(), "{ torn");
  fs::create_directory(d / "state.unreadable.json");  // the copy cannot be written
  // The load prints a warning here, as it does for any torn file. It is captured only to keep it
  // out of the test's output.
  testing::internal::CaptureStderr();
  State s = load_state();
  testing::internal::GetCapturedStderr();
  s.autoSync = true;
  // With no copy possible, the file holds the only record of the user's text, so the save fails
  // and the change to autoSync is not written.
  EXPECT_FALSE(save_state(s));
  EXPECT_EQ(read_text(state_path()), "{ torn");
}

TEST(StateFile, ConcurrentChangesOfDifferentSettingsAreAllKept) {
  test::DataDir d;
  constexpr int kThreads = 8, kEach = 25;
  {
    // The threads join when this block ends, so the load below it sees all their changes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i)
          update_state([&](State& s) {
            // Each call adds one entry to the list as it is at that moment. If reading, changing
            // and saving were not one step, two threads could start from the same list and one
            // entry would vanish, leaving fewer than 8 * 25 = 200.
            s.synced.push_back(std::to_string(t) + ":" + std::to_string(i));
            if (t == 0) s.autoSync = (i % 2 == 0);
          });
      });
  }
  State s = load_state();
  EXPECT_EQ(s.synced.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(s.autoSync, true);  // thread 0 wrote it last with i = 24
  EXPECT_FALSE(fs::exists(d / "state.unreadable.json"));
  // Only the settings are left: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(StateFile, SaveCreatesAPrivateDataFolderAndFile) {
  test::TempDir t;
  test::EnvGuard env{"BRENX_DATA"};
  // Neither folder level exists yet, so the save has to create both before it can write the file.
  setenv("BRENX_DATA", (t / "deep" / "er").c_str(), 1);
  State s;
  s.overlay = true;
  EXPECT_TRUE(save_state(s));
  EXPECT_EQ(load_state().overlay, true);
  // The settings and the session live here: nobody else may look in.
  EXPECT_EQ(fs::status(t / "deep" / "er").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(state_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A read that fails for a passing reason (here: a folder in the file's place for a moment, as
// an I/O error or a denied access would) gives defaults that stand in for the user's settings:
// they are never saved over the file once it reads again.
TEST(StateFile, DefaultsFromAFailedReadAreNeverSavedOverAReadableFile) {
  test::DataDir d;
  State mine;
  mine.autoSync = false;
  mine.synced = {"m1"};
  ASSERT_TRUE(save_state(mine));
  const std::string saved = read_text(state_path());

  // Moving the file away keeps its bytes intact, and the folder put in its place makes the read
  // fail although the path exists.
  fs::rename(state_path(), d / "moved");
  fs::create_directory(state_path());
  State loaded = load_state();
  EXPECT_EQ(loaded, State{});
  // The failed read is remembered in the State itself. The comparison above still holds, so
  // equality takes no account of this mark, and code that needs to know must look at it directly.
  EXPECT_TRUE(loaded.not_read.set);
  // The good file is back before the save, so the refusal below can only come from the mark set
  // while loading, not from the state of the disk.
  fs::remove(state_path());
  fs::rename(d / "moved", state_path());

  loaded.overlay = true;
  EXPECT_FALSE(save_state(loaded));
  EXPECT_EQ(read_text(state_path()), saved);
  EXPECT_EQ(load_state(), mine);
  // A missing file is no passing failure: its defaults are saved.
  fs::remove(state_path());
  EXPECT_FALSE(load_state().not_read.set);
  EXPECT_TRUE(save_state(load_state()));
}

TEST(TrimReplaysSent, KeepsTheNewest500InOrder) {
  State s;
  for (int i = 0; i < 500; ++i) s.replaysSent.push_back(std::to_string(i));
  // Exactly 500 entries is within the limit, so nothing is dropped.
  trim_replays_sent(s);
  EXPECT_EQ(s.replaysSent.size(), 500u);
  s.replaysSent.push_back("500");
  s.replaysSent.push_back("501");
  trim_replays_sent(s);
  ASSERT_EQ(s.replaysSent.size(), 500u);
  // 502 entries are two too many, so the oldest, "0" and "1", go from the front. New entries must
  // therefore be added at the back.
  EXPECT_EQ(s.replaysSent.front(), "2");
  EXPECT_EQ(s.replaysSent.back(), "501");
}

}  // namespace
}  // namespace brenx
