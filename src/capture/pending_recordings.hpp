#pragma once
// Finished match recordings on their way to the pending recordings, which wait in the settings
// file for their match to sync and their clips to be cut.
#include <cstdint>
#include <vector>

#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "capture/auto_record.hpp"

namespace brenx {

// The score marks of a finished recording and the match it belongs to.
struct KeptMarks {
  std::vector<ScoreMark> marks;
  std::int64_t match_started_at_ms = 0;  // 0: not known
};

// Takes the match's score marks, leaving none, so the next recording starts its own; the match
// stays the same until a new one begins.
KeptMarks take_score_marks(ScoreMarks& marks);

// Adds a finished recording to the pending recordings and drops the entries beyond the newest
// three matches (the parts of one match restarted partway count as one) and those stopped more
// than a day ago, through remove_match_recording, logging each line. False when the settings
// could not be saved (logged): the recording is not pending then.
bool store_pending_recording(UiState& ui, Pending p);

// What follows a finished match recording that is kept, in this order so that a program killed
// at any moment leaves it journaled or pending: its score marks (the first, seen when recording
// began, dropped) are stored in it, a recording that is not empty is queued for aim reading
// when that is on, the recording is kept as a pending recording, its journal entry goes, and
// only then are its hot-key clips cut (which may take a while).
void hand_on_recording(UiState& ui, Pending p, KeptMarks marks, bool empty);

}  // namespace brenx
