#pragma once
// The virtual camera of an edit: every zoom, pan, shake and tilt of the effects and of the motion
// transitions summed into one perspective filter that ffmpeg evaluates per frame.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "edit/filter_text.hpp"
#include "edit/model.hpp"

namespace brenx {

struct CameraInput {
  std::span<const Fx> effects;
  std::span<const TransitionMark> marks;
  double fps = 30;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// None when no effect or mark moves the camera.
std::optional<std::string> marker_camera_filter(const CameraInput& in);

// The x and y expressions of one output corner (signs sx, sy of -1 or 1), after the prefix that
// stores time, zoom, centre and rotation in registers 0 to 4.
std::pair<std::string, std::string> perspective_corner_exprs(std::string_view prefix, double sx,
                                                             double sy);

}  // namespace brenx
