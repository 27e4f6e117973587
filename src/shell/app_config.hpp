#pragma once
// The application's built-in configuration: who it is, the one window the shell makes by itself,
// what the pages may load, which of the shell's own operations each window may use, and the
// deep-link and update settings. Every value is a constant of the program; nothing is read from
// a file.
#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_api.hpp"
#include "common/error.hpp"
#include "common/version.hpp"
#include "shell/assets.hpp"

namespace brenx::shell {

// The window record is the core's (app/shell_api.hpp): the core makes windows of its own.
using brenx::WindowConfig;

struct UpdaterConfig {
  std::string endpoint;  // with "{{current_version}}" where the running version goes
  std::string pubkey;    // base64 text of a minisign public-key file
  bool active = true;
  bool dialog = true;
};

struct AppConfig {
  std::string identifier = "com.brenx.kelvane";
  std::string product_name = "Brenx Kelvane";
  std::string version = std::string(kAppVersion);
  std::string package_name = "brenx-kelvane";
  std::string authors = "Brenx";
  std::string description =
      "Brenx Kelvane \xE2\x80\x94 reads your own VALORANT client on this PC and syncs your "
      "matches to your Brenx account.";
  WindowConfig main_window;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// The whole record, built anew from the constants and `config()` (hosts, key).
AppConfig app_config();

// The update feed and its key, as the update task reads them.
UpdaterConfig updater_config();

// What the shell hands the application: the configuration and the embedded pages.
struct AppContext {
  AppConfig config;
  AssetTable assets;
};

AppContext generate_context();

// Builds the context on a thread with an 8 MiB stack and waits for it, so that deep
// constant-building never meets the main thread's smaller limit. Fails with
// "unable to create thread with 8MiB stack" when that thread cannot be started.
Result<AppContext> make_context_on_thread();

// The content security policy of a page: the fixed directives with the media origin (where the
// shell serves local files; empty when that is the page's own origin), the page's inline-script
// hashes and the style nonce of this serving.
std::string content_security_policy(std::string_view media_origin,
                                    std::span<const std::string> script_hashes,
                                    std::string_view style_nonce);

// The shell's own operations that pages reach through the bridge, and who may use them.
inline constexpr std::string_view kOpListen = "event:listen";

// True when the window may use the shell operation. The program's own IPC commands are not
// subject to grants: every window may call them.
bool granted(std::string_view window, std::string_view operation);

// The labels of every window the program makes (the main window and the overlay windows).
std::span<const std::string_view> known_windows();

// The 16 x 16 RGBA default window icon (1,024 bytes), also used by the tray.
std::span<const unsigned char> default_icon_rgba();
inline constexpr int kDefaultIconSize = 16;

}  // namespace brenx::shell
