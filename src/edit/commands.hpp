#pragma once
// The clip editor's commands: what the editor needs to open a clip, previews of an edit, saving
// an edit, and cancelling either; and the GIF command of the clip library, which lives here
// because it needs this subsystem's GIF job.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx {

// Registers clips_edit_info, clips_preview, clips_render, clips_render_cancel and clips_make_gif.
void register_edit_commands(Dispatcher& d, const App& app);

}  // namespace brenx
