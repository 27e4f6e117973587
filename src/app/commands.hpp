#pragma once
// The application core's own IPC commands, and the folders that commands of the clip and Clip
// Studio subsystems share.
#include <filesystem>
#include <string_view>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/error.hpp"

namespace brenx {

// Registers the core's commands on `d`: snapshot, opt_in, sync_now, the settings switches
// (set_auto_sync, set_autostart, set_overlay, set_hide_history_names, set_record_audio,
// set_auto_replays, set_editor_tutorial_seen, editor_tutorial_seen, set_popout_auto),
// open_brenx, open_data_dir, sign_out, restart_app, studio_reveal, studio_open,
// studio_export_cancel and the Film link commands (film_take_link, focus_open_film,
// film_settings, focus_settings). Later subsystems register theirs beside (the clip library's
// in clips/library_commands).
void register_core_commands(Dispatcher& d, const App& app);

// data_dir() / "clips" and data_dir() / "studio".
std::filesystem::path clips_dir();
std::filesystem::path studio_dir();

// Whether a path lies inside the clips or the studio folder.
bool inside_brenx_folders(const std::filesystem::path& path);

}  // namespace brenx
