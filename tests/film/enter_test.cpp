// The entry the aim job writes for a read match, from the report and review on disk.
#include "film/enter.hpp"

#include <gtest/gtest.h>

#include "film/store.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using test::write_text;

// Each case writes a report and perhaps a review, runs enter_film and reads the stored entry back.
// A fight, or a won fight with a sight, leaves cut false; a review listing that won fight as not
// killed turns it true again, and a report that does not parse counts as nothing to cut.
TEST(FilmEnter, CutOnlyWithNothingToCut) {
  struct Case {
    const char* report;
    const char* review;  // empty: none
    bool cut;
  };
  const Case cases[] = {
      {R"({"fights":[],"won":[]})", "", true},
      {R"({"fights":[{"life":1,"death_ms":5000}],"won":[]})", "", false},
      {R"({"fights":[],"won":[{"life":1,"start_ms":5000}]})", "", true},                  // no sight: never picked
      {R"({"fights":[],"won":[{"life":1,"start_ms":5000,"sight":{}}]})", "", false},
      {R"({"fights":[],"won":[{"life":1,"start_ms":5000,"sight":{}}]})",
       R"({"wonFights":[{"life":1,"startMs":5000,"killed":false}]})", true},
      {"not json", "", true},
  };
  test::FakeClock fake{1'765'000'000'000};
  test::ScopedClock use_clock{fake};
  for (const auto& c : cases) {
    // All cases use the key "m", so each needs its own directory, or a review left by one would
    // change the next.
    test::DataDir dir;
    fs::path data = dir.path();
    write_text(aim_report_path_for_key(data, "m"), c.report);
    if (*c.review) write_text(review_path(data, "m"), c.review);
    enter_film(data, "/rec/m.mp4");
    auto e = read_film_entry(data, "m");
    ASSERT_TRUE(e) << c.report;
    EXPECT_EQ(e->cut, c.cut) << c.report << " " << c.review;
    // Exact equality holds because the fake clock is not advanced between the write and this
    // check.
    EXPECT_EQ(e->created_ms, fake.now_ms());
  }
}

TEST(FilmEnter, PlayedFromTheReportOrTheName) {
  test::FakeClock fake{1'765'000'000'000};
  test::ScopedClock use_clock{fake};
  test::DataDir dir;
  fs::path data = dir.path();
  const std::string rec = "/rec/Valorant-20251201-203000.mp4";
  const std::string key = "Valorant-20251201-203000";
  write_text(aim_report_path_for_key(data, key), R"({"recording":{"started_at_ms":1764990000000},"fights":[]})");
  enter_film(data, rec);
  EXPECT_EQ(read_film_entry(data, key)->played_ms, 1'764'990'000'000);
  // No believable start in the report: the stamp in the name.
  write_text(aim_report_path_for_key(data, key), R"({"recording":{"started_at_ms":-1},"fights":[]})");
  // The entry already holds 1'764'990'000'000 from the first run, so this also shows that a stamp
  // in the name replaces a stored time.
  enter_film(data, rec);
  auto stamp = read_film_entry(data, key)->played_ms;
  EXPECT_NE(stamp, 1'764'990'000'000);
  // The stamp is local wall time and no zone is set here, so only a bound is checked: 20:30 UTC
  // that day is 1'764'621'000'000, over 33 hours above it.
  EXPECT_GT(stamp, 1'764'500'000'000);
  // Neither: the time stays as it was.
  Entry e;
  e.key = "m2";
  e.recording = "/rec/m2.mp4";
  // Far from the fake clock's time, so a creation time stamped anew would show.
  e.created_ms = 3;
  e.played_ms = 1'700'000'000'000;
  ASSERT_TRUE(write_film_entry(data, e));
  write_text(aim_report_path_for_key(data, "m2"), "{}");
  enter_film(data, "/rec/m2.mp4");
  EXPECT_EQ(read_film_entry(data, "m2")->played_ms, 1'700'000'000'000);
  EXPECT_EQ(read_film_entry(data, "m2")->created_ms, 3);
}

}  // namespace
}  // namespace brenx::film
