// The Film list's order and the play times it repairs, and the date and time stamps of
// recording names read in the computer's own time zone (Berlin here, with its clock changes).
#include "film/entries.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using test::read_text;
using test::write_text;

// Berlin's time zone for the life of a test.
class InBerlin {
 public:
  InBerlin() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~InBerlin() { ::tzset(); }

 private:
  test::EnvGuard env_{"TZ"};
};

constexpr std::int64_t kHour = 3'600'000;
// 2024-03-07 17:15:02 UTC, 18:15:02 in Berlin (winter time).
constexpr std::int64_t kMarch7 = 1'709'831'702'000;

TEST(StemStamp, ReadsLocalWallTime) {
  InBerlin tz;
  struct Case {
    std::string text;
    std::optional<std::int64_t> at;
  } cases[] = {
      {"a-20240307-181502", kMarch7},
      {"20240307-181502", kMarch7},
      {"Valorant 20240307-181502x9", kMarch7},  // what follows is not looked at
      {"a120240307-181502", std::nullopt},      // directly after a digit
      {"a-20240307-18150", std::nullopt},
      {"a-20240307_181502", std::nullopt},
      {"a-20240230-120000", std::nullopt},       // no 30 February
      {"a-20240307-241502", std::nullopt},
      {"a-20240307-186002", std::nullopt},
      {"a-20240307-181560", std::nullopt},
      {"a-20191231-235959", std::nullopt},       // before the believable bound
      {"a-20191231-120000-b-20240307-181502", kMarch7},  // the second stamp, after one from 2019
      {"x-20200101-010000", std::nullopt},       // 2020-01-01 00:00 UTC exactly: not believed
      {"x-20200101-010001", 1'577'836'801'000},
      {"\xc3\xa9-20240307-181502", kMarch7},     // a stamp after a two-byte character
      {"2024-03-07 18:15:02", std::nullopt},
      {"", std::nullopt},
      // Summer time: 2024-07-01 12:00 in Berlin is 10:00 UTC.
      {"r-20240701-120000", 1'719'828'000'000},
      // The clocks go back at 03:00 on 27 October 2024: 02:30 happens twice; the first one is
      // 00:30 UTC.
      {"r-20241027-023000", 1'729'989'000'000},
      {"r-20241027-033000", 1'729'989'000'000 + 2 * kHour},
      // They go forward at 02:00 on 31 March 2024: 02:30 never happens, so the next stamp counts.
      {"r-20240331-023000", std::nullopt},
      {"r-20240331-023000-20240331-033000", 1'711'848'600'000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stem_stamp(c.text), c.at) << c.text;
}

TEST(StemStamp, StartTimeFromStoredThenStemThenKey) {
  InBerlin tz;
  EXPECT_EQ(recording_started_ms(kMarch7 + 5, "/r/x.mp4", "x"), kMarch7 + 5);
  // Exactly the bound is not believed: the file name is used instead.
  EXPECT_EQ(recording_started_ms(kBelievableAfterMs, "/r/a-20240307-181502.mp4", "k"), kMarch7);
  EXPECT_EQ(recording_started_ms(std::nullopt, "C:\\r\\a-20240307-181502.mp4", "k"), kMarch7);
  EXPECT_EQ(recording_started_ms(-5, "/r/x.mp4", "b-20240307-181502"), kMarch7);
  // The directory part is no part of the stem.
  EXPECT_EQ(recording_started_ms(std::nullopt, "/r/20240307-181502/x.mp4", "k"), std::nullopt);
}

class FilmListing : public ::testing::Test {
 protected:
  Entry entry(const std::string& key, std::int64_t created, std::int64_t played = 0) {
    Entry e;
    e.key = key;
    e.recording = "/r/" + key + ".mp4";
    e.created_ms = created;
    e.played_ms = played;
    return e;
  }
  void put(const Entry& e) { ASSERT_TRUE(write_film_entry(data, e)); }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& e : list_film_entries(data)) out.push_back(e.key);
    return out;
  }
  InBerlin tz;
  test::TempDir dir;
  fs::path data = dir.path();
};

TEST_F(FilmListing, NewestPlayedFirstTiesByKey) {
  EXPECT_TRUE(list_film_entries(data).empty());
  const std::int64_t t = 1'700'000'000'000;
  put(entry("old", t - 5000, t - 4000));
  put(entry("b", t, t + 1000));
  put(entry("a", t + 9000, t + 1000));  // played counts, not created
  put(entry("c", t + 3000, t + 1000));
  put(entry("created", t + 2000, 0));   // no play time to be found: it takes its creation time
  put(entry("early", 5, 0));            // nothing believable: sorted by its creation time
  write_text(data / "film" / ".status.json", "{}");
  write_text(data / "film" / "empty" / "clip.mp4", "x");
  write_text(data / "film" / "broken" / "film.json", "{");
  EXPECT_EQ(keys(), (std::vector<std::string>{"created", "c", "b", "a", "old", "early"}));
}

TEST_F(FilmListing, RepairsThePlayTimeOnce) {
  const std::int64_t t = 1'700'000'000'000;
  // The report's recording start wins; a negative one fails the bound and the name is read.
  put(entry("from-report", t));
  write_text(aim_report_path_for_key(data, "from-report"), R"({"recording":{"started_at_ms":1710000000000}})");
  write_text(aim_report_path_for_key(data, "neg"), R"({"recording":{"started_at_ms":-1}})");
  Entry stamped = entry("neg", t);
  stamped.recording = "/r/a-20240307-181502.mp4";
  put(stamped);
  put(entry("float", t));  // not an integer: none
  write_text(aim_report_path_for_key(data, "float"), R"({"recording":{"started_at_ms":1710000000000.0}})");
  put(entry("k-20240307-181502", t));  // from the key
  put(entry("no-time", 1000));         // nothing believable anywhere: stays 0
  put(entry("known", t, t + 7));

  auto listed = list_film_entries(data);
  std::map<std::string, std::int64_t> played;
  for (const auto& e : listed) played[e.key] = e.played_ms;
  std::map<std::string, std::int64_t> want{
      {"from-report", 1'710'000'000'000}, {"neg", kMarch7}, {"float", t}, {"k-20240307-181502", kMarch7},
      {"no-time", 0}, {"known", t + 7}};
  EXPECT_EQ(played, want);
  for (const auto& [key, at] : want) EXPECT_EQ(read_film_entry(data, key)->played_ms, at) << key;
  // Written as the store writes entries, every other field as it was.
  Entry fixed = entry("float", t, t);
  EXPECT_EQ(read_text(film_json_path(data, "float")), serialize_film_entry(fixed));
  // Repaired entries are not looked at again: a report that changes now changes nothing.
  write_text(aim_report_path_for_key(data, "from-report"), R"({"recording":{"started_at_ms":1720000000000}})");
  EXPECT_EQ(list_film_entries(data), listed);
}

}  // namespace
}  // namespace brenx::film
