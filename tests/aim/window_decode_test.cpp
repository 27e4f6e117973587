// Stretches of a recording decoded in process give what the ffmpeg program gives for the same
// command line, byte for byte: asked alone or together in one decode, with one decoder thread or
// two, starting between key frames, at a rate above the clip's (repeated frames), and running
// past the clip's end.
#include "aim/window_decode.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <fmt/format.h>

#include "common/process.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

std::vector<std::uint8_t> program_output(const std::filesystem::path& clip, const WindowDecode& w) {
  Command cmd{"ffmpeg",
              {"-v", "error", "-nostdin", "-threads", "2", "-ss", fmt::format("{}", static_cast<double>(w.from_ms) / 1000.0),
               "-t", fmt::format("{}", static_cast<double>(w.to_ms - w.from_ms) / 1000.0), "-i", clip.string(), "-an",
               "-sn", "-vf", fmt::format("fps={},{}", w.rate, w.chain), "-pix_fmt", w.pix_fmt, "-f", "rawvideo", "-"}};
  auto run = run_process(cmd);
  EXPECT_TRUE(run && run->ok()) << (run ? run->err_tail : run.error().message());
  if (!run) return {};
  return std::vector<std::uint8_t>(run->out.begin(), run->out.end());
}

TEST(WindowDecode, StretchesAreTheProgramsFramesAloneAndTogether) {
  test::TempDir dir;
  // 4 s at 30 frames/s with B-frames and a key frame every second, so that stretches start
  // between key frames.
  const auto clip = dir / "clip.mp4";
  auto made = run_process(Command{
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=4", "-c:v", "libx264", "-preset",
                 "veryfast", "-g", "30", "-pix_fmt", "yuv420p", clip.string()}});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err_tail : made.error().message());

  const std::vector<WindowDecode> windows = {
      // The centre at a rate below the clip's, as rgb24.
      {1234, 2500, "20", "crop=320:180:160:90,scale=320:180:flags=bilinear", "rgb24", 320 * 180 * 3},
      // The whole picture scaled down at a rate above the clip's, as gray.
      {1000, 2000, "60", "scale=160:90:flags=area,format=gray", "gray", 160 * 90},
      // From the start, and past the end.
      {0, 700, "30", "scale=160:90:flags=area,format=gray", "gray", 160 * 90},
      {3500, 5000, "60", "crop=320:180:160:90,scale=320:180:flags=bilinear", "rgb24", 320 * 180 * 3},
  };
  std::vector<std::vector<std::uint8_t>> want;
  for (const auto& w : windows) want.push_back(program_output(clip, w));

  std::vector<std::vector<std::uint8_t>> together(windows.size());
  std::vector<WindowAsk> asks;
  for (std::size_t i = 0; i < windows.size(); ++i)
    asks.push_back({windows[i], [&together, i](std::span<const std::uint8_t> f) {
                      together[i].insert(together[i].end(), f.begin(), f.end());
                    }});
  auto counts = decode_windows(clip, asks, {}, 0);
  ASSERT_TRUE(counts) << counts.error().full();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(want[i].empty());
    EXPECT_EQ((*counts)[i] * windows[i].frame_bytes, want[i].size());
    EXPECT_TRUE(together[i] == want[i]);
    // Alone, with the program's two decoder threads and with one (windows read side by side).
    for (const int threads : {2, 1}) {
      SCOPED_TRACE(threads);
      std::vector<std::uint8_t> alone;
      auto one = decode_window(
          clip, {windows[i], [&](std::span<const std::uint8_t> f) { alone.insert(alone.end(), f.begin(), f.end()); }},
          {}, 0, threads);
      ASSERT_TRUE(one) << one.error().full();
      EXPECT_TRUE(alone == want[i]);
    }
  }

  // Asked every ten frames whether to go on: no stops the decode as a match starting does.
  int asked = 0;
  auto stopped = decode_window(clip, {windows[1], [](std::span<const std::uint8_t>) {}}, [&] { return ++asked < 2; }, 10);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  EXPECT_EQ(asked, 2);
  // Nothing to read: the stage's message.
  auto missing = decode_window(dir / "missing.mp4", {windows[0], [](std::span<const std::uint8_t>) {}}, {}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no output from ffmpeg");
}

// Decodes side by side get two frame threads each only while the cores this thread may run on
// give every one of them two.
TEST(WindowDecode, DecoderThreadsFitTheCoresAllowed) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 4; ++c)
    if (CPU_ISSET(c, &before)) cores.push_back(c);
  struct Case {
    std::size_t cores, side_by_side;
    int threads;
  };
  for (const Case k : {Case{1, 1, 1}, Case{2, 1, 2}, Case{2, 2, 1}, Case{2, 3, 1}, Case{4, 2, 2}, Case{4, 3, 1}}) {
    if (k.cores > cores.size()) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < k.cores; ++i) CPU_SET(cores[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(window_decode_threads(k.side_by_side), k.threads) << k.cores << " cores, " << k.side_by_side << " side by side";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace brenx::aim
