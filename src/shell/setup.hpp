#pragma once
// Start-up of the desktop program: the entry, the setup step, the tray menu, second launches and
// deep links. The core's pieces (session, UiState switches, IPC commands, background threads,
// the watcher) plug in through AppHooks; each hook has a harmless default until its work lands.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/film_link.hpp"
#include "app/ipc.hpp"
#include "app/shell_api.hpp"
#include "common/error.hpp"
#include "shell/app_config.hpp"
#include "shell/instance.hpp"

namespace brenx::shell {

class GtkShell;
class Tray;

struct AppHooks {
  // Appends a line to the UI log (`log_line`). Default: standard error.
  std::function<void(const std::string&)> log;
  // Registers the IPC commands; the shell is handed over for commands that need it.
  std::function<void(Dispatcher&, ShellApi&)> register_commands;
  // Loads the stored session and sets the first headline status, or logs why none is usable and
  // asks for a sign-in; true when a session is stored. Default: none stored.
  std::function<bool()> restore_session;
  // Records in UiState whether the start-with-session entry is enabled.
  std::function<void(bool)> set_autostart_switch;
  // Copies the overlay, pop-out auto, auto replays, hide-names and record-audio switches from the
  // settings into UiState.
  std::function<void()> load_switches;
  // Background work, started in this order once the main window is shown: the update task, the
  // hot-key thread, the overlay windows and their controller (logging "The in-game overlay could
  // not be created: " on failure), the aim thread, the kill-mark filler, the Film thread, the
  // focus thread.
  std::vector<std::function<void(ShellApi&)>> background;
  // The Film link parser: true when one of the links was a Film link, now pending.
  std::function<bool(const std::vector<std::string>&)> parse_film_link = brenx::parse_film_link;
  // The tray's "Sync now": sets UiState's sync request switch.
  std::function<void()> request_sync;
  // Spawns the sync watcher loop; the last step of the setup.
  std::function<void(ShellApi&)> start_watcher;
};

// What a test program changes before the shell starts: its own pages laid over the UI, another
// page in the main window.
struct AppOptions {
  std::function<void(AppContext&)> adjust_context;
};

// The main window's inner size for a monitor of this logical size: none when the configured
// 1240 x 820 fits (width at least 1240 and height less 80 at least 820), else the width and the
// height less 80 clamped to 1000..1240 and 640..820.
struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
std::optional<Size> main_window_size(std::int64_t logical_width, std::int64_t logical_height);

// The links the program was launched with: the only argument after the program path, when it is
// a link of the brenx-kelvane scheme; else none.
std::vector<std::string> deep_links_of(const std::vector<std::string>& args);

// A URL text as GLib's URI parser reads and writes it back (scheme lower-cased), after outer
// spaces and controls are removed and tabs and line breaks dropped as the URL standard does;
// none when it is not a valid URI.
std::optional<std::string> normalize_url(std::string_view text);

// The arguments a restart starts the program with: the same, less the links of the program's
// scheme, which the running copy has handed over already.
std::vector<std::string> restart_args(const std::vector<std::string>& args);

// Tray menu: "show", "sync", "quit"; other ids are ignored.
void on_tray_menu_event(ShellApi& shell, const AppHooks& hooks, std::string_view id);

// A deep-link event: the payload is the JSON text of an array of link texts.
void on_deep_link(ShellApi& shell, const AppHooks& hooks, std::string_view payload);

// A second launch: its deep link (if any) goes to on_deep_link; the main window is shown.
void on_second_instance(ShellApi& shell, const AppHooks& hooks, const Launch& launch);

// Brings the settings key `autostart` and the start-with-session entry in line (a stored
// session turns an unset key on, once); returns whether the entry is enabled afterwards.
bool sync_autostart(ShellApi& shell, bool session_stored);

// The setup step, on the UI thread once the main window exists. Fails only when the tray cannot
// be made. The tray is handed back to be kept for the life of the program.
Result<void> setup_app(GtkShell& shell, const AppHooks& hooks, bool hidden,
                       const std::vector<std::string>& args, std::unique_ptr<Tray>& tray);

// The program: single instance, context, shell, setup, event loop. A second launch hands its
// arguments to the running copy and returns 0. Ends the process itself when the loop ends.
int app_main(int argc, char** argv, AppHooks hooks, AppOptions options = {});

}  // namespace brenx::shell
