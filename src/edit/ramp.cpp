/*
 * Turns speed keys into output times. At rate r a source second lasts 1/r output seconds, so where
 * the rate changes linearly the output time is a logarithm, computed here as a number and also
 * written as ffmpeg expression text. The two forms have to agree, or planned and rendered lengths
 * drift apart. ramp_segments supplies the stretches for both; the functions for whole edits add up
 * piece lengths and freezes and take off crossfade overlaps.
 */
#include "edit/ramp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brenx {

namespace {

// Guards two divisions: by the width of a stretch and by its slope.
constexpr double kFlat = 1e-9;

double slope(const RampSegment& g) { return (g.r1 - g.r0) / (g.t1 - g.t0); }

// Output seconds taken by `length` source seconds from the segment's start: the integral of 1/r.
double integral(const RampSegment& g, double length) {
  length = std::max(length, 0.0);
  double k = slope(g);
  if (std::abs(k) < kFlat) return length / g.r0;
  // From rate 1 to 2 over 2 source seconds the slope is 0.5, which gives log(2) / 0.5, about 1.39
  // output seconds.
  return std::log((length * k + g.r0) / g.r0) / k;
}

bool has_ramp(const Segment& piece) { return piece.ramp.size() >= 2; }

}  // namespace

// Expects keys in rising order; stretches without width are dropped, so slope does not divide by
// zero.
std::vector<RampSegment> ramp_segments(std::span<const SpeedKey> keys, double span) {
  std::vector<RampSegment> out;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    double t0 = keys[i].t * span;
    double t1 = keys[i + 1].t * span;
    if (t1 - t0 > kFlat) out.push_back({t0, t1, keys[i].speed, keys[i + 1].speed});
  }
  return out;
}

double ramped_duration(std::span<const SpeedKey> keys, double span) {
  double total = 0;
  for (const auto& g : ramp_segments(keys, span)) total += integral(g, g.t1 - g.t0);
  return total;
}

double ramp_speed_at(std::span<const SpeedKey> keys, double span, double s) {
  for (const auto& g : ramp_segments(keys, span)) {
    if (s <= g.t1) {
      double f = std::clamp((s - g.t0) / (g.t1 - g.t0), 0.0, 1.0);
      return g.r0 + f * (g.r1 - g.r0);
    }
  }
  return keys.empty() ? 1.0 : keys.back().speed;
}

double ramped_time_at(std::span<const SpeedKey> keys, double span, double s) {
  double total = 0;
  for (const auto& g : ramp_segments(keys, span)) {
    if (s > g.t1) {
      total += integral(g, g.t1 - g.t0);
    } else {
      total += integral(g, std::max(s, g.t0) - g.t0);
      break;
    }
  }
  return total;
}

// The same formula as integral, with ffmpeg's T as the source time and the stretch's output start
// added, so a change to one needs the other.
std::string ramp_segment_expr(std::span<const RampSegment> segments,
                              std::span<const double> starts, size_t i) {
  const auto& g = segments[i];
  double k = slope(g);
  if (std::abs(k) < kFlat)
    return fmt::format("{}+(T-{})/{}", fmt_num(starts[i]), fmt_num(g.t0), fmt_num(g.r0));
  return fmt::format("{}+log(({}+{}*(T-{}))/{})/{}", fmt_num(starts[i]), fmt_num(g.r0),
                     fmt_num(k), fmt_num(g.t0), fmt_num(g.r0), fmt_num(k));
}

std::string ramp_setpts(std::span<const SpeedKey> keys, double span) {
  auto segments = ramp_segments(keys, span);
  if (segments.empty()) return "setpts=PTS-STARTPTS";  // callers never pass a flat piece
  std::vector<double> starts;
  double at = 0;
  for (const auto& g : segments) {
    starts.push_back(at);
    at += integral(g, g.t1 - g.t0);
  }
  std::string expr = ramp_segment_expr(segments, starts, segments.size() - 1);
  // Built from the last stretch backwards, which puts the earliest test outermost. The last
  // stretch has no test and so also takes times past its end.
  for (size_t i = segments.size() - 1; i-- > 0;)
    expr = fmt::format("if(lt(T,{}),{},{})", fmt_num(segments[i].t1),
                       ramp_segment_expr(segments, starts, i), expr);
  return "setpts=" + quote_expr("(" + expr + ")/TB");
}

// Approximates the ramp in steps of 0.04 source seconds, each at the rate of its middle. Four
// atempo filters in a row each take the fourth root of the rate, since one alone does not go below
// 0.5: rate 0.1 becomes 0.5623 four times.
std::string tempo_filters(std::span<const SpeedKey> keys, double span, std::string_view label,
                          std::vector<ScriptFile>& scripts) {
  static constexpr char kLetters[] = {'a', 'b', 'c', 'd'};
  std::string script;
  for (double b = 0; b < span; b += 0.04) {
    double x = std::clamp(ramp_speed_at(keys, span, std::min(b + 0.02, span)), 0.1, 10.0);
    std::string q = fixed(std::pow(x, 0.25), 4);
    script += fixed(b, 3);
    for (int i = 0; i < 4; ++i)
      script += fmt::format("{}atempo@{}{} tempo {}", i == 0 ? " " : ", ", label, kLetters[i], q);
    script += ";\n";
  }
  std::string name = push_script_file(scripts, "tempo", std::move(script));
  double first = keys.empty() ? 1.0 : keys.front().speed;
  std::string q0 = fixed(std::pow(std::clamp(first, 0.1, 10.0), 0.25), 4);
  // The tempos given here hold until the script's first command. Padding and then trimming bring
  // the sound to the ramped length, so that it matches the picture.
  return fmt::format(
      "asendcmd=f={},atempo@{}a=tempo={},atempo@{}b=tempo={},atempo@{}c=tempo={},"
      "atempo@{}d=tempo={},apad,atrim=end={}",
      name, label, q0, label, q0, label, q0, label, q0, fixed(ramped_duration(keys, span), 3));
}

// A ramp replaces the speed, and a freeze adds its length unscaled: 4 source seconds at speed 2
// with a 0.5 s freeze last 2.5.
double segment_duration(const Segment& piece) {
  double span = piece.end - piece.start;
  double d = has_ramp(piece) ? ramped_duration(piece.ramp, span) : span / piece.speed;
  if (piece.freeze) d += piece.freeze->length;
  return d;
}

std::vector<double> piece_durations(std::span<const Segment> pieces) {
  std::vector<double> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) out.push_back(segment_duration(p));
  return out;
}

// At most a third of the shortest piece, so the fades at both ends of a piece never meet.
double fade_overlap(std::span<const Segment> pieces) {
  if (pieces.empty()) return 0.3;
  auto lengths = piece_durations(pieces);
  return std::min(*std::min_element(lengths.begin(), lengths.end()) / 3.0, 0.3);
}

namespace {
bool crossfades(const Edit& edit) {
  return edit.transition == "fade" && edit.segments.size() >= 2;
}
}  // namespace

double edit_output_length(const Edit& edit) {
  double total = 0;
  for (double d : piece_durations(edit.segments)) total += d;
  if (crossfades(edit))
    total -= static_cast<double>(edit.segments.size() - 1) * fade_overlap(edit.segments);
  return total;
}

// Empty for a moment that was cut out; where pieces overlap in the source, the first one wins.
// With 10 to 14 at speed 2, then 20 to 25 at speed 1, second 21 shows at 3, or at 2.7 with
// crossfades.
std::optional<double> map_time_through_edit(const Edit& edit, double s) {
  double overlap = crossfades(edit) ? fade_overlap(edit.segments) : 0.0;
  double total = 0;
  for (size_t i = 0; i < edit.segments.size(); ++i) {
    const Segment& p = edit.segments[i];
    if (p.start <= s && s <= p.end) {
      double into = has_ramp(p) ? ramped_time_at(p.ramp, p.end - p.start, s - p.start)
                                : (s - p.start) / p.speed;
      if (p.freeze && p.freeze->at < s) into += p.freeze->length;
      return total + into;
    }
    total += segment_duration(p);
    if (i + 1 < edit.segments.size()) total -= overlap;
  }
  return std::nullopt;
}

}  // namespace brenx
