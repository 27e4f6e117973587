// The exchange of facts and reviews with the service, against the fake service on loopback and
// on the fake clock: what is uploaded and when, what is kept of the answer, the waits after
// failures, and when reviews are fetched again.
#include "film/exchange.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/files.hpp"
#include "film/reviews.hpp"
#include "film/store.hpp"
#include "kit/fake_clock.hpp"
#include "kit/nested_json.hpp"
#include "kit/service_fixture.hpp"

namespace brenx::film {
namespace {

using test::read_text;
using test::Received;
using test::Reply;
using test::write_text;

constexpr std::string_view kReviewIn = "Film: Brenx's review of your last match is in.";
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

Json review(std::int64_t version) { return {{"fights", Json::array()}, {"rulesVersion", version}}; }

class FilmExchange : public test::ServiceTest {
 protected:
  FilmExchange() {
    reset_film_exchange();
    io.log = [this](std::string_view line) { logged.emplace_back(line); };
    io.ffmpeg = [] { return std::optional<FilmTool>(); };
    sign_in_as("t1");
    // GET answers the rules or the review of one key, as the test scripts them.
    brenx.on("GET", "/api/kelvane/aim", [this](const Received& r) {
      if (r.query == "rulesVersion=1") return rules;
      std::string key = r.query.substr(r.query.find('=') + 1);
      return answer ? answer(key) : Reply::json({{"error", "not found"}}, 404);
    });
  }
  ~FilmExchange() override {
    reset_film_exchange();
    for (const auto& key : keys) forget_film_work(key);
  }

  // A cut match played `age` ms before the start, with its report unless told otherwise.
  Entry put(const std::string& key, std::int64_t age, bool with_report = true) {
    Entry e;
    e.key = key;
    e.recording = "/raw/" + key + ".mp4";
    e.created_ms = start - age;
    e.played_ms = start - age;
    e.cut = true;
    EXPECT_TRUE(write_film_entry(data, e));
    if (with_report) write_text(aim_report_path_for_key(data, key), R"({"fights":[],"match":")" + key + R"("})");
    keys.push_back(key);
    return e;
  }
  // A match whose review of that version is stored, last fetched at `reviewed`.
  void reviewed(const std::string& key, std::int64_t age, const Json& stored, std::int64_t reviewed_at) {
    Entry e = put(key, age);
    e.uploaded = true;
    e.reviewed_ms = reviewed_at;
    ASSERT_TRUE(write_film_entry(data, e));
    ASSERT_TRUE(write_review(data, key, stored));
  }
  Entry on_disk(const std::string& key) { return read_film_entry(data, key).value_or(Entry{}); }
  std::size_t posts() { return brenx.requests("POST", "/api/kelvane/aim").size(); }
  std::size_t gets(const std::string& query) {
    std::size_t n = 0;
    for (const auto& r : brenx.requests("GET", "/api/kelvane/aim")) n += r.query == query;
    return n;
  }
  std::size_t fetches(const std::string& key) { return gets("recordingKey=" + key); }
  void exchange(std::int64_t at) { film_exchange(io, data, at); }

  fs::path data = data_.path();
  const std::int64_t start = 1'765'000'000'000;
  test::FakeClock fake{start};
  test::ScopedClock use_clock{fake};
  FilmJobIo io;
  std::vector<std::string> logged;
  std::vector<std::string> keys;
  Reply rules = Reply::json({{"rulesVersion", 1}});
  std::function<Reply(const std::string& key)> answer;
};

TEST_F(FilmExchange, TheNewestDueMatchIsUploadedAndItsReviewKeptAsReceived) {
  put("older", 2 * kHour);
  put("newer", kHour);
  fs::path dir = film_dir(data, "newer");
  for (const char* name : {"fight-1.mp4", "fight-1-p.mp4", "fight-w2-1-p.mp4", "fight-1.jpg"}) write_text(dir / name, "x");
  // An earlier review, with a second name for its file: a write in place would show through it.
  write_text(review_path(data, "newer"), R"({"fights":[]})");
  fs::create_hard_link(review_path(data, "newer"), data / "earlier-review");
  const Json answer_json = {{"fights", {{{"life", 1}, {"lead", "whiff"}, {"notes", Json::array()}}}},
                            {"rulesVersion", 2},
                            {"summary", {{"b", 1}, {"a", "x"}}}};
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(answer_json));

  // Through the cycle, whose preview pass claims the key first.
  film_cycle(io);
  ASSERT_EQ(posts(), 1u);
  Json body = brenx.requests("POST", "/api/kelvane/aim")[0].json();
  EXPECT_EQ(body, (Json{{"recordingKey", "newer"}, {"facts", *read_json_file(aim_report_path_for_key(data, "newer"))}}));
  EXPECT_EQ(read_text(review_path(data, "newer")), answer_json.dump());
  EXPECT_EQ(read_text(data / "earlier-review"), R"({"fights":[]})") << "the review replaces the old file";
  for (const auto& f : fs::directory_iterator(data / "aim"))
    EXPECT_EQ(f.path().filename().string().find("tmp"), std::string::npos) << f.path();
  EXPECT_FALSE(fs::exists(dir / "fight-1-p.mp4"));
  EXPECT_FALSE(fs::exists(dir / "fight-w2-1-p.mp4"));
  EXPECT_TRUE(fs::exists(dir / "fight-1.mp4"));
  EXPECT_TRUE(fs::exists(dir / "fight-1.jpg"));
  EXPECT_TRUE(claim_previews("newer")) << "the previews are made again from the new review";
  Entry e = on_disk("newer");
  EXPECT_TRUE(e.uploaded);
  EXPECT_EQ(e.upload_attempts, 0u);
  EXPECT_EQ(e.reviewed_ms, start);
  EXPECT_NE(e.facts_ms, 0);
  EXPECT_EQ(e.facts_ms, report_mtime_ms(data, "newer"));
  EXPECT_EQ(logged, std::vector<std::string>{std::string(kReviewIn)});
  EXPECT_FALSE(on_disk("older").uploaded) << "one upload per cycle";
  EXPECT_EQ(brenx.requests("GET", "/api/kelvane/aim").size(), 0u) << "an upload ends the exchange";

  // The next cycle sends the other one.
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(2)));
  fake.advance(15'000);
  film_cycle(io);
  EXPECT_EQ(posts(), 2u);
  EXPECT_TRUE(on_disk("older").uploaded);
}

TEST_F(FilmExchange, FailedUploadsWaitLongerEachTimeUpToSixHours) {
  put("m", kHour);
  const Reply failures[] = {Reply::json({{"error", "down"}}, 500), Reply::json({{"ok", true}}),
                            Reply::json({{"fights", Json::object()}}), Reply::no_answer()};
  const std::int64_t waits[] = {5, 10, 20, 40, 80, 160, 320, 360, 360};
  std::int64_t now = start;
  for (std::size_t k = 0; k < std::size(waits); ++k) {
    SCOPED_TRACE(k);
    if (k > 0) {
      exchange(now - 1);
      EXPECT_EQ(posts(), k) << "not before its time";
    }
    brenx.reply("POST", "/api/kelvane/aim", failures[k % std::size(failures)]);
    exchange(now);
    EXPECT_EQ(posts(), k + 1);
    Entry e = on_disk("m");
    EXPECT_FALSE(e.uploaded);
    EXPECT_EQ(e.upload_attempts, k + 1);
    EXPECT_EQ(e.next_upload_ms, now + waits[k] * kMin);
    now = e.next_upload_ms;
  }
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(fs::exists(review_path(data, "m")));
  // A review at last: the count starts again.
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(now);
  EXPECT_TRUE(on_disk("m").uploaded);
  EXPECT_EQ(on_disk("m").upload_attempts, 0u);
}

// A review handed over by a caller, not read from an answer, is still refused when it is nested
// past the readers' limit: it would be printed into its file level by level.
TEST(ReviewFromReply, RefusesAReviewNestedPastTheReadersLimit) {
  for (std::size_t levels : {256u, 257u, 100'000u}) {
    SCOPED_TRACE(testing::Message() << levels << " levels");
    const std::string text = R"({"fights":)" + test::nested_arrays(levels - 1) + "}";
    auto review = review_from_reply(Json::parse(text));
    if (levels > 256) {
      ASSERT_FALSE(review);
      EXPECT_EQ(review.error().full(), "the value is nested more than 256 levels deep");
      continue;
    }
    ASSERT_TRUE(review) << review.error().full();
    EXPECT_EQ(dump_compact(*review), text);
  }
}

// The review line is logged once the review is saved: a review that cannot be written is not
// announced, and its facts go out again 5 minutes later.
TEST_F(FilmExchange, AReviewThatCannotBeSavedIsAskedForAgainIn5Minutes) {
  put("m", kHour);
  // A folder in the review file's place: the rename over it fails.
  write_text(review_path(data, "m") / "in-the-way", "x");
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start);
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(logged.empty());
  Entry e = on_disk("m");
  EXPECT_FALSE(e.uploaded);
  EXPECT_EQ(e.upload_attempts, 0u);
  EXPECT_EQ(e.next_upload_ms, start + 5 * kMin);
  exchange(start + 5 * kMin - 1);
  EXPECT_EQ(posts(), 1u);
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start + 5 * kMin);
  EXPECT_EQ(posts(), 2u);
  EXPECT_TRUE(logged.empty()) << "still not saved";
  fs::remove_all(review_path(data, "m"));
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start + 10 * kMin);
  EXPECT_EQ(read_text(review_path(data, "m")), review(1).dump());
  EXPECT_EQ(logged, std::vector<std::string>{std::string(kReviewIn)});
  EXPECT_TRUE(on_disk("m").uploaded);
}

TEST_F(FilmExchange, AReportRewrittenAfterItsReviewIsSentAgainAtOnce) {
  put("m", kHour);
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start);
  ASSERT_TRUE(on_disk("m").uploaded);
  exchange(start + 15'000);
  EXPECT_EQ(posts(), 1u) << "the same facts are not sent twice";
  // Left over from earlier failures; a new report clears them.
  Entry e = on_disk("m");
  e.upload_attempts = 4;
  e.next_upload_ms = start + kDay;
  ASSERT_TRUE(write_film_entry(data, e));
  fs::path report = aim_report_path_for_key(data, "m");
  write_text(report, R"({"fights":[{"life":1}]})");
  const timespec times[2] = {{0, UTIME_OMIT}, {e.facts_ms / 1000 + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, report.c_str(), times, 0), 0);
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start + 30'000);
  ASSERT_EQ(posts(), 2u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/aim")[1].json()["facts"], Json::parse(R"({"fights":[{"life":1}]})"));
  EXPECT_EQ(on_disk("m").facts_ms, (e.facts_ms / 1000 + 5) * 1000);
  EXPECT_EQ(on_disk("m").upload_attempts, 0u);
}

TEST_F(FilmExchange, AMatchWithoutReportIsMarkedUploadedWithoutARequest) {
  put("m", kHour, false);
  exchange(start);
  EXPECT_TRUE(on_disk("m").uploaded);
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(brenx.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(review_path(data, "m")));
}

// A report removed after its upload: the match is settled once, without a request, and does not
// come back every cycle ahead of the older matches still due.
TEST_F(FilmExchange, AReportGoneAfterItsUploadDoesNotHoldBackOlderMatches) {
  put("newer", kHour);
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start);
  ASSERT_TRUE(on_disk("newer").uploaded);
  fs::remove(aim_report_path_for_key(data, "newer"));
  put("older", 2 * kHour);
  exchange(start + 15'000);
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(on_disk("newer").uploaded);
  EXPECT_EQ(on_disk("newer").facts_ms, 0);
  brenx.reply("POST", "/api/kelvane/aim", Reply::json(review(1)));
  exchange(start + 30'000);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/aim")[1].json()["recordingKey"], "older");
  EXPECT_TRUE(on_disk("older").uploaded);
}

TEST_F(FilmExchange, RulesAreAskedForAtOnceThenHourly) {
  reviewed("m", kHour, review(1), start);
  rules = Reply::json({{"error", "down"}}, 500);
  exchange(start);
  EXPECT_EQ(gets("rulesVersion=1"), 1u);
  rules = Reply::json({{"rulesVersion", 7}});
  exchange(start + kHour);
  EXPECT_EQ(gets("rulesVersion=1"), 1u) << "a failure waits the hour too";
  exchange(start + kHour + 1);
  EXPECT_EQ(gets("rulesVersion=1"), 2u);
  EXPECT_EQ(newest_rules_version().load(), 7);
}

TEST_F(FilmExchange, ReviewsUnderOlderRulesAreFetchedAgain) {
  reviewed("a", kHour, review(3), start - 2 * kHour);
  reviewed("b", 2 * kHour, review(4), start - 2 * kHour);
  reviewed("c", 3 * kHour, review(4), start - 2 * kHour);
  rules = Reply::json({{"rulesVersion", 4}});
  answer = [](const std::string&) { return Reply::json(review(4)); };
  exchange(start);
  EXPECT_EQ(fetches("a"), 1u);
  EXPECT_EQ(fetches("b") + fetches("c"), 0u);
  EXPECT_EQ(read_text(review_path(data, "a")), review(4).dump());
  EXPECT_EQ(on_disk("a").reviewed_ms, start);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 match reviewed again with Brenx's newer rules."});
  // Nothing is stale any more, and no review is a day old.
  exchange(start + 2 * kHour);
  EXPECT_EQ(fetches("a") + fetches("b") + fetches("c"), 1u);
  EXPECT_EQ(logged.size(), 1u);
}

// A service that goes on answering the old rules keeps that review stale: it is asked for again
// once an hour, not every cycle, also when the fetch fails; the daily refresh waits meanwhile.
TEST_F(FilmExchange, AStaleReviewIsAskedForAgainAtMostHourly) {
  reviewed("a", kHour, review(3), start - 2 * kHour);
  reviewed("b", 2 * kHour, review(4), start - 2 * kDay);
  answer = [](const std::string& key) { return Reply::json(review(key == "a" ? 3 : 4)); };
  newest_rules_version().store(4);
  exchange(start);
  EXPECT_EQ(fetches("a"), 1u);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 match reviewed again with Brenx's newer rules."});
  exchange(start + 15'000);
  exchange(start + kHour - 1);
  EXPECT_EQ(fetches("a"), 1u);
  exchange(start + kHour);
  EXPECT_EQ(fetches("a"), 2u);
  answer = [](const std::string&) { return Reply::json({{"error", "down"}}, 500); };
  exchange(start + 2 * kHour);
  EXPECT_EQ(fetches("a"), 3u);
  EXPECT_EQ(on_disk("a").reviewed_ms, start + 2 * kHour) << "a failed fetch counts as fetched";
  exchange(start + 2 * kHour + 15'000);
  EXPECT_EQ(fetches("a"), 3u);
  EXPECT_EQ(logged.size(), 2u) << "only a review written counts";
  EXPECT_EQ(fetches("b"), 0u) << "no daily refresh while a review is stale";
}

// The service moves to newer rules half an hour after a review was fetched: the review is asked
// for as soon as the newer version is learned, not an hour after its last fetch. A service that
// still answers the old version is then asked again only hourly under that version.
TEST_F(FilmExchange, ANewerRulesVersionIsFetchedAtOnce) {
  reviewed("a", kHour, review(1), start + 30 * kMin);
  answer = [](const std::string&) { return Reply::json(review(1)); };
  exchange(start);
  EXPECT_EQ(fetches("a"), 0u);
  rules = Reply::json({{"rulesVersion", 2}});  // the bump
  exchange(start + kHour + 1);
  EXPECT_EQ(newest_rules_version().load(), 2);
  EXPECT_EQ(fetches("a"), 1u) << "fetched at once, 31 minutes after its last fetch";
  exchange(start + kHour + 15'000);
  exchange(start + 2 * kHour);
  EXPECT_EQ(fetches("a"), 1u) << "the old version again: not before the hour";
  exchange(start + 2 * kHour + 1);
  EXPECT_EQ(fetches("a"), 2u);
}

TEST_F(FilmExchange, AnOfflineReviewIsRefreshedOnlyDaily) {
  Json offline = review(1);
  offline["offline"] = true;
  reviewed("off", kHour, offline, start - 2 * kHour);
  reviewed("on", 2 * kHour, review(5), start - 2 * kHour);
  rules = Reply::json({{"rulesVersion", 5}});
  answer = [](const std::string&) { return Reply::json(review(5)); };
  exchange(start);
  EXPECT_EQ(fetches("off"), 0u) << "never fetched for newer rules";
  // A day later both are due for the daily refresh, one per cycle, newest first.
  exchange(start + kDay);
  EXPECT_EQ(fetches("off"), 1u);
  EXPECT_EQ(fetches("on"), 0u);
  EXPECT_EQ(read_text(review_path(data, "off")), review(5).dump());
  exchange(start + kDay + 15'000);
  EXPECT_EQ(fetches("on"), 1u);
  exchange(start + kDay + 30'000);
  EXPECT_EQ(fetches("off") + fetches("on"), 2u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(FilmExchange, RetryWaits) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 5 * kMin}, {1, 10 * kMin}, {6, 320 * kMin}, {7, 6 * kHour}, {4'000'000'000u, 6 * kHour}};
  for (auto [k, wait] : cases) EXPECT_EQ(upload_retry_ms(k), wait) << k;
}

}  // namespace
}  // namespace brenx::film
