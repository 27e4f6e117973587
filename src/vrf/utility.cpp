/*
 * Turns the utility actors of a decoded replay into events in time order, and those events into
 * JSON rows. Building comes first and does the lookups: a subject is found through the replay's
 * instigator and owner maps, matched against the caller's character map. Formatting then works
 * from the finished events alone, so it needs neither the replay nor the maps.
 */
#include "vrf/utility.hpp"

#include <algorithm>
#include <cmath>

namespace brenx::vrf {

namespace {

// The player an actor belongs to: its instigator when that is a character, else up to three
// steps along its owners, taking a character owner or a character instigator of an owner.
std::optional<std::string> utility_subject(
    std::uint32_t actor, const DecodedReplay& replay,
    const std::unordered_map<std::uint32_t, std::string>& characters) {
  auto character = [&](std::uint32_t g) -> const std::string* {
    auto it = characters.find(g);
    return it == characters.end() ? nullptr : &it->second;
  };
  auto instigated_by = [&](std::uint32_t g) -> const std::string* {
    auto it = replay.instigators.find(g);
    return it == replay.instigators.end() ? nullptr : character(it->second);
  };
  if (const std::string* s = instigated_by(actor)) return *s;
  std::uint32_t current = actor;
  // The bound also ends the walk when owners form a loop. With owners 7 to 8 to 9 to 10 and only
  // 10 a character, actor 7 finds it on the third step; one link further and it gets no subject.
  for (int step = 0; step < 3; ++step) {
    auto owner = replay.owners.find(current);
    if (owner == replay.owners.end()) return std::nullopt;
    current = owner->second;
    if (const std::string* s = character(current)) return *s;
    if (const std::string* s = instigated_by(current)) return *s;
  }
  return std::nullopt;
}

Json whole_units(double v) {
  // JSON has no NaN or infinity, so such a coordinate becomes null and the later elements keep
  // their places. Halves round away from zero: -12.5 gives -13.
  if (!std::isfinite(v)) return nullptr;
  return std::round(v);
}

}  // namespace

std::vector<UtilityEvent> build_utility_events(
    const DecodedReplay& replay, const std::unordered_map<std::uint32_t, std::string>& characters) {
  std::vector<UtilityEvent> out;
  for (const UtilityActor& a : replay.utility_actors) {
    // An event's location is not optional, so an actor without one is dropped before the
    // dereference below.
    if (!a.spawn_location) continue;
    UtilityEvent e;
    e.opened_ms = a.opened_ms;
    e.class_name = a.class_name;
    e.location = *a.spawn_location;
    if (a.closed) e.closed_ms = a.closed_ms;
    e.subject = utility_subject(a.actor_guid, replay, characters);
    e.landing = a.landed;
    out.push_back(std::move(e));
  }
  // Stable, so events opened in the same millisecond keep the order of `utility_actors`.
  std::stable_sort(out.begin(), out.end(), [](const UtilityEvent& a, const UtilityEvent& b) {
    return a.opened_ms < b.opened_ms;
  });
  return out;
}

Json utility_events_json(const std::vector<UtilityEvent>& events) {
  Json out = Json::array();
  for (const UtilityEvent& e : events) {
    Json row = Json::array({e.opened_ms, e.class_name, whole_units(e.location[0]),
                            whole_units(e.location[1]), whole_units(e.location[2]),
                            e.closed_ms ? Json(*e.closed_ms) : Json(nullptr),
                            e.subject ? Json(*e.subject) : Json(nullptr)});
    if (e.landing) {
      row.push_back(e.landing->landed_ms);
      for (double c : e.landing->landed_at) row.push_back(whole_units(c));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace brenx::vrf
