#pragma once
// Utility events: the utility actors of a replay with the player each belongs to, in the
// positional JSON form the service takes.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "vrf/read.hpp"

namespace brenx::vrf {

struct UtilityEvent {
  std::uint32_t opened_ms = 0;
  std::string class_name;
  Vec3 location{};
  std::optional<std::uint32_t> closed_ms;
  std::optional<std::string> subject;
  std::optional<Landing> landing;
};

// One event per utility actor with a spawn location, its subject found through the character map
// (character NetGUID -> subject) and the owner and instigator chains; sorted by first-seen time.
std::vector<UtilityEvent> build_utility_events(
    const DecodedReplay& replay, const std::unordered_map<std::uint32_t, std::string>& characters);

// Each event as an array of 7 elements (11 with a landing): time, class, x, y, z rounded to whole
// units, close time or null, subject or null, then landing time, x, y, z.
Json utility_events_json(const std::vector<UtilityEvent>& events);

}  // namespace brenx::vrf
