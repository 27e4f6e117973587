// Film's store: film.json, keys, who deletes a match recording and when, deleting a match's
// Film data, sizes, and the two store commands through the dispatcher.
#include "film/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/store/queue.hpp"
#include "app/state.hpp"
#include "clips/storage.hpp"
#include "film/cap.hpp"
#include "film/commands.hpp"
#include "film/entries.hpp"
#include "film/list.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"
#include "sync/services.hpp"

namespace brenx::film {
namespace {

using test::read_text;
using test::write_text;

// A name the recorder gives a recording.
const std::string kOwn = "brenx-20250101-120000.mp4";

// Each test starts with recordings not kept and the aim store asking Film.
class FilmStore : public ::testing::Test {
 protected:
  FilmStore() {
    film_keep_raw().store(false);
    install_film_store();
  }
  ~FilmStore() override {
    film_keep_raw().store(false);
    aim::reset_aim_hooks();
  }
  // A recording with its sound file beside it, where the program records.
  std::string recording(const std::string& name, std::size_t bytes = 10) {
    fs::path p = dir / "clips" / "raw" / name;
    write_text(p, std::string(bytes, 'x'));
    write_text(fs::path(p).replace_extension("wav"), "wav");
    return p.string();
  }
  Entry entry(const std::string& rec, bool cut = false, bool release = false) {
    Entry e;
    e.key = aim::recording_stem(rec);
    e.recording = rec;
    e.created_ms = 1'700'000'000'000;
    e.cut = cut;
    e.release = release;
    return e;
  }
  test::DataDir dir;
  fs::path data = dir.path();
};

TEST_F(FilmStore, EntryReaderIsStrict) {
  const std::string full =
      R"({"key":"k","recording":"/r/k.mp4","created_ms":5,"played_ms":6,"cut":true,"cut_attempts":2,)"
      R"("release":true,"uploaded":true,"upload_attempts":3,"next_upload_ms":7,"reviewed_ms":8,"facts_ms":9})";
  Entry want{"k", "/r/k.mp4", 5, 6, true, 2, true, true, 3, 7, 8, 9};
  EXPECT_EQ(parse_film_entry(full), want);
  EXPECT_EQ(serialize_film_entry(want), full);

  Entry bare{"k", "/r/k.mp4", 5};
  struct Case {
    std::string text;
    std::optional<Entry> entry;
  } cases[] = {
      {R"(["k","/r/k.mp4",5,6,true,2,true,true,3,7,8,9])", want},
      {R"(["k","/r/k.mp4",5])", bare},
      {R"({"created_ms":5,"recording":"/r/k.mp4","key":"k","other":[1]})", bare},  // no played_ms: 0
      {R"({"key":"k","recording":"/r/k.mp4"})", std::nullopt},                     // no created_ms
      {R"({"key":"k","key":"k","recording":"/r/k.mp4","created_ms":5})", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":5.0})", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":5,"cut_attempts":1.5})", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":5,"cut_attempts":4294967296})", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":9223372036854775808})", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":5,"cut_attempts":-1})", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":5,"played_ms":null})", std::nullopt},
      {R"(["k","/r/k.mp4",5,6,true,2,true,true,3,7,8,9,10])", std::nullopt},
      {R"("k")", std::nullopt},
      {R"({"key":"k","recording":"/r/k.mp4","created_ms":5} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_film_entry(c.text);
    EXPECT_EQ(got ? std::optional<Entry>(*got) : std::nullopt, c.entry) << c.text;
  }
}

TEST_F(FilmStore, EntriesAreWrittenWholeAndReadBack) {
  Entry e = entry("/r/m.mp4");
  ASSERT_TRUE(write_film_entry(data, e));
  EXPECT_EQ(read_film_entry(data, "m"), e);
  EXPECT_TRUE(film_entry_exists(data, "m"));
  EXPECT_EQ(read_text(data / "film" / "m" / "film.json"), serialize_film_entry(e));
  // The write left nothing but the entry behind.
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(data / "film" / "m")) files += f.is_regular_file();
  EXPECT_EQ(files, 1u);
  write_text(film_json_path(data, "bad"), "{\"key\":");
  EXPECT_FALSE(film_entry_exists(data, "bad"));
  EXPECT_FALSE(film_entry_exists(data, "none"));
}

// A write that dies half-way (here: the disk takes no more bytes) leaves the entry as it was,
// so the match and the recording Film holds for it are not lost.
TEST_F(FilmStore, AFailedWriteLeavesTheEntryAsItWas) {
  Entry e = entry("/r/m.mp4", false, true);
  ASSERT_TRUE(write_film_entry(data, e));
  Entry changed = e;
  changed.cut_attempts = 2;
  {
    test::NoFileGrowth full;
    EXPECT_FALSE(write_film_entry(data, changed));
  }
  EXPECT_EQ(read_film_entry(data, "m"), e);
  EXPECT_TRUE(film_keeps_recording(data, "/r/m.mp4")) << "Film still holds the recording";
}

TEST(FilmKey, Validity) {
  EXPECT_TRUE(valid_film_key(std::string(80, 'a')));
  EXPECT_FALSE(valid_film_key(std::string(81, 'a')));
  EXPECT_TRUE(valid_film_key("Az09-_"));
  for (const char* bad : {"", "a.b", "../x", "a b", "a/b", "\xc3\xa9"}) EXPECT_FALSE(valid_film_key(bad)) << bad;
}

TEST_F(FilmStore, KeepsTheRecordingWhileFilmNeedsItOrKeepsRecordings) {
  struct Case {
    bool cut, keep_raw, same_path, release_before;
    bool keeps;
  } cases[] = {
      {false, false, true, false, true},
      {false, false, true, true, true},
      {false, true, true, false, true},
      {true, true, true, false, true},
      {true, false, true, false, false},
      {false, false, false, false, false},  // an entry of another recording with the same stem
      {true, true, false, false, false},
  };
  for (const auto& c : cases) {
    std::string rec = recording("m.mp4");
    Entry e = entry(c.same_path ? rec : (dir / "other" / "m.mp4").string(), c.cut, c.release_before);
    // An unknown key marks the file as written by the test: it is gone once the store rewrites it.
    write_text(film_json_path(data, "m"), serialize_film_entry(e).insert(1, R"("mark":1,)"));
    film_keep_raw().store(c.keep_raw);
    std::string trace = ::testing::PrintToString(std::vector<bool>{c.cut, c.keep_raw, c.same_path, c.release_before});
    EXPECT_EQ(film_keeps_recording(data, rec), c.keeps) << trace;
    bool rewritten = read_text(film_json_path(data, "m")).find("mark") == std::string::npos;
    EXPECT_EQ(rewritten, c.keeps && !c.release_before) << trace;
    EXPECT_EQ(read_film_entry(data, "m")->release, c.release_before || c.keeps) << trace;
  }
  EXPECT_FALSE(film_keeps_recording(data, (dir / "raw" / "none.mp4").string()));
}

// The aim store's removal of a read, released recording asks the real Film store.
TEST_F(FilmStore, TheAimStoreLeavesARecordingFilmStillNeeds) {
  std::string rec = recording(kOwn, 3 << 20);
  ASSERT_TRUE(write_film_entry(data, entry(rec)));
  aim::Job job;
  job.file = rec;
  job.release = true;
  EXPECT_FALSE(aim::remove_aim_job(data, job).deleted);
  EXPECT_TRUE(fs::exists(rec));
  EXPECT_TRUE(read_film_entry(data, aim::recording_stem(rec))->release);

  ASSERT_TRUE(write_film_entry(data, entry(rec, true)));
  auto removed = aim::remove_aim_job(data, job);
  EXPECT_TRUE(removed.deleted);
  EXPECT_EQ(removed.mib, 3u);
  EXPECT_FALSE(fs::exists(rec));
}

TEST_F(FilmStore, DeleteFilm) {
  EXPECT_EQ(delete_film(data, "../x", true).error().message(), "not a film key");
  EXPECT_EQ(delete_film(data, "", true).error().message(), "not a film key");

  struct Case {
    bool release, cut, keep_raw, with_aim;
    bool recording_goes;
  } cases[] = {
      {true, false, false, true, true},    // Film held it and nobody else will delete it
      {true, false, true, true, false},    // recordings are kept
      {false, false, false, false, false}, // the aim store still holds it
      {true, true, false, false, false},   // cut: it was handed back already
  };
  for (const auto& c : cases) {
    std::string rec = recording(kOwn);
    const std::string m = aim::recording_stem(rec);
    ASSERT_TRUE(write_film_entry(data, entry(rec, c.cut, c.release)));
    write_text(film_dir(data, m) / "fight-1.mp4", "clip");
    write_text(aim_report_path_for_key(data, m), "{}");
    write_text(review_path(data, m), "{}");
    film_keep_raw().store(c.keep_raw);
    EXPECT_TRUE(delete_film(data, m, c.with_aim));
    EXPECT_FALSE(fs::exists(film_dir(data, m)));
    EXPECT_EQ(fs::exists(rec), !c.recording_goes);
    EXPECT_EQ(fs::exists(fs::path(rec).replace_extension("wav")), !c.recording_goes);
    EXPECT_EQ(fs::exists(aim_report_path_for_key(data, m)), !c.with_aim);
    EXPECT_EQ(fs::exists(review_path(data, m)), !c.with_aim);
  }
  // Nothing there is no failure.
  EXPECT_TRUE(delete_film(data, "gone", true));
}

// A file that cannot be unlinked: its folder without write permission, or, for root, whom
// permissions do not stop, the file marked immutable. Undone when it goes out of scope.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(file.parent_path().c_str(), 0500) == 0;
      return;
    }
    int fd = ::open(file.c_str(), O_RDONLY);
    int flags = 0;
    ok_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
  ~Undeletable() {
    if (::geteuid() != 0) {
      ::chmod(file_.parent_path().c_str(), 0700);
      return;
    }
    int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool ok_ = false;
};

TEST_F(FilmStore, DeleteFilmReportsAFolderThatCannotGo) {
  ASSERT_TRUE(write_film_entry(data, entry("/r/m.mp4")));
  write_text(film_dir(data, "m") / "sub" / "clip.mp4", "clip");
  write_text(aim_report_path_for_key(data, "m"), "{}");
  Result<void> r;
  {
    Undeletable stuck(film_dir(data, "m") / "sub" / "clip.mp4");
    if (!stuck.ok()) GTEST_SKIP() << "no file here can be made undeletable";
    r = delete_film(data, "m", true);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message() == "Permission denied" || r.error().message() == "Operation not permitted")
      << r.error().message();
  EXPECT_TRUE(fs::exists(aim_report_path_for_key(data, "m")));  // the aim files are left alone
}

TEST_F(FilmStore, RecordingSizesInWholeMiB) {
  fs::path big = dir / "clips" / "raw" / kOwn;
  fs::create_directories(big.parent_path());
  {
    std::ofstream(big).flush();
  }
  fs::resize_file(big, 2'147'483'648ull);  // sparse: no disk is used
  write_text(fs::path(big).replace_extension("wav"), "wav");
  EXPECT_EQ(aim::delete_recording_files(data, big), 2048u);
  EXPECT_FALSE(fs::exists(big));
  EXPECT_FALSE(fs::exists(fs::path(big).replace_extension("wav")));

  // A size that cannot be read gives 0, and the file still goes.
  fs::path odd = dir / "clips" / "raw" / "brenx-20250101-120001.mp4";
  fs::create_directories(odd);
  EXPECT_EQ(aim::delete_recording_files(data, odd), 0u);
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_EQ(aim::delete_recording_files(data, dir / "clips" / "raw" / "brenx-20250101-120002.mp4"), std::nullopt)
      << "nothing was removed";
}

TEST_F(FilmStore, FilmFolderCountsOneLevelPerMatch) {
  install_storage_cap();
  auto film_folder_bytes = [](const fs::path& d) { return sync_services().storage->film_folder_bytes(d); };
  EXPECT_EQ(film_folder_bytes(data), 0u);
  fs::create_directories(data / "film");
  EXPECT_EQ(film_folder_bytes(data), 0u);
  write_text(data / "film" / ".status.json", std::string(100, 's'));  // directly in film: 0
  ASSERT_TRUE(write_film_entry(data, entry(recording("a.mp4"))));
  ASSERT_TRUE(write_film_entry(data, entry(recording("b.mp4"))));
  write_text(data / "film" / "a" / "fight-1.mp4", std::string(1000, 'a'));
  write_text(data / "film" / "a" / "deeper" / "x.mp4", std::string(5000, 'a'));  // not counted
  fs::create_symlink(data / "film" / "a" / "fight-1.mp4", data / "film" / "b" / "link.mp4");
  // Sizes taken after the count: the listing gives the entries their play time first.
  const std::uint64_t counted = film_folder_bytes(data);
  const std::uint64_t a_json = fs::file_size(film_json_path(data, "a"));
  EXPECT_EQ(counted, 1000u + a_json + fs::file_size(film_json_path(data, "b")));
  reset_sync_services();
  EXPECT_EQ(path_bytes(data / "film" / "a"), 1000u + a_json);
  EXPECT_EQ(path_bytes(data / "film" / ".status.json"), 0u);
  EXPECT_EQ(path_bytes(data / "nowhere"), 0u);
}

// Film's own files name folders and recordings; none of them leads Film out of the data folder.
TEST_F(FilmStore, NothingLeadsOutOfTheDataFolder) {
  test::TempDir outside;
  // film/<key> is a link to a folder outside, holding an entry of that key not dated yet: the
  // listing would repair its play time through the link.
  Entry e = entry(recording("brenx-20250101-120000.mp4"));
  write_text(outside / "m" / "film.json", serialize_film_entry(e));
  const std::string before = read_text(outside / "m" / "film.json");
  fs::create_directories(data / "film");
  fs::create_directory_symlink(outside / "m", film_dir(data, e.key));
  EXPECT_TRUE(list_film_entries(data).empty());
  EXPECT_EQ(film_list_view()["matches"].size(), 0u);
  EXPECT_FALSE(read_film_entry(data, e.key));
  EXPECT_FALSE(write_film_entry(data, e));
  EXPECT_EQ(read_text(outside / "m" / "film.json"), before);

  // A recording named outside is not Film's to delete, even when Film holds it.
  fs::path far = outside / "far.mp4";
  write_text(far, "match");
  write_text(outside / "far.wav", "wav");
  Entry held = entry(far.string(), false, true);
  ASSERT_TRUE(write_film_entry(data, held));
  ASSERT_TRUE(delete_film(data, held.key, true));
  EXPECT_TRUE(fs::exists(far));
  EXPECT_TRUE(fs::exists(outside / "far.wav"));

  // At start, what holds no entry goes: the link (not what it leads to) and a folder a deletion
  // left half-way. Entries and the status file stay, and so does a folder whose film.json cannot
  // be read as this key's (damaged, or another key's): its clips are the player's.
  Entry kept = entry(recording("kept.mp4"));
  ASSERT_TRUE(write_film_entry(data, kept));
  fs::copy(film_dir(data, "kept"), film_dir(data, "copied"), fs::copy_options::recursive);
  write_text(film_dir(data, "damaged") / "film.json", "{\"key\": ");
  write_text(film_dir(data, "damaged") / "fight-1.mp4", "x");
  write_text(film_dir(data, "half") / "fight-1.mp4", "x");
  write_text(data / "film" / ".status.json", "{}");
  EXPECT_EQ(remove_film_orphans(data), 2u);
  std::set<std::string> left;
  for (const auto& f : fs::directory_iterator(data / "film")) left.insert(f.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".status.json", "kept", "copied", "damaged"}));
  EXPECT_EQ(read_text(outside / "m" / "film.json"), before);
}

// The player moved the Film folder to another drive behind a link: its entries are read and
// written there as before. (A match's own folder as a link is still refused, above.)
TEST_F(FilmStore, AFilmFolderBehindALinkKeepsItsEntries) {
  test::TempDir drive;
  fs::create_directory_symlink(drive.path(), data / "film");
  Entry e = entry(recording(kOwn));
  ASSERT_TRUE(write_film_entry(data, e));
  EXPECT_TRUE(fs::exists(drive / e.key / "film.json"));
  ASSERT_TRUE(read_film_entry(data, e.key));
  ASSERT_EQ(list_film_entries(data).size(), 1u);
  EXPECT_TRUE(update_film_entry(data, e.key, [](Entry& on_disk) { on_disk.cut = true; }));
  EXPECT_TRUE(read_film_entry(data, e.key)->cut);
}

TEST_F(FilmStore, Commands) {
  App app = make_app(nullptr);
  Dispatcher d;
  register_film_commands(d, app);

  EXPECT_EQ(test::reply_text(test::call(d, "film_delete", {{"key", "../x"}}).reply), "error: not a film key");
  std::string rec = recording("m.mp4");
  ASSERT_TRUE(write_film_entry(data, entry(rec)));
  write_text(aim_report_path_for_key(data, "m"), "{}");
  write_text(review_path(data, "m"), "{}");
  EXPECT_EQ(test::reply_text(test::call(d, "film_delete", {{"key", "m"}}).reply), "null");
  EXPECT_FALSE(fs::exists(film_dir(data, "m")));
  EXPECT_FALSE(fs::exists(aim_report_path_for_key(data, "m")));
  EXPECT_FALSE(fs::exists(review_path(data, "m")));

  EXPECT_EQ(test::reply_text(test::call(d, "film_set_keep_raw", {{"on", true}}).reply), "null");
  EXPECT_TRUE(film_keep_raw().load());
  EXPECT_EQ(load_state().aimKeepRaw, true);
  EXPECT_EQ(test::reply_text(test::call(d, "film_set_keep_raw", {{"on", false}}).reply), "null");
  EXPECT_FALSE(film_keep_raw().load());
  EXPECT_EQ(load_state().aimKeepRaw, false);
  EXPECT_EQ(test::log_lines(*app.ui),
            (std::vector<std::string>{
                "Film (testing): match recordings are kept after they are read. Each is 2 GB or more.",
                "Film (testing): match recordings are removed again once they have been read."}));
}

}  // namespace
}  // namespace brenx::film
