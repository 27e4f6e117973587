// One window decoded by ffmpeg into raw frames: whole frames in order while the caller is slow
// (the frames are read ahead meanwhile), and a partial last frame dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "aim/window_decode.hpp"
#include "common/process.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

TEST(WindowDecode, WholeFramesInOrderWhileTheCallerIsSlow) {
  test::TempDir dir;
  // 30 frames of 16 x 16 gray, frame n at level 8 n, stored without loss.
  const auto clip = dir / "levels.mkv";
  Command make{"ffmpeg",
               {"-v", "error", "-y", "-f", "lavfi", "-i",
                "color=c=black:s=16x16:r=30:d=1,format=gray,geq=lum='8*N'", "-c:v", "ffv1",
                clip.string()}};
  auto made = run_process(make);
  ASSERT_TRUE(made && made->ok()) << (made ? made->err_tail : made.error().message());
  const auto ffmpeg = find_on_path("ffmpeg").value();

  std::vector<int> levels;
  WindowDecode w{0, 1000, "format=gray", "", 256, false};
  auto done = decode_window(
      ffmpeg, clip, w, [&] { levels.clear(); },
      [&](std::span<const std::uint8_t> f) {
        ASSERT_EQ(f.size(), 256u);
        for (const auto b : f) ASSERT_EQ(b, f[0]);
        levels.push_back(f[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      },
      {}, 0);
  ASSERT_TRUE(done) << done.error().full();
  std::vector<int> expected;
  for (int n = 0; n < 30; ++n) expected.push_back(8 * n);
  EXPECT_EQ(levels, expected);

  // Pieces of seven frames: four whole ones, and two frames' worth at the end that are dropped.
  std::size_t pieces = 0;
  w.frame_bytes = 7 * 256;
  done = decode_window(
      ffmpeg, clip, w, [&] { pieces = 0; }, [&](std::span<const std::uint8_t>) { ++pieces; }, {}, 0);
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(pieces, 4u);
}

}  // namespace
}  // namespace brenx::aim
