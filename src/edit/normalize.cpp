/*
 * Brings an edit into fixed limits before it is timed or rendered. normalize_edit cleans the
 * pieces with their ramps first, then the captions and plain settings, and the effects last,
 * because they are cut to the output length that follows from the cleaned pieces and transition.
 * List limits are applied after unusable items are gone, so bad entries do not use up places. The
 * cleaners for a piece, a ramp and the effects can also be called alone.
 */
#include "edit/normalize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "edit/looks.hpp"
#include "edit/ramp.hpp"
#include "common/unicode.hpp"

namespace brenx {

namespace {

// In source seconds, measured after the piece is clamped to the clip: 9.9 to 12 in a 10 s clip
// leaves 0.1 and is dropped.
constexpr double kShortestPiece = 0.2;
constexpr size_t kMostPieces = 24;
constexpr size_t kMostCaptions = 8;
constexpr size_t kCaptionChars = 80;
// Counts the given keys; the end keys that normalize_speed_keys adds can bring a ramp to 18.
constexpr size_t kMostKeys = 16;
constexpr double kKeyGap = 0.005;
constexpr double kShortestEffect = 0.03;
constexpr size_t kMostEffects = 120;
constexpr size_t kIdChars = 32;

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

constexpr std::array<std::string_view, 7> kCaptionAnims{"pop",     "slam",   "shake", "rise",
                                                        "flicker", "glitch", "fade"};
constexpr std::array<std::string_view, 6> kTransitions{"fade",   "whip",      "zoomblur",
                                                       "flash",  "glitch",    "smoothzoom"};
constexpr std::array<std::string_view, 4> kBaseLooks{"none", "vivid", "cinematic", "mono"};
constexpr std::array<std::string_view, 13> kEffectKinds{
    "punch", "zoom",    "shake",   "rgb",      "glow",   "sharpen", "blur",
    "flash", "glitch",  "stutter", "vignette", "fadein", "fadeout"};

// The search starts at 1 and changes only for a strictly smaller distance, so 1.25 stays 1, while
// 1.75, midway between 1.5 and 2, takes the slower 1.5.
double snap_speed(double speed) {
  if (!std::isfinite(speed)) speed = 1;
  static constexpr std::array<double, 6> kRates{0.25, 0.5, 0.75, 1, 1.5, 2};
  double best = 1;
  for (double r : kRates)
    if (std::abs(speed - r) < std::abs(speed - best)) best = r;
  return best;
}

// Unfit characters are skipped, not replaced, and the limit counts the kept ones: "a-b c" becomes
// "abc". The result may be empty.
std::string clean_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == kIdChars) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_';
    if (keep) out += c;
  }
  return out;
}

std::optional<TextOverlay> clean_caption(TextOverlay t) {
  std::string_view trimmed = trim_unicode_space(t.text);
  // The negated comparison also drops a caption with a NaN time.
  if (trimmed.empty() || !(t.end > t.start)) return std::nullopt;
  t.text = std::string(first_scalars(trimmed, kCaptionChars));
  // Settled before the size, whose upper limit depends on it: 0.3 stays for "lyric" and becomes
  // 0.16 otherwise.
  if (t.style != "lyric") t.style.clear();
  t.size = std::clamp(t.size, 0.03, t.style == "lyric" ? 0.4 : 0.16);
  if (!one_of(t.anim, kCaptionAnims)) t.anim.clear();
  t.start = std::max(t.start, 0.0);
  t.end = std::max(t.end, 0.0);
  t.x = std::clamp(t.x, 0.0, 1.0);
  t.y = std::clamp(t.y, 0.0, 1.0);
  return t;
}

}  // namespace

// Gives either an empty ramp or keys in rising order that reach from 0 to 1. Keys (0.2, 2) and
// (0.6, 0.5) become (0, 2), (0.2, 2), (0.6, 0.5), (1, 0.5): the outer rates are held to the
// piece's ends.
std::vector<SpeedKey> normalize_speed_keys(std::vector<SpeedKey> keys) {
  std::vector<SpeedKey> kept;
  for (auto k : keys) {
    if (!std::isfinite(k.t) || !std::isfinite(k.speed)) continue;
    kept.push_back({std::clamp(k.t, 0.0, 1.0), std::clamp(k.speed, 0.1, 10.0)});
  }
  if (kept.size() < 2) return {};
  // Stable, so of two keys at the same time the one given first is kept below.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SpeedKey& a, const SpeedKey& b) { return a.t < b.t; });
  std::vector<SpeedKey> out;
  for (const auto& k : kept)
    if (out.empty() || std::abs(k.t - out.back().t) >= kKeyGap) out.push_back(k);
  if (out.size() > kMostKeys) out.resize(kMostKeys);
  if (out.size() < 2) return {};
  if (out.front().t > 0) out.insert(out.begin(), SpeedKey{0, out.front().speed});
  if (out.back().t < 1) out.push_back(SpeedKey{1, out.back().speed});
  double first = out.front().speed;
  // One rate throughout counts as no ramp, and the piece falls back on its own speed.
  bool flat = std::all_of(out.begin(), out.end(),
                          [&](const SpeedKey& k) { return std::abs(k.speed - first) <= 1e-6; });
  if (flat) return {};
  return out;
}

// Expects a finite start and end, since clamp passes NaN through; normalize_edit checks that
// before calling.
Segment normalize_segment(Segment p, double clip_length) {
  p.ramp = normalize_speed_keys(std::move(p.ramp));
  p.start = std::clamp(p.start, 0.0, clip_length);
  p.end = std::clamp(p.end, 0.0, clip_length);
  // Needs the cleaned ramp: one that proved flat or too short no longer overrides the speed.
  p.speed = p.ramp.empty() ? snap_speed(p.speed) : 1.0;
  if (p.smooth != "flow" && p.smooth != "blend") p.smooth.clear();
  if (p.freeze) {
    const Freeze& f = *p.freeze;
    // Tested against the clamped ends and strictly inside them: a piece from 2 to 5 keeps a freeze
    // at 3, not one at 5.
    bool keep = std::isfinite(f.at) && std::isfinite(f.length) && p.start < f.at &&
                f.at < p.end && f.length > 0 && f.length <= 0.5;
    if (!keep) p.freeze.reset();
  }
  return p;
}

std::vector<Fx> normalize_effects(std::vector<Fx> effects, double output_length) {
  double limit = std::max(output_length, 0.0);
  std::vector<Fx> out;
  for (auto& f : effects) {
    if (!one_of(f.kind, kEffectKinds) || !std::isfinite(f.start) || !std::isfinite(f.end))
      continue;
    f.amount = std::isfinite(f.amount) ? std::clamp(f.amount, 0.0, 1.0) : 0.6;
    f.x = std::isfinite(f.x) ? std::clamp(f.x, 0.0, 1.0) : 0.5;
    f.y = std::isfinite(f.y) ? std::clamp(f.y, 0.0, 1.0) : 0.5;
    f.id = clean_id(f.id);
    f.start = std::max(f.start, 0.0);
    // Cut before the length test: in a 10 s result, 9.98 to 12 leaves 0.02 and is dropped.
    f.end = std::min(f.end, limit);
    if (f.end - f.start < kShortestEffect) continue;
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Fx& a, const Fx& b) { return a.start < b.start; });
  // After sorting, so the effects that start latest are the ones lost.
  if (out.size() > kMostEffects) out.resize(kMostEffects);
  return out;
}

Result<Edit> normalize_edit(Edit edit, double clip_length) {
  std::vector<Segment> pieces;
  for (auto& p : edit.segments) {
    if (!std::isfinite(p.start) || !std::isfinite(p.end)) continue;
    Segment clean = normalize_segment(std::move(p), clip_length);
    if (clean.end - clean.start < kShortestPiece) continue;
    pieces.push_back(std::move(clean));
  }
  // Pieces play in source order, whatever order they came in; overlapping ones are not merged.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  if (pieces.size() > kMostPieces) pieces.resize(kMostPieces);
  if (pieces.empty()) return fail(kEditKeepsNothing);
  edit.segments = std::move(pieces);

  std::vector<TextOverlay> captions;
  for (auto& t : edit.texts) {
    if (captions.size() == kMostCaptions) break;
    if (auto clean = clean_caption(std::move(t))) captions.push_back(std::move(*clean));
  }
  edit.texts = std::move(captions);

  if (edit.aspect != "9:16") edit.aspect = "original";
  edit.cropX = std::clamp(edit.cropX, 0.0, 1.0);
  if (!one_of(edit.transition, kTransitions)) edit.transition = "cut";
  if (!one_of(edit.look, kBaseLooks) && !extra_look_filter(edit.look)) edit.look = "none";
  edit.volume = std::isfinite(edit.volume) ? std::clamp(edit.volume, 0.0, 2.0) : 1.0;
  // Needs the final pieces and transition, as a "fade" shortens the output by its overlaps.
  edit.effects = normalize_effects(std::move(edit.effects), edit_output_length(edit));
  return edit;
}

}  // namespace brenx
