#pragma once
// Cleaning an edit against the clip it edits before anything renders: out-of-range numbers are
// clamped, unknown names replaced by a neutral value and unusable items dropped, silently. The one
// failure is an edit that keeps no piece.
#include <vector>

#include "common/error.hpp"
#include "edit/model.hpp"

namespace brenx {

inline constexpr const char* kEditKeepsNothing =
    "the edit keeps nothing — at least one piece has to stay";

Result<Edit> normalize_edit(Edit edit, double clip_length);
Segment normalize_segment(Segment piece, double clip_length);
std::vector<SpeedKey> normalize_speed_keys(std::vector<SpeedKey> keys);
std::vector<Fx> normalize_effects(std::vector<Fx> effects, double output_length);

}  // namespace brenx
