#pragma once
// The match link of a recording (aim/<stem>.match.json): which match it shows and where the
// match's clock starts on this PC's clock; and the replay note (aim/<stem>.replay.json), the
// outcome of the last attempt to line the recording up with the match's replay.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

struct MatchNote {
  std::string match_id;
  std::int64_t game_zero_ms = 0;
  bool estimated = false;
  bool operator==(const MatchNote&) const = default;
};

Result<MatchNote> parse_match_note(std::string_view text);
std::string serialize_match_note(const MatchNote& note);
// The link in that file, or none when it is missing or cannot be read.
std::optional<MatchNote> read_match_note(const fs::path& path);

// Ties a recording that the aim store knows (it has a report or a queue entry) to its match:
// writes the link, and brings the report's match id and game zero in line under the report's
// lock, changing no other field. A change of the estimated flag alone leaves the report as it
// is. Failures are ignored.
void save_match_link(const fs::path& data, std::string_view recording, std::string_view match_id,
                     std::int64_t game_zero_ms, bool estimated);

struct ReplayNote {
  std::string match_id;
  std::string decoder_builds;
  std::string outcome;  // "applied", "not_aligned", "unreadable", "refused"
  std::optional<std::string> detail;
  std::int64_t at_ms = 0;
  std::uint32_t aim_version = 0;
  bool operator==(const ReplayNote&) const = default;
};

Result<ReplayNote> parse_replay_note(std::string_view text);
std::string serialize_replay_note(const ReplayNote& note);
std::optional<ReplayNote> read_replay_note(const fs::path& path);

// Writes the note of an attempt (at now, aim version 5); a failure is ignored.
void save_replay_note(std::string_view match_id, std::string_view decoder_builds,
                      const fs::path& data, std::string_view stem, std::string_view outcome,
                      std::optional<std::string> detail);

// Whether the replay step should try the recording (its link read) again: no note, a note that
// cannot be read, a note for another match or an older aim version, or "unreadable" while the
// decoder has since learnt other builds. A recording whose aligned report could not be saved
// three times in this program run is not tried again until the next run.
bool replay_attempt_due(const MatchNote& link, const std::optional<ReplayNote>& note,
                        std::string_view decoder_builds_today, std::string_view stem);

inline constexpr std::uint32_t kMaxReplaySaveFailures = 3;

// Ends a replay attempt. An "applied" outcome whose report could not be saved writes no note,
// so that a later turn tries again (a note would make the lost movement final); it counts as a
// failed save for this program run instead. Every other outcome writes its note.
void finish_replay_attempt(std::string_view match_id, std::string_view decoder_builds,
                           const fs::path& data, std::string_view stem, std::string_view outcome,
                           std::optional<std::string> detail, bool report_saved);

// Failed saves of the aligned report of this stem in this program run.
std::uint32_t replay_save_failures(std::string_view stem);
// Forgets the counts (tests).
void reset_replay_save_failures();

}  // namespace brenx::aim
