// Clip windows, won fights and their picking, preview placement and the ffmpeg argument lists,
// from report and review values written here.
#include "film/fights.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "film/job.hpp"

namespace brenx::film {
namespace {

// Number kinds survive parsing, so 4.5, 1.5e3 and 13000.0 below are floats, which the time fields
// do not accept.
Json j(std::string_view text) { return Json::parse(text); }

TEST(FilmFights, LostFightWindows) {
  // No window means that the fight is dropped from the result, not returned empty.
  struct Case {
    const char* fight;
    std::optional<FightWindow> window;
  };
  // Window fields are life, from, to and death. Clip ends are judged separately: -7 is raised to
  // 0, while the float 1.5e3 is replaced by the default, 60000 + 2000 = 62000. A clip of 1000 ms
  // is kept and one of 999 drops the fight, without falling back to the defaults. At the top of
  // the range the end stops at the largest int64 instead of wrapping, and a death too large for
  // int64 drops the fight.
  const Case cases[] = {
      // No clip window: 9 s before the death, never before the start, 2 s after.
      {R"({"life":1,"death_ms":4000})", FightWindow{1, 0, 6000, 4000}},
      {R"({"life":2,"death_ms":60000})", FightWindow{2, 51000, 62000, 60000}},
      {R"({"life":3,"death_ms":60000,"clip":{"from_ms":50000,"to_ms":51000}})", FightWindow{3, 50000, 51000, 60000}},
      {R"({"life":3,"death_ms":60000,"clip":{"from_ms":50000,"to_ms":50999}})", std::nullopt},
      {R"({"life":4,"death_ms":60000,"clip":{"from_ms":-7,"to_ms":1.5e3}})", FightWindow{4, 0, 62000, 60000}},
      {R"({"life":5,"death_ms":4.5})", std::nullopt},
      {R"({"death_ms":4000})", std::nullopt},
      {R"({"life":6,"death_ms":18446744073709551615})", std::nullopt},
      {R"({"life":7,"death_ms":-9223372036854775808})", std::nullopt},
      {R"({"life":8,"death_ms":9223372036854775807})",
       FightWindow{8, 9223372036854766807, std::numeric_limits<std::int64_t>::max(), 9223372036854775807}},
  };
  for (const auto& c : cases) {
    auto w = fight_windows(j(std::string(R"({"fights":[)") + c.fight + "]}"));
    if (c.window) EXPECT_EQ(w, std::vector<FightWindow>{*c.window}) << c.fight;
    else EXPECT_TRUE(w.empty()) << c.fight;
  }
  EXPECT_TRUE(fight_windows(j(R"({"fights":{}})")).empty());
  EXPECT_TRUE(fight_windows(j("[]")).empty());
}

TEST(FilmFights, WonFightsAreNamedByLifeAndStart) {
  // The number in a name counts the kept fights of a life by start time, not by their place in the
  // report. In life 2 the fight at 3000 has a 999 ms clip and is dropped without using a number,
  // so 12000 is w2-1 and 30000 is w2-2. A life given as text is dropped too.
  Json report = j(R"({"won":[
    {"life":2,"start_ms":30000,"end_ms":31000,"bullets":[1,2],"first_bullet_ms":30500},
    {"life":1,"start_ms":9000,"sight":{"enemy_seen_ms":8000,"reaction_ms":300}},
    {"life":2,"start_ms":12000,"end_ms":11000,"sight":{"enemy_seen_ms":1,"reaction_ms":2}},
    {"life":2,"start_ms":3000,"end_ms":4000,"clip":{"from_ms":3000,"to_ms":3999}},
    {"life":"3","start_ms":1}
  ]})");
  auto won = won_fights(report, nullptr);
  ASSERT_EQ(won.size(), 3u);
  EXPECT_EQ(won[0].name(), "w1-1");
  EXPECT_EQ(won[0].moment_ms, 8300) << "seen plus reaction";
  // Without a clip the window runs from 5 s before the start to 2 s after the end; with no end
  // given, the start stands in: 9000 - 5000 and 9000 + 2000.
  EXPECT_EQ(won[0].from_ms, 4000);
  EXPECT_EQ(won[0].to_ms, 11000);
  EXPECT_EQ(won[1].name(), "w2-1");
  EXPECT_EQ(won[1].start_ms, 12000);
  EXPECT_EQ(won[1].end_ms, 12000) << "an end before the start is the start";
  // Seen plus reaction is 1 + 2 = 3 ms, far before the window of 7000 to 14000, so the moment
  // moves to its beginning.
  EXPECT_EQ(won[1].moment_ms, 7000) << "clamped into the window";
  EXPECT_TRUE(won[1].has_sight);
  EXPECT_EQ(won[2].name(), "w2-2");
  EXPECT_EQ(won[2].bullets, 2u);
  EXPECT_EQ(won[2].moment_ms, 30500) << "the first bullet without sight";
  EXPECT_FALSE(won[2].has_sight);
}

TEST(FilmFights, ReviewMarksAFightWithin50Ms) {
  // Life 4 has its own clip, which gives it a valid window despite the extreme start, so it is
  // still there to be compared with the review. The distance between its two starts does not fit
  // in int64.
  Json report = j(R"({"won":[{"life":1,"start_ms":10000},{"life":2,"start_ms":10000},{"life":3,"start_ms":10000},
                             {"life":4,"start_ms":-9223372036854775800,"clip":{"from_ms":0,"to_ms":5000}}]})");
  Json review = j(R"({"wonFights":[{"life":1,"startMs":10050,"killed":true},{"life":2,"startMs":9949,"killed":true},
                                   {"life":3,"startMs":10000,"killed":"yes"},{"life":3,"startMs":10000,"killed":true},
                                   {"life":4,"startMs":9223372036854775000,"killed":true}]})");
  auto won = won_fights(report, &review);
  ASSERT_EQ(won.size(), 4u);
  EXPECT_EQ(won[0].killed, true);
  EXPECT_EQ(won[1].killed, std::nullopt) << "51 ms away";
  EXPECT_EQ(won[2].killed, std::nullopt) << "the first match decides";
  EXPECT_EQ(won[3].killed, std::nullopt) << "far apart, without wrapping";
}

std::vector<std::string> names(const std::vector<WonFight>& fights) {
  std::vector<std::string> out;
  for (const auto& f : fights) out.push_back(f.name());
  return out;
}

TEST(FilmFights, Picking) {
  // Life 2 has the most bullets but no sight, so it is left out until a review marks it killed.
  // Life 4 leads with 2 bullets; lives 1 and 3 tie on 1 and go by start.
  Json report = j(R"({"won":[
    {"life":1,"start_ms":10000,"bullets":[1],"sight":{}},
    {"life":2,"start_ms":20000,"bullets":[1,2,3]},
    {"life":3,"start_ms":30000,"bullets":[1],"sight":{}},
    {"life":4,"start_ms":5000,"bullets":[1,2],"sight":{}}
  ]})");
  EXPECT_EQ(names(pick_fights(report, nullptr)), (std::vector<std::string>{"w4-1", "w1-1", "w3-1"}))
      << "without a review: sight only, most bullets, then earlier";
  // Once there is a review, a kill is required: with none marked the result is empty, and fights
  // the review does not mention are not picked by sight instead.
  Json none_killed = j(R"({"wonFights":[{"life":1,"startMs":10000,"killed":false},
                                        {"life":4,"startMs":5000,"killed":false}]})");
  EXPECT_TRUE(pick_fights(report, &none_killed).empty());
  Json killed = j(R"({"wonFights":[{"life":2,"startMs":20000,"killed":true},{"life":3,"startMs":30000,"killed":true},
                                   {"life":1,"startMs":10000,"killed":false}]})");
  EXPECT_EQ(names(pick_fights(report, &killed)), (std::vector<std::string>{"w2-1", "w3-1"}));

  std::string many = R"({"won":[)";
  // Makes 13 fights with sight, one more than the 12 that are kept. Life 7 has no bullets and so
  // sorts last, though its start is in the middle. Doubled braces are literal ones in the format
  // string.
  for (int i = 0; i < 13; ++i)
    many += fmt::format(R"({}{{"life":{},"start_ms":{},"bullets":{},"sight":{{}}}})", i ? "," : "", i, 1000 * i,
                        i == 7 ? "[]" : "[1]");
  auto picked = pick_fights(j(many + "]}"), nullptr);
  ASSERT_EQ(picked.size(), 12u);
  for (const auto& p : picked) EXPECT_NE(p.life, 7) << "the one that sorts last is dropped";
}

TEST(FilmFights, PreviewPlacement) {
  struct Case {
    std::int64_t from, to, moment;
    std::optional<PreviewSpan> span;
  };
  // A span is an offset from the window's start and a length. For 19000 the offset is 19000 - 1800
  // - 10000 = 7200; for 21000 it would be 9200, but an 11000 ms window leaves 8000 as the last
  // start for 3 s. The extreme moments must end at the same limits without overflowing.
  const Case cases[] = {
      {0, 1200, 600, PreviewSpan{0, 1200}},         // a short window: all of it from 0
      {0, 499, 100, std::nullopt},                  // too short
      {0, 500, 100, PreviewSpan{0, 500}},
      {10000, 21000, 19000, PreviewSpan{7200, 3000}},  // 1.8 s before the moment
      {10000, 21000, 11000, PreviewSpan{0, 3000}},     // the lead falls before the window
      {10000, 21000, 21000, PreviewSpan{8000, 3000}},  // no further than the last 3 s
      {10000, 21000, std::numeric_limits<std::int64_t>::min(), PreviewSpan{0, 3000}},
      {10000, 21000, std::numeric_limits<std::int64_t>::max(), PreviewSpan{8000, 3000}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_span(c.from, c.to, c.moment), c.span) << c.from << ".." << c.to << " @" << c.moment;
}

TEST(FilmFights, ReviewNotePlacesALostFightsPreview) {
  // The death at 19000 is the moment used when the review offers nothing usable.
  FightWindow w{2, 10000, 21000, 19000};
  struct Case {
    const char* review;
    std::int64_t moment;
  };
  // A note is used when the life matches, its tone is watch, its time is an integer and its kind
  // belongs to the lead, so the good note at 12000 is passed over for 13000. An unknown lead finds
  // nothing even if a note's kind has the same name.
  const Case cases[] = {
      {R"({"fights":[{"life":2,"lead":"head_height","notes":[{"tone":"good","kind":"height","tMs":12000},
                                                              {"tone":"watch","kind":"height","tMs":13000}]}]})",
       13000},
      {R"({"fights":[{"life":2,"lead":"whiff","notes":[{"tone":"watch","kind":"result","tMs":14000}]}]})", 14000},
      {R"({"fights":[{"life":2,"lead":"head_height","notes":[{"tone":"watch","kind":"height","tMs":13000.0}]}]})",
       19000},
      {R"({"fights":[{"life":2,"lead":"unknown","notes":[{"tone":"watch","kind":"unknown","tMs":13000}]}]})", 19000},
      {R"({"fights":[{"life":1,"lead":"reload","notes":[{"tone":"watch","kind":"reload","tMs":13000}]}]})", 19000},
      {R"({"fights":"none"})", 19000},
  };
  for (const auto& c : cases) {
    Json review = j(c.review);
    EXPECT_EQ(lost_fight_moment(w, &review), c.moment) << c.review;
  }
  EXPECT_EQ(lost_fight_moment(w, nullptr), 19000);
  // A lead and its note kind can have different names, so the mapping must be kept in step with
  // the kinds the notes use.
  EXPECT_EQ(lead_note_kind("slow_answer"), "shot_first");
  EXPECT_EQ(lead_note_kind("never_stopped"), "stop");
  EXPECT_EQ(lead_note_kind("Spray"), std::nullopt);
}

TEST(FilmFights, ArgumentLists) {
  // The last field chooses the set of encoder options: false gives the crf options with a pixel
  // format, true the p6 preset with a variable bitrate.
  FilmTool soft{"/usr/bin/ffmpeg", "libx264", false};
  FilmTool hard{"/usr/bin/ffmpeg", "h264_nvenc", true};
  using V = std::vector<std::string>;
  // The time before -i seeks in the input, and -t is a length, not an end. The quotes keep the
  // comma inside min() from ending the filter; min() also avoids enlarging a smaller video, and -2
  // keeps the width even.
  EXPECT_EQ(cut_fight_clip("/r/m.mp4", 51000, 11000, soft, "/f/part.mp4"),
            (V{"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "51.000", "-i", "/r/m.mp4", "-t",
               "11.000", "-an", "-vf", "scale=-2:'min(1080,ih)'", "-c:v", "libx264", "-preset", "veryfast", "-crf",
               "27", "-maxrate", "6M", "-bufsize", "8M", "-pix_fmt", "yuv420p", "-g", "30", "-movflags",
               "+faststart", "/f/part.mp4"}));
  EXPECT_EQ(cut_fight_clip("/r/m.mp4", 5, 1000, hard, "/f/part.mp4"),
            (V{"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0.005", "-i", "/r/m.mp4", "-t",
               "1.000", "-an", "-vf", "scale=-2:'min(1080,ih)'", "-c:v", "h264_nvenc", "-preset", "p6", "-rc", "vbr",
               "-b:v", "4M", "-maxrate", "6M", "-bufsize", "8M", "-g", "30", "-movflags", "+faststart",
               "/f/part.mp4"}));
  V thumb{"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0.000", "-i", "/f/fight-1.mp4",
          "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", "/f/fight-1.jpg"};
  EXPECT_EQ(fight_thumbnail("/f/fight-1.mp4", -300, "/f/fight-1.jpg"), thumb) << "a negative time is 0";
  // Index 6 is the value after -ss, so it moves if an option is added before it.
  thumb[6] = "8.500";
  EXPECT_EQ(fight_thumbnail("/f/fight-1.mp4", 8500, "/f/fight-1.jpg"), thumb);
  // The source is the cut clip, so the span's offset counts from the clip's start and not from the
  // match's.
  EXPECT_EQ(fight_preview("/f/fight-1.mp4", {7200, 3000}, "/f/part.mp4"),
            (V{"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "7.200", "-i", "/f/fight-1.mp4", "-t",
               "3.000", "-an", "-vf", "scale=-2:480,fps=30", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30",
               "-pix_fmt", "yuv420p", "-movflags", "+faststart", "/f/part.mp4"}));
}

}  // namespace
}  // namespace brenx::film
