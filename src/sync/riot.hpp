#pragma once
// The Riot Client's local API: the lockfile that announces its port and password, the one GET
// through which every local call goes, and the player's presence as its chat service reports it.
// The error value of Riot's remote calls lives here too, since several callers test for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// The port and password of the Riot Client's local API, read from its lockfile at each watcher
// turn. The password is a secret: it goes into the Authorization header and nowhere else.
struct LocalClient {
  std::string password;
  std::uint16_t port = 0;
};

// "Riot Games/Riot Client/Config/lockfile" under the local application-data folder.
std::filesystem::path lockfile_path();

// The lockfile's text (already known to be UTF-8) to a client: trimmed, split at every colon,
// at least five fields, the third a decimal port (optional "+", digits only, 0 to 65535) and the
// fourth the password. Anything else gives none.
std::optional<LocalClient> parse_lockfile(std::string_view text);

// The lockfile at `path` (default: lockfile_path()); none when it is missing, unreadable, larger
// than 4 KiB (read no further), not UTF-8 or unusable. The caller treats none as "the Riot Client is not running".
std::optional<LocalClient> read_lockfile(const std::filesystem::path& path = lockfile_path());

// The player's state: from the local chat service (product "valorant") or from the League of
// Legends live-client port (product "league", phase "ingame").
struct Presence {
  std::string product;                  // "valorant" or "league"
  std::string phase;                    // "menus", "queue", "pregame" or "ingame"
  std::optional<std::string> map;       // the match map path (League: the map's name)
  std::optional<std::string> queue_id;  // "competitive", ... (League: the game mode)
  std::optional<std::int32_t> rounds;   // rounds played so far in the party owner's match
  bool operator==(const Presence&) const = default;
};

// The outcome of a presence lookup whose local call succeeded.
struct PresenceLookup {
  enum class Kind : std::uint8_t {
    NotListed,     // no presences list, or no "valorant" entry of the player
    Unrecognised,  // the player's entry is there but its private part cannot be read
    Found,
  };
  Kind kind = Kind::NotListed;
  std::optional<Presence> presence;  // set exactly when kind is Found
};

// One GET on the Riot Client's local API ("https://127.0.0.1:{port}{path}") with the lockfile's
// password. This call alone accepts the client's self-signed certificate, and only on 127.0.0.1.
// Failures: the HTTPS client's own transport errors (they keep the address, so the watcher can
// tell a client that went away), "Riot Client {status} {reason} for {path}" for a refused status,
// "{address}: the reply is not JSON (...)" and "{address}: the reply is refused (...)".
Result<Json> local_get(const LocalClient& client, std::string_view path);

// Reads "/chat/v4/presences" and picks the player's entry; only the local call can fail.
Result<PresenceLookup> fetch_presences(const LocalClient& client, std::string_view puuid);

// The decoded private JSON of one presence to a Presence; none without a session loop state.
std::optional<Presence> read_presence(const Json& p);

// Picks the player's "valorant" entry from a "/chat/v4/presences" reply and reads it. Content
// problems end as NotListed or Unrecognised, never as an error.
PresenceLookup pick_presence(const Json& reply, std::string_view puuid);

// A refused call of Riot's remote services: the HTTP status and a message ("Riot 429"). It is an
// Error of ErrorKind::Riot, so callers test `is_riot()` and read `status()`.
Error riot_error(std::uint16_t status, std::string message);

// The status of a refused Riot call, or none when `e` is another kind of failure.
std::optional<std::uint16_t> riot_status(const Error& e);

// A reply body as JSON, read as every answer from outside is read (read_json_text). A body that
// is not JSON fails with "{address}: the reply is not JSON ({reason})", and one nested more than
// max_json_depth() levels with "{address}: the reply is refused ({nested_too_deep_text()})", the
// address without its query.
Result<Json> parse_json_reply(std::string_view url, std::string_view body);

}  // namespace brenx
