// The overlay windows, their commands and the controller, on the fake shell's windows and
// monitors and the fake clock.
#include "app/overlay.hpp"

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "kit/fake_clock.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::reply_text;

// The windows that hold one card each. The full-screen layer "overlay" and "lobby-popout" are not
// cards, and commands for cards ignore other labels such as "main".
constexpr const char* kCards[] = {"overlay-lobby", "overlay-agents", "overlay-focus"};

// Gives each test an App on a fake shell and a controller that acts only when turn() is called.
// The overlay records, the core services and the focus switch live outside the App, so they are
// reset both before and after a test; otherwise a dismissal or a replaced service would carry
// over.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_records().reset();
    reset_core_services();
    focus_overlay_switch() = true;
    app.ui->overlay = true;
  }
  void TearDown() override {
    overlay_records().reset();
    reset_core_services();
    focus_overlay_switch() = true;
  }

  // A failed ASSERT leaves this helper but not the test that called it, so later checks may fail
  // as a consequence.
  void make_windows() { ASSERT_TRUE(make_overlay_windows(*shell)); }
  // Replaces all the game facts, with every field but the phase at its default. Nothing reacts
  // until the next controller.turn().
  void phase(std::optional<std::string> p) {
    GameFacts g;
    g.game_state = std::move(p);
    app.ui->set_game(g);
  }
  bool visible(const std::string& label) { return shell->window(label).visible; }
  // The result follows the order of kCards, not the order in which the windows were shown, so
  // expected lists must do the same.
  std::vector<std::string> visible_cards() {
    std::vector<std::string> out;
    for (auto c : kCards)
      if (visible(c)) out.push_back(c);
    return out;
  }
  // Stands in for a page reporting its size, in logical pixels; a card stays hidden until this has
  // happened.
  void fit(const std::string& label, double w = 300, double h = 200) {
    fit_overlay_card(*shell, label, w, h);
  }
  WindowPoint at(const std::string& label) { return shell->window(label).at; }

  test::DataDir data;
  test::FakeClock fake_clock;
  test::ScopedClock scoped_clock{fake_clock};
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  App app = make_app(shell);
  OverlayController controller{app};
};

TEST_F(Overlay, WindowsAreMadeHiddenAboveOthersAndOutOfTheCapture) {
  shell->monitor_list = {{-1920, 0, 1920, 1080, 1.0}, {0, 0, 2560, 1440, 1.0}};
  // The primary monitor is the second in the list, so the layer must cover 2560 by 1440 at 0,0 and
  // not the monitor at -1920. The cards are merely added at this point; they get a size and a
  // place when they are first fitted.
  shell->primary = 1;
  make_windows();
  EXPECT_EQ(
      shell->calls,
      (std::vector<std::string>{"add overlay", "move overlay 0 0", "size overlay 2560 1440",
                                "add overlay-lobby", "add overlay-agents", "add overlay-focus"}));
  for (auto label : {"overlay", "overlay-lobby", "overlay-agents", "overlay-focus"}) {
    auto w = shell->window(label);
    EXPECT_FALSE(w.visible) << label;
    EXPECT_TRUE(w.excluded) << label;
    // Only the full-screen layer lets clicks through. The cards have to receive them, since they
    // can be dragged and dismissed.
    EXPECT_EQ(w.click_through, std::string(label) == "overlay") << label;
    EXPECT_TRUE(w.config.transparent && w.config.always_on_top && w.config.skip_taskbar);
    EXPECT_FALSE(w.config.decorations || w.config.resizable || w.config.focused);
    EXPECT_EQ(w.config.title, "Brenx overlay");
  }
  EXPECT_EQ(shell->window("overlay").config.page, "/overlay.html");
  EXPECT_EQ(shell->window("overlay-agents").config.page, "/overlay.html?card=agents");

  // A window that cannot be made stops the rest, and the setup step logs why.
  auto other = std::make_shared<test::FakeShell>();
  // Windows are made in the order layer, lobby, agents, focus. Refusing agents therefore leaves
  // the lobby card in place and the focus card never attempted.
  other->refuse_window = "overlay-agents";
  App app2 = make_app(other);
  start_overlay(app2);
  EXPECT_TRUE(other->has_window("overlay-lobby"));
  EXPECT_FALSE(other->has_window("overlay-focus"));
  ASSERT_FALSE(app2.ui->read().log.empty());
  // The first ten characters are the time stamp, eight for HH:MM:SS and two spaces.
  EXPECT_EQ(
      app2.ui->read().log.back().substr(10),
      "The in-game overlay could not be created: the window overlay-agents could not be made");
}

TEST_F(Overlay, CardsShowOnlyWhenFittedInPregameWithTheOverlayOn) {
  make_windows();
  // Set up front so that the focus card's missing size is the one thing keeping it hidden in the
  // first turn.
  core_services().focus_card_cached = [] { return true; };

  phase("pregame");
  controller.turn();
  EXPECT_TRUE(visible("overlay"));
  EXPECT_TRUE(shell->window("overlay").topmost);
  EXPECT_TRUE(visible_cards().empty()) << "no page has reported its size yet";

  // The agents card is never fitted in this test, so it must stay out of every list below although
  // the phase and the switches would allow it.
  fit("overlay-lobby");
  fit("overlay-focus");
  controller.turn();
  EXPECT_EQ(visible_cards(), (std::vector<std::string>{"overlay-lobby", "overlay-focus"}));
  EXPECT_TRUE(shell->window("overlay-lobby").topmost);

  // The focus card needs its switch and a cached focus card.
  focus_overlay_switch() = false;
  controller.turn();
  EXPECT_EQ(visible_cards(), (std::vector<std::string>{"overlay-lobby"}));
  focus_overlay_switch() = true;
  core_services().focus_card_cached = [] { return false; };
  controller.turn();
  EXPECT_EQ(visible_cards(), (std::vector<std::string>{"overlay-lobby"}));

  // Dismissed for the rest of this pre-game phase only.
  dismiss_overlay_card(*shell, "overlay-lobby");
  dismiss_overlay_card(*shell, "main");  // not a card: nothing happens
  controller.turn();
  EXPECT_TRUE(visible_cards().empty());
  // Leaving pregame is what ends the dismissal. Without this turn in another phase, the controller
  // would see one unbroken pregame and keep the card hidden.
  phase("ingame");
  controller.turn();
  EXPECT_FALSE(visible("overlay"));
  phase("pregame");
  controller.turn();
  // The focus card is still missing because focus_card_cached was last set to answer false.
  EXPECT_EQ(visible_cards(), (std::vector<std::string>{"overlay-lobby"}));

  // The overlay switch off hides everything; menus and queue never show cards.
  app.ui->overlay = false;
  controller.turn();
  EXPECT_TRUE(visible_cards().empty());
  EXPECT_FALSE(visible("overlay"));
  app.ui->overlay = true;
  for (auto p : {"menus", "queue"}) {
    phase(p);
    controller.turn();
    EXPECT_TRUE(visible_cards().empty()) << p;
  }
}

TEST_F(Overlay, WithoutCompositingOnlyTheCardsShowAndTheLogSaysWhyOnce) {
  make_windows();
  shell->compositing = false;
  // Matches the end of each line because a time stamp comes before the sentence.
  auto said = [this] {
    int n = 0;
    for (const auto& line : app.ui->read().log)
      if (line.ends_with("No compositing manager is running, so the full-screen overlay layer "
                         "stays hidden (it would paint the whole screen black); the agent-select "
                         "cards show as windows of their own."))
        ++n;
    return n;
  };
  phase("menus");
  controller.turn();
  EXPECT_EQ(said(), 0) << "said before the layer was wanted";

  // Two agent selects: the cards show, the layer never, and the log says why once.
  fit("overlay-lobby");
  // Six turns, four of them in pregame across two separate entries, must add a single line, so
  // neither a new turn nor a new pregame may repeat it.
  for (auto p : {"pregame", "ingame", "pregame"}) {
    phase(p);
    controller.turn();
    controller.turn();
    EXPECT_FALSE(visible("overlay")) << p;
  }
  EXPECT_EQ(visible_cards(), (std::vector<std::string>{"overlay-lobby"}));
  EXPECT_EQ(said(), 1);

  // A compositing manager starts, then stops again: the layer follows, and the log says why
  // again.
  shell->compositing = true;
  // Showing the layer again is what allows the sentence a second time, which takes the count from
  // 1 to 2 when compositing stops.
  controller.turn();
  EXPECT_TRUE(visible("overlay"));
  shell->compositing = false;
  controller.turn();
  EXPECT_FALSE(visible("overlay"));
  EXPECT_EQ(visible_cards(), (std::vector<std::string>{"overlay-lobby"}));
  EXPECT_EQ(said(), 2);
}

TEST_F(Overlay, PopoutOpensOnceEachTimeAMatchPhaseBegins) {
  make_windows();
  // Counts openings that leave the focus alone, which is how the controller opens the window. The
  // popout_open command is recorded as "show lobby-popout" and does not add to this number.
  auto popout_opens = [&] {
    return shell->count("show-inactive lobby-popout");
  };
  phase("ingame");  // started during a match: the first turn opens it
  app.ui->popout_auto = true;
  controller.turn();
  EXPECT_EQ(popout_opens(), 1);
  auto w = shell->window("lobby-popout");
  EXPECT_EQ(w.config.title, "Brenx \u00B7 Lobby");
  EXPECT_EQ(w.config.page, "/overlay.html?card=popout");
  EXPECT_EQ(w.size, (WindowSize{720, 620}));
  EXPECT_TRUE(w.excluded && w.config.decorations && w.config.resizable);
  EXPECT_FALSE(w.focused) << "opened without taking the focus";

  shell->hide_window("lobby-popout");
  // Traced: ingame is no change, menus ends the match phase, pregame begins a new one and opens
  // the window, and ingame merely continues it. That makes one more opening, two in total.
  for (auto p : {"ingame", "menus", "pregame", "ingame"}) {
    phase(p);
    controller.turn();
  }
  EXPECT_EQ(popout_opens(), 2) << "only the entry into pregame from menus opens it again";

  app.ui->popout_auto = false;
  // The same step from menus to pregame that opened it before must do nothing with the switch off.
  phase("menus");
  controller.turn();
  phase("pregame");
  controller.turn();
  EXPECT_EQ(popout_opens(), 2);

  // The command always opens it, with the focus.
  Dispatcher d;
  register_overlay_commands(d, app);
  EXPECT_EQ(reply_text(test::call(d, "popout_open").reply), "null");
  EXPECT_TRUE(shell->window("lobby-popout").focused);
  EXPECT_EQ(shell->calls.back(), "show lobby-popout");
}

TEST_F(Overlay, PopoutUsesItsSavedGeometryOnlyOnScreen) {
  // The saved size of 300 by 200 is below the smallest allowed, so it is raised to 480 by 320
  // while the place is kept.
  update_state([](State& s) { s.popoutGeom = std::array<std::int32_t, 4>{100, 100, 300, 200}; });
  ASSERT_TRUE(open_lobby_popout(*shell, false));
  auto w = shell->window("lobby-popout");
  EXPECT_EQ(w.at, (WindowPoint{100, 100}));
  EXPECT_EQ(w.size, (WindowSize{480, 320}));

  auto other = std::make_shared<test::FakeShell>();
  // At x -500 with a width of 900, 400 px would still reach onto the monitor, but the left part is
  // off it. The whole saved geometry is then dropped, size included, so the window opens at 720 by
  // 620.
  update_state([](State& s) { s.popoutGeom = std::array<std::int32_t, 4>{-500, 100, 900, 700}; });
  ASSERT_TRUE(open_lobby_popout(*other, true));
  w = other->window("lobby-popout");
  EXPECT_EQ(w.at, (WindowPoint{0, 0}));
  EXPECT_EQ(w.size, (WindowSize{720, 620}));
  EXPECT_TRUE(w.focused);

  auto refusing = std::make_shared<test::FakeShell>();
  refusing->refuse_window = "lobby-popout";
  auto r = open_lobby_popout(*refusing, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the window lobby-popout could not be made");
}

TEST_F(Overlay, PopoutGeometryIsSavedOnceItHasSettled) {
  ASSERT_TRUE(open_lobby_popout(*shell, false));
  auto saved = [] { return load_state().popoutGeom; };
  // Three moves within half a second, the controller turning every 50 ms meanwhile.
  for (int i = 0; i < 3; ++i) {
    // The moves come at 0, 200 and 400 ms, each followed by four turns of 50 ms. The last puts x
    // at 200 + 2 * 10 = 220, and the loop ends at 600 ms.
    shell->user_moves("lobby-popout", {200 + i * 10, 150}, WindowSize{800, 600});
    for (int t = 0; t < 4; ++t) {
      fake_clock.advance(50);
      controller.turn();
    }
  }
  EXPECT_EQ(saved(), std::nullopt);
  int turns = 0;
  // The cap of 100 turns keeps a save that never comes from looping forever. Each further move
  // restarts the 800 ms wait, so with 200 ms already gone, 600 ms remain, or 12 turns of 50.
  while (!saved() && turns < 100) {
    fake_clock.advance(50);
    controller.turn();
    ++turns;
  }
  EXPECT_EQ(saved(), (std::array<std::int32_t, 4>{220, 150, 800, 600}));
  EXPECT_EQ(turns, 12) << "0.8 s after the last move (it came 0.2 s before)";

  // Written once: a value put there afterwards stays while nothing moves.
  update_state([](State& s) { s.popoutGeom = std::array<std::int32_t, 4>{1, 2, 3, 4}; });
  // Forty turns make 2 s, well beyond the settling time, so a second write would have replaced the
  // values by now.
  for (int t = 0; t < 40; ++t) {
    fake_clock.advance(50);
    controller.turn();
  }
  EXPECT_EQ(saved(), (std::array<std::int32_t, 4>{1, 2, 3, 4}));
}

TEST_F(Overlay, DragsSaveAPlaceOnScreenAndSendAnOffScreenCardBack) {
  make_windows();
  fit("overlay-agents", 300, 200);  // default place: bottom-right, 30 px margins
  // On the 1920 by 1080 monitor: 1920 - 300 - 30 = 1590 and 1080 - 200 - 30 = 850.
  ASSERT_EQ(at("overlay-agents"), (WindowPoint{1590, 850}));

  // Ends 50 px left of the monitor: kept and saved.
  move_overlay_card(*shell, "overlay-agents", true, -800, 0, false);
  // Travel is measured from the start of the drag, not from the previous step: 1590 - 1640 = -50
  // and 850 - 850 = 0. Adding it to the first step's -800 would end at -850. The leading flag
  // starts a drag and the closing one ends it, which is when the place is saved.
  move_overlay_card(*shell, "overlay-agents", false, -1640, -850, true);
  EXPECT_EQ(at("overlay-agents"), (WindowPoint{-50, 0}));
  EXPECT_EQ(load_state().overlayPos.at("overlay-agents"), (std::array<std::int32_t, 2>{-50, 0}));

  // Ends 90 px left of it: back to the saved place, which stays as it was.
  move_overlay_card(*shell, "overlay-agents", true, -40, 10, true);
  EXPECT_EQ(at("overlay-agents"), (WindowPoint{-50, 0}));
  EXPECT_EQ(load_state().overlayPos.at("overlay-agents"), (std::array<std::int32_t, 2>{-50, 0}));

  // Pointer travel is in logical pixels, rounded half away from zero once scaled; a step for
  // another card starts a drag of its own.
  shell->set_window_scale("overlay-lobby", 1.5);
  (void)shell->set_outer_position("overlay-lobby", {700, 400});
  // Leaves a drag of the agents card unfinished. The lobby step that follows is not marked as a
  // start, yet it must count from the lobby card's own place: 3 * 1.5 = 4.5 rounds to 5 and -4.5
  // to -5, giving 705 and 395.
  move_overlay_card(*shell, "overlay-agents", true, 0, 0, false);
  move_overlay_card(*shell, "overlay-lobby", false, 3, -3, true);
  EXPECT_EQ(at("overlay-lobby"), (WindowPoint{705, 395}));

  move_overlay_card(*shell, "main", true, 10, 10, true);  // not a card
  // The two entries are the agents and lobby cards; the call for "main" must not add a third.
  EXPECT_EQ(load_state().overlayPos.size(), 2u);
}

TEST_F(Overlay, FitSizesTheCardAndPlacesItWhenThatMatters) {
  make_windows();
  Dispatcher d;
  register_overlay_commands(d, app);
  // The card is named by the window that makes the call, not by an argument, so each page can fit
  // only itself.
  auto fit_call = [&](const std::string& window, double w, double h) {
    return reply_text(test::call(d, "overlay_fit", {{"width", w}, {"height", h}}, window).reply);
  };
  EXPECT_EQ(fit_call("main", 300, 200), "null");
  EXPECT_EQ(fit_call("overlay-lobby", 0, 200), "null");
  // The six calls are those of make_windows(): three for the layer and one for each card. Neither
  // a window that is no card nor a width of 0 may add another.
  EXPECT_EQ(shell->calls.size(), 6u) << "nothing changed";
  EXPECT_FALSE(overlay_records().fitted("overlay-lobby"));

  EXPECT_EQ(fit_call("overlay-lobby", 300, 200), "null");
  EXPECT_EQ(shell->window("overlay-lobby").size, (WindowSize{300, 200}));
  // (1920 - 300) / 2 = 810 and (1080 - 200) / 2 = 440. Widening the card to 400 below gives (1920
  // - 400) / 2 = 760 and leaves the height's share alone.
  EXPECT_EQ(at("overlay-lobby"), (WindowPoint{810, 440}));  // centred
  // A card at its default place follows its size; one at a saved place stays.
  EXPECT_EQ(fit_call("overlay-lobby", 400, 200), "null");
  EXPECT_EQ(at("overlay-lobby"), (WindowPoint{760, 440}));
  update_state([](State& s) { s.overlayPos["overlay-agents"] = {10, 20}; });
  EXPECT_EQ(fit_call("overlay-agents", 200, 100), "null");
  EXPECT_EQ(at("overlay-agents"), (WindowPoint{10, 20}));
  (void)shell->set_outer_position("overlay-agents", {500, 500});
  EXPECT_EQ(fit_call("overlay-agents", 250, 100), "null");
  EXPECT_EQ(at("overlay-agents"), (WindowPoint{500, 500})) << "placed at its first fit only";

  // At scale 1.5 a width of 2000 logical pixels is capped at 1200, 1800 physical.
  shell->set_window_scale("overlay-focus", 1.5);
  EXPECT_EQ(fit_call("overlay-focus", 2000, 100.1), "null");
  // The height goes through the scale first and is then rounded up: 100.1 * 1.5 = 150.15 becomes
  // 151.
  EXPECT_EQ(shell->window("overlay-focus").size, (WindowSize{1800, 151}));
}

TEST_F(Overlay, ResetForgetsPlacesAndDismissals) {
  make_windows();
  Dispatcher d;
  register_overlay_commands(d, app);
  // Fitted first because the place that the reset returns to depends on the card's size: 300 by
  // 200 centred is 810,440.
  fit("overlay-lobby");
  update_state([](State& s) { s.overlayPos["overlay-lobby"] = {5, 5}; });
  (void)shell->set_outer_position("overlay-lobby", {5, 5});
  EXPECT_EQ(reply_text(test::call(d, "overlay_dismiss", {}, "overlay-lobby").reply), "null");
  EXPECT_TRUE(overlay_records().dismissed("overlay-lobby"));
  // Dismissing hides the window at once; no controller turn is needed.
  EXPECT_FALSE(visible("overlay-lobby"));

  EXPECT_EQ(reply_text(test::call(d, "overlay_reset").reply), "null");
  EXPECT_TRUE(load_state().overlayPos.empty());
  EXPECT_FALSE(overlay_records().dismissed("overlay-lobby"));
  EXPECT_EQ(at("overlay-lobby"), (WindowPoint{810, 440}));

  EXPECT_EQ(reply_text(test::call(d, "set_focus_overlay", {{"on", false}}).reply), "null");
  // The command changes the live switch and the saved setting together, so the choice also holds
  // after a restart.
  EXPECT_FALSE(focus_overlay_switch());
  EXPECT_EQ(load_state().focusOverlay, false);
}

}  // namespace
}  // namespace brenx
