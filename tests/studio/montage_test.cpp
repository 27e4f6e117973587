// The auto montage's pure parts: the moments picked from a clip, the title captions and their
// texts.
#include "studio/montage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace brenx::studio {
namespace {

// The exact flag chooses the path: exact kills get windows of their own that merge when they meet,
// estimated ones share a single window from before the first to after the last.
ClipMeta clip(std::int64_t duration_ms, std::vector<std::int64_t> kills, bool exact,
              std::string kind = "multikill") {
  ClipMeta c;
  c.file = "/clips/a.mp4";
  c.kind = std::move(kind);
  c.duration_ms = duration_ms;
  c.kills = std::move(kills);
  c.kills_exact = exact;
  return c;
}

// The size check returns from this helper before the loop can index past the shorter list, and the
// calling test goes on with its next row. The bounds are sums of decimal fractions, hence the
// tolerance.
void expect_windows(const std::vector<Window>& got, const std::vector<Window>& want,
                    const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << what << " window " << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << what << " window " << i;
  }
}

TEST(MontageWindows, Table) {
  struct Case {
    const char* what;
    ClipMeta clip;
    // In seconds, while the clip's duration and kills are in milliseconds.
    std::vector<Window> tight, standard;
  };
  // Tight windows run from 1.1 s before a kill to 0.6 s after it and last at least 1.5 s: a kill
  // at 0.3 s is clamped to 0 to 0.9, then grows to 1.5. Standard level 1 leads by 2 s before the
  // first kill and 1.2 s before later ones, and stays 1.5 s after the last and 0.8 s after the
  // others. Kills at 3, 9 and 16 s thus add up to 2.8 + 2 + 2.7 = 7.5 s, under the 12 s limit.
  const std::vector<Case> cases = {
      {"a short clip without kills is taken whole", clip(2500, {}, false), {{0, 2.5}}, {{0, 2.5}}},
      {"a manual clip without kills: near its end, and its middle 8 s",
       clip(10000, {}, false, "manual"), {{2.5, 5.5}}, {{1, 9}}},
      {"a long manual clip ends 4 s before its end", clip(20000, {}, false, "manual"),
       {{12.5, 15.5}}, {{8, 16}}},
      {"another clip without kills: its middle", clip(20000, {}, false), {{8.5, 11.5}}, {{6, 14}}},
      {"exact kills close together merge", clip(10000, {2000, 2400}, true), {{0.9, 3.0}},
       {{0, 3.9}}},
      {"a kill near the start grows at its end", clip(20000, {300}, true), {{0, 1.5}},
       {{0, 1.8}}},
      {"kills outside the clip are ignored", clip(6000, {-500, 9000}, true), {{1.5, 4.5}},
       {{0, 6}}},
      {"estimated kills give one window", clip(20000, {3000, 9000}, false), {{1.9, 9.6}},
       {{1, 10.5}}},
      {"a kill at the clip's end grows earlier", clip(10000, {9900}, true), {{8.5, 10}},
       {{7.9, 10}}},
      {"exact kills spread over the clip keep level 1", clip(20000, {3000, 9000, 16000}, true),
       {{1.9, 3.6}, {7.9, 9.6}, {14.9, 16.6}}, {{1, 3.8}, {7.8, 9.8}, {14.8, 17.5}}},
      // Level 1 adds up to 20 s, 2 to 19.1 s, 3 to 19.1 s: level 4 whatever its length.
      {"estimated kills far apart fall to level 4", clip(20000, {1000, 19000}, false),
       {{0, 19.6}}, {{0.8, 19.2}}},
  };
  for (const Case& c : cases) {
    expect_windows(tight_windows(c.clip), c.tight, c.what);
    expect_windows(standard_windows(c.clip), c.standard, c.what);
  }
}

// A level is taken once its windows add up to no more than twelve seconds, and the last level is
// taken regardless. The kills are spaced so that no windows merge, which keeps one expected window
// per kill.
TEST(MontageWindows, StandardLevelsFallPastTwelveSeconds) {
  // Ten exact kills 4 s apart: level 1 adds up to 21.5 s, level 2 to 14.7 s, level 3 to 9.2 s.
  std::vector<std::int64_t> ten;
  std::vector<Window> level3;
  for (int i = 0; i < 10; ++i) {
    const double k = 2 + 4 * i;
    ten.push_back(static_cast<std::int64_t>(k * 1000));
    // The first window leads by 0.1 s more and the last one stays 0.1 s longer: 1.0 + 8 × 0.9 +
    // 1.0 = 9.2 s.
    level3.push_back({k - (i == 0 ? 0.6 : 0.5), k + (i == 9 ? 0.5 : 0.4)});
  }
  expect_windows(standard_windows(clip(40000, ten, true)), level3, "level 3");
  // 31 exact kills 1.3 s apart: even level 4 adds up to 12.4 s, and is taken.
  std::vector<std::int64_t> many;
  std::vector<Window> level4;
  for (int i = 0; i < 31; ++i) {
    const double k = 1 + 1.3 * i;
    // Rounded because 1.3 has no exact binary form: truncation could lose a whole millisecond, far
    // more than the tolerance allows.
    many.push_back(static_cast<std::int64_t>(std::llround(k * 1000)));
    level4.push_back({k - 0.2, k + 0.2});
  }
  expect_windows(standard_windows(clip(42000, many, true)), level4, "level 4");
}

TEST(MontageWindows, PiecesInsideTheClip) {
  // Clamped to the clip; those under 0.2 s dropped., those under 0.2 s dropped.
  auto pieces = windows_to_segments(5, {{-1, 0.1}, {1, 1.15}, {4, 7}});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].start, 4);
  EXPECT_EQ(pieces[0].end, 5);
  EXPECT_EQ(pieces[0].speed, 1);
  EXPECT_TRUE(pieces[0].ramp.empty() && pieces[0].smooth.empty() && !pieces[0].freeze);
}

TEST(MontageText, PlacedByStyleAndAspect) {
  struct Case {
    std::string style;
    bool vertical;
    double x, y, size;
  };
  for (const Case& c : {Case{"tag", true, 0.06, 0.07, 0.035}, Case{"tag", false, 0.06, 0.07, 0.045},
                        Case{"impact", true, 0.5, 0.22, 0.075},
                        Case{"impact", false, 0.5, 0.15, 0.11}}) {
    // The 6 is the length available, not an end time: the title starts at 4 and lasts 2.5 s, to
    // 6.5.
    Text t = montage_text("ACE", c.style, 4, 6, c.vertical);
    EXPECT_EQ(t.style, c.style);
    EXPECT_EQ(t.anim, "none");
    EXPECT_EQ(t.x, c.x);
    EXPECT_EQ(t.y, c.y);
    EXPECT_EQ(t.size, c.size);
    EXPECT_EQ(t.start, 4);
    EXPECT_EQ(t.end, 6.5);
    EXPECT_EQ(t.id.substr(0, 2), "t_");
  }
  // With less than 2.5 s available, the title ends with its item.
  EXPECT_EQ(montage_text("x", "tag", 0, 1.2, false).end, 1.2);
}

TEST(MontageText, ClutchTitles) {
  // The 1 must not follow a letter or digit, so "a1v3" and "11v3" fall back to the plain title
  // while a bracket is accepted. A failed match does not end the search: "1vx" is passed over and
  // "1v5" found.
  const std::pair<const char*, const char*> cases[] = {
      {"Clutch 1v4", "1V4 CLUTCH"},  {"1V2 won", "1V2 CLUTCH"},  {"clutch(1v3)", "1V3 CLUTCH"},
      {"Won a1v3", "CLUTCH"},        {"11v3", "CLUTCH"},         {"clutch 1v", "CLUTCH"},
      {"1vx then 1v5", "1V5 CLUTCH"}, {"", "CLUTCH"},
  };
  for (const auto& [label, title] : cases) EXPECT_EQ(clutch_title(label), title) << label;
}

TEST(MontageText, BestOfDayUsesTheLocalDay) {
  const char* saved = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned; afterwards
  // that pointer only tells an unset variable from an empty one.
  const std::string was = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  // The zone belongs to the whole process and is reread here, so each change of TZ needs its own
  // call, as does the restoring at the end.
  tzset();
  // 2025-09-29 02:00 UTC is still 28 September in New York.
  EXPECT_EQ(best_of_day_label(1759111200000), "SEP 28");
  // Twelve hours on it is 10:00 in New York, on the next local day.
  EXPECT_EQ(best_of_day_label(1759111200000 + 12 * 3600 * 1000), "SEP 29");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(best_of_day_label(1759111200000), "SEP 29");
  // Exactly midnight UTC on the first, which already counts as the new day and is written without
  // a leading zero.
  EXPECT_EQ(best_of_day_label(1738368000000), "FEB 1");
  if (saved)
    setenv("TZ", was.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace brenx::studio
