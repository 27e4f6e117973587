#pragma once
// The desktop's entries for the program: the URL-scheme handler (so that brenx-kelvane:// links
// start it) and the start-with-session entry in the XDG autostart folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx::shell {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME/autostart/brenx-kelvane.desktop (XDG_CONFIG_HOME defaults to ~/.config).
fs::path autostart_entry_path();
// $XDG_DATA_HOME/applications/brenx-kelvane.desktop (XDG_DATA_HOME defaults to ~/.local/share).
fs::path scheme_handler_path();

// The running program's own file, for the entries' command lines.
fs::path program_path();

// One Exec argument quoted as the desktop-entry format wants it (inside double quotes, with the
// format's escapes, and "%" doubled so that it is not taken for a field code); the key-file
// writer escapes the whole value on top.
std::string desktop_exec_arg(std::string_view arg);

std::string autostart_entry(const fs::path& program);
std::string scheme_handler_entry(const fs::path& program, std::string_view scheme);

// Writes or removes the autostart entry; its command ends with --hidden.
Result<void> set_autostart_entry(bool on, const fs::path& program);
// True when the entry exists and is not switched off (`Hidden=true` or
// `X-GNOME-Autostart-enabled=false`).
bool autostart_entry_enabled();
// Rewrites an enabled entry that starts another program file (the program has moved since it
// was written); a missing or switched-off entry is left alone.
Result<void> refresh_autostart_entry(const fs::path& program);

// Writes the scheme handler entry when it is missing or names another program, and makes it the
// desktop's default handler of the scheme ($XDG_CONFIG_HOME/mimeapps.list).
Result<void> register_url_scheme(const fs::path& program, std::string_view scheme);

}  // namespace brenx::shell
