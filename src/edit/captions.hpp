#pragma once
// Captions as drawtext filters, and the animated caption layers: a caption drawn on a transparent
// layer of its own, scaled, shaken, dropped in or faded, shifted to its start and overlaid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "edit/model.hpp"

namespace brenx {

// The drawtext filter of a caption. The file names are names inside the render's work folder
// (ffmpeg runs there): the render copies the caption text and the fonts in, so no user path and
// no caption text is ever written into the filter text. Expansion is off, so "%" and "\" in a
// caption are drawn as they are.
std::string caption_drawtext(const TextOverlay& caption, std::string_view system_font_file,
                             std::string_view display_font_file, std::string_view text_file,
                             std::uint32_t font_size);

struct CaptionLayer {
  std::string drawing;    // the caption's drawtext filter
  std::string animation;  // "pop", "slam", "shake", "rise", "glitch", "fade", "flicker"
  double start = 0;
  double end = 0;
  double cx = 0;  // estimated caption centre in output pixels
  double cy = 0;
  // The layer may be a band of the frame's full width, from row `band_top`, `band_height` rows
  // high (0: the whole frame), where the caption stays however it moves: a full-frame layer
  // spends most of its moving and blending on transparent pixels. The drawing is then placed in
  // the band's rows; the motion is the same as on the whole frame.
  std::uint32_t band_top = 0;
  std::uint32_t band_height = 0;
};

struct CaptionLayerFilters {
  std::string chain;                  // from its own source to the pad [label]
  std::optional<std::string> enable;  // the overlay's enable expression (flicker only)
};

// The rows (top, height; both even) of a band of the frame that holds a caption layer whose
// drawing lies within `reach` pixels above and below `cy`, however its animation scales and shakes
// it; (0, height) when the band would be most of the frame.
std::pair<std::uint32_t, std::uint32_t> layer_band(std::string_view animation, double cy,
                                                   double reach, std::uint32_t height);

CaptionLayerFilters text_anim_filters(const CaptionLayer& layer, std::uint32_t width,
                                      std::uint32_t height, double fps, std::string_view label);

}  // namespace brenx
