// The focus card from review files written here, its refresher on the fake clock with a scripted
// game phase, and the overlay controller showing its card window (the fake shell).
#include "film/focus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "aim/store/files.hpp"
#include "app/overlay.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "film/entries.hpp"
#include "kit/fake_clock.hpp"
#include "kit/fake_shell.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using test::write_text;

// The parser throws on malformed text, so a typo in a test's literal fails that test. Number types
// are kept as written: 3 is an integer and 3.0 a float, which the cases below rely on.
Json j(std::string_view text) { return Json::parse(text); }

// A member without its outer braces, so that a test can put "{" before it and further members, or
// just "}", after it.
const char* kLead = R"("lead":{"group":"placement","label":"Crosshair low","count":3,"of":7})";

class Focus : public ::testing::Test {
 protected:
  // Member dir is built before this body runs, so the build looks in this test's own data folder
  // and, finding no review there, clears a card held over from an earlier test.
  Focus() {
    update_state([](State& s) { s.aimAnalysis = true; });
    build_focus_card();
  }
  // The services, the switch and the overlay records outlive the fixture, so they are put back
  // here for the next test.
  ~Focus() override {
    reset_core_services();
    focus_overlay_switch() = true;
    overlay_records().reset();
  }
  // A review file with its last write at `file_ms`.
  void review(const std::string& name, const std::string& text, std::int64_t file_ms = 1'700'000'000'000) {
    fs::path p = aim::aim_dir(dir.path()) / name;
    write_text(p, text);
    // The time is set after the write, since writing would stamp the file with the present.
    // file_clock may count from another epoch than system_clock, hence the conversion.
    auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(file_ms));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }
  // Builds before it reads: the snapshot is what the last build left, so a review written since
  // would otherwise not show.
  Json card() {
    build_focus_card();
    return focus_card_snapshot();
  }

  test::DataDir dir;
};

TEST_F(Focus, TheCardOfTheNewestReview) {
  EXPECT_EQ(card(), nullptr) << "no review";
  review("b.review.json", std::string("{") + kLead + R"(,"match":{"playedAt":"2024-03-07T18:15:02Z","map":"Ascent"}})");
  // Its played time is later than b's, so if the ".bak" name were read as a review, this one would
  // be the card.
  review("z.review.json.bak", std::string("{") + kLead + R"(,"match":{"playedAt":"2025-01-01T00:00:00Z"}})");
  EXPECT_EQ(card(), j(R"({"key":"b","playedMs":1709835302000,"group":"placement","label":"Crosshair low",
    "category":null,"fix":null,"count":3,"of":7,"life":null,"trend":null,"map":"Ascent","head":null})"));
  // Equal played times: the larger key wins; a bare ".review.json" is the empty key.
  review("c.review.json", std::string("{") + kLead + R"(,"match":{"playedAt":1709835302000}})");
  review(".review.json", std::string("{") + kLead + R"(,"match":{"playedAt":1709835302000}})");
  EXPECT_EQ(card()["key"], "c");
  // One millisecond later beats the larger key "c". The new text is as long as the one it
  // replaces, so the write time, moved on by a second, is what tells the two files apart from
  // outside.
  review(".review.json", std::string("{") + kLead + R"(,"match":{"playedAt":1709835302001}})", 1'700'000'001'000);
  EXPECT_EQ(card()["key"], "");
  // The newest review decides even when it has no usable lead.
  review("e.review.json", R"({"lead":{"group":"placement","label":"x","count":3.0,"of":7},"match":{"playedAt":2000000000000}})");
  EXPECT_EQ(card(), nullptr) << "a count of 3.0";
  // The write time is later than every played time here, so a file judged by its time alone would
  // win and leave no card.
  review("e.review.json", "not json", 2'100'000'000'000);
  EXPECT_EQ(card()["key"], "") << "a file that does not parse is no review";
  update_state([](State& s) { s.aimAnalysis = false; });
  EXPECT_EQ(card(), nullptr) << "analysis off empties the card";
}

TEST_F(Focus, WhenAReviewedMatchWasPlayed) {
  // The stamp in a key is local time, so the expected value comes from mktime and holds in any
  // time zone. Months count from 0 (2 is March), and an isdst of -1 lets mktime work out summer
  // time.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 18;
  t.tm_min = 15;
  t.tm_sec = 2;
  t.tm_isdst = -1;
  const std::int64_t local = static_cast<std::int64_t>(std::mktime(&t)) * 1000;
  // The order of sources: a readable playedAt, as text or whole milliseconds, then the date and
  // time ending the key, then the file's time, 5 here. "yesterday" falls to the key; a seven-digit
  // date, a month 13 and a playedAt of 1.5 under key "k" fall through to 5.
  const struct {
    const char* key;
    const char* review;
    std::int64_t played;
  } cases[] = {
      {"k", R"({"match":{"playedAt":"2024-03-07T18:15:02Z"}})", 1709835302000},
      {"k", R"({"match":{"playedAt":17}})", 17},
      {"Match-20240307-181502", R"({"match":{"playedAt":"yesterday"}})", local},
      {"Match-20240307-181502", R"({})", local},
      {"Match-9-20240307-181502", R"({})", local},
      {"Match-2024030-181502", R"({})", 5},
      {"Match-20241307-181502", R"({})", 5},
      {"k", R"({"match":{"playedAt":1.5}})", 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(review_played_at({c.key, j(c.review), 5}), c.played) << c.key << " " << c.review;
}

TEST_F(Focus, TheCardsParts) {
  // What the cases fix: a whole number in examples beats lives, while 2.5 is passed over for 4; a
  // trend needs more than one point, and the first entry of the lead's group wins, so [3,4] and
  // not [5,6]. For head, 0 measured gives null, and smallSample is worked out (3 true, 5 false)
  // unless the review states it.
  const struct {
    const char* review;
    const char* key;  // the card's key to compare, or nullptr when the card is none
    Json value;
  } cases[] = {
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2,"examples":[2.5],"lives":[4]}})", "life", 4},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2,"examples":[6],"lives":[4]}})", "life", 6},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2,"examples":[]}})", "life", nullptr},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2,"category":"aim","fix":{"drill":1}}})", "fix",
       j(R"({"drill":1})")},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2},"trend":[{"group":"g","points":[1]}]})", "trend", nullptr},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2},"trend":[5,{"group":"h","points":[1,2]},
          {"group":"g","points":[3,4]},{"group":"g","points":[5,6]}]})",
       "trend", j("[3,4]")},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2},"match":{"placement":{"rate":40,"atHeadLevel":2,
          "measured":0}}})",
       "head", nullptr},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2},"match":{"placement":{"rate":40,"atHeadLevel":2,
          "measured":3}}})",
       "head", j(R"({"rate":40,"atHeadLevel":2,"measured":3,"smallSample":true})")},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2},"match":{"placement":{"rate":40,"atHeadLevel":2,
          "measured":5}}})",
       "head", j(R"({"rate":40,"atHeadLevel":2,"measured":5,"smallSample":false})")},
      {R"({"lead":{"group":"g","label":"l","count":1,"of":2},"match":{"placement":{"rate":40,"atHeadLevel":2,
          "measured":3,"smallSample":false}}})",
       "head", j(R"({"rate":40,"atHeadLevel":2,"measured":3,"smallSample":false})")},
      {R"({"lead":{"group":"g","label":"l","count":3.0,"of":2}})", nullptr, nullptr},
      {R"({"lead":{"group":1,"label":"l","count":3,"of":2}})", nullptr, nullptr},
      {R"({"lead":[]})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto made = focus_card_of({"k", j(c.review), 0}, 9);
    if (!c.key) {
      EXPECT_FALSE(made.has_value()) << c.review;
      continue;
    }
    // ASSERT, not EXPECT: the next line dereferences the optional, which must not be empty.
    ASSERT_TRUE(made.has_value()) << c.review;
    EXPECT_EQ((*made)[c.key], c.value) << c.review;
  }
}

// The build times of the refresher on the fake clock: the first tick, every 20 s, and at once
// when agent select begins (which restarts the count).
TEST_F(Focus, TheRefreshersCadence) {
  test::FakeClock clock(1'700'000'000'000);
  test::ScopedClock scoped(clock);
  const std::int64_t t0 = clock.now_ms();
  std::vector<std::int64_t> builds;
  auto phase = [&]() -> std::optional<std::string> {
    std::int64_t at = clock.now_ms() - t0;
    if (at >= 30'000 && at < 45'000) return "pregame";
    return at < 10'000 ? std::nullopt : std::optional<std::string>("menus");
  };
  // The stop at 75 s falls between the build at 70 s and the one due at 90 s. Menus starting at 10
  // s add no build; agent select at 30 s does and moves the next from 40.5 s to 50 s.
  run_focus_refresher(phase, [&] { return clock.now_ms() - t0 >= 75'000; },
                      [&] { builds.push_back(clock.now_ms() - t0); });
  EXPECT_EQ(builds, (std::vector<std::int64_t>{500, 20'500, 30'000, 50'000, 70'000}));
}

// As the program runs it, on the phase's own wait and the real clock: after the first build the
// refresher sleeps through a phase that is not agent select, and agent select builds at once,
// long before the 20 s are up.
TEST_F(Focus, AgentSelectWakesTheRefresherAtOnce) {
  UiState ui;
  // Guards builds, which the refresher's thread appends to while the test reads its size.
  std::mutex mu;
  std::vector<std::optional<std::string>> builds;
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    run_focus_refresher([&] { return ui.game_phase().second; }, [&] { return done.load(); },
                        [&] {
                          std::lock_guard lock(mu);
                          builds.push_back(ui.game_phase().second);
                        },
                        [&](const std::optional<std::string>& seen, std::int64_t ms) {
                          ui.wait_game_phase(seen, ms, {});
                        });
  });
  auto built = [&] {
    std::lock_guard lock(mu);
    return builds.size();
  };
  // Gives up after about 3 s (300 waits of 10 ms), well short of 20 s, so the periodic build
  // cannot pass for the one agent select causes.
  auto until = [&](std::size_t n) {
    for (int i = 0; i < 300 && built() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return built();
  };
  GameFacts g;
  EXPECT_EQ(until(1), 1u) << "no first build";
  g.game_state = "menus";
  ui.set_game(g);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(built(), 1u) << "the menus built a card";
  g.game_state = "pregame";
  ui.set_game(g);
  EXPECT_EQ(until(2), 2u) << "agent select did not build at once";
  // Set before the phase changes: the change wakes the refresher, which must then find the stop
  // set, or it could go back to sleep and hold up the join.
  done = true;
  g.game_state = "ingame";
  ui.set_game(g);
  refresher.join();
  // Read without the lock, as the thread has been joined.
  EXPECT_EQ(builds.at(1), std::optional<std::string>("pregame"));
}

TEST_F(Focus, TheOverlayShowsTheCardWindowWhileACardIsHeld) {
  auto shell = std::make_shared<test::FakeShell>();
  App app = make_app(shell);
  app.ui->overlay = true;
  overlay_records().reset();
  install_focus_services();
  ASSERT_TRUE(make_overlay_windows(*shell));
  OverlayController controller{app};
  GameFacts g;
  g.game_state = "pregame";
  app.ui->set_game(g);
  // The card gets its size before the first turn, so what keeps the window hidden there is the
  // missing card.
  fit_overlay_card(*shell, "overlay-focus", 300, 200);
  controller.turn();
  EXPECT_FALSE(shell->window("overlay-focus").visible) << "no card held";
  // A lead alone is enough for a card; with no match and no stamp in the key, the played time
  // comes from the file.
  review("m.review.json", std::string("{") + kLead + "}");
  build_focus_card();
  controller.turn();
  EXPECT_TRUE(shell->window("overlay-focus").visible);
  update_state([](State& s) { s.aimAnalysis = false; });
  // Two steps hide the window: the build drops the held card, then the controller's next turn acts
  // on it.
  build_focus_card();
  controller.turn();
  EXPECT_FALSE(shell->window("overlay-focus").visible);
}

}  // namespace
}  // namespace brenx::film
