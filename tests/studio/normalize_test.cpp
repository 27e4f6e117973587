/*
 * Pins down the rules that turn loose project data into usable values: transition lookup, timeline
 * arithmetic, text and file name cleaning, and the fitting of clip pieces and music cuts. Most
 * tests are tables or small hand-built projects whose expected numbers can be worked out by hand.
 * The timeline tests build their items with item_of, so an item's length is simply the number of
 * seconds passed in. Bad input shows up as an empty result or a fallback value.
 */
#include "studio/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pieces.hpp"

namespace brenx::studio {
namespace {

using test::piece;

// Makes an item of one piece from 0 to `seconds` at speed 1, so its playing time equals `seconds`.
// Without a transition argument the item has none of its own and takes the project's.
Item item_of(double seconds, std::optional<std::string> transition = std::nullopt) {
  Item it;
  it.file = "c.mp4";
  it.segments = {piece(0, seconds)};
  it.transition = std::move(transition);
  return it;
}

TEST(Transitions, XfadeTable) {
  struct Case {
    const char* name;
    const char* xfade;  // nullptr: no crossfade
    double length;
  };
  // Names are compared exactly, so "Fade" finds nothing although "fade" does. Transitions such as
  // "whip" are valid looks but have no crossfade.
  for (const Case& c : {Case{"fade", "fade", 0.5}, Case{"soft", "fade", 0.12},
                        Case{"slide", "slideleft", 0.4}, Case{"quickfade", "dissolve", 0.25},
                        Case{"smoothzoom", "fade", 0.12}, Case{"none", nullptr, 0},
                        Case{"whip", nullptr, 0}, Case{"zoomblur", nullptr, 0},
                        Case{"flash", nullptr, 0}, Case{"glitch", nullptr, 0},
                        Case{"Fade", nullptr, 0}, Case{"", nullptr, 0}}) {
    auto x = xfade_for_transition(c.name);
    if (!c.xfade) {
      EXPECT_FALSE(x) << c.name;
      continue;
    }
    // Stops the test before the lines below dereference an empty result.
    ASSERT_TRUE(x) << c.name;
    EXPECT_EQ(x->name, c.xfade);
    EXPECT_DOUBLE_EQ(x->length, c.length);
  }
}

TEST(Timeline, OutroAndCrossfades) {
  Project one;
  one.items = {item_of(10)};
  one.branding.outro = true;
  // 10 s of clip plus 1.25 s of outro.
  EXPECT_DOUBLE_EQ(project_duration(one), 11.25);

  Project two;
  two.transition = "none";
  two.items = {item_of(4), item_of(2, "fade")};
  auto t = project_timeline(two);
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_FALSE(t.items[0].xfade);
  // The first item lasts 4 s and the second overlaps it by 0.5, so it starts at 3.5 and ends at
  // 3.5 + 2 = 5.5. The item's own "fade" wins over the project's "none".
  EXPECT_DOUBLE_EQ(t.items[1].start, 3.5);
  EXPECT_DOUBLE_EQ(t.items[1].overlap, 0.5);
  EXPECT_DOUBLE_EQ(t.total, 5.5);
  EXPECT_DOUBLE_EQ(project_duration(two), 5.5);

  // The overlap is at most half of either neighbour; the project's transition applies to an
  // item without its own; a cut-like transition overlaps nothing.
  Project short_ones;
  short_ones.transition = "fade";
  short_ones.items = {item_of(0.6), item_of(3), item_of(1, "whip")};
  t = project_timeline(short_ones);
  // Half of the 0.6 s neighbour is 0.3, less than the fade's usual 0.5. The second item therefore
  // starts at 0.6 - 0.3 = 0.3 and ends at 3.3, where the "whip" item follows without overlap and
  // adds 1 s.
  EXPECT_DOUBLE_EQ(t.items[1].overlap, 0.3);
  EXPECT_DOUBLE_EQ(t.items[1].start, 0.3);
  EXPECT_DOUBLE_EQ(t.items[2].overlap, 0);
  EXPECT_DOUBLE_EQ(t.items[2].start, 3.3);
  EXPECT_DOUBLE_EQ(t.total, 4.3);

  // Nothing in it: no outro either.
  Project empty;
  empty.branding.outro = true;
  EXPECT_EQ(project_duration(empty), 0);
}

TEST(ClipMatchKey, MatchElseFile) {
  ClipMeta m;
  m.file = "/data/clips/a.mp4";
  // Without a match id the file path stands in, marked with a leading "~".
  EXPECT_EQ(clip_match_key(m), "~/data/clips/a.mp4");
  m.match_id = "0a1b2c3d-0000-4000-8000-000000000001";
  EXPECT_EQ(clip_match_key(m), m.match_id);
}

TEST(CutChars, ControlsSpacesAndLength) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x01b"
  // would be one escape, not a control character and a "b".
  const Case cases[] = {
      {"  two\t\twords \n", 80, "two words"},
      {"a\x01" "b\x7f" "c", 80, "a b c"},
      {"a\xC2\x85" "b\xC2\x9F" "c", 80, "a b c"},     // U+0085, U+009F
      {"a\xE2\x80\x83" "b", 80, "a b"},               // em space collapses
      {"\xC3\xA9t\xC3\xA9 ok", 3, "\xC3\xA9t\xC3\xA9"},  // characters, not bytes
      {"abcdef", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_chars(c.in, c.n), c.want) << c.in;
}

TEST(PickValue, ExactMatchOnly) {
  constexpr std::string_view table[] = {"16:9", "9:16"};
  EXPECT_EQ(pick_value("9:16", table, "16:9"), "9:16");
  EXPECT_EQ(pick_value(" 9:16", table, "16:9"), "16:9");
  EXPECT_EQ(pick_value("", table, "16:9"), "16:9");
}

TEST(ClipFileName, Table) {
  // 196 + 4 = 200 bytes is the longest name accepted; one more "a" in front is refused.
  const std::string two_hundred = std::string(196, 'a') + ".mp4";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ace.mp4", "ace.mp4"},
      {"  C:\\clips\\old/ace.mp4 ", "ace.mp4"},
      {"/home/u/x/ACE.MP4", "ACE.MP4"},
      {"ace.mov", std::nullopt},
      {".mp4", std::nullopt},
      {".hidden.mp4", std::nullopt},
      {"clips/..", std::nullopt},
      {"clips/", std::nullopt},
      {"", std::nullopt},
      {two_hundred, two_hundred},
      {"a" + two_hundred, std::nullopt},
      {"tab\there.mp4", std::nullopt},
      {"nel\xC2\x85.mp4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_file_name(c.in), c.want) << c.in;
}

TEST(ItemPieces, FittedToTheClip) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // On a 10 s clip, 6 to 12 is clamped to 6 to 10 and 9.9 to 11 shrinks to 0.1 s, which is too
  // short, as is 1 to 1.1. The pieces with a NaN or infinite bound are dropped, leaving the starts
  // 2 and 6.
  std::vector<Segment> pieces = {piece(6, 12), piece(nan, 2), piece(0, inf),
                                 piece(1, 1.1), piece(2, 3), piece(9.9, 11)};
  // A clip of 10 s: clamped into it, too short ones dropped, sorted by start.
  auto known = normalize_item_segments(pieces, true, 10);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].start, 2);
  EXPECT_EQ(known[1].start, 6);
  EXPECT_EQ(known[1].end, 10);
  // A clip of unknown length keeps what lies past any length.
  auto unknown = normalize_item_segments({piece(6, 500)}, false, 0);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].end, 500);
  // Nothing left of a known clip: the whole clip, when it is long enough.
  auto whole = normalize_item_segments({piece(20, 30)}, true, 7.5);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], (piece(0, 7.5)));
  EXPECT_TRUE(normalize_item_segments({piece(20, 30)}, true, 0.1).empty());
  // At most 24, the later starts dropped.
  std::vector<Segment> many;
  // The body sees i from 29 down to 0, so the input is in reverse order. Sorting has to come
  // before the limit for the starts 0 to 23 to be the ones kept.
  for (int i = 30; i-- > 0;) many.push_back(piece(i * 1.0, i + 0.5));
  auto kept = normalize_item_segments(many, true, 100);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.back().start, 23);
}

TEST(MusicCuts, KeptWholeOrNotAtAll) {
  // One inverted cut discards the good one beside it as well.
  std::vector<MusicCut> inverted = {{0, 1000}, {500, 400}};
  EXPECT_TRUE(valid_music_cuts(inverted, 0).empty());
  std::vector<MusicCut> forty_nine(49, MusicCut{0, 100});
  EXPECT_TRUE(valid_music_cuts(forty_nine, 0).empty());
  std::vector<MusicCut> forty_eight(48, MusicCut{0, 100});
  EXPECT_EQ(valid_music_cuts(forty_eight, 0).size(), 48u);
  // A cut may end up to 50 past the known length: 10050 passes for 10000, and 10051 empties the
  // list.
  std::vector<MusicCut> edge = {{0, 1000}, {2000, 10050}};
  EXPECT_EQ(valid_music_cuts(edge, 10000), edge);
  EXPECT_TRUE(valid_music_cuts({{0, 1000}, {2000, 10051}}, 10000).empty());
  // Without a known length there is no upper bound; negative starts never pass.
  EXPECT_EQ(valid_music_cuts({{0, 999999}}, 0).size(), 1u);
  EXPECT_TRUE(valid_music_cuts({{-1, 10}}, 0).empty());
}

}  // namespace
}  // namespace brenx::studio
