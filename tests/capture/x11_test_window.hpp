#pragma once
// Windows a test puts on a private X server: plain colour, title, stacking, window type,
// transient owner and process id, all from the test's own connection.
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brenx::test {

struct WindowLook {
  std::optional<std::string> net_name{};  // _NET_WM_NAME
  std::optional<std::string> wm_name{};   // WM_NAME (Latin-1)
  int x = 0, y = 0, w = 200, h = 150;
  std::uint32_t rgb = 0x202020;
  bool mapped = true;
  const char* type = nullptr;  // a _NET_WM_WINDOW_TYPE_* name
  Window transient_for = None;  // WM_TRANSIENT_FOR, when not None
  std::uint32_t pid = 0;
};

class TestWindows {
 public:
  explicit TestWindows(const std::string& display);
  ~TestWindows();
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  Window add(const WindowLook& s);
  void destroy(Window w);
  void unmap(Window w);
  void raise(Window w);
  void set_frame_extents(Window w, long left, long right, long top, long bottom);
  Display* display() const { return d_; }

 private:
  Display* d_;
};

}  // namespace brenx::test
