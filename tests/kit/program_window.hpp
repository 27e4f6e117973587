#pragma once
// The program's real main window in the test's own process, on a private X server: the shell,
// the program's services and its commands as the program starts them, and the data folder at the
// private home's default (the media server serves nothing from a moved one). For the gui tests
// that drive the program's pages and look at its folders; header only, since they link the
// program's parts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "edit/render_queue.hpp"
#include "kit/gtk_desktop.hpp"
#include "kit/page_eval.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "program.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk_shell.hpp"

namespace brenx::test {

class ProgramWindowTest : public ::testing::Test {
 protected:
  // The desktop, GTK, the shell and the program; the window comes with show_main.
  static void start_program() {
    x = new Xvfb(1280, 800);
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
