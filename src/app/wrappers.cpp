/*
 * Carries out the parts of command registration that need no template: argument lookup, error
 * wording, thread hand-off and settings switches. Request tasks go to the pool with their whole
 * request, while a switch command runs its body on the caller's thread. Switches pass through one
 * function that updates the saved state before the live flag and the log.
 */
#include "app/wrappers.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "app/ui_state.hpp"
#include "common/threads.hpp"

namespace brenx {

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace detail {

void run_on_own_thread(std::function<void()> task) {
  // Shared rather than moved into the thread, so the task is still there for the pool when no
  // thread starts.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  auto started = start_detached("a command", [shared] {
    try {
      (*shared)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "brenx: a command failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "brenx: a command failed\n");
    }
  });
  // Without a thread of its own it waits for one of the pool's.
  if (!started) spawn_task([shared] { (*shared)(); });
}

const Json* find_arg(const Json& args, std::string_view key) {
  // Arguments that are not an object make every key count as missing. The returned pointer points
  // into `args` and must not outlive it.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Error missing_arg(std::string_view key, std::string_view command) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace detail

void add_request_task(Dispatcher& d, const std::string& name, std::function<void(Request)> body) {
  auto shared = std::make_shared<std::function<void(Request)>>(std::move(body));
  d.add(name, [shared](Request req) {
    spawn_task([shared, req = std::move(req)]() mutable {
      // Copied first because `req` is moved into the body, and a later exception still needs a way
      // to answer.
      ReplyFn reply = req.reply;
      try {
        (*shared)(std::move(req));
      } catch (const std::exception& e) {
        reply(fail(e.what()));
      } catch (...) {
        reply(fail("The command failed unexpectedly."));
      }
    });
  });
}

void apply_setting_switch(UiState& ui, const SettingSwitch& s, bool on) {
  update_state([&](State& st) { st.*(s.key) = on; });
  if (s.live) s.live->store(on);
  std::string_view line = on ? s.log_on : s.log_off;
  if (!line.empty()) ui.log_line(line);
}

void add_switch_command(Dispatcher& d, const std::string& name, std::shared_ptr<UiState> ui,
                        SettingSwitch s, const char* arg) {
  // The handler keeps only a view of `arg`, so its characters must outlive the registration, as a
  // string literal's do.
  d.add(name, detail::make_handler<detail::RunOn::Caller>(std::array<std::string_view, 1>{arg},
                                          [ui = std::move(ui), s](bool on) {
                                            apply_setting_switch(*ui, s, on);
                                          }));
}

}  // namespace brenx
