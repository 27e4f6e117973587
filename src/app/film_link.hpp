#pragma once
// Film links: `brenx-kelvane://film?key=...&life=...` opens one Film entry in the main window.
// The parser keeps the newest link in a process-wide slot until the web UI takes it, so a link
// that arrives before the page listens is still delivered, and each link exactly once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx {

struct FilmLink {
  std::string key;
  std::optional<std::int64_t> life;
  bool operator==(const FilmLink&) const = default;
};

// 1 to 80 characters, each A-Z, a-z, 0-9, "-" or "_".
bool valid_film_key(std::string_view key);

// Tries the texts in order; the first Film link with a valid key replaces the pending link and
// the result is true. Nothing is stored when none of them is one.
bool parse_film_link(const std::vector<std::string>& links);

// Empties the pending slot and returns what it held.
std::optional<FilmLink> take_pending_film_link();

// The Film link in one text, without touching the slot: white space trimmed, the text begins
// with "brenx-kelvane://film" and holds a query after "?" whose "&"-separated pieces
// "name=value" are taken as they stand (no percent decoding). A later valid "key" replaces an
// earlier one, an invalid one is ignored; "life" is a decimal number with an optional "+",
// within 64 bits, else no life, and a later "life" replaces an earlier one. None without a
// valid key.
std::optional<FilmLink> film_link_of(std::string_view text);

// Tells the pages that a Film link waits (event "film-link", payload null); the link itself is
// handed out by `film_take_link`, so a page that starts listening late still gets it.
void emit_film_link(ShellApi& shell);

// film_take_link, focus_open_film, film_settings and focus_settings.
void register_film_link_commands(Dispatcher& d, const App& app);

}  // namespace brenx
