#include "shell/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.hpp"

namespace brenx::shell {

namespace {

fs::path xdg_home(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / fallback;
}

std::string exec_line(const fs::path& program, std::string_view tail) {
  return "Exec=" + desktop_exec_arg(program.string()) + " " + std::string(tail) + "\n";
}

}  // namespace

fs::path autostart_entry_path() {
  return xdg_home("XDG_CONFIG_HOME", ".config") / "autostart" / "brenx-kelvane.desktop";
}

fs::path scheme_handler_path() {
  return xdg_home("XDG_DATA_HOME", ".local/share") / "applications" / "brenx-kelvane.desktop";
}

fs::path program_path() {
  // Read once: after an update has replaced the program file, the running image's link names
  // the old, deleted file, while the path it was started from holds the new one.
  static const fs::path path = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("brenx-kelvane") : p;
  }();
  return path;
}

std::string desktop_exec_arg(std::string_view arg) {
  // Inside a quoted argument, ", `, $ and \ take a backslash; the value as a whole is then a
  // string value, in which each backslash is written twice.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\";
    quoted += c;
  }
  quoted += "\"";
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

std::string autostart_entry(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=Brenx Kelvane\n" +
         exec_line(program, "--hidden") + "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::string scheme_handler_entry(const fs::path& program, std::string_view scheme) {
  return "[Desktop Entry]\nType=Application\nName=Brenx Kelvane\n" + exec_line(program, "%u") +
         "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme) +
         ";\n";
}

Result<void> set_autostart_entry(bool on, const fs::path& program) {
  fs::path path = autostart_entry_path();
  if (on)
    return with_context(write_file_atomic(path, autostart_entry(program)),
                        "writing the autostart entry");
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail("removing the autostart entry: " + ec.message());
  return {};
}

bool autostart_entry_enabled() {
  auto text = read_file(autostart_entry_path());
  if (!text) return false;
  return text->find("\nHidden=true") == std::string::npos;
}

Result<void> register_url_scheme(const fs::path& program, std::string_view scheme) {
  fs::path path = scheme_handler_path();
  std::string want = scheme_handler_entry(program, scheme);
  if (auto have = read_file(path); !have || *have != want)
    if (auto w = write_file_atomic(path, want); !w)
      return with_context(std::move(w), "registering the brenx-kelvane links");

  // The desktop finds a handler through its MIME defaults (mimeapps.list), not by reading
  // every entry, so name ours the default for the scheme unless it already is.
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  const std::string id = path.filename().string();
  GAppInfo* current = g_app_info_get_default_for_type(type.c_str(), FALSE);
  bool ours = current && id == g_app_info_get_id(current);
  if (current) g_object_unref(current);
  if (ours) return {};
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(path.c_str());
  if (!entry) return fail("registering the brenx-kelvane links: the entry could not be read");
  GError* err = nullptr;
  bool set = g_app_info_set_as_default_for_type(G_APP_INFO(entry), type.c_str(), &err);
  g_object_unref(entry);
  if (!set) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return fail("registering the brenx-kelvane links: " + msg);
  }
  return {};
}

}  // namespace brenx::shell
