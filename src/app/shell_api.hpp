#pragma once
// What the program core asks of the desktop shell (windows, events, the start-with-session entry,
// opening addresses, leaving). The GTK shell implements it; tests use a fake that records calls.
// Every method may be called from any thread: the shell marshals to its UI thread itself.
//
// Window geometry is in physical pixels (logical pixels times the window's scale factor):
// positions are the outer top-left corner (frame included), sizes are inner (the page's area)
// unless a name says otherwise. The window methods have defaults for a shell without windows, so
// fakes that do not care about windows need not implement them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// A window with a web view showing one of the program's pages.
struct WindowConfig {
  std::string label;
  std::string page;  // a key of the asset table, with its query if any
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels; 0: the shell's default
  int min_width = 0, min_height = 0;  // the smallest inner size
  bool centred = true;
  bool visible = false;  // made hidden unless asked
  bool resizable = true;
  bool decorations = true;  // frame and title bar
  bool dark = true;         // the dark window chrome
  std::uint32_t background = 0x0E1013;  // the pages' ground colour, opaque
  bool transparent = false;    // window and web view see-through where the page paints nothing
  bool always_on_top = false;  // kept above other windows
  bool skip_taskbar = false;   // not listed by the task bar or the window switcher
  bool focused = true;         // takes the focus when it is shown
  bool lazy = false;  // the page is loaded when the window is first shown or prepared
};

struct WindowPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const WindowPoint&) const = default;
};

struct WindowSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};

// A monitor's area in physical pixels and its scale factor.
struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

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

  // Opens a web address with the desktop's default program (the browser).
  virtual Result<void> open_url(const std::string& url) = 0;

  // Opens a local file or folder with the desktop's default program for its kind. By default the
  // path goes to open_url as it stands; the desktop shell opens it as a file:// URI.
  virtual Result<void> open_path(const std::string& path) { return open_url(path); }

  // Shows a file selected in the file manager; without a file manager that can select it, its
  // folder is opened. Fails only when neither works.
  virtual Result<void> reveal(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return open_path(folder.empty() ? std::string(".") : folder);
  }

  // Lets the pages load local media from a folder with everything below it. A shell without
  // pages does nothing.
  virtual void allow_media_folder(const std::filesystem::path&) {}

  // Ends the event loop and the process with `code`; restart starts the program again first.
  // Both run the before-exit steps (app/before_exit.hpp) first.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // --- Windows made by the program at run time (the overlay, its cards, the lobby pop-out).

  // Makes a window (hidden unless `visible`); fails when the label is taken or the window cannot
  // be made.
  virtual Result<void> add_window(const WindowConfig&) {
    return fail("This shell has no windows.");
  }
  virtual bool has_window(const std::string&) { return false; }
  // Shows a window without giving it the focus; brings a minimised window back.
  virtual void show_window_inactive(const std::string&) {}
  virtual void unminimize_window(const std::string&) {}
  // Readies the page of a hidden window without showing it (a card whose page must report its
  // size before it is shown): loads the page of a window made `lazy`, and loads a hidden
  // window's page again, since a page rests while its window is hidden. Nothing for a window on
  // screen.
  virtual void prepare_window(const std::string&) {}
  // Whether a compositing manager draws the screen: without one, a transparent window shows
  // black where its page paints nothing. A shell that cannot tell says yes.
  virtual bool composited() { return true; }

  // None when the window does not exist or the shell cannot tell.
  virtual std::optional<WindowPoint> outer_position(const std::string&) { return std::nullopt; }
  virtual std::optional<WindowSize> outer_size(const std::string&) { return std::nullopt; }
  virtual std::optional<WindowSize> inner_size(const std::string&) { return std::nullopt; }
  virtual std::optional<double> scale_factor(const std::string&) { return std::nullopt; }

  virtual Result<void> set_outer_position(const std::string&, WindowPoint) {
    return fail("This shell has no windows.");
  }
  virtual Result<void> set_inner_size(const std::string&, WindowSize) {
    return fail("This shell has no windows.");
  }
  // Raises the window above all others without moving, sizing or activating it.
  virtual void set_topmost(const std::string&) {}
  // Lets every click through to the window below (on), or takes clicks again (off).
  virtual void set_click_through(const std::string&, bool) {}
  // Keeps the window out of the game-window capture.
  virtual Result<void> exclude_from_capture(const std::string&) {
    return fail("This shell has no windows.");
  }
  // Calls `fn` on the UI thread after each move or resize of the window (not at its first
  // showing); replaces an earlier watcher.
  virtual void watch_geometry(const std::string&, std::function<void()>) {}

  // Every monitor, or none when the list cannot be read; the primary one, when known.
  virtual std::optional<std::vector<Monitor>> monitors() { return std::nullopt; }
  virtual std::optional<Monitor> primary_monitor() { return std::nullopt; }
};

}  // namespace brenx
