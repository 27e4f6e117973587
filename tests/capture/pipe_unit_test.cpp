// The pipe's rules without a child: slots, the command line, reasons, pacing and fitting.
#include <gtest/gtest.h>

#include "capture/frames.hpp"
#include "capture/pipe.hpp"
#include "kit/fake_clock.hpp"

namespace brenx {
namespace {

// The first time given becomes the zero point, and a later time belongs to slot elapsed x 30 /
// 1000, rounded down. The expected number is how many slots up to that one are still unwritten:
// 705 ms gives 21.15, so slot 21, and with slot 0 taken the frame fills slots 1 to 21, which is 21
// copies.
TEST(SlotWriter, RepeatsIntoGapsAndDropsFramesWhoseSlotIsWritten) {
  struct Case {
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> copies;
  };
  const Case cases[] = {
      // 0 ms: slot 0; 20 ms: slot 0 again (dropped); 40 ms: slot 1; 200 ms: slots 2..6.
      {{1000, 1020, 1040, 1200}, {1, 0, 1, 5}},
      // The black start frame, then the first captured frame after the 700 ms start check.
      {{0, 705}, {1, 21}},
      // Earlier than the first frame: slot 0, already written.
      {{500, 400, 540}, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    // A new writer for each case, because the zero point and the last written slot carry over from
    // call to call.
    SlotWriter w;
    std::vector<std::int64_t> got;
    for (auto t : c.times) got.push_back(w.copies(t));
    EXPECT_EQ(got, c.copies);
  }
}

TEST(PipeArgs, CommandLineBySizeAndCodec) {
  // Joins the arguments with single spaces so that a mismatch prints as one readable command line.
  // The path with a space stays unquoted, since the arguments are a list and not shell text.
  auto joined = [](const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  const std::string head =
      "-hide_banner -loglevel error -nostats -y -probesize 32 -analyzeduration 0 -f rawvideo "
      "-pix_fmt bgra";
  // A height above 1080 adds the scale filter. The -2 lets ffmpeg derive an even width that keeps
  // the proportions: 2560 x 1080 / 1440 = 1920.
  EXPECT_EQ(joined(ffmpeg_pipe_args("libx264", 2560, 1440, "/r/a b.mp4")),
            head + " -s 2560x1440 -r 30 -i - -vf scale=-2:1080:flags=bilinear -c:v libx264 "
                   "-preset superfast -crf 23 -maxrate 10M -bufsize 16M -g 60 -pix_fmt yuv420p "
                   "-an -movflags +frag_keyframe+empty_moov+default_base_moof /r/a b.mp4");
  // At exactly 1080 lines there is no scale filter. The hardware encoders aim at a bit rate (-b:v
  // 8M) where x264 aims at a quality (-crf 23).
  EXPECT_EQ(joined(ffmpeg_pipe_args("h264_nvenc", 1920, 1080, "o.mp4")),
            head + " -s 1920x1080 -r 30 -i - -c:v h264_nvenc -preset p4 -rc vbr -b:v 8M "
                   "-maxrate 10M -bufsize 16M -g 60 -pix_fmt yuv420p -an -movflags +frag_keyframe+empty_moov+default_base_moof o.mp4");
  // The AMF and QSV lines carry no -bufsize, unlike the NVENC and x264 ones.
  EXPECT_EQ(joined(ffmpeg_pipe_args("h264_amf", 1280, 720, "o.mp4")),
            head + " -s 1280x720 -r 30 -i - -c:v h264_amf -quality speed -rc vbr_peak -b:v 8M "
                   "-maxrate 10M -g 60 -pix_fmt yuv420p -an -movflags +frag_keyframe+empty_moov+default_base_moof o.mp4");
  EXPECT_EQ(joined(ffmpeg_pipe_args("h264_qsv", 1280, 720, "o.mp4")),
            head + " -s 1280x720 -r 30 -i - -c:v h264_qsv -preset veryfast -b:v 8M -maxrate 10M "
                   "-g 60 -pix_fmt yuv420p -an -movflags +frag_keyframe+empty_moov+default_base_moof o.mp4");
  // Any other codec gets the x264 options. Every recording is written as fragmented MP4.
  EXPECT_EQ(joined(ffmpeg_pipe_args("libopenh264", 1280, 720, "o.mp4")),
            head + " -s 1280x720 -r 30 -i - -c:v libopenh264 -preset superfast -crf 23 "
                   "-maxrate 10M -bufsize 16M -g 60 -pix_fmt yuv420p -an -movflags +frag_keyframe+empty_moov+default_base_moof o.mp4");
}

// A line that names a cause wins over later general ones such as "Conversion failed!", and its
// bracketed prefix is cut off. Without such a line the last one that is not blank is taken,
// trimmed of spaces and the carriage return. Empty input gives an empty reason.
TEST(ClassifyFfmpegError, PicksTheReasonLine) {
  struct Case {
    const char* tail;
    const char* reason;
  };
  const Case cases[] = {
      {"[h264_nvenc @ 0x5650] Cannot load libcuda.so.1\nsomething\nConversion failed!\n",
       "Cannot load libcuda.so.1"},
      {"line one\n  last words here  \r\n\n  \n", "last words here"},
      {"[out#0 @ 0x1] Error while opening encoder\n", "Error while opening encoder"},
      {"x\nthe driver went away\n", "the driver went away"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ffmpeg_error_text(c.tail), c.reason) << c.tail;
}

// Settings whose encoder is of the Ffmpeg kind, so that the handler sends its frames to the pipe
// in the shared state. That slot is still empty here, and the test fills it.
RecordingSettings ffmpeg_settings(std::uint32_t w, std::uint32_t h) {
  auto shared = std::make_shared<RecorderShared>("out.mp4", std::nullopt,
                                                 Encoder{Encoder::Kind::Ffmpeg, "libx264"});
  return {w, h, shared};
}

// The pipe is put together by hand, with a channel but no child process, so accepted frames simply
// stay queued and can be counted.
TEST(FrameHandler, PacesToOneFramePerSlotBeforeTheCopy) {
  test::FakeClock clk;
  test::ScopedClock scoped(clk);
  auto s = ffmpeg_settings(4, 2);
  auto pipe = std::make_unique<FfmpegPipe>();
  pipe->width = 4;
  pipe->height = 2;
  pipe->frame_tx = std::make_shared<FrameChannel>();
  pipe->clock_start_ms = clk.now_ms();
  // Slot 0 counts as already served. The frames at 0 and 20 ms therefore add nothing, while 40 ms
  // (1.2, slot 1) and 70 ms (2.1, slot 2) are queued.
  pipe->due_frames = 0;
  // Keeps a share of the channel, because the pipe itself is moved into the shared state on the
  // next line.
  auto channel = pipe->frame_tx;
  s.shared->pipe.set(std::move(pipe));
  CaptureHandler h(s);
  std::atomic<bool> stop{false};
  std::vector<std::uint8_t> px(4 * 2 * 4, 7);
  CapturedFrame f{px, 4, 2, 16, 0};
  // 0, 20, 40 and 70 ms after the pipe's first frame: slots 0, 0, 1, 2.
  for (std::int64_t step : {0, 20, 20, 30}) {
    clk.advance(step);
    // A frame dropped by the pacing still returns success, since it is no reason to end the
    // capture.
    ASSERT_TRUE(on_frame_arrived(h, f, stop));
  }
  EXPECT_EQ(channel->queued(), 2u);
  EXPECT_EQ(s.shared->frame_count.load(), 2u);
  // This is the number of the last slot served, not a count of calls: four frames arrived and it
  // stands at 2.
  EXPECT_EQ(s.shared->pipe.with([](auto& p) { return p->due_frames; }), 2);
  EXPECT_FALSE(stop.load());
}

TEST(FrameHandler, FitsFramesToThePipeSize) {
  // A 3x2 picture whose pixels are numbered, placed in a 2x3 pipe: cut right, black below.
  std::vector<std::uint8_t> px;
  // Four equal bytes make one pixel, so a value in the result shows which source pixel it came
  // from.
  for (int i = 0; i < 6; ++i) px.insert(px.end(), 4, static_cast<std::uint8_t>(i + 1));
  // Byte 12 is the end of the first row of three pixels. A 99 in the result would mean that
  // padding was read as picture.
  px.insert(px.begin() + 12, 4, 99);  // row padding: stride 16
  px.insert(px.end(), 4, 99);
  CapturedFrame f{px, 3, 2, 16, 0};
  // The filler differs from black and from the pixel values, so a byte that fit_frame leaves
  // unwritten shows up in the comparison.
  std::vector<std::uint8_t> out(2 * 3 * 4, 0xAA);
  fit_frame(f, 2, 3, out);
  std::vector<std::uint8_t> want;
  for (int v : {1, 2, 4, 5, 0, 0}) want.insert(want.end(), 4, static_cast<std::uint8_t>(v));
  EXPECT_EQ(out, want);
  // Narrower than the pipe: the end of each row is black.
  std::vector<std::uint8_t> wide(4 * 2 * 4, 0xAA);
  // The 16-byte stride is exactly the width of this pipe, so copying four pixels instead of the
  // frame's three would bring the 99s into the last column.
  fit_frame(f, 4, 2, wide);
  std::vector<std::uint8_t> want_wide;
  for (int v : {1, 2, 3, 0, 4, 5, 6, 0}) want_wide.insert(want_wide.end(), 4, static_cast<std::uint8_t>(v));
  EXPECT_EQ(wide, want_wide);
}

// A built-in encoder that notes what it is given.
class NotingEncoder final : public BuiltInEncoder {
 public:
  // The list is borrowed and must outlive the encoder. The test declares it before the handler
  // that comes to own the encoder.
  explicit NotingEncoder(std::vector<std::string>* notes) : notes_(notes) {}
  Result<void> send(const CapturedFrame& f, std::int64_t t) override {
    notes_->push_back("frame " + std::to_string(f.width) + " at " + std::to_string(t));
    return {};
  }
  Result<void> finish() override {
    notes_->push_back("finish");
    return {};
  }

 private:
  std::vector<std::string>* notes_;
};

TEST(FrameHandler, BuiltInEncoderTimeBaseFirstFrameAndStop) {
  test::FakeClock clk;
  test::ScopedClock scoped(clk);
  auto shared = std::make_shared<RecorderShared>("o.mp4", std::nullopt,
                                                 Encoder{Encoder::Kind::MfH264, ""});
  RecordingSettings s{8, 8, shared};
  // The factory is shared by the whole process, so it is cleared first to make the missing-encoder
  // error certain.
  set_builtin_encoder_factory({});
  auto missing = setup_recorder_encoder(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kBuiltInEncoderMissing);

  std::vector<std::string> notes;
  set_builtin_encoder_factory([&](const RecordingSettings&) -> Result<std::unique_ptr<BuiltInEncoder>> {
    return std::make_unique<NotingEncoder>(&notes);
  });
  auto h = setup_recorder_encoder(s);
  // The encoder already exists by now. Clearing the factory drops its reference to the local list
  // before the test ends.
  set_builtin_encoder_factory({});
  ASSERT_TRUE(h);
  std::atomic<bool> stop{false};
  std::vector<std::uint8_t> px(8 * 8 * 4);
  const std::int64_t t0 = clk.now_ms();
  // The first frame's own time becomes zero for the encoder, so 5,033,000 arrives as 33,000. The
  // clock moves 40 ms between the two frames, which shows that the encoder's times come from the
  // frames and not from the clock.
  ASSERT_TRUE(on_frame_arrived(**h, {px, 8, 8, 32, 5'000'000}, stop));
  clk.advance(40);
  ASSERT_TRUE(on_frame_arrived(**h, {px, 8, 8, 32, 5'033'000}, stop));
  EXPECT_EQ(shared->first_frame_ms.load(), t0);  // set by the first frame only
  // Clearing this flag only asks for the end. The next frame to arrive finishes the encoder and
  // sets both finished and stop.
  shared->running = false;
  ASSERT_TRUE(on_frame_arrived(**h, {px, 8, 8, 32, 5'066'000}, stop));  // finishes, not encoded
  EXPECT_EQ(notes, (std::vector<std::string>{"frame 8 at 0", "frame 8 at 33000", "finish"}));
  EXPECT_TRUE(shared->finished.load());
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(shared->frame_count.load(), 2u);
  // A session whose encoder slot is empty is ended at its next frame.
  shared->running = true;
  std::atomic<bool> stop2{false};
  ASSERT_TRUE(on_frame_arrived(**h, {px, 8, 8, 32, 5'100'000}, stop2));
  EXPECT_TRUE(stop2.load());
}

}  // namespace
}  // namespace brenx
