/*
 * Writes the filter graph chains that cut pieces out of a source, change their speed and hold a
 * frame where a freeze is set. Each piece is trimmed, retimed and, for a freeze, passed on to a
 * second group of chains that splits it at the freeze point. Picture and sound go through the same
 * steps with the same times, which keeps them in step. The chains connect by label alone, so the
 * prefix and piece number in each label must stay unique within the graph.
 */
#include "edit/segments.hpp"

#include <fmt/format.h>

#include <cmath>

#include "edit/ramp.hpp"

namespace brenx {

namespace {

// The freeze point snapped to a frame of the output rate.
double snap_to_frame(double point, double fps) { return std::round(point * fps) / fps; }

}  // namespace

// An empty or unknown mode falls to plain `fps`, which repeats or drops frames without making new
// ones.
std::string smooth_filter(std::string_view mode, double fps) {
  if (mode == "flow")
    return fmt::format("minterpolate=fps={}:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1",
                       fixed(fps, 3));
  if (mode == "blend")
    return fmt::format("framerate=fps={}:interp_start=0:interp_end=255:scene=100", fixed(fps, 3));
  return fmt::format("fps={}", fixed(fps, 3));
}

// Splits the picture at the freeze point and puts the second half after copies of its own first
// frame, which make the hold. Both halves cut at the same time text, so each frame lands in just
// one of them. At 30 fps a point of 0.51 is frame 15.3, which snaps to frame 15, or 0.5 seconds.
std::vector<std::string> freeze_video_filters(std::string_view in, std::string_view out,
                                              std::string_view stem, double point, double length,
                                              double fps) {
  std::string t = fixed(snap_to_frame(point, fps), 4);
  return {
      fmt::format("[{}]split[{}a][{}b]", in, stem, stem),
      fmt::format("[{}a]trim=end={},setpts=PTS-STARTPTS[{}c]", stem, t, stem),
      fmt::format(
          "[{}b]trim=start={},setpts=PTS-STARTPTS,tpad=start_mode=clone:start_duration={}[{}d]",
          stem, t, fixed(length, 4), stem),
      fmt::format("[{}c][{}d]concat=n=2:v=1:a=0,settb=AVTB[{}]", stem, stem, out),
  };
}

// The sound counterpart of the picture freeze: silence fills the hold. It snaps to the same video
// frame, though sound has no frames, so that both halves resume together.
std::vector<std::string> freeze_audio_filters(std::string_view in, std::string_view out,
                                              std::string_view stem, double point, double length,
                                              double fps) {
  std::string t = fixed(snap_to_frame(point, fps), 4);
  // `adelay` takes milliseconds, so a hold of 1.5 seconds becomes 1500; `all=1` delays every
  // channel, not just the first.
  auto delay_ms = static_cast<long long>(std::round(length * 1000));
  return {
      fmt::format("[{}]asplit[{}x][{}y]", in, stem, stem),
      fmt::format("[{}x]atrim=end={},asetpts=PTS-STARTPTS[{}u]", stem, t, stem),
      fmt::format("[{}y]atrim=start={},asetpts=PTS-STARTPTS,adelay={}:all=1[{}w]", stem, t,
                  delay_ms, stem),
      fmt::format("[{}u][{}w]concat=n=2:v=0:a=1[{}]", stem, stem, out),
  };
}

namespace {

// One piece's chains: its picture from [input:v] when `video`, and its sound from the label
// `sound` when that is set, in the same order either way.
void piece_filters(std::vector<std::string>& chains, int input, const Segment& p, size_t i,
                   double fps, bool video, const std::optional<std::string>& sound,
                   std::string_view prefix, std::vector<ScriptFile>& scripts) {
  const double span = p.end - p.start;
  // A ramp needs two points to describe a change; with fewer, the piece runs at its constant
  // `speed`.
  const bool ramped = p.ramp.size() >= 2;
  std::string video_out = fmt::format("{}v{}", prefix, i);
  std::string audio_out = fmt::format("{}a{}", prefix, i);

  if (p.freeze) {
    double into = p.freeze->at - p.start;
    // The freeze is given in source time but applied after the speed change, so it is converted to
    // the piece's own output time. A piece from 10 seconds at speed 2, frozen at 14, holds at (14
    // - 10) / 2 = 2 seconds.
    double point = ramped ? ramped_time_at(p.ramp, span, into) : into / p.speed;
    std::string video_mid = fmt::format("{}z{}", prefix, i);
    std::string audio_mid = fmt::format("{}y{}", prefix, i);
    if (video)
      for (auto& c : freeze_video_filters(video_mid, video_out, fmt::format("{}f{}", prefix, i),
                                          point, p.freeze->length, fps))
        chains.push_back(std::move(c));
    if (sound)
      for (auto& c : freeze_audio_filters(audio_mid, audio_out, fmt::format("{}g{}", prefix, i),
                                          point, p.freeze->length, fps))
        chains.push_back(std::move(c));
    // The speed chains below now write to the middle labels that the freeze chains read, and the
    // freeze chains write the piece's final labels. Callers find the same output names with or
    // without a freeze.
    video_out = std::move(video_mid);
    audio_out = std::move(audio_mid);
  }

  const std::string from = fixed(p.start, 3);
  const std::string to = fixed(p.end, 3);
  if (video) {
    if (!ramped && p.smooth.empty()) {
      chains.push_back(
          fmt::format("[{}:v]trim=start={}:end={},setpts=(PTS-STARTPTS)/{},fps={},settb=AVTB[{}]",
                      input, from, to, fixed(p.speed, 4), fixed(fps, 3), video_out));
    } else if (!ramped) {
      // Sped-up motion gets a little blur first, so that dropped frames do not strobe.
      std::string blur = p.speed >= 1.8 ? ",tmix=frames=3:weights='1 1 1':scale=0.3333" : "";
      chains.push_back(
          fmt::format("[{}:v]trim=start={}:end={},setpts=(PTS-STARTPTS)/{}{},{},settb=AVTB[{}]",
                      input, from, to, fixed(p.speed, 4), blur, smooth_filter(p.smooth, fps),
                      video_out));
    } else {
      // The timestamps start from zero before the ramp's expression is applied, since the ramp is
      // measured from the start of the piece.
      chains.push_back(fmt::format("[{}:v]trim=start={}:end={},setpts=PTS-STARTPTS,{},{},"
                                   "settb=AVTB[{}]",
                                   input, from, to, ramp_setpts(p.ramp, span),
                                   smooth_filter(p.smooth, fps), video_out));
    }
  }

  if (!sound) return;
  if (!ramped) {
    std::string tempo;
    // At normal speed the tempo filter is left out, so the sound passes unstretched. At 0.4 the
    // two filters multiply to 0.5 * 0.8 = 0.4.
    if (std::abs(p.speed - 1) > 1e-6) {
      // One atempo filter accepts 0.5 at the lowest.
      tempo = p.speed < 0.5 ? fmt::format(",atempo=0.5,atempo={}", fixed(p.speed * 2, 4))
                            : fmt::format(",atempo={}", fixed(p.speed, 4));
    }
    chains.push_back(fmt::format("[{}]atrim=start={}:end={},asetpts=PTS-STARTPTS{}[{}]", *sound,
                                 from, to, tempo, audio_out));
  } else {
    // Input, prefix and piece number go into the label, which keeps the ramps of different pieces
    // apart.
    std::string label = fmt::format("r{}{}_{}", input, prefix, i);
    chains.push_back(fmt::format("[{}]atrim=start={}:end={},asetpts=PTS-STARTPTS,{}[{}]", *sound,
                                 from, to, tempo_filters(p.ramp, span, label, scripts),
                                 audio_out));
  }
}

}  // namespace

std::vector<std::string> segment_filters(int input, std::span<const Segment> pieces, double fps,
                                         bool with_sound, std::string_view prefix,
                                         std::vector<ScriptFile>& scripts) {
  std::vector<std::string> chains;
  const std::optional<std::string> sound =
      with_sound ? std::optional(fmt::format("{}:a", input)) : std::nullopt;
  for (size_t i = 0; i < pieces.size(); ++i)
    piece_filters(chains, input, pieces[i], i, fps, true, sound, prefix, scripts);
  return chains;
}

// Makes only the sound chains, reading piece `i` from the label `sources[i]` instead of the
// input's own audio. The output labels match those of `segment_filters` for the same prefix, and
// `fps` is still needed to snap freezes to the picture's frames. Pieces beyond the end of
// `sources` get no chain.
std::vector<std::string> segment_sound_filters(int input, std::span<const Segment> pieces,
                                               double fps, std::span<const std::string> sources,
                                               std::string_view prefix,
                                               std::vector<ScriptFile>& scripts) {
  std::vector<std::string> chains;
  for (size_t i = 0; i < pieces.size() && i < sources.size(); ++i)
    piece_filters(chains, input, pieces[i], i, fps, false, sources[i], prefix, scripts);
  return chains;
}

}  // namespace brenx
