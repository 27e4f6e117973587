// The built-in encoder: real encodes of painted frames, read back with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "capture/frames.hpp"
#include "capture/libav_encoder.hpp"
#include "common/process.hpp"
#include "kit/media_libs.hpp"
#include "kit/self_run.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

// A BGRA picture with a bar that moves with `i`.
std::vector<std::uint8_t> painted(std::uint32_t w, std::uint32_t h, int i) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 40);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = (i * 4) % w; x < std::min(w, (i * 4) % w + 16); ++x)
      std::memset(&px[(y * w + x) * 4], 230, 3);
  return px;
}

Result<void> send_frames(BuiltInEncoder& enc, std::uint32_t w, std::uint32_t h, int count) {
  for (int i = 0; i < count; ++i) {
    auto px = painted(w, h, i);
    CapturedFrame f{px, w, h, std::size_t{w} * 4, 0};
    if (auto r = enc.send(f, i * 16'667); !r) return r;
    usleep(16'667);  // about the rate a capture delivers them
  }
  return {};
}

// codec, width, height and picture count of the file's video stream.
std::string probe(const fs::path& file) {
  auto r = run_process(Command{"ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                           "-of", "csv=p=0", file.string()}});
  return r && r->ok() ? r->out : "ffprobe failed";
}

// Encodes `count` frames of frame_w x frame_h into an encoder of w x h and probes the file.
Result<std::string> encode_and_probe(VideoCodec codec, std::uint32_t w, std::uint32_t h,
                                     std::uint32_t frame_w, std::uint32_t frame_h, int count) {
  test::TempDir dir;
  // A queue long enough that a busy machine drops nothing: these tests are about the file.
  auto enc = open_libav_encoder({dir / "r.mp4", codec, w, h, codec == VideoCodec::H265, 1000});
  if (!enc) return std::unexpected(enc.error());
  if (auto r = send_frames(**enc, frame_w, frame_h, count); !r) return std::unexpected(r.error());
  if (auto r = (*enc)->finish(); !r) return std::unexpected(r.error());
  // Finished once: a later frame is refused.
  if ((*enc)->send(CapturedFrame{}, 0)) return fail("a frame after the finish was taken");
  return probe(dir / "r.mp4");
}

TEST(LibavEncoder, WritesH264AtTheCaptureSizeAlsoFromOddSizesAndSmallerFrames) {
  auto got = encode_and_probe(VideoCodec::H264, 320, 240, 320, 240, 40);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "h264,320,240,40\n");
  got = encode_and_probe(VideoCodec::H264, 1367, 769, 640, 360, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "h264,1366,768,10\n");
}

TEST(LibavEncoder, WritesH265WhereItsTrialPassed) {
  // The trial's verdict is forced (it is decided once per process): first as passed.
  ::setenv("BRENX_TEST_X265_TRIAL", "pass", 1);
  auto got = encode_and_probe(VideoCodec::H265, 320, 240, 320, 240, 40);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hevc,320,240,40\n");
  EXPECT_TRUE(builtin_h265_available());
}

TEST(LibavEncoder, H265EncodersGoOnWhileOthersCloseAndAfterTheLastOneClosed) {
  // libx265's own tables are dropped when its last encoder closes: one still open keeps them,
  // and an encoder opened after the drop builds them again.
  ::setenv("BRENX_TEST_X265_TRIAL", "pass", 1);
  test::TempDir dir;
  auto first = open_libav_encoder({dir / "a.mp4", VideoCodec::H265, 320, 240, false, 1000});
  ASSERT_TRUE(first) << first.error().message();
  auto second = open_libav_encoder({dir / "b.mp4", VideoCodec::H265, 320, 240, false, 1000});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(send_frames(**first, 320, 240, 20));
  ASSERT_TRUE(send_frames(**second, 320, 240, 20));
  ASSERT_TRUE((*first)->finish());
  first->reset();
  ASSERT_TRUE(send_frames(**second, 320, 240, 20));
  ASSERT_TRUE((*second)->finish());
  second->reset();
  EXPECT_EQ(probe(dir / "a.mp4"), "hevc,320,240,20\n");
  EXPECT_EQ(probe(dir / "b.mp4"), "hevc,320,240,40\n");
  auto again = encode_and_probe(VideoCodec::H265, 320, 240, 320, 240, 40);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "hevc,320,240,40\n");
}

TEST(LibavEncoder, TheMediaLibrariesLeaveWhenTheRecordingEnds) {
  // The recording's encoder holds them from its choice of codec to its close, and nothing of a
  // recording keeps them after it: they go as soon as nothing holds them.
  set_media_libs_linger(std::chrono::milliseconds(1));
  ::setenv("BRENX_TEST_X265_TRIAL", "pass", 1);
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::H265}) {
    auto got = encode_and_probe(codec, 320, 240, 320, 240, 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, codec == VideoCodec::H264 ? "h264,320,240,20\n" : "hevc,320,240,20\n");
    EXPECT_TRUE(test::media_libs_gone_within(std::chrono::seconds(10)));
  }
}

TEST(LibavEncoder, RefusesH265AtOnceWhereTheTrialFailed) {
  ::setenv("BRENX_TEST_X265_TRIAL", "fail", 1);
  install_builtin_encoder();
  // Without VA-API H.265 it is no candidate, and asked for all the same it is refused at once.
  if (!builtin_h265_available()) {
    EXPECT_FALSE(builtin_encoder_offered(Encoder::Kind::MfHevc));
    auto got = encode_and_probe(VideoCodec::H265, 320, 240, 320, 240, 40);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "H.265 cannot be encoded in real time on this machine: libx265 was judged too slow "
              "by the test setting");
  }
  EXPECT_TRUE(builtin_encoder_offered(Encoder::Kind::MfH264));
  set_builtin_encoder_factory({});
}

TEST(LibavEncoder, TheRealX265TrialGivesItsVerdictFromAProcessOfItsOwn) {
  ::unsetenv("BRENX_TEST_X265_TRIAL");
  start_x265_trial();
  // The trial's process is this test program started again: its verdict comes back as a pass or
  // as the trial's own reason, never as a process that ended without one.
  Result<std::string> codec = fail("not asked");
  for (int i = 0; i < 1200; ++i) {
    codec = pick_libav_codec(VideoCodec::H265, false);
    if (codec || !codec.error().message().ends_with("its trial has not ended yet")) break;
    usleep(50'000);
  }
  if (codec) {
    EXPECT_EQ(*codec, "libx265");
    EXPECT_TRUE(builtin_h265_available());
  } else {
    EXPECT_TRUE(std::regex_match(codec.error().message(),
                                 std::regex("H.265 cannot be encoded in real time on this machine: "
                                            "libx265 encodes [0-9]+ pictures a second here, fewer "
                                            "than the 60 a recording needs")))
        << codec.error().message();
  }
}

// The recording program is a fresh run of this test program (kit/self_run.hpp), which ends
// without finishing the file.
TEST(LibavEncoder, AProgramKilledWhileRecordingLeavesAPlayableFile) {
  if (const char* to = test::self_run_value()) {
    auto counters = std::make_shared<LibavCounters>();
    auto enc = open_libav_encoder({to, VideoCodec::H264, 320, 240, false, 1000}, counters);
    if (!enc || !send_frames(**enc, 320, 240, 300)) _exit(1);
    // Killed once nearly everything is encoded (x264 holds a few pictures back), however busy
    // the machine is.
    for (int i = 0; i < 2000 && counters->encoded < 280; ++i) usleep(10'000);
    _exit(0);  // no finish: the file ends wherever the program stopped
  }
  test::TempDir dir;
  auto out = dir / "r.mp4";
  ASSERT_EQ(test::run_test_again("LibavEncoder.AProgramKilledWhileRecordingLeavesAPlayableFile",
                                 out.string()),
            0);
  // A keyframe at least every two seconds closes a fragment: at most the last two seconds of the
  // five are lost.
  auto got = probe(out);
  ASSERT_TRUE(got.starts_with("h264,320,240,")) << got;
  EXPECT_GE(std::stoi(got.substr(13)), 300 - 120);
}

TEST(LibavEncoder, TheInstalledFactoryUsesTheRecordingsEncoderAndPath) {
  test::TempDir dir;
  install_builtin_encoder();
  auto shared = std::make_shared<RecorderShared>(dir / "r.mp4", std::nullopt,
                                                 Encoder{Encoder::Kind::MfH264, ""});
  auto handler = setup_recorder_encoder(RecordingSettings{320, 240, shared});
  ASSERT_TRUE(handler) << handler.error().message();
  std::atomic<bool> stop{false};
  for (int i = 0; i < 30; ++i) {
    auto px = painted(320, 240, i);
    ASSERT_TRUE(on_frame_arrived(**handler, {px, 320, 240, 320 * 4, i * 16'667LL}, stop));
    usleep(16'667);
  }
  shared->running = false;
  auto px = painted(320, 240, 0);
  ASSERT_TRUE(on_frame_arrived(**handler, {px, 320, 240, 320 * 4, 0}, stop));
  EXPECT_TRUE(stop);
  EXPECT_TRUE(shared->finished);
  // The recording's own queue is short: a busy machine may drop a few of the 30.
  const auto got = probe(dir / "r.mp4");
  ASSERT_TRUE(got.starts_with("h264,320,240,")) << got;
  EXPECT_GT(std::stoi(got.substr(13)), 0);
  EXPECT_EQ(shared->frame_count, 30u);
  set_builtin_encoder_factory({});
}

}  // namespace
}  // namespace brenx
