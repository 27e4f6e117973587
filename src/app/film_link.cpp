#include "app/film_link.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "app/overlay.hpp"
#include "app/state.hpp"
#include "app/wrappers.hpp"

namespace brenx {

namespace {

std::mutex g_link_mutex;
std::optional<FilmLink> g_pending_link;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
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

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto raw_name = form_decode(pair.substr(0, eq));
    if (!raw_name || *raw_name != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<FilmLink> film_link_of(std::string_view text) {
  constexpr std::string_view prefix = "brenx-kelvane://film";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = text.substr(q + 1);
  // A fragment is not part of the query.
  query = query.substr(0, query.find('#'));
  auto key = query_value(query, "key");
  if (!key || !valid_film_key(*key)) return std::nullopt;
  FilmLink link{*key, std::nullopt};
  if (auto life = query_value(query, "life")) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(life->data(), life->data() + life->size(), n);
    if (ec == std::errc() && end == life->data() + life->size()) link.life = n;
  }
  return link;
}

bool parse_film_link(const std::vector<std::string>& links) {
  for (const auto& text : links) {
    if (auto link = film_link_of(text)) {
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
  g_pending_link.reset();
  return out;
}

void emit_film_link(ShellApi& shell) { shell.emit("film-link", Json(nullptr)); }

void register_film_link_commands(Dispatcher& d, const App& app) {
  auto shell = app.shell;

  add_sync(d, "film_take_link", []() -> OJson {
    auto link = take_pending_film_link();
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
             std::string link = life && *life >= 0
                                    ? fmt::format("brenx-kelvane://film?key={}&life={}", key, *life)
                                    : fmt::format("brenx-kelvane://film?key={}", key);
             if (!parse_film_link({link})) return fail(std::string(kNotHere));
             shell->unminimize_window("main");
             shell->show_window("main");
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
