#pragma once
// The `snapshot` command's reply: the whole UiState as one object with its keys in a fixed
// order, and the game's display mode read from the game's own settings file.
#include <optional>
#include <string>

#include "common/json.hpp"

namespace brenx {

class UiState;

// The snapshot object (keys in the UI's order; `toast` only until it expires).
OJson snapshot(const UiState& ui);

// "fullscreen", "windowed-fullscreen" or "windowed" from the newest account folder's
// GameUserSettings.ini under VALORANT/Saved/Config in the local application-data folder, or
// none. Cached: the folder is read at most once per 5 seconds of the program's monotonic clock.
std::optional<std::string> display_mode();

// The same reading without the cache.
std::optional<std::string> read_display_mode();

// Forgets the cached reading, so the next display_mode() reads afresh (tests).
void reset_display_mode_cache();

}  // namespace brenx
