#pragma once
// The journal of recordings in progress, and their adoption after a crash. One small file per
// recording in the data folder's "recordings-in-progress" is written when a recording (of a match
// or by hand) starts; a match recording's is removed only once the finished recording is stored
// as a pending recording (or deleted as empty), one made by hand's once its encoder has finished.
// One left behind belongs to a recording whose program was killed; the fragmented MP4 keeps what
// was written, so the next start adopts it.
#include <cstddef>
#include <filesystem>

#include "app/state.hpp"
#include "app/ui_state.hpp"

namespace brenx {

std::filesystem::path unfinished_journal_dir();
void note_unfinished_recording(const Pending& p);
void forget_unfinished_recording(const std::filesystem::path& video);

// At start-up: each match recording that a crash left unfinished (its journal entry remains),
// that wrote anything and that is not pending already, is added to the pending recordings,
// marked as adopted, its stop time the file's last write; a recording made by hand is kept where
// it is, with a log line; the journal entries go. Returns how many were adopted.
std::size_t adopt_unfinished_recordings(UiState& ui);

}  // namespace brenx
