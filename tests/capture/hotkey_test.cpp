// The F8 hot key on a private X server, pressed, tapped, held and already taken, through xdotool;
// and its X errors, which share the capture's one error handler.
#include "capture/hotkey_x11.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/ui_state.hpp"
#include "capture/state.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "sync/ui_log.hpp"

// Last: Xlib's macros (None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "capture/x11_display.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;

class HotkeyTest : public testing::Test {
 protected:
  void xdotool(std::vector<std::string> args) {
    Command c{"xdotool", std::move(args)};
    c.env = x.env();
    auto r = run_process(c);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err_tail : r.error().message());
  }
  std::vector<std::int64_t> marks() {
    auto a = capture_state(*cap).active_recording.get();
    return a ? a->manual : std::vector<std::int64_t>{};
  }
  // Waits (real time) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::optional<std::string> toast() {
    auto t = ui->read().toast;
    return t ? std::optional(t->text) : std::nullopt;
  }
  void start_thread() {
    thread = std::jthread([this](std::stop_token stop) { hotkey_thread(ui, cap, x.display(), stop); });
  }

  test::DataDir data;
  test::Xvfb x{640, 480};
  std::shared_ptr<UiState> ui = std::make_shared<UiState>();
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::jthread thread;
};

TEST_F(HotkeyTest, EachPressMarksTheRecordingAndAHeldKeyCountsOnce) {
  start_thread();
  // Until the grab is in place a press goes nowhere; the first one that arrives finds no
  // recording, which keeps nothing for a later one.
  ASSERT_TRUE(eventually([&] {
    xdotool({"key", "F8"});
    return toast().has_value();
  }));
  EXPECT_EQ(toast(), "Not recording — clips need a match in progress with auto-clipping on.");

  ActiveRecording rec;
  rec.started_at_ms = clock().now_ms() - 95'600;
  capture_state(*cap).active_recording.set(rec);
  xdotool({"key", "F8"});
  ASSERT_TRUE(eventually([&] { return marks().size() == 1; }));
  EXPECT_EQ(toast(), "Clipped — the last 20 seconds will be saved when the match ends.");
  auto log = test::ui_log(*ui);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("F8 pressed 9")) << log.back();
  EXPECT_TRUE(log.back().ends_with(
      "s into the recording — a clip of the last 20 seconds will be cut when the match ends."));

  xdotool({"key", "--delay", "80", "F8", "F8", "F8"});
  ASSERT_TRUE(eventually([&] { return marks().size() == 4; }));

  // Held for well past the keyboard's repeat delay: one mark.
  xdotool({"keydown", "F8"});
  std::this_thread::sleep_for(1200ms);
  xdotool({"keyup", "F8"});
  xdotool({"key", "F8"});  // a press after the hold still counts
  ASSERT_TRUE(eventually([&] { return marks().size() >= 6; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(marks().size(), 6u);
}

TEST_F(HotkeyTest, AKeyAnotherProgramHoldsIsReportedOnce) {
  Display* other = XOpenDisplay(x.display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F8), AnyModifier, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  start_thread();
  thread.join();  // a refused grab ends the thread
  auto log = test::ui_log(*ui);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "Could not claim F8 for manual clips (BadAccess (attempt to access private resource "
            "denied)). Another program holds that key, so pressing it will do nothing here.");
  XCloseDisplay(other);
}

std::atomic<int> g_toolkit_errors{0};
int toolkit_handler(Display*, XErrorEvent*) {
  ++g_toolkit_errors;
  return 0;
}

// A request that the server refuses: the geometry of a window that does not exist.
void bad_request(Display* d) {
  Window root;
  int xy;
  unsigned wh;
  XGetGeometry(d, 0x1fffffff, &root, &xy, &xy, &wh, &wh, &wh, &wh);
  XSync(d, False);
}

TEST_F(HotkeyTest, TheHotKeyAndTheCaptureShareOneErrorHandlerWhenTheyStartTogether) {
  ::setenv("DISPLAY", x.display().c_str(), 1);
  XSetErrorHandler(toolkit_handler);  // the window toolkit's, set before ours
  // The key is taken, so each grab of the hot key meets an error on its own connection.
  Display* other = XOpenDisplay(x.display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F8), AnyModifier, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  for (int round = 0; round < 20; ++round) {
    start_thread();
    // Capture connections open and fail meanwhile, as the recorder's do.
    for (int i = 0; i < 10; ++i) {
      auto conn = XConn::open();
      ASSERT_TRUE(conn);
      bad_request(conn->get());
      EXPECT_FALSE(conn->errors_clear());
      EXPECT_TRUE(conn->sync_ok());
    }
    thread.join();
  }
  auto log = test::ui_log(*ui);
  ASSERT_EQ(log.size(), 20u);
  EXPECT_TRUE(log.back().starts_with("Could not claim F8 for manual clips (BadAccess")) << log.back();
  // None of our errors reached the toolkit, and one of its own reaches it once, not in a loop.
  EXPECT_EQ(g_toolkit_errors.load(), 0);
  bad_request(other);
  EXPECT_EQ(g_toolkit_errors.load(), 1);
  XCloseDisplay(other);
}

}  // namespace
}  // namespace brenx
