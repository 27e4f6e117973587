#pragma once
// The player's presence as the recording step passes it on: the body of the presence report to
// the service, the one-line status of the log, and the game fields of UiState.
#include <optional>
#include <string>

#include "app/ui_state.hpp"
#include "common/json.hpp"
#include "sync/riot.hpp"

namespace brenx {

// A match phase: "ingame" or "pregame".
bool in_match_phase(const Presence& p);

// Two presences are the same when product, phase, map and queue are; an absent one equals only
// an absent one.
bool same_presence(const std::optional<Presence>& a, const std::optional<Presence>& b);

// The presence body: {game, mapId, queue, state}, or {state: "offline"} without a presence.
Json presence_report(const std::optional<Presence>& presence);

// The log's line for a changed presence: "Game closed.", "In queue.", "In a match on {map}.",
// "{game} is open.".
std::string presence_status_line(const std::optional<Presence>& presence);

// The game fields of UiState after a successful presence report; `game_since` is kept while the
// match phase lasts.
void update_game_fields(UiState& ui, const std::optional<Presence>& presence);

}  // namespace brenx
