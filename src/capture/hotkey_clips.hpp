#pragma once
// The hot-key clips of a finished match recording: one clip around each press of the clip key.
#include "app/state.hpp"
#include "app/ui_state.hpp"

namespace brenx {

// Cuts one clip around each hot-key press of a finished recording into the clips folder, from
// 20 s before the press to 5 s after it (within the recording), and logs what came of it.
void cut_hotkey_clips(UiState& ui, const Pending& p);

}  // namespace brenx
