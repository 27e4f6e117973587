#pragma once
// The full sync round that the session step runs when a sync is due: the names the service
// needs, the match-history sync pass, the player's career record and the sending of replays.
#include <cstdint>

#include "common/error.hpp"
#include "common/json.hpp"
#include "sync/session_types.hpp"

namespace brenx {

// Runs the round and returns the sync pass's outcome: the other stages' failures are logged or
// dropped. The session step keeps the time of the last round and refreshes the account status
// after it.
Result<void> run_full_sync_round(const FullRoundInputs& in);

// Registers run_full_sync_round with the session step (once, at start-up).
void install_full_sync_round();

// The career record's number of competitive games: `NumberOfGames` of every season under
// QueueSkills.competitive.SeasonalInfoBySeasonID of the MMR reply, added up (0 when none).
std::int64_t career_games(const Json& mmr);

// Sends the movement tracks of at most two replays on this PC whose matches are synced and were
// not sent yet, when automatic replay sending is on and no match is under way. Its own settings
// keys are saved under the settings lock.
void send_replays(UiState& ui);

}  // namespace brenx
