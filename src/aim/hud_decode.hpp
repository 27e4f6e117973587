#pragma once
// The decode of the HUD stage: every frame of a recording at the analysis rate F, cut into the
// eleven HUD windows and stacked into one 180 x 1510 gray picture (digits.hpp).
//
// The contract is ffmpeg's own graph (`hud_filter_graph`): an fps filter from time 0, then per
// window a crop at even positions, gray, a bilinear scale to the band size and a pad to 180
// columns; the combat report's window is its V plane, area-scaled. The graph runs one frame at a
// time through a serial filter chain and is too slow for a whole match, so the reading decodes
// in process instead (`HudDecoder`): libavcodec with frame threads, each window cut from the
// decoded planes and scaled by libswscale with the graph's scaler, the frames picked as the fps
// filter picks them. Tests hold the two to the same bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aim/digits.hpp"
#include "aim/store/report.hpp"
#include "common/error.hpp"

namespace brenx::aim {

// One HUD window: its geometry key, its place at 1920 x 1080, its band in the stack, and
// whether it is read from the V (chroma) plane.
struct HudBand {
  std::string_view key;
  Rect at1080;
  WindowBand band;
  bool chroma = false;
};

inline constexpr std::size_t kHudWindows = 11;
extern const std::array<HudBand, kHudWindows> kHudBands;

// The rectangle of window k (table order) in a geometry.
Rect geometry_rect(const Geometry& g, std::size_t k);
// The crop of window k: position and size with the lowest bit cleared (chroma stays aligned),
// and a size that comes out below 4 becomes 2.
Rect hud_crop(const Geometry& g, std::size_t k);

// ffmpeg's filter graph of the HUD stage (output label "[o]").
std::string hud_filter_graph(std::uint32_t fps, const Geometry& g);
// The whole ffmpeg argument list of the graph's decode (software, two threads), from `seek_s`
// seconds when given, writing raw gray stacks to stdout.
std::vector<std::string> hud_graph_args(std::string_view path, std::uint32_t fps, const Geometry& g,
                                        std::optional<std::uint32_t> seek_s);

// The decoder modes, tried in this order: hardware decoding through CUDA, through VA-API, then
// software decoding with two threads.
enum class DecodeMode : std::uint8_t { Cuda = 0, Vaapi = 1, Software = 2 };
std::string_view mode_name(DecodeMode m);

class HudDecoder {
 public:
  // Opens the recording for decoding in this mode. Frames come from slot `first_slot` on (slot n
  // is time n / fps from the start of the file); `seek_s`, when given, starts the decode at the
  // key frame before that second. Fails when the file cannot be opened or the mode is not
  // available here.
  static Result<std::unique_ptr<HudDecoder>> open(const std::string& path, DecodeMode mode, std::uint32_t fps,
                                                  const Geometry& g, std::optional<std::uint32_t> seek_s,
                                                  std::uint64_t first_slot);
  ~HudDecoder();
  HudDecoder(const HudDecoder&) = delete;
  HudDecoder& operator=(const HudDecoder&) = delete;

  // The next stacked frame (kStackBytes) into `stack`: true when one was written, false at the
  // end of the video. An error when reading or decoding broke off; `outcome` says how it ended.
  // The pad columns right of each band are written only into a buffer not seen before: a caller
  // hands in the same buffer again only unchanged.
  Result<bool> next(std::span<std::uint8_t> stack);
  const std::string& outcome() const;

  struct Impl;

 private:
  explicit HudDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenx::aim
