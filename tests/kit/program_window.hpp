#pragma once
// The program's real main window in the test's own process, on a private X server: the shell,
// the program's services and its commands as the program starts them, and the data folder at the
// private home's default (the media server serves nothing from a moved one). For the gui tests
// that drive the program's pages and look at its folders; header only, since they link the
// program's parts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/records.hpp"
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
    app = std::make_shared<App>(make_app(std::shared_ptr<ShellApi>(gtk, [](ShellApi*) {})));
    install_program_services(app);
    register_program_commands(*dispatcher, *app);
  }
  static void show_main() {
    gtk->create_window(gtk->context().config.main_window);
    gtk->show_window("main");
  }
  static void stop_program() {
    app.reset();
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

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline std::shared_ptr<App> app;
};

}  // namespace brenx::test
