#include "capture/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <map>
#include <mutex>
#include <span>

namespace brenx {

namespace {

// X errors go to one process-wide handler, owned here for every X connection of ours (the
// capture's and the hot key's). Errors on a trapped connection are noted per connection; errors
// on anyone else's (the window toolkit's) go to the handler installed before. No other code of
// ours sets the handler, so the chain never leads back here.
std::mutex g_err_mu;
struct Trapped {
  int code = 0;           // the first error code since the last take; 0: none
  std::uint64_t id = 0;   // which trap: a closed connection's address may come back
};
std::map<Display*, Trapped> g_err_code;
std::uint64_t g_next_trap = 1;
XErrorHandler g_prev_handler = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  XErrorHandler prev = nullptr;
  {
    std::lock_guard l(g_err_mu);
    if (auto it = g_err_code.find(d); it != g_err_code.end()) {
      if (it->second.code == 0) it->second.code = e->error_code;
      return 0;
    }
    prev = g_prev_handler;
  }
  return prev ? prev(d, e) : 0;
}

// Installed again at each trap: a toolkit that set its own handler since is kept as the one
// that hears about its connections.
void install_error_handler() {
  std::lock_guard l(g_err_mu);
  XErrorHandler prev = XSetErrorHandler(on_x_error);
  if (prev != on_x_error) g_prev_handler = prev;
}

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};

// A property's items of the given format (8, 16 or 32 bits; 32-bit items come as longs).
template <class Item>
std::optional<std::vector<Item>> read_property(XConn& x, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.get(), w, prop, 0, 1 << 16, False, type, &actual, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> hold(data);
  if (actual == None || !data) return std::nullopt;
  if (type != AnyPropertyType && actual != type) return std::nullopt;
  std::vector<Item> out;
  if (format == 32) {
    auto* p = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Item>(p[i]));
  } else if (format == 8) {
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Item>(data[i]));
  } else {
    return std::nullopt;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Decodes one UTF-8 character at `i`; false when the bytes are not valid UTF-8.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool has_wm_state(XConn& x, Window w) {
  return read_property<long>(x, w, x.atom("WM_STATE"), AnyPropertyType).has_value();
}

// The client inside a top-level frame: the frame itself when it carries WM_STATE (or nothing
// inside does), else the first child at most two levels down that does.
Window client_of(XConn& x, Window top) {
  if (has_wm_state(x, top)) return top;
  Window root_ret = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x.get(), top, &root_ret, &parent, &kids, &n)) return top;
  std::unique_ptr<Window, XFreeDeleter<Window>> hold(kids);
  for (unsigned int i = n; i-- > 0;) {
    if (has_wm_state(x, kids[i])) return kids[i];
    Window r2 = 0, p2 = 0, *kids2 = nullptr;
    unsigned int n2 = 0;
    if (!XQueryTree(x.get(), kids[i], &r2, &p2, &kids2, &n2)) continue;
    std::unique_ptr<Window, XFreeDeleter<Window>> hold2(kids2);
    for (unsigned int j = n2; j-- > 0;)
      if (has_wm_state(x, kids2[j])) return kids2[j];
  }
  return top;
}

// Tool-like windows: what Windows marks as tool windows (floating palettes, docks, menus,
// tooltips) never count as the game.
bool is_tool_window(XConn& x, Window w) {
  auto types = read_property<Atom>(x, w, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  if (!types) return false;
  static constexpr const char* kTool[] = {
      "_NET_WM_WINDOW_TYPE_TOOLBAR",      "_NET_WM_WINDOW_TYPE_UTILITY",
      "_NET_WM_WINDOW_TYPE_DOCK",         "_NET_WM_WINDOW_TYPE_MENU",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
      "_NET_WM_WINDOW_TYPE_TOOLTIP",      "_NET_WM_WINDOW_TYPE_NOTIFICATION",
      "_NET_WM_WINDOW_TYPE_COMBO",        "_NET_WM_WINDOW_TYPE_DND"};
  for (Atom t : *types)
    for (const char* name : kTool)
      if (t == x.atom(name)) return true;
  return false;
}

// A dialog or other window owned by another shown client window. WM_TRANSIENT_FOR naming the
// root window (or None, or a window that is no client) marks a window transient for its group,
// not owned: SDL sets the root on ordinary windows, and a game drawn through it carries that.
bool is_owned(XConn& x, Window w, std::span<const Window> clients) {
  Window owner = None;
  if (!XGetTransientForHint(x.get(), w, &owner) || owner == None || owner == x.root() || owner == w)
    return false;
  if (std::find(clients.begin(), clients.end(), owner) == clients.end()) return false;
  XWindowAttributes a{};
  return XGetWindowAttributes(x.get(), owner, &a) && a.map_state == IsViewable;
}

// _NET_FRAME_EXTENTS: left, right, top, bottom.
std::array<long, 4> frame_extents(XConn& x, Window w) {
  std::array<long, 4> ext{};
  if (auto v = read_property<long>(x, w, x.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
      v && v->size() == 4)
    std::copy(v->begin(), v->end(), ext.begin());
  return ext;
}

double mode_refresh(const XRRModeInfo& m) {
  if (m.hTotal == 0 || m.vTotal == 0) return 0;
  double v = static_cast<double>(m.vTotal);
  if (m.modeFlags & RR_DoubleScan) v *= 2;
  if (m.modeFlags & RR_Interlace) v /= 2;
  return static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * v);
}

struct ScreenResources {
  XRRScreenResources* res = nullptr;
  ~ScreenResources() {
    if (res) XRRFreeScreenResources(res);
  }
};

bool have_randr(XConn& x) {
  int ev = 0, err = 0;
  return XRRQueryExtension(x.get(), &ev, &err);
}

std::optional<XMonitor> describe_output(XConn& x, XRRScreenResources* res, RROutput out) {
  XRROutputInfo* oi = XRRGetOutputInfo(x.get(), res, out);
  if (!oi) return std::nullopt;
  std::optional<XMonitor> m;
  if (oi->connection != RR_Disconnected && oi->crtc != 0) {
    if (XRRCrtcInfo* ci = XRRGetCrtcInfo(x.get(), res, oi->crtc)) {
      if (ci->mode != None && ci->width > 0 && ci->height > 0) {
        m = XMonitor{out, std::string(oi->name, static_cast<std::size_t>(oi->nameLen)), ci->x,
                     ci->y, ci->width, ci->height, 0};
        for (int i = 0; i < res->nmode; ++i)
          if (res->modes[i].id == ci->mode) m->refresh_hz = mode_refresh(res->modes[i]);
      }
      XRRFreeCrtcInfo(ci);
    }
  }
  XRRFreeOutputInfo(oi);
  return m;
}

XMonitor whole_screen(XConn& x) {
  int s = DefaultScreen(x.get());
  return XMonitor{0, "screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(x.get(), s)),
                  static_cast<std::uint32_t>(DisplayHeight(x.get(), s)), 0};
}

}  // namespace

std::uint64_t x_errors_trap(Display* d) {
  install_error_handler();
  std::lock_guard l(g_err_mu);
  const std::uint64_t id = g_next_trap++;
  g_err_code[d] = Trapped{0, id};
  return id;
}

void x_errors_release(Display* d, std::uint64_t trap) {
  std::lock_guard l(g_err_mu);
  if (auto it = g_err_code.find(d); it != g_err_code.end() && it->second.id == trap)
    g_err_code.erase(it);
}

int x_errors_take(Display* d) {
  std::lock_guard l(g_err_mu);
  auto it = g_err_code.find(d);
  return it == g_err_code.end() ? 0 : std::exchange(it->second.code, 0);
}

Result<XConn> XConn::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the X display");
  return XConn(d, x_errors_trap(d));
}

XConn::~XConn() {
  if (!d_) return;
  // Released after the close: errors that the close flushes out are still noted.
  XCloseDisplay(d_);
  x_errors_release(d_, trap_);
}

bool XConn::sync_ok() {
  XSync(d_, False);
  return x_errors_take(d_) == 0;
}

bool XConn::errors_clear() { return x_errors_take(d_) == 0; }


bool valid_utf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();)
    if (!next_code_point(s, i, cp)) return false;
  return true;
}

std::optional<std::string> window_title(XConn& x, Window w) {
  if (auto v = read_property<char>(x, w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING")))
    return std::string(v->begin(), v->end());
  XTextProperty tp{};
  if (!XGetWMName(x.get(), w, &tp) || !tp.value) return std::nullopt;
  std::string raw(reinterpret_cast<const char*>(tp.value), tp.nitems);
  Atom enc = tp.encoding;
  XFree(tp.value);
  return enc == XA_STRING ? latin1_to_utf8(raw) : raw;
}

std::uint32_t window_pid(XConn& x, Window w) {
  auto v = read_property<unsigned long>(x, w, x.atom("_NET_WM_PID"), XA_CARDINAL);
  return v && !v->empty() ? static_cast<std::uint32_t>(v->front()) : 0;
}

std::vector<Window> clients_top_first(XConn& x) {
  if (auto list = read_property<Window>(x, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
      list && !list->empty()) {
    std::reverse(list->begin(), list->end());
    return *list;
  }
  Window root_ret = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x.get(), x.root(), &root_ret, &parent, &kids, &n)) return {};
  std::unique_ptr<Window, XFreeDeleter<Window>> hold(kids);
  std::vector<Window> out;
  for (unsigned int i = n; i-- > 0;) out.push_back(client_of(x, kids[i]));
  return out;
}

std::optional<Window> find_game_window_x11(XConn& x) {
  const std::vector<Window> clients = clients_top_first(x);
  for (Window w : clients) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x.get(), w, &a)) continue;
    if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
    if (is_tool_window(x, w) || is_owned(x, w, clients)) continue;
    auto title = window_title(x, w);
    if (!title || title->empty() || !valid_utf8(*title)) continue;
    if (trim_unicode_space(*title) == "VALORANT") return w;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> outer_width(XConn& x, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x.get(), w, &a)) return std::nullopt;
  auto ext = frame_extents(x, w);
  return static_cast<std::uint32_t>(std::max<long>(0, a.width + 2L * a.border_width + ext[0] + ext[1]));
}

std::optional<std::uint32_t> outer_height(XConn& x, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x.get(), w, &a)) return std::nullopt;
  auto ext = frame_extents(x, w);
  return static_cast<std::uint32_t>(std::max<long>(0, a.height + 2L * a.border_width + ext[2] + ext[3]));
}

std::optional<XMonitor> primary_output(XConn& x) {
  if (!have_randr(x)) return whole_screen(x);
  ScreenResources sr{XRRGetScreenResourcesCurrent(x.get(), x.root())};
  if (!sr.res) return whole_screen(x);
  if (RROutput p = XRRGetOutputPrimary(x.get(), x.root()))
    if (auto m = describe_output(x, sr.res, p)) return m;
  std::optional<XMonitor> first;
  for (int i = 0; i < sr.res->noutput; ++i) {
    auto m = describe_output(x, sr.res, sr.res->outputs[i]);
    if (!m) continue;
    if (m->x == 0 && m->y == 0) return m;
    if (!first) first = m;
  }
  return first;
}

std::optional<XMonitor> output_by_id(XConn& x, std::uint64_t output) {
  if (output == 0) return whole_screen(x);
  ScreenResources sr{XRRGetScreenResourcesCurrent(x.get(), x.root())};
  if (!sr.res) return std::nullopt;
  return describe_output(x, sr.res, static_cast<RROutput>(output));
}

std::optional<Window> toplevel_of(XConn& x, Window w) {
  Window cur = w;
  for (int depth = 0; depth < 64; ++depth) {
    Window root_ret = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x.get(), cur, &root_ret, &parent, &kids, &n)) return std::nullopt;
    if (kids) XFree(kids);
    if (parent == root_ret || parent == 0) return cur;
    cur = parent;
  }
  return std::nullopt;
}

}  // namespace brenx
