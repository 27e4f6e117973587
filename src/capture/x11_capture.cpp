/*
 * Takes pictures of one window or one output on a thread of its own and hands them to the encoder.
 * start_session starts the thread and waits on a promise that run_session fulfils once the display
 * connection, the grabber and the encoder are ready, or one of them failed. The loop then feeds X
 * events to the grabber, asks it when a frame is due and passes each frame on. Both grabbers read
 * their pixels through Image. Through SessionState the stop request goes in, and the end and the
 * first error come out.
 */
#include "capture/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "capture/frames.hpp"
#include "capture/session.hpp"
#include "capture/x11_display.hpp"
#include "common/threads.hpp"
#include "platform/capture_exclusion.hpp"

namespace brenx {

namespace {

// A steady clock: setting the system time does not disturb the frame schedule or the frame times.
std::int64_t mono_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The rate frames are taken at: the display's own refresh, 60 when it does not say.
double display_rate(XConn& x) {
  auto m = primary_output(x);
  double hz = m ? m->refresh_hz : 0;
  // An unknown rate arrives as 0 and falls out of the range too. The limits keep the interval that
  // run_session derives between 2,000 and 50,000 microseconds.
  return hz >= 20 && hz <= 500 ? hz : 60.0;
}

// Naming a window's pixmap, on which both grabbers rely, came with Composite 0.2.
bool have_composite(XConn& x) {
  int ev = 0, err = 0, major = 0, minor = 2;
  return XCompositeQueryExtension(x.get(), &ev, &err) &&
         XCompositeQueryVersion(x.get(), &major, &minor) && (major > 0 || minor >= 2);
}

// A picture read from the server: through a shared-memory segment (XShm) when the server is on
// this machine, else through the socket.
class Image {
 public:
  // It owns a segment and images that the destructor releases; a copy would release them twice.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  static Result<std::unique_ptr<Image>> make(XConn& x, Visual* visual, int depth, std::uint32_t w,
                                             std::uint32_t h) {
    auto img = std::unique_ptr<Image>(new Image(x, visual, depth, w, h));
    // A failure here is no error: `shm_img_` stays null and grab reads through the socket. There
    // the pixel format is known only once a picture has arrived, so grab checks it.
    if (XShmQueryExtension(x.get())) img->try_shm();
    if (img->shm_img_ && img->shm_img_->bits_per_pixel != 32)
      return fail("the window's pixel format is not 32 bits per pixel");
    return img;
  }

  ~Image() {
    if (shm_img_) {
      // The server lets go first, and XSync waits until it has. The pixels belong to the segment,
      // not to the image, so the data pointer is cleared before the image is destroyed and shmdt
      // unmaps them.
      XShmDetach(x_.get(), &shm_);
      XSync(x_.get(), False);
      shm_img_->data = nullptr;
      XDestroyImage(shm_img_);
      shmdt(shm_.shmaddr);
    }
    if (plain_img_) XDestroyImage(plain_img_);
  }

  // Reads the whole drawable; false when the server refused (the drawable went away).
  bool grab(Drawable d) {
    // The reply says whether this request failed; errors of earlier requests (a window that
    // vanished while the screen was composed) are let go.
    bool ok = false;
    if (shm_img_) {
      ok = XShmGetImage(x_.get(), d, shm_img_, 0, 0, AllPlanes);
    } else {
      if (plain_img_) XDestroyImage(std::exchange(plain_img_, nullptr));
      // The size must fit the drawable: the server refuses a read that reaches outside it.
      plain_img_ = XGetImage(x_.get(), d, 0, 0, w_, h_, AllPlanes, ZPixmap);
      ok = plain_img_ && plain_img_->bits_per_pixel == 32;
    }
    x_.errors_clear();
    return ok;
  }

  // A view into the image's memory, good until the next grab or the end of this Image; call it
  // only after a grab that succeeded. The stride comes from the image because rows may be padded:
  // 5,464 bytes a row and 768 rows give 4,196,352 bytes.
  CapturedFrame frame(std::int64_t time_us) const {
    XImage* img = shm_img_ ? shm_img_ : plain_img_;
    const auto stride = static_cast<std::size_t>(img->bytes_per_line);
    return CapturedFrame{
        {reinterpret_cast<const std::uint8_t*>(img->data), stride * h_}, w_, h_, stride, time_us};
  }

 private:
  Image(XConn& x, Visual* v, int depth, std::uint32_t w, std::uint32_t h)
      : x_(x), visual_(v), depth_(depth), w_(w), h_(h) {}

  // Sets `shm_img_` only when every step worked; each early return undoes what was done so far.
  void try_shm() {
    XImage* img = XShmCreateImage(x_.get(), visual_, static_cast<unsigned>(depth_), ZPixmap,
                                  nullptr, &shm_, w_, h_);
    if (!img) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h_,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    // shmat reports failure as -1, not null. XShmAttach merely queues its request, so a server
    // that cannot reach the segment is noticed only by the sync.
    const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) &&
                          XShmAttach(x_.get(), &shm_) && x_.sync_ok();
    // Marked for removal now: the segment goes when both sides detach, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return;
    }
    shm_img_ = img;
  }

  XConn& x_;
  Visual* visual_;
  int depth_;
  std::uint32_t w_, h_;
  XShmSegmentInfo shm_{};
  XImage* shm_img_ = nullptr;
  XImage* plain_img_ = nullptr;
};

// What a session takes its frames from.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // Must succeed before frames are asked for. The session calls all of these methods on the
  // capture thread.
  virtual Result<void> init() = 0;
  virtual void on_event(const XEvent& ev) = 0;
  // When the next frame is worth taking (monotonic microseconds).
  virtual std::int64_t due_us() const = 0;
  // The frame, none when nothing could be read this time (the next one is then due later).
  virtual std::optional<CapturedFrame> grab(std::int64_t now_us) = 0;
  // Checked after the events and before each grab, so a closing noticed inside grab ends the
  // session in the next round.
  virtual bool closed() const = 0;
};

// One window, read from its own composite pixmap.
class WindowGrabber final : public Grabber {
 public:
  // Three quarters of the display's interval: at 60 Hz 16,666 becomes 12,499 microseconds, so a
  // picture drawn a little early need not wait for a full interval.
  WindowGrabber(XConn& x, Window w, std::int64_t interval_us)
      : x_(x), win_(w), min_gap_us_(interval_us * 3 / 4) {}
  ~WindowGrabber() override {
    image_.reset();
    if (pixmap_) XFreePixmap(x_.get(), pixmap_);
    if (damage_) XDamageDestroy(x_.get(), damage_);
    XCompositeUnredirectWindow(x_.get(), win_, CompositeRedirectAutomatic);
    // The window may be gone by now, which makes some of these requests fail; the sync collects
    // such errors and the result is ignored.
    x_.sync_ok();
  }

  Result<void> init() override {
    if (!have_composite(x_)) return fail("the X server cannot redirect windows (no Composite)");
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x_.get(), win_, &a)) return fail("the window is gone");
    if (a.map_state != IsViewable) return fail("the window is not shown");
    // Asks for the destroy, unmap and resize events that on_event follows.
    XSelectInput(x_.get(), win_, StructureNotifyMask);
    XCompositeRedirectWindow(x_.get(), win_, CompositeRedirectAutomatic);
    int err = 0;
    // Without the Damage extension `damage_` stays 0 and due_us goes by the minimum gap alone.
    // NonEmpty sends one event when damage begins, then no more until grab subtracts it.
    if (XDamageQueryExtension(x_.get(), &damage_event_, &err))
      damage_ = XDamageCreate(x_.get(), win_, XDamageReportNonEmpty);
    if (!x_.sync_ok()) return fail("the window could not be redirected");
    return rename();
  }

  void on_event(const XEvent& ev) override {
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == win_) closed_ = true;
    if (ev.type == UnmapNotify && ev.xunmap.window == win_) closed_ = true;
    // This event also comes for plain moves; only a new size makes the named pixmap out of date.
    if (ev.type == ConfigureNotify && ev.xconfigure.window == win_ &&
        (ev.xconfigure.width != width_ || ev.xconfigure.height != height_))
      stale_ = true;
    if (damage_ && ev.type == damage_event_ + XDamageNotify) damaged_ = true;
  }

  // Damage says when the game drew: its picture is taken at once, but never faster than the
  // display shows pictures. A still picture is still sent twice a second.
  std::int64_t due_us() const override {
    // With the last try at 1,000,000 and a 60 Hz display, a drawn window is due at 1,012,499 and a
    // still one at 1,500,000.
    return !damage_ || damaged_ || stale_ ? last_us_ + min_gap_us_ : last_us_ + 500'000;
  }

  std::optional<CapturedFrame> grab(std::int64_t now_us) override {
    // Set before anything can fail, so failed tries are spaced out like good ones instead of
    // spinning the loop.
    last_us_ = now_us;
    if (stale_ && !rename()) return std::nullopt;
    if (!image_ || !pixmap_) return std::nullopt;
    // Cleared before the picture is read: drawing that happens during the read then raises a new
    // event. Clearing afterwards would lose it.
    if (damage_) XDamageSubtract(x_.get(), damage_, None, None);
    damaged_ = false;
    if (!image_->grab(pixmap_)) return std::nullopt;
    return image_->frame(now_us);
  }

  bool closed() const override { return closed_; }

 private:
  // Names the window's current pixmap; a resize or a new mapping gives it a new one.
  Result<void> rename() {
    stale_ = false;
    image_.reset();
    // The old name keeps the old-sized picture alive on the server until it is freed.
    if (pixmap_) XFreePixmap(x_.get(), std::exchange(pixmap_, 0));
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x_.get(), win_, &a)) return fail("the window is gone");
    width_ = a.width;
    height_ = a.height;
    // The pixmap includes the border, unlike the width that resize events report: 1,920 with a
    // border of 1 gives 1,922.
    const auto w = static_cast<std::uint32_t>(a.width + 2 * a.border_width);
    const auto h = static_cast<std::uint32_t>(a.height + 2 * a.border_width);
    pixmap_ = XCompositeNameWindowPixmap(x_.get(), win_);
    // Xlib hands out the pixmap's id before the server has agreed, so only the sync tells whether
    // it exists. A refused id is zeroed so that it is not freed later.
    if (!x_.sync_ok()) {
      pixmap_ = 0;
      return fail("the window's picture could not be named");
    }
    auto img = Image::make(x_, a.visual, a.depth, w, h);
    if (!img) return std::unexpected(img.error());
    image_ = std::move(*img);
    return {};
  }

  XConn& x_;
  Window win_;
  std::int64_t min_gap_us_;
  Pixmap pixmap_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0;
  int width_ = 0, height_ = 0;
  // `damaged_` starts true so that the first picture is taken without waiting for the window to
  // draw.
  bool damaged_ = true, stale_ = false, closed_ = false;
  std::int64_t last_us_ = 0;
  std::unique_ptr<Image> image_;
};

// One output of the screen, composed from the top-level windows' own pixmaps without the
// program's windows that must stay out of recordings.
class ScreenGrabber final : public Grabber {
 public:
  ScreenGrabber(XConn& x, std::uint64_t output, std::int64_t interval_us)
      : x_(x), output_(output), interval_us_(interval_us) {}
  ~ScreenGrabber() override {
    drop_target();
    XCompositeUnredirectSubwindows(x_.get(), x_.root(), CompositeRedirectAutomatic);
    x_.sync_ok();
  }

  Result<void> init() override {
    if (!have_composite(x_)) return fail("the X server cannot redirect windows (no Composite)");
    int ev = 0, err = 0;
    if (!XRenderQueryExtension(x_.get(), &ev, &err)) return fail("the X server has no RENDER");
    auto m = output_by_id(x_, output_);
    if (!m) return fail("Failed to find the specified monitor.");
    // Gives each top-level window, including ones created later, a pixmap of its own, while the
    // server goes on showing them as usual.
    XCompositeRedirectSubwindows(x_.get(), x_.root(), CompositeRedirectAutomatic);
    return make_target(*m);
  }

  void on_event(const XEvent&) override {}

  // The screen has no damage to follow: it is read at the display's rate.
  std::int64_t due_us() const override { return next_us_; }

  std::optional<CapturedFrame> grab(std::int64_t now_us) override {
    // Counts from the schedule, not from now, so small delays do not add up. At 60 Hz a frame due
    // at 1,000,000 and taken at 1,005,000 is followed by one at 1,016,666; taken at 1,040,000, by
    // one at 1,056,666.
    next_us_ += interval_us_;
    if (next_us_ < now_us) next_us_ = now_us + interval_us_;  // late: skip rather than burst
    // The output is looked at again once a second: gone is closed, resized is a new target.
    if (now_us - checked_us_ >= 1'000'000) {
      checked_us_ = now_us;
      auto m = output_by_id(x_, output_);
      if (!m) {
        closed_ = true;
        return std::nullopt;
      }
      // Position counts as well as size, because windows are placed relative to the output's
      // corner.
      if (m->x != mon_.x || m->y != mon_.y || m->width != mon_.width || m->height != mon_.height) {
        drop_target();
        if (!make_target(*m)) return std::nullopt;
      }
    }
    if (!image_) return std::nullopt;
    Display* d = x_.get();
    std::set<Window> left_out;
    // A window manager may have put a registered window inside a frame, and the list below holds
    // the frames, so each id is traced up to its top-level window.
    for (std::uint64_t id : capture_excluded_windows())
      if (auto top = toplevel_of(x_, static_cast<Window>(id))) left_out.insert(*top);

    Window root_ret = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, x_.root(), &root_ret, &parent, &kids, &n)) return std::nullopt;
    XRenderColor black{0, 0, 0, 0xffff};
    // Where no window lies, the previous frame would otherwise show through.
    XRenderFillRectangle(d, PictOpSrc, target_pic_, &black, 0, 0, mon_.width, mon_.height);
    for (unsigned int i = 0; i < n; ++i) {  // bottom to top
      if (left_out.contains(kids[i])) continue;
      XWindowAttributes a{};
      // A window can vanish between the listing and this question; it is then skipped.
      if (!XGetWindowAttributes(d, kids[i], &a)) continue;
      if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
      const int w = a.width + 2 * a.border_width, h = a.height + 2 * a.border_width;
      // Relative to the output. For an output at x 1,920, a window at 1,900 gets -20 and is cut at
      // the edge; one at 0 that is 1,920 wide gets -1,920, ends at 0 and is skipped.
      const int dx = a.x - mon_.x, dy = a.y - mon_.y;
      if (dx >= static_cast<int>(mon_.width) || dy >= static_cast<int>(mon_.height) || dx + w <= 0 ||
          dy + h <= 0)
        continue;
      XRenderPictFormat* fmt = XRenderFindVisualFormat(d, a.visual);
      if (!fmt) continue;
      Pixmap pix = XCompositeNameWindowPixmap(d, kids[i]);
      Picture src = XRenderCreatePicture(d, pix, fmt, 0, nullptr);
      // A format with alpha is blended over the windows below; any other replaces them.
      const int op = fmt->type == PictTypeDirect && fmt->direct.alphaMask ? PictOpOver : PictOpSrc;
      XRenderComposite(d, op, src, None, target_pic_, 0, 0, 0, 0, dx, dy,
                       static_cast<unsigned>(w), static_cast<unsigned>(h));
      XRenderFreePicture(d, src);
      // Each naming makes a new id, so it is freed in the same frame.
      XFreePixmap(d, pix);
    }
    if (kids) XFree(kids);
    // A window that vanished meanwhile only leaves an error behind; the rest of the picture holds.
    if (!image_->grab(target_)) return std::nullopt;
    return image_->frame(now_us);
  }

  bool closed() const override { return closed_; }

 private:
  Result<void> make_target(const XMonitor& m) {
    mon_ = m;
    Display* d = x_.get();
    const int scr = DefaultScreen(d);
    target_ = XCreatePixmap(d, x_.root(), m.width, m.height,
                            static_cast<unsigned>(DefaultDepth(d, scr)));
    target_pic_ = XRenderCreatePicture(d, target_, XRenderFindVisualFormat(d, DefaultVisual(d, scr)),
                                       0, nullptr);
    auto img = Image::make(x_, DefaultVisual(d, scr), DefaultDepth(d, scr), m.width, m.height);
    // Creating the pixmap and the picture reports nothing directly; a refusal shows up at this
    // sync. Either failure drops the half-made target.
    if (!img || !x_.sync_ok()) {
      drop_target();
      return img ? fail("the screen could not be read") : std::unexpected(img.error());
    }
    image_ = std::move(*img);
    return {};
  }

  // Zeroing the ids makes a repeated call harmless: it runs on a changed output, after a failed
  // make_target and in the destructor.
  void drop_target() {
    image_.reset();
    if (target_pic_) XRenderFreePicture(x_.get(), std::exchange(target_pic_, 0));
    if (target_) XFreePixmap(x_.get(), std::exchange(target_, 0));
  }

  XConn& x_;
  std::uint64_t output_;
  XMonitor mon_;
  Pixmap target_ = 0;
  Picture target_pic_ = 0;
  std::unique_ptr<Image> image_;
  std::int64_t interval_us_;
  std::int64_t next_us_ = 0;
  std::int64_t checked_us_ = 0;
  bool closed_ = false;
};

// Held jointly by the capture thread and its control, so it lasts until both are done with it.
struct SessionState {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::optional<Error> error;

  void end_with(Error e) {
    std::lock_guard l(mu);
    if (!error) error = std::move(e);
  }
};

class X11Control final : public CaptureControl {
 public:
  X11Control(std::shared_ptr<SessionState> st, std::thread th) : st_(std::move(st)), th_(std::move(th)) {}
  ~X11Control() override { (void)stop(); }

  // Waits for the thread, so it must not be called on the capture thread itself. A later call
  // skips the join and gives the same result.
  Result<void> stop() override {
    st_->stop.store(true);
    if (th_.joinable()) th_.join();
    std::lock_guard l(st_->mu);
    if (st_->error) return std::unexpected(*st_->error);
    return {};
  }
  bool ended() override { return st_->ended.load(); }

 private:
  std::shared_ptr<SessionState> st_;
  std::thread th_;
};

// Waits until the connection has input or `deadline_us` passes.
void wait_for_events(Display* d, std::int64_t deadline_us) {
  // Events that Xlib has already read no longer make the socket readable; polling alone would
  // sleep past them.
  if (XPending(d) > 0) return;
  std::int64_t left = deadline_us - mono_us();
  if (left <= 0) return;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  timespec ts{static_cast<time_t>(left / 1'000'000), static_cast<long>((left % 1'000'000) * 1000)};
  // The result does not matter: after a timeout, input or a signal the loop checks everything
  // again.
  ppoll(&p, 1, &ts, nullptr);
}

// The capture thread. The frame handler and the closed handler both run here, one after the
// other, so they never overlap.
void run_session(bool window, std::uint64_t id, RecordingSettings settings,
                 std::shared_ptr<SessionState> st, std::promise<Result<void>> started) {
  pthread_setname_np(pthread_self(), "brenx-capture");
  // The error is stored before `ended` is set, so whoever sees the end can already read the
  // reason.
  auto finish = [&](Result<void> r) {
    if (!r) st->end_with(r.error());
    st->ended.store(true);
  };
  auto conn = XConn::open();
  if (!conn) {
    // Until the start is answered, errors travel through the promise and finish only marks the
    // end. Every path must answer, since start_session is blocked on it.
    started.set_value(std::unexpected(conn.error()));
    return finish({});
  }
  XConn& x = *conn;
  const double hz = display_rate(x);
  const auto interval = static_cast<std::int64_t>(1e6 / hz);
  std::unique_ptr<Grabber> g;
  if (window)
    g = std::make_unique<WindowGrabber>(x, static_cast<Window>(id), interval);
  else
    g = std::make_unique<ScreenGrabber>(x, id, interval);
  if (auto r = g->init(); !r) {
    started.set_value(std::unexpected(r.error()));
    return finish({});
  }
  auto handler = setup_recorder_encoder(settings);
  if (!handler) {
    started.set_value(std::unexpected(handler.error()));
    return finish({});
  }
  started.set_value({});

  std::atomic<bool> stop_requested{false};
  Result<void> outcome;
  while (!st->stop.load() && !stop_requested.load()) {
    // Bounded, so that a stop is seen soon even while nothing happens on the display.
    wait_for_events(x.get(), std::min(g->due_us(), mono_us() + 50'000));
    // Emptied before anything is decided, so a closed or resized window is known before the next
    // grab.
    while (XPending(x.get()) > 0) {
      XEvent ev;
      XNextEvent(x.get(), &ev);
      g->on_event(ev);
    }
    if (g->closed()) {
      outcome = on_capture_closed(*settings.shared);
      break;
    }
    const std::int64_t now = mono_us();
    // The wait may end early, through an event or its 50 ms limit.
    if (now < g->due_us()) continue;
    auto frame = g->grab(now);
    if (!frame) continue;
    // The frame points into the grabber's image, so it is handed over before the next grab
    // overwrites it. An error here ends the session and is what stop returns.
    if (outcome = on_frame_arrived(**handler, *frame, stop_requested); !outcome) break;
  }
  // Undoes the redirection and frees the server's resources while the connection is still open,
  // and before the end is announced.
  g.reset();
  finish(outcome);
}

// `window` says how to read `id`: as a window, or as an output.
Result<std::shared_ptr<CaptureControl>> start_session(bool window, std::uint64_t id,
                                                      const RecordingSettings& settings) {
  auto st = std::make_shared<SessionState>();
  std::promise<Result<void>> started;
  auto answer = started.get_future();
  auto th = make_thread("the screen capture", run_session, window, id, settings, st, std::move(started));
  if (!th) return std::unexpected(std::move(th.error()));
  auto r = answer.get();
  // Made before the answer is checked, so that a failed start also joins its thread.
  auto control = std::make_shared<X11Control>(st, std::move(*th));
  if (!r) {
    (void)control->stop();
    return std::unexpected(r.error());
  }
  return control;
}

}  // namespace

Result<std::shared_ptr<CaptureControl>> start_x11_window_capture(std::uint64_t window,
                                                                 const RecordingSettings& settings) {
  return start_session(true, window, settings);
}

Result<std::shared_ptr<CaptureControl>> start_x11_monitor_capture(std::uint64_t output,
                                                                  const RecordingSettings& settings) {
  return start_session(false, output, settings);
}

}  // namespace brenx
