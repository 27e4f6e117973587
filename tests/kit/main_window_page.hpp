#pragma once
// The real main window in this process on a private X server: the program's own services and
// commands (`install_program_services`, `register_program_commands`, as the program's entry
// calls them), the data folder at the home's default (the media server serves nothing from a
// moved one), and scripts run in the page. A suite derives from it, calls `start_program` in its
// SetUpTestSuite (then adds files or stand-ins on `dispatcher`), `show_main` to open the window
// and `stop_program` in its TearDownTestSuite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kit/gtk_desktop.hpp"
#include "kit/page_eval.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "program.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>

namespace brenx::test {

class MainWindowPage : public ::testing::Test {
 protected:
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

  static std::string eval(const std::string& js) { return page_eval(gtk->window("main")->view, js); }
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
