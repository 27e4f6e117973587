// The watch that tells the main page what changed: it must tell every change once, only changes,
// and never lose one to a look that overlapped a slow answer.
#include "shell/reply_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/wrappers.hpp"

namespace brenx::shell {
namespace {

using Told = std::vector<std::vector<std::string>>;

struct Fixture {
  Dispatcher d;
  OJson status = OJson{{"recording", false}, {"free_bytes", 1050}};
  int snapshots = 0;
  std::string focus = "none";
  bool focus_fails = false;
  ReplyFn held;  // the slow command's answer, held back until the test gives it
  Told told;
  ReplyWatch watch;

  explicit Fixture(std::chrono::milliseconds patience = ReplyWatch::kPatience)
      : watch("main",
              {{"snapshot"}, {"capture_status", {{"free_bytes", 100}}}, {"focus_current"}, {"slow"}, {"not_there"}},
              [this](Request r) {
                ReplyFn reply = r.reply;
                std::string command = r.command;
                if (!d.invoke(std::move(r))) reply(fail(unknown_command_message(command)));
              },
              [this](std::vector<std::string> changed) { told.push_back(std::move(changed)); },
              patience) {
    d.add("snapshot", [this](Request r) { r.reply(OJson{{"n", snapshots}}); });
    d.add("capture_status", [this](Request r) { r.reply(status); });
    d.add("focus_current", [this](Request r) {
      if (focus_fails)
        r.reply(fail("The focus card could not be read."));
      else
        r.reply(OJson(focus));
    });
    d.add("slow", [this](Request r) { held = r.reply; });
  }
  void answer_slow(const std::string& v) { answer(held, v); }
  static void answer(ReplyFn& slot, const std::string& v) {
    auto reply = std::move(slot);
    slot = nullptr;
    reply(OJson(v));
  }
};

TEST(ReplyWatch, TellsEachChangeOnceAndOnlyChanges) {
  Fixture f;
  f.watch.look();
  f.answer_slow("a");
  // The first look knows no earlier answer: all of them, the unknown command's refusal too.
  ASSERT_EQ(f.told, (Told{{"snapshot", "capture_status", "focus_current", "slow", "not_there"}}));

  struct Step {
    const char* what;
    std::function<void(Fixture&)> change;
    std::vector<std::string> told;  // empty: nothing is told
  } steps[] = {
      {"nothing changed", [](Fixture&) {}, {}},
      {"the free space moved within its step", [](Fixture& f) { f.status["free_bytes"] = 1001; }, {}},
      {"the free space crossed a step", [](Fixture& f) { f.status["free_bytes"] = 999; }, {"capture_status"}},
      {"the snapshot changed", [](Fixture& f) { ++f.snapshots; }, {"snapshot"}},
      {"recording started and the free space moved",
       [](Fixture& f) {
         f.status["recording"] = true;
         f.status["free_bytes"] = 990;
       },
       {"capture_status"}},
      {"the focus card now fails", [](Fixture& f) { f.focus_fails = true; }, {"focus_current"}},
      {"it fails again", [](Fixture&) {}, {}},
      {"two change together",
       [](Fixture& f) {
         f.focus_fails = false;
         ++f.snapshots;
       },
       {"snapshot", "focus_current"}},
  };
  for (const auto& s : steps) {
    f.told.clear();
    s.change(f);
    f.watch.look();
    f.answer_slow("a");
    EXPECT_EQ(f.told, s.told.empty() ? Told{} : Told{s.told}) << s.what;
  }
}

TEST(ReplyWatch, ALookThatOverlapsASlowAnswerLosesNoChange) {
  Fixture f;
  f.watch.look();
  f.answer_slow("a");
  f.told.clear();

  f.watch.look();  // the slow answer is still out
  ++f.snapshots;
  f.watch.look();  // skipped: the first look has not ended
  EXPECT_TRUE(f.told.empty());
  f.answer_slow("b");
  EXPECT_EQ(f.told, (Told{{"slow"}}));

  // The snapshot changed after the first look asked it: the next look tells it.
  f.told.clear();
  f.watch.look();
  f.answer_slow("b");
  EXPECT_EQ(f.told, (Told{{"snapshot"}}));
}

TEST(ReplyWatch, AnAnswerThatNeverComesDoesNotSilenceThePageForGood) {
  Fixture f(std::chrono::milliseconds(0));
  f.watch.look();
  f.answer_slow("a");
  f.told.clear();

  f.watch.look();
  ReplyFn lost = std::move(f.held);  // this look's slow answer is late
  f.held = nullptr;
  ++f.snapshots;
  f.watch.look();  // past the patience: a look of its own, which tells the change
  f.answer_slow("a");
  EXPECT_EQ(f.told, (Told{{"snapshot"}}));
  // The late answer of the look given up changes nothing.
  f.told.clear();
  Fixture::answer(lost, "late");
  EXPECT_TRUE(f.told.empty());
}

// The opt-in question was asked, answered (the page polled and hid it) and asked again between
// two looks: the look saw the question both times, and the page was left without it.
TEST(ReplyWatch, AChangeBackAfterThePageWasAnsweredIsTold) {
  Fixture f;
  f.watch.look();
  f.answer_slow("a");

  auto page_asks = [&](std::string window, Json args) {
    Request r{"snapshot", std::move(args), std::move(window), [](Reply) {}};
    f.watch.observe(r);
    ASSERT_TRUE(f.d.invoke(std::move(r)));
  };
  struct Case {
    const char* what;
    std::string window;
    Json args;
    int page_sees;  // the change the page's call is answered in
    bool told;
  } cases[] = {
      {"the page was answered in the change", "main", Json::object(), 1, true},
      {"the page was answered as the look sees it", "main", Json::object(), 0, false},
      {"another window was answered", "overlay-lobby", Json::object(), 1, false},
      {"a call with arguments was answered", "main", Json{{"full", true}}, 1, false},
  };
  for (const auto& c : cases) {
    f.told.clear();
    f.snapshots += c.page_sees;
    page_asks(c.window, c.args);
    f.snapshots -= c.page_sees;
    f.watch.look();
    f.answer_slow("a");
    EXPECT_EQ(f.told, c.told ? Told{{"snapshot"}} : Told{}) << c.what;
  }
  // Told once: the look after it compares as before.
  f.told.clear();
  f.watch.look();
  f.answer_slow("a");
  EXPECT_TRUE(f.told.empty());
}

TEST(ReplyWatch, OnlyTheCoarseNumbersAreCountedInSteps) {
  using C = std::vector<ReplyWatch::Coarse>;
  const C free_space{{"free_bytes", 100}};
  auto text = [&](OJson v) { return ReplyWatch::text_of(Reply(std::move(v)), free_space); };
  EXPECT_EQ(text(OJson{{"a", 150}, {"free_bytes", 150}}), R"({"a":150,"free_bytes":1.0})");
  EXPECT_EQ(text(OJson{{"free_bytes", "150"}}), R"({"free_bytes":"150"})");
  EXPECT_EQ(text(OJson::array({150})), "[150]");
  EXPECT_NE(ReplyWatch::text_of(Reply(fail("one")), {}), ReplyWatch::text_of(Reply(fail("two")), {}));
  EXPECT_NE(ReplyWatch::text_of(Reply(fail("x")), {}), ReplyWatch::text_of(Reply(OJson("err x")), {}));
}

}  // namespace
}  // namespace brenx::shell
