#pragma once
// What the clip jobs need to know about a clip before they build a filter graph (length, picture
// size and rate, sound), read by the shared media probe; the jobs' ffmpeg runner is the shared
// one (common/ffmpeg_run.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ffmpeg_run.hpp"

namespace brenx {

struct ClipInfo {
  double fps = 60;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
};

inline constexpr const char* kClipUnreadable = "ffmpeg could not read that clip";

// The clip's length, picture and sound from its container (no ffmpeg run: `ffmpeg` is taken for
// the same calling shape as the other clip tools). Fails with "ffmpeg could not read that clip"
// when the file cannot be read or has no usable video stream or length, with the probe's
// sentence when it states values out of range, and with "The clip could not be read in time"
// when the file stops answering.
Result<ClipInfo> probe_clip(const std::filesystem::path& ffmpeg, const std::filesystem::path& clip);

}  // namespace brenx
