#pragma once
// A desktop shell for tests: it records every call the core makes and can be told to refuse the
// start-with-session entry. Safe to call from any thread; read the records once the calls are done.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell_api.hpp"

namespace brenx::test {

class FakeShell final : public ShellApi {
 public:
  void emit(const std::string& event, const Json& payload) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  Result<void> set_autostart(bool on) override;
  bool autostart_enabled() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const std::string& path) override;
  void exit(int code) override;
  void restart() override;

  // Set before the call: set_autostart then fails with this text and changes nothing.
  std::optional<std::string> autostart_error;
  bool autostart_on = false;

  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> shown, hidden, opened, revealed;
  std::vector<bool> autostart_requests;
  std::vector<int> exits;
  int restarts = 0;

 private:
  std::mutex mu_;
};

}  // namespace brenx::test
