#pragma once
// The recording step of each watcher turn: it follows the game phase (a match that begins gets
// its bookkeeping and its recording; a match that ends has its recording stopped and handed on
// (pending_recordings.hpp) and its recording report sent), reports the player's presence to the
// service, and keeps the "in a match" flag and the game fields of UiState up to date.
#include <cstdint>
#include <optional>

#include "capture/auto_record.hpp"
#include "sync/recorder.hpp"
#include "sync/riot.hpp"
#include "sync/watcher.hpp"

namespace brenx {

// The step's memory between turns: the presence last reported and when.
struct LastPresence final : RecordingStepState {
  std::optional<Presence> presence;
  std::int64_t sent_at_s = 0;  // Unix seconds of the last successful report; 0 after a failed one
  bool known = false;          // a report was attempted
};

void watch_recording(WatcherContext& ctx, ScoreMarks& marks, LastPresence& last,
                     const std::optional<Presence>& presence);

}  // namespace brenx
