// The Film list over temp data folders on the fake clock: why recordings that left the aim queue
// were not read (the status file), and the reading pipeline as film_list shows it.
#include "film/list.hpp"

#include <gtest/gtest.h>

#include "aim/store/files.hpp"
#include "aim/store/queue.hpp"
#include "app/busy.hpp"
#include "app/state.hpp"
#include "common/files.hpp"
#include "film/store.hpp"
#include "film/view.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using aim::Seen;
using aim::Skipped;
using aim::Watch;
using test::read_text;
using test::write_text;

// Every time in these tests is an offset from this fixed instant, in milliseconds. The clock does
// not run on by itself, so a limit can be tested to the exact millisecond and entries can be
// compared whole.
constexpr std::int64_t kNow = 1'700'000'000'000;

class FilmList : public ::testing::Test {
 protected:
  // The in-match flag and the current reading live outside the fixture, so both are put back
  // around each test. The destructor also covers a test that an ASSERT ends early with a reading
  // still open.
  FilmList() { set_in_match(false); }
  ~FilmList() override {
    set_in_match(false);
    aim::end_reading();
  }

  const fs::path& data() const { return dir.path(); }
  // Gives the path whether or not the file is there. With present false it names a recording whose
  // file does not exist, which is how the tests stage a lost one.
  std::string recording(const std::string& stem, bool present) {
    fs::path p = data() / "clips" / "raw" / (stem + ".mp4");
    if (present) write_text(p, "video");
    return p.string();
  }
  // An ASSERT in a helper only returns from the helper. The failure is recorded, but the calling
  // test runs on.
  void status(const Watch& w) { ASSERT_TRUE(write_json_atomic(aim::film_status_path(data()), *aim::watch_to_value(w))); }
  // A missing or unparsable status file comes back as an empty Watch, so only a check for
  // something inside it proves that the file was written.
  Watch stored() {
    auto v = read_json_file(aim::film_status_path(data()));
    if (!v) return {};
    return aim::parse_watch(*v).value_or(Watch{});
  }
  // Saves a job in the real queue, as opposed to status(), which only writes what an earlier
  // update remembered. The job counts as queued the moment its recording stopped.
  void queue(const std::string& file, std::int64_t started, std::int64_t duration, double progress = 0,
             std::uint64_t read_ms = 0) {
    aim::Job j;
    j.file = file;
    j.started_at_ms = started;
    j.stopped_at_ms = started + duration;
    j.queued_at_ms = started + duration;
    j.progress = progress;
    j.read_ms = read_ms;
    ASSERT_TRUE(aim::save_aim_job(data(), j));
  }

  // The order matters: scoped uses fake_clock, so it is declared after it and destroyed before it.
  // The fixture's destructor body runs before any of the three go.
  test::DataDir dir;
  test::FakeClock fake_clock{kNow};
  test::ScopedClock scoped{fake_clock};
};

TEST_F(FilmList, WhyARecordingThatLeftTheQueueWasNotRead) {
  // The rows also fix which reason wins when several apply. Under 120,000 ms is "short" even with
  // the file missing or an unreadable report, and the age limit of 48 h (172,800,000 ms) is passed
  // only by the millisecond after it. Only a readable that is the boolean false marks a report
  // unreadable: the string "no" counts as read, and broken JSON counts as no report.
  const struct {
    const char* what;
    std::int64_t duration;
    std::int64_t queued_ago;
    std::uint32_t attempts;
    bool file;
    const char* report;  // nullptr: none
    const char* reason;  // nullptr: no skipped entry
    const char* detail;
  } cases[] = {
      {"119,999 ms", 119'999, 0, 0, false, nullptr, "short", ""},
      {"120,000 ms without report or file", 120'000, 0, 0, false, nullptr, "gone", ""},
      {"two attempts", 120'000, 0, 2, true, nullptr, "failed", ""},
      {"queued exactly 48 h ago", 120'000, 172'800'000, 1, true, nullptr, nullptr, ""},
      {"queued a ms earlier", 120'000, 172'800'001, 1, true, nullptr, "old", ""},
      {"an unreadable report", 120'000, 0, 0, true, R"({"readable":false,"reason":"No HUD was found."})",
       "unreadable", "No HUD was found."},
      {"an unreadable report without a reason", 120'000, 0, 0, true, R"({"readable":false,"reason":5})",
       "unreadable", ""},
      {"a short unreadable one", 100'000, 0, 0, true, R"({"readable":false,"reason":"x"})", "short", ""},
      {"a read one", 120'000, 0, 0, false, R"({"readable":"no"})", nullptr, ""},
      {"a report that is no JSON", 120'000, 0, 0, false, "{", "gone", ""},
  };
  // A new stem for each row keeps the recording and report of one row from deciding the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = "Match-" + std::to_string(++n);
    const std::string file = recording(stem, c.file);
    if (c.report) write_text(aim::aim_report_path(data(), file), c.report);
    // The job is only in the status file and not in the queue, so the update sees it as one that
    // has left. Writing the whole file also clears the skipped entry of the row before.
    status({{{file, kNow - 500'000, kNow - 500'000 + c.duration, kNow - c.queued_ago, c.attempts, 0.0, 0}}, {}});
    Watch w = update_watch_status(data());
    EXPECT_TRUE(w.jobs.empty());
    if (!c.reason) {
      EXPECT_TRUE(w.skipped.empty());
      continue;
    }
    ASSERT_EQ(w.skipped.size(), 1u);
    // The last field is the time the update noticed the job was gone, here the unmoved clock. The
    // duration is the stop time less the start time.
    EXPECT_EQ(w.skipped[0], (Skipped{stem, kNow - 500'000, c.duration, c.reason, c.detail, kNow}));
    EXPECT_EQ(stored(), w);
  }
}

TEST_F(FilmList, SkippedEntriesAgeOutAndMakeRoom) {
  const std::string queued = recording("Match-queued", true);
  queue(queued, kNow - 900'000, 300'000);
  Watch old;
  // An entry exactly kSkippedKeptMs old stays and one a millisecond older goes. The third is brand
  // new, so only the film entry written below for its key can remove it.
  old.skipped = {{"kept", 1, 200'000, "gone", "", kNow - kSkippedKeptMs},
                 {"dropped", 2, 200'000, "gone", "", kNow - kSkippedKeptMs - 1},
                 {"has-film", 3, 200'000, "gone", "", kNow}};
  status(old);
  Entry e;
  e.key = "has-film";
  e.recording = "/r/has-film.mp4";
  e.created_ms = kNow;
  ASSERT_TRUE(write_film_entry(data(), e));
  Watch w = update_watch_status(data());
  ASSERT_EQ(w.jobs.size(), 1u);
  EXPECT_EQ(w.jobs[0].file, queued);
  ASSERT_EQ(w.skipped.size(), 1u);
  EXPECT_EQ(w.skipped[0].key, "kept");

  // Six kept at most: a seventh pushes out the oldest.
  old.skipped.clear();
  // s0 is the newest, skipped at kNow - 1000, and s5 the oldest, at kNow - 6000. The job that left
  // is skipped at kNow, so it takes first place, s5 falls off and s4 ends up last.
  for (int i = 0; i < 6; ++i) old.skipped.push_back({"s" + std::to_string(i), i, 200'000, "too_many", "", kNow - 1000 * (i + 1)});
  old.jobs = {{recording("Match-gone", false), kNow - 600'000, kNow - 300'000, kNow - 300'000, 0, 0.0, 0}};
  status(old);
  w = update_watch_status(data());
  ASSERT_EQ(w.skipped.size(), 6u);
  EXPECT_EQ(w.skipped[0].key, "Match-gone");
  EXPECT_EQ(w.skipped[5].key, "s4");
}

TEST_F(FilmList, TheStatusFileIsWrittenOnlyOnChange) {
  queue(recording("Match-a", true), kNow - 900'000, 300'000);
  const fs::path path = aim::film_status_path(data());
  update_watch_status(data());
  ASSERT_TRUE(fs::exists(path));
  // Setting the time back an hour makes a rewrite show even where the file system keeps coarse
  // times; two writes in quick succession could otherwise look like one.
  const auto past = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, past);
  update_watch_status(data());
  EXPECT_EQ(fs::last_write_time(path), past);
  write_text(path, "not json");
  update_watch_status(data());
  EXPECT_EQ(stored().jobs.size(), 1u) << "an unreadable status file is written again";
}

TEST_F(FilmList, ThePipeline) {
  const std::string a = recording("Match-a", true), b = recording("Match-b", true), c = recording("Match-c", true);
  // The queue lists the newest start first: c, b, a.
  queue(a, kNow - 3'000'000, 1'800'050);
  queue(b, kNow - 2'000'000, 150, 0.4, 9000);
  queue(c, kNow - 1'000'000, 250);
  // The reading began 2000 ms ago with 5000 ms read before that, which gives the readMs of 7000
  // below.
  aim::begin_reading({a, kNow - 2000, 5000, 5000, 0.25});
  Json list = film_list_view();
  ASSERT_EQ(list["pipeline"].size(), 3u) << list.dump(1);
  EXPECT_EQ(list["queued"], 3);
  EXPECT_EQ(list["analysis"], false);
  EXPECT_EQ(list["now"], kNow);
  // This refers into list, so it must not be used once list is assigned again further down.
  const Json& p = list["pipeline"];
  // The job being read comes first whatever its place in the queue, and has no place itself. The
  // estimate is 9% of the duration with halves rounded up: 1,800,050 gives 162,004.5, so 162,005,
  // and 250 gives 22.5, so 23.
  EXPECT_EQ(p[0], Json({{"key", "Match-a"}, {"state", "reading"}, {"startedAtMs", kNow - 3'000'000},
                        {"durationMs", 1'800'050}, {"estimate", 162'005}, {"attempts", 0}, {"maxAttempts", 3},
                        {"readingSinceMs", kNow - 2000}, {"readMs", 7000}, {"progress", 0.25}, {"paused", nullptr}}));
  EXPECT_EQ(p[1], Json({{"key", "Match-c"}, {"state", "queued"}, {"startedAtMs", kNow - 1'000'000},
                        {"durationMs", 250}, {"estimate", 23}, {"attempts", 0}, {"maxAttempts", 3}, {"place", 1}}));
  // Match-b is not being read now, but its saved progress makes it "reading", paused as "waiting"
  // behind Match-a. It still has a place, counted without the job being read.
  EXPECT_EQ(p[2], Json({{"key", "Match-b"}, {"state", "reading"}, {"startedAtMs", kNow - 2'000'000},
                        {"durationMs", 150}, {"estimate", 14}, {"attempts", 0}, {"maxAttempts", 3}, {"place", 2},
                        {"readMs", 9000}, {"progress", 0.4}, {"paused", "waiting"}, {"othersReading", true}}));

  set_in_match(true);
  aim::end_reading();
  // A start 5000 ms ahead of the clock would make the elapsed time negative; it must count as 0
  // and not take away from the 5000 ms already read.
  aim::begin_reading({a, kNow + 5000, 5000, 5000, 0.25});
  list = film_list_view();
  EXPECT_EQ(list["inMatch"], true);
  EXPECT_EQ(list["pipeline"][0]["paused"], "match");
  EXPECT_EQ(list["pipeline"][0]["readMs"], 5000) << "a reading that begins later has read nothing more";
  EXPECT_EQ(list["pipeline"][1]["paused"], "match") << "a queued job says so only in a match";
  EXPECT_EQ(list["pipeline"][2]["paused"], "match");
  aim::end_reading();
  set_in_match(false);
  // With no reading open the rows fall back to queue order c, b, a, so index 1 is now Match-b and
  // index 0 is Match-c.
  list = film_list_view();
  EXPECT_EQ(list["pipeline"][1]["othersReading"], false);
  EXPECT_EQ(list["pipeline"][0]["place"], 1);
}

TEST_F(FilmList, SkippedRowsAndShortRecordings) {
  Watch old;
  // Stored as "gone" but 119,999 ms long: the list must show it as "short", so the duration
  // overrules the stored reason. An empty detail is shown as null.
  old.skipped = {{"stored-short", kNow - 50'000, 119'999, "gone", "", kNow},
                 {"stored-gone", kNow - 90'000, 200'000, "unreadable", "why", kNow}};
  status(old);
  update_state([&](State& s) {
    auto pending = [&](const char* stem, bool present, std::int64_t started, std::int64_t stopped) {
      Pending p;
      p.file = recording(stem, present);
      p.started_at_ms = started;
      p.stopped_at_ms = stopped;
      return p;
    };
    // Only the first may become a row: it lasts 60,000 ms and its file exists. The second is long
    // enough at 200,000 ms, and the third is as short as the first but has no file.
    s.pendingClips = {pending("Match-short", true, kNow - 70'000, kNow - 10'000),
                      pending("Match-long", true, kNow - 400'000, kNow - 200'000),
                      pending("Match-missing", false, kNow - 70'000, kNow - 10'000)};
  });
  Json pipeline = film_list_view()["pipeline"];
  ASSERT_EQ(pipeline.size(), 2u) << "with Film analysis off only the status file's rows";
  update_state([](State& s) { s.aimAnalysis = true; });
  pipeline = film_list_view()["pipeline"];
  ASSERT_EQ(pipeline.size(), 3u) << pipeline.dump(1);
  // Rows from the status file and from pending clips are merged by start time, newest first: 50,
  // 70 and 90 seconds ago. A pending row has no detail or atMs, since no skip was recorded for it.
  EXPECT_EQ(pipeline[0], Json({{"key", "stored-short"}, {"state", "skipped"}, {"startedAtMs", kNow - 50'000},
                               {"durationMs", 119'999}, {"reason", "short"}, {"detail", nullptr}, {"atMs", kNow}}));
  EXPECT_EQ(pipeline[1], Json({{"key", "Match-short"}, {"state", "skipped"}, {"startedAtMs", kNow - 70'000},
                               {"durationMs", 60'000}, {"reason", "short"}}));
  EXPECT_EQ(pipeline[2]["reason"], "unreadable");
  EXPECT_EQ(pipeline[2]["detail"], "why");
  // A short recording that was read, or that is in the queue, is not listed again.
  write_text(aim::aim_report_path(data(), recording("Match-short", true)), "{}");
  EXPECT_EQ(film_list_view()["pipeline"].size(), 2u);
}

TEST_F(FilmList, MatchesInListOrderWithoutFacts) {
  // The first element spells out the pair type because the compiler cannot deduce one from bare
  // braces; the others convert to it. Neither this order nor the order of the keys is the expected
  // one, so the list has to sort by play time.
  for (auto [key, played] : {std::pair<const char*, std::int64_t>{"Match-old", kNow - 100'000}, {"Match-new", kNow},
                             {"Match-unread", kNow - 50'000}}) {
    Entry e;
    e.key = key;
    e.recording = recording(key, false);
    e.created_ms = played;
    e.played_ms = played;
    ASSERT_TRUE(write_film_entry(data(), e));
    if (std::string(key) != "Match-unread") write_text(aim_report_path_for_key(data(), key), R"({"fights":[{}]})");
  }
  Json matches = film_list_view()["matches"];
  ASSERT_EQ(matches.size(), 2u) << "a match whose report does not read is left out";
  EXPECT_EQ(matches[0]["key"], "Match-new");
  EXPECT_EQ(matches[1]["key"], "Match-old");
  EXPECT_FALSE(matches[0].contains("facts"));
  EXPECT_EQ(matches[0]["review"]["offline"], true);
  // A changed report and a new review are read again; the views follow them.
  write_text(aim_report_path_for_key(data(), "Match-new"), R"({"fights":[{},{}],"match_id":"m2"})");
  write_text(review_path(data(), "Match-new"), R"({"fights":[],"rulesVersion":4})");
  matches = film_list_view()["matches"];
  EXPECT_EQ(matches[0]["matchId"], "m2");
  EXPECT_EQ(matches[0]["review"], Json::parse(R"({"fights":[],"rulesVersion":4})"));
  EXPECT_EQ(matches[0]["offline"], false);
  // Without its review file the match must fall back to the offline review, so an earlier read of
  // the file may not linger.
  fs::remove(review_path(data(), "Match-new"));
  EXPECT_EQ(film_list_view()["matches"][0]["review"]["offline"], true);
}

// The list reads the reports that changed on two threads, leaving out what its views never look
// at (the timeline, the sight tracks): each match still shows as its own view shows it, and a
// report nested too deep where the list does not look is no report there either.
TEST_F(FilmList, EachMatchShowsAsItsOwnViewDoes) {
  const fs::path fixtures = BRENX_FILM_FIXTURES;
  Json report = Json::parse(read_text(fixtures / "view-report.json"));
  for (Json& f : report["fights"]) f["sight"]["track"] = Json::parse(R"([[0,1.5,-2],[90,1.25,-1.5]])");
  // Arrays around a number in the first fight's track, which lies inside four containers.
  auto with_track_depth = [&](std::size_t arrays) {
    std::string track = std::string(arrays, '[') + "1" + std::string(arrays, ']');
    Json r = report;
    r["fights"][0]["sight"]["track"] = "TRACK";
    std::string text = dump_compact(r);
    // The nesting is put in as text, in place of the seven characters of the quoted placeholder.
    // The first match is replaced, so the fixture must not hold that string itself.
    text.replace(text.find("\"TRACK\""), 7, track);
    return text;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < 7; ++i) {
    Entry e;
    e.key = "Match-" + std::to_string(i);
    e.recording = recording(e.key, false);
    // Each entry was played a millisecond before the last, so the list keeps the order of entries
    // and matches[i] can be compared with entries[i].
    e.created_ms = kNow - i;
    e.played_ms = kNow - i;
    ASSERT_TRUE(write_film_entry(data(), e));
    // Set before the text is made, because with_track_depth copies report as it stands at the
    // call.
    report["match_id"] = e.key;
    std::string text = dump_compact(report);
    if (i == 5) text = with_track_depth(256 - 4);      // as deep as a value may be
    if (i == 6) text = with_track_depth(256 - 4 + 1);  // a level deeper: no report
    write_text(aim_report_path_for_key(data(), e.key), text);
    entries.push_back(e);
  }
  write_text(review_path(data(), "Match-2"), read_text(fixtures / "view-review.json"));
  const Json matches = film_list_view()["matches"];
  ASSERT_EQ(matches.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    auto view = film_match_detail(data(), entries[i], false);
    ASSERT_TRUE(view) << i;
    EXPECT_EQ(matches[i], *view) << i;
  }
  EXPECT_FALSE(film_match_detail(data(), entries[6], false));
  EXPECT_EQ(matches[2]["offline"], false) << "the stored review is the one shown";
}

}  // namespace
}  // namespace brenx::film
