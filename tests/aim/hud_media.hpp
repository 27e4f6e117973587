#pragma once
// Recordings for the tests of the HUD stage, made by ffmpeg and kept under the build folder so
// that later runs reuse them: painted HUD scenarios encoded losslessly at 1920 x 1080, and lavfi
// clips for the probe, the geometry, the give-up rule and resuming.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "aim/store/report.hpp"
#include "hud_paint.hpp"

namespace brenx::aim::test {

namespace fs = std::filesystem;

// The ffmpeg the tests run.
std::string ffmpeg_program();

// The cached file `name`, made by `make(tmp)` when it is missing (made under a temporary name and
// renamed, so that tests running side by side never see half a file).
fs::path cached_media(const std::string& name, const std::function<void(const fs::path&)>& make);

// A lavfi clip: `source` is the lavfi input (e.g. "testsrc2=s=960x540:r=60:d=3"), encoded with
// `codec` (output options; none: libx264 ultrafast, yuv420p) into the container of `name`.
fs::path lavfi_clip(const std::string& name, const std::string& source, const std::vector<std::string>& codec = {});

// The full 1920 x 1080 yuv420p frame whose HUD windows are exactly this stacked frame.
std::vector<std::uint8_t> frame_of_stack(const std::vector<std::uint8_t>& stack);

// The scenario painted frame by frame and encoded losslessly at its own frame rate.
fs::path painted_recording(const std::string& name, const Scenario& s);

// Stacked frames of a decode by ffmpeg's own HUD graph, for comparison: all of them, or the first
// `frames` when given.
std::vector<std::vector<std::uint8_t>> graph_stacks(const fs::path& file, std::uint32_t fps, const Geometry& g,
                                                    std::optional<std::uint32_t> frames = std::nullopt);

}  // namespace brenx::aim::test
