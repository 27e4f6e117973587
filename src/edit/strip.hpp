#pragma once
// The row of small pictures under the clip editor's timeline: 16 frames of the clip side by side,
// 90 pixels high, made once per clip and kept beside it as "{stem}.strip.jpg".
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace brenx {

inline constexpr int kStripFrames = 16;

// The ffmpeg filter that picks the strip's frames of a clip of `length` seconds and tiles them.
std::string strip_filter(double length);

// The strip's path (strip_path of the clip library); an existing strip of more than 1000 bytes is reused without running ffmpeg.
Result<std::filesystem::path> make_timeline_strip(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& clip, double length);

}  // namespace brenx
