// A synced match with highlights, cut for real: the sync's clip cutting against the fake service,
// with the recorder's ffmpeg gate and the clip library installed as the program installs them,
// from a fixture recording with its game sound.
#include <gtest/gtest.h>

#include "capture/status.hpp"
#include "clips/library.hpp"
#include "clips/media.hpp"
#include "clips/services.hpp"
#include "sync/highlights.hpp"
#include "sync/sync_fixture.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

class SyncCut : public test::SyncTest {};

TEST_F(SyncCut, HighlightsBecomeClipsWithTheirSoundAndSidecars) {
  install_capture_services(std::make_shared<Capture>());
  install_clip_services();
  const fs::path clips_dir = data_ / "clips";
  const fs::path raw = clips_dir / "raw";
  fs::create_directories(raw);
  fs::copy_file(test::recording_60s(), raw / "brenx-20250101-120000.mp4");
  fs::copy_file(test::beep_wav(), raw / "brenx-20250101-120000.wav");

  // The recording started with the match's clock 5 s in (one score mark measures it); its sound
  // started 1.5 s before the video, so the WAV's beep (31.5 s) is 30 s into the recording.
  Pending p = test::pending_at((raw / "brenx-20250101-120000.mp4").string(), kNow, kNow + 60'000);
  p.first_frame_ms = kNow;
  p.audio_file = (raw / "brenx-20250101-120000.wav").string();
  p.audio_started_at_ms = kNow - 1500;
  p.marks = {{kNow + 25'000, 1}};
  p.manual = {kNow + 40'000};
  State s;
  s.pendingClips = {p};

  // A hot-key clip of the match that the user kept already.
  ClipMeta manual;
  manual.file = manual_clip_name(clips_dir, p.manual[0], 0).string();
  manual.kind = "manual";
  manual.label = "Manual clip";
  manual.duration_ms = 20'000;
  manual.kept = true;
  test::write_text(manual.file, std::string(20'000, 'v'));
  ASSERT_TRUE(write_clip_meta(manual));

  const std::string M = test::match_id(0xabc);
  auto event = [](std::string kind, int round, std::int64_t start, std::int64_t end,
                  Json kills) {
    return Json{{"kind", kind},   {"label", kind + " label"}, {"round", round},
                {"startMs", start}, {"endMs", end},             {"score", 50},
                {"kills", kills},   {"heads", Json::array()},   {"killsExact", true}};
  };
  highlights[M] = {
      {"events", {event("ace", 7, 21'500, 31'500, {25'000}), event("clutch", 2, 0, 5'000, Json::array())}},
      {"anchors", {{{"n", 0}, {"endGt", 20'000}}}},
      {"kills", {25'000}},
      {"killsExact", true},
      {"match", {{"startedAt", "2025-06-15T15:06:40Z"}, {"durationMs", 50'000}, {"map", "Ascent"}}},
  };

  ASSERT_TRUE(cut_match_highlights(ui, s, M));

  auto listed = list_clips(clips_dir);
  ASSERT_EQ(listed.size(), 3u);
  const fs::path ace = clips_dir / "ace-r7-00000000.mp4";
  auto meta = read_clip_meta(ace);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kills, std::vector<std::int64_t>{3500});
  EXPECT_EQ(meta->duration_ms, 10'000);
  EXPECT_EQ(meta->map, "Ascent");
  EXPECT_EQ(meta->bytes, fs::file_size(ace));
  // The kill the service reported and the beep of the game's sound fall on the same moment.
  auto beep = test::first_loud_ms(ace);
  ASSERT_TRUE(beep);
  EXPECT_NEAR(static_cast<double>(*beep), 3500.0, 20.0);
  EXPECT_TRUE(read_clip_meta(clips_dir / "clutch-r2-00000000.mp4"));

  // The hot-key clip got its kill (25 s on the match clock is 30 s into the recording, 10 s
  // into the clip that starts 20 s before the press) and stays kept.
  auto marked = read_clip_meta(manual.file);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->kills, std::vector<std::int64_t>{10'000});
  EXPECT_EQ(marked->match_id, M);
  EXPECT_TRUE(marked->kept);

  // Measured placement: the raw recording and its sound are gone.
  EXPECT_FALSE(fs::exists(raw / "brenx-20250101-120000.mp4") || fs::exists(raw / "brenx-20250101-120000.wav"));
  EXPECT_TRUE(logged("Removed the match recording (2 MB) — clips are cut."));
  EXPECT_TRUE(s.pendingClips.empty());
  reset_sync_services();
}

}  // namespace
}  // namespace brenx
