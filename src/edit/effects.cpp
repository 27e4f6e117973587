/*
 * Builds the effect part of the filter graph as one path with optional side branches. Filters
 * before the RGB stage gather in `front`, which leads to [fxs], with glow as a branch screened
 * over it; filters after it gather in `back`, which leads to the output label. Effects with a
 * fixed strength are switched by enable windows, while the whip blur and colour shift change frame
 * by frame through sendcmd scripts. Those scripts are appended to the caller's list and must exist
 * as files before ffmpeg starts. Times are seconds of the joined clip.
 */
#include "edit/effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "edit/camera.hpp"

namespace brenx {

namespace {

// Averages three successive frames; the scale of about 1/3 keeps the brightness of the sum
// unchanged.
constexpr const char* kBlurTmix = "tmix=frames=3:weights='1 1 1':scale=0.3333";
// dblur refuses a radius below 1 (ffmpeg 5.1), so the whip blur rests at 1 outside its frames.
constexpr double kLeastDblurRadius = 1.0;
constexpr double kGlitchMarkAmount = 0.8;
// Effect windows this close count as one, so touching windows give one enable term.
constexpr double kTouching = 1e-6;

// The quoted enable expression of merged windows.
std::string q(std::vector<Window> windows) {
  auto merged = merge_windows(std::move(windows), kTouching);
  return quote_expr(enable_expr(merged));
}

std::vector<Window> windows_of(std::span<const Fx> effects, std::string_view kind) {
  std::vector<Window> out;
  for (const auto& f : effects)
    if (f.kind == kind) out.push_back({f.start, f.end});
  return out;
}

// One filter instance serves all windows of a kind, so it can have only one strength: the largest
// amount, or 0 when there is none.
double max_amount(std::span<const Fx> effects, std::string_view kind) {
  double m = 0;
  for (const auto& f : effects)
    if (f.kind == kind) m = std::max(m, f.amount);
  return m;
}

bool any_of_kind(std::span<const Fx> effects, std::string_view kind) {
  return std::any_of(effects.begin(), effects.end(), [&](const Fx& f) { return f.kind == kind; });
}

// Time x rate rounded half away from zero, saturating, NaN as 0.
std::int64_t frame_of(double t, double fps) {
  // The limits are tested before the cast because converting NaN or an out-of-range double to an
  // integer is undefined in C++.
  double f = std::round(t * fps);
  if (std::isnan(f)) return 0;
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::int32_t saturate32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The larger shift of a frame wins; the stored one on a tie.
void insert_shift(std::map<std::int64_t, std::int32_t>& shifts, std::int64_t frame,
                  std::int32_t v) {
  // A new frame starts at 0, so even a zero shift leaves an entry. The comparison is done in 64
  // bits because the absolute value of the smallest 32-bit integer does not fit in 32.
  auto& slot = shifts[frame];
  if (std::abs(static_cast<std::int64_t>(v)) > std::abs(static_cast<std::int64_t>(slot)))
    slot = v;
}

// Radius rises linearly to the cut and falls again within 0.09 s on each side. At width 1920 it is
// 70 on the cut and 35 at 0.045 s away; the width factor keeps the look alike at other sizes. The
// line half a frame past the window puts the radius back to rest.
std::string whip_script(std::span<const TransitionMark> whips, double fps, double W) {
  const double e = 0.09;
  std::string text;
  for (const auto& m : whips) {
    for (double u : grid_times(fps, m.t - e, m.t + e)) {
      double w = std::clamp(1 - std::abs(u - m.t) / e, 0.0, 1.0);
      double r = std::max(w * (W / 1920) * 70, kLeastDblurRadius);
      text += fmt::format("{:.4f} dblur@whip radius {:.2f};\n", u, r);
    }
    text += fmt::format("{:.4f} dblur@whip radius {:.2f};\n", m.t + e + 0.5 / fps,
                        kLeastDblurRadius);
  }
  return text;
}

// Red and blue move in opposite directions. A reset to 0 is written only where a run of frames
// ends: entries for frames 10, 11 and 14 give resets at 12 and 15, since a command holds until the
// next one.
std::string rgb_script(const std::map<std::int64_t, std::int32_t>& shifts, double fps) {
  std::string text;
  for (auto it = shifts.begin(); it != shifts.end(); ++it) {
    auto [f, v] = *it;
    int s = std::clamp<std::int32_t>(v, -255, 255);
    text += fmt::format("{:.4f} rgbashift@ca rh {}, rgbashift@ca bh {};\n",
                        static_cast<double>(f) / fps, -s, s);
    auto next = std::next(it);
    if (next == shifts.end() || next->first != f + 1)
      text += fmt::format("{:.4f} rgbashift@ca rh 0, rgbashift@ca bh 0;\n",
                          static_cast<double>(f + 1) / fps);
  }
  return text;
}

}  // namespace

// Each term is 1 inside its window and 0 outside, so the sum is nonzero whenever some window is
// open. Commas stay bare here; quote_expr escapes them.
std::string enable_expr(std::span<const Window> windows) {
  if (windows.empty()) return "0";
  std::vector<std::string> terms;
  for (const auto& [a, b] : windows)
    terms.push_back(fmt::format("between(t,{},{})", fmt_num(a), fmt_num(b)));
  return join_texts(terms, "+");
}

std::vector<Window> merge_windows(std::vector<Window> windows, double gap) {
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& a, const Window& b) { return a.first < b.first; });
  std::vector<Window> out;
  for (const auto& w : windows) {
    if (!out.empty() && w.first <= out.back().second + gap)
      out.back().second = std::max(out.back().second, w.second);
    else
      out.push_back(w);
  }
  return out;
}

// Starts at the frame at or before a, so results are multiples of 1 / fps, not offsets from a. At
// 10 fps, [0.25, 0.5] gives 0.3, 0.4 and 0.5; the 1e-9 slack keeps border frames despite rounding.
// fps must be positive.
std::vector<double> grid_times(double fps, double a, double b) {
  std::vector<double> out;
  const double step = 1 / fps;
  for (double d = std::floor(a / step) * step; d <= b + 1e-9; d += step)
    if (d >= a - 1e-9) out.push_back(d);
  return out;
}

std::vector<Fx> markers_of_kind(std::span<const Fx> effects, std::string_view kind) {
  std::vector<Fx> out;
  for (const auto& f : effects)
    if (f.kind == kind) out.push_back(f);
  return out;
}

std::vector<TransitionMark> marks_of_kind(std::span<const TransitionMark> marks,
                                          std::string_view kind) {
  std::vector<TransitionMark> out;
  for (const auto& m : marks)
    if (m.kind == kind) out.push_back(m);
  return out;
}

std::vector<std::string> effect_filters(std::string_view in, std::string_view out,
                                        std::span<const Fx> effects,
                                        std::span<const TransitionMark> marks, double fps,
                                        std::uint32_t width, std::uint32_t height,
                                        std::vector<ScriptFile>& scripts) {
  if (effects.empty() && marks.empty()) return {};
  const double W = width;
  const double H = height;
  std::vector<std::string> front;

  if (auto w = windows_of(effects, "sharpen"); !w.empty())
    front.push_back(fmt::format("unsharp=5:5:{}:enable={}",
                                fmt_num(0.6 + 1.4 * max_amount(effects, "sharpen")), q(w)));

  std::vector<std::string> flash;
  for (const auto& f : markers_of_kind(effects, "flash")) {
    std::string S = fmt_num(f.start), E = fmt_num(f.end);
    // Brightness starts at 0.9 times the amount and falls as a square to 0. The 0.05 s floor
    // avoids division by zero; a flash of 0.02 s is cut off by its window at 0.36 of its peak.
    flash.push_back(fmt::format("{}*pow(1-(t-{})/{},2)*between(t,{},{})", fmt_num(f.amount * 0.9),
                                S, fmt_num(std::max(0.05, f.end - f.start)), S, E));
  }
  for (const auto& m : marks_of_kind(marks, "flash")) {
    double e = effect_ease_seconds(m.kind);
    std::string A = fmt_num(m.t - e), B = fmt_num(m.t), C = fmt_num(m.t + e), N = fmt_num(e);
    // A flash at a cut has two halves: for a cut at 5 s it climbs from 4.93 and fades until 5.07.
    // Both terms include the cut itself, where they add up to 1.8 before min() limits them to 1.
    flash.push_back(fmt::format("0.9*pow((t-{})/{},2)*between(t,{},{})", A, N, A, B));
    flash.push_back(fmt::format("0.9*pow(1-(t-{})/{},2)*between(t,{},{})", B, N, B, C));
  }
  if (!flash.empty())
    front.push_back(fmt::format("eq@flash=eval=frame:brightness={}",
                                quote_expr(fmt::format("min(1,{})", join_texts(flash, "+")))));

  for (const auto& f : markers_of_kind(effects, "fadein"))
    front.push_back(
        fmt::format("fade=t=in:st={}:d={}", fmt_num(f.start), fmt_num(f.end - f.start)));
  for (const auto& f : markers_of_kind(effects, "fadeout"))
    front.push_back(
        fmt::format("fade=t=out:st={}:d={}", fmt_num(f.start), fmt_num(f.end - f.start)));

  // The camera comes before the frame-averaging blur, so its movement is smeared too.
  if (auto camera = marker_camera_filter({effects, marks, fps, width, height}))
    front.push_back(std::move(*camera));

  std::vector<Window> blur = windows_of(effects, "blur");
  for (const auto& m : marks) {
    if (m.kind == "whip" || m.kind == "zoomblur") {
      double e = effect_ease_seconds(m.kind);
      blur.push_back({m.t - e, m.t + e});
    }
  }
  for (const auto& m : marks_of_kind(marks, "smoothzoom")) {
    // Only the inner part of the smoothzoom is blurred: 0.6 * 0.2 = 0.12 s on each side of the
    // cut.
    double e = 0.6 * effect_ease_seconds(m.kind);
    blur.push_back({m.t - e, m.t + e});
  }
  if (!blur.empty()) front.push_back(fmt::format("{}:enable={}", kBlurTmix, q(blur)));

  std::vector<std::string> chains;
  // The trailing comma lets the format filter follow directly, whether or not `front` holds
  // anything.
  std::string F = front.empty() ? "" : join_texts(front, ",") + ",";
  if (!any_of_kind(effects, "glow")) {
    chains.push_back(fmt::format("[{}]{}format=gbrp[fxs]", in, F));
  } else {
    chains.push_back(fmt::format("[{}]{}format=gbrp,split[fxa][fxb]", in, F));
    // The glow keeps only levels above 0.55 and blurs them at a quarter of the width, which is
    // cheaper and makes each sigma reach about four times as far. A narrow and a wide blur are
    // screened together, then scaled back because blend needs inputs of equal size.
    chains.push_back(fmt::format(
        "[fxb]colorlevels=rimin={}:gimin={}:bimin={},scale=iw/4:-2,split[fxc][fxd];"
        "[fxc]gblur=sigma=3[fxe];[fxd]gblur=sigma=14[fxf];"
        "[fxe][fxf]blend=all_mode=screen,scale={}:{}[fxg]",
        "0.55", "0.55", "0.55", width, height));
    // [fxa] has to be the first input: outside the enable windows blend passes that one through.
    // Opacity runs from 0.25 at amount 0 to 0.75 at amount 1.
    chains.push_back(fmt::format("[fxa][fxg]blend=all_mode=screen:all_opacity={}:enable={}[fxs]",
                                 fmt_num(0.25 + 0.5 * max_amount(effects, "glow")),
                                 q(windows_of(effects, "glow"))));
  }

  std::vector<std::string> back;
  auto whips = marks_of_kind(marks, "whip");
  if (!whips.empty()) {
    std::string name = push_script_file(scripts, "whip", whip_script(whips, fps, W));
    std::vector<Window> w;
    for (const auto& m : whips) w.push_back({m.t - 0.09, m.t + 0.09});
    // sendcmd stands ahead of its target so that a command is applied before the frame reaches it.
    // The name dblur@whip must match the one in the script.
    back.push_back(fmt::format("sendcmd=f={}", name));
    back.push_back(fmt::format("dblur@whip=angle=0:radius={}:enable={}",
                               fmt_num(kLeastDblurRadius), q(w)));
  }

  // Rgb and glitch effects share this map and one rgbashift filter, so where they overlap the
  // stronger shift of a frame is used, not the sum.
  std::map<std::int64_t, std::int32_t> shifts;
  const double s = std::max(W, H) / 1920;
  for (const auto& f : markers_of_kind(effects, "rgb")) {
    for (double u : grid_times(fps, f.start, f.end)) {
      // Starts at 2.2 times a base shift and decays towards that base. With amount 0.5 and a
      // longer side of 1920 the base is 8.5, giving 19 pixels at first and 12 after 0.12 s.
      double v = std::round((std::exp(-(u - f.start) / 0.12) * 1.2 + 1) * (f.amount * 11 + 3) * s);
      insert_shift(shifts, frame_of(u, fps), saturate32(v));
    }
  }
  static constexpr double kPattern[] = {1, -0.6, 1.6, 0.2, -1.2};
  auto glitch_burst = [&](double a, double from, double to) {
    auto times = grid_times(fps, from, to);
    for (size_t j = 0; j < times.size(); ++j) {
      // Each pattern value holds for two frames and the pattern repeats after ten. For a = 0.8 at
      // scale 1 the shifts are 26, -15, 41, 5 and -31.
      double v = std::round(kPattern[(j / 2) % 5] * (a * 22 + 8) * s);
      insert_shift(shifts, frame_of(times[j], fps), saturate32(v));
    }
  };
  for (const auto& f : markers_of_kind(effects, "glitch")) glitch_burst(f.amount, f.start, f.end);
  for (const auto& m : marks_of_kind(marks, "glitch"))
    glitch_burst(kGlitchMarkAmount, m.t - 0.09, m.t + 0.09);
  if (!shifts.empty()) {
    std::string name = push_script_file(scripts, "rgb", rgb_script(shifts, fps));
    back.push_back(fmt::format("sendcmd=f={}", name));
    back.push_back("rgbashift@ca=rh=0:bh=0:edge=smear");
  }

  std::vector<Window> noise = windows_of(effects, "glitch");
  for (const auto& m : marks_of_kind(marks, "glitch")) noise.push_back({m.t - 0.09, m.t + 0.09});
  if (!noise.empty()) back.push_back(fmt::format("noise=alls=18:allf=t:enable={}", q(noise)));

  if (auto w = windows_of(effects, "vignette"); !w.empty())
    back.push_back(fmt::format("vignette=angle={}:enable={}",
                               fmt_num(0.25 + 0.45 * max_amount(effects, "vignette")), q(w)));

  if (!any_of_kind(effects, "stutter")) {
    back.push_back("format=yuv420p");
    chains.push_back(fmt::format("[fxs]{}[{}]", join_texts(back, ","), out));
  } else {
    // The split goes last because it ends this chain with two labelled outputs, the normal picture
    // and the copy for the stutter.
    back.push_back("split[fxm][fxc]");
    chains.push_back(fmt::format("[fxs]{}", join_texts(back, ",")));
    // Dropping to 20 fps and returning to the full rate repeats pictures: at 60 fps each one stays
    // for three frames. The overlay shows this copy only inside the stutter windows.
    chains.push_back(fmt::format("[fxc]fps=20,fps={}[fxt]", fmt_num(fps)));
    chains.push_back(fmt::format("[fxm][fxt]overlay=eof_action=pass:enable={},format=yuv420p[{}]",
                                 q(windows_of(effects, "stutter")), out));
  }
  return chains;
}

}  // namespace brenx
