/*
 * Each query connects to the display as a client of its own, asks, and disconnects, so it sees
 * what the server holds and not what the program under test believes. Window ids belong to the
 * server, so one found by title can be handed to the other functions over a new connection. When
 * the display cannot be opened they return an empty result or do nothing. CompositorClaim alone
 * keeps its connection, because its claim lasts only as long as that does.
 */
#include "kit/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace brenx::test {

namespace {

// Windows of the program under test come and go while we look at them; a query about one that
// just went away is not a failure of the test, so X errors are ignored instead of ending the
// process as Xlib's default handler would.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& display) {
  // The handler is process-wide, so a static installs it once, before the first connection is
  // opened; the comma expression only gives the static a value to hold.
  static const bool installed = (XSetErrorHandler(ignore_x_errors), true);
  (void)installed;
  return XOpenDisplay(display.c_str());
}

std::string title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so at most 4096 bytes of title are read. A window without this
  // property still gives Success but leaves `data` null, and the older WM_NAME is tried next.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

}  // namespace

std::vector<XWindowInfo> windows_titled(const std::string& display, const std::string& title) {
  std::vector<XWindowInfo> out;
  Display* d = open_display(display);
  if (!d) return out;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  // The server lists only direct children, from the bottom of the stack to the top, and the result
  // keeps that order.
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      if (title_of(d, children[i]) != title) continue;
      XWindowAttributes a;
      // A window may go between the listing and this call; it is then left out.
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      // These windows' parent is the root, so x and y are already screen positions. IsViewable
      // also asks that the ancestors are mapped.
      out.push_back({children[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable});
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

std::optional<XWindowInfo> main_window_titled(const std::string& display,
                                              const std::string& title) {
  std::optional<XWindowInfo> best;
  // Area decides: after a 10x10 helper (100), a 1280x800 window (1,024,000) takes its place. On a
  // tie the earlier one stays, which is the lower in the stack.
  for (const auto& w : windows_titled(display, title))
    if (!best || w.width * w.height > best->width * best->height) best = w;
  return best;
}

std::optional<XWindowInfo> window_by_id(const std::string& display, unsigned long window) {
  Display* d = open_display(display);
  if (!d) return std::nullopt;
  std::optional<XWindowInfo> out;
  XWindowAttributes a;
  Window child;
  int x = 0, y = 0;
  // The attributes give a position relative to the parent, which need not be the root, so the
  // window's own corner (0, 0) is translated into root coordinates instead.
  if (XGetWindowAttributes(d, window, &a) &&
      XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
    out = XWindowInfo{window, x, y, a.width, a.height, a.map_state == IsViewable};
  XCloseDisplay(d);
  return out;
}

std::vector<std::string> atom_names(const std::string& display, unsigned long window,
                                    const std::string& property) {
  std::vector<std::string> out;
  Display* d = open_display(display);
  if (!d) return out;
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  // Reads at most 64 atoms; a longer list is cut there. A property of another type than ATOM
  // yields no items.
  if (XGetWindowProperty(d, window, XInternAtom(d, property.c_str(), False), 0, 64, False, XA_ATOM,
                         &type, &format, &n, &after, &data) == Success && data) {
    // Xlib hands out 32-bit items as an array of longs, even where a long has 64 bits, so the cast
    // to Atom fits.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      if (char* name = XGetAtomName(d, atoms[i])) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  XCloseDisplay(d);
  return out;
}

std::optional<unsigned long> transient_for(const std::string& display, unsigned long window) {
  Display* d = open_display(display);
  if (!d) return std::nullopt;
  Window owner = 0;
  std::optional<unsigned long> out;
  if (XGetTransientForHint(d, window, &owner) && owner) out = owner;
  XCloseDisplay(d);
  return out;
}

std::optional<int> input_shape_rectangles(const std::string& display, unsigned long window) {
  Display* d = open_display(display);
  if (!d) return std::nullopt;
  int count = 0, ordering = 0;
  // An empty shape comes back as a null array with a count of 0, so the count and not the pointer
  // is the answer. A window whose input shape was never set reports one rectangle.
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  XCloseDisplay(d);
  return count;
}

void move_window(const std::string& display, unsigned long window, int x, int y) {
  Display* d = open_display(display);
  if (!d) return;
  XMoveWindow(d, window, x, y);
  XFlush(d);
  XCloseDisplay(d);
}

void request_close(const std::string& display, unsigned long window) {
  Display* d = open_display(display);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  // This only asks: the program decides what to do with the message, and the function returns
  // without waiting for it.
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With no event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

std::vector<std::uint32_t> screen_pixels(const std::string& display, int x, int y, int width,
                                         int height) {
  std::vector<std::uint32_t> out;
  Display* d = open_display(display);
  if (!d) return out;
  // A rectangle reaching past the root window is an X error, which gives no image: x 1200 with
  // width 100 on a 1280-wide screen leaves the result empty.
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap)) {
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The pixel at (col, row) lands at index row * width + col, so with width 4 the one at (2, 1)
    // is number 6. The mask clears whatever lies above the 24 colour bits.
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col)
        out.push_back(static_cast<std::uint32_t>(XGetPixel(img, col, row)) & 0xFFFFFF);
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

CompositorClaim::CompositorClaim(const std::string& display) {
  Display* d = open_display(display);
  if (!d) return;
  display_ = d;
  // A selection must be owned by a window, so a 1x1 one is made for it and never mapped.
  Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  XSetSelectionOwner(d, XInternAtom(d, name.c_str(), False), owner, CurrentTime);
  // Waits until the server has handled the claim, so a program started after the constructor finds
  // it in place.
  XSync(d, False);
}

CompositorClaim::~CompositorClaim() {
  // The claim ends with the connection that holds it, as when a compositing manager exits.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace brenx::test
