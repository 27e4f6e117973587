// The real program with stand-ins for the core's pieces that have not landed, steered by the
// environment, for tests of real windows:
//   BRENX_TEST_SESSION=1   a session counts as stored
//   BRENX_TEST_STATUS      the status that the stand-in `snapshot` reports (default "waiting")
//   BRENX_TEST_PAGE        the main window's page (a key of the UI or of the test pages)
// It prints "READY" when the setup step is done, "NOTE <json>" for each `test_note` call and
// "LOG <line>" for each log line. `test_wait` answers after a while. `test_exit` leaves with the
// given code; a before-exit step that takes a moment prints "BEFORE-EXIT" first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "app/before_exit.hpp"
#include "app/film_link.hpp"
#include "app/records.hpp"
#include "shell/setup.hpp"

std::span<const brenx::shell::AssetEntry> brenx_test_pages();

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brenx;
  shell::AppHooks hooks;
  hooks.log = [](const std::string& line) { say("LOG " + line); };
  hooks.restore_session = [] { return env_or("BRENX_TEST_SESSION", "") == "1"; };
  hooks.start_watcher = [](ShellApi&) { say("READY"); };
  hooks.register_commands = [](Dispatcher& d, ShellApi& shell) {
    d.add("snapshot", [](Request r) {
      r.reply(Json{{"status", env_or("BRENX_TEST_STATUS", "waiting")},
                   {"detail", "Start the Riot Client and VALORANT whenever you like."}});
    });
    // A value that stays as it was until a page changes it.
    static std::mutex value_mu;
    static std::string value = "first";
    d.add("test_value", [](Request r) {
      std::lock_guard l(value_mu);
      r.reply(Json{{"value", value}});
    });
    d.add("test_set_value", [](Request r) {
      {
        std::lock_guard l(value_mu);
        value = r.args.value("value", "");
      }
      r.reply(Json(nullptr));
    });
    d.add("test_note", [](Request r) {
      say("NOTE " + r.args.dump());
      r.reply(Json(nullptr));
    });
    d.add("test_emit", [&shell](Request r) {
      shell.emit(r.args.value("event", ""), r.args.value("payload", Json(nullptr)));
      r.reply(Json(nullptr));
    });
    // Answers {"n": n} after `ms` milliseconds from a thread of its own, as a command that waits
    // for its work does.
    d.add("test_wait", [](Request r) {
      std::thread([r = std::move(r)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(r.args.value("ms", 0)));
        r.reply(Json{{"n", r.args.value("n", 0)}});
      }).detach();
    });
    d.add("test_exit", [&shell](Request r) {
      r.reply(Json(nullptr));
      shell.exit(r.args.value("code", 0));
    });
    // The core's own Film link commands, on this shell.
    register_film_link_commands(
        d, make_app(std::shared_ptr<ShellApi>(&shell, [](ShellApi*) {})));
  };
  // Stands in for the recorder, which stops a recording cleanly before the program leaves.
  before_exit().add([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    say("BEFORE-EXIT");
  });
  shell::AppOptions options;
  options.adjust_context = [](shell::AppContext& ctx) {
    ctx.assets.add_layer(brenx_test_pages());
    if (const char* page = std::getenv("BRENX_TEST_PAGE")) ctx.config.main_window.page = page;
  };
  return shell::app_main(argc, argv, std::move(hooks), std::move(options));
}
