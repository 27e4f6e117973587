#pragma once
// Enemy outlines near the crosshair: each frame of a fight window (the screen's centre, 960 x 540
// rgb24) is searched for yellow, purple and red outline candidates with their head; from the
// tracks built of them the fight's sight facts (when the enemy was seen, how far off the
// crosshair was, when it was on target) and where each bullet went.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "aim/store/report.hpp"
#include "aim/window_decode.hpp"
#include "common/error.hpp"

namespace brenx::aim {

inline constexpr std::uint32_t kSightWidth = 960;
inline constexpr std::uint32_t kSightHeight = 540;
inline constexpr std::size_t kSightFrameBytes = std::size_t{kSightWidth} * kSightHeight * 3;

enum class OutlineColour : std::uint8_t { Yellow, Purple, Red };
inline constexpr std::array<const char*, 3> kOutlineColourNames = {"yellow", "purple", "red"};

// One outline candidate on one frame, relative to the screen centre; x1 and y1 exclusive.
struct Detection {
  bool head = false;
  std::int32_t hx = 0, hy = 0;
  bool top_known = false;
  std::int32_t top_y = 0;
  std::int32_t n = 0;
  std::int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool operator==(const Detection&) const = default;
};

// Per colour, one entry per decoded frame: that frame's detections.
using SightWindow = std::array<std::vector<std::vector<Detection>>, 3>;

struct TrackPoint {
  std::uint32_t frame = 0;  // within the window
  Detection d;
};
using Track = std::vector<TrackPoint>;

// The detections of one frame, per colour.
std::array<std::vector<Detection>, 3> detect_outlines(std::span<const std::uint8_t> rgb);

// Whether a track's boxes move and change like an outline's.
bool box_track_stable(const Track& track);

struct SightReading {
  std::optional<Sight> sight;
  std::vector<BulletAim> bullet_aim;
};
SightReading read_sight(std::span<const Track> tracks, std::int64_t start_ms, std::uint32_t fps,
                        std::span<const std::int64_t> bullets, std::int64_t end_ms);

// The stretch a fight window reads: [start_ms, end_ms) of the recording, its centre (960 x 540
// at 1920 x 1080, cropped at `scale` and scaled to 960 x 540) at `fps`, as rgb24.
WindowDecode sight_decode(std::int64_t start_ms, std::int64_t end_ms, double scale, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps);
// Appends the outlines of one decoded centre frame to the window.
void add_sight_frame(SightWindow& window, std::span<const std::uint8_t> rgb);

// Decodes the window [start_ms, end_ms) and finds the outlines of every frame. `keep_going` is
// asked every `period` frames.
Result<SightWindow> read_sight_frames(std::int64_t start_ms, std::int64_t end_ms,
                                      const std::filesystem::path& recording, double scale,
                                      std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      const std::function<bool()>& keep_going, std::uint32_t period);

}  // namespace brenx::aim
