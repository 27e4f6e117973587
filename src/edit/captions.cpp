#include "edit/captions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "edit/filter_text.hpp"

namespace brenx {

std::string caption_drawtext(const TextOverlay& caption, std::string_view system_font_file,
                             std::string_view display_font_file, std::string_view text_file,
                             std::uint32_t font_size) {
  const bool lyric = caption.style == "lyric";
  std::string head =
      fmt::format("drawtext=fontfile={}:textfile={}:expansion=none:fontsize={}:fontcolor=white",
                  work_file_ref(lyric ? display_font_file : system_font_file),
                  work_file_ref(text_file), font_size);
  std::string place = fmt::format(":x=(w-text_w)*{}:y=(h-text_h)*{}", fixed(caption.x, 4),
                                  fixed(caption.y, 4));
  if (lyric) {
    std::uint32_t s = std::max<std::uint32_t>(2, font_size / 30);
    return fmt::format("{}:shadowcolor=black@0.55:shadowx={}:shadowy={}{}", head, s, s, place);
  }
  std::uint32_t b = std::max<std::uint32_t>(2, font_size / 12);
  return fmt::format("{}:borderw={}:bordercolor=black{}", head, b, place);
}

namespace {

struct Motion {
  std::string scale = "1";
  std::string dx = "0";
  std::string dy = "0";
};

Motion motion_of(std::string_view anim, double W, double H) {
  if (anim == "pop") return {"1+0.35*exp(-T*9)*cos(T*28)", "0", "0"};
  if (anim == "slam")
    return {"1+1.4*pow(max(0,1-T/0.14),2)",
            fmt_num(W * 0.012) + "*exp(-max(0,T-0.14)*14)*sin(T*90)*gte(T,0.14)",
            fmt_num(H * 0.012) + "*exp(-max(0,T-0.14)*14)*sin(T*71)*gte(T,0.14)"};
  if (anim == "shake")
    return {"1", fmt_num(W * 0.006) + "*(sin(T*47)+0.5*sin(T*113))",
            fmt_num(H * 0.006) + "*(sin(T*59+1)+0.5*sin(T*97))"};
  if (anim == "rise") return {"1", "0", fmt_num(H * 0.08) + "*pow(max(0,1-T/0.25),3)"};
  if (anim == "glitch")
    return {"1", fmt_num(W * 0.01) + "*(mod(floor(T*30)*7,5)-2)*lt(T,0.3)", "0"};
  return {};
}

// Seconds after which an animation's motion moves no pixel of a layer `reach` pixels across:
// ffmpeg's perspective places each pixel to 1/256 px, so once the motion shifts every point by
// less than 1/1024 px (half that step, and half again for rounding) the warp copies the layer as
// it is. None for a motion that never settles.
std::optional<double> motion_settles(std::string_view anim, double W, double H, double reach) {
  constexpr double kStill = 1.0 / 1024;
  // The decaying terms bounded by their envelope (1 % over it covers 1/s - 1 against s - 1).
  if (anim == "pop") return std::max(0.5, std::log(0.35 * 1.01 * reach / kStill) / 9);
  if (anim == "slam")
    return 0.14 + std::max(0.0, std::log(1.01 * (W * 0.012 + H * 0.012) / kStill) / 14);
  if (anim == "rise") return 0.25;
  if (anim == "glitch") return 0.3;
  return std::nullopt;
}

std::optional<std::string> motion_filter(const Motion& m, std::string_view anim,
                                         const CaptionLayer& layer, double W, double H,
                                         double rows, double fps) {
  if (m.scale == "1" && m.dx == "0" && m.dy == "0") return std::nullopt;
  std::string program = fmt::format("st(0,on/{});st(1,{});st(2,{});st(3,{});", fmt_num(fps),
                                    m.scale, m.dx, m.dy);
  const std::string p = time_to_register(program);
  const std::string cx = fmt_num(layer.cx);
  const std::string cy = fmt_num(layer.cy - layer.band_top);
  auto x = [&](std::string_view k) {
    return quote_expr(fmt::format("{}{}+({}-{})/ld(1)-ld(2)", p, cx, k, cx));
  };
  auto y = [&](std::string_view k) {
    return quote_expr(fmt::format("{}{}+({}-{})/ld(1)-ld(3)", p, cy, k, cy));
  };
  // The warp runs only while the caption moves: after that each frame would come out as it went
  // in. One frame of margin covers the frame count the motion's clock starts from.
  std::string enable;
  if (auto settled = motion_settles(anim, W, H, std::max(W, rows)))
    enable = ":enable=" + quote_expr(fmt::format("lt(t,{})", fmt_num(*settled + 1 / fps)));
  return fmt::format(
      "perspective=interpolation=linear:eval=frame:x0={}:y0={}:x1={}:y1={}:x2={}:y2={}:x3={}:"
      "y3={}{}",
      x("0"), y("0"), x("W"), y("0"), x("0"), y("H"), x("W"), y("H"), enable);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> layer_band(std::string_view animation, double cy,
                                                   double reach, std::uint32_t height) {
  // The largest scale and vertical shift of each motion above.
  const double H = height;
  double scale = 1;
  double shift = 0;
  if (animation == "pop") scale = 1.35;
  if (animation == "slam") {
    scale = 2.4;
    shift = H * 0.012;
  }
  if (animation == "shake") shift = H * 0.006 * 1.5;
  if (animation == "rise") shift = H * 0.08;
  const double r = scale * (reach + shift) + 8;
  const double top = std::max(0.0, std::floor((cy - r) / 2) * 2);
  const double bottom = std::min(H, std::ceil((cy + r) / 2) * 2);
  if (bottom - top > H * 0.75) return {0, height};
  return {static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom - top)};
}

CaptionLayerFilters text_anim_filters(const CaptionLayer& layer, std::uint32_t width,
                                      std::uint32_t height, double fps, std::string_view label) {
  const std::string_view anim = layer.animation;
  const double d = std::max(layer.end - layer.start, 0.1);
  std::vector<std::string> filters;
  const std::uint32_t rows = layer.band_height > 0 ? layer.band_height : height;
  // The drawn caption is the same on every frame: drawn once, then moved and faded frame by frame.
  filters.push_back(still_source(fmt::format("color=c=black@0.0:s={}x{}", width, rows), fps));
  filters.push_back("format=rgba");
  filters.push_back(layer.drawing);
  filters.push_back(hold_still(d, fps));
  if (auto m = motion_filter(motion_of(anim, width, height), anim, layer, width, height, rows, fps))
    filters.push_back(std::move(*m));
  if (anim == "slam") filters.push_back("lagfun=decay=0.82");
  if (anim == "glitch") {
    std::uint32_t n = std::max<std::uint32_t>(2, width / 160);
    filters.push_back(fmt::format("rgbashift=rh=-{}:bh={}", n, n));
  }
  double fade_in = 0;
  if (anim == "fade") fade_in = 0.25;
  if (anim == "rise") fade_in = 0.18;
  if (anim == "pop" || anim == "slam" || anim == "shake" || anim == "glitch") fade_in = 0.05;
  if (fade_in > 0)
    filters.push_back(fmt::format("fade=t=in:st=0:d={}:alpha=1", fmt_num(std::min(fade_in, d / 3))));
  double r = std::min(anim == "fade" ? 0.25 : 0.08, d / 3);
  filters.push_back(
      fmt::format("fade=t=out:st={}:d={}:alpha=1", fmt_num(std::max(d - r, 0.0)), fmt_num(r)));

  std::string chain = join_texts(filters, ",") + fmt::format(",setpts=PTS+{}/TB[{}]", fmt_num(layer.start), label);

  CaptionLayerFilters out{std::move(chain), std::nullopt};
  if (anim == "flicker")
    out.enable = quote_expr(fmt::format("not(between(t,{},{})*lt(mod(floor((t-{})*24),2),1))",
                                        fmt_num(layer.start), fmt_num(layer.start + 0.3),
                                        fmt_num(layer.start)));
  return out;
}

}  // namespace brenx
