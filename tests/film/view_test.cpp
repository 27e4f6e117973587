// The match review view over temp data folders: a checked-in report and review with fight files
// made here give the whole reply (golden files, the data folder written as $DATA; after a
// deliberate change BRENX_UPDATE_GOLDEN=1 rewrites them: review the diff before committing it),
// and small reports written here give its single rules.
#include "film/view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/busy.hpp"
#include "film/fights.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using test::read_text;
using test::write_text;

// The fixture's file names and its entry share this key, and entry()'s played_ms, 1709835302000,
// is the same moment, 18:15:02 UTC on 7 March 2024.
constexpr const char* kKey = "Match-20240307-181502";
const fs::path kFixtures = BRENX_FILM_FIXTURES;

Json j(std::string_view text) { return Json::parse(text); }

// The in-match flag lives outside the fixture, so it is cleared before and after a test: one that
// sets it and stops early leaves nothing behind for the next. GoogleTest builds a new fixture for
// each test, so reports and reviews don't carry over either.
class FilmView : public ::testing::Test {
 protected:
  FilmView() { set_in_match(false); }
  ~FilmView() override { set_in_match(false); }

  // By default the match is cut but not uploaded, which is the "sending" stage. It was created 698
  // seconds after it was played, so a test can tell which of the two times a view shows.
  Entry entry(bool cut = true, bool uploaded = false) {
    Entry e;
    e.key = kKey;
    e.recording = "/rec/Match-20240307-181502.mp4";
    e.created_ms = 1709836000000;
    e.played_ms = 1709835302000;
    e.cut = cut;
    e.uploaded = uploaded;
    return e;
  }
  void report(const std::string& text) { write_text(aim_report_path_for_key(dir.path(), kKey), text); }
  void review(const std::string& text) { write_text(review_path(dir.path(), kKey), text); }
  void file(const fs::path& p) { write_text(p, "x"); }
  // An absent view is recorded as a failure and replaced by an empty Json, so the optional is not
  // dereferenced without a value. A null `e` means the default entry.
  Json view(bool with_facts = false, const Entry* e = nullptr) {
    auto v = film_match_detail(dir.path(), e ? *e : entry(), with_facts);
    EXPECT_TRUE(v.has_value());
    return v ? *v : Json();
  }
  // The fight files of the checked-in match: lost fight 1 with everything, lost fight 3 with its
  // clip and seen frame, and the first won fight of life 3 with its clip and thumbnail.
  void fight_files() {
    const fs::path& d = dir.path();
    file(fight_clip_path(d, kKey, 1));
    file(fight_image_path(d, kKey, 1));
    file(preview_clip_path(d, kKey, "1"));
    file(seen_image_path(d, kKey, 1));
    file(fight_clip_path(d, kKey, 3));
    file(seen_image_path(d, kKey, 3));
    file(named_fight_clip_path(d, kKey, "w3-1"));
    file(named_fight_image_path(d, kKey, "w3-1"));
  }
  void golden(const Json& reply, const char* name) {
    std::string text = reply.dump(2) + "\n";
    const std::string data = dir.path().string();
    // The temp folder differs between runs, so its path must go before the comparison. The search
    // resumes at the replacement, which doesn't contain the path, so the loop ends.
    for (std::size_t at = text.find(data); at != std::string::npos; at = text.find(data, at))
      text.replace(at, data.size(), "$DATA");
    fs::path path = kFixtures / name;
    // Writing comes before the comparison, so an update run compares the file with what it has
    // just written.
    if (std::getenv("BRENX_UPDATE_GOLDEN") != nullptr) write_text(path, text);
    EXPECT_EQ(text, read_text(path)) << name;
  }

  test::TempDir dir;
};

TEST_F(FilmView, OfflineReviewWithFactsMatchesItsGoldenReply) {
  report(read_text(kFixtures / "view-report.json"));
  // The fight files are made before the view is asked for. No review is written here, which makes
  // this the offline case.
  fight_files();
  golden(view(true), "view-offline.golden.json");
}

TEST_F(FilmView, StoredReviewMatchesItsGoldenReply) {
  report(read_text(kFixtures / "view-report.json"));
  review(read_text(kFixtures / "view-review.json"));
  fight_files();
  // Uploaded as well as cut, so this golden reply shows the "ready" stage, and facts are left out.
  Entry e = entry(true, true);
  golden(view(false, &e), "view-reviewed.golden.json");
}

// The third fight is a bare string: it still counts towards the three lost fights and gets a
// verdict, but adds no bullets. Only life 1 has bullets, so the total is 2, and the absent "spray"
// comes back as null.
TEST_F(FilmView, TheOfflineReviewStandsInForAMissingOrUnusableOne) {
  report(R"({"match_id":"m","recording":{"started_at_ms":17},"totals":{"pulls":{"tap":1,"burst":2.5}},
    "fights":[{"life":1,"bullets":[1,2]},{"life":2,"died_without_firing":true},"x"]})");
  // In turn: no stored file, a list instead of an object, fights that are no list, no fights at
  // all, and text that doesn't parse.
  for (const char* stored : {"", "[]", R"({"fights":{}})", R"({"offline":false})", "{"}) {
    SCOPED_TRACE(stored);
    // The empty text stands for no file and has to come first, because later passes leave a review
    // in the same folder.
    if (*stored) review(stored);
    Json v = view();
    EXPECT_EQ(v["offline"], true);
    const Json& r = v["review"];
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["rulesVersion"], 0);
    EXPECT_EQ(r["recordingKey"], kKey);
    EXPECT_EQ(r["match"], j(R"({"matchId":"m","map":null,"queue":null,"playedAt":17,"lostFights":3,"bullets":2,
      "hits":null,"diedWithoutFiring":1,"pulls":{"tap":1,"burst":2.5,"spray":null}})"));
    ASSERT_EQ(r["fights"].size(), 3u);
    EXPECT_EQ(r["fights"][0]["verdict"], "You fired 2 bullets");
    EXPECT_EQ(r["fights"][1]["verdict"], "You died without firing");
    EXPECT_EQ(r["fights"][2]["verdict"], "You did not fire");
  }
}

TEST_F(FilmView, AStoredReviewIsUsedAsStored) {
  report(R"({"won":[{"life":1}]})");
  const char* stored = R"({"offline":true,"fights":[],"rulesVersion":2,"won":[{"life":9}]})";
  review(stored);
  Json v = view();
  // Here "offline" follows the stored review's own field. The next review has no such field and
  // gives false.
  EXPECT_EQ(v["offline"], true);
  EXPECT_EQ(v["review"], j(stored));
  EXPECT_EQ(v["won"], j(R"([{"life":9}])")) << "the review's own list before the report's";
  review(R"({"fights":[],"wonFights":[],"won":[{"life":9}]})");
  v = view();
  EXPECT_EQ(v["offline"], false);
  // An empty wonFights list is still a list, so it wins over the filled "won" beside it.
  EXPECT_EQ(v["won"], Json::array());
  review(R"({"fights":[],"wonFights":{},"won":"x"})");
  // Neither field of the review is a list now, so the report's won fights are used.
  EXPECT_EQ(view()["won"], j(R"([{"life":1}])"));
}

TEST_F(FilmView, EachClipCarriesItsDeathAndAStoredReviewTheOfflineOneBesideIt) {
  report(R"({"fights":[{"life":1,"death_ms":20000,"bullets":[19000],"hp_before_death":10},
    {"life":2,"death_ms":50000,"clip":{"from_ms":41000,"to_ms":52000}}],
    "won":[{"life":3,"start_ms":70000,"bullets":[70100,70200]}]})");
  Json pending = view();
  EXPECT_FALSE(pending.contains("offlineReview")) << "the offline review is the review itself";
  // The service's review may carry no more of a fight than its life, lead and notes.
  const char* stored = R"({"fights":[{"life":1,"lead":"early_shot","notes":[]},{"life":2,"lead":"none","notes":[]}],
    "wonFights":[{"life":3,"startMs":70000,"killed":true}]})";
  review(stored);
  Json reviewed = view();
  // The stored review names no death times, so equal values in both views show that the clips take
  // them from the report.
  for (const Json* v : {&pending, &reviewed}) {
    ASSERT_EQ((*v)["clips"].size(), 2u);
    EXPECT_EQ((*v)["clips"][0]["deathMs"], 20000);
    EXPECT_EQ((*v)["clips"][1]["deathMs"], 50000);
  }
  EXPECT_EQ(reviewed["review"], j(stored));
  const Json& offline = reviewed["offlineReview"];
  EXPECT_EQ(offline["fights"], pending["review"]["fights"]);
  EXPECT_EQ(offline["fights"][0]["result"]["hpAtKill"], 10);
  EXPECT_EQ(offline["won"], pending["won"]) << "the won fights as the report has them";
}

TEST_F(FilmView, PlayedTimeAndStage) {
  report("{}");
  Entry e = entry();
  // The bound is 1577836800000, the start of 2020 in UTC. A played time at or below it, 0
  // included, gives way to the creation time; one millisecond more is shown as it is.
  for (auto [played, shown] : {std::pair<std::int64_t, std::int64_t>{1577836800000, e.created_ms},
                               {0, e.created_ms},
                               {1577836800001, 1577836800001}}) {
    e.played_ms = played;
    EXPECT_EQ(view(false, &e)["playedMs"], shown) << played;
  }
  // An uncut match is "cutting" even when it is marked uploaded; the upload matters to the stage
  // only after the cut.
  const struct {
    bool cut, uploaded;
    const char* stage;
  } stages[] = {{false, true, "cutting"}, {false, false, "cutting"}, {true, false, "sending"}, {true, true, "ready"}};
  for (const auto& s : stages) {
    Entry x = entry(s.cut, s.uploaded);
    Json v = view(false, &x);
    EXPECT_EQ(v["stage"], s.stage);
    EXPECT_EQ(v["cutting"], !s.cut);
    EXPECT_EQ(v["uploaded"], s.uploaded);
  }
  // The view reads this flag when it is built, not from the entry. The fixture's destructor clears
  // it again.
  set_in_match(true);
  EXPECT_EQ(view()["inMatch"], true);
}

TEST_F(FilmView, ReplayMeasurementsFromEachSource) {
  // The true cases hold one source each, the second in a later fight and the last in a later
  // crouch item. The false ones have the wrong shape (a list for "replay", an object for
  // "crouch"), the wrong letter case, or the source in a won fight.
  const struct {
    const char* report;
    bool replay;
  } cases[] = {
      {R"({"replay":{}})", true},
      {R"({"fights":[{},{"crouch_source":"replay"}]})", true},
      {R"({"fights":[{"movement":{"source":"replay"}}]})", true},
      {R"({"fights":[{"movement":{"stop":{"source":"replay"}}}]})", true},
      {R"({"fights":[{"crouch":[{"source":"hud"},{"source":"replay"}]}]})", true},
      {R"({"replay":[],"fights":[{"crouch_source":"hud","movement":{"source":"Replay"},"crouch":{"source":"replay"}}]})",
       false},
      {R"({"replay":null,"won":[{"crouch_source":"replay"}]})", false},
  };
  for (const auto& c : cases) {
    report(c.report);
    EXPECT_EQ(view()["replay"], c.replay) << c.report;
  }
}

TEST_F(FilmView, SeenFramesNeedTheOffsetAndTheFile) {
  report(R"({"fights":[
    {"life":1,"death_ms":20000,"sight":{"enemy_seen_ms":15000,"offset_at_seen":{"dy":4,"hy":-3}}},
    {"life":2,"death_ms":40000,"sight":{"enemy_seen_ms":35000,"offset_at_seen":{"dx":1.5,"dy":-4,"hx":2}}},
    {"life":3,"death_ms":60000,"sight":{"offset_at_seen":{"dx":"1","dy":2}}},
    {"life":4,"death_ms":80000,"sight":{"offset_at_seen":{"dx":1,"dy":2}}},
    {"life":2,"death_ms":90000,"sight":{"enemy_seen_ms":1,"offset_at_seen":{"dx":9,"dy":9}}}]})");
  // Lives 1 to 3 get a file, so a null for life 1 or 3 comes from its offset. Life 4 has a
  // complete offset and lacks the file.
  for (int life : {1, 2, 3}) file(seen_image_path(dir.path(), kKey, life));
  Json clips = view()["clips"];
  ASSERT_EQ(clips.size(), 5u);
  EXPECT_EQ(clips[0]["seen"], nullptr) << "no dx";
  EXPECT_EQ(clips[0]["seenMs"], 15000);
  // Offsets missing from the report appear as null members instead of being left out.
  EXPECT_EQ(clips[1]["seen"], j(fmt::format(R"({{"thumb":"{}","dx":1.5,"dy":-4.0,"headDy":null,"hx":2,"hy":null,
    "ty":null}})", seen_image_path(dir.path(), kKey, 2).string())));
  EXPECT_EQ(clips[2]["seen"], nullptr) << "dx not a number";
  EXPECT_EQ(clips[3]["seen"], nullptr) << "no seen frame";
  // The fifth fight repeats life 2 with a seen time of 1 and other offsets, yet its clip shows the
  // values of the second fight.
  EXPECT_EQ(clips[4]["seenMs"], 35000) << "the first fight of a life speaks for it";
  EXPECT_EQ(clips[4]["seen"], clips[1]["seen"]);
}

TEST_F(FilmView, NoViewWithoutAReadableReport) {
  EXPECT_EQ(film_match_detail(dir.path(), entry(), true), std::nullopt);
  // Text cut off in the middle doesn't parse and counts the same as no report.
  report("{\"fights\":");
  EXPECT_EQ(film_match_detail(dir.path(), entry(), false), std::nullopt);
  report("[]");
  auto v = film_match_detail(dir.path(), entry(), true);
  ASSERT_TRUE(v.has_value()) << "a report that is JSON but no object still has a view, of nothing";
  EXPECT_EQ((*v)["clips"], Json::array());
  EXPECT_EQ((*v)["facts"]["fights"], nullptr);
}

}  // namespace
}  // namespace brenx::film
