/*
 * Builds the program's fixed settings and answers what a window may do and what a page may load.
 * app_config() assembles the record and takes its update settings from updater_config();
 * generate_context() joins that record to the embedded pages, and make_context_on_thread() runs
 * this on a separate thread and hands the result back. content_security_policy() and granted()
 * work without the record: they compute each answer from their arguments, the lists here and
 * config().
 */
#include "shell/app_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>

#include "app/update.hpp"
#include "common/config.hpp"

namespace brenx::shell {

namespace {

constexpr std::array<std::string_view, 6> kWindows = {
    "main", "overlay", "overlay-lobby", "overlay-agents", "overlay-focus", "lobby-popout"};

// The default set of shell operations, by group, and what the main window gets beside it.
constexpr std::array<std::string_view, 12> kDefaultOps = {
    "app:default",   "event:listen",  "event:unlisten",    "event:emit",
    "event:emit-to", "image:default", "menu:default",      "path:default",
    "resources:close", "tray:default", "webview:default", "window:default"};
// Granted to the main window on top of kDefaultOps; granted() compares whole names, so an entry
// must match the operation's spelling exactly.
constexpr std::array<std::string_view, 10> kMainOps = {
    "window:show",          "window:hide",        "window:set-focus",
    "opener:open-url",      "opener:open-path",   "updater:check",
    "updater:download",     "updater:install",    "updater:download-and-install",
    "deep-link:get-current"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A 16 x 16 monogram: the accent "B" on the dark ground, corners clear.
constexpr std::array<std::string_view, 16> kIconRows = {
    ".dddddddddddddd.", "dddddddddddddddd", "dddrrrrrrrrddddd", "dddrrrrrrrrrdddd",
    "dddrrddddrrrdddd", "dddrrddddrrrdddd", "dddrrrrrrrrddddd", "dddrrrrrrrrrdddd",
    "dddrrddddrrrrddd", "dddrrdddddrrrddd", "dddrrdddddrrrddd", "dddrrrrrrrrrrddd",
    "dddrrrrrrrrrdddd", "dddddddddddddddd", "dddddddddddddddd", ".dddddddddddddd."};

// Turns the letter rows into RGBA bytes. The array starts as zeros, so a '.' cell, which neither
// branch writes, stays fully transparent.
constexpr std::array<unsigned char, 16 * 16 * 4> make_icon() {
  std::array<unsigned char, 16 * 16 * 4> px{};
  for (std::size_t y = 0; y < 16; ++y)
    for (std::size_t x = 0; x < 16; ++x) {
      // Four bytes per pixel, row by row: x = 2, y = 1 gives (16 + 2) * 4 = 72.
      std::size_t i = (y * 16 + x) * 4;
      char c = kIconRows[y][x];
      if (c == 'd') {
        px[i] = 0x0E, px[i + 1] = 0x10, px[i + 2] = 0x13, px[i + 3] = 0xFF;
      } else if (c == 'r') {
        px[i] = 0xFF, px[i + 1] = 0x46, px[i + 2] = 0x55, px[i + 3] = 0xFF;
      }
    }
  return px;
}

// Being constexpr, the icon is computed at compile time and has static storage, so the span from
// default_icon_rgba() stays valid for the whole run.
constexpr auto kIcon = make_icon();

}  // namespace

AppConfig app_config() {
  AppConfig c;
  c.main_window = WindowConfig{.label = "main",
                               .page = "/index.html",
                               .title = "Brenx Kelvane",
                               .width = 1240,
                               .height = 820,
                               .min_width = 1000,
                               .min_height = 640};
  c.deep_link_schemes = {"brenx-kelvane"};
  c.updater = updater_config();
  return c;
}

UpdaterConfig updater_config() {
  UpdaterConfig u;
  u.endpoint = update_feed_endpoint();
  u.pubkey = config().update_public_key;
  return u;
}

AppContext generate_context() { return AppContext{app_config(), AssetTable(embedded_ui())}; }

// The thread writes into `job` on this function's stack, so once it has started, no path may
// return before the join.
Result<AppContext> make_context_on_thread() {
  struct Job {
    std::optional<AppContext> out;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        // An exception must not cross the thread: it becomes the empty result below.
        try {
          static_cast<Job*>(p)->out = generate_context();
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // Still empty after the join means generate_context() threw; the exception's own text is lost
  // and the caller gets this sentence.
  if (!job.out) return fail("the generated application context failed during creation");
  return std::move(*job.out);
}

std::string content_security_policy(std::string_view media_origin,
                                    std::span<const std::string> script_hashes,
                                    std::string_view style_nonce) {
  const Config& cfg = config();
  // Carries its own leading space, so an empty origin adds nothing and leaves no double space in
  // the directives below.
  std::string media = media_origin.empty() ? std::string() : " " + std::string(media_origin);
  std::string csp = "default-src 'self'";
  csp += "; img-src 'self' data:" + media + " " + cfg.image_host + " " + cfg.site_url + " " +
         cfg.blob_host + " " + cfg.media_host;
  csp += "; media-src 'self'" + media + " blob: " + cfg.blob_host + " " + cfg.media_host + " " +
         cfg.object_store_host;
  csp += "; style-src 'self' 'unsafe-inline'";
  // The nonce arrives bare and gets its quotes and prefix here, while the script hashes below must
  // already be in the quoted 'sha256-...' form.
  if (!style_nonce.empty()) csp += " 'nonce-" + std::string(style_nonce) + "'";
  csp += "; script-src 'self'";
  for (const auto& h : script_hashes) csp += " " + h;
  return csp;
}

bool granted(std::string_view window, std::string_view operation) {
  // The main window has the union of both lists, the windows below only the default one:
  // "window:show" is granted to "main" and refused to "overlay". A label named in neither test is
  // refused everything.
  if (window == "main") return contains(kDefaultOps, operation) || contains(kMainOps, operation);
  if (window == "lobby-popout" || window == "overlay" || window == "overlay-agents" ||
      window == "overlay-lobby")
    return contains(kDefaultOps, operation);
  return false;
}

std::span<const std::string_view> known_windows() { return kWindows; }

std::span<const unsigned char> default_icon_rgba() { return kIcon; }

}  // namespace brenx::shell
