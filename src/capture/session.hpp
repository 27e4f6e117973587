#pragma once
// The two ends of a capture session that the recorder owns: confirming that a session just
// started keeps running, and what happens on the capture thread when the captured window or
// display goes away.
#include <memory>

#include "capture/state.hpp"
#include "common/error.hpp"

namespace brenx {

// The first error of a recording whose window or display went away.
inline constexpr std::string_view kCaptureWentAway =
    "The game window or display Brenx was recording went away.";

// Confirms that a capture session just started keeps running: it must not end within ten checks
// 50 ms apart. On success the control is stored in the recording's `capture_control`.
Result<std::shared_ptr<RecorderShared>> await_capture_start(
    std::shared_ptr<RecorderShared> shared, Result<std::shared_ptr<CaptureControl>> started);

// The capture thread's handler for a window or display that went away: finishes the built-in
// encoder (its failure is returned and becomes the session's error) and the pipe, replaces the
// first error with kCaptureWentAway and sets `finished`. The caller then ends the session.
Result<void> on_capture_closed(RecorderShared& shared);

}  // namespace brenx
