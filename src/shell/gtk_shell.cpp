#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <unistd.h>

#include "app/before_exit.hpp"
#include "app/paths.hpp"
#include "common/process.hpp"
#include "common/threads.hpp"
#include "platform/capture_exclusion.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/web_launch.hpp"
#include "shell/web_process_guard.hpp"

namespace brenx::shell {

namespace {

constexpr const char* kHandlerName = "brenx";

// GTK, WebKit and JavaScriptCore are touched on the UI thread alone; debug builds check it.
std::atomic<std::thread::id> g_ui_thread;
void assert_ui_thread() { assert(std::this_thread::get_id() == g_ui_thread.load()); }

// ASCII only, so the text is safe inside a script and a JS string whatever it holds. Ordered
// values (command replies) keep their key order.
template <class J>
std::string ascii_json_text(const J& v) {
  return v.dump(-1, ' ', true, J::error_handler_t::replace);
}
std::string json_text(const Json& v) { return ascii_json_text(v); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  std::optional<ServedAsset> asset;
  if (is_own_page(webkit_uri_scheme_request_get_uri(request)))
    asset = serve_asset(shell->context().assets, webkit_uri_scheme_request_get_path(request),
                        shell->media_server().origin());
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  const auto size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!asset->csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A reply channel of the web view, kept until the command answers. It is answered once however
// often the command's reply function runs (a command given up whose thread comes back later), and
// it is let go on the UI thread, where the engine allows it.
//
// The answer's text travels as the reply's message, which the engine carries as plain text, and
// not as a JavaScript value: such a value is made in a JavaScript context that the engine keeps for
// the messages of all pages, lets go once no message came for a while, and makes anew at the next.
// A value made for an answer that came later than that (a command held by a drive that stopped
// answering) left a broken string in the engine, which crashed the program when the engine next
// let a context go. The page reads the text from the reply either way (ui/bridge.js).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  bool answered = false;  // UI thread only
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() {
    // Always queued, never run here: the last owner may be any thread, and an idle source of the
    // default context runs on the UI thread alone.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(p));
          return G_SOURCE_REMOVE;
        },
        reply, nullptr);
  }
  void answer(const std::string& text) {
    assert_ui_thread();
    if (std::exchange(answered, true)) return;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

// A call without arguments that the page makes again and again (its poll) is answered "=" when
// its reply is, word for word, the last one given in full to that page: the page keeps that text
// and reads the short answer as it. An unchanged reply then costs neither process a copy of its
// text, nor the engine in each the strings it would allocate and collect again. The page says
// that it holds a reply ("held"), so a page that was loaded anew is always answered in full.
constexpr const char* kSameReply = "=";
using HeldReplies = std::unordered_map<std::string, std::string>;

struct HandlerData {
  GtkShell* shell;
  WebWindow* window;
  // Used on the UI thread only; shared with the answers still on their way.
  std::shared_ptr<HeldReplies> held = std::make_shared<HeldReplies>();
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  assert_ui_thread();
  auto* d = static_cast<HandlerData*>(data);
  auto pending = std::make_shared<PendingReply>(reply);
  // The command whose reply the page may keep (none until the call is read), and whether it holds one.
  auto kept = std::make_shared<std::pair<std::string, bool>>();
  auto answer = [shell = d->shell, pending, held = d->held, kept](Reply r) {
    // The reply keeps the key order the command gave it.
    OJson out = OJson::object();
    if (r)
      out["ok"] = std::move(*r);
    else
      out["err"] = r.error().message();
    std::string text = ascii_json_text(out);
    // Answers leave in the order they are posted, which is the order the page reads them in:
    // the last text given in full here is the one the page holds.
    shell->post([pending, text = std::move(text), held, kept] {
      auto& [cmd, page_holds] = *kept;
      if (!cmd.empty()) {
        std::string& last = (*held)[cmd];
        if (page_holds && last == text) {
          pending->answer(kSameReply);
          return;
        }
        last = text;
      }
      pending->answer(text);
    });
  };
  // Only the program's own pages may call the program.
  const char* uri = webkit_web_view_get_uri(d->window->view);
  if (!uri || !is_own_page(uri)) {
    answer(fail("Calls from this page are refused."));
    return TRUE;
  }
  char* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto parsed = parse_strict(raw ? raw : "");
  g_free(raw);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") ||
      !(*parsed)["cmd"].is_string()) {
    answer(fail("The call could not be read."));
    return TRUE;
  }
  Json args = parsed->value("args", Json::object());
  std::string cmd = (*parsed)["cmd"].get<std::string>();
  if (!args.is_object()) {
    answer(fail("invalid args for command `" + cmd + "`: expected a JSON object"));
    return TRUE;
  }
  if (args.empty()) {
    auto h = parsed->find("held");
    *kept = {cmd, h != parsed->end() && h->is_boolean() && h->get<bool>()};
  }
  d->shell->invoke(Request{std::move(cmd), std::move(args), d->window->label, answer});
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The windows show the program's own pages and nothing else.
    if (!uri || !is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The keys down on the X server now, by key code; none off X.
std::bitset<256> keys_down_now(GtkWidget* widget) {
  std::bitset<256> down;
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return down;
  char map[32] = {};
  XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), map);
  for (std::size_t code = 0; code < down.size(); ++code)
    if (map[code / 8] & (1 << (code % 8))) down.set(code);
  return down;
}

// The window takes no press of a key that is down now until that key is let go. On X a held key
// comes as press after press with no release between, so a key held as a window comes up (or
// goes) keeps pressing into what is there then. The releases pass; a release taken by another
// window is found out when the keyboard comes back, by asking the server again.
void ignore_keys_held_now(GtkWidget* window) {
  constexpr const char* kKey = "brenx-keys-held";
  auto* held = static_cast<std::bitset<256>*>(g_object_get_data(G_OBJECT(window), kKey));
  if (!held) {
    held = new std::bitset<256>;
    g_object_set_data_full(G_OBJECT(window), kKey, held, [](gpointer p) { delete static_cast<std::bitset<256>*>(p); });
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
                       const auto* keys = static_cast<std::bitset<256>*>(p);
                       return e->hardware_keycode < keys->size() && keys->test(e->hardware_keycode);
                     }),
                     held);
    g_signal_connect(window, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
                       auto* keys = static_cast<std::bitset<256>*>(p);
                       if (e->hardware_keycode < keys->size()) keys->reset(e->hardware_keycode);
                       return FALSE;
                     }),
                     held);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                       auto* keys = static_cast<std::bitset<256>*>(p);
                       if (keys->any()) *keys &= keys_down_now(w);
                       return FALSE;
                     }),
                     held);
  }
  *held |= keys_down_now(window);
}

// A question takes only presses that began while it was up: neither the repeats of the key that
// asked it (Return held on a Delete would answer OK) nor, once it is gone, the repeats of the key
// that answered it on the page behind (they would act on whatever has the focus there).
void take_only_fresh_keys(GtkWidget* question, GtkWidget* behind) {
  ignore_keys_held_now(question);
  if (!behind) return;
  g_signal_connect_object(question, "unmap", G_CALLBACK(+[](GtkWidget* window) {
                            if (!gtk_widget_in_destruction(window)) ignore_keys_held_now(window);
                          }),
                          behind, G_CONNECT_SWAPPED);
}

// A page's question (window.confirm), asked in a dialog of the program's own: the web view's own
// box is titled with the page's address ("JavaScript – brenx://app/index.html"). The dialog is
// modal to the page's window and answers the page when the user closes it; the page waits until
// then, as it would for any such box. A question closed without OK counts as Cancel. The pages
// ask nothing else of this kind; any other kind stays the web view's.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const auto* shell = static_cast<const GtkShell*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr,
      GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), shell->context().config.product_name.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer p) {
                     webkit_script_dialog_confirm_set_confirmed(static_cast<WebKitScriptDialog*>(p),
                                                                response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   dialog);
  // Also when the window goes first and takes the dialog with it: the page is answered either way.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* d = static_cast<WebKitScriptDialog*>(p);
                     webkit_script_dialog_close(d);
                     webkit_script_dialog_unref(d);
                   }),
                   webkit_script_dialog_ref(dialog));
  // The question is its view's: a view whose web process ended, or that its window replaced with
  // a new one, takes it along. Its page waits for no answer any more, and an OK there would do
  // nothing over the page loaded again.
  g_signal_connect_object(view, "web-process-terminated",
                          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer b) {
                            gtk_widget_destroy(GTK_WIDGET(b));
                          }),
                          box, GConnectFlags(0));
  g_signal_connect_object(view, "destroy", G_CALLBACK(gtk_widget_destroy), box, G_CONNECT_SWAPPED);
  take_only_fresh_keys(box, gtk_widget_is_toplevel(top) ? top : nullptr);
  gtk_widget_show(box);
  // The question takes the keyboard, as the box it stands in for did.
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

// GTK counts in logical pixels; the core counts in physical ones.
std::int32_t to_physical(int logical, int scale) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{logical} * scale, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

int to_logical(std::int64_t physical, int scale) {
  // Rounds toward minus infinity, so a position between two logical pixels never drifts right.
  std::int64_t s = std::max(scale, 1);
  std::int64_t q = physical / s;
  if (physical % s != 0 && physical < 0) --q;
  return static_cast<int>(std::clamp<std::int64_t>(q, std::numeric_limits<int>::min() / 2,
                                                   std::numeric_limits<int>::max() / 2));
}

WindowSize physical_size(int w, int h, int scale) {
  auto dim = [scale](int v) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{v} * scale, 0));
  };
  return {dim(w), dim(h)};
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!w->on_geometry) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (x == w->last_x && y == w->last_y && width == w->last_w && height == w->last_h) return FALSE;
  w->last_x = x, w->last_y = y, w->last_w = width, w->last_h = height;
  // A copy: the watcher may replace itself.
  auto fn = w->on_geometry;
  fn();
  return FALSE;
}

// Keeps a window at one size (logical pixels): the smallest and the largest size are the same.
void hold_size(GtkWindow* win, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(win, nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void on_map_change(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (w->send_visibility) w->send_visibility(gtk_widget_get_mapped(widget));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A page load comes after WebKit has started (or started again) the processes it needs.
  guard_web_processes();
  auto* w = static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED && w->send_visibility)
    w->send_visibility(gtk_widget_get_mapped(w->window));
}

// Whether this user may open a GPU's render node. Without one, WebKit's accelerated compositing
// runs on Mesa's software renderer: the web process maps the GL stack and composites every
// frame of the page through it.
bool gpu_render_node() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
      if (e.path().filename().string().starts_with("renderD") &&
          access(e.path().c_str(), R_OK | W_OK) == 0)
        return true;
    return false;
  }();
  return found;
}

// A page is loaded again at most this many times a minute after its web process ended: one whose
// process keeps ending right after its load waits for the minute to pass, instead of starting
// process after process.
constexpr std::size_t kReloadsPerMinute = 3;
constexpr std::chrono::minutes kReloadSpan{1};

const char* termination_text(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

// Runs `fn` once on the loop after `delay`; returns the timer's source.
guint run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)),
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// What a window says while its page waits to be loaded again at `until`: that the program still
// runs, and in how many seconds the page comes back.
void tell_held(GtkWidget* note, const std::string& product,
               std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now()).count();
  const std::string when = left <= 0   ? "in a moment"
                           : left == 1 ? "in 1 second"
                                       : "in " + std::to_string(left) + " seconds";
  const std::string text = "This window's page stopped " + std::to_string(kReloadsPerMinute) +
                           " times within a minute.\n" + product +
                           " is still running: the page comes back " + when + ".";
  gtk_label_set_text(GTK_LABEL(note), text.c_str());
}

GdkPixbuf* window_icon() {
  auto rgba = default_icon_rgba();
  GdkPixbuf* shared = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kDefaultIconSize, kDefaultIconSize,
                                               kDefaultIconSize * 4, nullptr, nullptr);
  GdkPixbuf* own = gdk_pixbuf_copy(shared);
  g_object_unref(shared);
  return own;
}

}  // namespace

std::string page_url(std::string_view page) {
  std::string p(page);
  if (p.empty() || p[0] != '/') p = "/" + p;
  return std::string(kPageScheme) + "://" + std::string(kPageHost) + p;
}

bool is_own_page(std::string_view uri) {
  std::string prefix = std::string(kPageScheme) + "://" + std::string(kPageHost);
  if (!uri.starts_with(prefix)) return false;
  // The host must end here: "brenx://app.evil/" or "brenx://app:1/" are other origins.
  return uri.size() == prefix.size() || uri[prefix.size()] == '/';
}

GtkShell::GtkShell(AppContext context, const Dispatcher& dispatcher)
    : context_(std::move(context)), dispatcher_(dispatcher),
      scope_(std::make_shared<MediaScope>(data_dir())),
      media_(std::make_unique<MediaServer>(scope_)), ui_thread_(std::this_thread::get_id()) {
  g_ui_thread = ui_thread_;
  // Before the first view: WebKit's processes must not outlive the program, and one that ends at
  // its start must not end the program.
  start_web_process_guard();
  keep_early_web_process_ends_survivable();
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // A blinking caret in a focused field makes the page repaint the whole window at every blink,
  // which without a GPU costs a fifth of a core while the window sits idle. Blinking switched
  // off is no better: the web view then takes the blink as lasting no time and asks for a frame
  // at the display's rate for as long as the field is focused (the sign-in form's, at the first
  // start). A blink that lasts weeks keeps the caret drawn and still at no cost.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time",
               2'000'000'000, nullptr);
  WebKitWebContext* web = webkit_web_context_get_default();
  // Before the first web process starts: the watch that keeps its page's thread from waiting on
  // WebKit's video sink for good (video_sink_watch.cpp).
  webkit_web_context_set_web_extensions_directory(web, BRENX_WEB_EXTENSIONS_DIR);
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "brenx");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "brenx");
  // A compositing manager may start or stop while the program runs.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    composited_ = gdk_screen_is_composited(screen);
    g_signal_connect(screen, "composited-changed",
                     G_CALLBACK(+[](GdkScreen* changed, gpointer data) {
                       static_cast<GtkShell*>(data)->composited_ =
                           gdk_screen_is_composited(changed);
                     }),
                     this);
  }
}

GtkShell::~GtkShell() {
  // The bridge's workers call into this shell: they end before any member they reach goes.
  bridge_.reset();
  // The views' web process ends with them: no page is loaded again.
  leaving_ = true;
  if (reload_turn_) g_source_remove(reload_turn_);
  // The loop may run on (tests make one shell after another): no look may reach a watch gone.
  for (auto& w : watches_)
    if (w->source) g_source_remove(w->source);
  for (guint source : signal_sources_) g_source_remove(source);
  if (GdkScreen* screen = gdk_screen_get_default())
    g_signal_handlers_disconnect_matched(screen, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  for (auto& [label, w] : windows_) {
    if (w->reload_source) g_source_remove(w->reload_source);
    if (w->held_note) {
      drop_held(*w);
      gtk_widget_destroy(GTK_WIDGET(w->view));
      g_object_unref(w->view);
    }
    if (w->window) gtk_widget_destroy(w->window);
  }
}

WebWindow& GtkShell::create_window(const WindowConfig& config) {
  auto w = std::make_unique<WebWindow>();
  w->label = config.label;
  w->config = config;
  WebWindow* raw = w.get();

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(raw->window);
  raw->resizable = config.resizable;
  gtk_window_set_title(win, config.title.c_str());
  if (config.width > 0 && config.height > 0)
    gtk_window_set_default_size(win, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  if (config.min_width > 0 || config.min_height > 0)
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // A window the user may not resize still takes the sizes the program sets: it is held by its
  // size hints, not by GTK's fixed-size mode, which would grow it to fit the page's content.
  gtk_window_set_resizable(win, TRUE);
  if (!config.resizable && config.width > 0 && config.height > 0)
    hold_size(win, config.width, config.height);
  gtk_window_set_decorated(win, config.decorations);
  if (config.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
  gtk_window_set_focus_on_map(win, config.focused);
  if (config.transparent) {
    // An RGBA visual lets a compositor show what lies below where the page paints nothing.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(raw->window)))
      gtk_widget_set_visual(raw->window, visual);
    gtk_widget_set_app_paintable(raw->window, TRUE);
  }
  // The window's own ground matches the page's, so nothing flashes grey before the page paints.
  char css[64];
  if (config.transparent)
    std::snprintf(css, sizeof css, "window { background-color: transparent; }");
  else
    std::snprintf(css, sizeof css, "window { background-color: #%06X; }",
                  config.background & 0xFFFFFF);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(raw->window),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);
  // Closing a window only hides it: the program lives on in the notification area.
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(raw->window, "configure-event", G_CALLBACK(on_configure), raw);
  // The page hears when its window is shown or hidden, so it can rest while no one sees it.
  g_signal_connect(raw->window, "map", G_CALLBACK(on_map_change), raw);
  g_signal_connect(raw->window, "unmap", G_CALLBACK(on_map_change), raw);
  raw->send_visibility = [this, raw](bool visible) {
    send_event(*raw, "window-visibility", Json{{"visible", visible}});
  };
  if (!config.lazy || config.visible) load_page(*raw);
  if (config.visible) gtk_widget_show(raw->window);

  auto [it, _] = windows_.insert_or_assign(config.label, std::move(w));
  return *it->second;
}

void GtkShell::make_view(WebWindow& w, bool reloaded) {
  assert_ui_thread();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(on_script_message), new HandlerData{this, &w},
                        +[](gpointer p, GClosure*) { delete static_cast<HandlerData*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  // The bridge script reads where media are served and which window it is in.
  Json env = {{"media", media_->base_url()}, {"window", w.config.label}};
  if (reloaded) env["reloaded"] = true;
  std::string source = "window.__BRENX_ENV__ = Object.freeze(" + json_text(env) + ");";
  std::string allow = page_url("/*");
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The settings are the view's from its creation: a view that joins the web process of the
  // first must not ask it for another drawing mode afterwards.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (!gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (const char* c = std::getenv("BRENX_WEB_CONSOLE"); c && std::string_view(c) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Every view after the first shares the first one's web process: one process for the program.
  w.view = WEBKIT_WEB_VIEW(
      anchor_view_ ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                  "settings", settings, "related-view", anchor_view_, nullptr)
                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                  "settings", settings, nullptr));
  if (!anchor_view_) anchor_view_ = w.view;
  g_object_unref(content);
  g_object_unref(settings);
  GdkRGBA ground{((w.config.background >> 16) & 0xFF) / 255.0, ((w.config.background >> 8) & 0xFF) / 255.0,
                 (w.config.background & 0xFF) / 255.0, w.config.transparent ? 0.0 : 1.0};
  webkit_web_view_set_background_color(w.view, &ground);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  // A page learns at its load too whether it is seen: a window made hidden never sends "unmap".
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  // A view whose web process ended keeps its last picture and takes no input until its page is
  // loaded again.
  g_signal_connect(w.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                  gpointer self) {
                     static_cast<GtkShell*>(self)->web_process_ended(view, reason);
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
}

void GtkShell::load_page(WebWindow& w) {
  // Until its first page the view has no page in the web process: a window that is never
  // shown costs next to nothing there.
  if (w.loaded) return;
  w.loaded = true;
  make_view(w);
  webkit_web_view_load_uri(w.view, page_url(w.config.page).c_str());
}

void GtkShell::web_process_ended(WebKitWebView* view, int reason) {
  // The program's own end takes its web process with it.
  if (leaving_) return;
  for (auto& [label, w] : windows_)
    if (w->view == view && !w->reload_source) ended_.push_back(w.get());
  // Every view that the process served hears of its end in this same turn of the loop: the next
  // turn loads their pages again and logs the end once.
  if (reload_turn_) return;
  reload_turn_ = run_after(std::chrono::milliseconds(0), [this, reason] {
    reload_turn_ = 0;
    reload_ended_pages(reason);
  });
}

void GtkShell::reload_ended_pages(int reason) {
  const auto ended = std::exchange(ended_, {});
  if (leaving_ || ended.empty()) return;
  // The first view's process was theirs: the first view made anew is the one the others join.
  if (std::ranges::find(ended, anchor_view_, &WebWindow::view) != ended.end()) anchor_view_ = nullptr;
  const auto now = std::chrono::steady_clock::now();
  std::string line = std::string("The web process of the windows ") + termination_text(reason) + ".";
  std::vector<std::string> reloaded;
  std::string held;
  // In the windows' order, not the order WebKit told them in, so the line reads the same each time.
  for (auto& [label, window] : windows_) {
    WebWindow* w = window.get();
    if (std::ranges::find(ended, w) == ended.end()) continue;
    std::erase_if(w->reloads, [&](auto at) { return now - at >= kReloadSpan; });
    if (w->reloads.size() < kReloadsPerMinute) {
      reload_page(*w);
      reloaded.push_back(w->label);
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(w->reloads.front() + kReloadSpan - now);
    held += " The page of " + w->label + " was loaded again " + std::to_string(kReloadsPerMinute) +
            " times within a minute: it is loaded again in " + std::to_string(wait.count()) + " s.";
    w->reload_source = run_after(wait, [this, w] {
      w->reload_source = 0;
      if (!leaving_) reload_page(*w);
    });
    show_held(*w, now + wait);
  }
  if (!reloaded.empty()) {
    line += reloaded.size() == 1 ? " Loading the page of " : " Loading the pages of ";
    for (std::size_t i = 0; i < reloaded.size(); ++i) line += (i ? ", " : "") + reloaded[i];
    line += " again.";
  }
  log(line + held);
}

void GtkShell::reload_page(WebWindow& w) {
  w.reloads.push_back(std::chrono::steady_clock::now());
  // A view loaded again after its process ended gets a web process of its own, one for each
  // window; a new view, related to the first, joins the first one's instead.
  const char* uri = webkit_web_view_get_uri(w.view);
  const std::string page = uri && is_own_page(uri) ? std::string(uri) : page_url(w.config.page);
  const bool held = w.held_note != nullptr;
  const bool focused =
      held ? w.held_focus : gtk_window_get_focus(GTK_WINDOW(w.window)) == GTK_WIDGET(w.view);
  drop_held(w);
  gtk_widget_destroy(GTK_WIDGET(w.view));
  // A held view was out of the window, kept by the hold's own reference.
  if (held) g_object_unref(w.view);
  make_view(w, true);
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  // The page starts empty; its first poll draws it again.
  webkit_web_view_load_uri(w.view, page.c_str());
}

void GtkShell::show_held(WebWindow& w, std::chrono::steady_clock::time_point until) {
  assert_ui_thread();
  GtkWidget* view = GTK_WIDGET(w.view);
  w.held_focus = gtk_window_get_focus(GTK_WINDOW(w.window)) == view;
  // No page can draw now: a label of the window's own says why it is empty. The window holds
  // one child, so the view steps out for it and is kept until the page is loaded again.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w.window), view);
  w.held_until = until;
  GtkWidget* note = gtk_label_new(nullptr);
  tell_held(note, context_.config.product_name, until);
  GtkLabel* label = GTK_LABEL(note);
  gtk_label_set_line_wrap(label, TRUE);
  gtk_label_set_justify(label, GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(label, 72);
  // A small window keeps its size: the sentence is cut short rather than grow it.
  gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
  gtk_label_set_lines(label, 6);
  gtk_widget_set_halign(note, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(note, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(note, 24);
  gtk_widget_set_margin_end(note, 24);
  // Light text on the window's own ground, whatever the desktop's theme.
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, "label { color: #E8EAED; font-size: 15px; }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(note), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  gtk_container_add(GTK_CONTAINER(w.window), note);
  gtk_widget_show(note);
  w.held_note = note;
  // Once a second, from the hold's start: the count reads whole seconds until the load.
  w.held_tick = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000,
      +[](gpointer p) -> gboolean {
        auto* self = static_cast<std::pair<GtkShell*, WebWindow*>*>(p);
        auto& [shell, held] = *self;
        // A program that is leaving loads no page again: its count would only run out.
        if (shell->leaving_) {
          held->held_tick = 0;
          return G_SOURCE_REMOVE;
        }
        tell_held(held->held_note, shell->context_.config.product_name, held->held_until);
        return G_SOURCE_CONTINUE;
      },
      new std::pair<GtkShell*, WebWindow*>(this, &w),
      +[](gpointer p) { delete static_cast<std::pair<GtkShell*, WebWindow*>*>(p); });
}

void GtkShell::drop_held(WebWindow& w) {
  if (w.held_tick) g_source_remove(w.held_tick);
  w.held_tick = 0;
  if (w.held_note) gtk_widget_destroy(w.held_note);
  w.held_note = nullptr;
}

void GtkShell::log(const std::string& line) const {
  if (log_)
    log_(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

WebWindow* GtkShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void> GtkShell::start_bridge(BridgeOptions options) {
  bridge_ = std::make_unique<LoopbackBridge>(std::move(options), context_.assets, scope_,
                                             [this](Request r) { invoke(std::move(r)); });
  auto started = bridge_->start();
  if (!started) bridge_.reset();
  return started;
}

void GtkShell::watch_replies(const std::string& label, std::vector<ReplyWatch::Watched> watched,
                             std::chrono::seconds every) {
  auto tell = [this, label](std::vector<std::string> changed) {
    Json payload = {{"commands", std::move(changed)}};
    if (bridge_) bridge_->emit(std::string(kStateChanged), payload, &label);
    with_window(label, [this, payload](WebWindow& w) {
      // A hidden page asks for everything when it is shown again.
      if (gtk_widget_get_mapped(w.window)) send_event(w, std::string(kStateChanged), payload);
    });
  };
  auto& entry = watches_.emplace_back(std::make_unique<Watch>(Watch{
      this, label,
      std::make_unique<ReplyWatch>(label, std::move(watched),
                                   [this](Request r) { dispatch(std::move(r)); }, std::move(tell))}));
  // Seconds timers share their wakes with the loop's other ones.
  entry->source = g_timeout_add_seconds(
      static_cast<guint>(std::max<std::int64_t>(every.count(), 1)),
      +[](gpointer p) -> gboolean {
        auto* e = static_cast<Watch*>(p);
        WebWindow* w = e->shell->window(e->label);
        bool seen = w && w->loaded && gtk_widget_get_mapped(w->window);
        if (seen || (e->shell->bridge_ && e->shell->bridge_->listening(e->label))) e->watch->look();
        return G_SOURCE_CONTINUE;
      },
      entry.get());
}

void GtkShell::post(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  // Always queued from other threads: before the loop runs, invoking would run `fn` on the
  // calling thread, and GTK may only be touched on the UI thread.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::invoke(Request request) {
  post([this, request = std::move(request)]() mutable {
    // On the UI thread, where the watches live: the page's own calls tell them what it holds.
    for (auto& w : watches_) w->watch->observe(request);
    run_request(std::move(request));
  });
}

void GtkShell::dispatch(Request request) {
  post([this, request = std::move(request)]() mutable { run_request(std::move(request)); });
}

void GtkShell::run_request(Request request) {
  ReplyFn reply = request.reply;
  std::string command = request.command;
  if (!dispatcher_.invoke(std::move(request))) reply(fail(unknown_command_message(command)));
}

int GtkShell::run() {
  gtk_main();
  return exit_code_.load();
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  if (bridge_) bridge_->emit(event, payload);
  post([this, event, payload] {
    for (auto& [label, w] : windows_) send_event(*w, event, payload);
  });
}

void GtkShell::send_event(WebWindow& w, const std::string& event, const Json& payload) {
  assert_ui_thread();
  // Windows without the event grant hear nothing, and a page made later asks for what it needs.
  if (!w.loaded || !granted(w.label, kOpListen)) return;
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_own_page(uri)) return;
  std::string js = "window.__BRENX_EVENT__ && window.__BRENX_EVENT__(" + json_text(event) + ", " +
                   json_text(payload) + ");";
  webkit_web_view_evaluate_javascript(w.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void GtkShell::prepare_window(const std::string& label) {
  with_window(label, [this](WebWindow& w) {
    if (!w.loaded) {
      load_page(w);
      return;
    }
    // A hidden window's page rests: loaded again, it runs its start-up and measures itself. A
    // page that waits for the minute to pass is loaded again when it has passed.
    if (!gtk_widget_get_mapped(w.window) && !w.reload_source) webkit_web_view_reload(w.view);
  });
}

void GtkShell::show_window(const std::string& label) {
  with_window(label, [this](WebWindow& w) {
    load_page(w);
    gtk_widget_show(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
  });
}

void GtkShell::hide_window(const std::string& label) {
  with_window(label, [](WebWindow& w) { gtk_widget_hide(w.window); });
}

Result<void> GtkShell::set_autostart(bool on) { return set_autostart_entry(on, program_path()); }

bool GtkShell::autostart_enabled() { return autostart_entry_enabled(); }

namespace {

// Hands a URI to the desktop's default program for it; the error carries GIO's reason.
Result<void> launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "no program opens it";
    g_clear_error(&err);
    return fail(msg);
  }
  return {};
}

// The file:// URI of a local path (made absolute, each byte escaped as URIs need).
std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

// Asks the desktop's file manager service to show the file selected in its folder.
Result<void> show_items(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string msg = err ? err->message : "no session bus";
    g_clear_error(&err);
    return fail(msg);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    std::string msg = err ? err->message : "no answer";
    g_clear_error(&err);
    return fail(msg);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void> GtkShell::open_url(const std::string& url) {
  if (auto r = launch_uri(url); !r) return fail("Could not open " + url + ": " + r.error().message());
  return {};
}

Result<void> GtkShell::open_path(const std::string& path) {
  // GIO takes URIs only: a bare path is refused as an unsupported operation.
  if (auto r = launch_uri(file_uri(path)); !r)
    return fail("Could not open " + path + ": " + r.error().message());
  return {};
}

Result<void> GtkShell::reveal(const std::string& path) {
  auto shown = show_items(file_uri(path));
  if (shown) return {};
  std::string folder = std::filesystem::path(path).parent_path().string();
  auto opened = open_path(folder.empty() ? std::string(".") : folder);
  if (opened) return {};
  return fail("Could not show " + path + " in the file manager (" + shown.error().message() +
              ") nor open its folder (" + opened.error().message() + ").");
}

void GtkShell::leave(std::function<void()> then) {
  if (leaving_.exchange(true)) return;
  if (on_leave_) on_leave_();
  // The pages save what they hold first: a change made a moment before the end would otherwise
  // wait for a timer that never fires. Then the steps, which may wait for a recording to finish;
  // the windows keep drawing meanwhile.
  post([this, then = std::move(then)]() mutable {
    flush_pages([this, then = std::move(then)]() mutable {
      auto steps = [this, then = std::move(then)] {
        (void)before_exit().run();
        post(then);
      };
      // No thread could be made: the steps run here, bounded by their own limit, rather than
      // the program ending without them.
      if (!start_detached("leaving", steps)) steps();
    });
  });
}

void GtkShell::flush_pages(std::function<void()> then) {
  assert_ui_thread();
  // Shared by the pages' answers and the timer; whichever comes last finds it settled.
  struct Flush {
    std::size_t waiting = 0;
    guint timer = 0;
    std::function<void()> then;
    void settle() {
      if (!then) return;
      if (timer) g_source_remove(std::exchange(timer, 0));
      std::exchange(then, nullptr)();
    }
  };
  auto flush = std::make_shared<Flush>();
  flush->then = std::move(then);
  for (auto& [label, w] : windows_) {
    if (!w->loaded || w->held_note || !w->view) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_own_page(uri)) continue;
    ++flush->waiting;
    // The page's promise settles once its saves were answered, that is, once the program has
    // written what they carried. Its value is not read: a plain true, made at once and let go.
    webkit_web_view_call_async_javascript_function(
        w->view, "return window.__BRENX_FLUSH__ ? window.__BRENX_FLUSH__() : true;", -1, nullptr,
        nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<Flush>> held(static_cast<std::shared_ptr<Flush>*>(p));
          GError* err = nullptr;
          if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(view), res, &err))
            g_object_unref(v);
          g_clear_error(&err);
          auto& f = **held;
          if (f.waiting > 0 && --f.waiting == 0) f.settle();
        },
        new std::shared_ptr<Flush>(flush));
  }
  if (flush->waiting == 0) {
    flush->settle();
    return;
  }
  // A page that does not answer (its thread stuck in a script, its process stopped) does not hold
  // the end.
  flush->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kFlushWait.count()),
      +[](gpointer p) -> gboolean {
        auto& f = **static_cast<std::shared_ptr<Flush>*>(p);
        f.timer = 0;
        f.settle();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Flush>(flush),
      +[](gpointer p) { delete static_cast<std::shared_ptr<Flush>*>(p); });
}

void GtkShell::quit_on_signals() {
  // The handlers run in the event loop, never inside the signal: leaving takes locks and starts
  // a thread. SIGHUP is the end of the session the program was started in.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      static_cast<GtkShell*>(self)->exit(0);
      return G_SOURCE_CONTINUE;
    }, this));
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  leave([] { gtk_main_quit(); });
}

void GtkShell::restart() {
  leave([this] {
    if (before_restart_) before_restart_();
    Command cmd;
    cmd.program = program_path().string();
    for (std::size_t i = 1; i < restart_args_.size(); ++i) cmd.args.push_back(restart_args_[i]);
    (void)spawn_detached(cmd);
    exit_code_ = 0;
    gtk_main_quit();
  });
}

Result<void> GtkShell::add_window(const WindowConfig& config) {
  return on_ui<Result<void>>(
      [this, config]() -> Result<void> {
        if (window(config.label))
          return fail("A window labelled " + config.label + " already exists.");
        create_window(config);
        return {};
      },
      fail("The window could not be made: the desktop shell did not answer."));
}

bool GtkShell::has_window(const std::string& label) {
  return on_ui<bool>([this, label] { return window(label) != nullptr; }, false);
}

void GtkShell::show_window_inactive(const std::string& label) {
  with_window(label, [this](WebWindow& w) {
    load_page(w);
    GtkWindow* win = GTK_WINDOW(w.window);
    bool focus = gtk_window_get_focus_on_map(win);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_widget_show(w.window);
    gtk_window_set_focus_on_map(win, focus);
  });
}

void GtkShell::unminimize_window(const std::string& label) {
  with_window(label, [](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::optional<WindowPoint> GtkShell::outer_position(const std::string& label) {
  return ask_window<std::optional<WindowPoint>>(
      label,
      [](WebWindow& w) -> std::optional<WindowPoint> {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        int s = gtk_widget_get_scale_factor(w.window);
        return WindowPoint{to_physical(x, s), to_physical(y, s)};
      },
      std::nullopt);
}

std::optional<WindowSize> GtkShell::outer_size(const std::string& label) {
  return ask_window<std::optional<WindowSize>>(
      label,
      [](WebWindow& w) -> std::optional<WindowSize> {
        int s = gtk_widget_get_scale_factor(w.window);
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk && gtk_widget_get_mapped(w.window)) {
          GdkRectangle frame{};
          gdk_window_get_frame_extents(gdk, &frame);
          return physical_size(frame.width, frame.height, s);
        }
        // Not on screen: no frame yet, the size is the one it will be shown with.
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return physical_size(width, height, s);
      },
      std::nullopt);
}

std::optional<WindowSize> GtkShell::inner_size(const std::string& label) {
  return ask_window<std::optional<WindowSize>>(
      label,
      [](WebWindow& w) -> std::optional<WindowSize> {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return physical_size(width, height, gtk_widget_get_scale_factor(w.window));
      },
      std::nullopt);
}

std::optional<double> GtkShell::scale_factor(const std::string& label) {
  return ask_window<std::optional<double>>(
      label,
      [](WebWindow& w) -> std::optional<double> {
        return static_cast<double>(gtk_widget_get_scale_factor(w.window));
      },
      std::nullopt);
}

Result<void> GtkShell::set_outer_position(const std::string& label, WindowPoint at) {
  return ask_window<Result<void>>(
      label,
      [at](WebWindow& w) -> Result<void> {
        int s = gtk_widget_get_scale_factor(w.window);
        gtk_window_move(GTK_WINDOW(w.window), to_logical(at.x, s), to_logical(at.y, s));
        return {};
      },
      fail("The window " + label + " could not be moved."));
}

Result<void> GtkShell::set_inner_size(const std::string& label, WindowSize size) {
  return ask_window<Result<void>>(
      label,
      [size](WebWindow& w) -> Result<void> {
        int s = gtk_widget_get_scale_factor(w.window);
        int width = std::max(to_logical(size.width, s), 1);
        int height = std::max(to_logical(size.height, s), 1);
        if (!w.resizable) hold_size(GTK_WINDOW(w.window), width, height);
        gtk_window_resize(GTK_WINDOW(w.window), width, height);
        return {};
      },
      fail("The window " + label + " could not be sized."));
}

void GtkShell::set_topmost(const std::string& label) {
  with_window(label, [](WebWindow& w) {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_raise(gdk);
  });
}

void GtkShell::set_click_through(const std::string& label, bool on) {
  with_window(label, [on](WebWindow& w) {
    // An empty input shape sends every click to the window below.
    cairo_region_t* none = on ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region(w.window, none);
    if (none) cairo_region_destroy(none);
  });
}

Result<void> GtkShell::exclude_from_capture(const std::string& label) {
  return ask_window<Result<void>>(
      label,
      [](WebWindow& w) -> Result<void> {
        gtk_widget_realize(w.window);
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk))
          return fail("Only X11 windows can be kept out of the capture.");
        brenx::exclude_from_capture(static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk)));
        return {};
      },
      fail("The window " + label + " could not be kept out of the capture."));
}

void GtkShell::watch_geometry(const std::string& label, std::function<void()> fn) {
  with_window(label, [fn = std::move(fn)](WebWindow& w) {
    // Only later changes count: the geometry the window has or asked for now is the start.
    gtk_window_get_position(GTK_WINDOW(w.window), &w.last_x, &w.last_y);
    gtk_window_get_size(GTK_WINDOW(w.window), &w.last_w, &w.last_h);
    w.on_geometry = fn;
  });
}

namespace {

Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle geo{};
  gdk_monitor_get_geometry(m, &geo);
  int s = gdk_monitor_get_scale_factor(m);
  WindowSize size = physical_size(geo.width, geo.height, s);
  return Monitor{to_physical(geo.x, s), to_physical(geo.y, s), size.width, size.height,
                 static_cast<double>(s)};
}

}  // namespace

std::optional<std::vector<Monitor>> GtkShell::monitors() {
  return on_ui<std::optional<std::vector<Monitor>>>(
      []() -> std::optional<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        std::vector<Monitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
          if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
        return out;
      },
      std::nullopt);
}

std::optional<Monitor> GtkShell::primary_monitor() {
  return on_ui<std::optional<Monitor>>(
      []() -> std::optional<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!m) return std::nullopt;
        return monitor_info(m);
      },
      std::nullopt);
}

}  // namespace brenx::shell
