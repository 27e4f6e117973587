#pragma once
// What the session step works out each turn and lends to the stages that follow it: the Riot
// tokens, the signed-in player and where their services are. The full sync round plugs in
// through `set_full_round`, so the step does not depend on the sync pass's code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "sync/riot_remote.hpp"

namespace brenx {

class UiState;

// The player as the local chat session names them.
struct RiotIdentity {
  std::string puuid;
  std::string game_name;
  std::string tag_line;
  // "Ace#EUW"
  std::string riot_id() const { return game_name + "#" + tag_line; }
  bool operator==(const RiotIdentity&) const = default;
};

// Where the player's Riot services are.
struct ShardInfo {
  std::string affinity;  // as read, unchanged
  std::string shard;     // the player-data host's shard
  std::string region;    // the game-loop host's region
  bool known = false;    // false when the affinity is not one of the table's
  bool operator==(const ShardInfo&) const = default;
};

// The affinity table: "na", "br", "latam" -> shard "na"; "eu", "ap", "kr" as themselves; "pbe" ->
// shard "pbe", region "na"; anything else lower-cased as both, with `known` false. Only ASCII
// capitals are lowered.
ShardInfo shard_info_for(std::string_view affinity);

// The tokens read from the Riot Client each turn; each empty when the client's reply lacks it.
struct RiotTokens {
  std::string access_token;
  std::string entitlements_token;
  std::string id_token;
  RiotAuth auth() const { return {access_token, entitlements_token}; }
};

// What one session step lends to the full sync round.
struct FullRoundInputs {
  UiState& ui;
  const RiotTokens& tokens;
  const ShardInfo& shard;
  const RiotIdentity& identity;
  std::string phase;  // the presence's phase, "" without a presence
};

// The full sync round (names, the sync pass, the career record, replay sending); its error is
// the sync pass's, which the watcher counts as a failed turn. The session step refreshes the
// account status after it.
using FullRoundFn = std::function<Result<void>(const FullRoundInputs&)>;
void set_full_round(FullRoundFn fn);
// The registered round, or one that does nothing until the sync pass is wired in.
FullRoundFn full_round();

}  // namespace brenx
