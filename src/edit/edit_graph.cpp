/*
 * Turns one edit into an ordered list of ffmpeg filter chains that hand labelled streams to each
 * other. The pieces come from segment_filters as [v0], [a0] and so on, and are joined into [vc]
 * and [ac]. From there picture and sound go separate ways, to [vout] and [aout]. Scripts needed by
 * the pieces and the effects collect in one shared list, so the graph is usable only together with
 * those files.
 */
#include "edit/edit_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "edit/captions.hpp"
#include "edit/effects.hpp"
#include "edit/fonts.hpp"
#include "edit/looks.hpp"
#include "edit/ramp.hpp"
#include "edit/segments.hpp"

namespace brenx {

std::optional<std::string> transition_name(std::string_view transition) {
  for (std::string_view name : {"whip", "zoomblur", "flash", "glitch", "smoothzoom"})
    if (transition == name) return std::string(name);
  return std::nullopt;
}

EditGraph build_edit_graph(const Edit& edit, const ClipInfo& info, const RenderOptions& options) {
  EditGraph g;
  auto& chains = g.chains;
  // At volume 0.001 or less the sound is left out, not muted. Later chains that name an audio
  // label test this flag, since a label without a source makes ffmpeg reject the graph.
  const bool audio = edit.volume > 0.001 && info.has_audio;
  const size_t n = edit.segments.size();
  const bool crossfade = edit.transition == "fade" && n > 1;
  const auto motion = transition_name(edit.transition);
  g.audio = audio;
  g.high_rate = !edit.effects.empty() || motion.has_value();
  chains = segment_filters(0, edit.segments, info.fps, audio, "", g.scripts);

  if (n == 1) {
    chains.push_back("[v0]null[vc]");
    if (audio) chains.push_back("[a0]anull[ac]");
  } else if (!crossfade) {
    // concat takes its inputs piece by piece, [v0][a0][v1][a1], not all pictures first.
    std::string inputs;
    for (size_t i = 0; i < n; ++i)
      inputs += audio ? fmt::format("[v{}][a{}]", i, i) : fmt::format("[v{}]", i);
    chains.push_back(fmt::format("{}concat=n={}:v=1:a={}[vc]{}", inputs, n, audio ? 1 : 0,
                                 audio ? "[ac]" : ""));
  } else {
    // Each xfade offset counts on the stream joined so far, which every earlier overlap has
    // shortened. Pieces of 4, 3 and 5 s with D = 0.5 give offsets 3.5 and 6.0, and 11 s in all.
    const double D = fade_overlap(edit.segments);
    const auto L = piece_durations(edit.segments);
    double o = 0;
    std::string pv = "v0", pa = "a0";
    for (size_t i = 1; i < n; ++i) {
      o += L[i - 1] - D;
      const bool last = i == n - 1;
      std::string nv = last ? "vc" : fmt::format("x{}", i);
      std::string na = last ? "ac" : fmt::format("y{}", i);
      chains.push_back(fmt::format(
          "[{}][v{}]xfade=transition=fade:duration={:.3f}:offset={:.3f}[{}]", pv, i, D, o, nv));
      if (audio) chains.push_back(fmt::format("[{}][a{}]acrossfade=d={:.3f}[{}]", pa, i, D, na));
      pv = std::move(nv);
      pa = std::move(na);
    }
  }

  const auto [W, H] = output_size(edit.aspect, info.width, info.height);
  std::vector<std::string> base;
  if (auto look = look_filter(edit.look)) base.push_back(*look);
  // Crops only a source wider than 9:16, with a small tolerance for rounded sizes. At height 1920
  // the limit is 17280 + 38, so width 1082 (17312) is only scaled if needed and 1083 (17328) is
  // cropped.
  if (edit.aspect == "9:16" && 16 * info.width > 9 * info.height + info.height / 50)
    base.push_back(crop_width_filter(9, 16, edit.cropX, W, H));
  else if (W != info.width || H != info.height)
    base.push_back(fmt::format("scale={}:{}", W, H));

  struct Animated {
    // Place in edit.texts, which names the caption's work file; the labels count animated captions
    // alone, so the two numbers can differ.
    size_t index;
    std::uint32_t px;
  };
  std::vector<Animated> animated;
  for (size_t i = 0; i < edit.texts.size(); ++i) {
    const auto& t = edit.texts[i];
    const auto px = static_cast<std::uint32_t>(std::max(12.0, std::round(t.size * H)));
    const std::string file = fmt::format("text-{}.txt", i);
    if (t.anim.empty())
      base.push_back(caption_drawtext(t, kSystemFontFile, kDisplayFontFile, file, px) +
                     fmt::format(":enable='between(t\\,{:.3f}\\,{:.3f})'", t.start, t.end));
    else
      animated.push_back({i, px});
  }

  std::vector<TransitionMark> marks;
  if (motion && n >= 2) {
    const auto L = piece_durations(edit.segments);
    double t = 0;
    for (size_t k = 1; k < n; ++k) {
      // Pieces of 4, 3 and 5 s put marks at 4 and 7; motion transitions do not overlap the pieces.
      t += L[k - 1];
      marks.push_back({*motion, t});
    }
  }

  if (animated.empty() && edit.effects.empty() && marks.empty()) {
    base.push_back("format=yuv420p");
    chains.push_back(fmt::format("[vc]{}[vout]", join_texts(base, ",")));
  } else {
    chains.push_back(fmt::format("[vc]{}[vp]", base.empty() ? "null" : join_texts(base, ",")));
    std::string current = "vp";
    for (size_t k = 0; k < animated.size(); ++k) {
      const auto& t = edit.texts[animated[k].index];
      const double px = animated[k].px;
      const double factor = t.style == "lyric" ? 0.45 : 0.58;
      // The text is not measured here: ten characters at 54 px count as 10 * 0.58 * 54 = 313.2 px,
      // capped at the frame width.
      const double ew = std::min(static_cast<double>(scalar_count(t.text)) * factor * px,
                                 static_cast<double>(W));
      // The last two values are the caption's centre. x = 0 puts the estimated box at the left
      // edge, x = 1 at the right, and x = 0.5 centres it on W / 2.
      CaptionLayer layer{
          caption_drawtext(t, kSystemFontFile, kDisplayFontFile,
                           fmt::format("text-{}.txt", animated[k].index), animated[k].px),
          t.anim,
          t.start,
          t.end,
          (W - ew) * t.x + ew * 0.5,
          (H - px) * t.y + px * 0.5};
      auto r = text_anim_filters(layer, W, H, info.fps, fmt::format("tx{}", k));
      chains.push_back(r.chain);
      // Each overlay draws on the previous result, so later captions lie on top; eof_action=pass
      // lets the picture run on after a caption stream ends.
      chains.push_back(fmt::format("[{}][tx{}]overlay=eof_action=pass:format=auto{}[to{}]",
                                   current, k, r.enable ? ":enable=" + *r.enable : "", k));
      current = fmt::format("to{}", k);
    }
    auto fx = effect_filters(current, "vout", edit.effects, marks, info.fps, W, H, g.scripts);
    // With animated captions alone effect_filters returns nothing, and [vout] still has to be
    // produced.
    if (fx.empty()) chains.push_back(fmt::format("[{}]format=yuv420p[vout]", current));
    chains.insert(chains.end(), fx.begin(), fx.end());
  }
  if (audio) chains.push_back(fmt::format("[ac]volume={:.3f}[aout]", edit.volume));
  g.video_label = "[vout]";
  if (options.preview) {
    chains.push_back(fmt::format("[vout]scale=-2:{}[vprev]", options.height));
    g.video_label = "[vprev]";
  }
  return g;
}

}  // namespace brenx
