// The real overlay page in the real card and pop-out windows on a private X server: the game
// phase and the lobby are set through the program's own state setters (the ones the watcher and
// the recording step call), the page polls the real snapshot, sizes its window through
// overlay_fit, is dragged with the X pointer, and the pop-out opens when a match begins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <thread>

#include "app/overlay.hpp"
#include "capture/x11_test_window.hpp"
#include "app/snapshot.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "common/process.hpp"
#include "kit/gtk_desktop.hpp"
#include "kit/page_eval.hpp"
#include "kit/temp_dir.hpp"
#include "kit/x11_windows.hpp"
#include "kit/xvfb.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell_windows.hpp"

// Last: X's headers define macros (None, Status) that clash with the ones above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

class OverlayPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new Xvfb(1920, 1080);
    home = new TempDir;
    use_private_desktop(*home, *x);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dispatcher = new Dispatcher;
    gtk = new shell::GtkShell(shell::generate_context(), *dispatcher);
    app = new App(make_app(std::shared_ptr<ShellApi>(gtk, [](ShellApi*) {})));
    register_overlay_commands(*dispatcher, *app);
    polls = new std::map<std::string, int>;
    dispatcher->add("snapshot", [](Request r) {
      ++(*polls)[r.window];
      r.reply(snapshot(*app->ui));
    });
  }
  static void TearDownTestSuite() {
    delete app;
    delete gtk;
    delete dispatcher;
    pump_until([] { return false; }, 100);
    delete home;
    delete x;
  }

  // The tests of one run share the windows: each starts in the menus without a lobby.
  void SetUp() override {
    overlay_records().reset();
    app->ui->set_roster(std::nullopt);
    app->ui->popout_auto = false;
    phase("menus");
  }
  void TearDown() override {
    for (auto label : {"overlay", "overlay-lobby", "overlay-agents", "overlay-focus", "lobby-popout"})
      gtk->hide_window(label);
    pump_until([] { return !viewable("overlay") && !viewable("overlay-lobby") && !viewable("overlay-agents"); }, 5000);
  }
  static bool overlay_windows() {
    return gtk->has_window("overlay") || make_overlay_windows(*gtk).has_value();
  }

  static unsigned long xid(const std::string& label) { return test::window_xid(*gtk, label); }
  static std::optional<XWindowInfo> on_x(const std::string& label) {
    return test::window_on_x(*gtk, *x, label);
  }
  static bool viewable(const std::string& label) { return test::window_viewable(*gtk, *x, label); }
  static void phase(const char* p) {
    GameFacts g;
    g.game = "valorant";
    g.game_state = p;
    app->ui->set_game(g);
  }
  // The text of the first element matching `selector` in a window's page ("" when none).
  static std::string page_text(const std::string& label, const std::string& selector) {
    return page_eval(label, "(document.querySelector(" + Json(selector).dump() + ")||{}).textContent||''");
  }
  // A script's value in a window's page, as text.
  static std::string page_eval(const std::string& label, const std::string& js) {
    return test::page_eval(gtk->window(label)->view, js);
  }
  // How many log lines say why the full-screen layer stays hidden.
  static int uncomposited_lines() {
    int n = 0;
    for (const auto& line : app->ui->read().log)
      if (line.find("No compositing manager is running") != std::string::npos) ++n;
    return n;
  }
  // Whether a window's pixels on the screen are drawn: not one flat colour, and not black.
  static bool drawn(const std::string& label) {
    auto w = on_x(label);
    if (!w || !w->viewable) return false;
    auto px = screen_pixels(x->display(), w->x, w->y, w->width, w->height);
    std::set<std::uint32_t> colours(px.begin(), px.end());
    return colours.size() > 8 &&
           std::any_of(px.begin(), px.end(), [](std::uint32_t p) { return p != 0; });
  }

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline App* app = nullptr;
  // Snapshot calls by window (only touched on the GTK thread).
  static inline std::map<std::string, int>* polls = nullptr;
};

// The controller on a thread of its own, as in the program, turning every 50 ms on the real
// clock while the test runs the GTK main loop. Its quiet waits outside a match last a minute
// here, so only the phase's change can wake it in time for a test.
class ControllerThread {
 public:
  explicit ControllerThread(const App& app)
      : thread_([this, app](std::stop_token stop) {
          OverlayController(app).run(stop, 60000);
          done_ = true;
        }) {}
  ~ControllerThread() {
    thread_.request_stop();
    // Its last turn may wait for the main loop.
    pump_until([this] { return done_.load(); }, 20000);
  }

 private:
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

OJson lobby() {
  auto player = [](const char* puuid, const char* team, const char* riot_id, bool you) {
    return OJson{{"puuid", puuid}, {"team", team}, {"riotId", riot_id}, {"isYou", you},
                 {"rank", OJson{{"tier", 12}, {"rr", 40}}}};
  };
  OJson players = OJson::array();
  players.push_back(player("me", "Blue", "Ace#EUW", true));
  players.push_back(player("p2", "Blue", "<b>Pal</b>#2", false));
  players.push_back(player("p3", "Red", "Foe#3", false));
  return OJson{{"players", players}};
}

TEST_F(OverlayPage, TheLobbyCardFitsItsWindowAndIsDraggedAndThePopoutOpensAtTheMatch) {
  ASSERT_TRUE(overlay_windows());
  OverlayController controller(*app);
  app->ui->set_roster(lobby());
  phase("pregame");
  controller.turn();

  // The page draws the lobby and asks for its size; the controller then shows the card, as big
  // as the card is.
  ASSERT_TRUE(pump_until([&] {
    controller.turn();
    return viewable("overlay-lobby");
  })) << "the lobby card never showed";
  ASSERT_TRUE(pump_until([] {
    auto w = on_x("overlay-lobby");
    return w && w->width == 720 && w->height > 150;
  }, 5000)) << on_x("overlay-lobby")->width << "x" << on_x("overlay-lobby")->height;
  EXPECT_EQ(page_text("overlay-lobby", "#lobby-chip"), "3 players");
  // Names are text: a name that looks like markup stays a name.
  EXPECT_EQ(page_text("overlay-lobby", "#lobby-rows tr:nth-child(3) .nm"), "<b>Pal</b>#2");
  EXPECT_EQ(page_text("overlay-lobby", "#lobby-rows tr.sec"), "Your team \u00b7 2");
  // The agents window shows its own card only.
  EXPECT_TRUE(pump_until([] {
    return page_eval("overlay-agents", "String(document.querySelector('#card-lobby').classList.contains('hidden'))") == "true";
  }, 5000));

  // A drag by the header moves the window with the pointer; its place is saved once, at the end.
  auto start = *on_x("overlay-lobby");
  int px = start.x + 120, py = start.y + 16;
  EXPECT_TRUE(test::xdotool(*x, {"mousemove", std::to_string(px), std::to_string(py), "mousedown", "1"}));
  pump_until([] { return false; }, 200);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(test::xdotool(*x, {"mousemove", std::to_string(px + 20 * i), std::to_string(py + 10 * i)}));
    pump_until([] { return false; }, 100);
  }
  EXPECT_FALSE(load_state().overlayPos.contains("overlay-lobby")) << "saved before the drag ended";
  EXPECT_TRUE(test::xdotool(*x, {"mouseup", "1"}));
  ASSERT_TRUE(pump_until([] { return load_state().overlayPos.contains("overlay-lobby"); }, 10000));
  auto saved = load_state().overlayPos.at("overlay-lobby");
  EXPECT_EQ(saved, (std::array<std::int32_t, 2>{start.x + 100, start.y + 50}));
  ASSERT_TRUE(pump_until([&] {
    auto w = on_x("overlay-lobby");
    return w && w->x == start.x + 100 && w->y == start.y + 50;
  }, 5000));

  // A shown card polls. How often it polled so far depends on how long the steps above took, so
  // wait for more polls rather than count them.
  const int shown_polls = (*polls)["overlay-lobby"];
  EXPECT_TRUE(pump_until([&] { return (*polls)["overlay-lobby"] >= shown_polls + 3; }, 10000))
      << "the shown card did not poll";

  // Back to the menus; then the next match begins: the pop-out opens because the user asked for
  // it, and shows the teams.
  phase("menus");
  controller.turn();
  EXPECT_TRUE(pump_until([&] {
    controller.turn();
    return !viewable("overlay-lobby");
  }, 5000));
  // A hidden card window rests: its page stops polling.
  pump_until([] { return false; }, 500);
  int rested = (*polls)["overlay-lobby"];
  pump_until([] { return false; }, 1500);
  EXPECT_EQ((*polls)["overlay-lobby"], rested) << "a hidden card kept polling";

  app->ui->popout_auto = true;
  phase("ingame");
  controller.turn();
  ASSERT_TRUE(pump_until([&] {
    controller.turn();
    return viewable("lobby-popout");
  })) << "the pop-out did not open";
  EXPECT_FALSE(viewable("overlay-lobby"));
  ASSERT_TRUE(pump_until([] { return page_text("lobby-popout", "#p-chip-t") == "In match"; }));
  EXPECT_TRUE(pump_until([] { return page_text("lobby-popout", ".team.enemy .team-h b") == "Enemy team"; }));
}

constexpr std::uint32_t kGameColour = 0x2A6F97;

OJson lobby_of_five() {
  OJson players = OJson::array();
  for (int i = 0; i < 5; ++i)
    players.push_back(OJson{{"puuid", "p" + std::to_string(i)}, {"team", "Blue"},
                            {"riotId", "Player" + std::to_string(i) + "#1"}, {"isYou", i == 0},
                            {"rank", OJson{{"tier", 15}, {"rr", 10 * i}}}});
  return OJson{{"players", players}};
}

TEST_F(OverlayPage, WithoutACompositorTheGameStaysInSightAndTheCardsShowAsWindows) {
  ASSERT_TRUE(overlay_windows());
  // The game fills the screen with one colour; no compositing manager runs.
  TestWindows game(x->display());
  game.add({.net_name = "VALORANT", .x = 0, .y = 0, .w = 1920, .h = 1080, .rgb = kGameColour});
  app->ui->set_roster(lobby());
  const int said = uncomposited_lines();
  ControllerThread controller(*app);
  phase("pregame");

  ASSERT_TRUE(pump_until([] { return viewable("overlay-lobby") && viewable("overlay-agents"); }))
      << "the cards never showed";
  pump_until([] { return false; }, 1000);
  EXPECT_FALSE(viewable("overlay")) << "the full-screen layer was mapped without a compositor";
  EXPECT_EQ(uncomposited_lines(), said + 1);

  // Everywhere but under the two cards the screen shows the game.
  auto lobby_card = *on_x("overlay-lobby"), agents_card = *on_x("overlay-agents");
  auto px = screen_pixels(x->display(), 0, 0, 1920, 1080);
  ASSERT_EQ(px.size(), 1920u * 1080u);
  auto inside = [](const XWindowInfo& w, int px_x, int px_y) {
    return px_x >= w.x && px_x < w.x + w.width && px_y >= w.y && px_y < w.y + w.height;
  };
  int covered = 0, sampled = 0;
  for (int py = 5; py < 1080; py += 20)
    for (int px_x = 5; px_x < 1920; px_x += 20) {
      if (inside(lobby_card, px_x, py) || inside(agents_card, px_x, py)) continue;
      ++sampled;
      if (px[static_cast<std::size_t>(py) * 1920 + px_x] != kGameColour) ++covered;
    }
  EXPECT_EQ(covered, 0) << "of " << sampled << " points outside the cards";
  // A card's web view paints its first picture a moment after it is mapped.
  EXPECT_TRUE(pump_until([] { return drawn("overlay-lobby") && drawn("overlay-agents"); }, 20000))
      << "the cards stayed black";

  // A compositing manager starts: the layer shows; it stops: the layer goes, and the log says why
  // once more.
  {
    CompositorClaim compositor(x->display());
    EXPECT_TRUE(pump_until([] { return viewable("overlay"); }, 10000)) << "compositing not followed";
  }
  EXPECT_TRUE(pump_until([] { return !viewable("overlay"); }, 10000));
  EXPECT_EQ(uncomposited_lines(), said + 2);
  EXPECT_TRUE(viewable("overlay-lobby"));
}

TEST_F(OverlayPage, TheCardsShowWhenTheLobbyArrivesDuringAgentSelect) {
  ASSERT_TRUE(overlay_windows());
  ControllerThread controller(*app);

  // An agent select whose lobby is never read: the card pages load, measure nothing, and rest
  // once it is over.
  phase("pregame");
  // Only a guard against a hang: a loaded 2-core machine starts the card's web view slowly.
  ASSERT_TRUE(pump_until([] { return (*polls)["overlay-lobby"] >= 1; }, 60000)) << "the card page did not load";
  pump_until([] { return false; }, 2000);
  EXPECT_FALSE(viewable("overlay-lobby"));
  phase("menus");
  pump_until([] { return false; }, 1000);
  int rested = (*polls)["overlay-lobby"];
  pump_until([] { return false; }, 1500);
  EXPECT_EQ((*polls)["overlay-lobby"], rested) << "a hidden card page polled outside agent select";

  // The next agent select: the lobby is read some seconds after it began, as the watcher does.
  phase("pregame");
  pump_until([] { return false; }, 2500);
  app->ui->set_roster(lobby_of_five());
  ASSERT_TRUE(pump_until([] { return viewable("overlay-lobby") && viewable("overlay-agents"); }))
      << "the cards never showed";
  ASSERT_TRUE(pump_until([] {
    auto w = on_x("overlay-lobby");
    return w && w->width == 720 && w->height > 150;
  }, 5000));
  ASSERT_TRUE(pump_until([] { return page_text("overlay-lobby", "#lobby-chip") == "5 players"; }, 5000));
  auto agents_card = *on_x("overlay-agents");
  EXPECT_GT(agents_card.width, 0);
  EXPECT_GT(agents_card.height, 0);
  EXPECT_TRUE(pump_until([] { return drawn("overlay-lobby") && drawn("overlay-agents"); }, 20000))
      << "the cards stayed black";
}

}  // namespace
}  // namespace brenx::test
