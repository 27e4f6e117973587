#pragma once
// The capture status: what recording can do on this machine (ffmpeg, the probed encoders, free
// space for clips) and the recording in progress or just finished; and the IPC command that
// gives it to the web UI.
#include "app/ipc.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "common/json.hpp"

namespace brenx {

// Assembled on demand from the last status, the encoder caches and the recording in progress;
// never fails: what cannot be found or read is absent. It may probe the encoders (up to four
// trial encodes on the first call), so it never runs on the UI thread.
CaptureStatus build_capture_status(Capture& cap);

// The flat JSON object in declared key order; options are null.
OJson capture_status_json(const CaptureStatus& s);

// `capture_status`: answers build_capture_status as a task of the pool, so the window never
// waits for a trial encode.
void register_capture_commands(Dispatcher& d, const App& app);

// Tells the core whether a recording is in progress (its busy check asks before heavy work), and
// gives the clip cutting after a sync the recorder's ffmpeg gate and status on that handle.
void install_capture_services(std::shared_ptr<Capture> cap);

}  // namespace brenx
