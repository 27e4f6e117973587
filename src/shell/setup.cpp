#include "shell/setup.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "app/state.hpp"
#include "common/json.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray.hpp"

namespace brenx::shell {

namespace {

constexpr std::string_view kScheme = "brenx-kelvane";
// As often as the main page used to poll: what it shows is no older than before.
constexpr std::chrono::seconds kMainWatchEvery{2};

void log_to(const AppHooks& hooks, const std::string& line) {
  if (hooks.log)
    hooks.log(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool is_scheme_link(std::string_view arg) {
  auto url = normalize_url(arg);
  return url && url->starts_with(std::string(kScheme) + ":");
}

// Sizes the main window to its monitor's rule and centres it there; skipped when the monitor
// cannot be told.
void size_main_window(WebWindow& main) {
  gtk_widget_realize(main.window);
  GdkWindow* gdk_window = gtk_widget_get_window(main.window);
  GdkDisplay* display = gtk_widget_get_display(main.window);
  if (!gdk_window || !display) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) return;
  // GDK gives the monitor's geometry in logical pixels already.
  GdkRectangle geo{};
  gdk_monitor_get_geometry(monitor, &geo);
  auto size = main_window_size(geo.width, geo.height);
  if (!size) return;
  gtk_window_resize(GTK_WINDOW(main.window), size->width, size->height);
  gtk_window_move(GTK_WINDOW(main.window), geo.x + (geo.width - size->width) / 2,
                  geo.y + (geo.height - size->height) / 2);
}

}  // namespace

std::optional<Size> main_window_size(std::int64_t logical_width, std::int64_t logical_height) {
  std::int64_t w = std::clamp<std::int64_t>(logical_width, 0, 4294967295LL);
  std::int64_t h = std::clamp<std::int64_t>(logical_height, 0, 4294967295LL);
  std::int64_t usable = h < 80 ? 0 : h - 80;
  if (w >= 1240 && usable >= 820) return std::nullopt;
  return Size{static_cast<int>(std::clamp<std::int64_t>(w, 1000, 1240)),
              static_cast<int>(std::clamp<std::int64_t>(usable, 640, 820))};
}

std::optional<std::string> normalize_url(std::string_view text) {
  // As the URL standard reads a link: outer spaces and controls go, tabs and line breaks inside
  // are dropped; GLib's parser then checks the rest and writes it back out.
  auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outer(text.front())) text.remove_prefix(1);
  while (!text.empty() && outer(text.back())) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  char* out = g_uri_to_string(uri);
  std::string result = out ? out : "";
  g_free(out);
  g_uri_unref(uri);
  if (result.empty()) return std::nullopt;
  return result;
}

std::vector<std::string> deep_links_of(const std::vector<std::string>& args) {
  if (args.size() == 2 && is_scheme_link(args[1])) return {*normalize_url(args[1])};
  return {};
}

std::vector<std::string> restart_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || !is_scheme_link(args[i])) out.push_back(args[i]);
  return out;
}

void on_tray_menu_event(ShellApi& shell, const AppHooks& hooks, std::string_view id) {
  if (id == "show") {
    shell.show_window("main");
  } else if (id == "sync") {
    if (hooks.request_sync) hooks.request_sync();
  } else if (id == "quit") {
    shell.exit(0);
  }
}

void on_deep_link(ShellApi& shell, const AppHooks& hooks, std::string_view payload) {
  auto value = parse_strict(payload);
  if (!value || !value->is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : *value) {
    if (!item.is_string()) return;
    auto url = normalize_url(item.get<std::string>());
    if (!url) return;
    links.push_back(std::move(*url));
  }
  if (!hooks.parse_film_link || !hooks.parse_film_link(links)) return;
  shell.show_window("main");
  emit_film_link(shell);
}

void on_second_instance(ShellApi& shell, const AppHooks& hooks, const Launch& launch) {
  auto links = deep_links_of(launch.args);
  if (!links.empty()) on_deep_link(shell, hooks, Json(links).dump());
  shell.show_window("main");
}

bool sync_autostart(ShellApi& shell, bool session_stored) {
  bool wanted = false;
  {
    std::lock_guard lock(state_lock());
    State s = load_state();
    if (session_stored && !s.autostart) {
      s.autostart = true;
      (void)save_state(s);
    }
    wanted = s.autostart.value_or(false);
  }
  // "Cannot be told" does not arise here: the entry is a file that exists or not.
  bool enabled = shell.autostart_enabled();
  if (wanted && !enabled) (void)shell.set_autostart(true);
  if (!wanted && enabled) (void)shell.set_autostart(false);
  return shell.autostart_enabled();
}

Result<void> setup_app(GtkShell& shell, const AppHooks& hooks, bool hidden,
                       const std::vector<std::string>& args, std::unique_ptr<Tray>& tray) {
  // 1-2: the tray icon and its menu.
  auto icon_folder = runtime_dir();
  if (!icon_folder) return fail(icon_folder.error());
  auto made = Tray::create(
      "Brenx Kelvane", {{"show", "Open Brenx Kelvane"}, {"sync", "Sync now"}, {"quit", "Quit"}},
      [&shell, &hooks](const std::string& id) { on_tray_menu_event(shell, hooks, id); },
      *icon_folder, [&hooks](const std::string& line) { log_to(hooks, line); });
  if (!made) return fail(made.error());
  tray = std::move(*made);

  // 3: the stored sign-in.
  bool stored = hooks.restore_session ? hooks.restore_session() : false;

  // 4: start with the session.
  bool enabled = sync_autostart(shell, stored);
  if (hooks.set_autostart_switch) hooks.set_autostart_switch(enabled);

  // 5-7: the main window's size, then showing it unless started hidden with a session.
  if (WebWindow* main = shell.window("main")) {
    size_main_window(*main);
    if (!(stored && hidden)) {
      gtk_widget_show(main->window);
      gtk_window_present(GTK_WINDOW(main->window));
    }
  }

  // The main page asks for these when the program says they changed, rather than every two
  // seconds. The recordings' free space moves with every byte any program writes: it counts in
  // the tenths of a gigabyte that Live Match shows.
  shell.watch_replies("main",
                      {{"snapshot"},
                       {"capture_status", {{"free_bytes", 1073741824.0 / 10}}},
                       {"replays_on_disk"},
                       {"focus_current"}},
                      kMainWatchEvery);

  // 8: switches from the settings.
  if (hooks.load_switches) hooks.load_switches();

  // 9: background work, in its order.
  for (const auto& start : hooks.background)
    if (start) start(shell);

  // 10: links the program was started with.
  if (auto links = deep_links_of(args); !links.empty() && hooks.parse_film_link &&
                                        hooks.parse_film_link(links))
    emit_film_link(shell);

  // 11: later links arrive with second launches (on_second_instance).
  // 12: the sync watcher.
  if (hooks.start_watcher) hooks.start_watcher(shell);
  return {};
}

}  // namespace brenx::shell
