#include "kit/fake_shell.hpp"

namespace brenx::test {

void FakeShell::record(std::string line) {
  std::lock_guard l(mu_);
  calls.push_back(std::move(line));
}

void FakeShell::emit(const std::string& event, const Json& payload) {
  record("emit " + event + " " + payload.dump());
}

void FakeShell::show_window(const std::string& label) { record("show " + label); }

void FakeShell::hide_window(const std::string& label) { record("hide " + label); }

Result<void> FakeShell::set_autostart(bool on) {
  record(on ? "autostart on" : "autostart off");
  std::lock_guard l(mu_);
  if (autostart_error) return fail(*autostart_error);
  autostart = on;
  return {};
}

bool FakeShell::autostart_enabled() {
  std::lock_guard l(mu_);
  return autostart;
}

Result<void> FakeShell::open_url(const std::string& url) {
  record("open " + url);
  return {};
}

Result<void> FakeShell::reveal(const std::string& path) {
  record("reveal " + path);
  return {};
}

void FakeShell::exit(int code) { record("exit " + std::to_string(code)); }

void FakeShell::restart() { record("restart"); }

}  // namespace brenx::test
