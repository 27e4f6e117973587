#pragma once
// The clip editor's commands: previews of an edit, saving an edit, and cancelling either.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx {

// Registers clips_preview, clips_render and clips_render_cancel.
void register_edit_commands(Dispatcher& d, const App& app);

}  // namespace brenx
