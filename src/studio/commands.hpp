#pragma once
// Clip Studio's commands for the web UI.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx::studio {

// Registers studio_music_cached, the project commands, studio_export, studio_preview,
// studio_import_audio, studio_detect_beats, studio_auto_montage and studio_audio_path.
void register_studio_commands(Dispatcher& d, const App& app);

// studio_projects_list, studio_project_get, studio_project_delete (each on a thread of its own),
// studio_project_save and studio_beat_sync_preview (as tasks). The list logs to app.ui.
void register_project_commands(Dispatcher& d, const App& app);

}  // namespace brenx::studio
