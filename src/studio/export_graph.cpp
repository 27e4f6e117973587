#include "studio/export_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "edit/captions.hpp"
#include "edit/edit_graph.hpp"
#include "edit/effects.hpp"
#include "edit/looks.hpp"
#include "edit/segments.hpp"
#include "studio/normalize.hpp"

namespace brenx::studio {

namespace {

constexpr std::string_view kAformat =
    "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
constexpr double kOutroSeconds = 1.5;

// Times, lengths and levels.
std::string t3(double x) { return fixed(x, 3); }

// Rounds half away from zero, as every size here does.
std::uint32_t whole(double x) { return static_cast<std::uint32_t>(std::max(0.0, std::round(x))); }

std::uint32_t font_size(const Text& caption, std::uint32_t H) {
  return std::max<std::uint32_t>(12, whole(H * caption.size));
}

std::string labels(std::string_view stem, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("[{}{}]", stem, i);
  return out;
}

std::string music_name(const Music& music) {
  return music.title.empty() ? std::string("The song") : fmt::format("\"{}\"", music.title);
}

struct MusicChains {
  std::vector<std::string> chains;
  std::optional<std::string> warning;
};

std::string fade_in(double i) { return i > 0.0005 ? fmt::format(",afade=t=in:st=0:d={}", t3(i)) : ""; }

// The sound graph's reading of a file in the render folder: its first sound stream, timed from 0
// as an ffmpeg input would be. A looped file counts its time on over each new pass by the file's
// length as ffmpeg's own input loop does: the last frame's time and length less the first time
// (kept in the expression's variables 0, the offset, and 1, the last frame's length).
std::string sound_source(std::string_view file, bool loop) {
  if (!loop) return fmt::format("amovie={}:s='a\\:0',asetpts=PTS-STARTPTS", filter_safe_path(file));
  return fmt::format(
      "amovie={}:s='a\\:0':loop=0,asetpts='st(0\\,if(lt(PTS\\,PREV_INPTS)\\,"
      "ld(0)+PREV_INPTS+ld(1)-STARTPTS\\,ld(0)));st(1\\,NB_SAMPLES/SR/TB);PTS-STARTPTS+ld(0)'",
      filter_safe_path(file));
}

// An imported file (or a track without id) loops, so it never runs out.
bool music_loops(const Music& m) { return !(m.source == "library" && m.trackId); }

MusicChains music_chains(const Music& m, std::string_view file, std::optional<double> file_length,
                         double D) {
  MusicChains out;
  const std::string vol = t3(m.volume);
  const std::string in = sound_source(file, music_loops(m)) + ",";
  if (!m.cuts.empty()) {
    const std::size_t n = m.cuts.size();
    std::string cur = "mp0";
    if (n == 1) {
      out.chains.push_back(fmt::format("{}{},atrim=start={}:end={},asetpts=PTS-STARTPTS[mp0]", in,
                                       kAformat, t3(m.cuts[0][0] / 1000.0),
                                       t3(m.cuts[0][1] / 1000.0)));
    } else {
      out.chains.push_back(fmt::format("{}{},asplit={}{}", in, kAformat, n, labels("ms", n)));
      for (std::size_t k = 0; k < n; ++k) {
        double s = m.cuts[k][0] / 1000.0;
        // Each later cut starts early by the length of its cross-fade.
        if (k > 0) s = std::max(0.0, s - 0.03);
        out.chains.push_back(fmt::format("[ms{}]atrim=start={}:end={},asetpts=PTS-STARTPTS[mp{}]",
                                         k, t3(s), t3(m.cuts[k][1] / 1000.0), k));
      }
      for (std::size_t k = 1; k < n; ++k) {
        out.chains.push_back(
            fmt::format("[{}][mp{}]acrossfade=d=0.030:c1=tri:c2=tri[mx{}]", cur, k, k));
        cur = fmt::format("mx{}", k);
      }
    }
    double sum = 0;
    for (const MusicCut& c : m.cuts) sum += (c[1] - c[0]) / 1000.0;
    const double V = std::min(sum, D);
    const double i = std::min(m.fadeIn.value_or(0), V / 4);
    const double f = std::min(m.fadeOut.value_or(1), V / 4);
    const std::string pad = D > V + 0.05 ? fmt::format(",apad=whole_dur={}", t3(D)) : "";
    out.chains.push_back(fmt::format("[{}]atrim=end={},volume={}{},afade=t=out:st={}:d={}{}[mus]",
                                     cur, t3(V), vol, fade_in(i), t3(std::max(0.0, V - f)), t3(f),
                                     pad));
    return out;
  }
  double s = m.startOffsetMs / 1000.0;
  if (m.startOffsetMs < 1) s = 0;
  auto trim = [&](double len) {
    return s > 0.0005 ? fmt::format("atrim=start={}:end={}", t3(s), t3(s + len))
                      : fmt::format("atrim=end={}", t3(len));
  };
  if (m.source == "library" && m.trackId) {
    double r = D;
    if (file_length)
      r = std::max(0.0, *file_length - s);
    else if (m.durationMs > 0)
      r = std::max(0.0, m.durationMs / 1000.0 - s);
    const bool short_track = D > r + 0.05;
    const double V = r + 0.05 < D ? r : D;
    const double i = std::min(m.fadeIn.value_or(1), V / 4);
    const double f = std::min(m.fadeOut.value_or(2), V / 3);
    const std::string pad = short_track ? fmt::format(",apad=whole_dur={}", t3(D)) : "";
    out.chains.push_back(fmt::format(
        "{}{},asetpts=PTS-STARTPTS,{},volume={}{},afade=t=out:st={}:d={}{}[mus]", in, trim(V),
        kAformat, vol, fade_in(i), t3(std::max(0.0, V - f)), t3(f), pad));
    if (short_track)
      out.warning = fmt::format(
          "{} runs out {:.1f} s into this {:.1f} s video, so the music fades out there. Start it "
          "earlier in the song or pick a longer track to cover the whole video.",
          music_name(m), V, D);
    return out;
  }
  // An imported file (or a track without id): it loops.
  const double i = std::min(m.fadeIn.value_or(0), D / 4);
  const double f = std::min(m.fadeOut.value_or(1), D / 4);
  out.chains.push_back(fmt::format(
      "{}{},asetpts=PTS-STARTPTS,{},volume={}{},afade=t=out:st={}:d={}[mus]", in, trim(D),
      kAformat, vol, fade_in(i), t3(std::max(0.0, D - f)), t3(f)));
  return out;
}


// A cross-fade of `a` into `b` (b is `b_length` seconds long, both at `fps` frames on the same
// grid from 0) that ends in `out`. ffmpeg's xfade works in 4:4:4 only, so an xfade over the whole
// of both streams would convert every frame there and back; here only the frames around the fade
// pass through it, and the rest is cut off around it and joined again unchanged. The cuts are
// ffmpeg's segment filter, which hands each frame to one side only: a frame that two branches share
// must be copied by the next filter that draws on it (a caption, an overlay). The first input's cut
// keeps one frame before the fade, so the fade is timed from the same frame grid as if the whole
// stream went through (its progress is the same, frame for frame). The second input's cut leaves a
// frame or two more than the fade takes; xfade passes those on as they are.
//
// ffmpeg 5.1's xfade ends the fade as soon as it learns that the first input has ended, even with
// frames of that input still queued, if no frame of the second input waits at that moment: the
// fade's last frames are lost and a frame is missing from the video. When that happens depends on
// when ffmpeg decodes each stream (the outro card is made on demand; a clip's pictures are decoded
// only as needed once its sound comes from an input of its own). So the first input gets two
// repeats of its last frame, timed by fps one frame apart after it (an overlay's end is not): they
// lie at and past the fade's end, where the fade shows the second input alone, and the fade ends
// on their time. Only with enough frames of the second input to meet both, which then never runs
// out first (xfade would otherwise wait for the first input's end that the repeats hold back).
std::vector<std::string> fade_window(const std::string& a, const std::string& b, double b_length,
                                     std::string_view transition, double d, double offset,
                                     unsigned fps, std::string_view stem, const std::string& out) {
  const double F = fps;
  auto us = [](double x) { return fixed(std::floor(x * 1e6 + 1e-3) / 1e6, 6); };
  // The first frame at or after the fade's start, and the one before it.
  const long first = static_cast<long>(std::ceil(offset * F - 1e-6));
  const long before = first - 1;
  // concat times a piece by its frames, so each piece it joins holds two frames at least.
  const bool cut_a = before >= 2;
  const long taken = static_cast<long>(std::ceil(d * F - 1e-6)) + 2;
  const bool cut_b = b_length * F > static_cast<double>(taken + 3);
  const bool hold = cut_b || b_length * F >= static_cast<double>(taken + 1);
  const std::string repeats =
      hold ? fmt::format("fps={},settb=AVTB,tpad=stop=2:stop_mode=clone", fps) : "";
  std::vector<std::string> chains;
  std::string from = a;
  std::string into = b;
  std::string at = t3(offset);
  if (cut_a) {
    const double s = (static_cast<double>(before) - 0.5) / F;
    chains.push_back(fmt::format("[{0}]segment=timestamps={2}[{1}h][{1}b]", a, stem, us(s)));
    chains.push_back(
        fmt::format("[{0}b]{1}{2}setpts=PTS-STARTPTS[{0}t]", stem, repeats, hold ? "," : ""));
    from = fmt::format("{}t", stem);
    // In the microseconds ffmpeg counts in: the fade's start less the kept frame's time, so each
    // frame's place in the fade is the same to the microsecond.
    const long long start_us = std::llround(std::stod(t3(offset)) * 1e6);
    const long long before_us = std::llround(static_cast<double>(before) * 1e6 / F);
    at = fixed(static_cast<double>(start_us - before_us) / 1e6, 6);
  } else if (hold) {
    chains.push_back(fmt::format("[{}]{}[{}p]", a, repeats, stem));
    from = fmt::format("{}p", stem);
  }
  if (cut_b) {
    const double s = (static_cast<double>(taken) - 0.5) / F;
    chains.push_back(fmt::format("[{0}]segment=timestamps={2}[{1}i][{1}d]", b, stem, us(s)));
    chains.push_back(fmt::format("[{0}d]setpts=PTS-STARTPTS[{0}r]", stem));
    into = fmt::format("{}i", stem);
  }
  if (!cut_a && !cut_b) {
    chains.push_back(fmt::format("[{}][{}]xfade=transition={}:duration={}:offset={}[{}]", from, b,
                                 transition, t3(d), at, out));
    return chains;
  }
  chains.push_back(fmt::format("[{}][{}]xfade=transition={}:duration={}:offset={},format=yuv420p[{}x]",
                               from, into, transition, t3(d), at, stem));
  std::string pieces = cut_a ? fmt::format("[{}h]", stem) : "";
  pieces += fmt::format("[{}x]", stem);
  if (cut_b) pieces += fmt::format("[{}r]", stem);
  chains.push_back(fmt::format("{}concat=n={}:v=1:a=0[{}]", pieces, 1 + int(cut_a) + int(cut_b), out));
  return chains;
}
}  // namespace

std::pair<std::uint32_t, std::uint32_t> aspect_ratio(std::string_view aspect) {
  if (aspect == "1:1") return {1, 1};
  if (aspect == "9:16") return {9, 16};
  return {16, 9};
}

std::string fit_to_output(std::uint32_t width, std::uint32_t height, std::uint32_t num,
                          std::uint32_t den, double focus_x, std::uint32_t W, std::uint32_t H) {
  const std::int64_t a = static_cast<std::int64_t>(height) * num;
  const std::int64_t b = static_cast<std::int64_t>(width) * den;
  if (std::llabs(b - a) * 100 <= a) return fmt::format("scale={}:{}", W, H);
  if (a < b) return crop_width_filter(num, den, focus_x, W, H);
  return fmt::format(
      "crop=w=iw:h=trunc(iw*{1}/{0}/2)*2:x=0:y=(ih-trunc(iw*{1}/{0}/2)*2)/2,scale={2}:{3}", num,
      den, W, H);
}

std::string filter_safe_path(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-' || c == '/')
      out += c;
  return out;
}

namespace {

// A caption's drawtext filter without its time window. With `band_top` the rows are those of a
// band of the frame starting there, so the caption lands where it would on the whole frame.
std::string drawn_text(const Text& caption, const GraphAssets& fonts, std::string_view text_file,
                       std::uint32_t H, std::optional<std::uint32_t> band_top) {
  const std::uint32_t fs = font_size(caption, H);
  const std::string* font = &fonts.display_font;
  std::string look;
  std::uint32_t b = 0;
  if (caption.style == "caption") {
    font = &fonts.semibold_font;
    b = whole(fs * 0.35);
    look = fmt::format("fontcolor=white:box=1:boxcolor=black@0.55:boxborderw={}", b);
  } else if (caption.style == "tag") {
    font = &fonts.bold_font;
    b = whole(fs * 0.45);
    look = fmt::format("fontcolor=0xECE8E1:box=1:boxcolor=0x0F1923@0.85:boxborderw={}", b);
  } else if (caption.style == "clean") {
    font = &fonts.bold_font;
    look = fmt::format("fontcolor=white:borderw={}:bordercolor=black@0.8",
                       std::max<std::uint32_t>(2, fs / 14));
  } else {
    const std::uint32_t o = std::max<std::uint32_t>(2, fs / 14);
    look = fmt::format(
        "fontcolor=white:shadowcolor=black@0.7:shadowx={0}:shadowy={0}:borderw={1}:"
        "bordercolor=black@0.35",
        o, std::max<std::uint32_t>(1, fs / 40));
  }
  const std::string x = fixed(caption.x, 4);
  const std::string y = fixed(caption.y, 4);
  // A box keeps its border inside the frame.
  const std::string h = band_top ? fmt::format("{}", H) : "h";
  const std::string lift = band_top ? fmt::format("-{}", *band_top) : "";
  const std::string place =
      b > 0 ? fmt::format("x={0}+(w-text_w-{1})*{2}:y={0}+({4}-text_h-{1})*{3}{5}", b, 2 * b, x, y,
                          h, lift)
            : fmt::format("x=(w-text_w)*{}:y=({}-text_h)*{}{}", x, h, y, lift);
  return fmt::format("drawtext=fontfile={}:textfile={}:expansion=none:fontsize={}:{}:{}",
                     filter_safe_path(*font), filter_safe_path(text_file), fs, look, place);
}

}  // namespace

std::string text_filter(const Text& caption, const GraphAssets& fonts, std::string_view text_file,
                        std::uint32_t H) {
  return fmt::format("{}:enable='between(t\\,{}\\,{})'",
                     drawn_text(caption, fonts, text_file, H, std::nullopt), t3(caption.start),
                     t3(caption.end));
}

ExportGraph build_export_graph(const Project& project, const std::vector<ClipProbe>& probes,
                               const OutputFormat& output, const GraphAssets& assets,
                               std::vector<ScriptFile>& scripts) {
  ExportGraph g;
  std::vector<std::string> chains;
  std::vector<std::string> sound_chains;  // the sound graph's
  const ProjectTimeline timeline = project_timeline(project);
  const std::size_t n = project.items.size();
  const auto [num, den] = aspect_ratio(output.aspect);
  const std::uint32_t W = output.width;
  const std::uint32_t H = output.height;
  const unsigned F = output.fps;
  const bool game = project.audio.gameVolume > 0.001;
  const double T = timeline.total;

  // Each item at the output's size, rate and sound format.
  for (std::size_t k = 0; k < n; ++k) {
    const Item& item = project.items[k];
    const ClipProbe probe = k < probes.size() ? probes[k] : ClipProbe{};
    const std::string P = fmt::format("s{}", k);
    const bool with_sound = game && probe.has_audio && k < assets.clip_files.size();
    const std::size_t pieces = item.segments.size();
    for (std::string& c :
         segment_filters(static_cast<int>(k), item.segments, probe.fps, false, P, scripts))
      chains.push_back(std::move(c));
    if (with_sound) {
      // One reading of the clip's sound, shared by its pieces.
      g.sound_items.push_back(k);
      std::vector<std::string> sources;
      for (std::size_t i = 0; i < pieces; ++i) sources.push_back(fmt::format("{}i{}", P, i));
      const std::string from = sound_source(assets.clip_files[k], false);
      sound_chains.push_back(pieces == 1 ? fmt::format("{}[{}]", from, sources[0])
                                         : fmt::format("{},asplit={}{}", from, pieces,
                                                       labels(P + "i", pieces)));
      for (std::string& c : segment_sound_filters(static_cast<int>(k), item.segments, probe.fps,
                                                  sources, P, scripts))
        sound_chains.push_back(std::move(c));
    }
    std::string L = P + "v0";
    if (pieces > 1) {
      chains.push_back(fmt::format("{}concat=n={}:v=1:a=0[{}v]", labels(P + "v", pieces), pieces, P));
      L = P + "v";
    }
    std::string parts;
    if (auto look = look_filter(project.look)) parts = *look + ",";
    parts += fit_to_output(probe.width, probe.height, num, den, project.focusX, W, H);
    chains.push_back(fmt::format("[{}]{},fps={},setsar=1,format=yuv420p,settb=AVTB[v{}]", L, parts,
                                 F, k));
    if (!game) continue;
    if (with_sound) {
      std::string A = P + "a0";
      if (pieces > 1) {
        sound_chains.push_back(
            fmt::format("{}concat=n={}:v=0:a=1[{}a]", labels(P + "a", pieces), pieces, P));
        A = P + "a";
      }
      sound_chains.push_back(fmt::format("[{}]{}[a{}]", A, kAformat, k));
    } else {
      // A silent clip still holds its place in the sound.
      sound_chains.push_back(
          fmt::format("anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end={},{}[a{}]",
                      t3(timeline.items[k].length), kAformat, k));
    }
  }

  // The joins, with the timeline's cross-fades, so they start where the timeline says.
  if (n == 1) {
    chains.push_back("[v0]null[vj]");
    if (game) sound_chains.push_back("[a0]anull[aj]");
  } else if (n > 1) {
    std::string cv = "v0";
    std::string ca = "a0";
    double e = timeline.items[0].length;
    for (std::size_t l = 1; l < n; ++l) {
      const bool last = l + 1 == n;
      const std::string nv = last ? "vj" : fmt::format("j{}", l);
      const std::string na = last ? "aj" : fmt::format("k{}", l);
      const TimelineItem& t = timeline.items[l];
      if (t.xfade) {
        for (std::string& c : fade_window(cv, fmt::format("v{}", l), t.length, t.xfade->name,
                                          t.overlap, e - t.overlap, F, fmt::format("xf{}", l), nv))
          chains.push_back(std::move(c));
        if (game)
          sound_chains.push_back(
              fmt::format("[{}][a{}]acrossfade=d={}[{}]", ca, l, t3(t.overlap), na));
        e += t.length - t.overlap;
      } else {
        chains.push_back(fmt::format("[{}][v{}]concat=n=2:v=1:a=0[{}]", cv, l, nv));
        if (game)
          sound_chains.push_back(fmt::format("[{}][a{}]concat=n=2:v=0:a=1[{}]", ca, l, na));
        e += t.length;
      }
      cv = nv;
      ca = na;
    }
  }

  // Captions: fixed ones are drawtext filters on the picture, animated ones layers of their own.
  std::vector<std::string> fixed_texts;
  std::vector<std::size_t> animated;
  for (std::size_t i = 0; i < project.texts.size() && i < assets.text_files.size(); ++i) {
    if (project.texts[i].anim == "none")
      fixed_texts.push_back(text_filter(project.texts[i], assets, assets.text_files[i], H));
    else
      animated.push_back(i);
  }

  // Motion transitions at the joins; one inside a cross-fade sits at the fade's middle.
  std::vector<TransitionMark> marks;
  for (std::size_t l = 1; l < n; ++l) {
    const Item& item = project.items[l];
    if (auto name = transition_name(item.transition.value_or(project.transition))) {
      const TimelineItem& t = timeline.items[l];
      marks.push_back({*name, t.start + (t.xfade ? t.overlap / 2 : 0)});
    }
  }

  std::string picture = "vj";
  if (!animated.empty() || !project.effects.empty() || !marks.empty()) {
    std::string cur = "vj";
    if (!fixed_texts.empty()) {
      chains.push_back(fmt::format("[vj]{}[vjt]", join_texts(fixed_texts, ",")));
      fixed_texts.clear();
      cur = "vjt";
    }
    for (std::size_t m = 0; m < animated.size(); ++m) {
      const Text& c = project.texts[animated[m]];
      const std::uint32_t fs = font_size(c, H);
      std::size_t lines = 1;
      std::size_t longest = 0;
      std::size_t run = 0;
      for (char ch : c.text) {
        if (ch == '\n') {
          ++lines;
          run = 0;
          continue;
        }
        // Characters, not bytes: continuation bytes of UTF-8 do not count.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) longest = std::max(longest, ++run);
      }
      const double factor = c.style == "impact" || c.style == "lyric" ? 0.45 : 0.58;
      const double w = std::min(fs * factor * static_cast<double>(longest), static_cast<double>(W));
      const double h = static_cast<double>(lines) * fs * 1.15;
      CaptionLayer layer;
      layer.animation = c.anim;
      layer.start = c.start;
      layer.end = c.end;
      layer.cx = (W - w) * c.x + w / 2;
      layer.cy = (H - h) * c.y + h / 2;
      // A font size beyond the estimate covers borders, shadows, boxes and a taller line.
      std::tie(layer.band_top, layer.band_height) = layer_band(c.anim, layer.cy, h / 2 + fs, H);
      layer.drawing = drawn_text(c, assets, assets.text_files[animated[m]], H,
                                 layer.band_height < H ? std::optional(layer.band_top) : std::nullopt);
      const std::string label = fmt::format("tx{}", m);
      CaptionLayerFilters f = text_anim_filters(layer, W, H, F, label);
      chains.push_back(std::move(f.chain));
      const std::string suffix = f.enable ? ":enable=" + *f.enable : "";
      // Blended in the picture's own 4:2:0: with format=auto the layer's RGBA would pull the
      // whole picture, from the first frame to the last, into another format and back.
      const std::string at = layer.band_height < H ? fmt::format("x=0:y={}:", layer.band_top) : "";
      chains.push_back(fmt::format("[{}][{}]overlay={}eof_action=pass:format=yuv420{}[to{}]", cur,
                                   label, at, suffix, m));
      cur = fmt::format("to{}", m);
    }
    auto fx = effect_filters(cur, "vfx", project.effects, marks, F, W, H, scripts);
    if (fx.empty()) fx.push_back(fmt::format("[{}]format=yuv420p[vfx]", cur));
    for (std::string& c : fx) chains.push_back(std::move(c));
    chains.push_back("[vfx]null[vj2]");
    picture = "vj2";
  }

  const bool outro = project.branding.outro && assets.uses_mark;
  const bool watermark = project.branding.watermark && assets.uses_mark;
  if (assets.uses_mark) {
    if (project.branding.outro && project.branding.watermark)
      chains.push_back(fmt::format("[{}:v]format=rgba,split=2[mko][mkw]", assets.mark_input));
    else if (project.branding.outro)
      chains.push_back(fmt::format("[{}:v]format=rgba[mko]", assets.mark_input));
    else if (project.branding.watermark)
      chains.push_back(fmt::format("[{}:v]format=rgba[mkw]", assets.mark_input));
  }

  std::string cur = picture;
  if (!fixed_texts.empty()) {
    chains.push_back(fmt::format("[{}]{}[vt]", picture, join_texts(fixed_texts, ",")));
    cur = "vt";
  }

  if (watermark) {
    const std::uint32_t S = std::max<std::uint32_t>(24, whole(std::min(W, H) * 0.06));
    const std::uint32_t M = whole(S * 0.5);
    chains.push_back(fmt::format("[mkw]scale=-1:{},colorchannelmixer=aa=0.75[wm]", S));
    // 4:2:0 like the picture, which would otherwise go to RGBA and back on every frame.
    chains.push_back(
        fmt::format("[{0}][wm]overlay=W-w-{1}:H-h-{1}:format=yuv420,format=yuv420p[vw]", cur, M));
    cur = "vw";
  }

  std::string sound = "aj";
  double D = T;
  if (outro && n > 0) {
    const double o = std::min(T / 2, 0.25);
    const std::uint32_t logo = whole(std::min(W, H) * 0.26);
    // The card is the same picture throughout: drawn once in the output's format, then held.
    chains.push_back(
        fmt::format("{}[obg]", still_source(fmt::format("color=c=0x0F1923:s={}x{}", W, H), F)));
    chains.push_back(fmt::format("[mko]scale=-1:{}[om]", logo));
    const std::string tail = fmt::format("format=yuv420p,{},fps={},setsar=1,settb=AVTB[ov]",
                                         hold_still(kOutroSeconds, F), F);
    if (assets.name_file) {
      const std::uint32_t lift = whole(H * 0.04);
      const std::uint32_t z = std::max<std::uint32_t>(18, whole(std::min(W, H) * 0.05));
      chains.push_back(fmt::format(
          "[obg][om]overlay=(W-w)/2:(H-h)/2-{0}:format=auto,drawtext=fontfile={1}:textfile={2}:"
          "expansion=none:fontsize={3}:fontcolor=0xECE8E1:x=(w-text_w)/2:y=(h+{4})/2+{0},{5}",
          lift, filter_safe_path(assets.bold_font), filter_safe_path(*assets.name_file), z, logo,
          tail));
    } else {
      chains.push_back(fmt::format("[obg][om]overlay=(W-w)/2:(H-h)/2-0:format=auto,{}", tail));
    }
    for (std::string& c : fade_window(cur, "ov", kOutroSeconds, "fade", o, T - o, F, "xo", "vo"))
      chains.push_back(std::move(c));
    cur = "vo";
    if (game) {
      sound_chains.push_back(fmt::format(
          "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=end={},{}[aos]",
          t3(kOutroSeconds), kAformat));
      sound_chains.push_back(fmt::format("[aj][aos]acrossfade=d={}[ag]", t3(o)));
      sound = "ag";
    }
    D = T + kOutroSeconds - o;
  }
  chains.push_back(fmt::format("[{}]format=yuv420p[vout]", cur));

  // With no item there is no clip sound to take.
  const bool clips_sound = game && n > 0;
  if (clips_sound)
    sound_chains.push_back(
        fmt::format("[{}]volume={}[game]", sound, t3(project.audio.gameVolume)));

  const bool music = project.audio.music.has_value() && assets.has_music;
  if (music) {
    MusicChains mc = music_chains(*project.audio.music, assets.music_file, assets.music_length, D);
    for (std::string& c : mc.chains) sound_chains.push_back(std::move(c));
    if (mc.warning) g.warnings.push_back(std::move(*mc.warning));
  }

  constexpr std::string_view kMix = "amix=inputs=2:duration=longest:dropout_transition=0:normalize=0";
  if (clips_sound || music) {
    if (clips_sound && music && project.audio.duck) {
      sound_chains.push_back("[game]asplit=2[gm][gk]");
      sound_chains.push_back(
          "[mus][gk]sidechaincompress=threshold=0.04:ratio=6:attack=20:release=350[md]");
      sound_chains.push_back(fmt::format("[gm][md]{}[apre]", kMix));
    } else if (clips_sound && music) {
      sound_chains.push_back(fmt::format("[game][mus]{}[apre]", kMix));
    } else if (music) {
      sound_chains.push_back("[mus]anull[apre]");
    } else {
      sound_chains.push_back("[game]anull[apre]");
    }
    sound_chains.push_back("[apre]loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000[out0]");
    g.has_sound = true;
  }

  g.text = join_texts(chains, ";\n");
  if (g.has_sound) g.sound = join_texts(sound_chains, ";\n");
  g.duration = D;
  return g;
}

}  // namespace brenx::studio
