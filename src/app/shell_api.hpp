#pragma once
// What the program core asks of the desktop shell (windows, events, the start-with-session entry,
// opening addresses, leaving). The GTK shell implements it; tests use a fake that records calls.
// Every method may be called from any thread: the shell marshals to its UI thread itself.
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

class ShellApi {
 public:
  virtual ~ShellApi() = default;

  // Sends an event with a JSON payload to the pages of every window granted events.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // Shows, focuses or hides a window by its label; unknown labels are ignored.
  virtual void show_window(const std::string& label) = 0;
  virtual void hide_window(const std::string& label) = 0;

  // The start-with-session entry (an XDG autostart file whose command ends with --hidden).
  virtual Result<void> set_autostart(bool on) = 0;
  virtual bool autostart_enabled() = 0;

  // Opens an address or a file with the desktop's default program.
  virtual Result<void> open_url(const std::string& url) = 0;

  // Shows a file in the file manager. Without a way to select it there, its folder is opened.
  virtual Result<void> reveal(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return open_url(folder.empty() ? std::string(".") : folder);
  }

  // Ends the event loop and the process with `code`; restart starts the program again first.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace brenx
