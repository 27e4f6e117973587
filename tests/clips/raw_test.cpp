// The raw recordings folder: listing, totals, pruning (sparing what aim analysis, Film or the
// pending clip cutting still needs) and the sweep of game sound left without its recording.
#include "clips/raw.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/services.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::write_text;

constexpr std::int64_t kNow = 1'750'000'000'000;

// A file of `bytes` bytes last written `age_ms` before kNow.
void put(const fs::path& p, std::size_t bytes, std::int64_t age_ms) {
  write_text(p, std::string(bytes, 'x'));
  using namespace std::chrono;
  auto sys = system_clock::time_point(milliseconds(kNow - age_ms));
  fs::last_write_time(p, file_clock::from_sys(sys));
}

class RawFolder : public ::testing::Test {
 protected:
  void TearDown() override { reset_core_services(); }
  fs::path raw() const { return clips / "raw"; }

  test::TempDir data;
  fs::path clips = data / "clips";
  test::FakeClock fake{kNow};
  test::ScopedClock scoped{fake};
};

TEST_F(RawFolder, ListsNewestFirstOnlyExactMp4) {
  EXPECT_TRUE(list_raw_recordings(clips).empty());
  EXPECT_EQ(raw_recordings_bytes(clips), 0u);
  EXPECT_EQ(prune_raw_recordings(clips, 0), 0u);
  EXPECT_EQ(sweep_orphan_audio(clips), 0u);
  put(raw() / "a.mp4", 10, 3000);
  put(raw() / "b.mp4", 20, 1000);
  put(raw() / "c.MP4", 40, 0);
  put(raw() / "a.wav", 80, 0);
  put(raw() / "notes.txt", 160, 0);
  auto listed = list_raw_recordings(clips);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, raw() / "b.mp4");
  EXPECT_EQ(listed[1].path, raw() / "a.mp4");
  EXPECT_EQ(raw_recordings_bytes(clips), 30u);
}

// Five recordings, keep two: the three oldest may go, except what the aim queue or Film holds
// and what is still pending.
TEST_F(RawFolder, PruneSparesWhatIsStillNeeded) {
  // r4 is the newest.
  for (int i = 0; i < 5; ++i)
    put(raw() / ("r" + std::to_string(i) + ".mp4"), 100 + i, (5 - i) * 1000);
  put(raw() / "r0.wav", 7, 0);
  std::vector<std::string> asked;
  core_services().release_aim_job = [&](const fs::path& d, std::string_view rec) {
    EXPECT_EQ(d, data.path());
    asked.emplace_back(fs::path(rec).filename().string());
    return fs::path(rec).filename() == "r1.mp4";  // aim analysis still reads this one
  };
  const std::vector<fs::path> pending = {raw() / "r2.mp4"};
  EXPECT_EQ(prune_raw_recordings(clips, 2, pending), 100u);
  EXPECT_EQ(asked, (std::vector<std::string>{"r1.mp4", "r0.mp4"}));  // never the pending one
  EXPECT_FALSE(fs::exists(raw() / "r0.mp4") || fs::exists(raw() / "r0.wav"));
  for (const char* stays : {"r1.mp4", "r2.mp4", "r3.mp4", "r4.mp4"})
    EXPECT_TRUE(fs::exists(raw() / stays)) << stays;
}

TEST_F(RawFolder, SweepTakesSoundOlderThanTenMinutesWithoutItsVideo) {
  put(raw() / "young.wav", 1, 599'000);
  put(raw() / "old.wav", 2, 600'000);
  put(raw() / "future.wav", 4, -700'000);
  put(raw() / "kept.wav", 8, 900'000);
  put(raw() / "kept.mp4", 16, 900'000);
  put(raw() / "other.WAV", 32, 900'000);
  EXPECT_EQ(sweep_orphan_audio(clips), 2u);
  EXPECT_FALSE(fs::exists(raw() / "old.wav"));
  for (const char* stays : {"young.wav", "future.wav", "kept.wav", "other.WAV"})
    EXPECT_TRUE(fs::exists(raw() / stays)) << stays;
}

TEST_F(RawFolder, RemoveMatchRecording) {
  test::DataDir data_dir;
  const fs::path rec = data_dir / "clips/raw/m.mp4";
  write_text(rec, std::string(3 << 20, 'x'));
  write_text(data_dir / "clips/raw/m.wav", "w");
  core_services().release_aim_job = [](const fs::path&, std::string_view) { return true; };
  EXPECT_EQ(remove_match_recording(rec, "clips are cut"),
            "Keeping the match recording (3 MB) until its aim analysis is done — clips are cut.");
  EXPECT_TRUE(fs::exists(rec));
  reset_core_services();
  EXPECT_EQ(remove_match_recording(rec, "clips are cut"),
            "Removed the match recording (3 MB) — clips are cut.");
  EXPECT_FALSE(fs::exists(rec) || fs::exists(data_dir / "clips/raw/m.wav"));
  EXPECT_EQ(remove_match_recording(rec, "clips are cut"),
            "Could not remove the match recording (0 MB): No such file or directory");
  // A folder in its place cannot be removed as a file.
  fs::create_directories(data_dir / "clips/raw/stuck.mp4/inner");
  EXPECT_TRUE(remove_match_recording(data_dir / "clips/raw/stuck.mp4", "x")
                  .starts_with("Could not remove the match recording (0 MB): "));
}

}  // namespace
}  // namespace brenx
