#include "shell/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "common/files.hpp"

namespace brenx::shell {

namespace {

fs::path xdg_home(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / fallback;
}

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// An entry's text as GLib's key-file writer makes it (values escaped as the format wants).
std::string entry_text(const fs::path& program, std::string_view exec_tail,
                       const std::function<void(GKeyFile*)>& more) {
  GKeyFile* kf = g_key_file_new();
  g_key_file_set_string(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, "Brenx Kelvane");
  std::string exec = desktop_exec_arg(program.string()) + " " + std::string(exec_tail);
  g_key_file_set_string(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  if (more) more(kf);
  gsize size = 0;
  char* data = g_key_file_to_data(kf, &size, nullptr);
  std::string out(data ? data : "", size);
  g_free(data);
  g_key_file_free(kf);
  return out;
}

// The entry at `path` as GLib reads it; none when it is missing or not a key file.
GKeyFile* load_entry(const fs::path& path) {
  GKeyFile* kf = g_key_file_new();
  if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_group(kf, kGroup)) {
    g_key_file_free(kf);
    return nullptr;
  }
  return kf;
}

// A boolean key, or `otherwise` when it is missing or not a boolean.
bool boolean_key(GKeyFile* kf, const char* key, bool otherwise) {
  GError* err = nullptr;
  gboolean v = g_key_file_get_boolean(kf, kGroup, key, &err);
  if (err) {
    g_error_free(err);
    return otherwise;
  }
  return v;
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
  // Inside a quoted argument, ", `, $ and \ take a backslash, and "%" is doubled so that it is
  // not taken for a field code. The key-file writer then escapes the value as a whole.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += "\"";
  return out;
}

std::string autostart_entry(const fs::path& program) {
  return entry_text(program, "--hidden", [](GKeyFile* kf) {
    g_key_file_set_boolean(kf, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  });
}

std::string scheme_handler_entry(const fs::path& program, std::string_view scheme) {
  return entry_text(program, "%u", [scheme](GKeyFile* kf) {
    g_key_file_set_boolean(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
    std::string type = "x-scheme-handler/" + std::string(scheme);
    const char* types[] = {type.c_str()};
    g_key_file_set_string_list(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, types, 1);
  });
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
  GKeyFile* kf = load_entry(autostart_entry_path());
  if (!kf) return false;
  // Either key switches an entry off while it stays in place.
  bool on = !boolean_key(kf, G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) &&
            boolean_key(kf, "X-GNOME-Autostart-enabled", true);
  g_key_file_free(kf);
  return on;
}

Result<void> refresh_autostart_entry(const fs::path& program) {
  GKeyFile* kf = load_entry(autostart_entry_path());
  if (!kf) return {};
  char* exec = g_key_file_get_string(kf, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  std::string have = exec ? exec : "";
  g_free(exec);
  g_key_file_free(kf);
  if (!autostart_entry_enabled()) return {};
  const std::string want = desktop_exec_arg(program.string()) + " --hidden";
  if (have == want) return {};
  return set_autostart_entry(true, program);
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
