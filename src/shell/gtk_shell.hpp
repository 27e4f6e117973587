#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows with web views that show the embedded pages
// through the custom URI scheme "brenx", IPC through a script message handler with replies,
// events through script evaluation, local media through the loopback media server, and the
// operations the core asks of the shell (ShellApi). GTK is touched only on the UI thread; every
// ShellApi method may be called from any thread and is marshalled there.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc.hpp"
#include "app/shell_api.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/media.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace brenx::shell {

// The scheme and host of the program's own pages: brenx://app/index.html.
inline constexpr std::string_view kPageScheme = "brenx";
inline constexpr std::string_view kPageHost = "app";
std::string page_url(std::string_view page);

// True when a URI is one of the program's own pages (scheme and host compared exactly).
bool is_own_page(std::string_view uri);

struct WebWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class GtkShell final : public ShellApi {
 public:
  // Needs gtk_init first. The dispatcher must outlive the shell.
  GtkShell(AppContext context, const Dispatcher& dispatcher);
  ~GtkShell() override;

  const AppContext& context() const { return context_; }
  MediaScope& media_scope() { return *scope_; }
  const MediaServer& media_server() const { return *media_; }

  // UI thread: makes a window with its web view and loads its page; it stays hidden until shown.
  WebWindow& create_window(const WindowConfig& config);
  WebWindow* window(std::string_view label);

  // Starts the loopback bridge when the environment asks for it.
  Result<void> start_bridge(BridgeOptions options);

  // Runs `fn` on the UI thread (at once when called there).
  void post(std::function<void()> fn);

  // Runs a request as the web view does: on the UI thread, an unknown name answered with the
  // dispatcher's message.
  void invoke(Request request);

  // Runs the event loop until exit(); returns the exit code.
  int run();

  // Called before a restart starts the new process (the single instance gives up its lock).
  void set_before_restart(std::function<void()> fn) { before_restart_ = std::move(fn); }
  void set_restart_args(std::vector<std::string> args) { restart_args_ = std::move(args); }

  // ShellApi
  void emit(const std::string& event, const Json& payload) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  Result<void> set_autostart(bool on) override;
  bool autostart_enabled() override;
  Result<void> open_url(const std::string& url) override;
  void exit(int code) override;
  void restart() override;

 private:
  AppContext context_;
  const Dispatcher& dispatcher_;
  std::shared_ptr<MediaScope> scope_;
  std::unique_ptr<MediaServer> media_;
  std::unique_ptr<LoopbackBridge> bridge_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::function<void()> before_restart_;
  std::vector<std::string> restart_args_;
  std::atomic<int> exit_code_{0};
};

}  // namespace brenx::shell
