// Outline detection on painted centre frames, track stability, the fight's sight facts from
// tracks, and one window decoded by ffmpeg from a drawbox picture.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "aim/sight.hpp"
#include "aim/sight_paint.hpp"
#include "common/process.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

using test::kOrange;
using test::kPurple;
using test::kRed;
using test::kYellow;
using test::Rgb;
using Canvas = test::SightCanvas;

TEST(SightFrames, OutlinesWithHeadsInTheirColour) {
  const struct {
    Rgb colour;
    std::size_t index;
  } cases[] = {{kYellow, 0}, {kPurple, 1}, {kRed, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    Canvas f;
    // The head box covers columns 482 to 498 from row 226, the body columns 470 to 510 down to row
    // 330. Detections are relative to the frame's centre (480, 270), so the head is at x = 490 -
    // 480 = 10 and the body's left edge at 470 - 480 = -10.
    f.enemy(490, 226, c.colour);
    const auto found = detect_outlines(f.px);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(found[k].size(), k == c.index ? 1u : 0u);
    const auto& d = found[c.index].at(0);
    EXPECT_TRUE(d.head);
    EXPECT_EQ(d.hx, 10);
    EXPECT_EQ(d.hy, 226 + 8 - 270);
    EXPECT_TRUE(d.top_known);
    EXPECT_EQ(d.top_y, -44);
    EXPECT_EQ(d.x0, -10);
    EXPECT_EQ(d.y1, 330 - 270);
  }
}

TEST(SightFrames, WhiteSolidOrangeAndTheWeaponAreNotOutlines) {
  Canvas white;
  white.enemy(490, 226, Rgb{255, 255, 255});
  EXPECT_TRUE(detect_outlines(white.px)[0].empty());
  Canvas solid;
  solid.fill(400, 200, 420, 220, kYellow);  // 400 pixels in a 20 x 20 box
  EXPECT_TRUE(detect_outlines(solid.px)[0].empty());
  Canvas fire;
  fire.enemy(490, 226, kYellow);
  // This paints over the first outline, which is why the enemy is drawn again afterwards. The
  // orange reaches past the outline on each side, and the lines are only two pixels thick.
  fire.fill(460, 220, 520, 335, kOrange);
  fire.enemy(490, 226, kYellow);  // the outline within orange: every pixel has orange nearby
  EXPECT_TRUE(detect_outlines(fire.px)[0].empty());
  Canvas weapon;
  weapon.enemy(480 + 200, 300, kYellow);  // low and to the right
  EXPECT_TRUE(detect_outlines(weapon.px)[0].empty());
  // A frame one byte short gives no detections.
  EXPECT_TRUE(detect_outlines(std::vector<std::uint8_t>(kSightFrameBytes - 1, 0))[0].empty());
}

// Builds a detection from its corner and size. The head point is set even without a head, where it
// has no meaning.
Detection box(int x0, int y0, int w, int h, int n = 200, bool head = false) {
  Detection d;
  d.x0 = x0, d.y0 = y0, d.x1 = x0 + w, d.y1 = y0 + h, d.n = n;
  d.head = head;
  d.hx = x0 + w / 2, d.hy = y0 + 4;
  d.top_known = head;
  d.top_y = y0;
  return d;
}

// Puts the detections on consecutive frames, starting at first_frame.
Track track_of(std::vector<Detection> ds, std::uint32_t first_frame = 0) {
  Track t;
  for (std::size_t i = 0; i < ds.size(); ++i) t.push_back({first_frame + static_cast<std::uint32_t>(i), ds[i]});
  return t;
}

TEST(SightTracks, Stability) {
  // Three frames are too few and five are enough. Over ten frames the share of the box that is
  // coloured matters too: 100 of 600 pixels passes, 200 of 600 fails, and 200 of 1200 passes
  // again.
  EXPECT_FALSE(box_track_stable(track_of(std::vector<Detection>(3, box(0, 0, 20, 30)))));
  EXPECT_TRUE(box_track_stable(track_of(std::vector<Detection>(5, box(0, 0, 20, 30)))));
  EXPECT_TRUE(box_track_stable(track_of(std::vector<Detection>(10, box(0, 0, 20, 30, 100)))));
  EXPECT_FALSE(box_track_stable(track_of(std::vector<Detection>(10, box(0, 0, 20, 30, 200)))));
  EXPECT_TRUE(box_track_stable(track_of(std::vector<Detection>(10, box(0, 0, 20, 60, 200)))));
}

TEST(SightTracks, TheFightsSightFacts) {
  // An enemy seen at frame 10 (60 frames/s), sliding onto the crosshair by frame 40.
  std::vector<Detection> ds;
  // The box spans x0 to x0 + 30. At the first bullet, frame 25, i is 15 and x0 is 30, hence the
  // offset of 30 pixels; at frame 40 x0 reaches 0. The second bullet falls two frames after the
  // track's end and still gets a sample.
  for (int i = 0; i < 31; ++i) ds.push_back(box(60 - 2 * i, -50, 30, 80, 200, true));
  const std::vector<Track> tracks = {track_of(ds, 10)};
  const std::vector<std::int64_t> bullets = {417, 700};  // frames 25 and 42
  const auto r = read_sight(tracks, 0, 60, bullets, 2000);
  ASSERT_EQ(r.bullet_aim.size(), 2u);
  ASSERT_TRUE(r.sight);
  // Frame 10 at 60 frames per second is 166.7 ms, rounded to 167.
  EXPECT_EQ(r.sight->enemy_seen_ms, 167);
  EXPECT_EQ(r.sight->reaction_ms, 417 - 167);
  EXPECT_EQ(r.sight->on_target_ms, 667);  // frame 40: x0 = 0
  EXPECT_EQ(r.sight->first_bullet_offset_px, 30);
  EXPECT_TRUE(r.sight->shot_before_on_target);
  EXPECT_EQ(r.sight->confidence, "high");
  // The head point at first sight: x0 = 60 plus half the width of 30.
  EXPECT_EQ(r.sight->offset_at_seen.dx, 75);
  EXPECT_FALSE(r.bullet_aim[0].inside);
  EXPECT_TRUE(r.bullet_aim[1].inside);
  EXPECT_EQ(r.sight->track_step_ms, 33);

  // Already visible on the window's first frames: no reaction time.
  const auto early = read_sight(std::vector<Track>{track_of(ds, 0)}, 0, 60, bullets, 2000);
  ASSERT_TRUE(early.sight);
  EXPECT_FALSE(early.sight->reaction_ms);
  // Nothing within 150 pixels of the crosshair: no sample, no sight.
  std::vector<Detection> far(20, box(300, 200, 30, 80));
  EXPECT_TRUE(read_sight(std::vector<Track>{track_of(far)}, 0, 60, bullets, 2000).bullet_aim.empty());
}

TEST(SightTracks, LongTracksAreThinnedTo240) {
  std::vector<Detection> ds(300, box(-10, -40, 30, 80, 200, true));
  std::vector<std::int64_t> bullets;
  // Twenty bullets, on frames 100 to 290, while the box covers the crosshair throughout.
  for (int i = 100; i < 300; i += 10) bullets.push_back(i * 1000 / 30);
  const auto r = read_sight(std::vector<Track>{track_of(ds)}, 0, 30, bullets, 20'000);
  ASSERT_TRUE(r.sight);
  EXPECT_EQ(r.sight->track.size(), 240u);
  EXPECT_EQ(r.sight->track_step_ms, 42);  // ceil(300 x 33 / 240)
  EXPECT_EQ(r.sight->path.size(), 40u);
}

TEST(SightTracks, DrawboxWindowThroughFfmpeg) {
  brenx::test::TempDir dir;
  const auto clip = dir / "sight.mp4";
  // A 1920 x 1080 picture whose centre holds a yellow enemy.
  const std::string boxes =
      "drawbox=x=964:y=452:w=32:h=44:color=0xFFFF00:t=4,"
      "drawbox=x=940:y=500:w=80:h=160:color=0xFFFF00:t=4";
  // Full chroma resolution (yuv444p) and a low crf keep the thin coloured lines close to their
  // painted colour, which the detector goes by.
  Command cmd{"ffmpeg",
              {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x282828:s=1920x1080:r=20:d=1",
               "-vf", boxes, "-c:v", "libx264", "-preset", "ultrafast", "-crf", "4", "-pix_fmt",
               "yuv444p", clip.string()}};
  auto made = run_process(cmd);
  ASSERT_TRUE(made && made->ok());
  auto window = read_sight_frames(0, 1000, clip, 1.0, 1920, 1080, 20, {}, 0);
  ASSERT_TRUE(window) << window.error().full();
  ASSERT_GE(window->at(0).size(), 19u);
  const auto& frame = window->at(0)[5];
  ASSERT_EQ(frame.size(), 1u);
  EXPECT_TRUE(frame[0].head);
  // The head box is 32 wide from x = 964, so its middle is 980, 20 right of the picture's centre
  // at 960. The tolerance allows for coding losses.
  EXPECT_NEAR(frame[0].hx, 20, 2);
  EXPECT_TRUE(window->at(1)[5].empty());
}

}  // namespace
}  // namespace brenx::aim
