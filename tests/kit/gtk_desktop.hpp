#pragma once
// What the tests of real GTK windows in their own process share: a private home pointed at by
// the XDG variables and the program's data folder, the X server's variables, and a way to run
// the GTK main loop until something holds. GTK can be started only once in a process, so a test
// program calls `use_private_desktop` once, before gtk_init.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>

#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"

namespace brenx::test {

// Makes the test's thread the owner of the default main context for the rest of the process, as
// the program's own gtk_main is. Otherwise, between two turns of pump_until nobody owns it, and a
// worker thread that lets go of a WebKit object (a page reply) runs the release itself through
// g_main_context_invoke instead of handing it to the loop's thread.
inline void own_main_loop() {
  static const bool owned = g_main_context_acquire(g_main_context_default());
  (void)owned;
}

// Runs the GTK main loop until `done` holds (true) or `limit_ms` have passed (false).
inline bool pump_until(const std::function<bool()>& done, int limit_ms = 30000) {
  own_main_loop();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Points HOME, the XDG folders and BRENX_DATA into `home` (data in "brenx"), and DISPLAY and
// the session bus at `x`.
inline void use_private_desktop(const TempDir& home, const Xvfb& x) {
  namespace fs = std::filesystem;
  own_main_loop();
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"HOME", home.path().string()},
           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"BRENX_DATA", (home / "brenx").string()},
           {"GDK_BACKEND", "x11"},
           {"NO_AT_BRIDGE", "1"}})
    ::setenv(k.c_str(), v.c_str(), 1);
  for (auto [k, v] : x.env()) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace brenx::test
