#pragma once
// One stretch of a recording decoded by ffmpeg into raw frames of a fixed size, for the window
// stages: the decoder choices are tried in turn (hardware first), every whole frame is handed on
// as it arrives, and the caller is asked every `period` frames whether to go on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace brenx::aim {

struct WindowDecode {
  std::int64_t from_ms = 0, to_ms = 0;
  std::string filter;    // the -vf graph
  std::string pix_fmt;   // empty: the graph's own format
  std::size_t frame_bytes = 0;
  bool idle = false;     // the child at below-normal priority
};

// Calls `on_frame` for each frame. Fails with "no output from ffmpeg" when no decoder choice gave a
// frame, with the start error when ffmpeg cannot be run, and with "stopped: a match started"
// (kind Cancelled) when `keep_going` says no. `reset` runs before each decoder attempt, so a
// caller can drop what a failed attempt gave.
Result<void> decode_window(const std::filesystem::path& ffmpeg,
                           const std::filesystem::path& recording, const WindowDecode& w,
                           const std::function<void()>& reset,
                           const std::function<void(std::span<const std::uint8_t>)>& on_frame,
                           const std::function<bool()>& keep_going, std::uint32_t period);

}  // namespace brenx::aim
