#pragma once
// The match-details normaliser. Riot's match details are large and spell some member names in two
// ways; before a match goes to the service it is reduced to one compact, fixed form (a wire format
// that the service stores), and a filter decides whether it is uploaded at all.
#include <optional>

#include "common/json.hpp"

namespace brenx {

// The normalised match built from Riot's match-details reply. Every member of the form is always
// present; a missing or malformed input member falls back to null, 0, false or an empty array, so
// the only refusals (nothing) are a reply without `matchInfo` or whose match id is not a string,
// and details nested more than max_json_depth() levels, which no reader of a reply lets through.
// The result is a Json value, whose objects are written with their keys in ascending byte order.
std::optional<Json> normalize_match(const Json& details);

// True when a normalised match is to be uploaded: completed, with players, teams and rounds, and
// not from the deathmatch, team-deathmatch or skirmish queues or the range and tutorial maps.
bool is_complete_match(const Json& match);

}  // namespace brenx
