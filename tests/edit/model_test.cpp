/*
 * Checks how JSON becomes an edit value: which fields may be left out and what they then hold,
 * which positional array forms are accepted, and the exact words of a refusal. Most tests go
 * through edit_of, which parses the text and hands the result to read_edit. The last test calls
 * the readers that take text themselves, where a repeated key is an error. Values are only read
 * here; bringing them into range is a separate step with its own tests.
 */
#include "edit/model.hpp"

#include <gtest/gtest.h>

namespace brenx {
namespace {

// The text has to be valid JSON, since the parsed value is used right after the check. A refusal
// by read_edit is handed back, so that callers can compare its message.
Result<Edit> edit_of(std::string_view text) {
  auto json = parse_strict(text);
  EXPECT_TRUE(json.has_value()) << text;
  return read_edit(*json);
}

// An empty list of pieces is accepted at this stage; it is normalize_edit that refuses an edit
// with no pieces.
TEST(ReadEdit, EmptySegmentsGiveEveryDefault) {
  auto e = edit_of(R"({"segments":[]})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->segments.empty());
  EXPECT_TRUE(e->texts.empty());
  EXPECT_EQ(e->aspect, "original");
  EXPECT_EQ(e->cropX, 0.5);
  EXPECT_EQ(e->transition, "cut");
  EXPECT_EQ(e->look, "none");
  EXPECT_EQ(e->volume, 1.0);
  EXPECT_TRUE(e->effects.empty());
}

// An array gives the fields in order and may stop early, the rest taking their defaults: [2,5] is
// start and end, and ["a","zoom",1,2] leaves amount, x and y unset. Arrays and objects may be
// mixed within one list, as the ramp here does, and a null freeze reads like an absent one.
TEST(ReadEdit, PositionalFormsReadLikeObjects) {
  auto e = edit_of(
      R"({"segments":[[2,5],{"start":1,"end":3,"ramp":[[0.5,2],{"t":1,"speed":0.5}],"freeze":null}],
          "cropX":1,"effects":[["a","zoom",1,2]],"texts":[{"text":"hi","start":0,"end":1}]})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_EQ(e->segments.size(), 2u);
  const Segment& s = e->segments[0];
  EXPECT_EQ(s.start, 2);
  EXPECT_EQ(s.end, 5);
  EXPECT_EQ(s.speed, 1.0);
  EXPECT_TRUE(s.ramp.empty());
  EXPECT_EQ(s.smooth, "");
  EXPECT_FALSE(s.freeze.has_value());
  ASSERT_EQ(e->segments[1].ramp.size(), 2u);
  EXPECT_EQ(e->segments[1].ramp[0].t, 0.5);
  EXPECT_EQ(e->segments[1].ramp[0].speed, 2);
  EXPECT_FALSE(e->segments[1].freeze.has_value());
  EXPECT_EQ(e->cropX, 1.0);
  ASSERT_EQ(e->effects.size(), 1u);
  const Fx& f = e->effects[0];
  EXPECT_EQ(f.id, "a");
  EXPECT_EQ(f.kind, "zoom");
  EXPECT_EQ(f.amount, 0.6);
  EXPECT_EQ(f.x, 0.5);
  EXPECT_EQ(f.y, 0.5);
  ASSERT_EQ(e->texts.size(), 1u);
  EXPECT_EQ(e->texts[0].style, "");
  EXPECT_EQ(e->texts[0].anim, "");
  EXPECT_EQ(e->texts[0].y, 0.12);
  EXPECT_EQ(e->texts[0].size, 0.07);
}

// Unknown keys are skipped whatever their value, here an object and an array. A freeze is written
// as the pair of its point and its length.
TEST(ReadEdit, FreezeAndExtraKeys) {
  auto e = edit_of(R"({"segments":[{"start":1,"end":3,"freeze":[2,0.3],"other":{"x":1}}],
                       "effects":[{"kind":"rgb","start":0,"end":1,"extra":[1,2]}]})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_TRUE(e->segments[0].freeze.has_value());
  EXPECT_EQ(e->segments[0].freeze->at, 2);
  EXPECT_EQ(e->segments[0].freeze->length, 0.3);
  EXPECT_EQ(e->effects[0].id, "");
}

// A message leads from the outside in: the element of the outer list, then the element of the
// inner one, then the field at fault. Null is no substitute for leaving a field out: `texts` and
// `look` refuse it, while `freeze` takes it. The effect with eight values is refused for its
// length because Fx has seven fields.
TEST(ReadEdit, RefusedInputsNameTheProblem) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `segments`"},
      {R"({"segments":[{"start":1,"end":2,"ramp":[{"t":0.5}]}]})",
       "element 0 of `segments`: element 0 of `ramp`: missing field `speed`"},
      {R"({"segments":[{"start":1,"end":2,"freeze":[1]}]})",
       "element 0 of `segments`: invalid value [1] for field `freeze`, expected null or an "
       "array of two numbers"},
      {R"({"segments":[{"start":1,"end":2,"freeze":[1,2,3]}]})",
       "element 0 of `segments`: invalid value [1,2,3] for field `freeze`, expected null or an "
       "array of two numbers"},
      {R"({"segments":[],"volume":"1"})",
       "invalid value \"1\" for field `volume`, expected a number"},
      {R"({"segments":[],"texts":null})", "invalid value null for field `texts`, expected an array"},
      {R"({"segments":[],"look":null})", "invalid value null for field `look`, expected a string"},
      {R"({"segments":[],"texts":[{"text":"a","start":1}]})",
       "element 0 of `texts`: missing field `end`"},
      {R"({"segments":[],"effects":[["a","zoom",1,2,0.5,0.5,0.5,9]]})",
       "element 0 of `effects`: invalid length 8, expected struct Fx with at most 7 elements"},
      {R"({"segments":[[1]]})", "element 0 of `segments`: missing field `end`"},
      {R"({"segments":[{"start":1,"end":2},5]})",
       "element 1 of `segments`: invalid type: expected struct Segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = edit_of(c.json);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.message);
  }
}

// The second `start` is refused rather than replacing the first.
TEST(ReadEdit, TextReadersRefuseRepeatedKeys) {
  auto twice = read_segment_text(R"({"start":1,"start":2,"end":3})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "duplicate field `start`");

  auto list = read_segments_text(R"([[2,5],{"start":1,"end":3,"speed":2}])");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ((*list)[1].speed, 2);

  // The repeat is found even with other keys between the two, and inside an element of a list.
  auto fx = read_fxs_text(R"([{"kind":"zoom","start":1,"end":2,"kind":"rgb"}])");
  ASSERT_FALSE(fx.has_value());
  EXPECT_EQ(fx.error().message(), "duplicate field `kind`");

  // The outer bracket is never closed, so this fails as JSON before a key is read.
  auto keys = read_speed_keys_text("[[0,1],[1,2]");
  EXPECT_FALSE(keys.has_value());
}

}  // namespace
}  // namespace brenx
