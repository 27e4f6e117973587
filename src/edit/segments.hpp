#pragma once
// The per-piece chains of an edit's filter graph: each piece cut from one input, retimed
// (constant speed or ramp), optionally smoothed and frozen, and left on the labelled outputs
// {prefix}v{i} and, with sound, {prefix}a{i} for the caller to join, both from [input:v] and
// [input:a].
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edit/filter_text.hpp"
#include "edit/model.hpp"

namespace brenx {

std::vector<std::string> segment_filters(int input, std::span<const Segment> pieces, double fps,
                                         bool with_sound, std::string_view prefix,
                                         std::vector<ScriptFile>& scripts);

// The sound side alone of the same pieces, piece i read from the label `sources[i]`, for a sound
// graph of its own; `input` names the ramp scripts as segment_filters does.
std::vector<std::string> segment_sound_filters(int input, std::span<const Segment> pieces,
                                               double fps, std::span<const std::string> sources,
                                               std::string_view prefix,
                                               std::vector<ScriptFile>& scripts);

std::string smooth_filter(std::string_view mode, double fps);

// Hold the frame at `point` (seconds of the stream's own time) for `length` seconds; four chains
// from [in] to [out] whose inner labels start with `stem`.
std::vector<std::string> freeze_video_filters(std::string_view in, std::string_view out,
                                              std::string_view stem, double point, double length,
                                              double fps);
// The same for sound: silence for `length` seconds at the frame-snapped point.
std::vector<std::string> freeze_audio_filters(std::string_view in, std::string_view out,
                                              std::string_view stem, double point, double length,
                                              double fps);

}  // namespace brenx
