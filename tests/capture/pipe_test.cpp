// The pipe with a child: scripted stand-ins for the health and finish texts, and the real
// ffmpeg for a whole recording of synthetic frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capture/fake_ffmpeg.hpp"
#include "capture/frames.hpp"
#include "capture/pipe.hpp"
#include "common/process.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

constexpr std::uint32_t kW = 320;
constexpr std::uint32_t kH = 240;

class PipeScriptTest : public ::testing::Test {
 protected:
  std::filesystem::path fake(const std::string& body) {
    auto p = tmp_ / "ffmpeg";
    test::write_program(p, body);
    return p;
  }
  Result<std::unique_ptr<FfmpegPipe>> start(const std::string& body, std::string codec = "libx264",
                                            PipeTimings t = {}) {
    return start_ffmpeg_pipe(fake(body), codec, kW, kH, tmp_ / "out.mp4", t);
  }
  static std::vector<std::uint8_t> picture() { return std::vector<std::uint8_t>(kW * kH * 4, 9); }
  static std::int64_t now() { return clock().now_ms(); }
  // The health check, asked until it has something to say (a guard, not a measure).
  static std::optional<std::string> health_within_seconds(FfmpegPipe& p, int secs) {
    for (int i = 0; i < secs * 20; ++i) {
      if (auto h = check_pipe_health(p)) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  test::TempDir tmp_;
};

TEST_F(PipeScriptTest, SetUpFailures) {
  struct Case {
    const char* body;
    const char* codec;
    const char* error;
  };
  const Case cases[] = {
      {"exit 1", "libx264", "ffmpeg (libx264) stopped (exit code: 1)"},
      {"exit 0", "libx264", "ffmpeg (libx264) stopped (exit code: 0)"},
      {"printf '%s\\n' '[h264_nvenc @ 0x5650] Cannot load libcuda.so.1' 'Conversion failed!' >&2; "
       "exit 1",
       "h264_nvenc", "ffmpeg (h264_nvenc): Cannot load libcuda.so.1"},
      // Still running, but it said something is wrong.
      {"echo '[mp4 @ 0x1] Could not write header' >&2; exec /bin/cat >/dev/null", "libx264",
       "ffmpeg (libx264): Could not write header"},
      // It shuts its input and stays: the first write fails.
      {"exec 0<&-; exec /bin/sleep 30", "libx264", "ffmpeg (libx264) stopped taking frames"},
  };
  PipeTimings slow_machine;
  slow_machine.start_check_ms = 1500;  // the children must have spoken by the check
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = start(c.body, c.codec, slow_machine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto none = start_ffmpeg_pipe(std::nullopt, "libx264", kW, kH, tmp_ / "o.mp4");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ffmpeg was not found");
  auto missing = start_ffmpeg_pipe(tmp_ / "no-ffmpeg", "libx264", kW, kH, tmp_ / "o.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ffmpeg would not start: No such file or directory");
}

TEST_F(PipeScriptTest, HealthWhileRecording) {
  // Takes about four frames, then complains and ends.
  auto p = start("/bin/head -c 1228800 >/dev/null; echo 'av_interleaved_write_frame(): Broken "
                 "pipe' >&2; exit 1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(check_pipe_health(**p), std::nullopt);
  for (int i = 0; i < 8; ++i) {
    send_frame_to_pipe(**p, picture(), now() + 100 * (i + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(health_within_seconds(**p, 20),
            "ffmpeg (libx264): av_interleaved_write_frame(): Broken pipe");
  EXPECT_TRUE((*p)->failed->load());
  auto fin = finish_ffmpeg_pipe(std::move(*p));
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(),
            "ffmpeg (libx264) ended with exit code: 1: av_interleaved_write_frame(): Broken pipe");
}

TEST_F(PipeScriptTest, FinishTexts) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"exec /bin/cat >/dev/null", nullptr},
      {"/bin/cat >/dev/null; echo '[libx264 @ 0x1] boom' >&2; exit 3",
       "ffmpeg (libx264) ended with exit code: 3: boom"},
      {"/bin/cat >/dev/null; exit 1", "ffmpeg (libx264) ended with exit code: 1"},
      {"/bin/cat >/dev/null; exec /bin/sleep 30",
       "ffmpeg (libx264) did not finish the file in a minute"},
      // It stops reading with frames queued: the writer is stuck until the deadline kills it.
      {"exec /bin/sleep 30",
       "ffmpeg (libx264) stopped taking frames and did not finish the file in a minute"},
  };
  PipeTimings quick;
  quick.start_check_ms = 200;
  quick.finish_ms = 1500;  // the minute of the real finish, shortened
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = start(c.body, "libx264", quick);
    ASSERT_TRUE(p) << p.error().message();
    for (int i = 1; i <= 3; ++i) send_frame_to_pipe(**p, picture(), now() + 40 * i);
    auto child = (*p)->child;
    auto r = finish_ffmpeg_pipe(std::move(*p), quick);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE(child->wait_for(5000)) << "the child is gone after the finish";
  }
}

// ---- the real ffmpeg ----

// The frame's number, painted as 12 bands of white (bit set) or black across the picture.
constexpr int kBits = 12;
void paint_index(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                 int value) {
  const std::uint32_t band = w / kBits;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int bit = std::min<int>(x / band, kBits - 1);
      const std::uint8_t v = ((value >> (kBits - 1 - bit)) & 1) ? 255 : 0;
      std::memset(&px[y * stride + x * 4], v, 4);
    }
}

// Reads the painted numbers back from every picture of the file (grey, one byte a pixel).
std::vector<int> painted_indices(const std::filesystem::path& mp4) {
  ChildOptions o;
  o.pipe_stdout = true;
  auto c = Child::start(Command{"ffmpeg", {"-v", "error", "-i", mp4.string(), "-f", "rawvideo",
                                           "-pix_fmt", "gray", "-"}},
                        o);
  EXPECT_TRUE(c);
  if (!c) return {};
  std::vector<int> out;
  std::vector<char> frame(kW * kH);
  for (;;) {
    std::size_t got = 0;
    while (got < frame.size()) {
      std::size_t n = (*c)->read_some(std::span<char>(frame.data() + got, frame.size() - got));
      if (n == 0) break;
      got += n;
    }
    if (got < frame.size()) break;
    int v = 0;
    const std::uint32_t band = kW / kBits;
    for (int b = 0; b < kBits; ++b) {
      auto px = static_cast<unsigned char>(frame[(kH / 2) * kW + b * band + band / 2]);
      v = (v << 1) | (px > 128 ? 1 : 0);
    }
    out.push_back(v);
  }
  (*c)->wait();
  return out;
}

TEST(PipeRecording, IrregularFeedGivesEveryConstantRateSlotWithTheRightPicture) {
  test::TempDir tmp;
  test::FakeClock clk;
  test::ScopedClock scoped(clk);
  const auto out = tmp / "feed.mp4";
  auto shared = std::make_shared<RecorderShared>(out, std::filesystem::path("/usr/bin/ffmpeg"),
                                                 Encoder{Encoder::Kind::Ffmpeg, "libx264"});
  RecordingSettings settings{kW, kH, shared};
  const std::int64_t t0 = clk.now_ms();
  auto handler = setup_recorder_encoder(settings);
  ASSERT_TRUE(handler) << handler.error().message();
  ASSERT_EQ(shared->first_frame_ms.load(), t0);
  auto channel = shared->pipe.with([](auto& p) { return p->frame_tx; });

  // 10 s of frames at 45 to 70 per second, irregularly spaced, with one 150 ms hitch. The
  // model: the handler takes a frame only when a later slot is due; the writer fills every
  // slot from the last written one up to the taken frame's slot with that frame. Slot 0 is the
  // black start frame (painted value 0); frame i is painted i + 1.
  std::vector<int> expected{0};
  std::int64_t due = 0;
  std::uint32_t seed = 12345;
  const std::uint32_t stride = kW * 4 + 64;  // rows with padding, as captures deliver them
  std::vector<std::uint8_t> px(stride * kH);
  std::atomic<bool> stop{false};
  int frames = 0;
  for (std::int64_t t = clk.now_ms() - t0; t < 700 + 10'000; ++frames) {
    seed = seed * 1103515245 + 12345;
    const std::int64_t step = frames == 300 ? 150 : 1000 / (45 + (seed >> 16) % 26);
    clk.advance(step);
    t += step;
    paint_index(px, kW, kH, stride, frames + 1);
    // The test waits for the writer so that no frame is lost to a full channel: the model
    // below is then exact.
    while (channel->queued() >= FrameChannel::kCapacity)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(on_frame_arrived(**handler, {px, kW, kH, stride, t * 1000}, stop));
    const std::int64_t slot = pipe_slot(t);
    if (slot > due) {
      while (static_cast<std::int64_t>(expected.size()) <= slot) expected.push_back(frames + 1);
      due = slot;
    }
  }
  EXPECT_GT(frames, 450);
  const std::uint64_t taken = shared->frame_count.load();
  shared->running = false;
  ASSERT_TRUE(on_frame_arrived(**handler, {px, kW, kH, stride, 0}, stop));
  EXPECT_TRUE(stop.load());
  EXPECT_TRUE(shared->finished.load());
  EXPECT_EQ(shared->first_error.get(), std::nullopt);
  EXPECT_EQ(shared->frame_count.load(), taken);

  // ffprobe counts the pictures of the file: one per slot.
  auto probe = run_process(Command{"ffprobe", {"-v", "error", "-count_frames", "-select_streams",
                                               "v:0", "-show_entries",
                                               "stream=nb_read_frames,codec_name,r_frame_rate",
                                               "-of", "csv=p=0", out.string()}});
  ASSERT_TRUE(probe && probe->ok());
  EXPECT_EQ(probe->out, "h264,30/1," + std::to_string(expected.size()) + "\n");
  EXPECT_EQ(painted_indices(out), expected);
  // The first captured frame fills the slots of the start check; the hitch is filled by the
  // frame after it.
  EXPECT_EQ(expected[1], expected[21]);
}

}  // namespace
}  // namespace brenx
