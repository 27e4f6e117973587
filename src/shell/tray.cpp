/*
 * Writes the icon to disk as a PNG, builds a GTK menu and hands both to an app indicator, which
 * finds the picture by folder and name. The menu and its click handlers exist before the indicator
 * is given them. Clicks travel from GTK through the heap-held state to the caller's callback, with
 * the item's id. A missing tray host is only logged, while a failed icon write, menu item or
 * indicator ends the creation with an error.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/app_config.hpp"

namespace brenx::shell {

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  std::vector<std::string> ids;  // kept alive for the menu items' callbacks
};

namespace {

GdkPixbuf* icon_pixbuf(int size) {
  auto rgba = default_icon_rgba();
  // The pixbuf borrows the bytes of `rgba` without copying, so `rgba` must outlive `small`. The
  // scaled pixbuf has pixels of its own and can be returned; the caller owns that reference.
  GdkPixbuf* small = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                              kDefaultIconSize, kDefaultIconSize,
                                              kDefaultIconSize * 4, nullptr, nullptr);
  GdkPixbuf* big = gdk_pixbuf_scale_simple(small, size, size, GDK_INTERP_NEAREST);
  g_object_unref(small);
  return big;
}

}  // namespace

bool tray_host_running() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // Blocks the calling thread for at most 2000 ms. A timeout or bus error leaves `reply` null,
  // which counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return owned;
}

Result<std::unique_ptr<Tray>> Tray::create(const std::string& title,
                                           const std::vector<TrayItem>& items,
                                           std::function<void(const std::string&)> on_item,
                                           const std::filesystem::path& icon_folder,
                                           const std::function<void(const std::string&)>& log) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.on_item = std::move(on_item);

  GdkPixbuf* icon = icon_pixbuf(64);
  std::string icon_file = (icon_folder / "brenx-kelvane.png").string();
  GError* err = nullptr;
  bool saved = gdk_pixbuf_save(icon, icon_file.c_str(), "png", &err, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return fail("The tray icon could not be written: " + msg);
  }

  impl.menu = gtk_menu_new();
  // Each menu item keeps a raw pointer into its string here. Without the reserve, growth could
  // move the strings, and a short id stored inside its string object would leave that pointer
  // dangling.
  impl.ids.reserve(items.size());
  for (const auto& item : items) {
    impl.ids.push_back(item.id);
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return fail("The tray menu item " + item.id + " could not be made.");
    g_object_set_data(G_OBJECT(mi), "brenx-id", impl.ids.back().data());
    // The handler holds the address of the Impl, not of the Tray, so it stays valid when the
    // owning pointer is moved to the caller.
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "brenx-id"));
                       if (id && self->on_item) self->on_item(id);
                     }),
                     &impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), mi);
  }
  gtk_widget_show_all(impl.menu);
  // Turns the menu's floating reference into one the tray owns, which the destructor gives back.
  g_object_ref_sink(impl.menu);

  if (!tray_host_running())
    log("No notification area is running: the tray icon is not shown.");

  impl.indicator = app_indicator_new("brenx-kelvane", "brenx-kelvane",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl.indicator) return fail("The tray icon could not be made.");
  app_indicator_set_icon_theme_path(impl.indicator, icon_folder.c_str());
  // The name must match the PNG's file name without its extension, as the icon is looked up in the
  // folder set above.
  app_indicator_set_icon_full(impl.indicator, "brenx-kelvane", title.c_str());
  app_indicator_set_title(impl.indicator, title.c_str());
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// Also runs when creation fails halfway, so either pointer may still be null.
Tray::~Tray() {
  if (!impl_) return;
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
}

}  // namespace brenx::shell
