#pragma once
// The recording report sent once per match: how the match's recording went.
#include <optional>

#include "capture/state.hpp"
#include "common/json.hpp"
#include "sync/recorder.hpp"

namespace brenx {

// The recording report of a match that ended: `stopped` is the final status of the recording
// stopped at its end, none when none was. Its error is redacted and cut to 300 characters.
Json recording_report(const MatchRecordingState& state, const std::optional<CaptureStatus>& stopped);

}  // namespace brenx
