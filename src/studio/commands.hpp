#pragma once
// Clip Studio's commands for the web UI.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx::studio {

// Registers studio_music_cached, studio_import_audio, studio_detect_beats and studio_audio_path.
void register_studio_commands(Dispatcher& d, const App& app);

}  // namespace brenx::studio
