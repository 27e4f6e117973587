#pragma once
// Riot's remote game services: the credentials and headers every call carries, the hosts (from
// the configuration, filled in with the player's shard and region), the addresses of the
// endpoints the program calls, and the pure reading of their replies.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "sync/riot.hpp"

namespace brenx {

// The tokens every remote call carries, read by the session step from the local API's
// "/entitlements/v1/token".
struct RiotAuth {
  std::string access_token;        // the reply's `accessToken`
  std::string entitlements_token;  // the reply's `token`
};

// Authorization, X-Riot-Entitlements-JWT, X-Riot-ClientPlatform, X-Riot-ClientVersion and
// Accept, in this order. A value that holds a control character is left out with its header.
http::Headers riot_headers(const RiotAuth& auth, std::string_view client_version);

// Keeps, in order, the ids fit for a request path; every other one is left out and reported
// through `log` (the caller's log line), so that no outside text can change a path.
using LogFn = std::function<void(const std::string&)>;
std::vector<std::string> keep_match_ids(std::span<const std::string> ids, const LogFn& log);

// Addresses of the remote endpoints. The shard and region must be host-name labels (lower-case
// letters, digits, hyphens), puuids are written as escaped path segments and match ids must
// pass is_match_id; otherwise the address is refused with an error, and nothing is sent.
Result<std::string> match_history_url(std::string_view shard, std::string_view puuid,
                                      int start_index, int end_index);
Result<std::string> match_details_url(std::string_view shard, std::string_view match_id);
Result<std::string> player_mmr_url(std::string_view shard, std::string_view puuid);
Result<std::string> competitive_updates_url(std::string_view shard, std::string_view puuid,
                                            int start_index, int end_index);
Result<std::string> name_service_url(std::string_view shard);
// The game-loop service's two stages of a match: agent select and the game itself.
enum class GameLoop : std::uint8_t { Pregame, CoreGame };
// "/pregame/v1/players/{puuid}" or "/core-game/v1/players/{puuid}" (the player's current match).
Result<std::string> game_loop_player_url(GameLoop loop, std::string_view region,
                                         std::string_view shard, std::string_view puuid);
// "/pregame/v1/matches/{id}" or "/core-game/v1/matches/{id}" (that match's record).
Result<std::string> game_loop_match_url(GameLoop loop, std::string_view region,
                                        std::string_view shard, std::string_view match_id);
Result<std::string> content_url(std::string_view shard);
// The fixed services: the geo-affinity lookup (PUT) and the public client-version lookup.
std::string geo_affinity_url();
std::string version_lookup_url();

// One answer of the name service.
struct ResolvedName {
  std::string puuid;      // "puuid", "Subject" or "subject"; required
  std::string game_name;  // "game_name", "GameName" or "gameName"; empty when missing
  std::string tag_line;   // "tag_line", "TagLine" or "tagLine"; empty when missing
  bool operator==(const ResolvedName&) const = default;
};

// A name-service reply: a JSON array whose elements are objects in any of the three key styles,
// or positional arrays [puuid, game name, tag line]. A key given twice is an error.
Result<std::vector<ResolvedName>> read_resolved_names(std::string_view body);

// The puuids to ask for, without empty and repeated ones (first occurrence kept), in chunks of
// at most 50.
std::vector<std::vector<std::string>> name_chunks(std::span<const std::string> puuids);

// The version lookup's `data` -> `riotClientVersion`, or "" when missing or not a string.
std::string read_client_version(const Json& reply);

// A League of Legends "gamestats" reply to its presence: phase "ingame", the map's name from an
// integer `mapNumber`, the lower-cased `gameMode` as the queue id. Any JSON reply means a game
// is on; members that are missing or mistyped only leave map or mode out.
Presence league_presence(const Json& reply);

// ---- The calls. They block; callers run them on the task pool.

// One GET of a Riot remote service with the Riot headers (20 s limit). A refused status gives
// riot_error(status, "Riot {status}"); transport failures, answers larger than `max_body` and
// bodies that are not JSON pass up as they are, naming the address, which the watcher's failure
// classes read.
Result<Json> riot_remote_get(const std::string& url, const RiotAuth& auth,
                             std::string_view client_version,
                             std::uint64_t max_body = http::kDefaultMaxBody);

// The caps of Riot's larger answers; the others (history pages, MMR, names, the match a player
// is in) are a few KB and keep the client's default. A match's details hold some 12 KB a round
// (52 KB for the four rounds of the test fixture): about 0.3 MB for 25 rounds and 1.2 MB for a
// 60-round overtime game, with room to spare for busier rounds. The game's content lists every
// skin, chroma, card, spray, title and season, and grows with each act: a few MB at most.
inline constexpr std::uint64_t kMatchDetailsMaxBytes = 8 * http::kMiB;
inline constexpr std::uint64_t kContentMaxBytes = 16 * http::kMiB;

// The match's details from the player-data host of the shard (the normaliser's input).
Result<Json> fetch_match_details(const RiotAuth& auth, std::string_view client_version,
                                 std::string_view shard, std::string_view match_id);

// The player's MMR record from the player-data host of the shard.
Result<Json> fetch_player_mmr(const RiotAuth& auth, std::string_view client_version,
                              std::string_view shard, std::string_view puuid);

// The Riot names of these players, by puuid, asked for in chunks of at most 50 (empty and
// repeated puuids dropped; nothing is sent for an empty list). Puuids the service does not answer
// are missing from the map. A chunk refused with a status fails the whole call with
// riot_error(status, "Riot {status} for name-service"); the answers gathered so far are dropped.
Result<std::map<std::string, ResolvedName>> resolve_names(const RiotAuth& auth,
                                                          std::string_view client_version,
                                                          std::string_view shard,
                                                          std::span<const std::string> puuids);

// The current Riot Client version from the public version lookup, "" when its reply lacks it.
// The reply's status is not tested.
Result<std::string> fetch_client_version();

// A League of Legends game in progress, read from the live client on the loopback port
// (config().league_port, 3 s limit), or none; never fails.
std::optional<Presence> check_league_game();

}  // namespace brenx
