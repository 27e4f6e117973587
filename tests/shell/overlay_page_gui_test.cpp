// The real overlay page in the real card and pop-out windows on a private X server: the game
// phase and the lobby are set through the program's own state setters (the ones the watcher and
// the recording step call), the page polls the real snapshot, sizes its window through
// overlay_fit, is dragged with the X pointer, and the pop-out opens when a match begins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "app/overlay.hpp"
#include "app/snapshot.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "common/process.hpp"
#include "kit/gtk_desktop.hpp"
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
    struct Job {
      bool done = false;
      std::string out;
    } job;
    webkit_web_view_evaluate_javascript(
        gtk->window(label)->view, js.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* j = static_cast<Job*>(data);
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          if (v) {
            char* s = jsc_value_to_string(v);
            j->out = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          j->done = true;
        },
        &job);
    pump_until([&] { return job.done; }, 10000);
    return job.out;
  }
  static void xdotool(std::vector<std::string> args) {
    Command cmd;
    cmd.program = "/usr/bin/xdotool";
    cmd.env = x->env();
    cmd.args = std::move(args);
    RunOptions options;
    options.timeout_ms = 20000;
    ASSERT_TRUE(run_process(cmd, options));
  }

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline App* app = nullptr;
  // Snapshot calls by window (only touched on the GTK thread).
  static inline std::map<std::string, int>* polls = nullptr;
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
  ASSERT_TRUE(make_overlay_windows(*gtk));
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
  xdotool({"mousemove", std::to_string(px), std::to_string(py), "mousedown", "1"});
  pump_until([] { return false; }, 200);
  for (int i = 1; i <= 5; ++i) {
    xdotool({"mousemove", std::to_string(px + 20 * i), std::to_string(py + 10 * i)});
    pump_until([] { return false; }, 100);
  }
  EXPECT_FALSE(load_state().overlayPos.contains("overlay-lobby")) << "saved before the drag ended";
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(pump_until([] { return load_state().overlayPos.contains("overlay-lobby"); }, 10000));
  auto saved = load_state().overlayPos.at("overlay-lobby");
  EXPECT_EQ(saved, (std::array<std::int32_t, 2>{start.x + 100, start.y + 50}));
  ASSERT_TRUE(pump_until([&] {
    auto w = on_x("overlay-lobby");
    return w && w->x == start.x + 100 && w->y == start.y + 50;
  }, 5000));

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
  EXPECT_GT(rested, 3) << "the shown card did not poll";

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

}  // namespace
}  // namespace brenx::test
