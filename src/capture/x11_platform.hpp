#pragma once
// The machine's own capture platform on Linux: X11 for the game window and the screen,
// PulseAudio (or PipeWire's Pulse server) for the game's sound.
#include <memory>

#include "capture/platform.hpp"

namespace brenx {

std::shared_ptr<CapturePlatform> make_linux_capture_platform();

}  // namespace brenx
