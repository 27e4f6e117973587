#pragma once
// Who is in the player's match: while the presence says agent select ("pregame") or a running
// match ("ingame"), the lobby reader reads the match's players from Riot's game-loop service,
// their Riot names, what the service knows of each of them and their competitive ranks, and
// publishes the roster in UiState, at most once for agent select and once for the match itself.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "sync/riot.hpp"
#include "sync/riot_remote.hpp"
#include "sync/session_types.hpp"

namespace brenx {

struct WatcherContext;

struct LobbyPlayer {
  std::string puuid;                  // "Subject"
  std::string team;                   // "TeamID" (agent select: else the team's key)
  std::string agent;                  // "CharacterID", "" when missing
  std::optional<std::int64_t> rank;   // read_badge_rank
  std::optional<std::string> season;  // read_badge_season
  std::optional<std::string> fields;  // list_player_fields, only when there is no rank
  bool incognito = false;             // "PlayerIdentity" -> "Incognito": streamer mode
  bool operator==(const LobbyPlayer&) const = default;
};

struct Lobby {
  std::vector<LobbyPlayer> players;  // in the reply's order
  std::optional<std::string> map;
  std::optional<std::string> mode;
  std::string phase;  // "pregame" or "coregame": the stage that answered
};

// The first integer above 0 of a player's badge rank fields.
std::optional<std::int64_t> read_badge_rank(const Json& player);
// The first non-empty text of a player's badge season fields.
std::optional<std::string> read_badge_season(const Json& player);
// The player object's keys for the log: top-level keys, then "SeasonalBadgeInfo.{}" and
// "PlayerIdentity.{}" for the keys of those objects, joined by ", ".
std::string list_player_fields(const Json& player);

// A match record of agent select (its "AllyTeam" and "EnemyTeam") or of the running match (its
// "Players") as a lobby.
Lobby pregame_lobby(const Json& match);
Lobby coregame_lobby(const Json& match);

// The roster's counters: rows ranked from the match payload and by the MMR lookups, and why
// ranks are missing.
struct RosterCounts {
  int payload = 0;
  int mmr = 0;
  std::optional<std::string> reason;
};

// The roster rows, in lobby order, before the MMR lookups: each the service's entry for the
// player (or {"puuid", "known": false}) with the team, agent, whether it is the player, the rank
// from the match payload when it belongs to the current act, and the name. An incognito player's
// row never carries a name ("riotId"), whatever the service or the name lookup knows: it reads
// "hidden".
std::vector<Json> roster_rows(const Lobby& lobby, const Json& service_players,
                               const std::map<std::string, ResolvedName>& names,
                               std::string_view my_puuid, const std::optional<std::string>& act,
                               RosterCounts& counts);

// Reads and publishes the roster for this turn's presence; clears it once the match is over.
// Never fails: its failures are logged.
void read_lobby(WatcherContext& ctx, const RiotAuth& auth, const ShardInfo& shard,
                const std::string& puuid, const std::optional<Presence>& presence);

// ---- Ranks

// The current act's id from the content catalogue: the first "Seasons" entry that is active
// and of type "act" (any case), when its "ID" is a text.
std::optional<std::string> act_from_content(const Json& content);

// The current act, from a process-wide cache younger than 1800 s or from the content service;
// else none with the reason text.
struct CurrentAct {
  std::optional<std::string> id;
  std::string reason;
};
CurrentAct current_act_id(const RiotAuth& auth, std::string_view client_version,
                          const ShardInfo& shard);
// Empties the act cache (tests).
void forget_current_act();

// One player's rank lookup.
struct RankLookup {
  enum class Kind : std::uint8_t { Rank, NoRank, Failure };
  Kind kind = Kind::NoRank;
  std::int64_t tier = 0;
  std::optional<std::int64_t> rr{};
  std::string error{};  // the failure's message
  bool operator==(const RankLookup&) const = default;
};

// The act's rank in an MMR record: the latest competitive update when it is of this act, else
// the act's seasonal entry. A tier of 0 is a rank.
RankLookup rank_from_mmr(const Json& mmr, std::string_view act);

// Looks up every row's rank (puuids[i] belongs to rows[i]) at most four at a time, and writes
// the ranks found into the rows ("rankFrom" "riot-mmr"), keeping the counters.
void lookup_mmr_ranks(std::vector<Json>& rows, std::span<const std::string> puuids,
                      const std::string& act, const RiotAuth& auth,
                      const std::string& client_version, const ShardInfo& shard,
                      RosterCounts& counts);

}  // namespace brenx
