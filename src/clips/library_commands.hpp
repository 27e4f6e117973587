#pragma once
// The clip library's IPC commands: clips_list, clips_delete, clips_favorite, clips_keep,
// clips_reveal, clips_thumbnail, set_clip_sensitivity and set_clip_cap.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx {

void register_clip_commands(Dispatcher& d, const App& app);

}  // namespace brenx
