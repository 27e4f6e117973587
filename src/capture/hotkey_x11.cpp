#include "capture/hotkey_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "capture/state.hpp"
#include "capture/x11_display.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

constexpr std::string_view kKey = "F8";

// Grabs the key with every combination of Caps Lock and Num Lock, so that a lock key does not
// swallow the press. The X error's text when the server refuses.
// The connection is trapped (x_errors_trap): a refused grab is an error noted on it.
std::optional<std::string> grab_key(Display* d, Window root, int keycode) {
  (void)x_errors_take(d);
  for (unsigned mods : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
    XGrabKey(d, keycode, mods, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  const int code = x_errors_take(d);
  if (code == 0) return std::nullopt;
  char text[256] = {0};
  XGetErrorText(d, code, text, sizeof text);
  return std::string(text);
}

void claim_failed(UiState& ui, std::string_view why) {
  ui.log_line(fmt::format(
      "Could not claim {} for manual clips ({}). Another program holds that key, so pressing it "
      "will do nothing here.",
      kKey, why));
}

}  // namespace

void on_hotkey_press(UiState& ui, Capture& cap) {
  const std::int64_t t = now_ms();
  auto started = capture_state(cap).active_recording.with(
      [&](std::optional<ActiveRecording>& a) -> std::optional<std::int64_t> {
        if (!a) return std::nullopt;
        a->manual.push_back(t);
        return a->started_at_ms;
      });
  if (!started) {
    ui.set_toast("Not recording — clips need a match in progress with auto-clipping on.");
    return;
  }
  const double secs = static_cast<double>(t - *started) / 1000.0;
  ui.set_toast("Clipped — the last 20 seconds will be saved when the match ends.");
  ui.log_line(fmt::format(
      "{} pressed {}s into the recording — a clip of the last 20 seconds will be cut when the "
      "match ends.",
      kKey, std::llround(secs)));
}

void hotkey_thread(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap,
                   std::optional<std::string> display, std::stop_token stop) {
  Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
  if (!d) {
    claim_failed(*ui, "no X display to listen on");
    return;
  }
  // Its errors are noted by the process's one X error handler, like the capture's.
  const std::uint64_t trap = x_errors_trap(d);
  auto close = [d, trap] {
    XCloseDisplay(d);
    x_errors_release(d, trap);
  };
  // Held keys repeat as press after press; detectable auto-repeat sends no release between
  // them, so a press while the key is down is a repeat and is passed over.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d, True, &detectable);
  const Window root = DefaultRootWindow(d);
  const int keycode = XKeysymToKeycode(d, XK_F8);
  if (keycode == 0) {
    claim_failed(*ui, "the keyboard has no F8");
    close();
    return;
  }
  if (auto refused = grab_key(d, root, keycode)) {
    claim_failed(*ui, *refused);
    close();
    return;
  }
  XSelectInput(d, root, KeyPressMask | KeyReleaseMask);

  bool down = false;
  // The thread sleeps until the X server sends something or the stop is asked for (the stop
  // writes to `wake`), rather than waking several times a second to look.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Dropped before `wake` is closed, so a late stop never writes to a closed descriptor.
  auto on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([wake] {
        if (wake >= 0) (void)!::eventfd_write(wake, 1);
      }));
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (XPending(d) == 0) {
      // Without the eventfd the stop is looked at every 200 ms.
      ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 200);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == KeyRelease && static_cast<int>(ev.xkey.keycode) == keycode) {
      // Without detectable auto-repeat a release that the next press follows at once is a
      // repeat, not the end of the hold.
      if (!detectable && XEventsQueued(d, QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(d, &next);
        if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode &&
            next.xkey.time == ev.xkey.time) {
          XNextEvent(d, &next);
          continue;
        }
      }
      down = false;
    } else if (ev.type == KeyPress && static_cast<int>(ev.xkey.keycode) == keycode) {
      if (down) continue;
      down = true;
      on_hotkey_press(*ui, *cap);
    }
  }
  on_stop.reset();
  if (wake >= 0) ::close(wake);
  close();
}

void start_hotkey_thread(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap) {
  // No thread, no hot key: recording goes on without it; the log says why.
  (void)start_detached("the hot key", [ui, cap] {
    pthread_setname_np(pthread_self(), "brenx-hotkey");
    hotkey_thread(ui, cap);
  });
}

}  // namespace brenx
