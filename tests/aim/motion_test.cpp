// Block matching on shifted noise, duplicates, and the turn reading of panned recordings made by
// ffmpeg from a still noise picture.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "aim/motion.hpp"
#include "common/process.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

namespace fs = std::filesystem;

// Smooth noise (blurred random dots), wide enough to be shifted.
std::vector<std::uint8_t> texture(std::uint32_t w, std::uint32_t h, unsigned seed = 3) {
  // A fixed seed gives the same picture on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<int> raw(std::size_t{w} * h);
  for (auto& v : raw) v = d(rng);
  std::vector<std::uint8_t> out(raw.size());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The mean is taken over the neighbours that exist: 9 inside, 6 along an edge, 4 in a
      // corner. Dividing by a fixed 9 would darken the border.
      int sum = 0, n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // Signed, so that row 0 minus one gives -1 and is skipped, where an unsigned value would
          // wrap round.
          const long yy = static_cast<long>(y) + dy, xx = static_cast<long>(x) + dx;
          if (yy < 0 || xx < 0 || yy >= h || xx >= w) continue;
          sum += raw[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)];
          ++n;
        }
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(sum / n);
    }
  return out;
}

// A motion frame cut from the texture at column `at`.
std::vector<std::uint8_t> view(const std::vector<std::uint8_t>& tex, std::uint32_t tex_w, int at) {
  // The start column must not be negative, and together with kMotionWidth must not pass tex_w, or
  // pixels would come from the next row or from beyond the texture.
  std::vector<std::uint8_t> f(kMotionFrameBytes);
  for (std::uint32_t y = 0; y < kMotionHeight; ++y)
    for (std::uint32_t x = 0; x < kMotionWidth; ++x)
      f[std::size_t{y} * kMotionWidth + x] = tex[std::size_t{y} * tex_w + x + static_cast<std::uint32_t>(at)];
  return f;
}

TEST(MotionReader, BlockMatchingOnShiftedNoise) {
  const auto tex = texture(540, kMotionHeight);
  const auto a = view(tex, 540, 20);
  // The view's start goes from column 20 to 23, so the picture slides three pixels left while dx
  // is expected as +3: the sign follows the view, not the picture.
  const auto moved = read_motion(a, view(tex, 540, 23), MotionRegion{});
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->dx, 3, 0.15);
  EXPECT_NEAR(moved->dy, 0, 0.15);
  // At the search's edge there is no clear horizontal answer.
  EXPECT_FALSE(read_motion(a, view(tex, 540, 28), MotionRegion{}));
  // A flat picture has nothing to match.
  const std::vector<std::uint8_t> gray(kMotionFrameBytes, 128);
  EXPECT_FALSE(read_motion(gray, gray, MotionRegion{}));
  // Texture in only five blocks of the region: fewer than the six it needs.
  auto five = gray, five_moved = gray;
  // Rows 60 to 75 and columns 96 to 175 make one row of five 16 by 16 blocks. The moved copy takes
  // its pixels one column further right, a clear shift of one pixel, so the match itself is not in
  // doubt.
  for (std::uint32_t y = 60; y < 76; ++y)
    for (std::uint32_t x = 96; x < 96 + 5 * 16; ++x) {
      five[y * kMotionWidth + x] = a[y * kMotionWidth + x];
      five_moved[y * kMotionWidth + x] = a[y * kMotionWidth + x + 1];
    }
  EXPECT_FALSE(read_motion(five, five_moved, MotionRegion{}));
  // The same pair passes once five blocks are enough, which shows that the block count was the
  // reason for the refusal.
  MotionRegion five_enough;
  five_enough.min_blocks = 5;
  EXPECT_TRUE(read_motion(five, five_moved, five_enough));
}

TEST(MotionReader, DuplicatesShareTheNextMotionAndMedians) {
  const auto tex = texture(540, kMotionHeight);
  // Four frames give three steps. The first two show no change and the third moves by 3 pixels, so
  // the 3 are spread over all three steps, 1.0 for each.
  MotionWindow w(1200);
  w.add(view(tex, 540, 10));
  w.add(view(tex, 540, 10));
  w.add(view(tex, 540, 10));
  w.add(view(tex, 540, 13));
  const auto turn = w.finish();
  EXPECT_EQ(turn.from_ms, 1200);
  ASSERT_EQ(turn.dx.size(), 3u);
  for (const auto& v : turn.dx) {
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, 1.0, 0.06);
  }
  // An even count takes the mean of the middle two: sorted 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
  std::vector<float> even = {4, 1, 3, 2};
  EXPECT_EQ(median(even), 2.5f);
  std::vector<float> odd = {3, 1, 2};
  EXPECT_EQ(median(odd), 2.0f);
}

// A recording of a still noise picture panned by `px` pixels a frame at `fps`.
fs::path panned(const fs::path& dir, int fps, int px, double seconds) {
  const auto pgm = dir / "noise.pgm";
  // The extra 1200 columns are room for the pan: 60 frames of 8 pixels use 480 of them.
  const auto tex = texture(1920 + 1200, 1080, 11);
  std::ofstream f(pgm, std::ios::binary);
  // The width and height here must match the texture's, as the pixels follow as bare bytes.
  f << "P5\n3120 1080\n255\n";
  f.write(reinterpret_cast<const char*>(tex.data()), static_cast<std::streamsize>(tex.size()));
  // Closing flushes the picture to disk before ffmpeg opens it.
  f.close();
  const auto out = dir / fmt::format("pan-{}-{}.mp4", fps, px);
  Command cmd{"ffmpeg",
              {"-v", "error", "-y", "-loop", "1", "-framerate", std::to_string(fps), "-i",
               pgm.string(), "-vf", fmt::format("crop=1920:1080:x='n*{}':y=0", px), "-t",
               fmt::format("{}", seconds), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8",
               "-pix_fmt", "yuv420p", out.string()}};
  auto run = run_process(cmd);
  // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(run && run->ok()) << (run ? run->err_tail : run.error().message());
  return out;
}

TEST(MotionReader, PannedRecordingsReadTwoPixelsAFrame) {
  test::TempDir dir;
  // Both pans cover 480 source pixels a second (60 * 8 and 30 * 16). Both must also give at least
  // 55 steps for the second, so the slower clip's 16 pixels a frame are shared between two steps
  // and both read as 2.
  for (const auto& [fps, px] : {std::pair{60, 8}, std::pair{30, 16}}) {
    SCOPED_TRACE(fps);
    const auto clip = panned(dir.path(), fps, px, 1.0);
    auto turn = read_motion_frames(0, 1000, clip, {}, 0);
    ASSERT_TRUE(turn) << turn.error().full();
    EXPECT_GE(turn->dx.size(), 55u);
    // The direction is not checked, and up to one step in ten may be empty or off.
    std::size_t near = 0;
    for (const auto& v : turn->dx)
      if (v && std::abs(std::abs(*v) - 2.0f) <= 0.05f) ++near;
    EXPECT_GE(near, turn->dx.size() * 9 / 10);
  }
  // Set by the callback, to show that the stop came from its answer of false and not from another
  // error.
  bool asked = false;
  auto stopped = read_motion_frames(0, 1000, panned(dir.path(), 60, 8, 1.0),
                                    [&] { asked = true; return false; }, 10);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(asked);
  EXPECT_EQ(stopped.error().message(), "stopped: a match started");
  EXPECT_EQ(read_motion_frames(0, 1000, dir / "missing.mp4", {}, 0).error().message(),
            "no output from ffmpeg");
}

}  // namespace
}  // namespace brenx::aim
