// The pieces of a cut that need no ffmpeg: its arguments, the game sound's offset, the duration
// in whole seconds, and the placement of the match clock on the recording.
#include <gtest/gtest.h>

#include <cmath>

#include "clips/cut.hpp"
#include "kit/temp_dir.hpp"
#include "sync/highlights.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(CutClip, Arguments) {
  EXPECT_EQ(seconds_text(4900), "4.900");
  EXPECT_EQ(seconds_text(0), "0.000");
  EXPECT_EQ(seconds_text(61'005), "61.005");
  EXPECT_EQ(joined(cut_arguments("libx264", false, "/r/m.mp4", std::nullopt, 12'345, 25'000,
                                 "/c/o.mp4")),
            "-y -hide_banner -loglevel error -ss 12.345 -i /r/m.mp4 -c:a copy -t 25.000 -c:v "
            "libx264 -preset veryfast -crf 28 -maxrate 6M -bufsize 8M -pix_fmt yuv420p "
            "-movflags +faststart /c/o.mp4");
  EXPECT_EQ(joined(cut_arguments("h264_nvenc", true, "/r/m.mp4", AudioTrack{"/r/m.wav", 1500},
                                 12'000, 25'000, "/c/o.mp4")),
            "-y -hide_banner -loglevel error -ss 12.000 -i /r/m.mp4 -ss 13.500 -i /r/m.wav -map "
            "0:v:0 -map 1:a:0 -c:a aac -b:a 160k -t 25.000 -c:v h264_nvenc -preset p6 -rc vbr "
            "-b:v 4M -maxrate 6M -bufsize 8M -movflags +faststart /c/o.mp4");
  // The sound started after the video: early in the recording it reads the WAV from 0.
  auto late_sound = cut_arguments("libx264", false, "/r/m.mp4", AudioTrack{"/r/m.wav", -3000},
                                  2000, 1000, "/c/o.mp4");
  EXPECT_EQ(late_sound[8], "-ss");
  EXPECT_EQ(late_sound[9], "0.000");
}

TEST(CutClip, RecordingAudioTrack) {
  test::TempDir dir;
  test::write_text(dir / "m.wav", "RIFF");
  Pending p;
  p.started_at_ms = 10'000;
  p.audio_file = (dir / "m.wav").string();
  EXPECT_EQ(recording_audio_track(p), std::nullopt);  // no start of the sound
  p.audio_started_at_ms = 9'000;
  auto t = recording_audio_track(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file, dir / "m.wav");
  EXPECT_EQ(t->offset_ms, 1000);
  p.first_frame_ms = 10'400;  // the first frame counts when known
  EXPECT_EQ(recording_audio_track(p)->offset_ms, 1400);
  p.audio_file = (dir / "gone.wav").string();
  EXPECT_EQ(recording_audio_track(p), std::nullopt);
  p.audio_file.reset();
  EXPECT_EQ(recording_audio_track(p), std::nullopt);
}

TEST(CutClip, DurationInWholeSeconds) {
  const std::pair<double, std::optional<std::int64_t>> cases[] = {
      {89.5, 90'000},   // halves away from zero
      {89.49, 89'000},  {3600, 3'600'000}, {0.5, 1000}, {0, 0},
      {-1, std::nullopt}, {NAN, std::nullopt}, {INFINITY, std::nullopt}, {1e300, std::nullopt},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(whole_seconds_ms(seconds), want) << seconds;
}

// The offset between the match clock and the recording from the score marks.
TEST(Placement, OffsetEstimatorEdgeCases) {
  auto offsets_of = [](std::vector<std::int64_t> offsets) {
    Pending p;
    p.started_at_ms = 1'000'000;
    std::vector<Anchor> anchors;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      anchors.push_back({static_cast<std::int32_t>(i), static_cast<std::int64_t>(i) * 100'000});
      p.marks.push_back({p.started_at_ms + static_cast<std::int64_t>(i) * 100'000 + offsets[i],
                         static_cast<std::int32_t>(i + 1)});
    }
    return estimate_recording_offset(p, anchors);
  };
  EXPECT_EQ(offsets_of({-5000, 300, 1000, 9000}), 300);  // 1000 - 300 <= 1200
  EXPECT_EQ(offsets_of({0, 5000, 10000}), 5000);         // none agree: the median
  EXPECT_EQ(offsets_of({0, 5000, 10000, 20000}), 10000);  // the upper of the middle two
  EXPECT_EQ(offsets_of({7}), 7);
  EXPECT_EQ(offsets_of({}), std::nullopt);

  // A round's anchor given twice pairs once.
  Pending p;
  p.started_at_ms = 0;
  p.marks = {{95'000 + 100'000, 2}};
  const std::vector<Anchor> twice = {{1, 100'000}, {1, 90'000}};
  EXPECT_EQ(score_mark_offsets(p, twice), (std::vector<std::int64_t>{95'000}));
}

}  // namespace
}  // namespace brenx
