#pragma once
// The one size limit the user sets over what the program stores: the clip library and the Film
// folders together, with the raw match recordings squeezed when they stand in the way. Run after
// a Film cycle cut or made something, after the sync cut a match's clips, and when the user
// changes the limit.
#include <cstdint>
#include <filesystem>

namespace brenx::film {

namespace fs = std::filesystem;

// Brings the data folder's clips and Film folders under `cap` bytes by deleting, in this order:
// whole Film folders of cut matches, oldest first (their aim report and review stay); raw
// recordings beyond the newest one, except those whose clips are still owed (the settings'
// pending recordings) and those the aim analysis or Film still needs; the oldest clips that are
// neither kept nor favourite. Never an uncut match, a kept or a favourite clip. Failures are
// skipped; it always returns, even when the data still exceeds the limit.
//
// One run at a time in the whole process, each measuring only once it runs: the Film thread,
// the sync and the cap's command may ask at once, and runs that overlapped would each delete
// the whole excess. The clips are listed before a run takes its turn (a listing may wait for a
// drive that stopped answering, up to its read bound), and listed again when another run ended
// meanwhile.
void enforce_storage_cap(const fs::path& data, std::uint64_t cap);

// Makes the sync and the cap's command use this cap.
void install_storage_cap();

}  // namespace brenx::film
