#pragma once
// A clip's kill feed read into its sidecar: the headshot check, the kill marks, and the match's
// kill-time correction measured over all of its clips. Blocking; each call runs ffmpeg.
//
// Sidecars change through update_clip_meta after the slow decoding is done, setting only the
// fields these steps own (kills, heads, the refinement and marks flags), so a Keep or a rename
// made meanwhile survives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "clips/sidecar.hpp"
#include "common/error.hpp"

namespace brenx {

class UiState;

// Whether the clip's kill feed can be read: exact, refined kill times, not edited, not a studio
// clip (marks_checked is the caller's question).
bool clip_wants_kill_feed(const ClipMeta& meta);

// Tests `heads` against the feed once; may drop heads, sets heads_checked and writes the sidecar.
void verify_clip_heads(const std::filesystem::path& ffmpeg, ClipMeta& meta);

// Fills `marks` from the feed and sets marks_checked, then writes the sidecar. Does nothing for a
// clip that does not qualify or was read before. Fails, leaving marks_checked clear so that the
// clip is read again later, when the feed could not be decoded at all (ffmpeg would not run,
// the file could not be read); fails too when the sidecar could not be written.
Result<void> read_clip_kill_feed(const std::filesystem::path& ffmpeg, ClipMeta& meta);

// Measures one match's kill-time correction from its clips' kill feeds and, when accepted,
// shifts the kills and heads of the clips that take part, records the correction in them and
// reads their marks. The correction in ms (positive: the stored times were late), or none when
// nothing was changed.
std::optional<std::int64_t> refine_kill_times(const std::filesystem::path& ffmpeg,
                                              std::vector<ClipMeta>& clips);

// The montage's clips made exact before a velocity edit picks its headshots: each match's kill
// times corrected from its clips' feeds (clips with kills, a match, no correction yet, not
// edited, not studio clips), then every unchecked clip's heads tested. The clips in the same
// order, as their sidecars now are.
std::vector<ClipMeta> montage_kill_feed_task(const std::filesystem::path& ffmpeg,
                                             std::vector<ClipMeta> clips);

// The same for the clips just cut after a sync, with the outcome in the log.
void refine_kill_times_and_log(UiState& ui, const std::filesystem::path& ffmpeg,
                               std::vector<ClipMeta>& clips);

}  // namespace brenx
