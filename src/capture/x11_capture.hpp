#pragma once
// Capture sessions on X11. A window is captured from its own composite pixmap (XComposite, read
// with XShm), so nothing drawn above it (the program's overlay, other windows) is ever in the
// frames. The screen is composed from the top-level windows' own pixmaps in stacking order,
// leaving out the windows registered with exclude_from_capture. docs/capture-linux.md says more.
#include <cstdint>
#include <memory>

#include "capture/state.hpp"
#include "common/error.hpp"

namespace brenx {

// Starts a session of the window on a thread of its own ("brenx-capture"): the handler is built
// there from `settings`, frames go to on_frame_arrived, and a window that is destroyed or
// unmapped goes to on_capture_closed. Returns once the handler is built, or with the error.
Result<std::shared_ptr<CaptureControl>> start_x11_window_capture(std::uint64_t window,
                                                                 const RecordingSettings& settings);
// The same for a RandR output (0: the whole X screen); an output that goes away counts as closed.
Result<std::shared_ptr<CaptureControl>> start_x11_monitor_capture(std::uint64_t output,
                                                                  const RecordingSettings& settings);

}  // namespace brenx
