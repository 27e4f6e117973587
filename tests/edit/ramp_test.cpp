/*
 * Checks how speed keys and cut pieces become output time, by comparing numbers and exact filter
 * strings without running ffmpeg. A key pairs a fraction of the piece with a rate, and the rate
 * runs linearly in source time between keys, so output time is the integral of one over the rate:
 * a logarithm. The setpts expression and the tempo script carry the same ramp to picture and
 * sound. Piece durations then give the edit's length and the mapping of source moments to output
 * moments.
 */
#include "edit/ramp.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "edit/edit_kit.hpp"

namespace brenx {
namespace {

using Keys = std::vector<SpeedKey>;
using test::piece;

TEST(Ramp, DurationsRatesAndTimes) {
  Keys flat = {{0, 1}, {1, 1}};
  EXPECT_DOUBLE_EQ(ramped_duration(flat, 3), 3);
  EXPECT_EQ(ramp_setpts(flat, 3), "setpts='(0+(T-0)/1)/TB'");

  Keys up = {{0, 0.5}, {1, 2}};
  // The rate is 0.5 + 1.5t over one source second, so the integral of 1/rate is log(2 / 0.5) /
  // 1.5.
  EXPECT_NEAR(ramped_duration(up, 1), std::log(4.0) / 1.5, 1e-12);
  EXPECT_NEAR(ramped_duration(up, 1), 0.924196, 1e-6);
  EXPECT_DOUBLE_EQ(ramp_speed_at(up, 1, 0.5), 1.25);
  EXPECT_DOUBLE_EQ(ramp_speed_at(up, 1, 5), 2);
  EXPECT_DOUBLE_EQ(ramp_speed_at(up, 1, -1), 0.5);
  EXPECT_DOUBLE_EQ(ramp_speed_at({}, 1, 0.5), 1);
  EXPECT_DOUBLE_EQ(ramped_time_at(up, 1, -2), 0);
  EXPECT_DOUBLE_EQ(ramped_time_at(up, 1, 7), ramped_duration(up, 1));
  EXPECT_NEAR(ramped_time_at(up, 1, 0.5), std::log(1.25 / 0.5) / 1.5, 1e-12);

  // Two keys at one position make a jump and no segment of zero width. The source second at double
  // speed takes 0.5 s, the one at half speed 2 s, and the shared moment still has the earlier
  // rate.
  Keys jump = {{0, 2}, {0.5, 2}, {0.5, 0.5}, {1, 0.5}};
  auto segments = ramp_segments(jump, 2);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].r1, 2);
  EXPECT_EQ(segments[1].r0, 0.5);
  EXPECT_DOUBLE_EQ(ramped_duration(jump, 2), 0.5 + 2);
  EXPECT_DOUBLE_EQ(ramp_speed_at(jump, 2, 1), 2);
  EXPECT_DOUBLE_EQ(ramp_speed_at(jump, 2, 1.0001), 0.5);
}

TEST(Ramp, SetptsNestsTheSegments) {
  Keys keys = {{0, 0.5}, {0.5, 0.5}, {1, 2}};
  // The later branch starts from 2, the output time of the first source second at half speed. A
  // flat segment divides by its rate, because the logarithm form would divide by a slope of zero.
  EXPECT_EQ(ramp_setpts(keys, 2),
            "setpts='(if(lt(T\\,1)\\,0+(T-0)/0.5\\,2+log((0.5+1.5*(T-1))/0.5)/1.5))/TB'");
}

TEST(Ramp, TempoFiltersWriteOneScriptLinePer40ms) {
  std::vector<ScriptFile> scripts;
  Keys half = {{0, 0.5}, {1, 0.5}};
  // Four chained filters share the rate: 0.8409 is the fourth root of 0.5. The 0.1 s of source
  // lasts 0.2 s, which is where the trim ends.
  auto text = tempo_filters(half, 0.1, "r0_0", scripts);
  EXPECT_EQ(text,
            "asendcmd=f=tempo-0.txt,atempo@r0_0a=tempo=0.8409,atempo@r0_0b=tempo=0.8409,"
            "atempo@r0_0c=tempo=0.8409,atempo@r0_0d=tempo=0.8409,apad,atrim=end=0.200");
  ASSERT_EQ(scripts.size(), 1u);
  const std::string line =
      " atempo@r0_0a tempo 0.8409, atempo@r0_0b tempo 0.8409, atempo@r0_0c tempo 0.8409, "
      "atempo@r0_0d tempo 0.8409;\n";
  EXPECT_EQ(scripts[0].text, "0.000" + line + "0.040" + line + "0.080" + line);

  // The script's number is the count of scripts already in the list, and even an empty stretch
  // adds its entry.
  auto none = tempo_filters(half, 0, "r0_1", scripts);
  EXPECT_EQ(scripts[1].name, "tempo-1.txt");
  EXPECT_EQ(scripts[1].text, "");
  EXPECT_NE(none.find("atrim=end=0.000"), std::string::npos);
}

TEST(PieceTiming, DurationsOverlapAndLength) {
  EXPECT_DOUBLE_EQ(segment_duration(piece(2, 6, 2)), 2);
  Segment frozen = piece(2, 6, 2);
  // The hold adds its own length, unscaled by speed: 4 / 2 + 0.5.
  frozen.freeze = Freeze{3, 0.5};
  EXPECT_DOUBLE_EQ(segment_duration(frozen), 2.5);
  EXPECT_NEAR(segment_duration(piece(0, 1, 5, {{0, 0.5}, {1, 2}})), 0.924196, 1e-6);
  // A single key is no ramp: the constant speed applies.
  EXPECT_DOUBLE_EQ(segment_duration(piece(0, 1, 0.5, {{0, 4}})), 2);

  struct Case {
    std::vector<Segment> pieces;
    std::string transition;
    double overlap;
    double length;
  };
  const Case cases[] = {
      // The overlap is capped at 0.3 s even where a third of the shortest piece is more.
      {{piece(0, 1), piece(1, 3), piece(3, 6)}, "fade", 0.3, 5.4},
      {{piece(0, 0.6), piece(1, 3), piece(3, 6)}, "fade", 0.2, 5.6 - 0.4},
      {{piece(0, 3), piece(3, 6), piece(6, 9)}, "fade", 0.3, 8.4},
      {{piece(0, 1), piece(1, 3), piece(3, 6)}, "cut", 0.3, 6},
      {{piece(0, 0.6), piece(1, 3), piece(3, 6)}, "whip", 0.2, 5.6},
      {{piece(0, 3)}, "fade", 0.3, 3},
      {{}, "fade", 0.3, 0},
  };
  for (const auto& c : cases) {
    Edit e;
    e.segments = c.pieces;
    e.transition = c.transition;
    // The overlap is computed whatever the transition, but only "fade" shortens the edit, once per
    // join: 0.6 + 2 + 3 less 2 * 0.2 is 5.2.
    EXPECT_DOUBLE_EQ(fade_overlap(c.pieces), c.overlap);
    EXPECT_DOUBLE_EQ(edit_output_length(e), c.length);
  }
}

TEST(PieceTiming, MapThroughEdit) {
  Edit e;
  e.segments = {piece(0, 2), piece(5, 7)};
  e.transition = "fade";
  // The second piece starts at 2 - 0.3 = 1.7, and source second 6 lies one second into it.
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 6), 2.7);
  EXPECT_FALSE(map_time_through_edit(e, 3).has_value());
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 2), 2);
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 5), 1.7);

  e.transition = "cut";
  e.segments = {piece(0, 4, 2), piece(1, 3)};  // overlapping: the first wins
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 2), 1);
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 4), 2);

  Segment frozen = piece(1, 3);
  frozen.freeze = Freeze{1.5, 0.25};
  e.segments = {frozen};
  // The frozen moment itself maps to the start of the hold; only later moments are pushed back by
  // it.
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 1.5), 0.5);
  EXPECT_DOUBLE_EQ(*map_time_through_edit(e, 1.6), 0.6 + 0.25);

  e.segments = {piece(0, 1, 1, {{0, 0.5}, {1, 2}})};
  EXPECT_NEAR(*map_time_through_edit(e, 0.5), std::log(1.25 / 0.5) / 1.5, 1e-12);
}

}  // namespace
}  // namespace brenx
