#pragma once
// The one check of clip paths handed in by the web UI or read from a sidecar: inside the clips
// folder (whole components, no "..", and links followed, so a link that leads out is refused).
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace brenx {

// A clip path that must lie inside the clips folder; else "That file is not in the Brenx clips
// folder.". The file need not exist (a deletion of a clip already gone still tidies its sidecar).
Result<std::filesystem::path> check_clip_path(std::string_view file);

// The same for a clip that must exist: else "The clip file is gone.".
Result<std::filesystem::path> check_existing_clip(std::string_view file);

}  // namespace brenx
