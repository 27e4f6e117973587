// The storage cap over a data folder made by the tests: what it deletes and in which order, what
// it never deletes, and that runs which overlap free no more than one run alone. Clip sizes come
// from their sidecars, Film and raw sizes from sparse files, so gigabytes cost nothing.
#include "film/cap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "aim/store/hooks.hpp"
#include "app/commands.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "clips/library.hpp"
#include "clips/library_commands.hpp"
#include "clips/sidecar.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"
#include "film/list.hpp"
#include "film/store.hpp"
#include "sync/services.hpp"

namespace brenx::film {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

using test::read_text;
using test::write_text;

void sparse(const fs::path& p, std::uint64_t bytes) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p).flush(); }
  fs::resize_file(p, bytes);
}

// Raw recordings carry the recorder's names, since only those are ever deleted; the tests call
// them by short names, and so Film's entries of them (their key is the recording's stem).
const std::vector<std::string> kRecorded = {"newest", "pending", "B", "old", "older", "r0", "r1"};
std::string own_name(const std::string& name) {
  auto at = std::find(kRecorded.begin(), kRecorded.end(), name);
  if (at == kRecorded.end()) return name;
  const auto i = at - kRecorded.begin();
  return "brenx-20250101-1200" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}
std::string short_name(const std::string& stem) {
  for (const auto& n : kRecorded)
    if (own_name(n) == stem) return n;
  return stem;
}

// A data folder with clips, Film matches and raw recordings in it.
struct Folder {
  fs::path data;

  // A clip whose sidecar says `bytes`; the file itself is tiny.
  void clip(const std::string& name, std::uint64_t bytes, std::int64_t created, bool kept = false, bool favorite = false) {
    ClipMeta m;
    m.file = (data / "clips" / (name + ".mp4")).string();
    m.kind = "ace";
    m.label = name;
    m.created_ms = created;
    m.bytes = bytes;
    m.kept = kept;
    m.favorite = favorite;
    write_text(m.file, "mp4");
    // Plain writes: the overlap test makes these folders a hundred times.
    write_text(clip_meta_path(m.file), clip_meta_pretty(m));
  }
  // A Film match of `bytes` in one clip file, with its aim report and review.
  void film(const std::string& name, bool cut, std::uint64_t bytes, std::int64_t played, std::string recording = "") {
    const std::string key = own_name(name);
    Entry e;
    e.key = key;
    e.recording = recording.empty() ? (data / "gone" / (key + ".mp4")).string() : recording;
    e.created_ms = played;
    e.played_ms = played;
    e.cut = cut;
    write_text(film_json_path(data, key), serialize_film_entry(e));
    sparse(film_dir(data, key) / "fight-1.mp4", bytes);
    write_text(aim_report_path_for_key(data, key), "{}");
    write_text(review_path(data, key), R"({"fights":[]})");
  }
  // A raw recording with its sound; `age` orders them (larger is older).
  fs::path raw(const std::string& name, std::uint64_t bytes, int age) {
    fs::path p = data / "clips" / "raw" / (own_name(name) + ".mp4");
    sparse(p, bytes);
    write_text(fs::path(p).replace_extension("wav"), "wav");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age));
    return p;
  }
  // What is left: clip, Film and raw names.
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& c : list_clips(data / "clips")) out.insert("clip " + fs::path(c.file).stem().string());
    std::error_code ec;
    for (fs::directory_iterator it(data / "film", ec), end; !ec && it != end; it.increment(ec))
      out.insert("film " + short_name(it->path().filename().string()));
    for (fs::directory_iterator it(data / "clips" / "raw", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".mp4") out.insert("raw " + short_name(it->path().stem().string()));
    return out;
  }
};

class StorageCapTest : public ::testing::Test {
 protected:
  StorageCapTest() {
    // The real release chain: the aim store asks Film whether it still needs a recording.
    aim::install_aim_store_services();
    install_film_store();
    film_keep_raw().store(false);
  }
  ~StorageCapTest() override {
    reset_core_services();
    aim::reset_aim_hooks();
  }
  test::DataDir dir;
  Folder f{dir.path()};
};

TEST_F(StorageCapTest, DeletesCutFilmThenRawThenOldClipsInThatOrder) {
  const std::int64_t t = 1'760'000'000'000;
  f.film("A", true, 2 * kGiB, t);
  f.film("B", false, 2 * kGiB, t + 1000, (dir.path() / "clips" / "raw" / (own_name("B") + ".mp4")).string());
  f.film("C", true, 2 * kGiB, t + 2000);
  f.clip("c1", kGiB, t, /*kept=*/true);
  f.clip("c2", kGiB, t + 1);
  f.clip("c3", kGiB, t + 2, false, /*favorite=*/true);
  f.clip("c4", kGiB, t + 3);
  f.clip("c5", kGiB, t + 4);
  f.raw("newest", 3 * kGiB, 1);
  fs::path pending = f.raw("pending", 3 * kGiB, 2);
  f.raw("B", 3 * kGiB, 3);  // Film still needs it: B is not cut
  f.raw("old", 3 * kGiB, 4);
  Pending owed;
  owed.file = pending.string();
  (void)update_state([&](State& s) { s.pendingClips.push_back(owed); });

  // 5 GiB of clips and 6 of Film (and their small film.json files) over a cap of 6: both cut
  // matches go (the uncut one never), the raw recordings beyond the newest that nothing spares,
  // then the oldest clip that is neither kept nor favourite, and no more.
  enforce_storage_cap(dir.path(), 6 * kGiB + kMiB);
  EXPECT_EQ(f.left(), (std::set<std::string>{"film B", "clip c1", "clip c3", "clip c4", "clip c5", "raw newest",
                                             "raw pending", "raw B"}));
  for (const char* key : {"A", "C"}) {
    EXPECT_TRUE(fs::exists(aim_report_path_for_key(dir.path(), key))) << key;
    EXPECT_TRUE(fs::exists(review_path(dir.path(), key))) << key;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "clips" / "c2.json")) << "the sidecar goes with its clip";
  EXPECT_FALSE(fs::exists(dir.path() / "clips" / "raw" / (own_name("old") + ".wav"))) << "the sound goes with its recording";
  EXPECT_TRUE(read_film_entry(dir.path(), own_name("B"))->release) << "Film was asked and keeps B's recording";
}

// A folder left without its film.json (a kill inside a deletion) is no match: it does not count,
// so the cap deletes no clip to make room it could never free.
TEST_F(StorageCapTest, OnlyListedMatchesCount) {
  const std::int64_t t = 1'760'000'000'000;
  f.film("A", true, 100 * kMiB, t);
  f.film("orphan", true, 3 * kGiB, t + 1000);
  fs::remove(film_json_path(dir.path(), "orphan"));
  f.clip("c1", 500 * kMiB, t);
  enforce_storage_cap(dir.path(), kGiB);
  EXPECT_EQ(f.left(), (std::set<std::string>{"film A", "film orphan", "clip c1"}));
  EXPECT_EQ(film_list_view()["bytes"], 100 * kMiB + fs::file_size(film_json_path(dir.path(), "A")));
}

// The clip library's storage figure counts of Film what the cap counts: the start keeps a folder
// whose film.json Film cannot use, but neither Film's pages nor the cap can free it.
TEST_F(StorageCapTest, TheClipLibraryCountsOnlyListedMatches) {
  install_storage_cap();
  Dispatcher d;
  register_clip_commands(d, make_app(std::make_shared<test::FakeShell>()));
  auto figure = [&] { return Json::parse(test::reply_text(test::call(d, "clips_list").reply))["bytes"]; };
  const std::int64_t t = 1'760'000'000'000;
  f.film("A", true, 6 * kMiB, t);
  f.clip("c1", 500 * kMiB, t);
  const std::uint64_t listed = 500 * kMiB + 6 * kMiB + fs::file_size(film_json_path(dir.path(), "A"));
  EXPECT_EQ(figure(), listed);

  const fs::path film = dir.path() / "film";
  fs::copy(film / "A", film / "A-copy", fs::copy_options::recursive);  // its key names A
  fs::copy(film / "A", film / "damaged", fs::copy_options::recursive);
  write_text(film / "damaged" / "film.json", "{\"key\":\"damaged\",");
  fs::copy(film / "A", film / "bad key", fs::copy_options::recursive);
  write_text(film / "bad key" / "film.json", R"({"key":"bad key","recording":"/r/b.mp4","created_ms":1})");
  EXPECT_EQ(figure(), listed);
  EXPECT_EQ(film_list_view()["matches"].size(), 1u);

  f.film("D", true, 2 * kMiB, t + 1000);
  EXPECT_EQ(figure(), listed + 2 * kMiB + fs::file_size(film_json_path(dir.path(), "D")));
  reset_sync_services();
}

// Of the raw recordings, the figure counts what the cap may free: the recorder's own, also in a
// folder that "raw" links to; a video of the user's there is never deleted and adds nothing.
TEST_F(StorageCapTest, TheClipLibraryCountsOnlyRecordingsTheCapMayFree) {
  install_storage_cap();
  Dispatcher d;
  register_clip_commands(d, make_app(std::make_shared<test::FakeShell>()));
  auto figure = [&] { return Json::parse(test::reply_text(test::call(d, "clips_list").reply))["bytes"]; };
  f.clip("c1", 500 * kMiB, 1'760'000'000'000);
  const fs::path raw = dir.path() / "clips" / "raw";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "raw linked to the user's folder" : "raw a folder");
    test::TempDir mine;
    fs::remove_all(raw);
    if (linked) fs::create_directory_symlink(mine.path(), raw);
    sparse(raw / "holiday.mp4", 2 * kGiB);
    EXPECT_EQ(figure(), 500 * kMiB);
    f.raw("newest", 300 * kMiB, 1);
    EXPECT_EQ(figure(), 800 * kMiB);
    // What the cap may free fits under it: it deletes nothing, the recording least of all.
    enforce_storage_cap(dir.path(), kGiB);
    EXPECT_EQ(f.left(), (std::set<std::string>{"clip c1", "raw holiday", "raw newest"}));
    fs::remove_all(raw);
  }
  reset_sync_services();
}

TEST_F(StorageCapTest, UnderTheCapOnlyRawRecordingsMayGo) {
  const std::int64_t t = 1'760'000'000'000;
  f.film("A", true, 100 * kMiB, t);
  f.clip("c1", 100 * kMiB, t);
  f.raw("newest", 500 * kMiB, 1);
  f.raw("old", 500 * kMiB, 2);
  // Clips and Film fit; with the raw recordings they do not: the older recording goes.
  enforce_storage_cap(dir.path(), kGiB);
  EXPECT_EQ(f.left(), (std::set<std::string>{"film A", "clip c1", "raw newest"}));
  // All of it fits: nothing goes.
  f.raw("older", 100 * kMiB, 3);
  enforce_storage_cap(dir.path(), 5 * kGiB);
  EXPECT_EQ(f.left(), (std::set<std::string>{"film A", "clip c1", "raw newest", "raw older"}));
}

TEST_F(StorageCapTest, ACapBelowTheKeptClipsTakesEverythingElseAndEnds) {
  const std::int64_t t = 1'760'000'000'000;
  f.film("uncut", false, kGiB, t);
  f.clip("kept", kGiB, t, true);
  f.clip("fav", kGiB, t + 1, false, true);
  f.clip("plain", kMiB, t + 2);
  enforce_storage_cap(dir.path(), kMiB);
  EXPECT_EQ(f.left(), (std::set<std::string>{"film uncut", "clip kept", "clip fav"}));
}

// The sync, the Film thread and the cap's command may run the cap at once: each run measures
// what the runs before it left, so together they delete what one run deletes alone.
TEST_F(StorageCapTest, OverlappingRunsDeleteNoMoreThanOneRun) {
  const std::int64_t t = 1'760'000'000'000;
  // 1 GiB above the cap, in pieces, so that overlapping runs would interleave: 1.5 GiB of clips
  // and 1 GiB of Film over a cap of 1.5 GiB.
  auto fill = [&](const Folder& g) {
    Folder h = g;
    for (int i = 0; i < 2; ++i) h.film("cut" + std::to_string(i), true, 256 * kMiB, t + i);
    h.film("uncut", false, 512 * kMiB, t + 10);
    for (int i = 0; i < 12; ++i) h.clip("c" + std::to_string(i), 128 * kMiB, t + i);
    h.raw("r0", 64 * kMiB, 1);
    h.raw("r1", 64 * kMiB, 2);
  };
  const std::uint64_t cap = 1536 * kMiB;
  std::set<std::string> alone;
  {
    test::TempDir once;
    Folder g{once.path()};
    fill(g);
    enforce_storage_cap(g.data, cap);
    alone = g.left();
  }
  ASSERT_EQ(alone.count("film cut0") + alone.count("film cut1") + alone.count("clip c3") + alone.count("raw r1"), 0u) << "the run deletes";
  for (int round = 0; round < 100; ++round) {
    test::TempDir each;
    Folder g{each.path()};
    fill(g);
    std::jthread a([&] { enforce_storage_cap(g.data, cap); });
    std::jthread b([&] { enforce_storage_cap(g.data, cap); });
    a.join();
    b.join();
    ASSERT_EQ(g.left(), alone) << "round " << round;
  }
}

TEST_F(StorageCapTest, IsTheCapOfTheSyncAndTheCapCommand) {
  install_storage_cap();
  f.clip("old", kGiB, 1'760'000'000'000);
  f.clip("new", kGiB, 1'760'000'000'001);
  sync_services().storage->enforce_storage_cap(dir.path(), kGiB);
  EXPECT_EQ(f.left(), (std::set<std::string>{"clip new"}));
  reset_sync_services();
}

}  // namespace
}  // namespace brenx::film
