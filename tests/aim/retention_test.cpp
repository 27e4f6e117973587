/*
 * Exercises the pruning of the queue of waiting recordings and the status file that reports what
 * was let go. The fixture saves five queue entries in a temporary directory and answers the free
 * disk space hook itself, so a test sets the space, prunes, then reads the queue and the status
 * back from disk. The hook and the mark of the recording being read outlive a fixture, so both are
 * cleared after each test. The closing test checks the status format alone, without a queue.
 */
#include "aim/store/retention.hpp"

#include <gtest/gtest.h>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/store/queue.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

using test::read_text;
using test::write_text;

class AimRetention : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads the member at call time, so a test can change the free space between two
    // prunings.
    aim_hooks().free_disk_bytes = [this](const fs::path&) { return free; };
    // Five waiting recordings of three minutes, r1 the newest.
    for (int i = 1; i <= 5; ++i) {
      Job j;
      j.file = (dir / "rec" / ("r" + std::to_string(i) + ".mp4")).string();
      // A larger index starts earlier: r1 at 999000, r5 at 995000.
      j.started_at_ms = 1000000 - i * 1000;
      j.stopped_at_ms = j.started_at_ms + 180000;
      j.queued_at_ms = 1;
      write_text(j.file, "x");
      EXPECT_TRUE(save_aim_job(data, j));
    }
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture and must not outlive it.
    reset_aim_hooks();
    end_reading();
  }
  std::vector<std::string> waiting() {
    std::vector<std::string> out;
    for (const auto& j : list_aim_jobs(data)) out.push_back(recording_stem(j.file));
    return out;
  }
  Watch status() {
    auto v = read_json_file(film_status_path(data));
    EXPECT_TRUE(v);
    auto w = parse_watch(*v);
    EXPECT_TRUE(w);
    return *w;
  }
  std::vector<std::string> skipped_reasons() {
    std::vector<std::string> out;
    for (const auto& s : status().skipped) out.push_back(s.key + ":" + s.reason);
    return out;
  }
  test::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path data = dir.path();
  std::optional<std::uint64_t> free = 100ull << 30;
};

TEST_F(AimRetention, KeepsTheNewestThree) {
  EXPECT_EQ(prune_aim_queue(data), 2u);
  EXPECT_EQ(waiting(), (std::vector<std::string>{"r1", "r2", "r3"}));
  // Newest first in the skip list: r5 was let go last.
  EXPECT_EQ(skipped_reasons(), (std::vector<std::string>{"r5:too_many", "r4:too_many"}));
  EXPECT_EQ(prune_aim_queue(data), 0u);
}

TEST_F(AimRetention, TheRecordingBeingReadIsKeptOnTop) {
  // r2 takes one of the three places instead of adding a fourth, so r4 still goes.
  begin_reading(ReadingJob{(dir / "rec" / "r2.mp4").string(), 0, 0, 0, 0});
  EXPECT_EQ(prune_aim_queue(data), 2u);
  EXPECT_EQ(waiting(), (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST_F(AimRetention, LowDiskKeepsOnlyTheNewestBelowSixGiB) {
  free = 6442450944ull;  // exactly 6 GiB: not low
  EXPECT_EQ(prune_aim_queue(data), 2u);
  free = 6442450943ull;
  // r1 stays as the newest and r3 because it is being read, which leaves only r2 to drop.
  begin_reading(ReadingJob{(dir / "rec" / "r3.mp4").string(), 0, 0, 0, 0});
  EXPECT_EQ(prune_aim_queue(data), 1u);
  EXPECT_EQ(waiting(), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(skipped_reasons().front(), "r2:low_disk");
  // Free space that cannot be had counts as room.
  free.reset();
  EXPECT_EQ(prune_aim_queue(data), 0u);
}

TEST_F(AimRetention, ShortEntriesAreLeftAlone) {
  for (const auto& j : list_aim_jobs(data)) {
    Job s = j;
    // One millisecond short of two minutes; five such entries exceed three and still none is
    // dropped.
    s.stopped_at_ms = s.started_at_ms + 119999;
    ASSERT_TRUE(save_aim_job(data, s));
  }
  EXPECT_EQ(prune_aim_queue(data), 0u);
  EXPECT_EQ(waiting().size(), 5u);
}

TEST_F(AimRetention, StatusFileKeepsSixAndReplacesTheSameKey) {
  Watch w;
  w.jobs.push_back(Seen{(dir / "rec" / "r5.mp4").string(), 1, 2, 3, 0, 0.5, 9});
  w.jobs.push_back(Seen{"/elsewhere/x.mp4", 1, 2, 3, 0, 0.0, 0});
  w.skipped.push_back(Skipped{"r4", 1, 2, "gone", "", 3});
  // With r4 this makes six skipped entries. Pruning puts r5 and a fresh r4 in front, the old r4
  // disappears, and old4 falls off the end.
  for (int i = 0; i < 5; ++i) w.skipped.push_back(Skipped{"old" + std::to_string(i), 1, 2, "old", "", 3});
  ASSERT_TRUE(write_json_atomic(film_status_path(data), *watch_to_value(w)));

  EXPECT_EQ(prune_aim_queue(data), 2u);
  Watch after = status();
  ASSERT_EQ(after.jobs.size(), 1u);
  EXPECT_EQ(after.jobs[0].file, "/elsewhere/x.mp4");
  std::vector<std::string> keys;
  for (const auto& s : after.skipped) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"r5", "r4", "old0", "old1", "old2", "old3"}));
  EXPECT_EQ(after.skipped[0].duration_ms, 180000);
  EXPECT_EQ(after.skipped[0].started_at_ms, 1000000 - 5000);
  EXPECT_GT(after.skipped[0].at_ms, 0);
}

TEST_F(AimRetention, InvalidStatusFileIsReplacedAndKeysAreSorted) {
  write_text(film_status_path(data), "{not json");
  // One free byte is low disk, so only r1 stays and four entries go.
  free = 1;
  EXPECT_EQ(prune_aim_queue(data), 4u);
  std::string text = read_text(film_status_path(data));
  EXPECT_EQ(text.rfind("{\"jobs\":[],\"skipped\":[{\"at_ms\":", 0), 0u) << text;
  auto first = text.find("{\"at_ms\"");
  // An entry holds no nested object, so the first closing brace ends it.
  auto end = text.find('}', first);
  std::string entry = text.substr(first, end - first + 1);
  EXPECT_NE(entry.find(",\"detail\":\"\",\"duration_ms\":180000,\"key\":\"r5\",\"reason\":\"low_disk\","
                       "\"started_at_ms\":995000}"),
            std::string::npos)
      << entry;
}

TEST(AimWatch, ReadsBothFormsAndRefusesBadElements) {
  auto w = parse_watch(Json::parse(R"({"skipped":[{"at_ms":5,"key":"k","started_at_ms":1,"duration_ms":2,"reason":"old"}]})"));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->jobs.empty());
  EXPECT_EQ(w->skipped.at(0).detail, "");
  // The array form needs all six elements, whereas the object form may leave out detail.
  EXPECT_TRUE(parse_watch(Json::parse(R"([[], [["k",1,2,"old","",5]]])")));
  EXPECT_FALSE(parse_watch(Json::parse(R"([[], [["k",1,2,"old"]]])")));
  EXPECT_FALSE(parse_watch(Json::parse("[[],[],[]]")));
  EXPECT_FALSE(parse_watch(Json::parse("5")));
  EXPECT_FALSE(parse_watch(Json::parse(R"({"jobs":[{"file":"a"}]})")));
  // A non-finite progress is written as null and cannot be read back.
  Watch n;
  n.jobs.push_back(Seen{"a", 1, 2, 3, 0, std::nan(""), 0});
  auto v = watch_to_value(n);
  ASSERT_TRUE(v);
  EXPECT_FALSE(parse_watch(Json::parse(v->dump())));
}

}  // namespace
}  // namespace brenx::aim
