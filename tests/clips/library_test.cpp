// The clip library on fixture folders: listing and its repairs, deletion, thumbnail moments, the
// path checks, and the commands over them (without ffmpeg; the thumbnail command is run with it
// in cut_test.cpp).
#include "clips/library.hpp"
#include "clips/clip_path.hpp"
#include "clips/library_commands.hpp"
#include "clips/thumbnail.hpp"

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"
#include "sync/services.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::reply_text;
using test::write_text;

// An MP4 of `bytes` bytes (its content does not matter here) and its sidecar.
ClipMeta put_clip(const fs::path& dir, const std::string& name, std::int64_t created,
                  std::size_t bytes = 20'000) {
  ClipMeta m;
  m.file = (dir / name).string();
  m.kind = "ace";
  m.label = name;
  m.created_ms = created;
  m.duration_ms = 20'000;
  // The sidecar states the real length of the file written next. The listing tests rely on lengths
  // to tell files apart, and the storage total in `clips_list` is checked against these numbers.
  m.bytes = bytes;
  write_text(m.file, std::string(bytes, 'v'));
  EXPECT_TRUE(write_clip_meta(m));
  return m;
}

// Keeps the order of the listing, so one comparison checks both which clips came back and how they
// were sorted. put_clip stores the file name as the label, which is why labels read like file
// names.
std::vector<std::string> labels(const std::vector<ClipMeta>& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips) out.push_back(c.label);
  return out;
}

using Names = std::vector<std::string>;

// Creation times 100, 300, 200 and 200 must come back as 300, 200, 200, 100, so the twins sit at
// indexes 1 and 2. A folder that does not exist gives an empty list, not an error.
TEST(ListClips, NewestFirstAndTiesInListingOrder) {
  test::TempDir dir;
  EXPECT_TRUE(list_clips(dir / "missing").empty());
  put_clip(dir.path(), "old.mp4", 100);
  put_clip(dir.path(), "new.mp4", 300);
  put_clip(dir.path(), "twin-a.mp4", 200);
  put_clip(dir.path(), "twin-b.mp4", 200);
  write_text(dir / "broken.json", "{\"file\":");        // skipped and left alone
  write_text(dir / "raw/deep.json", "{}");              // sub-folders are not the library
  write_text(dir / "stray.txt", "x");
  auto listed = list_clips(dir.path());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].label, "new.mp4");
  EXPECT_EQ(listed[3].label, "old.mp4");
  // The twins keep the order in which the folder listed their sidecars.
  Names listing;
  // The order of a directory_iterator is unspecified, so the expected order of the twins is read
  // from the folder itself. A fixed "a before b" could fail on another file system.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".json" && e.path().stem().string().starts_with("twin"))
      listing.push_back(e.path().stem().string() + ".mp4");
  EXPECT_EQ((Names{listed[1].label, listed[2].label}), listing);
  EXPECT_EQ(read_text(dir / "broken.json"), "{\"file\":");
}

// With the MP4 renamed to its replacing_path, the folder looks as if a replacement had stopped
// halfway: the sidecar names a file that is missing while the backup holds the video. Listing must
// move the backup back to the old name.
TEST(ListClips, RestoresTheReplaceBackup) {
  test::TempDir dir;
  auto m = put_clip(dir.path(), "a.mp4", 1);
  fs::rename(m.file, replacing_path(m.file));
  // Read before list_clips runs, because the listing may change the folder. The comparison at the
  // end is on the full text, so even a rewrite with equal values but other formatting would fail.
  const std::string sidecar = read_text(dir / "a.json");
  EXPECT_EQ(labels(list_clips(dir.path())), Names{"a.mp4"});
  EXPECT_TRUE(fs::exists(m.file));
  EXPECT_FALSE(fs::exists(replacing_path(m.file)));
  EXPECT_EQ(read_text(dir / "a.json"), sidecar);  // not rewritten
}

TEST(ListClips, AdoptsAClipRenamedInTheFileManager) {
  test::TempDir dir;
  // One byte longer than the other files here. After the rename, "my best ace.mp4" is the only
  // file of 20'001 bytes, the length that a.json records.
  auto m = put_clip(dir.path(), "a.mp4", 1, 20'001);
  put_clip(dir.path(), "other.mp4", 2, 20'000);
  write_text(dir / "upper.MP4", std::string(20'000, 'v'));  // never a candidate
  fs::rename(m.file, dir / "my best ace.mp4");
  auto listed = list_clips(dir.path());
  ASSERT_EQ(listed.size(), 2u);
  // The adopted clip keeps its creation time of 1, so it sorts after other.mp4 with 2 and is found
  // at index 1.
  EXPECT_EQ(listed[1].file, (dir / "my best ace.mp4").string());
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  // The repair must reach the disk as well as the returned list: the sidecar now lies beside the
  // new name, and its `file` field holds the new path. A stale path would make the next listing
  // start the repair again.
  EXPECT_EQ(read_clip_meta(dir / "my best ace.mp4")->file, listed[1].file);
}

// Both x.mp4 and y.mp4 have the 20'000 bytes that a.json records, and neither has a sidecar.
// Picking one could attach the kills and label to the wrong video, so the listing must adopt
// neither and leave a.json as it was.
TEST(ListClips, LeavesAnAmbiguousClipAlone) {
  test::TempDir dir;
  auto m = put_clip(dir.path(), "a.mp4", 1);
  fs::remove(m.file);
  write_text(dir / "x.mp4", std::string(20'000, 'v'));
  write_text(dir / "y.mp4", std::string(20'000, 'v'));
  const std::string sidecar = read_text(dir / "a.json");
  EXPECT_TRUE(list_clips(dir.path()).empty());
  EXPECT_EQ(read_text(dir / "a.json"), sidecar);
  EXPECT_FALSE(fs::exists(dir / "x.json") || fs::exists(dir / "y.json"));
}

// A sidecar's text is outside input: one that names a file elsewhere is never listed, renamed
// or written beside that file.
TEST(ListClips, IgnoresSidecarsNamingFilesOutsideTheFolder) {
  // The clips folder is one level down, so the files that count as outside still lie in the temp
  // folder and vanish with it.
  test::TempDir root;
  const fs::path dir = root / "clips";
  fs::create_directories(dir);
  write_text(root / "victim.mp4.replacing", "keep me");
  write_text(root / "victim-2.mp4", std::string(20'000, 'v'));
  // One sidecar per repair or listing step: "a" has a backup waiting to be restored, "b" names an
  // existing video through "..", and "c" names a missing one that could be matched to z.mp4. A
  // step that ran before the folder check would leave a trace in the checks below.
  for (const auto& [name, file] : std::vector<std::pair<std::string, fs::path>>{
           {"a", root / "victim.mp4"},
           {"b", dir / ".." / "victim-2.mp4"},
           {"c", root / "gone.mp4"}}) {
    ClipMeta m;
    m.file = file.string();
    m.kind = "ace";
    m.label = name;
    // The same length as victim-2.mp4 and z.mp4, so a length mismatch cannot be the reason these
    // sidecars are ignored.
    m.bytes = 20'000;
    // Written as plain text, so that the sidecar lies in the clips folder while its `file` field
    // points elsewhere.
    write_text(dir / (name + ".json"), clip_meta_pretty(m));
  }
  write_text(dir / "z.mp4", std::string(20'000, 'v'));  // one candidate to adopt
  EXPECT_TRUE(list_clips(dir).empty());
  EXPECT_EQ(read_text(root / "victim.mp4.replacing"), "keep me");
  EXPECT_FALSE(fs::exists(root / "victim.mp4"));
  EXPECT_FALSE(fs::exists(dir / "z.json"));
}

TEST(DeleteClip, TheMp4FirstThenItsSidecarAndImages) {
  test::TempDir dir;
  auto m = put_clip(dir.path(), "a.mp4", 1);
  write_text(dir / "a.kill.jpg", "k");
  // Shares the clip's name but must outlast the deletion, unlike the sidecar and the image.
  write_text(dir / "a.mp4.replacing", "r");
  ASSERT_TRUE(delete_clip(m.file));
  EXPECT_FALSE(fs::exists(m.file) || fs::exists(dir / "a.json") || fs::exists(dir / "a.kill.jpg"));
  EXPECT_TRUE(fs::exists(dir / "a.mp4.replacing"));

  // Already gone: its leftovers go, and the answer says the clip could not be deleted.
  auto gone = put_clip(dir.path(), "b.mp4", 1);
  // Only the MP4 goes, so delete_clip meets a sidecar without a video. It reports failure for the
  // missing file yet still clears b.json, which would otherwise stay behind as an orphan.
  fs::remove(gone.file);
  auto r = delete_clip(gone.file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deleting the clip");
  EXPECT_FALSE(fs::exists(dir / "b.json"));
}

// An MP4 that cannot be deleted keeps its sidecar, so the clip stays listed and counted.
TEST(DeleteClip, AFailedDeletionKeepsTheSidecar) {
  test::TempDir dir;
  auto m = put_clip(dir.path(), "a.mp4", 1);
  // A folder in the MP4's place cannot be removed as a file while it holds something.
  fs::remove(m.file);
  // write_text creates the missing parent, so the MP4's path becomes a folder with one file in it.
  // This makes the deletion fail without touching permissions, which would not stop a test run as
  // root.
  write_text(fs::path(m.file) / "inside", "x");
  auto r = delete_clip(m.file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deleting the clip");
  EXPECT_TRUE(fs::exists(dir / "a.json"));
}

TEST(Thumbnails, MomentsOfTheImage) {
  struct Case {
    std::int64_t duration;
    std::vector<std::int64_t> kills;
    std::int64_t at;
    bool kill;
  };
  // Without a kill inside the clip the image is taken at a third of the length, 5000 / 3 = 1666,
  // but not before 500. With kills it is taken 100 ms before the latest one in range, whatever
  // their order: 4000 gives 3900. The result stays within the clip: a kill at 50 gives 0, and one
  // at 9950 of 10000 gives 9800 where 9850 would be too close to the end.
  const Case cases[] = {
      {300, {}, 500, false},  // past the end all the same
      {9000, {}, 3000, false},
      {10000, {9950, 12000}, 9800, true},
      {5000, {50}, 0, true},
      {5000, {-10, 6000}, 1666, false},
      {5000, {100, 4000, 2000}, 3900, true},
  };
  for (const auto& c : cases) {
    auto m = thumbnail_moment(c.duration, c.kills);
    EXPECT_EQ(m.ms, c.at) << c.duration;
    EXPECT_EQ(m.kill, c.kill) << c.duration;
  }
}

// The clip commands on a temp data folder.
class ClipCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_clip_commands(d, app);
    fs::create_directories(clips);
  }
  // Folds both outcomes into one string: the reply's JSON text, "null" for a command without a
  // result, or "error: " and the message. Tests can therefore compare exact text.
  std::string run(const std::string& command, Json args = Json::object()) {
    return reply_text(test::call(d, command, std::move(args)).reply);
  }

  // Members are built in this order, and later ones use earlier ones: `clips` is a path below
  // `data`, and `app` takes `shell`. Moving them would read a member before it is built.
  test::DataDir data;
  fs::path clips = data / "clips";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  App app = make_app(shell);
  Dispatcher d;
};

using Calls = std::vector<std::string>;

TEST_F(ClipCommands, ListAnswersClipsStorageAndSettings) {
  // A fresh data folder shows the defaults: a cap of 5 GiB (5 x 1073741824 = 5368709120),
  // automatic clipping off and standard sensitivity.
  EXPECT_EQ(run("clips_list"),
            R"({"clips":[],"bytes":0,"cap_bytes":5368709120,"auto_clip":false,)"
            R"("sensitivity":"standard"})");
  auto m = put_clip(clips, "a.mp4", 7, 12'000);
  // A recording of the recorder's own (the cap may free it) counts; its sound does not.
  write_text(clips / "raw/brenx-20250101-120000.mp4", std::string(3000, 'r'));
  write_text(clips / "raw/brenx-20250101-120000.wav", std::string(100, 'w'));
  // Film's share comes from Film, which these tests leave out: its folders count nothing here.
  write_text(data / "film/x/fight.mp4", std::string(500, 'f'));
  update_state([](State& s) {
    s.clipCapBytes = 1024;
    s.autoClip = true;
    s.clipSensitivity = "more";
  });
  // The total is 12'000 for the clip plus 3'000 for the raw recording. The 100 bytes of sound and
  // the 500 under film/ must not show up in it.
  EXPECT_EQ(run("clips_list"), R"({"clips":[)" + write_clip_meta_compact(m) +
                                   R"(],"bytes":15000,"cap_bytes":1024,"auto_clip":true,)"
                                   R"("sensitivity":"more"})");
}

TEST_F(ClipCommands, PathsOutsideTheFolderAreRefusedAndNothingIsTouched) {
  auto m = put_clip(clips, "a.mp4", 7);
  write_text(data / "outside.mp4", "x");
  // With a sidecar beside it, outside.mp4 looks like a complete clip, so only its place can cause
  // the refusal.
  write_text(data / "outside.json", "{}");
  const std::string refused = "error: That file is not in the Brenx clips folder.";
  for (const std::string& file :
       {(clips / "../outside.mp4").string(), (data / "outside.mp4").string(),
        std::string("clips/a.mp4"), (clips / ".." / "clips" / "a.mp4").string()}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(run("clips_delete", {{"file", file}}), refused);
    EXPECT_EQ(run("clips_keep", {{"file", file}, {"keep", true}}), refused);
    EXPECT_EQ(run("clips_favorite", {{"file", file}, {"on", true}}), refused);
    EXPECT_EQ(run("clips_thumbnail", {{"file", file}}), refused);
  }
  EXPECT_TRUE(fs::exists(data / "outside.mp4") && fs::exists(m.file));
  // The last path in the loop leads to this very clip by way of "..", so an unchanged flag shows
  // that `clips_keep` stopped before writing.
  EXPECT_FALSE(read_clip_meta(m.file)->kept);

  // The two refusals differ: a path inside the folder with no file is "gone", while an existing
  // file outside is refused for its place.
  EXPECT_EQ(check_existing_clip(m.file).value(), m.file);
  EXPECT_EQ(check_existing_clip((clips / "gone.mp4").string()).error().message(),
            "The clip file is gone.");
  EXPECT_EQ(check_existing_clip((data / "outside.mp4").string()).error().message(),
            "That file is not in the Brenx clips folder.");
}

TEST_F(ClipCommands, KeepFavoriteAndDelete) {
  auto m = put_clip(clips, "a.mp4", 7);
  EXPECT_EQ(run("clips_keep", {{"file", m.file}, {"keep", true}}), "null");
  EXPECT_EQ(run("clips_favorite", {{"file", m.file}, {"on", true}}), "null");
  auto now = read_clip_meta(m.file);
  // Both flags must be set after two separate commands, so the second write may not lose what the
  // first one stored.
  EXPECT_TRUE(now->kept && now->favorite);
  EXPECT_EQ(run("clips_keep", {{"file", m.file}, {"keep", false}}), "null");
  EXPECT_FALSE(read_clip_meta(m.file)->kept);
  EXPECT_EQ(run("clips_keep", {{"file", (clips / "nobody.mp4").string()}, {"keep", true}}),
            "error: No such clip.");
  // Exact text: the same file named another way is no clip.
  EXPECT_EQ(run("clips_keep", {{"file", clips.string() + "//a.mp4"}, {"keep", true}}),
            "error: No such clip.");

  EXPECT_EQ(run("clips_delete", {{"file", m.file}}), "null");
  EXPECT_FALSE(fs::exists(m.file) || fs::exists(clips / "a.json"));
  // A refusal says what stood in the way.
  EXPECT_EQ(run("clips_delete", {{"file", m.file}}),
            "error: deleting the clip: No such file or directory");
  auto stuck = put_clip(clips, "b.mp4", 8);
  fs::remove(stuck.file);
  write_text(fs::path(stuck.file) / "inside", "x");
  EXPECT_EQ(run("clips_delete", {{"file", stuck.file}}),
            "error: deleting the clip: Directory not empty");
  EXPECT_TRUE(fs::exists(clips / "b.json"));
}

TEST_F(ClipCommands, ClipSensitivityKeepsMoreAndFewerAndCountsEverythingElseAsStandard) {
  const std::pair<const char*, const char*> cases[] = {
      {"more", "more"}, {"fewer", "fewer"}, {"standard", "standard"},
      {"MORE", "standard"}, {"", "standard"}, {"lots", "standard"}};
  // An unknown level is no error: the command answers "null" and stores "standard". The match is
  // exact, so "MORE" falls back too.
  for (const auto& [level, stored] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(run("set_clip_sensitivity", {{"level", level}}), "null");
    EXPECT_EQ(load_state().clipSensitivity, std::optional<std::string>(stored));
  }
  // A number is refused while the arguments are read. It adds no log line, which is why six are
  // expected below for the six levels above.
  EXPECT_EQ(run("set_clip_sensitivity", {{"level", 2}}),
            "error: invalid args `level` for command `set_clip_sensitivity`: invalid value 2 for "
            "field `level`, expected a string");
  EXPECT_EQ(test::log_lines(*app.ui), (std::vector<std::string>{
                       "Clipping: more clips — every 2K round and clutch attempt too.",
                       "Clipping: fewer clips — aces, 4Ks and won clutches, the best three a "
                       "match.",
                       "Clipping: standard — triple kills and up, clutches and clutch attempts.",
                       "Clipping: standard — triple kills and up, clutches and clutch attempts.",
                       "Clipping: standard — triple kills and up, clutches and clutch attempts.",
                       "Clipping: standard — triple kills and up, clutches and clutch attempts.",
                   }));
}


TEST_F(ClipCommands, ClipPathsMustLieInsideTheClipsFolder) {
  fs::path clips = data / "clips";
  write_text(clips / "a.mp4", "v");
  write_text(clips / "sub/d.mp4", "v");
  write_text(data / "clips2/b.mp4", "v");
  write_text(data / "other/c.mp4", "v");
  // Both links lie in the clips folder by their text and lead to data/other, so a check of the
  // path's text alone would accept them.
  fs::create_symlink(data / "other/c.mp4", clips / "link.mp4");
  fs::create_directory_symlink(data / "other", clips / "outside");

  const std::pair<std::string, bool> cases[] = {
      {(clips / "a.mp4").string(), true},
      {(clips / "sub/d.mp4").string(), true},
      {clips.string() + "//a.mp4", true},
      {(clips / "not-yet.mp4").string(), true},
      {(data / "clips2/b.mp4").string(), false},  // a sibling that only shares the prefix
      {(data / "other/c.mp4").string(), false},
      {"clips/a.mp4", false},  // relative
      {"a.mp4", false},
      {(clips / "../other/c.mp4").string(), false},
      {(clips / "../clips/a.mp4").string(), false},  // climbs, even if it comes back
      {(clips / "link.mp4").string(), false},        // a link that leads out
      {(clips / "outside/c.mp4").string(), false},
      {clips.string(), false},  // the folder itself
      {"", false},
  };
  for (const auto& [file, inside] : cases) {
    SCOPED_TRACE(file);
    auto checked = check_clip_path(file);
    EXPECT_EQ(checked.has_value(), inside);
    if (!inside) {
      EXPECT_EQ(checked.error().message(), "That file is not in the Brenx clips folder.");
    }

    // Cleared for each case, so the comparison sees only the calls of this path.
    shell->calls.clear();
    // `clips_reveal` answers "null" for a refused path too, so the shell's calls are the only sign
    // of whether it acted. An accepted path is passed on exactly as given, double slash included.
    EXPECT_EQ(run("clips_reveal", {{"file", file}}), "null");
    EXPECT_EQ(shell->calls, inside ? Calls{"reveal " + file} : Calls{});
  }
}


// The cap's command stores whole GiB from 1 to 100 and enforces the new cap at once.
class RecordingCap final : public StorageCap {
 public:
  // Keeps the caps it is handed and deletes nothing, so the test can see that enforcement was
  // asked for and with what size.
  std::vector<std::uint64_t> caps;
  void enforce_storage_cap(const fs::path&, std::uint64_t cap) override { caps.push_back(cap); }
  std::uint64_t film_folder_bytes(const fs::path&) override { return 0; }
};

TEST_F(ClipCommands, SetClipCap) {
  auto cap = std::make_shared<RecordingCap>();
  sync_services().storage = cap;
  // Values out of range are pulled to the nearest limit: 0 becomes 1 GiB and 250 becomes 100 GiB.
  // The stored cap and the enforced one must agree.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1073741824ULL}, {3, 3 * 1073741824ULL}, {100, 100 * 1073741824ULL},
      {250, 100 * 1073741824ULL}};
  for (auto [gb, bytes] : cases) {
    EXPECT_EQ(run("set_clip_cap", {{"gb", gb}}), "null");
    EXPECT_EQ(load_state().clipCapBytes, bytes);
    EXPECT_EQ(cap->caps.back(), bytes);
  }
  // A negative number is refused as an argument, not raised to 1 like 0. Only the start of the
  // message is compared.
  EXPECT_EQ(run("set_clip_cap", {{"gb", -1}}).rfind("error: invalid args `gb`", 0), 0u);
  reset_sync_services();
}

}  // namespace
}  // namespace brenx
