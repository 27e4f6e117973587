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

// The recorder's name of the i-th recording (i < 10), the only kind ever deleted.
std::string rec(int i, std::string_view ext = ".mp4") {
  return "brenx-20250101-12000" + std::to_string(i) + std::string(ext);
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
  put(raw() / rec(0), 10, 3000);
  put(raw() / rec(1), 20, 1000);
  put(raw() / rec(2, ".MP4"), 40, 0);
  put(raw() / rec(0, ".wav"), 80, 0);
  put(raw() / "notes.txt", 160, 0);
  auto listed = list_raw_recordings(clips);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, raw() / rec(1));
  EXPECT_EQ(listed[1].path, raw() / rec(0));
  EXPECT_EQ(raw_recordings_bytes(clips), 30u);
}

// Five recordings, keep two: the three oldest may go, except what the aim queue or Film holds
// and what is still pending. A video the recorder did not make (the user's, in a folder that
// "raw" links to) is never taken, nor counted among the two kept, though it is the newest.
TEST_F(RawFolder, PruneSparesWhatIsStillNeeded) {
  // rec(4) is the newest.
  for (int i = 0; i < 5; ++i) put(raw() / rec(i), 100 + i, (5 - i) * 1000);
  put(raw() / rec(0, ".wav"), 7, 0);
  put(raw() / "holiday.mp4", 1000, 0);
  std::vector<std::string> asked;
  core_services().release_aim_job = [&](const fs::path& d, std::string_view rec) {
    EXPECT_EQ(d, data.path());
    asked.emplace_back(fs::path(rec).filename().string());
    return fs::path(rec).filename() == brenx::rec(1);  // aim analysis still reads this one
  };
  const std::vector<fs::path> pending = {raw() / rec(2)};
  EXPECT_EQ(prune_raw_recordings(clips, 2, pending), 100u);
  EXPECT_EQ(asked, (std::vector<std::string>{rec(1), rec(0)}));  // never the pending one
  EXPECT_FALSE(fs::exists(raw() / rec(0)) || fs::exists(raw() / rec(0, ".wav")));
  for (const std::string& stays : {rec(1), rec(2), rec(3), rec(4), std::string("holiday.mp4")})
    EXPECT_TRUE(fs::exists(raw() / stays)) << stays;
}

TEST_F(RawFolder, SweepTakesSoundOlderThanTenMinutesWithoutItsVideo) {
  put(raw() / rec(0, ".wav"), 1, 599'000);  // young
  put(raw() / rec(1, ".wav"), 2, 600'000);  // old
  put(raw() / rec(2, ".wav"), 4, -700'000);  // from the future
  put(raw() / rec(3, ".wav"), 8, 900'000);  // kept: its video is there
  put(raw() / rec(3), 16, 900'000);
  put(raw() / rec(4, ".WAV"), 32, 900'000);
  put(raw() / "song.wav", 64, 900'000);  // not the recorder's
  EXPECT_EQ(sweep_orphan_audio(clips), 2u);
  EXPECT_FALSE(fs::exists(raw() / rec(1, ".wav")));
  for (const std::string& stays : {rec(0, ".wav"), rec(2, ".wav"), rec(3, ".wav"), rec(4, ".WAV"), std::string("song.wav")})
    EXPECT_TRUE(fs::exists(raw() / stays)) << stays;
}

TEST_F(RawFolder, RemoveMatchRecording) {
  test::DataDir data_dir;
  const fs::path rec = data_dir / "clips/raw" / brenx::rec(0);
  write_text(rec, std::string(3 << 20, 'x'));
  write_text(data_dir / "clips/raw" / brenx::rec(0, ".wav"), "w");
  core_services().release_aim_job = [](const fs::path&, std::string_view) { return true; };
  EXPECT_EQ(remove_match_recording(rec, "clips are cut"),
            "Keeping the match recording (3 MB) until its aim analysis is done — clips are cut.");
  EXPECT_TRUE(fs::exists(rec));
  reset_core_services();
  EXPECT_EQ(remove_match_recording(rec, "clips are cut"),
            "Removed the match recording (3 MB) — clips are cut.");
  EXPECT_FALSE(fs::exists(rec) || fs::exists(data_dir / "clips/raw" / brenx::rec(0, ".wav")));
  EXPECT_EQ(remove_match_recording(rec, "clips are cut"),
            "Could not remove the match recording (0 MB): No such file or directory");
  // A folder in its place cannot be removed as a file.
  fs::create_directories(data_dir / "clips/raw" / brenx::rec(1) / "inner");
  EXPECT_TRUE(remove_match_recording(data_dir / "clips/raw" / brenx::rec(1), "x")
                  .starts_with("Could not remove the match recording (0 MB): "));
  // The settings file may name any path: one that is not the recorder's own stays.
  test::TempDir elsewhere;
  for (const fs::path& other : {elsewhere / brenx::rec(2), data_dir / "clips/raw/holiday.mp4",
                                data_dir / "clips/raw/../../outside" / brenx::rec(3)}) {
    write_text(other, std::string(1 << 20, 'x'));
    EXPECT_EQ(remove_match_recording(other, "clips are cut"),
              "Keeping the match recording (1 MB): it is not one this program recorded — clips are cut.")
        << other;
    EXPECT_TRUE(fs::exists(other)) << other;
  }
}

}  // namespace
}  // namespace brenx
