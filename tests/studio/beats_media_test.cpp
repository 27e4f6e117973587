// The beat detector through the real chain: audio files made by ffmpeg, decoded by ffmpeg, and
// the beats found compared with the beats the files were made with; an ffmpeg that spins on one.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>

#include "common/process.hpp"
#include "kit/spinning_ffmpeg.hpp"
#include "kit/temp_dir.hpp"
#include "studio/beat_media.hpp"
#include "studio/beats.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;

const fs::path kCache = BRENX_STUDIO_MEDIA;

fs::path ffmpeg() { return find_on_path("ffmpeg").value_or("ffmpeg"); }

std::vector<double> seconds(const std::vector<std::int64_t>& ms) {
  std::vector<double> out;
  for (auto m : ms) out.push_back(static_cast<double>(m) / 1000.0);
  return out;
}

// From 70 to 130 BPM. A click at exactly 140 BPM (18.46 frames a beat) comes out at half speed:
// its autocorrelation splits between lags 18 and 19 while twice the period falls on lag 37 whole.
// That is the tempo search as it is meant to be; the benchmark shows it beside aubio.
TEST(BeatMedia, SteadyClickTracksAreFollowed) {
  for (double bpm : {70, 90, 110, 120, 130}) {
    const auto fixture = test::click_track(kCache, bpm);
    auto a = detect_beats(ffmpeg(), fixture.file);
    ASSERT_TRUE(a.has_value()) << a.error().full();
    EXPECT_GE(test::beat_f_measure(seconds(a->beats), fixture.beats_s), 0.9) << fixture.name;
    EXPECT_NEAR(a->bpm, bpm, 1.5) << fixture.name;
  }
}

// At 160 BPM the tempo prior may halve the tempo, but the halved grid must still fall on the
// beats: with a kick on every beat and a bass note on every other off-beat, a grid on the bass
// has an F-measure of 0, one on every other kick 2/3.
TEST(BeatMedia, AHalvedTempoStaysOnTheBeat) {
  const auto fixture = test::offbeat_song(kCache, 160);
  auto a = detect_beats(ffmpeg(), fixture.file);
  ASSERT_TRUE(a.has_value()) << a.error().full();
  EXPECT_TRUE(std::abs(a->bpm - 80) < 1.5 || std::abs(a->bpm - 160) < 1.5) << a->bpm;
  const double f = test::beat_f_measure(seconds(a->beats), fixture.beats_s);
  EXPECT_GE(f, 0.6);
}

TEST(BeatMedia, TheDropIsTheReturnAfterTheBreakdown) {
  const auto fixture = test::breakdown_song(kCache, 120);
  auto a = detect_beats(ffmpeg(), fixture.file);
  ASSERT_TRUE(a.has_value()) << a.error().full();
  ASSERT_TRUE(a->drop.has_value());
  EXPECT_NEAR(static_cast<double>(*a->drop) / 1000.0, *fixture.drop_s, 60.0 / 120) << *a->drop;
  EXPECT_GE(test::beat_f_measure(seconds(a->beats), fixture.beats_s), 0.9);
}

TEST(BeatMedia, ShortAndUnreadableAudio) {
  auto accepted = detect_beats(ffmpeg(), test::tone_wav(kCache, 3));
  EXPECT_TRUE(accepted.has_value()) << accepted.error().full();
  auto short_one = detect_beats(ffmpeg(), test::tone_wav(kCache, 1.5));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().message(), "That audio is too short to find a beat in.");

  test::TempDir dir;
  const fs::path junk = dir.path() / "junk.mp3";
  std::ofstream(junk) << "these bytes are no audio at all";
  auto unreadable = detect_beats(ffmpeg(), junk);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "ffmpeg could not read that audio");

  auto no_program = detect_beats(dir.path() / "no-ffmpeg-here", junk);
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(no_program.error().message(), "decoding the audio");
}

// An ffmpeg that spins on the audio (a decoder looping on a damaged file) is stopped once it used
// its bound of processor time while its progress report stood still, and the import says that
// the audio could not be read.
TEST(BeatMedia, AnFfmpegThatSpinsOnTheAudioIsStopped) {
  test::SpinBound spin(&Config::ffmpeg_spin_cpu_ms, 1000);
  test::TempDir dir;
  const fs::path spun = dir.path() / "spun.wav";
  fs::copy_file(test::tone_wav(kCache, 3), spun);
  const fs::path spinning = test::spinning_ffmpeg(dir.path(), "*spun.wav*");
  auto decoded = std::async(std::launch::async, [&] { return detect_beats(spinning, spun); });
  EXPECT_TRUE(test::ended_by_itself(decoded)) << "the spinning ffmpeg was not stopped";
  auto got = decoded.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "That audio could not be read: ffmpeg worked on it without getting anywhere");
  EXPECT_TRUE(test::child_processes("ffmpeg").empty());
}

}  // namespace
}  // namespace brenx::studio
