// The X11 capture platform against a private Xvfb: the game-window search, window and screen
// sessions, what never appears in their frames, and the closed path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "capture/frames.hpp"
#include "capture/platform.hpp"
#include "capture/session.hpp"
#include "capture/x11_test_window.hpp"
#include "kit/child.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "platform/capture_exclusion.hpp"

namespace brenx {
namespace {

using test::WindowLook;

// What the frames of a session showed, counted by a stand-in for the built-in encoder.
struct Seen {
  // The encoder updates these counters while the test thread sleeps or polls, so each is atomic.
  // They are separate atomics, so two of them can be compared exactly only after the session has
  // stopped.
  std::atomic<int> frames{0};
  std::atomic<int> magenta_frames{0};
  std::atomic<int> green_frames{0};
  std::atomic<int> finishes{0};
  std::atomic<std::uint32_t> width{0}, height{0};
  std::atomic<int> last_game_picture{-1};  // the number the stand-in game painted in the corner
};

// The picture number the stand-in game paints into its top-left corner.
int game_picture_number(const CapturedFrame& f) {
  // Sixteen bits at four pixels each take up 64 pixels of width, so a smaller frame has no number
  // to read and gives -1.
  if (f.width < 64 || f.height < 4) return -1;
  int n = 0;
  // Bit 0 is leftmost. Each sample is the red byte of the pixel one in from the left of its
  // four-pixel cell, on row 1, so a cell's edge is never read. Bright cells 0 and 2 give 1 + 4 =
  // 5.
  for (int bit = 0; bit < 16; ++bit)
    if (f.pixels[1 * f.stride + (bit * 4 + 1) * 4 + 2] > 128) n |= 1 << bit;
  return n;
}

// Takes the built-in encoder's place and writes no video: each frame is reduced to counts in the
// shared Seen, which the test can still read after the session has destroyed its encoder.
class SeeingEncoder final : public BuiltInEncoder {
 public:
  explicit SeeingEncoder(std::shared_ptr<Seen> s) : seen_(std::move(s)) {}
  Result<void> send(const CapturedFrame& f, std::int64_t) override {
    bool magenta = false, green = false;
    // Looking at every third pixel of every third row keeps the scan short enough for the frame
    // rate test, yet any solid patch of 3 by 3 pixels or more is still hit.
    for (std::uint32_t y = 0; y < f.height; y += 3)
      for (std::uint32_t x = 0; x < f.width; x += 3) {
        const std::uint8_t* p = f.pixels.data() + y * f.stride + x * 4;  // B, G, R, X
        magenta |= p[2] > 200 && p[0] > 200 && p[1] < 60;
        green |= p[1] > 200 && p[0] < 60 && p[2] < 60;
      }
    seen_->frames++;
    // The bool adds 0 or 1, so this counts frames with at least one such pixel, not pixels.
    seen_->magenta_frames += magenta;
    seen_->green_frames += green;
    seen_->width = f.width;
    seen_->height = f.height;
    seen_->last_game_picture = game_picture_number(f);
    return {};
  }
  Result<void> finish() override {
    seen_->finishes++;
    return {};
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<test::Xvfb>(640, 480);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // The lambda holds its own reference to the counters, so an encoder made from it never points
    // into the fixture.
    set_builtin_encoder_factory([s = seen_](const RecordingSettings&) {
      return Result<std::unique_ptr<BuiltInEncoder>>(std::make_unique<SeeingEncoder>(s));
    });
    windows_ = std::make_unique<test::TestWindows>(xvfb_->display());
  }
  void TearDown() override {
    set_builtin_encoder_factory({});
    // The windows' connection is closed while the server still runs; Xlib by default ends the
    // whole process when a connection is lost.
    windows_.reset();
  }

  std::shared_ptr<RecorderShared> shared() {
    return std::make_shared<RecorderShared>(dir_ / "r.mp4", std::nullopt,
                                            Encoder{Encoder::Kind::MfH264, ""});
  }

  std::unique_ptr<test::Child> start_game() {
    auto game = std::make_unique<test::Child>(
        std::vector<std::string>{FAKE_GAME, "VALORANT", "400", "300"}, xvfb_->env());
    // EXPECT is used because ASSERT cannot return from a function that has a result. After a
    // timeout the child is still returned, and the caller's own search for the window then fails.
    EXPECT_TRUE(game->wait_line([](const std::string& l) { return l.starts_with("window "); }, 5000));
    return game;
  }

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::TestWindows> windows_;
  // gtest builds a new fixture for each test, so the counts start from zero every time.
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(X11Capture, GameWindowSearchKeepsOnlyAShownPlainWindowTitledExactlyVALORANT) {
  struct Case {
    const char* name;
    WindowLook look;
    bool found;
  };
  // What WM_TRANSIENT_FOR may name: the root window (transient for its group, as SDL sets on
  // ordinary windows), a shown window of another program, a hidden one, and one that is gone.
  const Window root = DefaultRootWindow(windows_->display());
  const Window shown = windows_->add({.net_name = "Riot Client"});
  const Window hidden = windows_->add({.net_name = "Riot Client", .mapped = false});
  // The window is destroyed at once but its id is kept, so that a later WM_TRANSIENT_FOR can name
  // an owner that no longer exists.
  const Window gone = windows_->add({.net_name = "Riot Client"});
  windows_->destroy(gone);
  // Trimming has to cover Unicode spaces as well as ASCII ones, while the rest of the title must
  // match exactly, case included. The byte 0xff never occurs in valid UTF-8.
  const Case cases[] = {
      {"spaces around", {.net_name = " VALORANT\t"}, true},
      {"Unicode spaces around", {.net_name = "\u00a0VALORANT\u3000"}, true},
      {"old-style title only", {.wm_name = "VALORANT"}, true},
      {"lower case", {.net_name = "valorant"}, false},
      {"suffix", {.net_name = "VALORANT - Riot"}, false},
      {"hidden", {.net_name = "VALORANT", .mapped = false}, false},
      {"tool window", {.net_name = "VALORANT", .type = "_NET_WM_WINDOW_TYPE_UTILITY"}, false},
      {"dock", {.net_name = "VALORANT", .type = "_NET_WM_WINDOW_TYPE_DOCK"}, false},
      {"transient for the root window", {.net_name = "VALORANT", .transient_for = root}, true},
      {"owned by a shown window", {.net_name = "VALORANT", .transient_for = shown}, false},
      {"owned by a hidden window", {.net_name = "VALORANT", .transient_for = hidden}, true},
      {"owned by a window that is gone", {.net_name = "VALORANT", .transient_for = gone}, true},
      {"not UTF-8", {.net_name = "VALORANT\xff"}, false},
  };
  // Each case's window is destroyed before the next is added, so a match can only come from the
  // case at hand; the three owner windows carry another title.
  for (const auto& c : cases) {
    Window w = windows_->add(c.look);
    auto found = capture_platform().find_game_window();
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      EXPECT_EQ(found->id, w) << c.name;
    }
    windows_->destroy(w);
  }
}

// A dialog that the game titles as itself, above the game: the game window is the one found.
TEST_F(X11Capture, TheGameIsFoundBelowADialogOfItsOwnTitle) {
  Window game = windows_->add({.net_name = "VALORANT", .w = 400, .h = 300});
  // Added last, the dialog is on top, so a search that went by title and stacking alone would
  // return it. Its shown owner is what rules it out.
  windows_->add({.net_name = "VALORANT", .w = 200, .h = 100, .transient_for = game});
  auto found = capture_platform().find_game_window();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, game);
}

TEST_F(X11Capture, TheTopmostMatchIsChosenWithItsProcessAndOuterSize) {
  Window low = windows_->add({.net_name = "VALORANT", .w = 300, .h = 200, .pid = 11});
  // Larger than the 640 by 480 screen and odd in both directions, so a size clipped to the screen
  // or rounded to even would show up.
  Window high = windows_->add({.net_name = "VALORANT", .w = 2561, .h = 1441, .pid = 42});
  auto found = capture_platform().find_game_window();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, high);
  EXPECT_EQ(found->pid, 42u);
  // The outer size adds the frame on both sides: 2561 + 2 + 3 = 2566 wide and 1441 + 20 + 4 = 1465
  // high.
  windows_->set_frame_extents(high, 2, 3, 20, 4);
  EXPECT_EQ(capture_platform().window_width(*found), 2561u + 5);
  EXPECT_EQ(capture_platform().window_height(*found), 1441u + 24);
  windows_->raise(low);
  EXPECT_EQ(capture_platform().find_game_window()->id, low);
  // An id that names no window must give an empty result.
  EXPECT_FALSE(capture_platform().window_width(WindowRef{0x7ffffff, 0}));

  auto m = capture_platform().primary_monitor();
  ASSERT_TRUE(m);
  EXPECT_EQ(capture_platform().monitor_width(*m), 640u);
  EXPECT_EQ(capture_platform().monitor_height(*m), 480u);
}

TEST_F(X11Capture, TheGameWindowIsCapturedAtTheDisplayRateWithoutWhatIsAboveIt) {
  auto game = start_game();
  auto w = capture_platform().find_game_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pid, static_cast<std::uint32_t>(game->pid()));
  // A window of another colour kept above the game, as the program's overlay would be.
  windows_->add({.x = 50, .y = 50, .w = 200, .h = 120, .rgb = 0xff00ff});

  auto sh = shared();
  auto confirmed =
      await_capture_start(sh, capture_platform().start_window_capture(*w, {400, 300, sh}));
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  // The baseline is read after the start is confirmed, so frames delivered during start-up do not
  // count towards the rate.
  const int before = seen_->frames, first_picture = seen_->last_game_picture;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int frames = seen_->frames - before;
  // The painted number has 16 bits and wraps at 65536, about 18 minutes at 60 pictures a second,
  // far beyond this run.
  const int painted = seen_->last_game_picture - first_picture;
  auto control = sh->capture_control.take();
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->stop());
  // At least 55 a second while the game draws 60; a game slowed down by a loaded machine draws
  // fewer, and then hardly any of its pictures may be missed.
  EXPECT_GE(frames, std::min(550.0, 0.92 * painted))
      << "frames per second: " << frames / 10.0 << ", the game drew " << painted / 10.0;
  EXPECT_EQ(seen_->magenta_frames, 0);
  EXPECT_EQ(seen_->width, 400u);
  EXPECT_EQ(seen_->height, 300u);
}

TEST_F(X11Capture, ClosingTheGameWindowFiresTheClosedPath) {
  auto game = start_game();
  auto w = capture_platform().find_game_window();
  ASSERT_TRUE(w);
  auto sh = shared();
  ASSERT_TRUE(await_capture_start(sh, capture_platform().start_window_capture(*w, {400, 300, sh})));
  // Waiting for a few frames makes sure the session is really running when the game goes, so this
  // tests an end in mid-capture and not a failed start.
  ASSERT_TRUE(test::wait_until([&] { return seen_->frames > 5; }, 3000));
  game.reset();  // the game ends; its window goes with its connection
  auto control = sh->capture_control.take();
  EXPECT_TRUE(test::wait_until([&] { return control->ended(); }, 3000));
  // Stopping a session that has already ended by itself must still succeed, and the encoder must
  // have been finished exactly once, not again by the stop.
  EXPECT_TRUE(control->stop());
  EXPECT_TRUE(sh->finished);
  EXPECT_EQ(seen_->finishes, 1);
  EXPECT_EQ(sh->first_error.get(), std::string(kCaptureWentAway));
}

TEST_F(X11Capture, AnUnmappedWindowCannotBeCapturedAndAHiddenOneCloses) {
  Window w = windows_->add({.net_name = "VALORANT", .mapped = false});
  auto sh = shared();
  auto r = capture_platform().start_window_capture(WindowRef{w, 0}, {200, 150, sh});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the window is not shown");
  // The refusal goes through the same call as a successful start, which puts the platform's prefix
  // before the message. The bare message is checked first because the result is moved away here.
  auto started = await_capture_start(sh, std::move(r));
  EXPECT_EQ(started.error().message(),
            "X11 capture would not start: the window is not shown");

  Window shown = windows_->add({.net_name = "VALORANT"});
  auto sh2 = shared();
  ASSERT_TRUE(await_capture_start(sh2, capture_platform().start_window_capture(WindowRef{shown, 0},
                                                                               {200, 150, sh2})));
  // The window still exists after this; being hidden is enough to end the session with the same
  // error as a closed window.
  windows_->unmap(shown);
  auto control = sh2->capture_control.take();
  EXPECT_TRUE(test::wait_until([&] { return control->ended(); }, 3000));
  EXPECT_EQ(sh2->first_error.get(), std::string(kCaptureWentAway));
}

TEST_F(X11Capture, TheScreenIsRecordedWithoutTheProgramsOwnWindows) {
  // Green fills the whole screen beneath the magenta overlay, so a frame that is blank or shows
  // the overlay can be told from a good one.
  windows_->add({.x = 0, .y = 0, .w = 640, .h = 480, .rgb = 0x00ff00});
  Window overlay = windows_->add({.x = 100, .y = 100, .w = 300, .h = 200, .rgb = 0xff00ff});
  // Excluded before the session starts, because even one frame with magenta in it fails the test.
  exclude_from_capture(overlay);
  auto m = capture_platform().primary_monitor();
  ASSERT_TRUE(m);
  auto sh = shared();
  auto confirmed = await_capture_start(sh, capture_platform().start_monitor_capture(*m, {640, 480, sh}));
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  ASSERT_TRUE(test::wait_until([&] { return seen_->frames >= 20; }, 5000));
  // The session is stopped before the counts are compared; a frame arriving between the two reads
  // would make them differ.
  EXPECT_TRUE(sh->capture_control.take()->stop());
  EXPECT_EQ(seen_->magenta_frames, 0);
  EXPECT_EQ(seen_->green_frames, seen_->frames);
  EXPECT_EQ(seen_->width, 640u);
}

}  // namespace
}  // namespace brenx
