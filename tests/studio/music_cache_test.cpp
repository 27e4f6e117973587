#include "studio/music_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/paths.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::studio::music {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class MusicCache : public ::testing::Test {
 protected:
  TempDir data;
  fs::path cache = music_cache_dir(data.path());

  // A track as a download leaves it: the audio, then its record (size and checksum of the
  // audio unless given otherwise).
  void put_track(const std::string& id, const std::string& audio, std::int64_t last_used,
                 std::optional<std::uint64_t> bytes = std::nullopt, std::string sha = kAbcSha) {
    write_text(track_audio_path(data.path(), id), audio);
    Sidecar r{id, sha, bytes.value_or(audio.size()), 1000, last_used, Json(nullptr)};
    ASSERT_TRUE(write_track_record(cache, r).has_value());
  }

  // A track of `size` bytes that takes no room on disk.
  void put_sparse_track(const std::string& id, std::uint64_t size, std::int64_t last_used) {
    write_text(track_audio_path(data.path(), id), "");
    fs::resize_file(track_audio_path(data.path(), id), size);
    Sidecar r{id, std::string(64, '0'), size, 1000, last_used, Json(nullptr)};
    ASSERT_TRUE(write_track_record(cache, r).has_value());
  }
};

TEST(TrackIds, TheRule) {
  const std::string longest = std::string(62, 'a') + "-_";
  EXPECT_TRUE(valid_track_id("a"));
  EXPECT_TRUE(valid_track_id(longest));
  EXPECT_TRUE(valid_track_id("Trk-09_Z"));
  for (std::string bad : {std::string(), longest + "b", std::string("a b"), std::string("a.b"),
                          std::string("a/b"), std::string(".."), std::string("caf\xC3\xA9"),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(valid_track_id(bad)) << bad;
  // Ids are checked before any path is built from them.
  EXPECT_FALSE(track_is_cached(fs::path("/"), "../../etc/passwd"));
}

TEST(TrackIds, LibrarySource) {
  Music m;
  m.source = "library";
  EXPECT_FALSE(is_library_source(m));
  m.trackId = "t1";
  EXPECT_TRUE(is_library_source(m));
  m.source = "file";
  EXPECT_FALSE(is_library_source(m));
}

TEST(HexDigest, LowerCaseMostSignificantNibbleFirst) {
  std::array<unsigned char, 32> d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  EXPECT_EQ(hex_digest(d), "ab" + std::string(60, '0') + "0f");
}

TEST_F(MusicCache, CachedOnlyWhenRecordAndAudioAgree) {
  put_track("good", "abc", 5);
  put_track("empty", "", 5);  // bytes 0 is never cached, even for an empty file
  put_track("short", "abc", 5, 4);
  put_track("long", "abc", 5, 2);
  put_track("dir", "abc", 5);
  fs::remove(track_audio_path(data.path(), "dir"));
  fs::create_directory(track_audio_path(data.path(), "dir"));
  put_track("link", "abc", 5);
  fs::remove(track_audio_path(data.path(), "link"));
  fs::create_symlink(track_audio_path(data.path(), "good"), track_audio_path(data.path(), "link"));
  write_text(track_audio_path(data.path(), "norecord"), "abc");
  put_track("noaudio", "abc", 5);
  fs::remove(track_audio_path(data.path(), "noaudio"));

  EXPECT_TRUE(track_is_cached(data.path(), "good"));
  for (const char* id : {"empty", "short", "long", "dir", "link", "norecord", "noaudio", "absent"})
    EXPECT_FALSE(track_is_cached(data.path(), id)) << id;
}

TEST_F(MusicCache, RecordsReadStrictly) {
  put_track("t", "abc", 7);
  EXPECT_EQ(read_text(track_record_path(cache, "t")),
            "{\n  \"trackId\": \"t\",\n  \"sha256\": \"" + std::string(kAbcSha) +
                "\",\n  \"bytes\": 3,\n  \"verifiedMs\": 1000,\n  \"lastUsedMs\": 7,\n"
                "  \"track\": null\n}");

  struct Case {
    std::string text;
    bool reads;
  };
  const std::string base = R"("trackId":"t","sha256":"x","bytes":3,"verifiedMs":1)";
  const Case cases[] = {
      {"{" + base + R"(,"lastUsedMs":2})", true},  // no `track`: null
      {"{" + base + R"(,"lastUsedMs":2,"track":{"id":"t"},"more":1})", true},
      {"{" + base + "}", false},  // no `lastUsedMs`
      {"{" + base + R"(,"lastUsedMs":2.5})", false},
      {R"({"trackId":"t","sha256":"x","bytes":-3,"verifiedMs":1,"lastUsedMs":2})", false},
      {"{" + base + R"(,"lastUsedMs":2,"lastUsedMs":3})", false},
      {"{" + base, false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_text(track_record_path(cache, "t"), c.text);
    EXPECT_EQ(read_track_record(cache, "t").has_value(), c.reads) << c.text;
  }
  write_text(track_record_path(cache, "t"), "{" + base + R"(,"lastUsedMs":2})");
  EXPECT_TRUE(read_track_record(cache, "t")->track.is_null());
  EXPECT_FALSE(cached_track_info(data.path(), "t").has_value());
  write_text(track_record_path(cache, "t"),
             "{" + base + R"(,"lastUsedMs":2,"track":{"id":"t","b":[1]}})");
  EXPECT_EQ(cached_track_info(data.path(), "t"), (Json{{"id", "t"}, {"b", {1}}}));
}

TEST_F(MusicCache, VerifyReadsTheWholeAudio) {
  put_track("t", "abc", 1);
  EXPECT_TRUE(verify_cached_track(data.path(), "t", std::nullopt));
  EXPECT_TRUE(verify_cached_track(
      data.path(), "t", " \tBA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n"));
  EXPECT_FALSE(verify_cached_track(data.path(), "t", std::string(63, 'a')));
  EXPECT_FALSE(verify_cached_track(data.path(), "t", std::string(kAbcSha).replace(0, 1, "c")));
  // Same size, other bytes: cached, but not intact.
  write_text(track_audio_path(data.path(), "t"), "abd");
  EXPECT_TRUE(track_is_cached(data.path(), "t"));
  EXPECT_FALSE(verify_cached_track(data.path(), "t", std::nullopt));
  EXPECT_FALSE(verify_cached_track(data.path(), "gone", std::nullopt));

  // Many 64 KiB blocks and a short last one.
  std::string big(65536 * 3 + 17, 'q');
  put_track("big", big, 1, std::nullopt, "");
  auto record = read_track_record(cache, "big");
  ASSERT_TRUE(record.has_value());
  record->sha256 = "";  // filled from sha256sum's answer below
  const fs::path audio = track_audio_path(data.path(), "big");
  auto run = run_process(Command{"sha256sum", {audio.string()}});
  ASSERT_TRUE(run.has_value() && run->ok());
  record->sha256 = run->out.substr(0, 64);
  ASSERT_TRUE(write_track_record(cache, *record).has_value());
  EXPECT_TRUE(verify_cached_track(data.path(), "big", record->sha256));
}

TEST_F(MusicCache, WriteFailuresSayWhichStep) {
  // The cache folder cannot be made: a file stands in its place.
  fs::create_directories(cache.parent_path());
  write_text(cache, "not a folder");
  auto r = write_track_record(cache, {"t", kAbcSha, 3, 1, 1, Json(nullptr)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "writing the track's cache record");
  fs::remove(cache);

  // The record cannot be put in place: a folder with something in it holds its name.
  write_text(track_record_path(cache, "t") / "x", "");
  r = write_track_record(cache, {"t", kAbcSha, 3, 1, 1, Json(nullptr)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "saving the track's cache record");
  // Nothing of the failed write stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(MusicCache, TouchMovesTheLastUseOnly) {
  put_track("t", "abc", 5);
  const auto before = now_ms();
  touch_track(data.path(), "t");
  auto r = read_track_record(cache, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->lastUsedMs, before);
  EXPECT_LE(r->lastUsedMs, now_ms());
  EXPECT_EQ(r->verifiedMs, 1000);
  EXPECT_EQ(r->sha256, kAbcSha);
  touch_track(data.path(), "none");
  EXPECT_FALSE(exists_at(track_record_path(cache, "none")));
}

// A use stamp on the export thread while a download of the same track writes its record: each
// write has its own temporary file, so a reader only ever finds a whole record.
TEST_F(MusicCache, RecordWritesThatMeetNeverTearTheRecord) {
  put_track("t", "abc", 1);
  Json big_track = {{"id", "t"}, {"title", std::string(200000, 'x')}};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) torn += !read_track_record(cache, "t").has_value();
  });
  std::thread downloader([&] {
    for (int i = 0; i < 30; ++i) {
      Sidecar r{"t", kAbcSha, 3, 1000, i, i % 2 ? big_track : Json(nullptr)};
      EXPECT_TRUE(write_track_record(cache, r).has_value());
    }
  });
  for (int i = 0; i < 30; ++i) touch_track(data.path(), "t");
  downloader.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(read_track_record(cache, "t").has_value());
}

TEST_F(MusicCache, ListingTakesLowerCaseAudioWithValidIds) {
  put_track("rec", "abc", 42);
  write_text(cache / "UPPER.M4A", "abc");
  write_text(cache / "mixed.M4a", "abc");
  write_text(cache / "bad id.m4a", "abc");
  write_text(cache / "caf\xC3\xA9.m4a", "abc");
  write_text(cache / "notes.txt", "abc");
  write_text(cache / "rec.m4a.part-0123456789ab", "abc");
  put_track("old", "abcd", 1);
  fs::remove(track_record_path(cache, "old"));
  // The file time stands in for a missing record: seconds × 1000 + milliseconds.
  using namespace std::chrono;
  const auto when = file_clock::from_sys(sys_time<milliseconds>(milliseconds(1'600'000'000'123)));
  fs::last_write_time(track_audio_path(data.path(), "old"), when);
  put_track("ancient", "ab", 1);
  write_text(track_record_path(cache, "ancient"), "{");
  fs::last_write_time(track_audio_path(data.path(), "ancient"),
                      file_clock::from_sys(sys_seconds(sys_days{year{1960} / 1 / 1})));

  auto tracks = list_track_records(cache);
  std::sort(tracks.begin(), tracks.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].id, "ancient");
  EXPECT_EQ(tracks[0].lastUsedMs, 0);
  EXPECT_EQ(tracks[0].size, 2u);
  EXPECT_EQ(tracks[1].id, "old");
  EXPECT_EQ(tracks[1].lastUsedMs, 1'600'000'000'123);
  EXPECT_EQ(tracks[1].size, 4u);
  EXPECT_EQ(tracks[2].id, "rec");
  EXPECT_EQ(tracks[2].lastUsedMs, 42);
  EXPECT_TRUE(list_track_records(data / "nowhere").empty());
}

TEST_F(MusicCache, CachedIdsNewestUseFirstTiesById) {
  put_track("t-old", "abc", 1000);
  put_track("b-tie", "abc", 2000);
  put_track("a-tie", "abc", 2000);
  put_track("t-new", "abc", 3000);
  put_track("t-size", "abc", 4000, 4);
  put_track("t-bad", "abc", 5000);
  write_text(track_record_path(cache, "t-bad"), "{\"trackId\":");
  write_text(cache / "T-UP.M4A", "abc");
  EXPECT_EQ(cached_track_ids(data.path()),
            (std::vector<std::string>{"t-new", "a-tie", "b-tie", "t-old"}));
}

// A record that never finishes reading (a FIFO in its place, as on a drive that stopped
// answering) is given up after the read bound and counts as one that cannot be read: its track
// is not cached, the others are.
TEST_F(MusicCache, ARecordThatNeverAnswersLeavesItsTrackOut) {
  const test::ReadStall stall(std::chrono::seconds(1));
  put_track("t-ok", "abc", 1000);
  write_text(track_audio_path(data.path(), "t-stuck"), "abc");
  const test::StuckFile stuck(track_record_path(cache, "t-stuck"));
  auto ids = test::answered_within(std::chrono::seconds(30), stuck, [&] { return cached_track_ids(data.path()); });
  ASSERT_TRUE(ids) << "the listing waited for the record";
  EXPECT_EQ(*ids, std::vector<std::string>{"t-ok"});
}

constexpr std::uint64_t kHalf = kCacheLimitBytes / 2;

TEST_F(MusicCache, TrimKeepsExactlyOneGibibyte) {
  put_sparse_track("a", kHalf, 1);
  put_sparse_track("b", kHalf, 2);
  EXPECT_TRUE(trim_music_cache(data.path(), {}).empty());
  EXPECT_TRUE(track_is_cached(data.path(), "a"));
}

TEST_F(MusicCache, TrimDeletesTheLeastRecentlyUsedTrackNotInUse) {
  put_sparse_track("in-use", 1, 0);  // the oldest, but a project uses it
  put_sparse_track("a", kHalf, 1);
  put_sparse_track("b", kHalf, 2);
  // One byte over the limit.
  EXPECT_EQ(trim_music_cache(data.path(), {"in-use"}), std::vector<std::string>{"a"});
  EXPECT_FALSE(exists_at(track_audio_path(data.path(), "a")));
  EXPECT_FALSE(exists_at(track_record_path(cache, "a")));
  EXPECT_TRUE(track_is_cached(data.path(), "b"));
  EXPECT_TRUE(track_is_cached(data.path(), "in-use"));
}

TEST_F(MusicCache, TrimBreaksTiesByIdAndNeverTouchesTracksInUse) {
  put_sparse_track("zz", kHalf, 5);
  put_sparse_track("yy", kHalf, 5);
  put_sparse_track("xx", kHalf, 5);
  EXPECT_EQ(trim_music_cache(data.path(), {"xx"}), std::vector<std::string>{"yy"});

  // Tracks in use alone over the limit: the cache stays over it.
  put_sparse_track("big", kCacheLimitBytes + 10, 1);
  EXPECT_EQ(trim_music_cache(data.path(), {"xx", "zz", "big"}), std::vector<std::string>{});
  // A record without audio is neither counted nor deleted; upper-case audio is left alone.
  write_text(track_record_path(cache, "orphan"), "{}");
  write_text(cache / "LOUD.M4A", "abc");
  EXPECT_EQ(trim_music_cache(data.path(), {"big"}), (std::vector<std::string>{"xx", "zz"}));
  EXPECT_TRUE(exists_at(track_record_path(cache, "orphan")));
  EXPECT_TRUE(exists_at(cache / "LOUD.M4A"));
}

// A cache folder the player pointed at a folder of their own: the trim removes what it finds, so
// it leaves that folder as it is, whatever its names look like.
TEST_F(MusicCache, TrimLeavesACacheBehindALink) {
  TempDir mine;
  fs::create_directories(cache.parent_path());
  fs::create_directory_symlink(mine.path(), cache);
  put_sparse_track("a", kHalf, 1);
  put_sparse_track("b", kHalf + 1, 2);
  write_text(cache / "summer.party.mp3", "mine");
  EXPECT_TRUE(trim_music_cache(data.path(), {}).empty());
  EXPECT_TRUE(exists_at(mine / "summer.party.mp3"));
  EXPECT_TRUE(exists_at(mine / "a.m4a"));
  EXPECT_TRUE(exists_at(mine / "b.m4a"));
}

// The trim runs after every addition, possibly while another download writes its temporary
// file: a name a download holds survives, every other ".part" entry goes whatever its age.
TEST_F(MusicCache, TrimSparesTheDownloadsUnderWay) {
  put_track("t", "abc", 1);
  const fs::path leftover = cache / "t.m4a.part-aaaaaaaaaaaa";
  const fs::path running = cache / "u.m4a.part-bbbbbbbbbbbb";
  write_text(leftover, "old");
  write_text(cache / "x.part", "");
  std::optional<HeldDownloadName> hold(std::in_place, running);
  write_text(running, "half");
  trim_music_cache(data.path(), {});
  EXPECT_FALSE(exists_at(leftover));
  EXPECT_FALSE(exists_at(cache / "x.part"));
  EXPECT_TRUE(exists_at(running));
  EXPECT_TRUE(track_is_cached(data.path(), "t"));
  // Once the download lets its name go, what is left of it is a leftover like any other.
  hold.reset();
  EXPECT_FALSE(download_name_held(running.filename().string()));
  trim_music_cache(data.path(), {});
  EXPECT_FALSE(exists_at(running));
}

}  // namespace
}  // namespace brenx::studio::music
