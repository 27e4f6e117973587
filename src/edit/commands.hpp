#pragma once
// The clip editor's commands: previews of an edit, saving an edit, and cancelling either.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx {

// Registers clips_preview, clips_render, clips_render_cancel and clips_make_gif (beside the
// clip library's commands: it needs the GIF job of this subsystem).
void register_edit_commands(Dispatcher& d, const App& app);

}  // namespace brenx
