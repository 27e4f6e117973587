#pragma once
// A ShellApi that records what the core asked of it, for tests of the handlers above the shell.
#include <string>
#include <vector>

#include "app/shell_api.hpp"

namespace brenx::test {

class FakeShell : public ShellApi {
 public:
  std::vector<std::string> calls;  // "emit film-link null", "show main", "exit 0", ...
  bool autostart = false;

  void emit(const std::string& event, const Json& payload) override {
    calls.push_back("emit " + event + " " + payload.dump());
  }
  void show_window(const std::string& label) override { calls.push_back("show " + label); }
  void hide_window(const std::string& label) override { calls.push_back("hide " + label); }
  Result<void> set_autostart(bool on) override {
    calls.push_back(on ? "autostart on" : "autostart off");
    autostart = on;
    return {};
  }
  bool autostart_enabled() override { return autostart; }
  Result<void> open_url(const std::string& url) override {
    calls.push_back("open " + url);
    return {};
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  void restart() override { calls.push_back("restart"); }
};

}  // namespace brenx::test
