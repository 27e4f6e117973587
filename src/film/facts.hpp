#pragma once
// What one lost fight says: the numbered coaching notes of the fight (where the crosshair was when
// the enemy appeared, who shot first, the spray, reloads, health lost, the last seconds), one
// headline and a few result numbers. The review that Film builds itself, when the service has
// sent none, is made of these.
//
// The report and the fight are read as loose JSON: a missing or wrongly typed field drops only the
// note or number that needs it. Nothing is read from disk and nothing fails.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace brenx::film {

// Screen offsets turn into angles with the game's view at this many pixels to the radian; an
// offset of at most 1.5 degrees counts as on the target.
inline constexpr double kPixelsPerRadian = 763.6184800011154;
inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kOnTargetDegrees = 1.5;

// The value at the path of object members as found, null when missing: how the facts and the
// match view copy values of the report and the review.
Json copied(const Json& v, std::initializer_list<std::string_view> path);

// Milliseconds as seconds with two decimals: 240 gives "0.24 s".
std::string duration_text(std::int64_t ms);

// The facts object of one element of the report's `fights` list (keys sorted):
// {"card", "verdict", "clip", "deathMs", "life", "lostTo", "range", "notes", "result", "weapon"};
// each note {"n", "tMs", "tone", "kind", "title", "body", "lens"}.
Json fight_facts(const Json& report, const Json& fight);

}  // namespace brenx::film
