// Cutting with the real ffmpeg: the game's sound lined up through the recording's offset, the
// retry of a hardware encoder that fails here, the clip too small to count, thumbnails, and the
// duration probe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/paths.hpp"
#include "app/records.hpp"
#include "clips/cut.hpp"
#include "clips/library.hpp"
#include "clips/library_commands.hpp"
#include "clips/thumbnail.hpp"
#include "clips/media.hpp"
#include "clips/sidecar.hpp"
#include "kit/fake_shell.hpp"
#include "kit/forged_clip.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

TEST(CutWithFfmpeg, TheGameSoundLinesUpThroughItsOffset) {
  test::TempDir dir;
  // The sound started 1.5 s before the first frame, so its beep at 31.5 s of the WAV is 30.0 s
  // into the recording, and 5.0 s into a clip cut from 25 s.
  Pending p;
  p.started_at_ms = 1'000'000;
  p.first_frame_ms = 1'000'200;
  p.audio_file = test::beep_wav().string();
  p.audio_started_at_ms = 1'000'200 - 1500;
  auto sound = recording_audio_track(p);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->offset_ms, 1500);

  const fs::path out = dir / "beep.mp4";
  auto made = cut_clip(test::ffmpeg_program(), "libx264", false, test::recording_60s(), sound,
                       25'000, 10'000, out);
  ASSERT_TRUE(made) << made.error().full();
  ASSERT_TRUE(*made);
  EXPECT_EQ(**made, fs::file_size(out));
  auto beep = test::first_loud_ms(out);
  ASSERT_TRUE(beep);
  EXPECT_NEAR(static_cast<double>(*beep), 5000.0, 20.0);
  EXPECT_EQ(probe_duration_ms(test::ffmpeg_program(), out), 10'000);
  EXPECT_EQ(probe_duration_ms(test::ffmpeg_program(), test::recording_60s()), 60'000);
  EXPECT_EQ(probe_duration_ms(test::ffmpeg_program(), dir / "missing.mp4"), std::nullopt);
  // A recording copied in whose name and title forge ffmpeg's description: 10 s all the same.
  EXPECT_EQ(probe_duration_ms(test::ffmpeg_program(), test::forged_clip(dir.path())), 10'000);
}

TEST(CutWithFfmpeg, AFailingHardwareEncoderIsRetriedWithLibx264) {
  test::TempDir dir;
  const fs::path out = dir / "hw.mp4";
  // NVENC has no device here: alone it makes nothing.
  auto alone = cut_clip_ffmpeg(test::ffmpeg_program(), "h264_nvenc", true, test::recording_60s(),
                               std::nullopt, 1000, 5000, out);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(*alone);
  auto retried = cut_clip(test::ffmpeg_program(), "h264_nvenc", true, test::recording_60s(),
                          std::nullopt, 1000, 5000, out);
  ASSERT_TRUE(retried);
  ASSERT_TRUE(*retried);
  EXPECT_GT(**retried, 9999u);

  // An ffmpeg that cannot start is an error, not tried again.
  auto no_program = cut_clip("/nonexistent/ffmpeg", "h264_nvenc", true, test::recording_60s(),
                             std::nullopt, 1000, 5000, dir / "none.mp4");
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().message(), "cutting a clip");
}

TEST(CutWithFfmpeg, ATinyClipCountsAsNone) {
  test::TempDir dir;
  const fs::path out = dir / "black.mp4";
  auto made =
      cut_clip(test::ffmpeg_program(), "libx264", false, test::black_3s(), std::nullopt, 0, 1000,
               out);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_FALSE(fs::exists(out));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// After the start's steps, a data folder that an earlier build left 0755 is the user's alone, and
// so is everything made in it: the clips folder, a clip cut by ffmpeg, its thumbnail and its
// sidecar. The session's usual umask would have left them readable by every local user.
TEST(PrivateFiles, ClipsThumbnailsAndSidecarsAreTheUsersAlone) {
  test::DataDir data;
  ::chmod(data.path().c_str(), 0755);
  const mode_t session_umask = ::umask(022);
  keep_new_files_private();
  tidy_data_folder(fs::file_time_type::clock::now());

  const fs::path clips = data / "clips";
  fs::create_directories(clips);
  const fs::path clip = clips / "a.mp4";
  auto made = cut_clip(test::ffmpeg_program(), "libx264", false, test::recording_60s(),
                       std::nullopt, 1000, 5000, clip);
  ASSERT_TRUE(made && *made);
  auto image = make_thumbnail(test::ffmpeg_program(), clip, 5000, {});
  ASSERT_TRUE(image) << image.error().full();
  ClipMeta m;
  m.file = clip.string();
  m.kind = "manual";
  ASSERT_TRUE(write_clip_meta(m));
  ::umask(session_umask);

  const std::pair<fs::path, unsigned> expected[] = {
      {data.path(), 0700}, {clips, 0700}, {clip, 0600}, {*image, 0600}, {clips / "a.json", 0600}};
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
}

TEST(Thumbnails, MadeOnceThenReused) {
  test::TempDir dir;
  const fs::path clip = dir / "a.mp4";
  fs::copy_file(test::recording_60s(), clip);
  test::write_text(dir / "a.jpg", "an older plain thumbnail");
  const std::vector<std::int64_t> kills = {4000};
  auto image = make_thumbnail(test::ffmpeg_program(), clip, 10'000, kills);
  ASSERT_TRUE(image) << image.error().full();
  EXPECT_EQ(*image, dir / "a.kill.jpg");
  EXPECT_GT(fs::file_size(*image), 1000u);
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));  // the kill thumbnail replaces it
  // There already: no ffmpeg needed.
  EXPECT_EQ(make_thumbnail("/nonexistent/ffmpeg", clip, 10'000, kills), *image);

  auto no_program = make_thumbnail("/nonexistent/ffmpeg", clip, 10'000, {});
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().message(), "making a thumbnail");
  test::write_text(dir / "b.mp4", "not a video");
  auto broken = make_thumbnail(test::ffmpeg_program(), dir / "b.mp4", 10'000, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "ffmpeg could not make a thumbnail");
}

TEST(Thumbnails, TheCommand) {
  test::DataDir data;
  App app = make_app(std::make_shared<test::FakeShell>());
  Dispatcher d;
  register_clip_commands(d, app);
  auto run = [&](const fs::path& file) {
    return test::reply_text(test::call(d, "clips_thumbnail", {{"file", file.string()}}).reply);
  };
  const fs::path clip = data / "clips/a.mp4";
  fs::create_directories(clip.parent_path());
  EXPECT_EQ(run(clip), "error: That clip has no metadata.");
  ClipMeta m;
  m.file = clip.string();
  m.duration_ms = 9000;
  ASSERT_TRUE(write_clip_meta(m));
  EXPECT_EQ(run(clip), "error: The clip file is gone.");
  fs::copy_file(test::recording_60s(), clip);
  EXPECT_EQ(run(clip), Json((data / "clips/a.jpg").string()).dump());
  EXPECT_GT(fs::file_size(data / "clips/a.jpg"), 1000u);
}

}  // namespace
}  // namespace brenx
