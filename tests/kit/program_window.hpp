#pragma once
// The program's real main window in the test's own process, on a private X server: the shell,
// the program's services and its commands as the program starts them, and the data folder at the
// private home's default (the media server serves nothing from a moved one). For the gui tests
// that drive the program's pages and look at its folders; header only, since they link the
// program's parts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "edit/render_queue.hpp"
#include "kit/child_processes.hpp"
#include "kit/gtk_desktop.hpp"
#include "kit/page_eval.hpp"
#include "kit/temp_dir.hpp"
#include "kit/x11_windows.hpp"
#include "kit/xvfb.hpp"
#include "program.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk_shell.hpp"

namespace brenx::test {

class ProgramWindowTest : public ::testing::Test {
 protected:
  // The desktop (on a screen of that size), GTK, the shell and the program; the window comes
  // with show_main.
  static void start_program(int screen_width = 1280, int screen_height = 800) {
    x = new Xvfb(screen_width, screen_height);
    home = new TempDir;
    use_private_desktop(*home, *x);
    ::unsetenv("BRENX_DATA");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dispatcher = new Dispatcher;
    gtk = new shell::GtkShell(shell::generate_context(), *dispatcher);
    // The records borrow the shell, as in the program; the last of them to let it go says so.
    shell_released = false;
    app = std::make_shared<App>(
        make_app(std::shared_ptr<ShellApi>(gtk, [](ShellApi*) { shell_released = true; })));
    install_program_services(app);
    register_program_commands(*dispatcher, *app);
  }
  static void show_main() {
    gtk->create_window(gtk->context().config.main_window);
    gtk->show_window("main");
  }
  // The program never lets its shell go while its own work still reports to it: it ends the
  // process instead. Here the shell goes, so first the page starts nothing more (its calls are
  // answered at once as unknown), and the work that the program's commands started (a render the
  // page asked for, an export) ends. Each such piece of work holds the records, and the shell with
  // them, until after its last event; a render replies after that, but its place in the render
  // queue frees up only once it has let go of its reply. The loop then runs what they posted
  // while the windows are still there.
  static void stop_program() {
    *dispatcher = Dispatcher();
    app.reset();
    EXPECT_TRUE(pump_until([] { return shell_released.load() && renders_idle(); }, 240000))
        << "The program's own work was still running.";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    delete gtk;
    delete dispatcher;
    pump_until([] { return false; }, 100);
    delete home;
    delete x;
  }

  static std::string eval(const std::string& js, int limit_ms = 10000) {
    return page_eval(gtk->window("main")->view, js, limit_ms);
  }
  static bool until(const std::string& js, int limit_ms = 20000) {
    return pump_until([&] { return eval(js) == "true"; }, limit_ms);
  }

  // The page as the window draws it, at the window's own size, into a PNG beside the tests.
  static bool snapshot(const std::string& name) {
    struct Shot {
      bool done = false;
      bool ok = false;
      std::string png;
    };
    auto* shot = new Shot{false, false, (std::filesystem::path(BRENX_SHOT_DIR) / (name + ".png")).string()};
    webkit_web_view_get_snapshot(
        gtk->window("main")->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
            s->ok = cairo_surface_write_to_png(surface, s->png.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          s->done = true;
        },
        shot);
    // The shot is small and the page answers it: a page that never does leaks one record.
    if (!pump_until([&] { return shot->done; }, 20000)) return false;
    const bool ok = shot->ok;
    delete shot;
    return ok;
  }

  // `key` (an X key name) held down through the X server, as a hand holds it, until the program
  // has been given `presses` presses of it (the first, then the X server's own repeats), and let
  // go; returns once its release came too. Every press is counted, whichever of the program's
  // windows takes it (the page's or a question's). The presses given, or -1 when xdotool failed.
  static int hold_key(const std::string& key, int presses) {
    struct Count {
      guint keyval;
      int presses = 0;
      bool released = false;
    } count{gdk_keyval_from_name(key.c_str())};
    gdk_event_handler_set(
        [](GdkEvent* e, gpointer p) {
          auto* c = static_cast<Count*>(p);
          if ((e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE) && e->key.keyval == c->keyval) {
            if (e->type == GDK_KEY_PRESS) ++c->presses;
            else c->released = true;
          }
          gtk_main_do_event(e);
        },
        &count, nullptr);
    bool ok = xdotool(*x, {"keydown", key});
    ok = ok && pump_until([&] { return count.presses >= presses; }, 60000);
    ok = xdotool(*x, {"keyup", key}) && ok;
    ok = pump_until([&] { return count.released; }, 20000) && ok;
    gdk_event_handler_set([](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
    return ok ? count.presses : -1;
  }

  // The question the program shows now (a window of its name beside the main window), if any.
  static std::optional<XWindowInfo> question() {
    const auto main = main_window_titled(x->display(), "Brenx Kelvane");
    for (const auto& w : windows_titled(x->display(), "Brenx Kelvane"))
      if (w.viewable && main && w.id != main->id) return w;
    return std::nullopt;
  }
  // The question answered with `key` through the X server, the pointer over it; true once it went.
  static bool answer_question(const std::string& key) {
    const auto q = question();
    if (!q) return false;
    if (!xdotool(*x, {"mousemove", std::to_string(q->x + q->width / 2), std::to_string(q->y + q->height / 2),
                      "key", key}))
      return false;
    return pump_until([&] {
      const auto w = window_by_id(x->display(), q->id);
      return !w || !w->viewable;
    });
  }
  // The X server's pointer over the centre of the page's element (as a user's hand, whose
  // keys then go to the window under it).
  static bool pointer_over(const std::string& selector) {
    const auto win = main_window_titled(x->display(), "Brenx Kelvane");
    if (!win) return false;
    const std::string at = eval("(() => { const r = document.querySelector('" + selector +
                                "')?.getBoundingClientRect(); return r ? `${Math.round(r.left + r.width / 2)} "
                                "${Math.round(r.top + r.height / 2)}` : ''; })()");
    const auto space = at.find(' ');
    if (space == std::string::npos) return false;
    return xdotool(*x, {"mousemove", std::to_string(win->x + std::stoi(at.substr(0, space))),
                        std::to_string(win->y + std::stoi(at.substr(space + 1)))});
  }

  // The page's web process killed, as a crash ends it, and the page loaded again in the one that
  // takes its place.
  static void end_web_process() {
    const auto web = child_processes("WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(::kill(web[0], SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] {
      const auto now = child_processes("WebKitWebProces");
      return now.size() == 1 && now[0] != web[0];
    }, 30000));
    ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  }

  // True when no render runs or waits in the program's render queue: only then does the queue
  // lend all of its places at once.
  static bool renders_idle() {
    std::vector<RenderQueue::ExtraPlace> lent;
    while (lent.size() < kRenderLimit) {
      auto place = render_queue().try_extra_place();
      if (!place) return false;
      lent.push_back(std::move(*place));
    }
    return true;
  }

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline std::shared_ptr<App> app;
  static inline std::atomic<bool> shell_released{false};
};

}  // namespace brenx::test
