#pragma once
// A synthetic but realistic match-details reply of Riot's player-data service: ten players in two
// teams of five, rounds with kills, damage, economy, spike plants and defuses, and the many members
// that the program never reads. The same shape always gives the same document, so the golden files
// of the normaliser's tests are made from it: a change here changes those files (tests/sync).
#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace brenx::test {

struct MatchShape {
  int rounds = 25;
  std::uint64_t seed = 1;
  // The player-data service's member names (`subject`, `queueID`, `provisioningFlowID`,
  // `gameTime`, `roundTime`). Off: the other spellings (`puuid`, `queueId`, `provisioningFlowId`,
  // `timeSinceGameStartMillis`, `timeSinceRoundStartMillis`, `AbilityCasts` with capitalised
  // counts) and the members `matchMvp`, team `mvp` and player `scores`.
  bool player_data_names = true;
  std::string queue_id = "competitive";
  std::string map_id = "/Game/Maps/Ascent/Ascent";
};

Json make_match_details(const MatchShape& shape);

// The same document under the id `match_id`, its first player being `puuid` wherever the
// document names them.
Json make_player_match(const MatchShape& shape, const std::string& match_id,
                       const std::string& puuid);

}  // namespace brenx::test
