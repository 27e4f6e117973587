#pragma once
// Speed ramps and piece timing: where a ramp's keys fall, how long a ramped piece lasts, the rate
// and output time reached at a source moment, the filter texts that retime ramped video and sound,
// and the timing of whole edits (piece lengths, crossfade overlap, output length, and where a
// source moment shows in the edited clip).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edit/filter_text.hpp"
#include "edit/model.hpp"

namespace brenx {

// The stretch between two consecutive keys, in source seconds from the piece's start, with the
// rates at its two ends.
struct RampSegment {
  double t0 = 0;
  double t1 = 0;
  double r0 = 1;
  double r1 = 1;
};

std::vector<RampSegment> ramp_segments(std::span<const SpeedKey> keys, double span);
double ramped_duration(std::span<const SpeedKey> keys, double span);
double ramp_speed_at(std::span<const SpeedKey> keys, double span, double s);
double ramped_time_at(std::span<const SpeedKey> keys, double span, double s);

// The expression of segment i, given the output start time of every segment.
std::string ramp_segment_expr(std::span<const RampSegment> segments,
                              std::span<const double> starts, size_t i);
// The whole "setpts=" filter of a ramped piece; the caller guarantees at least one segment.
std::string ramp_setpts(std::span<const SpeedKey> keys, double span);
// The audio filters of a ramped piece; adds its tempo script to `scripts`.
std::string tempo_filters(std::span<const SpeedKey> keys, double span, std::string_view label,
                          std::vector<ScriptFile>& scripts);

double segment_duration(const Segment& piece);
std::vector<double> piece_durations(std::span<const Segment> pieces);
double fade_overlap(std::span<const Segment> pieces);
double edit_output_length(const Edit& edit);
std::optional<double> map_time_through_edit(const Edit& edit, double source_second);

}  // namespace brenx
