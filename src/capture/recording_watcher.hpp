#pragma once
// The recording step of each watcher turn: it follows the game phase (a match that begins gets
// its bookkeeping and its recording; a match that ends has its recording stopped, its hot-key
// clips cut, its recording queued for aim reading and kept as a pending recording, and its
// recording report sent), reports the player's presence to the service, and keeps the "in a
// match" flag and the game fields of UiState up to date.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "capture/auto_record.hpp"
#include "capture/state.hpp"
#include "common/json.hpp"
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

// The presence body: {game, mapId, queue, state}, or {state: "offline"} without a presence.
Json presence_report(const std::optional<Presence>& presence);

// The recording report of a match that ended: `stopped` is the final status of the recording
// stopped at its end, none when none was.
Json recording_report(const MatchRecordingState& state, const std::optional<CaptureStatus>& stopped);

// Home and user folders in a text replaced by "<user>": Windows "Users\name" and "users/name",
// "/home/name", and the folder named by $HOME (its last part).
std::string redact_user_paths(std::string_view text);

// Adds a finished recording to the pending recordings, drops those beyond the newest three and
// those stopped more than a day ago (through remove_match_recording, logging each line).
void store_pending_recording(UiState& ui, Pending p);

// What follows a finished recording that is kept: its hot-key clips are cut, its score marks
// (the first, seen when recording began, dropped) stored in it, a recording that is not empty
// queued for aim reading when that is on, and the recording kept as a pending recording.
// Leaving the program keeps the recording before it cuts, so that a cut the exit's bound cuts
// short loses no recording.
enum class HotKeyClips { First, AfterKeeping };
void hand_on_recording(UiState& ui, Pending p, std::vector<ScoreMark> marks, bool empty,
                       HotKeyClips when = HotKeyClips::First);

// Takes the match's score marks, leaving none, so the next recording starts its own.
std::vector<ScoreMark> take_score_marks(ScoreMarks& marks);

// At start-up: each match recording that a crash left unfinished (its journal entry remains)
// and that wrote anything is added silently to the pending recordings, its stop time the file's
// last write; a recording made by hand is kept where it is, with a log line; the journal
// entries go. Returns how many were adopted.
std::size_t adopt_unfinished_recordings(UiState& ui);

// Cuts one clip around each hot-key press of a finished recording into the clips folder.
void cut_hotkey_clips(UiState& ui, const Pending& p);

}  // namespace brenx
