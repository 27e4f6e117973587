#pragma once
// What the aim reading learns of a recording before decoding it: ffmpeg's description of the
// video stream (size, frame rate) and the file's duration, read from the text ffmpeg prints when
// it is given a file and nothing to do.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx::aim {

struct ProbeResult {
  std::uint32_t width = 0, height = 0;
  double fps = 60.0;             // 60 when ffmpeg names no rate
  std::int64_t duration_ms = 0;  // 0 when ffmpeg names no duration
  bool operator==(const ProbeResult&) const = default;
};

// Reads ffmpeg's description (its standard error). Fails with "ffmpeg could not describe {path}"
// when there is no video stream line or no frame size on it.
Result<ProbeResult> parse_probe(std::string_view ffmpeg_text, std::string_view path);
// Runs `ffmpeg -hide_banner -i path` at low priority and reads what it says.
Result<ProbeResult> probe_recording(const std::string& ffmpeg, const std::string& path);

// The analysis frame rate: the probed rate rounded and held to 20..60.
std::uint32_t analysis_fps(double probed_fps);

}  // namespace brenx::aim
