/*
 * Turns the content blocks of each actor bunch into records of utility actors, owners, instigators
 * and player states, and passes movement on to the sink. track_actor_after_bunch resolves the
 * channel's actor to a class name through the NetGUID cache, then hands the blocks to utility
 * (when wanted), player_state and read_movement. Lookups and field lists are remembered across
 * bunches, and the records build on earlier ones, so bunches must arrive in reading order. A
 * property or block that cannot be read is skipped and no error reaches the caller.
 */
#include "vrf/bookkeeping.hpp"

#include <fmt/format.h>

#include "vrf/try.hpp"

namespace brenx::vrf {

namespace {

constexpr std::string_view kWraithSmoke = "Projectile_Wraith_4_Smoke_C";

// The 4 flag bits, location, rotation bytes and velocity of a projectile's replicated movement;
// only the location is kept.
Result<Vec3> read_projectile_movement(BitReader w) {
  // The flags must be zero and no bit may be left at the end; a location from any other layout is
  // refused rather than recorded. The reader is a copy, so the caller's cursor does not move.
  VRF_TRY(flags, read_bits(w, 4));
  if (*flags != 0) return fail(fmt::format("movement flags {:#x}: not the measured shape", *flags));
  VRF_TRY(location, read_projectile_vector(w));
  for (int i = 0; i < 3; ++i) {
    VRF_TRY(present, read_bit(w));
    if (*present) {
      VRF_TRY(byte, read_bits(w, 8));
    }
  }
  VRF_TRY(velocity, read_projectile_vector(w));
  if (w.left() != 0) return fail(fmt::format("{} bits left after a movement", w.left()));
  return *location;
}

std::optional<std::uint32_t> read_guid_property(const ContentBlock& b, const PropertyEntry& p) {
  auto w = property_window(b, p);
  if (!w) return std::nullopt;
  // A throwaway cache keeps whatever the property explains out of the replay's own. A result of 0
  // is a null reference that was read, while nullopt means the read failed.
  NetGuidCache unused;
  auto g = read_net_guid(unused, *w, false);
  if (!g) return std::nullopt;
  return *g;
}

}  // namespace

bool is_utility_class(std::string_view name) {
  name = strip_default(name);
  if (name == "TimedBomb_C") return true;
  for (std::string_view prefix : {"GameObject_", "Projectile_", "Patch_", "Pawn_", "Path_"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_wraith_smoke_class(std::string_view name) { return strip_default(name) == kWraithSmoke; }

std::optional<std::uint32_t> find_export_handle(Exports exports, std::string_view name) {
  for (const auto& e : exports)
    if (e && e->name == name) return e->handle;
  return std::nullopt;
}

// Unlike read_quantized_vector, this ignores the header's scale bit and refuses width 0, returning
// the integers as sent. With 8 bits, raw 246 becomes (246 ^ 128) - 128 = -10.
Result<Vec3> read_projectile_vector(BitReader& r) {
  VRF_TRY(header, read_serialized_int(r, 128));
  const unsigned bits = *header & 63;
  if (bits == 0) return fail(fmt::format("vector header {:#x}: not the measured shape", *header));
  Vec3 out{};
  for (double& c : out) {
    VRF_TRY(raw, read_bits(r, bits));
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    c = static_cast<double>(static_cast<std::int64_t>(*raw ^ sign) - static_cast<std::int64_t>(sign));
  }
  return out;
}

const ExportGroup* Bookkeeping::lookup(std::unordered_map<std::string, Lookup>& known,
                                       const ExportGroups& groups, const std::string& class_name,
                                       FindGroup find) {
  // A hit is kept as an index, which stays usable when the growing list moves its storage. A miss
  // is remembered with the list's size, so after a miss at 40 groups the search runs again only
  // once the size differs from 40. This relies on groups keeping their places in the list.
  Lookup& l = known[class_name];
  if (!l.at && l.groups_seen != groups.list.size()) {
    if (const ExportGroup* g = find(groups.list, class_name))
      l.at = static_cast<std::size_t>(g - groups.list.data());
    l.groups_seen = groups.list.size();
  }
  return l.at ? &groups.list[*l.at] : nullptr;
}

const ExportGroup* Bookkeeping::class_net_cache(const ExportGroups& groups,
                                                const std::string& class_name) {
  return lookup(net_caches_, groups, class_name, find_class_net_cache);
}

const ExportGroup* Bookkeeping::export_group(const ExportGroups& groups,
                                             const std::string& class_name) {
  return lookup(export_groups_, groups, class_name, find_export_group);
}

void Bookkeeping::track_actor_after_bunch(const BunchHeader& bunch,
                                          const std::optional<ActorChannel>& before,
                                          const ChannelTable& channels,
                                          std::span<const ContentBlock> blocks,
                                          std::uint32_t t, const NetGuidCache& cache,
                                          const ExportGroups& groups) {
  const ActorChannel* ch = nullptr;
  if (auto it = channels.find(bunch.channel_index); it != channels.end())
    ch = &it->second;
  else if (before)
    ch = &*before;
  if (!ch || ch->has_archetype == 0) return;
  auto path = cache.find(ch->archetype_guid);
  if (path == cache.end()) return;
  const std::string& class_name = path->second.path;
  if (want_utility_) utility(bunch, before, *ch, class_name, blocks, t, groups);
  player_state(bunch.channel_index, ch->actor_guid, class_name, blocks, t, groups);
  if (!blocks.empty()) read_movement(class_net_cache(groups, class_name), blocks, t, sink_);
}

void Bookkeeping::utility(const BunchHeader& bunch, const std::optional<ActorChannel>& before,
                          const ActorChannel& ch, const std::string& class_name,
                          std::span<const ContentBlock> blocks, std::uint32_t t,
                          const ExportGroups& groups) {
  ActorRecords& r = records_;
  const std::uint64_t key = utility_key(bunch.channel_index, ch.actor_guid);
  const bool utility_class = is_utility_class(class_name);
  // A record is made only when the channel carried nothing before this bunch and the key is new,
  // so later bunches of the same actor do not add a second one.
  if (!before && !r.utility_index.contains(key)) {
    if (utility_class) {
      UtilityActor a;
      a.spawn_location = ch.spawn_location;
      a.class_name = std::string(strip_default(class_name));
      a.opened_ms = t;
      a.actor_guid = ch.actor_guid;
      r.utility_actors.push_back(std::move(a));
      r.utility_index.emplace(key, r.utility_actors.size() - 1);
    } else {
      ++r.untracked_actors;
    }
  }
  // Looked up after the push_back above, which may move the records; that is also why the index
  // holds positions. entry is null for an actor without a record, so each use below tests it.
  auto indexed = r.utility_index.find(key);
  UtilityActor* entry = indexed == r.utility_index.end() ? nullptr : &r.utility_actors[indexed->second];
  if (bunch.close && entry && !entry->closed) {
    entry->closed = true;
    entry->closed_ms = t;
  }
  const bool smoke = is_wraith_smoke_class(class_name);
  if (smoke) {
    if (const ExportGroup* g = class_net_cache(groups, class_name)) {
      for (const ContentBlock& b : blocks) {
        // Field lists travel in blocks without a rep layout; the property loop further down takes
        // the opposite kind.
        if (b.has_rep_layout || b.deleted || b.payload_bits == 0) continue;
        auto fields = read_field_list(b.payload, b.payload_bits, g->exports);
        if (!fields) continue;
        for (const PropertyEntry& f : *fields)
          if (f.name == "MulticastStopProjectile" && entry && !entry->stopped) {
            entry->stopped = true;
            entry->stopped_ms = t;
          }
      }
    }
  }
  // Ability classes get no utility record, but their properties are still read for owner and
  // instigator.
  if (!utility_class && !strip_default(class_name).starts_with("Ability_")) return;
  auto known = class_exports_.find(class_name);
  if (known == class_exports_.end()) {
    std::optional<std::vector<std::optional<FieldExport>>> exports;
    if (const ExportGroup* g = find_export_group(groups.list, class_name)) exports = g->exports;
    // The first answer, found or not, is kept for the class as a copy, so later bunches do not
    // search again.
    known = class_exports_.emplace(class_name, std::move(exports)).first;
  }
  if (!known->second) return;
  const auto& exports = *known->second;
  for (const ContentBlock& b : blocks) {
    if (!b.has_rep_layout || b.deleted || b.payload_bits == 0) continue;
    auto props = read_property_list(b.payload, b.payload_bits, exports);
    if (!props) continue;
    // Zero covers absent, unreadable and null alike, so none of them erases an owner or instigator
    // learned from an earlier block.
    std::uint32_t owner = 0, instigator = 0;
    for (const PropertyEntry& p : *props) {
      if (!p.name) continue;
      if (*p.name == "Owner") {
        if (auto g = read_guid_property(b, p)) owner = *g;
      } else if (*p.name == "Instigator") {
        if (auto g = read_guid_property(b, p)) instigator = *g;
      } else if (*p.name == "ReplicatedMovement" && smoke) {
        auto w = property_window(b, p);
        if (!w) continue;
        auto at = read_projectile_movement(*w);
        // The landing is the first location read at or after the stop, and later ones do not
        // replace it. Stops are handled before this loop, so a bunch at 5000 ms carrying both sets
        // stopped_ms to 5000 and lands at 5000.
        if (at && entry && entry->stopped && !entry->landed && t >= entry->stopped_ms)
          entry->landed = Landing{t, *at};
      }
    }
    if (owner != 0) r.owners[ch.actor_guid] = owner;
    if (instigator != 0) r.instigators[ch.actor_guid] = instigator;
  }
}

void Bookkeeping::player_state(std::uint32_t channel, std::uint32_t actor,
                               const std::string& class_name,
                               std::span<const ContentBlock> blocks, std::uint32_t t,
                               const ExportGroups& groups) {
  auto remembered = player_fields_.find(channel);
  // A class counts as a player state when its exports include Subject. The copy of its exports is
  // refreshed on each bunch until SpawnedCharacter is there too, because a group may gain fields
  // as the replay goes on; after that it is fixed for the channel.
  if (remembered == player_fields_.end() || !remembered->second.whole) {
    const ExportGroup* g = export_group(groups, class_name);
    if (g && find_export_handle(g->exports, "Subject")) {
      PlayerFields& f = player_fields_[channel];
      f.exports = g->exports;
      f.whole = find_export_handle(f.exports, "SpawnedCharacter").has_value();
      remembered = player_fields_.find(channel);
    }
  }
  if (remembered == player_fields_.end()) return;
  const auto& exports = remembered->second.exports;
  const auto subject = find_export_handle(exports, "Subject");
  const auto spawned = find_export_handle(exports, "SpawnedCharacter");
  ActorRecords& r = records_;
  for (const ContentBlock& b : blocks) {
    if (!b.has_rep_layout || b.deleted) continue;
    auto props = read_property_list(b.payload, b.payload_bits, exports);
    if (!props) continue;
    for (const PropertyEntry& p : *props) {
      if (subject && p.handle == *subject) {
        auto w = property_window(b, p);
        if (!w) continue;
        auto text = read_bit_string(*w, 256);
        // An empty text leaves the subject already known in place.
        if (text && !text->empty()) r.player_states[actor].subject = std::move(*text);
      } else if (spawned && p.handle == *spawned) {
        auto g = read_guid_property(b, p);
        if (!g) continue;
        PlayerState& ps = r.player_states[actor];
        // A null character is only counted, so the last real one stays current.
        if (*g == 0) {
          ++r.null_characters;
          continue;
        }
        ps.character = *g;
        // Repeats are folded, but a return is a new entry: GUIDs 7, 7, 9, 7 are stored as 7, 9, 7,
        // each with the time it was first seen in that run.
        if (ps.characters.empty() || ps.characters.back().character_guid != *g)
          ps.characters.push_back({t, *g});
      }
    }
  }
}

}  // namespace brenx::vrf
