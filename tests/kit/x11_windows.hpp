#pragma once
// What an X server shows: top-level windows by title, their geometry and whether they are
// mapped, and the close request a window manager would send.
#include <cstdint>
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

// One window by its id (position relative to the root window); none when it is gone.
std::optional<XWindowInfo> window_by_id(const std::string& display, unsigned long window);

// The names of the atoms in an atom-list property (such as _NET_WM_STATE).
std::vector<std::string> atom_names(const std::string& display, unsigned long window,
                                    const std::string& property);

// The window that a dialog stands for (WM_TRANSIENT_FOR); none when it names none.
std::optional<unsigned long> transient_for(const std::string& display, unsigned long window);

// The number of rectangles of the window's input shape: 0 means every click passes through.
std::optional<int> input_shape_rectangles(const std::string& display, unsigned long window);

// Moves a window as the user or a window manager would, from a client of its own.
void move_window(const std::string& display, unsigned long window, int x, int y);

// Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
void request_close(const std::string& display, unsigned long window);

// What the screen shows in a rectangle of the root window, row by row, each pixel 0xRRGGBB;
// empty when it cannot be read. Without a compositing manager this is what the user sees.
std::vector<std::uint32_t> screen_pixels(const std::string& display, int x, int y, int width,
                                         int height);

// A compositing manager's claim on the screen (the owner of the selection _NET_WM_CM_S0) while
// the object lives: programs then take their windows to be composited. Nothing is composited.
class CompositorClaim {
 public:
  explicit CompositorClaim(const std::string& display);
  ~CompositorClaim();
  CompositorClaim(const CompositorClaim&) = delete;
  CompositorClaim& operator=(const CompositorClaim&) = delete;

 private:
  void* display_ = nullptr;  // the claim's own connection
};

}  // namespace brenx::test
