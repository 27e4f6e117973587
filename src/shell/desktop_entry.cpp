#include "shell/desktop_entry.hpp"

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
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("brenx-kelvane") : p;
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
  if (auto have = read_file(path); have && *have == want) return {};
  return with_context(write_file_atomic(path, want), "registering the brenx-kelvane links");
}

}  // namespace brenx::shell
