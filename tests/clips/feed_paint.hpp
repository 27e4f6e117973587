#pragma once
// Paints kill-feed entries: straight into feed frames for the pure tests, and into full game
// pictures encoded by ffmpeg for the decoding tests (cached in the build folder).
#include <cstdint>
#include <filesystem>
#include <vector>

namespace brenx::test {

// One entry of the feed: the row of its top in the feed frame, from when it shows, and whether
// it carries the headshot icon (at column `icon_x` of the feed frame).
struct PaintedEntry {
  double from_s = 0;
  std::uint32_t top = 0;
  bool icon = false;
  std::uint32_t icon_x = 520;
};
inline constexpr std::uint32_t kEntryRows = 30;

// A feed frame (768 x 281, rgb24) with these entries, as at time `t`.
std::vector<std::uint8_t> feed_rgb(const std::vector<PaintedEntry>& entries, double t = 1e9);
// The same as ffmpeg's gray (BT.601 luma, limited range).
std::vector<std::uint8_t> to_gray(const std::vector<std::uint8_t>& rgb);

// A clip of `seconds` at `fps` of a width x height game picture whose feed region shows the
// entries as they appear. Made once per description and kept under the build folder.
std::filesystem::path feed_clip(const std::vector<PaintedEntry>& entries, double seconds,
                                std::uint32_t fps, std::uint32_t width = 1920,
                                std::uint32_t height = 1080);

}  // namespace brenx::test
