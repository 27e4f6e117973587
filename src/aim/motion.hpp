#pragma once
// How the player's view moved, from the picture alone: small gray frames of the whole screen at
// 60 frames/s, and for each frame the horizontal slide of a region above the crosshair against
// the previous frame, found by block matching.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "aim/store/progress.hpp"
#include "aim/window_decode.hpp"
#include "common/error.hpp"

namespace brenx::aim {

inline constexpr std::uint32_t kMotionWidth = 480;
inline constexpr std::uint32_t kMotionHeight = 270;
inline constexpr std::size_t kMotionFrameBytes = std::size_t{kMotionWidth} * kMotionHeight;

struct MotionRegion {
  std::uint32_t x_from = 96, x_to = 384, row_from = 60, row_to = 124;
  std::uint32_t min_blocks = 6;
};

struct Motion {
  float dx = 0, dy = 0;
};

// The median; the mean of the two middle values for an even count. Sorts `values`.
float median(std::vector<float>& values);

// The region's shift from `prev` to `cur` (motion-frame pixels per frame), or none when fewer
// than the minimum number of blocks gave a clear answer in each direction.
std::optional<Motion> read_motion(std::span<const std::uint8_t> prev,
                                  std::span<const std::uint8_t> cur, const MotionRegion& region);

// Collects a window's frames into its turn reading: duplicates of the previous frame share the
// motion measured at the next changed frame.
class MotionWindow {
 public:
  explicit MotionWindow(std::int64_t from_ms) : from_ms_(from_ms) {}
  void add(std::span<const std::uint8_t> frame);
  TurnWindow finish() const;

 private:
  std::int64_t from_ms_;
  std::vector<std::uint8_t> prev_;
  std::size_t duplicates_ = 0;
  std::vector<std::optional<float>> dx_;
};

// The stretch a turn window reads: [from_ms, to_ms) of the recording at 60 frames/s, the whole
// picture scaled to 480 x 270 gray.
WindowDecode motion_decode(std::int64_t from_ms, std::int64_t to_ms);

// Decodes [from_ms, to_ms) of the recording and reads its turns. `keep_going` is asked every
// `period` frames; false stops with "stopped: a match started".
Result<TurnWindow> read_motion_frames(std::int64_t from_ms, std::int64_t to_ms,
                                      const std::filesystem::path& recording,
                                      const std::function<bool()>& keep_going, std::uint32_t period,
                                      int threads = kWindowDecodeThreads);

}  // namespace brenx::aim
