/*
 * Runs tables through the clip ordering and the score of a cut time, all on metadata built in
 * memory. One helper makes the clips and another reduces the ordered list to file names, so a
 * failing row prints as two short lists. The comparator is also called directly, with the first
 * times computed from the same clips, because it depends on the whole list.
 */
#include "studio/montage_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenx::studio {
namespace {

ClipMeta clip(std::string file, std::string match, std::int64_t created, std::int64_t score = 0,
              std::int64_t round = 0) {
  ClipMeta c;
  c.file = std::move(file);
  c.match_id = std::move(match);
  c.created_ms = created;
  c.score = score;
  c.round = round;
  return c;
}

std::vector<std::string> files(const std::vector<ClipMeta>& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips) out.push_back(c.file);
  return out;
}

TEST(MontageOrder, Table) {
  struct Case {
    const char* what;
    std::vector<ClipMeta> clips;
    std::vector<std::string> order;
  };
  // In the round row all four scores tie, so the clip that sorts last already holds the best score
  // and nothing moves. In the byte row all times are equal and the match key decides: 0xC3 counts
  // as 195, after the 98 of 'b', where a signed comparison would put it first.
  std::vector<Case> cases = {
      // m1 was played first (its earliest clip is older) although one of its clips was recorded
      // after m2's clip; m2's clip has the best score and stays last.
      {"matches by their earliest clip",
       {clip("c.mp4", "m2", 200, 9), clip("b.mp4", "m1", 300, 1), clip("a.mp4", "m1", 100, 1)},
       {"a.mp4", "b.mp4", "c.mp4"}},
      {"clips without a match form their own groups",
       {clip("y.mp4", "", 200, 5), clip("z.mp4", "", 100, 1)},
       {"z.mp4", "y.mp4"}},
      {"round, then recording time, then file within a match",
       {clip("d.mp4", "m", 50, 3, 2), clip("c.mp4", "m", 60, 3, 1), clip("b.mp4", "m", 40, 3, 1),
        clip("a.mp4", "m", 40, 3, 1)},
       {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}},
      {"the first best clip goes last",
       {clip("a.mp4", "m", 1, 7), clip("b.mp4", "m", 2, 7), clip("c.mp4", "m", 3, 2)},
       {"b.mp4", "c.mp4", "a.mp4"}},
      {"a best clip already last stays",
       {clip("a.mp4", "m", 1, 7), clip("b.mp4", "m", 2, 3), clip("c.mp4", "m", 3, 7)},
       {"a.mp4", "b.mp4", "c.mp4"}},
      {"keys compare as bytes, a prefix first",
       {clip("a.mp4", "mb", 5, 1), clip("b.mp4", "m", 5, 1), clip("c.mp4", "m\xc3", 5, 1)},
       {"b.mp4", "a.mp4", "c.mp4"}},
      {"one clip", {clip("a.mp4", "", 5)}, {"a.mp4"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(files(order_montage_clips(c.clips)), c.order) << c.what;
}

TEST(MontageOrder, CompareUsesTheGroupsFirstTime) {
  std::vector<ClipMeta> clips = {clip("a.mp4", "old", 500), clip("b.mp4", "old", 10),
                                 clip("c.mp4", "new", 100)};
  FirstTimes first = montage_first_times(clips);
  EXPECT_EQ(first.at("old"), 10);
  // The clip from 500 still precedes the one from 100, since its group began at 10.
  EXPECT_TRUE(compare_montage_clips(first, clips[0], clips[2]));
  EXPECT_FALSE(compare_montage_clips(first, clips[2], clips[0]));
  // A clip never precedes itself, as a strict weak ordering requires.
  EXPECT_FALSE(compare_montage_clips(first, clips[0], clips[0]));
}

TEST(CutScore, Table) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> kills, heads;
    std::int64_t time;
    std::int64_t score;  // over the clip's own score of 100
  };
  // Each separate earlier kill adds 25, and 15 more comes when something precedes the time and
  // nothing follows it. So 1000 and 1030 give 25 + 15, while a kill at 9000 leaves only the 25.
  for (const Case& c : std::vector<Case>{
           {"kills 30 ms apart count once", {1000, 1030}, {5000}, 5000, 25 + 15},
           {"last of three separated kills", {1000, 2000}, {3000}, 3000, 50 + 15},
           {"the clip's only kill", {}, {5000}, 5000, 0},
           {"no moments at all", {}, {}, 5000, 0},
           {"a later kill takes the closing bonus", {1000, 9000}, {5000}, 5000, 25},
           {"a time within 50 ms is not earlier", {4960}, {5000}, 5000, 0 + 0},
           {"the first of two", {}, {1000, 3000}, 1000, 0},
       }) {
    ClipMeta m;
    m.score = 100;
    m.kills = c.kills;
    m.heads = c.heads;
    ScoredCut s = score_cut_time(m, 3, c.time);
    EXPECT_EQ(s.score, 100 + c.score) << c.what;
    EXPECT_EQ(s.position, 3u);
    EXPECT_EQ(s.time, c.time);
  }
}

}  // namespace
}  // namespace brenx::studio
