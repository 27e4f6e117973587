/*
 * Checks the exact text that the edit builders write for ffmpeg, without running it. Each test
 * makes a few pieces, effects or captions, passes them to one builder, and compares whole filter
 * chains or telling parts of them. Builders that need commands over time also append script files
 * to a list the caller owns, and the length of that list numbers the file names, so tests clear it
 * where a name or index matters. The last test compares the shared builder cases with golden
 * files, which catches changes the small checks miss.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "edit/camera.hpp"
#include "edit/captions.hpp"
#include "edit/edit_kit.hpp"
#include "edit/effects.hpp"
#include "edit/filter_text.hpp"
#include "edit/looks.hpp"
#include "edit/segments.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::effect;
using test::piece;

TEST(FilterText, NumbersQuotingAndScripts) {
  // Numbers keep at most four decimals and lose trailing zeros. A tiny negative such as -0.00004
  // comes out as "0", without a stray minus sign.
  const std::pair<double, const char*> nums[] = {{0.5, "0.5"}, {1, "1"},         {0.33333, "0.3333"},
                                                 {-0.00004, "0"}, {30, "30"},    {2, "2"},
                                                 {12.34567, "12.3457"}, {-1.5, "-1.5"}};
  for (const auto& [x, text] : nums) EXPECT_EQ(fmt_num(x), text) << x;
  // A bare comma would end the filter in an ffmpeg graph, so commas are escaped inside the quotes
  // as well.
  EXPECT_EQ(quote_expr("between(t,1,2)+between(t,3,4.5)"),
            "'between(t\\,1\\,2)+between(t\\,3\\,4.5)'");
  EXPECT_EQ(effect_ease_seconds("smoothzoom"), 0.2);
  EXPECT_EQ(effect_ease_seconds("flash"), 0.07);
  EXPECT_EQ(effect_ease_seconds("whip"), 0.09);
  std::vector<ScriptFile> scripts;
  // The number is the list's length before the push, shared by all prefixes: the first whip script
  // is whip-1 because a tempo script is already there.
  EXPECT_EQ(push_script_file(scripts, "tempo", "a"), "tempo-0.txt");
  EXPECT_EQ(push_script_file(scripts, "whip", "b"), "whip-1.txt");
  EXPECT_EQ(scripts[1].text, "b");
}

TEST(SegmentFilters, ConstantPieces) {
  std::vector<ScriptFile> scripts;
  // One piece at 60 frames per second as input 0. The script list is shared by the calls, so the
  // check for emptiness further down covers them all.
  auto one = [&](Segment s, bool sound = true) {
    return segment_filters(0, std::vector<Segment>{s}, 60, sound, "", scripts);
  };
  auto chains = one(piece(1, 3));
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0],
            "[0:v]trim=start=1.000:end=3.000,setpts=(PTS-STARTPTS)/1.0000,fps=60.000,"
            "settb=AVTB[v0]");
  EXPECT_EQ(chains[1], "[0:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS[a0]");
  // atempo takes no factor below 0.5, so quarter speed is split into two stages, 0.5 x 0.5 = 0.25,
  // while 0.5 and 2 need one stage each.
  EXPECT_TRUE(one(piece(1, 3, 0.5))[1].ends_with(",atempo=0.5000[a0]"));
  EXPECT_TRUE(one(piece(1, 3, 0.25))[1].ends_with(",atempo=0.5,atempo=0.5000[a0]"));
  EXPECT_TRUE(one(piece(1, 3, 2))[1].ends_with(",atempo=2.0000[a0]"));

  // At double speed three neighbouring frames are summed and scaled by a third, which is their
  // mean. At 1.5 the mixing is dropped.
  Segment blend = piece(1, 3, 2);
  blend.smooth = "blend";
  EXPECT_EQ(one(blend)[0],
            "[0:v]trim=start=1.000:end=3.000,setpts=(PTS-STARTPTS)/2.0000,"
            "tmix=frames=3:weights='1 1 1':scale=0.3333,"
            "framerate=fps=60.000:interp_start=0:interp_end=255:scene=100,settb=AVTB[v0]");
  blend.speed = 1.5;
  EXPECT_EQ(one(blend)[0].find("tmix"), std::string::npos);

  Segment frozen = piece(1, 3, 0.5);
  // The freeze is given in source time but cut in output time: (2 - 1) / 0.5 = 2 s into the slowed
  // piece. The held 0.3 s becomes cloned frames for the picture and a delay of 300 ms for the
  // sound.
  frozen.freeze = Freeze{2, 0.3};
  EXPECT_EQ(one(frozen, false).size(), 5u);
  auto with_freeze = segment_filters(0, std::vector<Segment>{frozen}, 30, true, "", scripts);
  ASSERT_EQ(with_freeze.size(), 10u);
  EXPECT_EQ(with_freeze[1], "[f0a]trim=end=2.0000,setpts=PTS-STARTPTS[f0c]");
  EXPECT_EQ(with_freeze[2],
            "[f0b]trim=start=2.0000,setpts=PTS-STARTPTS,tpad=start_mode=clone:"
            "start_duration=0.3000[f0d]");
  EXPECT_EQ(with_freeze[6], "[g0y]atrim=start=2.0000,asetpts=PTS-STARTPTS,adelay=300:all=1[g0w]");
  EXPECT_TRUE(with_freeze[8].ends_with("[z0]"));
  EXPECT_TRUE(with_freeze[9].ends_with("[y0]"));
  // Constant speeds fit in the filter arguments, so none of these pieces may leave a script
  // behind.
  EXPECT_TRUE(scripts.empty());

  // The cut moves onto the frame grid: 0.51 s at 24 frames per second is frame 12.24, so it lands
  // on frame 12, at 0.5 s.
  auto snapped = freeze_video_filters("in", "out", "f", 0.51, 0.2, 24);
  EXPECT_EQ(snapped[1], "[fa]trim=end=0.5000,setpts=PTS-STARTPTS[fc]");
}

TEST(SegmentFilters, RampedPiecesAddTempoScripts) {
  Segment ramped = piece(0, 2);
  ramped.ramp = {{0, 0.5}, {1, 2}};
  std::vector<ScriptFile> scripts;
  // A changing speed goes into the setpts expression for the picture, but the sound needs timed
  // atempo commands. The two pieces are identical, so only their index separates them: each has
  // its own script and its own atempo instance name, which keeps one piece's commands from
  // reaching the other's filter.
  auto chains =
      segment_filters(0, std::vector<Segment>{ramped, ramped}, 30, true, "", scripts);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].name, "tempo-0.txt");
  EXPECT_EQ(scripts[1].name, "tempo-1.txt");
  EXPECT_NE(chains[1].find("asendcmd=f=tempo-0.txt,atempo@r0_0a="), std::string::npos);
  EXPECT_NE(chains[3].find("asendcmd=f=tempo-1.txt,atempo@r0_1a="), std::string::npos);
  EXPECT_TRUE(chains[0].starts_with("[0:v]trim=start=0.000:end=2.000,setpts=PTS-STARTPTS,setpts='"));
  EXPECT_TRUE(chains[0].ends_with(",fps=30.000,settb=AVTB[v0]"));

  std::vector<ScriptFile> silent;
  // Without sound there is no tempo to steer, so no script may be added; the returned chains are
  // not needed for that.
  segment_filters(0, std::vector<Segment>{ramped}, 30, false, "", silent);
  EXPECT_TRUE(silent.empty());
}

TEST(Looks, OutputSizeCropAndLooks) {
  struct Case {
    const char* aspect;
    std::uint32_t w, h, ow, oh;
  };
  // With "original" a short side over 1080 is scaled down to 1080 and the other side is rounded to
  // an even number: 100000 x 1080 / 1081 = 99907.49 gives 99908. A clip that already fits keeps
  // its size, odd sides included, as 1919 x 1079 shows.
  const Case cases[] = {{"9:16", 1280, 720, 1080, 1920},     {"original", 1280, 720, 1280, 720},
                        {"original", 2560, 1440, 1920, 1080}, {"original", 3440, 1440, 2580, 1080},
                        {"original", 1440, 2560, 1080, 1920}, {"original", 1920, 1080, 1920, 1080},
                        {"original", 1081, 1081, 1080, 1080}, {"original", 1919, 1079, 1919, 1079},
                        {"original", 100000, 1081, 99908, 1080}};
  for (const auto& c : cases) {
    auto [w, h] = output_size(c.aspect, c.w, c.h);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
  }
  // Halving, truncating and doubling keeps the crop width even: 720 rows give 405, cut to 404. The
  // 0.5 then places it midway in the spare width, at x = 438 for a 1280 wide clip.
  EXPECT_EQ(crop_width_filter(9, 16, 0.5, 1080, 1920),
            "crop=w=trunc(ih*9/16/2)*2:h=ih:x=(iw-trunc(ih*9/16/2)*2)*0.5000:y=0,"
            "scale=1080:1920:flags=lanczos,unsharp=5:5:0.5:5:5:0.0");
  // Names are matched with their case, and an unknown look gives no filter instead of an error.
  EXPECT_EQ(look_filter("Vivid"), std::nullopt);
  EXPECT_EQ(look_filter("none"), std::nullopt);
  EXPECT_EQ(look_filter("crush"), extra_look_filter("crush"));
  EXPECT_EQ(extra_look_filter("vivid"), std::nullopt);
}

TEST(EffectFilters, WindowsAndGrid) {
  // No windows must read as off, hence "0". Several are added up, and since any nonzero sum
  // switches a filter on, overlapping windows do no harm.
  EXPECT_EQ(enable_expr({}), "0");
  std::vector<Window> w = {{1, 2}, {3, 4.5}};
  EXPECT_EQ(enable_expr(w), "between(t,1,2)+between(t,3,4.5)");
  // Windows are sorted first, then joined when the gap is within the tolerance: 2.0000005 - 2 is
  // under 1e-6, so the last one extends {1, 2} to 2.5.
  auto merged = merge_windows({{3, 4}, {1, 2}, {2.0000005, 2.5}}, 1e-6);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (Window{1, 2.5}));
  EXPECT_EQ(merged[1], (Window{3, 4}));
  // Only whole frames inside the range count: frames 2, 3 and 4 of 30 per second. Frame 1 at
  // 0.0333 is too early and frame 5 at 0.1667 too late.
  auto grid = grid_times(30, 0.05, 0.15);
  ASSERT_EQ(grid.size(), 3u);
  EXPECT_EQ(fmt_num(grid[0]), "0.0667");
  EXPECT_EQ(fmt_num(grid[1]), "0.1");
  EXPECT_EQ(fmt_num(grid[2]), "0.1333");
}

TEST(EffectFilters, SpecialCases) {
  std::vector<ScriptFile> scripts;
  // With nothing to do no chain is written, so the label vout does not exist and the caller has to
  // go on from vp.
  EXPECT_TRUE(effect_filters("vp", "vout", {}, {}, 30, 1920, 1080, scripts).empty());

  auto zoom = effect_filters("vp", "vout", std::vector<Fx>{effect("zoom", 1, 2)}, {}, 30, 1920,
                             1080, scripts);
  ASSERT_EQ(zoom.size(), 2u);
  // The effects hand over in gbrp, and a last chain turns the picture back to yuv420p.
  EXPECT_TRUE(zoom[0].starts_with("[vp]perspective="));
  EXPECT_TRUE(zoom[0].ends_with(",format=gbrp[fxs]"));
  EXPECT_EQ(zoom[1], "[fxs]format=yuv420p[vout]");

  // Two sharpen effects share one filter with a single strength, and their windows come out in
  // time order although the later one is given first.
  auto sharpen = effect_filters(
      "vp", "vout", std::vector<Fx>{effect("sharpen", 3, 4, 0.2), effect("sharpen", 1, 2, 0.5)},
      {}, 30, 1920, 1080, scripts);
  EXPECT_EQ(sharpen[0],
            "[vp]unsharp=5:5:1.3:enable='between(t\\,1\\,2)+between(t\\,3\\,4)',format=gbrp[fxs]");

  auto flash = effect_filters("vp", "vout", std::vector<Fx>{effect("flash", 1, 1.02, 1)}, {}, 30,
                              1920, 1080, scripts);
  // The decay is spread over at least 0.05 s although the flash lasts 0.02 s. It starts at 0.9 and
  // is still 0.9 x 0.6 squared = 0.324 when the window shuts at 1.02.
  EXPECT_EQ(flash[0],
            "[vp]eq@flash=eval=frame:brightness='min(1\\,0.9*pow(1-(t-1)/0.05\\,2)*"
            "between(t\\,1\\,1.02))',format=gbrp[fxs]");

  // Overlapping rgb effects keep the larger shift per frame; shifts beyond 255 are written 255.
  scripts.clear();
  effect_filters("vp", "vout",
                 std::vector<Fx>{effect("rgb", 0, 0.05, 0), effect("rgb", 0, 0.04, 1)}, {}, 30,
                 1920, 1080, scripts);
  ASSERT_EQ(scripts.size(), 1u);
  // The row at 0.0667, the first frame after both effects, sets the shift to 0. A command's value
  // stays until the next one, so without that row the last shift would remain.
  EXPECT_EQ(scripts[0].text,
            "0.0000 rgbashift@ca rh -31, rgbashift@ca bh 31;\n"
            "0.0333 rgbashift@ca rh -27, rgbashift@ca bh 27;\n"
            "0.0667 rgbashift@ca rh 0, rgbashift@ca bh 0;\n");
  scripts.clear();
  effect_filters("vp", "vout", std::vector<Fx>{effect("rgb", 0, 0.01, 1)}, {}, 30, 40000, 1080,
                 scripts);
  EXPECT_EQ(scripts[0].text,
            "0.0000 rgbashift@ca rh -255, rgbashift@ca bh 255;\n"
            "0.0333 rgbashift@ca rh 0, rgbashift@ca bh 0;\n");

  // The whip blur never asks dblur for a radius under 1, which it refuses.
  scripts.clear();
  auto whip = effect_filters("vp", "vout", {}, std::vector<TransitionMark>{{"whip", 1}}, 30, 100,
                             56, scripts);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].name, "whip-0.txt");
  // Around the join at 1 s the ease of 0.09 s reaches frames 28 to 32, 0.9333 to 1.0667, with the
  // widest blur on the join. The frame is only 100 wide so that the outer radii fall to the lower
  // limit.
  EXPECT_EQ(scripts[0].text,
            "0.9333 dblur@whip radius 1.00;\n"
            "0.9667 dblur@whip radius 2.30;\n"
            "1.0000 dblur@whip radius 3.65;\n"
            "1.0333 dblur@whip radius 2.30;\n"
            "1.0667 dblur@whip radius 1.00;\n"
            "1.1067 dblur@whip radius 1.00;\n");
  EXPECT_NE(whip.back().find("sendcmd=f=whip-0.txt,dblur@whip=angle=0:radius=1:enable="),
            std::string::npos);
}

TEST(CameraFilter, Terms) {
  auto camera = [](std::vector<Fx> fx, std::vector<TransitionMark> marks = {}) {
    return marker_camera_filter({fx, marks, 30, 1920, 1080});
  };
  // Effects that change colour or light but do not move the view must not cost a perspective pass.
  EXPECT_FALSE(camera({effect("rgb", 0, 1), effect("glow", 0, 1)}).has_value());
  auto zoom = camera({effect("zoom", 1, 3)});
  ASSERT_TRUE(zoom.has_value());
  // The stored values build on each other, so their order matters: 0 is the time, 1 the zoom, 2
  // and 3 the view's centre, 4 its angle. Halfway, at 2 s, the eased zoom is 1 + 0.4 x 0.5 = 1.2,
  // and the centre's x is held between 800 and 1120 of 1920 so that the view stays inside the
  // frame.
  const std::string zoom_prefix =
      "st(0\\,on/30);st(1\\,max(1\\,1+0.4*(3*pow((ld(0)-1)/2\\,2)-2*pow((ld(0)-1)/2\\,3))*"
      "between(ld(0)\\,1\\,3)));st(2\\,max(W/2/ld(1)\\,min(W-W/2/ld(1)\\,W/2+0)));"
      "st(3\\,max(H/2/ld(1)\\,min(H-H/2/ld(1)\\,H/2+0)));st(4\\,0);";
  EXPECT_TRUE(zoom->starts_with("perspective=interpolation=linear:eval=frame:x0='" + zoom_prefix +
                                "ld(2)+(-1*W/2*cos(ld(4))-(-1)*H/2*sin(ld(4)))/ld(1)':y0='"))
      << *zoom;

  // A y of 0.5 is the middle of the frame, so the vertical shift is written as 0 while the zoom
  // starts at 0.48 and dies away over the window.
  auto punch = camera({effect("punch", 1, 2, 0.5, 0.5005)});
  EXPECT_NE(punch->find("+0.48*pow(1-(ld(0)-1)/1"), std::string::npos);
  EXPECT_NE(punch->find("H/2+0*pow(1-(ld(0)-1)/1"), std::string::npos);

  auto whip = camera({}, {{"whip", 2}});
  // The view speeds up to 864 pixels, 0.45 of the width, in the 0.09 s before the join, then comes
  // in from the opposite side and slows to rest. Halfway through the first part, at 1.955 s, the
  // shift is 864 x 0.25 = 216.
  EXPECT_NE(whip->find("W/2+864*pow((ld(0)-1.91)/0.09\\,2)*between(ld(0)\\,1.91\\,2)+-864*"
                       "pow(1-(ld(0)-2)/0.09\\,2)*between(ld(0)\\,2\\,2.09)"),
            std::string::npos);
  auto smooth = camera({}, {{"smoothzoom", 2}});
  // The second half starts just after the join: gt leaves the frame at exactly 2 s out of this
  // term, where between would include it.
  EXPECT_NE(smooth->find("*gt(ld(0)\\,2)*lte(ld(0)\\,2.2)"), std::string::npos);
}

TEST(CaptionFilters, DrawtextAndLayers) {
  TextOverlay t;
  // This text must not show up in the filter, which reads the caption from the file named in the
  // call.
  t.text = "ignored";
  t.x = 0.5;
  t.y = 0.12;
  EXPECT_EQ(caption_drawtext(t, "font.ttf", "display.ttf", "text-0.txt", 76),
            "drawtext=fontfile='font.ttf':textfile='text-0.txt':expansion=none:fontsize=76:"
            "fontcolor=white:borderw=6:bordercolor=black:x=(w-text_w)*0.5000:"
            "y=(h-text_h)*0.1200");
  // The lyric style takes the second font and a soft shadow in place of the border; the position
  // sums stay the same.
  t.style = "lyric";
  EXPECT_EQ(caption_drawtext(t, "font.ttf", "display.ttf", "text-3.txt", 45),
            "drawtext=fontfile='display.ttf':textfile='text-3.txt':expansion=none:fontsize=45:"
            "fontcolor=white:shadowcolor=black@0.55:shadowx=2:shadowy=2:x=(w-text_w)*0.5000:"
            "y=(h-text_h)*0.1200");

  auto layer = [](std::string anim, double start, double end, std::uint32_t w = 1080,
                  std::uint32_t h = 1920) {
    return text_anim_filters({"DRAW", std::move(anim), start, end, 540, 200}, w, h, 30, "tx0");
  };
  // A caption of no length is treated as 0.1 s long, with a third of it for each fade: in from 0,
  // out from 0.0667. This keeps the fade lengths above zero.
  auto pop = layer("pop", 0, 0);
  EXPECT_NE(pop.chain.find(",fade=t=in:st=0:d=0.0333:alpha=1,fade=t=out:st=0.0667:d=0.0333:alpha=1,"),
            std::string::npos);
  // At t = 0 the scale is 1.35, so the left corner sits at 540 - 540 / 1.35 = 140. The swing then
  // decays until the scale is 1 and the corner is at 0.
  EXPECT_NE(pop.chain.find(":x0='st(0\\,on/30);st(1\\,1+0.35*exp(-ld(0)*9)*cos(ld(0)*28));"
                           "st(2\\,0);st(3\\,0);540+(0-540)/ld(1)-ld(2)':"),
            std::string::npos);
  // Fade times count from the layer's own start: the 2 s caption fades out from 2 - 0.08 = 1.92,
  // not from 2.92.
  EXPECT_NE(layer("pop", 1, 3).chain.find("fade=t=in:st=0:d=0.05:alpha=1,fade=t=out:st=1.92:d=0.08"),
            std::string::npos);
  EXPECT_NE(layer("fade", 0, 0.6).chain.find("fade=t=in:st=0:d=0.2:alpha=1,fade=t=out:st=0.4:d=0.2"),
            std::string::npos);
  // The colour shift follows the frame width but stops at 2 pixels; in proportion to 6 at 1080, a
  // width of 100 would get about half a pixel.
  EXPECT_NE(layer("glitch", 0, 1).chain.find("rgbashift=rh=-6:bh=6"), std::string::npos);
  EXPECT_NE(layer("glitch", 0, 1, 320).chain.find("rgbashift=rh=-2:bh=2"), std::string::npos);
  EXPECT_NE(layer("glitch", 0, 1, 100).chain.find("rgbashift=rh=-2:bh=2"), std::string::npos);
  auto slam = layer("slam", 0, 1);
  // The slam's shake is 0.012 of each side: 12.96 of 1080 and 23.04 of 1920.
  EXPECT_NE(slam.chain.find("12.96*exp("), std::string::npos);
  EXPECT_NE(slam.chain.find("23.04*exp("), std::string::npos);
  // An unknown motion is drawn like a still caption. The source lasts half a frame, 0.5 / 30, so
  // the text is drawn once, and 22 clones make 23 frames for the 0.75 s. The final setpts moves
  // the layer from 0 to its start at 3.25 s.
  for (const char* plain : {"fade", "flicker", "none", "whatever"}) {
    auto r = layer(plain, 3.25, 4);
    EXPECT_EQ(r.chain.find("perspective"), std::string::npos) << plain;
    EXPECT_TRUE(r.chain.starts_with("color=c=black@0.0:s=1080x1920:r=30:d=0.0167,format=rgba,DRAW,"
                                     "tpad=stop=22:stop_mode=clone,"));
    EXPECT_TRUE(r.chain.ends_with(",setpts=PTS+3.25/TB[tx0]"));
  }
  auto flicker = layer("flicker", 3.25, 4);
  // For the first 0.3 s the caption switches 24 times a second. Even steps are hidden, so it
  // starts out dark and first appears 1/24 s after its start.
  EXPECT_EQ(flicker.enable, "'not(between(t\\,3.25\\,3.55)*lt(mod(floor((t-3.25)*24)\\,2)\\,1))'");
  EXPECT_FALSE(layer("pop", 3.25, 4).enable.has_value());
}

// Every builder's text against its checked-in golden file. The texts do not depend on the ffmpeg
// version (the ffmpeg 5.1 fixes hold for later versions too), so there is one set of files. After a
// deliberate change, BRENX_UPDATE_GOLDEN=1 rewrites them; review the diff before committing it.
TEST(BuilderGolden, EveryBuilderMatchesItsGoldenFile) {
  const bool update = std::getenv("BRENX_UPDATE_GOLDEN") != nullptr;
  auto cases = test::builder_cases();
  // Each name selects the cases with that builder and names the file to compare. A case whose
  // builder is not in this list would go unchecked here.
  for (const char* builder : {"segments", "looks", "camera", "effects", "captions"}) {
    SCOPED_TRACE(builder);
    auto text = test::golden_text(cases, builder);
    auto path = std::filesystem::path(BRENX_EDIT_GOLDEN) / (std::string(builder) + ".txt");
    if (update) test::write_text(path, text);
    EXPECT_EQ(text, test::read_text(path));
  }
}

}  // namespace
}  // namespace brenx
