#pragma once
// Placing clips from the service's highlights of a match: the highlights reply, the alignment of
// the match clock with a recording's clock, and the clip cutting that a synced match triggers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "common/json.hpp"

namespace brenx {

class UiState;

// One highlight of a match. Times are on the match clock, in ms.
struct Event {
  std::string kind;
  std::string label;
  std::int64_t round = 0;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::int64_t score = 0;
  std::vector<std::int64_t> kills;
  bool killsExact = false;
  std::vector<std::int64_t> heads;
  bool operator==(const Event&) const = default;
};

// A match-clock anchor: `n` rounds were complete at `endGt` ms of the match clock.
struct Anchor {
  std::int32_t n = 0;
  std::int64_t endGt = 0;
  bool operator==(const Anchor&) const = default;
};

// What the clip cutting reads of a highlights reply.
struct Highlights {
  // A missing or unreadable list, or one with a single unreadable element, reads as none.
  std::vector<Event> events;
  std::vector<Anchor> anchors;
  std::optional<std::int64_t> started_at_ms;  // `match.startedAt`, when it is an RFC 3339 time
  std::int64_t duration_ms = 0;               // `match.durationMs` above 0, else 0 (unknown)
  std::optional<std::int64_t> reported_duration_ms;  // `match.durationMs` when an integer
  std::optional<std::string> map;
  std::optional<std::string> agent;
  std::optional<std::string> queue;
  // The player's kill times over the whole match (for hot-key clips).
  std::vector<std::int64_t> kills;
  bool kills_exact = false;
  std::vector<std::int64_t> heads;
};

Highlights read_highlights(const Json& reply);

// An RFC 3339 date and time ("2026-03-01T18:04:05.250+01:00") in ms since the Unix epoch.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// For each score mark whose round count is an anchor's `n` plus 1: the mark's time less the
// recording's start less that anchor's `endGt`, sorted ascending.
std::vector<std::int64_t> score_mark_offsets(const Pending& recording,
                                             std::span<const Anchor> anchors);

// Game zero measured from the score marks: none without offsets; one offset as it is; else the
// first of the first two neighbours (sorted) within 1,200 ms of each other, else the middle one.
std::optional<std::int64_t> estimate_recording_offset(const Pending& recording,
                                                      std::span<const Anchor> anchors);

// Kill times of the match clock as ms from a clip's start: each plus game zero less the clip's
// start in the recording, kept when between 0 and the length, sorted, without repeats.
std::vector<std::int64_t> kill_times_in_recording(std::span<const std::int64_t> times,
                                                  std::int64_t game_zero_ms, std::int64_t start_ms,
                                                  std::int64_t length_ms);

// The hot-key clip of the mark at `mark_ms` (index `index`): "manual-{local %Y%m%d-%H%M%S}-{index
// + 1}.mp4" in the folder.
std::filesystem::path manual_clip_name(const std::filesystem::path& folder, std::int64_t mark_ms,
                                       std::size_t index);

// The first recording that covers a match starting at `match_start_ms`: one that stopped no
// earlier than the match start and started at most 600 s after it, or, with a known duration,
// one whose start lies at least 60 s before the match's end.
std::optional<std::size_t> covering_recording(std::span<const Pending> recordings,
                                              std::int64_t match_start_ms,
                                              std::int64_t duration_ms);
// Every recording that covers the match by the same rule, in list order: a match recording
// restarted partway (a re-created game window) leaves two.
std::vector<std::size_t> covering_recordings(std::span<const Pending> recordings,
                                             std::int64_t match_start_ms,
                                             std::int64_t duration_ms);

// A highlight's kind names its clip file: letters, digits, "_" and "-" only, never empty.
bool is_clip_kind(std::string_view kind);

// Cuts the clips of a synced match from the pending recording that covers it, marks the
// player's kills on that match's hot-key clips, links the recording to the match and releases
// or keeps the raw recording. Changes `pendingClips` of `s` (the caller saves it). False only
// when ffmpeg or a working encoder is missing, so the match is tried again later.
bool cut_match_highlights(UiState& ui, State& s, const std::string& match_id);

}  // namespace brenx
