#pragma once
// The X11 side of the recorder's platform: a connection of its own per user (Xlib connections
// are used by one thread at a time), X errors kept as values instead of ending the program, the
// game-window search, and the primary RandR output.
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/unicode.hpp"

namespace brenx {

// The process's one X error handler. A trapped connection has its errors noted (the first code
// since the last take) instead of reaching Xlib's default handler, which would end the program;
// the errors of other connections go on to the handler that was there before (the toolkit's).
// x_errors_trap gives the trap's id, which x_errors_release takes (after XCloseDisplay, the
// same address may already belong to a newer connection's trap, which stays).
std::uint64_t x_errors_trap(Display* d);
void x_errors_release(Display* d, std::uint64_t trap);
// The first error code noted on `d` since the last call; 0 when none.
int x_errors_take(Display* d);

// One private connection to the X server named by DISPLAY. X errors on it are recorded (and
// never reach Xlib's default handler, which would end the program): a window can vanish between
// two requests at any time.
class XConn {
 public:
  static Result<XConn> open();
  XConn(XConn&& o) noexcept : d_(std::exchange(o.d_, nullptr)), trap_(o.trap_) {}
  XConn& operator=(XConn&&) = delete;
  ~XConn();

  Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }
  // Waits for every request sent so far and tells whether any of them failed since the last call.
  bool sync_ok();
  // The same without the round trip: whether the replies read so far brought an error.
  bool errors_clear();
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

 private:
  XConn(Display* d, std::uint64_t trap) : d_(d), trap_(trap) {}
  Display* d_ = nullptr;
  std::uint64_t trap_ = 0;
};

bool valid_utf8(std::string_view s);

// A window's title: _NET_WM_NAME, else WM_NAME (Latin-1 converted); none when it has neither.
std::optional<std::string> window_title(XConn& x, Window w);
// _NET_WM_PID, 0 when absent.
std::uint32_t window_pid(XConn& x, Window w);

// The client windows in stacking order, topmost first: the window manager's stacking list when
// there is one, else the root's children (each reduced to the client window inside a frame).
std::vector<Window> clients_top_first(XConn& x);

// The first viewable, non-tool, non-transient client window whose trimmed title is exactly
// "VALORANT".
std::optional<Window> find_game_window_x11(XConn& x);

// One side of the window's outer frame: its size with the border and the window manager's frame
// extents; none when the window cannot be read.
std::optional<std::uint32_t> outer_width(XConn& x, Window w);
std::optional<std::uint32_t> outer_height(XConn& x, Window w);

// An output of the screen with its place on the root window. `output` 0 stands for the whole
// screen when RandR is not there.
struct XMonitor {
  std::uint64_t output = 0;
  std::string name;
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double refresh_hz = 0;  // 0 when the mode does not say
};
// The primary RandR output; without one marked primary, the active output at (0, 0), else the
// first active one.
std::optional<XMonitor> primary_output(XConn& x);
// The output's current place and mode; none when it is gone or has no mode.
std::optional<XMonitor> output_by_id(XConn& x, std::uint64_t output);

// The top-level window (a child of the root) that holds `w`; none when `w` is gone.
std::optional<Window> toplevel_of(XConn& x, Window w);

}  // namespace brenx
