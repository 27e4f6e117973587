#pragma once
// What the aim reading learns of a recording before decoding it: the video's size and frame
// rate and the file's duration, from the shared media probe (the container's own fields).
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace brenx::aim {

struct ProbeResult {
  std::uint32_t width = 0, height = 0;
  double fps = 60.0;             // 60 when the file names no rate
  std::int64_t duration_ms = 0;  // 0 when the file names no duration
  bool operator==(const ProbeResult&) const = default;
};

// Reads the recording (`ffmpeg` is not run). Fails with "ffmpeg could not describe {path}" when
// the file cannot be read or has no usable video stream, with the probe's sentence when it
// states values out of range, and with "{file name} could not be read in time" when the file
// stops answering.
Result<ProbeResult> probe_recording(const std::string& ffmpeg, const std::string& path);

// The analysis frame rate: the probed rate rounded and held to 20..60.
std::uint32_t analysis_fps(double probed_fps);

}  // namespace brenx::aim
