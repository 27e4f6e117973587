/*
 * Works out the picture size of a render and builds the ffmpeg filter text for its crop and colour
 * look. The functions hold no state; the strings are meant for a filter chain, where the comma
 * parts one filter from the next.
 */
#include "edit/looks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "edit/filter_text.hpp"

namespace brenx {

namespace {

// Twice round(long_side * 1080 / short_side * 0.5): the long side scaled to a short side of 1080,
// kept even.
std::uint32_t even_scaled(std::uint32_t long_side, std::uint32_t short_side) {
  // 2560x1440 gives round(2560 * 1080 / 1440 * 0.5) = 960, doubled to 1920. Both callers pass a
  // short side above 1080, so the divisor is never zero.
  double v = std::round(static_cast<double>(long_side) * 1080.0 / short_side * 0.5);
  v = std::clamp(v, 0.0, 4294967295.0);
  auto half = static_cast<std::uint64_t>(v);
  if (half < 2) half = 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(half * 2, 0xFFFFFFFFu));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> output_size(std::string_view aspect, std::uint32_t w,
                                                    std::uint32_t h) {
  if (aspect == "9:16") return {1080, 1920};
  // Only a short side above 1080 is scaled down; smaller sources keep their size.
  if (h > w && w > 1080) return {1080, even_scaled(h, w)};
  if (h <= w && h > 1080) return {even_scaled(w, h), 1080};
  return {w, h};
}

std::string crop_width_filter(std::uint32_t a, std::uint32_t b, double x, std::uint32_t W,
                              std::uint32_t H) {
  // ffmpeg works out the crop from the input: 9:16 on 1920x1080 gives trunc(1080*9/16/2)*2 = 606
  // wide, and x = 0.5 starts it at (1920-606)*0.5 = 657.
  return fmt::format(
      "crop=w=trunc(ih*{}/{}/2)*2:h=ih:x=(iw-trunc(ih*{}/{}/2)*2)*{}:y=0,"
      "scale={}:{}:flags=lanczos,unsharp=5:5:0.5:5:5:0.0",
      a, b, a, b, fixed(x, 4), W, H);
}

std::optional<std::string> look_filter(std::string_view look) {
  if (look == "vivid") return "eq=saturation=1.35:contrast=1.06";
  if (look == "cinematic") return "eq=contrast=1.12:saturation=0.85:brightness=-0.02";
  if (look == "mono") return "hue=s=0,eq=contrast=1.1";
  return extra_look_filter(look);
}

std::optional<std::string> extra_look_filter(std::string_view look) {
  if (look == "punch") return "eq=contrast=1.22:saturation=1.7:gamma=0.96,unsharp=5:5:0.9";
  if (look == "neon")
    return "colorbalance=rs=0.08:bs=0.14:rh=0.1:bh=-0.04,eq=saturation=1.6:contrast=1.12";
  if (look == "teal")
    return "colorbalance=rs=-0.12:gs=0.02:bs=0.16:rh=0.12:gh=0.04:bh=-0.12,"
           "eq=saturation=1.25:contrast=1.08";
  if (look == "crush") return "eq=contrast=1.4:brightness=-0.05:saturation=1.3,unsharp=3:3:0.6";
  // An unknown name gives no filter, which also covers "none".
  return std::nullopt;
}

}  // namespace brenx
