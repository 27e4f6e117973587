/*
 * Creates and changes plain windows over one X connection that is opened in the constructor and
 * closed in the destructor. Each change ends with XSync, which waits until the server has handled
 * it, so a search or capture on another connection sees the new state as soon as the call returns.
 * Windows not destroyed earlier go when the connection closes.
 */
#include "capture/x11_test_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace brenx::test {

TestWindows::TestWindows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
  if (!d_) throw std::runtime_error("cannot open " + display);
}

TestWindows::~TestWindows() { XCloseDisplay(d_); }

Window TestWindows::add(const WindowLook& s) {
  Window root = DefaultRootWindow(d_);
  Window w = XCreateSimpleWindow(d_, root, s.x, s.y, static_cast<unsigned>(s.w),
                                 static_cast<unsigned>(s.h), 0, 0, s.rgb);
  // The bytes are sent with their length and unchecked, so a title may hold invalid UTF-8.
  if (s.net_name)
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False),
                    XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.net_name->data()),
                    static_cast<int>(s.net_name->size()));
  if (s.wm_name) XStoreName(d_, w, s.wm_name->c_str());
  if (s.type) {
    Atom t = XInternAtom(d_, s.type, False);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&t), 1);
  }
  if (s.transient_for != None) XSetTransientForHint(d_, w, s.transient_for);
  if (s.pid) {
    // Xlib reads format 32 data as an array of long, which is 64 bits wide on 64-bit Linux, so the
    // 32-bit pid is widened first.
    long pid = s.pid;
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  // Mapped only after its properties are set, and on top of the windows added before.
  if (s.mapped) XMapRaised(d_, w);
  XSync(d_, False);
  return w;
}

void TestWindows::destroy(Window w) {
  XDestroyWindow(d_, w);
  XSync(d_, False);
}

void TestWindows::unmap(Window w) {
  XUnmapWindow(d_, w);
  XSync(d_, False);
}

void TestWindows::raise(Window w) {
  XRaiseWindow(d_, w);
  XSync(d_, False);
}

void TestWindows::set_frame_extents(Window w, long left, long right, long top, long bottom) {
  long ext[4] = {left, right, top, bottom};
  XChangeProperty(d_, w, XInternAtom(d_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(ext), 4);
  XSync(d_, False);
}

}  // namespace brenx::test
