// The pure parts of placing clips from highlights: reading the reply, the clock alignment, the
// covering recording, the names of clip files and the aim-link rules the pass relies on.
#include "sync/highlights.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sync/services.hpp"

namespace brenx {
namespace {

// Checks, on fixed values and without a recorder or a server, the steps that place a clip: a reply
// is read into events and anchors, score marks and anchors give the offset between match time and
// recording time, and that offset turns kill times into clip times. Other tests pin which
// recording covers a match, what a clip file may be called and how recordings and replays are tied
// to matches. Times are whole milliseconds throughout, and the limits are tested on both sides
// where an off-by-one would show.
constexpr std::int64_t kMin = 60'000;

TEST(Highlights, ReadsEventsAnchorsAndMatchFacts) {
  // Elements come in two shapes, an object with named fields or an array in a fixed order: kind,
  // label, round, start, end, score. The array has no place for kills here, so the second event
  // ends up with empty lists and inexact kills. The unknown field "extra" does not spoil the first
  // event.
  Json reply = Json::parse(R"({
    "events": [
      {"kind": "ace", "label": "Ace", "round": 7, "startMs": 1000, "endMs": 9000, "score": 90,
       "kills": [2000, 3000], "killsExact": true, "heads": [3000], "extra": 1},
      ["clutch", "1v3", 12, 5000, 6000, 40]
    ],
    "anchors": [{"n": 3, "endGt": 300000}, [4, 400000]],
    "match": {"startedAt": "2026-03-01T18:04:05.250Z", "durationMs": 1800000,
              "map": "Ascent", "agent": "Jett", "queue": 5},
    "kills": [10, 20], "killsExact": true, "heads": [20]
  })");
  Highlights h = read_highlights(reply);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0], (Event{"ace", "Ace", 7, 1000, 9000, 90, {2000, 3000}, true, {3000}}));
  EXPECT_EQ(h.events[1], (Event{"clutch", "1v3", 12, 5000, 6000, 40, {}, false, {}}));
  EXPECT_EQ(h.anchors, (std::vector<Anchor>{{3, 300000}, {4, 400000}}));
  EXPECT_EQ(h.started_at_ms, 1772388245250);
  EXPECT_EQ(h.duration_ms, 1800000);
  EXPECT_EQ(h.map, "Ascent");
  EXPECT_EQ(h.queue, std::nullopt);  // not a string
  EXPECT_EQ(h.kills, (std::vector<std::int64_t>{10, 20}));
  EXPECT_TRUE(h.kills_exact);
  EXPECT_EQ(h.heads, std::vector<std::int64_t>{20});
}

TEST(Highlights, OneUnreadableElementEmptiesItsList) {
  // In turn: a score that is not an integer beside a good event, a missing label, an object where
  // a list belongs with an anchor lacking its time, and arrays of the wrong length. The good event
  // of the first case is dropped with its neighbour.
  const char* cases[] = {
      R"({"events": [{"kind": "a", "label": "A", "round": 1, "startMs": 0, "endMs": 1,
                      "score": 1}, {"kind": "b", "label": "B", "round": 1, "startMs": 0,
                      "endMs": 1, "score": 1.5}]})",
      R"({"events": [{"kind": "a", "round": 1, "startMs": 0, "endMs": 1, "score": 1}]})",
      R"({"events": {"kind": "a"}, "anchors": [{"n": 1}]})",
      R"({"events": [["a", "A", 1, 0, 1]], "anchors": [[1, 2, 3]]})",
  };
  for (const char* text : cases) {
    Highlights h = read_highlights(Json::parse(text));
    EXPECT_TRUE(h.events.empty()) << text;
    EXPECT_TRUE(h.anchors.empty()) << text;
  }
  // A negative duration is used as 0, while the value as reported is kept beside it.
  Highlights h = read_highlights(Json::parse(R"({"match": {"durationMs": -5}})"));
  EXPECT_EQ(h.duration_ms, 0);
  EXPECT_EQ(h.reported_duration_ms, -5);
  EXPECT_EQ(h.started_at_ms, std::nullopt);
}

TEST(Highlights, Rfc3339Times) {
  // An offset is taken off to reach UTC, so 19:04:05.25+01:00 and 17:04:05.2509-01:00 are the same
  // instant. Digits past the millisecond are cut, not rounded: .2509 gives 250. Before 1970 the
  // fraction still counts forwards, so half a second before the epoch is -1000 + 500 = -500.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T18:04:05.250Z", 1772388245250},
      {"2026-03-01T19:04:05.25+01:00", 1772388245250},
      {"2026-03-01t17:04:05.2509-01:00z", std::nullopt},
      {"2026-03-01t17:04:05.2509-01:00", 1772388245250},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-03-01 18:04:05Z", std::nullopt},
      {"2026-03-01T18:04:05", std::nullopt},
      {"2026-03-01T18:04:05.Z", std::nullopt},
      {"2026-13-01T18:04:05Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T18:04:05+0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_rfc3339_ms(text), ms) << text;
}

TEST(Highlights, OffsetFromScoreMarks) {
  Pending p;
  // An offset is the mark's time less the recording's start less the anchor's time: 1,195,000 -
  // 1,000,000 - 100,000 = 95,000. The mark for round 9 would need an anchor for 8 completed
  // rounds; there is none, so it gives no offset.
  p.started_at_ms = 1'000'000;
  // Marks for rounds 2, 3 and 4 pair with the anchors of 1, 2 and 3 completed rounds.
  p.marks = {{1'000'000 + 100'000 + 95'000, 2},
             {1'000'000 + 200'000 + 95'600, 3},
             {1'000'000 + 300'000 + 99'000, 4},
             {1'000'000 + 500'000, 9}};
  std::vector<Anchor> anchors = {{1, 100'000}, {2, 200'000}, {3, 300'000}};
  EXPECT_EQ(score_mark_offsets(p, anchors), (std::vector<std::int64_t>{95'000, 95'600, 99'000}));
  // 95,000 and 95,600 agree within 1.2 s: the earlier one wins.
  EXPECT_EQ(estimate_recording_offset(p, anchors), 95'000);

  // The offsets are now 90,000, 95,000 and 99,000, with gaps of 5,000 and 4,000, both wider than
  // the 1.2 s that counts as agreement.
  p.marks = {{1'000'000 + 100'000 + 90'000, 2},
             {1'000'000 + 200'000 + 95'000, 3},
             {1'000'000 + 300'000 + 99'000, 4}};
  EXPECT_EQ(estimate_recording_offset(p, anchors), 95'000);  // none agree: the middle one
  p.marks = {{1'000'000 + 300'000 + 99'000, 4}};
  EXPECT_EQ(estimate_recording_offset(p, anchors), 99'000);
  // Round 1 would need an anchor for 0 completed rounds, so no offset is left to estimate from.
  p.marks = {{1'000'000, 1}};
  EXPECT_EQ(estimate_recording_offset(p, anchors), std::nullopt);
}

TEST(Highlights, KillTimesInAClip) {
  // Out of order and with one time twice on purpose: the result is sorted and holds 5000 once.
  // Each kill moves by 10,000 - 11,000 = -1,000, so 30,000 lands on 29,000, outside a clip of 20 s
  // but inside one of 29 s, whose very end still counts.
  std::vector<std::int64_t> kills = {5000, 1000, 7000, 5000, 30000};
  // Game zero 10 s into the recording, the clip from 11 s for 20 s: match 1 s is clip 0.
  EXPECT_EQ(kill_times_in_recording(kills, 10'000, 11'000, 20'000),
            (std::vector<std::int64_t>{0, 4000, 6000}));
  EXPECT_EQ(kill_times_in_recording(kills, 10'000, 11'000, 29'000),
            (std::vector<std::int64_t>{0, 4000, 6000, 29000}));
}

TEST(Highlights, CoveringRecording) {
  const std::int64_t match = 100 * kMin;
  auto rec = [](std::int64_t start, std::int64_t stop) {
    Pending p;
    p.started_at_ms = start;
    p.stopped_at_ms = stop;
    return p;
  };
  // The wanted value is an index into the recordings, so 0 means the first one was found and
  // nullopt that none covers the match. A duration of 0 leaves only the start to judge by, and
  // then ten minutes late is the limit.
  struct Case {
    std::vector<Pending> recordings;
    std::int64_t duration;
    std::optional<std::size_t> want;
  };
  // With a known duration a later start is accepted if at least a minute of the match was left: 11
  // minutes late in a match of 12 leaves 60,000 ms and passes, while a millisecond less does not.
  const Case cases[] = {
      {{rec(match + 9 * kMin, match + 40 * kMin)}, 0, 0},
      {{rec(match + 10 * kMin, match + 40 * kMin)}, 0, 0},
      {{rec(match + 11 * kMin, match + 40 * kMin)}, 0, std::nullopt},
      // Eleven minutes in, the match (30 min) ended 19 min after the recording started.
      {{rec(match + 11 * kMin, match + 40 * kMin)}, 30 * kMin, 0},
      {{rec(match + 11 * kMin, match + 40 * kMin)}, 11 * kMin + 59'999, std::nullopt},
      {{rec(match + 11 * kMin, match + 40 * kMin)}, 12 * kMin, 0},
      // A recording that stopped before the match began does not cover it; the first that
      // does wins.
      {{rec(match - 50 * kMin, match - 1), rec(match - 1, match), rec(match, match + 1)}, 0, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(covering_recording(cases[i].recordings, match, cases[i].duration), cases[i].want)
        << i;
}

TEST(Highlights, ClipKinds) {
  for (const char* ok : {"ace", "multi_kill", "Clutch-1v3", "x9"}) EXPECT_TRUE(is_clip_kind(ok));
  // Path separators, dots, white space, letters outside ASCII and the empty string are refused.
  for (const char* bad : {"", "../ace", "a/b", "a\\b", "a b", "ace.mp4", "é", "a\nb"})
    EXPECT_FALSE(is_clip_kind(bad)) << bad;
}

TEST(Highlights, ManualClipNames) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv runs, because the pointer from getenv may no longer be valid
  // afterwards.
  std::string saved = old ? old : "";
  // The expected names hold a clock time, which depends on the time zone of the machine unless it
  // is pinned.
  setenv("TZ", "UTC", 1);
  tzset();
  // The index counts from 0 and the name from 1, so index 0 ends in -1 and index 2 in -3.
  EXPECT_EQ(manual_clip_name("/c", 1772388245250, 0),
            std::filesystem::path("/c/manual-20260301-180405-1.mp4"));
  EXPECT_EQ(manual_clip_name("/c", 0, 2), std::filesystem::path("/c/manual-19700101-000000-3.mp4"));
  // An unset variable is not the same as an empty one, so it is removed again rather than set to
  // nothing.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library keeps its own copy of the zone; without this call later tests in the process
  // could still run in UTC.
  tzset();
}

TEST(AimLinkRules, RecordingNearAMatch) {
  const std::int64_t noon = 1'700'000'000'000;
  const std::int64_t start = noon, stop = noon + 40 * kMin;
  using Entries = std::vector<std::pair<std::string, std::int64_t>>;
  struct Case {
    Entries entries;
    std::optional<std::string> want;
  };
  // A recording fits if it started between ten minutes before the match and the match's end, both
  // limits included. Of several that fit the latest start wins, and of equal starts the one listed
  // last.
  const Case cases[] = {
      {{{"a", noon - 10 * kMin}}, "a"},
      {{{"a", noon - 10 * kMin - 1000}}, std::nullopt},
      {{{"a", stop}}, "a"},
      {{{"a", stop + 1000}}, std::nullopt},
      {{{"late", noon + 5 * kMin}, {"early", noon - 5 * kMin}}, "late"},
      {{{"first", noon}, {"second", noon}}, "second"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_recording_near(c.entries, start, stop), c.want);
}

TEST(AimLinkRules, ReplayNames) {
  std::vector<ReplayFile> replays = {
      {"/r/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.vrf", 3},
      {"/r/not-a-match.vrf", 2},
      {"/r/11111111-2222-3333-4444-555555555555.VRF", 1},
  };
  // A name counts only if it is a match id; the extension may be in either case, and the id comes
  // out in lower case so that it can be compared with ids from elsewhere.
  auto by_match = replays_by_match(replays);
  ASSERT_EQ(by_match.size(), 2u);
  EXPECT_EQ(by_match[0].first, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(by_match[1].first, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(by_match[1].second.modified_ms, 1);
}

}  // namespace
}  // namespace brenx
