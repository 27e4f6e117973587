#pragma once
// Drives a Dispatcher the way the web UI does: one command name, one JSON argument object, and
// the one reply, waited for when the command runs as a task. Header-only: link brenx_app.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc.hpp"
#include "app/ui_state.hpp"

namespace brenx::test {

// Replies are named ::brenx::Reply here: the fake HTTPS server's kit has a test::Reply too.
struct CallOutcome {
  bool known = false;                   // what invoke returned
  std::optional<::brenx::Reply> reply;  // none when no reply came
};

// Waits for a task's reply at most `wait` (a guard against a hang, not a measure of speed).
inline CallOutcome call(const Dispatcher& d, const std::string& command,
                        Json args = Json::object(), const std::string& window = "main",
                        std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<::brenx::Reply>>();
  auto future = promise->get_future();
  CallOutcome out;
  out.known = d.invoke(Request{command, std::move(args), window,
                               [promise](::brenx::Reply r) { promise->set_value(std::move(r)); }});
  if (out.known && future.wait_for(wait) == std::future_status::ready) out.reply = future.get();
  return out;
}

// The reply's value as compact text, or "error: {message}".
inline std::string reply_text(const std::optional<::brenx::Reply>& r) {
  if (!r) return "<no reply>";
  if (!*r) return "error: " + r->error().message();
  return (*r)->dump();
}

// The UI log without the time ("HH:MM:SS  ") in front of each line.
inline std::vector<std::string> log_lines(const UiState& ui) {
  std::vector<std::string> out;
  for (const auto& line : ui.read().log) out.push_back(line.substr(10));
  return out;
}

}  // namespace brenx::test
