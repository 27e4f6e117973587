// The overlay windows as real GTK windows on a private X server, driven in this process: the
// controller's turns and the fake clock are the test's, the pages and X are real. A card
// appears only once its page has reported its size and the phase is pre-game; the pop-out's
// geometry is saved once, after it has settled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <span>
#include <thread>

#include "app/overlay.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "kit/fake_clock.hpp"
#include "kit/gtk_desktop.hpp"
#include "kit/temp_dir.hpp"
#include "kit/x11_windows.hpp"
#include "kit/xvfb.hpp"
#include "platform/capture_exclusion.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell_windows.hpp"

// Last: X's headers define macros (None, Status) that clash with the ones above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

std::span<const brenx::shell::AssetEntry> brenx_overlay_test_pages();

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

// The X server, the shell and the overlay's records, shared by the tests of this program: GTK
// can be started only once in a process.
class OverlayDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new Xvfb(1920, 1080);
    home = new TempDir;
    use_private_desktop(*home, *x);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    auto context = shell::generate_context();
    context.assets.add_layer(brenx_overlay_test_pages());
    dispatcher = new Dispatcher;
    gtk = new shell::GtkShell(std::move(context), *dispatcher);
    app = new App(make_app(std::shared_ptr<ShellApi>(gtk, [](ShellApi*) {})));
    register_overlay_commands(*dispatcher, *app);
    ready = new std::set<std::string>;
    dispatcher->add("test_ready", [](Request r) {
      ready->insert(r.window);
      r.reply(OJson(nullptr));
    });
  }
  static void TearDownTestSuite() {
    // The windows go before the X server does.
    delete app;
    delete gtk;
    delete dispatcher;
    delete ready;
    pump_until([] { return false; }, 100);
    delete home;
    delete x;
  }
  void SetUp() override { overlay_records().reset(); }

  static unsigned long xid(const std::string& label) { return test::window_xid(*gtk, label); }
  static std::optional<XWindowInfo> on_x(const std::string& label) {
    return test::window_on_x(*gtk, *x, label);
  }
  static bool viewable(const std::string& label) { return test::window_viewable(*gtk, *x, label); }
  static void phase(const char* p) {
    GameFacts g;
    g.game_state = p;
    app->ui->set_game(g);
  }

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline App* app = nullptr;
  static inline std::set<std::string>* ready = nullptr;

  FakeClock fake;
  ScopedClock scoped{fake};
};

TEST_F(OverlayDesktop, ACardAppearsOnlyOnceFittedInPregame) {
  ASSERT_TRUE(make_overlay_windows(*gtk));
  OverlayController controller(*app);

  // Every overlay window is kept out of the capture and above the others, off the task bar.
  auto excluded = capture_excluded_windows();
  for (auto label : {"overlay", "overlay-lobby", "overlay-agents", "overlay-focus"})
    EXPECT_TRUE(std::find(excluded.begin(), excluded.end(), xid(label)) != excluded.end()) << label;

  // Menus: nothing shows, and no card page has been loaded: they wait until a card may show.
  phase("menus");
  controller.turn();
  pump_until([] { return false; }, 500);
  EXPECT_TRUE(ready->empty()) << "a card page loaded before it was needed";

  // Pre-game without a fitted card, on a desktop with a compositing manager: the card pages
  // load, only the click-through layer shows.
  CompositorClaim compositor(x->display());
  ASSERT_TRUE(pump_until([] { return gtk->composited(); }));
  phase("pregame");
  controller.turn();
  ASSERT_TRUE(pump_until([] { return ready->contains("overlay-lobby"); }))
      << "the card page did not load";
  ASSERT_TRUE(pump_until([] { return viewable("overlay"); }));
  auto layer = on_x("overlay");
  EXPECT_EQ(std::pair(layer->width, layer->height), std::pair(1920, 1080));
  EXPECT_EQ(input_shape_rectangles(x->display(), xid("overlay")), 0) << "clicks pass through";
  auto state = atom_names(x->display(), xid("overlay"), "_NET_WM_STATE");
  EXPECT_TRUE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end());
  EXPECT_TRUE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end());
  pump_until([] { return false; }, 300);
  EXPECT_FALSE(viewable("overlay-lobby")) << "shown before its page reported its size";

  // The page measures itself while the phase is over: it still stays hidden.
  phase("menus");
  controller.turn();
  gtk->emit("test-fit", Json(nullptr));
  ASSERT_TRUE(pump_until([] { return overlay_records().fitted("overlay-lobby"); }));
  controller.turn();
  pump_until([] { return false; }, 300);
  EXPECT_FALSE(viewable("overlay-lobby"));
  EXPECT_FALSE(viewable("overlay"));

  // The next pre-game shows it, at its size, centred on the monitor.
  phase("pregame");
  controller.turn();
  ASSERT_TRUE(pump_until([] { return viewable("overlay-lobby"); }));
  ASSERT_TRUE(pump_until([] {
    auto w = on_x("overlay-lobby");
    return w && w->width == 260 && w->height == 120 && w->x == 830 && w->y == 480;
  }, 5000)) << on_x("overlay-lobby")->width << "x" << on_x("overlay-lobby")->height << " at "
            << on_x("overlay-lobby")->x << "," << on_x("overlay-lobby")->y;
  EXPECT_TRUE(input_shape_rectangles(x->display(), xid("overlay-lobby")) > 0) << "cards take clicks";
  EXPECT_FALSE(viewable("overlay-agents"));

  phase("ingame");
  controller.turn();
  EXPECT_TRUE(pump_until([] { return !viewable("overlay-lobby") && !viewable("overlay"); }));
}

// The web processes this process started (the views' own, not the network process).
int web_processes() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || read_text(entry.path() / "comm") != "WebKitWebProces\n")
      continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != "Z") ++count;
  }
  return count;
}

TEST_F(OverlayDesktop, PagesRestUnlessShownAndToldOfAChangeAndShareOneWebProcess) {
  // The real main page. Its poll asks the recorder's status too, which the watch below does not:
  // those calls count the page's polls alone.
  std::atomic<int> state{0};
  std::atomic<int> polls{0};
  dispatcher->add("snapshot", [&state](Request r) {
    r.reply(OJson{{"status", "waiting"}, {"detail", "round " + std::to_string(state.load())}});
  });
  dispatcher->add("capture_status", [&polls](Request r) {
    ++polls;
    r.reply(OJson{{"available", false}});
  });
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.width = 400;
  main.height = 300;
  gtk->create_window(main);
  gtk->watch_replies("main", {{"snapshot"}}, std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return polls >= 1; })) << "the page did not load";
  pump_until([] { return false; }, 4500);
  EXPECT_EQ(polls, 1) << "a page whose window was never shown polled";

  // Shown, it asks at once, and once more at most when the watch's first look tells it.
  gtk->show_window("main");
  ASSERT_TRUE(pump_until([&] { return polls >= 2; }, 10000)) << "the shown page does not poll";
  pump_until([] { return false; }, 3000);
  int settled = polls;
  EXPECT_LE(settled, 3);
  pump_until([] { return false; }, 4500);
  EXPECT_EQ(polls, settled) << "a shown page polled though nothing changed";

  ++state;
  ASSERT_TRUE(pump_until([&] { return polls > settled; }, 5000)) << "the page was not told of a change";

  gtk->hide_window("main");
  pump_until([] { return false; }, 500);
  int hidden_at = polls;
  ++state;
  pump_until([] { return false; }, 4500);
  EXPECT_EQ(polls, hidden_at) << "the page polled while its window was hidden";

  // A second view (the pop-out) joins the first one's web process.
  ASSERT_TRUE(open_lobby_popout(*gtk, false));
  ASSERT_TRUE(pump_until([] { return ready->contains("lobby-popout"); }));
  EXPECT_EQ(web_processes(), 1);
}

TEST_F(OverlayDesktop, PopoutGeometryIsSavedOnceAfterItSettles) {
  ASSERT_TRUE(open_lobby_popout(*gtk, false));
  OverlayController controller(*app);
  ASSERT_TRUE(pump_until([] { return viewable("lobby-popout"); }));
  EXPECT_EQ(on_x("lobby-popout")->width, 720);
  EXPECT_TRUE(capture_excluded_windows().size() >= 1);

  // Three moves 150 ms apart, as a user dragging the window, the controller turning meanwhile.
  for (int i = 1; i <= 3; ++i) {
    int to_x = 100 + 40 * i, to_y = 90 + 10 * i;
    move_window(x->display(), xid("lobby-popout"), to_x, to_y);
    ASSERT_TRUE(pump_until([&] {
      auto at = gtk->outer_position("lobby-popout");
      return at && at->x == to_x && at->y == to_y;
    })) << "move " << i;
    pump_until([] { return false; }, 50);
    for (int t = 0; t < 3; ++t) {
      fake.advance(50);
      controller.turn();
    }
  }
  EXPECT_EQ(load_state().popoutGeom, std::nullopt) << "saved before the window settled";

  // 0.8 s after the last move it is written, once.
  int turns = 0;
  while (!load_state().popoutGeom && turns < 40) {
    fake.advance(50);
    controller.turn();
    ++turns;
  }
  EXPECT_EQ(turns, 13);
  EXPECT_EQ(load_state().popoutGeom, (std::array<std::int32_t, 4>{220, 120, 720, 620}));
  update_state([](State& s) { s.popoutGeom = std::array<std::int32_t, 4>{1, 2, 3, 4}; });
  for (int t = 0; t < 40; ++t) {
    fake.advance(50);
    controller.turn();
  }
  EXPECT_EQ(load_state().popoutGeom, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace brenx::test
