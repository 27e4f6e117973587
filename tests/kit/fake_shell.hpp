#pragma once
// A ShellApi that records what the core asked of it, one line per call ("emit film-link null",
// "show main", "autostart on", "open https://...", "reveal /path", "exit 0", "restart"), and can
// be told to refuse the start-with-session entry. It also keeps windows and monitors of its own
// (geometry in physical pixels, as the core counts), so the overlay's logic can be tested without
// a display; window calls are recorded too ("add overlay", "show-inactive overlay-lobby",
// "move L x y", "size L w h", "topmost L", "unminimize L"). Safe to call from any thread; read the
// lines once the calls are done.
#include <atomic>
#include <functional>
#include <map>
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
  Result<void> open_path(const std::string& path) override;
  Result<void> reveal(const std::string& path) override;
  void exit(int code) override;
  void restart() override;

  Result<void> add_window(const WindowConfig& config) override;
  bool has_window(const std::string& label) override;
  void show_window_inactive(const std::string& label) override;
  void unminimize_window(const std::string& label) override;
  std::optional<WindowPoint> outer_position(const std::string& label) override;
  std::optional<WindowSize> outer_size(const std::string& label) override;
  std::optional<WindowSize> inner_size(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& label) override;
  Result<void> set_outer_position(const std::string& label, WindowPoint at) override;
  Result<void> set_inner_size(const std::string& label, WindowSize size) override;
  void set_topmost(const std::string& label) override;
  void set_click_through(const std::string& label, bool on) override;
  Result<void> exclude_from_capture(const std::string& label) override;
  void watch_geometry(const std::string& label, std::function<void()> fn) override;
  std::optional<std::vector<Monitor>> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  bool composited() override { return compositing.load(); }

  struct Window {
    WindowConfig config;
    bool visible = false;
    bool focused = false;  // shown with the focus
    WindowPoint at;
    WindowSize size;   // inner
    WindowSize frame;  // what the frame adds to the outer size
    double scale = 1.0;
    bool topmost = false;
    bool click_through = false;
    bool excluded = false;
    bool geometry_readable = true;  // false: position and sizes cannot be read
    std::function<void()> watcher;
  };
  // The user (or the window manager) moves or resizes a window: its watcher is told.
  void user_moves(const std::string& label, WindowPoint at, std::optional<WindowSize> size = {});
  Window window(const std::string& label);  // a copy; an empty one when there is none
  void set_window_scale(const std::string& label, double scale);
  // How many recorded lines equal `line`.
  int count(const std::string& line);

  std::vector<Monitor> monitor_list = {{0, 0, 1920, 1080, 1.0}};
  std::optional<std::size_t> primary = 0;  // index into monitor_list; none: not known
  bool monitors_readable = true;
  std::optional<std::string> refuse_window;
  std::atomic<bool> compositing{true};  // whether a compositing manager draws the screen  // add_window fails with this text for that label

 private:
  void record(std::string line);
  std::recursive_mutex mu_;
  std::map<std::string, Window> windows_;
};

}  // namespace brenx::test
