/*
 * Checks how an edit that has been read is brought into range: values are clamped, snapped or
 * reset to a default, and items that cannot be used are dropped. Pieces are judged against the
 * length of the source, effects against the length of the edited output, which follows from the
 * cleaned pieces and the transition. normalize_edit fails only in the tests where no piece is
 * left; the functions for a single piece, speed keys and effects return a cleaned value without an
 * error.
 */
#include "edit/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "edit/edit_kit.hpp"

namespace brenx {
namespace {

using test::caption;
using test::effect;
using test::piece;

// Serves as input only: NaN is unequal even to itself, so an expected value of NaN could not be
// met.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Edit edit_of(std::vector<Segment> pieces) {
  Edit e;
  e.segments = std::move(pieces);
  return e;
}

// With a source of 10 seconds, the piece 8–12 ends at 10, and the piece 1–3 moves ahead of it.
TEST(NormalizeEdit, PiecesAreClampedSortedAndCapped) {
  auto e = normalize_edit(edit_of({piece(8, 12), piece(1, 3)}), 10);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->segments.size(), 2u);
  EXPECT_EQ(e->segments[0].start, 1);
  EXPECT_EQ(e->segments[0].end, 3);
  EXPECT_EQ(e->segments[1].start, 8);
  EXPECT_EQ(e->segments[1].end, 10);

  std::vector<Segment> many;
  // Added from the latest start to the earliest, to show that sorting comes before the cap of 24.
  // Cutting first would leave the starts 6 to 29; the test expects 0 to 23.
  for (int i = 29; i >= 0; --i) many.push_back(piece(i, i + 0.5));
  e = normalize_edit(edit_of(many), 100);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->segments.size(), 24u);
  EXPECT_EQ(e->segments.front().start, 0);
  EXPECT_EQ(e->segments.back().start, 23);

  // Equal starts keep their order; overlaps stay.
  auto a = piece(1, 4, 2), b = piece(1, 3, 0.5);
  e = normalize_edit(edit_of({a, b, piece(2, 5)}), 10);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->segments.size(), 3u);
  EXPECT_EQ(e->segments[0].speed, 2);
  EXPECT_EQ(e->segments[1].speed, 0.5);
}

// Clamping can leave too little: 9.9–12 becomes 9.9–10, and that tenth of a second is dropped, as
// is 3–3.1. A piece with a NaN or infinite bound is dropped too, so an infinite end is not taken
// to mean the end of the source.
TEST(NormalizeEdit, AnEditThatKeepsNothingFails) {
  const std::vector<std::vector<Segment>> cases = {
      {},
      {piece(9.9, 12)},
      {piece(kNaN, 2), piece(1, std::numeric_limits<double>::infinity())},
      {piece(3, 3.1), piece(-5, -1)},
  };
  for (const auto& pieces : cases) {
    auto e = normalize_edit(edit_of(pieces), 10);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "the edit keeps nothing — at least one piece has to stay");
  }
  // A piece that cannot stay is left out without an error as long as another one remains.
  auto kept = normalize_edit(edit_of({piece(9.9, 12), piece(1, 2)}), 10);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->segments.size(), 1u);
}

// The nearest rate wins. Halfway values go to 1 when it is one of the two neighbours (0.875 and
// 1.25), otherwise to the lower rate (1.75 gives 1.5, 0.375 gives 0.25). Values outside the range
// take the nearest end, and NaN becomes 1.
TEST(NormalizeSegment, SpeedsSnapToTheSixRates) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {{0.3, 0.25},  {0.875, 1}, {1.25, 1},   {1.75, 1.5}, {3, 2},
                        {0.1, 0.25},  {0.375, 0.25}, {0.625, 0.5}, {kNaN, 1}, {-4, 0.25},
                        {0.75, 0.75}, {1.6, 1.5}, {1.8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_segment(piece(0, 5, c.in), 10).speed, c.out);
  }
  // A ramp that survives cleaning replaces the constant speed, so that is set back to 1 and 0.5 is
  // not kept beside it.
  Segment ramped = piece(0, 5, 0.5);
  ramped.ramp = {{0, 0.5}, {1, 2}};
  EXPECT_EQ(normalize_segment(ramped, 10).speed, 1.0);
}

TEST(NormalizeSegment, SmoothAndFreeze) {
  Segment s = piece(1, 3);
  s.smooth = "Flow";
  // Names are matched with their case, so a capital letter is enough for the value to be cleared.
  EXPECT_EQ(normalize_segment(s, 10).smooth, "");
  s.smooth = "blend";
  EXPECT_EQ(normalize_segment(s, 10).smooth, "blend");

  struct Case {
    double at, length;
    bool kept;
  };
  // The freeze point must lie strictly inside the piece, so 1 and 3 are refused for a piece 1–3.
  // The length must be above 0 and at most 0.5; a longer one removes the freeze instead of being
  // shortened.
  const Case cases[] = {{1, 0.3, false},   {2, 0.6, false}, {2, 0.5, true}, {3, 0.2, false},
                        {2, 0, false},     {kNaN, 0.2, false}, {2.9, 0.01, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at << " " << c.length);
    Segment f = piece(1, 3);
    f.freeze = Freeze{c.at, c.length};
    auto out = normalize_segment(f, 10);
    ASSERT_EQ(out.freeze.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(out.freeze->length, c.length);
    }
  }
  // The freeze point is judged against the clamped piece.
  Segment beyond = piece(1, 12);
  // The point 11 lies within 1–12 as given, but the piece ends at 10 once it is clamped.
  beyond.freeze = Freeze{11, 0.2};
  EXPECT_FALSE(normalize_segment(beyond, 10).freeze.has_value());
}

// Key times run from 0 to 1 and speeds from 0.1 to 10. An empty result means no ramp.
TEST(NormalizeSpeedKeys, Cases) {
  using Keys = std::vector<SpeedKey>;
  struct Case {
    const char* name;
    Keys in;
    Keys out;
  };
  // In the first case 0.302 is too close to 0.3 and is dropped, and the single key left makes no
  // ramp. Filling the ends repeats the speed of the nearest key at times 0 and 1. Of two keys at
  // the same time the first in the input stays, which is why the sort has to be stable.
  const Case cases[] = {
      {"near keys collapse", {{0.3, 2}, {0.302, 0.5}}, {}},
      {"ends are filled", {{0.2, 0.5}, {0.8, 2}}, {{0, 0.5}, {0.2, 0.5}, {0.8, 2}, {1, 2}}},
      {"flat ramp is none", {{0, 1.5}, {0.5, 1.5}, {1, 1.5}}, {}},
      {"one key is none", {{0.5, 2}}, {}},
      {"sorted and clamped", {{1.5, 20}, {-1, 0.01}}, {{0, 0.1}, {1, 10}}},
      {"non-finite dropped", {{kNaN, 2}, {0, 1}, {1, kNaN}, {1, 2}}, {{0, 1}, {1, 2}}},
      {"stable sort keeps the earlier key", {{0.5, 2}, {0, 1}, {0.5, 3}, {1, 1}},
       {{0, 1}, {0.5, 2}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = normalize_speed_keys(c.in);
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].t, c.out[i].t);
      EXPECT_EQ(out[i].speed, c.out[i].speed);
    }
  }
  // Only the first sixteen keys count, then the ends are filled: at most eighteen.
  Keys many;
  // Times rise by 0.04 from 0.1, so the sixteenth key is at 0.7. Neither end is covered, and both
  // have to be added: 16 + 2 = 18, with the last real key at index 16.
  for (int i = 0; i < 20; ++i) many.push_back({0.1 + i * 0.04, i % 2 ? 1.0 : 2.0});
  auto out = normalize_speed_keys(many);
  ASSERT_EQ(out.size(), 18u);
  EXPECT_EQ(out.front().t, 0);
  EXPECT_EQ(out.back().t, 1);
  EXPECT_EQ(out.back().speed, out[16].speed);
}

// The blank caption and the one of zero length are dropped before the cap of eight is applied.
// That leaves the styled, lyric and long captions plus "more 0" to "more 4"; "more 5" falls away.
TEST(NormalizeEdit, CaptionsAndEditFields) {
  Edit e = edit_of({piece(0, 12)});
  e.texts.push_back(caption("   ", 0, 1));
  e.texts.push_back(caption("same", 2, 2));
  // The ideographic space and the no-break space are trimmed like plain blanks, and the negative
  // start moves to 0.
  TextOverlay styled = caption("\u3000 styled \u00a0\n", -1, 2);
  styled.style = "bold";
  styled.size = 0.3;
  styled.anim = "none";
  styled.x = 1.5;
  styled.y = -0.5;
  e.texts.push_back(styled);
  TextOverlay lyric = caption("lyric", 0, 1);
  lyric.style = "lyric";
  // Same size as the caption above, but the limit depends on the style: a lyric keeps 0.3 where
  // the plain one is cut to 0.16.
  lyric.size = 0.3;
  lyric.anim = "slam";
  e.texts.push_back(lyric);
  std::string long_text;
  // One-byte and two-byte characters alternate, so a cut counted in bytes would show: the 80
  // characters kept take 120 bytes.
  for (int i = 0; i < 100; ++i) long_text += i % 2 ? "é" : "a";
  e.texts.push_back(caption(long_text, 0, 1));
  for (int i = 0; i < 6; ++i) e.texts.push_back(caption("more " + std::to_string(i), 0, 1));
  // Words outside the accepted sets, including ones with a wrong capital letter, fall back to the
  // defaults, while numbers move to the nearest bound.
  e.aspect = "16:9";
  e.cropX = 2;
  e.transition = "Fade";
  e.look = "Vivid";
  e.volume = 5;

  auto out = normalize_edit(e, 20);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->texts.size(), 8u);
  const TextOverlay& s = out->texts[0];
  EXPECT_EQ(s.text, "styled");
  EXPECT_EQ(s.style, "");
  EXPECT_EQ(s.size, 0.16);
  EXPECT_EQ(s.anim, "");
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.x, 1);
  EXPECT_EQ(s.y, 0);
  EXPECT_EQ(out->texts[1].style, "lyric");
  EXPECT_EQ(out->texts[1].size, 0.3);
  EXPECT_EQ(out->texts[1].anim, "slam");
  std::string expected80;
  for (int i = 0; i < 80; ++i) expected80 += i % 2 ? "é" : "a";
  EXPECT_EQ(out->texts[2].text, expected80);
  EXPECT_EQ(out->texts[7].text, "more 4");
  EXPECT_EQ(out->aspect, "original");
  EXPECT_EQ(out->cropX, 1);
  EXPECT_EQ(out->transition, "cut");
  EXPECT_EQ(out->look, "none");
  EXPECT_EQ(out->volume, 2);

  Edit kept = edit_of({piece(0, 1)});
  kept.aspect = "9:16";
  kept.transition = "smoothzoom";
  kept.look = "teal";
  kept.volume = -1;
  out = normalize_edit(kept, 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->aspect, "9:16");
  EXPECT_EQ(out->transition, "smoothzoom");
  EXPECT_EQ(out->look, "teal");
  EXPECT_EQ(out->volume, 0);
  // NaN has no nearest bound, so the volume returns to its default of 1 rather than to 0 or 2.
  kept.volume = kNaN;
  EXPECT_EQ(normalize_edit(kept, 5)->volume, 1);
}

TEST(NormalizeEffects, AgainstTheOutputLength) {
  auto fx = [](std::string kind, double start, double end, std::string id = "") {
    Fx f = effect(std::move(kind), start, end);
    f.id = std::move(id);
    return f;
  };
  // One effect with several faults: the start moves to 0, x to 1, the NaN amount and y take their
  // defaults, and the id loses its hyphen and space.
  Fx odd = fx("vignette", -2, 4, "a-b c_9");
  odd.amount = kNaN;
  odd.x = 3;
  odd.y = kNaN;
  // Two of these stay. The second zoom would have only 0.01 s left before the end at 12, "Zoom" is
  // no known kind, and a NaN start cannot be placed. The vignette, given last, comes first because
  // the result is sorted by start.
  std::vector<Fx> in = {fx("zoom", 3, 30, std::string(40, 'q')),
                        fx("zoom", 11.99, 30),
                        fx("Zoom", 1, 2),
                        fx("rgb", kNaN, 2),
                        odd};
  auto out = normalize_effects(in, 12);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, "vignette");
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].id, "abc_9");
  EXPECT_EQ(out[0].amount, 0.6);
  EXPECT_EQ(out[0].x, 1);
  EXPECT_EQ(out[0].y, 0.5);
  EXPECT_EQ(out[1].end, 12);
  EXPECT_EQ(out[1].id, std::string(32, 'q'));

  std::vector<Fx> lots;
  // Starts run down from 6.5 to 0.05, so the earliest is added last. It is kept only because the
  // sort comes before the cap of 120; cutting first would make 0.55 the earliest.
  for (int i = 130; i > 0; --i) lots.push_back(fx("blur", i * 0.05, i * 0.05 + 1));
  out = normalize_effects(lots, 100);
  ASSERT_EQ(out.size(), 120u);
  EXPECT_DOUBLE_EQ(out.front().start, 0.05);

  // A negative output length counts as 0: nothing fits.
  EXPECT_TRUE(normalize_effects({fx("blur", 0, 1)}, -3).empty());
}

// The limit is the length of the output, not the 10 seconds of source. Four seconds at double
// speed give 2, the second piece gives 4, and the fade overlaps them by 0.3: 2 + 4 - 0.3 = 5.7,
// where the effect ends instead of at 50.
TEST(NormalizeEdit, EffectsAreCutToTheEditedLength) {
  Edit e = edit_of({piece(0, 4, 2), piece(5, 9)});  // 2 s + 4 s
  e.transition = "fade";                           // less one overlap, capped at 0.3 s
  e.effects = {effect("shake", 1, 50)};
  auto out = normalize_edit(e, 10);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->effects.size(), 1u);
  EXPECT_DOUBLE_EQ(out->effects[0].end, 5.7);
}

}  // namespace
}  // namespace brenx
