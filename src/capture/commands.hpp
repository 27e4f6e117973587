#pragma once
// The recording commands of the web UI: `capture_start` and `capture_stop` record by hand,
// outside the per-match automation; `set_auto_clip` switches that automation.
#include <cstdint>
#include <string>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "common/error.hpp"

namespace brenx {

class UiState;

// The body of `capture_start`: a recording into the data folder's "clips" folder with the first
// encoder candidate; the file's path, or the error. Logs either outcome.
Result<std::string> start_manual_recording(UiState& ui, Capture& cap);

// The body of `capture_stop`: the final status of the stopped recording, logged with its size,
// length and rate; the recorder's error otherwise.
Result<CaptureStatus> stop_manual_recording(UiState& ui, Capture& cap);

// What `capture_stop` logs: "Recording stopped: 12.5 MB in 90s (8.3 MB/min)."; a recording of
// 0 s ends after its length, without a rate.
std::string recording_stopped_text(std::uint64_t bytes, double seconds);

// Registers `capture_start`, `capture_stop` and `set_auto_clip`.
void register_recording_commands(Dispatcher& d, const App& app);

}  // namespace brenx
