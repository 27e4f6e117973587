#pragma once
// A ShellApi that records what the core asked of it, one line per call ("emit film-link null",
// "show main", "autostart on", "open https://...", "reveal /path", "exit 0", "restart"), and can
// be told to refuse the start-with-session entry. Safe to call from any thread; read the lines
// once the calls are done.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_api.hpp"

namespace brenx::test {

class FakeShell : public ShellApi {
 public:
  std::vector<std::string> calls;
  bool autostart = false;  // whether the entry is enabled
  // When set, set_autostart records the call, fails with this text and changes nothing.
  std::optional<std::string> autostart_error;

  void emit(const std::string& event, const Json& payload) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  Result<void> set_autostart(bool on) override;
  bool autostart_enabled() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const std::string& path) override;
  void exit(int code) override;
  void restart() override;

 private:
  void record(std::string line);
  std::mutex mu_;
};

}  // namespace brenx::test
