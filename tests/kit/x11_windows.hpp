#pragma once
// What an X server shows: top-level windows by title, their geometry and whether they are
// mapped, and the close request a window manager would send.
#include <optional>
#include <string>
#include <vector>

namespace brenx::test {

struct XWindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// The children of the root window whose title (_NET_WM_NAME or WM_NAME) is `title`.
std::vector<XWindowInfo> windows_titled(const std::string& display, const std::string& title);

// The largest window with that title (the program's main window, not its tray helpers).
std::optional<XWindowInfo> main_window_titled(const std::string& display, const std::string& title);

// Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
void request_close(const std::string& display, unsigned long window);

}  // namespace brenx::test
