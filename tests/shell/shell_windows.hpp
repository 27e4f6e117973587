#pragma once
// What the overlay window tests ask of a real program window: its X11 id, how the X server sees
// it, and whether it is on screen.
#include <optional>
#include <string>

#include "kit/x11_windows.hpp"
#include "kit/xvfb.hpp"
#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace brenx::test {

inline unsigned long window_xid(shell::GtkShell& gtk, const std::string& label) {
  shell::WebWindow* w = gtk.window(label);
  if (!w) return 0;
  gtk_widget_realize(w->window);
  return gdk_x11_window_get_xid(gtk_widget_get_window(w->window));
}

inline std::optional<XWindowInfo> window_on_x(shell::GtkShell& gtk, Xvfb& x,
                                              const std::string& label) {
  return window_by_id(x.display(), window_xid(gtk, label));
}

inline bool window_viewable(shell::GtkShell& gtk, Xvfb& x, const std::string& label) {
  auto w = window_on_x(gtk, x, label);
  return w && w->viewable;
}

}  // namespace brenx::test
