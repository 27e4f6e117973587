#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows with web views that show the embedded pages
// through the custom URI scheme "brenx", IPC through a script message handler with replies,
// events through script evaluation, local media through the loopback media server, and the
// operations the core asks of the shell (ShellApi). GTK is touched only on the UI thread; every
// ShellApi method may be called from any thread and is marshalled there.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc.hpp"
#include "app/shell_api.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/media.hpp"
#include "shell/reply_watch.hpp"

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
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Whether the page was asked for: at once, or for a window made `lazy`, when it is first shown
  // or prepared.
  bool loaded = false;
  // Tells the page that its window was shown (true) or hidden (false).
  std::function<void(bool)> send_visibility;
  bool resizable = true;
  // The watcher of moves and resizes, and the geometry it last saw (logical pixels).
  std::function<void()> on_geometry;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;
  // When the page was loaded again after its web process ended, within the last minute, and the
  // timer of such a load that waits for that minute to pass (0 when none).
  std::vector<std::chrono::steady_clock::time_point> reloads;
  unsigned reload_source = 0;
  // While that load waits: the sentence shown in the window in place of the ended view (which is
  // kept, out of the window, for its address), the timer that counts its seconds down, when the
  // page is loaded again, and whether the view had the keyboard.
  GtkWidget* held_note = nullptr;
  unsigned held_tick = 0;
  std::chrono::steady_clock::time_point held_until;
  bool held_focus = false;
};

class GtkShell final : public ShellApi {
 public:
  // Needs gtk_init first. The dispatcher must outlive the shell.
  GtkShell(AppContext context, const Dispatcher& dispatcher);
  ~GtkShell() override;

  const AppContext& context() const { return context_; }
  MediaScope& media_scope() { return *scope_; }
  const MediaServer& media_server() const { return *media_; }

  // UI thread: makes a window with its web view and loads its page (a `lazy` window's page waits
  // until it is first shown or prepared); it stays hidden until shown. The page hears
  // the event "window-visibility" {"visible": true|false} whenever the window is shown or hidden.
  WebWindow& create_window(const WindowConfig& config);
  WebWindow* window(std::string_view label);

  // Starts the loopback bridge when the environment asks for it.
  Result<void> start_bridge(BridgeOptions options);

  // Runs `fn` on the UI thread (at once when called there).
  void post(std::function<void()> fn);

  // Runs `fn` on the UI thread and returns its value; `fallback` when the UI thread has not run
  // it within kUiWait (the event loop has ended or is stuck).
  template <class T>
  T on_ui(std::function<T()> fn, T fallback);
  static constexpr std::chrono::milliseconds kUiWait{5000};

  // Runs a request as the web view does: on the UI thread, an unknown name answered with the
  // dispatcher's message.
  void invoke(Request request);

  // UI thread: looks every `every` at the replies the page of window `label` polls, while that
  // window is shown or a page of it listens on the loopback bridge, and sends that page the event
  // "state-changed" {"commands": [...]} with the commands whose reply changed since the last look
  // or differs from the answer to the page's own call of it since then.
  void watch_replies(const std::string& label, std::vector<ReplyWatch::Watched> watched,
                     std::chrono::seconds every);
  static constexpr std::string_view kStateChanged = "state-changed";

  // Runs the event loop until exit(); returns the exit code.
  int run();

  // Called before a restart starts the new process (the single instance gives up its lock).
  void set_before_restart(std::function<void()> fn) { before_restart_ = std::move(fn); }
  // Called once when the program starts to leave (Quit, a quit signal, sign-out, a restart),
  // before the before-exit steps: the single instance gives up its socket and lock there, so that
  // a launch meanwhile becomes the next running program instead of handing itself to this one.
  void set_on_leave(std::function<void()> fn) { on_leave_ = std::move(fn); }
  // SIGTERM, SIGINT and SIGHUP leave as "Quit" does, through the event loop, with exit code 0.
  void quit_on_signals();
  // How long leaving waits for the pages to save what they hold before it goes on without them.
  static constexpr std::chrono::milliseconds kFlushWait{2000};
  void set_restart_args(std::vector<std::string> args) { restart_args_ = std::move(args); }
  // Where the shell's own lines go (the program's log); standard error until set.
  void set_log(std::function<void(const std::string&)> fn) { log_ = std::move(fn); }

  // ShellApi
  void emit(const std::string& event, const Json& payload) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  Result<void> set_autostart(bool on) override;
  bool autostart_enabled() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::string& path) override;
  Result<void> reveal(const std::string& path) override;
  void allow_media_folder(const std::filesystem::path& folder) override { scope_->allow_tree(folder); }
  void exit(int code) override;
  void restart() override;
  Result<void> add_window(const WindowConfig& config) override;
  bool has_window(const std::string& label) override;
  void show_window_inactive(const std::string& label) override;
  void prepare_window(const std::string& label) override;
  void unminimize_window(const std::string& label) override;
  std::optional<WindowPoint> outer_position(const std::string& label) override;
  std::optional<WindowSize> outer_size(const std::string& label) override;
  std::optional<WindowSize> inner_size(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& label) override;
  Result<void> set_outer_position(const std::string& label, WindowPoint at) override;
  Result<void> set_inner_size(const std::string& label, WindowSize size) override;
  void set_topmost(const std::string& label) override;
  void set_click_through(const std::string& label, bool on) override;
  Result<void> exclude_from_capture(const std::string& label) override;
  void watch_geometry(const std::string& label, std::function<void()> fn) override;
  std::optional<std::vector<Monitor>> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  bool composited() override { return composited_.load(); }

 private:
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // Runs `fn` on the UI thread with the window of that label, when there is one.
  void with_window(const std::string& label, std::function<void(WebWindow&)> fn) {
    post([this, label, fn = std::move(fn)] {
      if (WebWindow* w = window(label)) fn(*w);
    });
  }
  // The same, waiting for its value; `otherwise` when there is no such window or no answer.
  template <class T>
  T ask_window(const std::string& label, std::function<T(WebWindow&)> fn, T otherwise) {
    return on_ui<T>(
        [this, label, fn = std::move(fn), otherwise]() -> T {
          WebWindow* w = window(label);
          return w ? fn(*w) : otherwise;
        },
        otherwise);
  }
  // UI thread: the window's web view, and its page (once).
  // `reloaded`: the view stands in for one whose web process ended; its page is told so.
  void make_view(WebWindow& w, bool reloaded = false);
  void load_page(WebWindow& w);
  // A call as invoke() runs it, though not one of the page's own: the watches' looks.
  void dispatch(Request request);
  void run_request(Request request);
  // UI thread: one event to one window's page, when that window may listen.
  void send_event(WebWindow& w, const std::string& event, const Json& payload);
  // Lets the pages save, then runs the before-exit steps off the UI thread, then `then` on it;
  // only the first request of the process leaves.
  void leave(std::function<void()> then);
  // UI thread: asks each window's page to save what it has not saved yet (window.__BRENX_FLUSH__)
  // and runs `then` on the loop once every page answered or kFlushWait passed.
  void flush_pages(std::function<void()> then);
  // UI thread: the web process behind `view` ended (`reason`: WebKit's termination reason). Each
  // window whose view it served loads its page again, unless the program is leaving.
  void web_process_ended(WebKitWebView* view, int reason);
  void reload_ended_pages(int reason);
  void reload_page(WebWindow& w);
  // UI thread: puts the sentence that the page waits until `until` in place of the window's ended
  // view; the view goes back into the window only as a new one, made by reload_page.
  void show_held(WebWindow& w, std::chrono::steady_clock::time_point until);
  // UI thread: takes the sentence and its timer away; the ended view stays for its caller.
  void drop_held(WebWindow& w);
  void log(const std::string& line) const;

  AppContext context_;
  const Dispatcher& dispatcher_;
  std::shared_ptr<MediaScope> scope_;
  std::unique_ptr<MediaServer> media_;
  std::unique_ptr<LoopbackBridge> bridge_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  struct Watch {
    GtkShell* shell;
    std::string label;
    std::unique_ptr<ReplyWatch> watch;
    unsigned source = 0;  // its timer in the loop, removed with the shell
  };
  std::vector<std::unique_ptr<Watch>> watches_;
  // The first view made (after a web process ended, the first made anew): every later one is
  // related to it and shares its web process.
  WebKitWebView* anchor_view_ = nullptr;
  std::function<void()> before_restart_;
  std::function<void()> on_leave_;
  std::vector<unsigned> signal_sources_;  // quit_on_signals' sources, removed with the shell
  std::vector<std::string> restart_args_;
  std::function<void(const std::string&)> log_;
  // The windows whose web process ended, until the loop's next turn loads their pages again, and
  // that turn's source (0 when none).
  std::vector<WebWindow*> ended_;
  unsigned reload_turn_ = 0;
  // The screen's answer, kept up to date on the UI thread, so the overlay controller's turns
  // read it without waiting on that thread.
  std::atomic<bool> composited_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> leaving_{false};
  std::thread::id ui_thread_;
};

template <class T>
T GtkShell::on_ui(std::function<T()> fn, T fallback) {
  if (on_ui_thread()) return fn();
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> out;
  };
  auto slot = std::make_shared<Slot>();
  post([slot, fn = std::move(fn)] {
    T value = fn();
    {
      std::lock_guard lock(slot->mu);
      slot->out = std::move(value);
    }
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, kUiWait, [&] { return slot->out.has_value(); })) return fallback;
  return std::move(*slot->out);
}

}  // namespace brenx::shell
