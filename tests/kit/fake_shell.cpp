#include "kit/fake_shell.hpp"

namespace brenx::test {

void FakeShell::emit(const std::string& event, const Json& payload) {
  std::lock_guard l(mu_);
  events.emplace_back(event, payload);
}

void FakeShell::show_window(const std::string& label) {
  std::lock_guard l(mu_);
  shown.push_back(label);
}

void FakeShell::hide_window(const std::string& label) {
  std::lock_guard l(mu_);
  hidden.push_back(label);
}

Result<void> FakeShell::set_autostart(bool on) {
  std::lock_guard l(mu_);
  autostart_requests.push_back(on);
  if (autostart_error) return fail(*autostart_error);
  autostart_on = on;
  return {};
}

bool FakeShell::autostart_enabled() {
  std::lock_guard l(mu_);
  return autostart_on;
}

Result<void> FakeShell::open_url(const std::string& url) {
  std::lock_guard l(mu_);
  opened.push_back(url);
  return {};
}

Result<void> FakeShell::reveal(const std::string& path) {
  std::lock_guard l(mu_);
  revealed.push_back(path);
  return {};
}

void FakeShell::exit(int code) {
  std::lock_guard l(mu_);
  exits.push_back(code);
}

void FakeShell::restart() {
  std::lock_guard l(mu_);
  ++restarts;
}

}  // namespace brenx::test
