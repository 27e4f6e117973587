/*
 * Reads Film links, keeps one pending link in a slot under a mutex, and lets the page collect it.
 * parse_film_link fills the slot, emit_film_link sends an event without data, and film_take_link
 * empties the slot, so the slot has to be filled before the event goes out. focus_open_film builds
 * a link text itself and sends it down the same path.
 */
#include "app/film_link.hpp"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "app/overlay.hpp"
#include "app/state.hpp"
#include "app/wrappers.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

std::mutex g_link_mutex;
std::optional<FilmLink> g_pending_link;

// A life number: decimal digits with an optional leading "+", not negative, within 64 bits.
std::optional<std::int64_t> life_of(std::string_view v) {
  auto n = plain_u64(v);
  // 9223372036854775808 fits the unsigned type but not the signed one; without this test the cast
  // would turn it negative.
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

}  // namespace

bool valid_film_key(std::string_view key) {
  if (key.empty() || key.size() > 80) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<FilmLink> film_link_of(std::string_view text) {
  constexpr std::string_view prefix = "brenx-kelvane://film";
  text = trim_space(text);
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  // Whatever stands between the prefix and the "?" is skipped, so "film/?key=a" reads like
  // "film?key=a".
  auto q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // Values are taken as they stand: links name keys and numbers, which need no escapes, and a
  // key that arrives escaped is not a key.
  std::string_view query = text.substr(q + 1);
  std::optional<std::string> key;
  std::optional<std::int64_t> life;
  while (true) {
    auto amp = query.find('&');
    // For the last piece amp is npos, and substr then takes the rest of the text.
    std::string_view piece = query.substr(0, amp);
    // The first "=" splits the piece: "key=a=b" has the value "a=b", which is refused as a key.
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "key" && valid_film_key(value)) key = std::string(value);
      // An unreadable life clears an earlier one: "life=5&life=x" ends with no life, while a bad
      // key leaves the earlier key standing.
      if (name == "life") life = life_of(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!key) return std::nullopt;
  return FilmLink{std::move(*key), life};
}

bool parse_film_link(const std::vector<std::string>& links) {
  for (const auto& text : links) {
    if (auto link = film_link_of(text)) {
      // Parsing is done before the lock is taken; the mutex covers the slot alone.
      std::lock_guard lock(g_link_mutex);
      g_pending_link = std::move(*link);
      return true;
    }
  }
  return false;
}

std::optional<FilmLink> take_pending_film_link() {
  std::lock_guard lock(g_link_mutex);
  auto out = std::move(g_pending_link);
  // Moving out of an optional leaves it engaged, so without the reset the next take would return a
  // link with a hollow key.
  g_pending_link.reset();
  return out;
}

void emit_film_link(ShellApi& shell) { shell.emit("film-link", Json(nullptr)); }

void register_film_link_commands(Dispatcher& d, const App& app) {
  auto shell = app.shell;

  add_sync(d, "film_take_link", []() -> OJson {
    auto link = take_pending_film_link();
    // Null means that no link waits, for instance because another page took it first.
    if (!link) return OJson(nullptr);
    OJson out = OJson::object();
    out["key"] = link->key;
    out["life"] = link->life ? OJson(*link->life) : OJson(nullptr);
    return out;
  });

  add_sync(d, "focus_open_film", {"key", "life"},
           [shell](const std::string& key, std::optional<std::int64_t> life) -> Result<void> {
             constexpr std::string_view kNotHere = "That is not a match on this PC.";
             if (!valid_film_key(key)) return fail(std::string(kNotHere));
             // The key passed valid_film_key, so it needs no escaping here. A negative life is
             // left out: -1 opens the match without naming a life.
             std::string link = life && *life >= 0
                                    ? fmt::format("brenx-kelvane://film?key={}&life={}", key, *life)
                                    : fmt::format("brenx-kelvane://film?key={}", key);
             if (!parse_film_link({link})) return fail(std::string(kNotHere));
             shell->unminimize_window("main");
             shell->show_window("main");
             // Sent once the slot is filled, so a page that answers at once finds the link.
             emit_film_link(*shell);
             return {};
           });

  add_sync(d, "film_settings", []() -> OJson {
    State s = load_state();
    OJson out = OJson::object();
    out["analysis"] = s.aimAnalysis == true;
    out["keepRaw"] = s.aimKeepRaw == true;
    return out;
  });

  add_sync(d, "focus_settings", []() -> OJson {
    OJson out = OJson::object();
    out["on"] = focus_overlay_switch().load();
    out["film"] = load_state().aimAnalysis == true;
    return out;
  });
}

}  // namespace brenx
