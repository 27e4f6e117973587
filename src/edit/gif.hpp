#pragma once
// A "GIF" here is a short silent H.264 MP4 with a JPEG poster: at most six seconds of a clip, at
// most 480 pixels wide, 20 frames per second.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace brenx {

struct GifClip {
  std::filesystem::path video;
  std::filesystem::path poster;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint64_t kGifMaxBytes = 8ull * 1024 * 1024;

// The stretch (start, end) in seconds of a clip of `length` seconds: between 1 and 6 seconds,
// inside the clip, in whole milliseconds.
std::pair<double, double> gif_window(double length, double start, double end);

// The picture size for a source of w x h: even sides, the width capped at 480.
std::pair<std::uint32_t, std::uint32_t> gif_size(std::uint32_t w, std::uint32_t h);

// Refuses (and deletes) a video under 1000 bytes or over 8 MiB.
Result<void> check_gif_size(const std::filesystem::path& video);

// Writes "{base}.mp4" and "{base}.jpg" into `work`.
Result<GifClip> make_gif_clip(const std::filesystem::path& ffmpeg,
                              const std::filesystem::path& clip,
                              const std::filesystem::path& work, const std::string& base,
                              double start, double end);

}  // namespace brenx
