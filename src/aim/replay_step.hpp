#pragma once
// The replay step: when the aim queue is empty, a pass of the aim job improves one report that is
// already written. It looks for a recording with turn readings, a match link and a replay file
// from the game that has not been tried with the current replay decoder, lines the replay up with
// the recording, saves the improved report and writes a replay note that records the attempt, so
// that the same recording is not tried again unless something changed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "aim/store/match_link.hpp"
#include "aim/replay_read.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

using AimLog = std::function<void(std::string_view line)>;
// How the step lines a replay up (align_replay with the program's replay reader; tests swap it).
using ReplayAligner = std::function<AlignAnswer(AimReport& report, const Turn& turn,
                                                const fs::path& replay_path, std::string_view account)>;

struct ReplayCandidate {
  std::string stem;
  MatchNote link;
  fs::path replay;
};

// The first recording in the aim folder's listing order that is due a replay attempt and has
// its replay file in the game's replay folder and its report; none when there is none or the
// folder cannot be listed. A replay set aside for this run because none of its data decompressed
// is passed over.
std::optional<ReplayCandidate> find_replay_candidate(const fs::path& data, std::string_view decoder_builds);

// Brings what the replay changed in `changed` (the alignment, movement, crouches and pre-aim of
// every fight with `whole`, else the crosshair height alone) into the report as it is on disk now,
// under the report's lock, so that a match link written while the replay was read is kept. Fails
// when the report cannot be read again, its fights changed, or it now belongs to another match.
Result<void> save_replay_facts(const fs::path& data, std::string_view stem, const AimReport& changed,
                               std::string_view match_id, bool whole);

// One replay step (at most one recording). Does nothing in a match, with the analysis off,
// without a bound account or without the game's replay folder.
void replay_step(const fs::path& data, const AimLog& log, const ReplayAligner& align);
// The same with the program's replay reader. Without the replay decompressor (a library the user
// supplies on Linux) it does nothing: a note written then would keep the recording from being
// tried once the library is in place.
void replay_step(const fs::path& data, const AimLog& log);

}  // namespace brenx::aim
