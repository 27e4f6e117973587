#pragma once
// What a replay read keeps of its actors after each bunch: which player-state actor belongs to
// which account and which characters it controlled over time, the utility objects of the match
// (projectiles, game objects) with their owners and instigators, and where a Wraith smoke stopped
// and came to rest. Character movement does not pass through here: it goes to the move sink.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vrf/actors.hpp"

namespace brenx::vrf {

struct Landing {
  std::uint32_t landed_ms = 0;
  Vec3 landed_at{};
};

struct UtilityActor {
  std::optional<Vec3> spawn_location;
  std::optional<Landing> landed;  // Wraith smoke only
  std::string class_name;         // without a leading "Default__"
  bool closed = false;
  std::uint32_t closed_ms = 0;
  bool stopped = false;
  std::uint32_t stopped_ms = 0;
  std::uint32_t actor_guid = 0;
  std::uint32_t opened_ms = 0;
};

struct CharacterSpan {
  std::uint32_t time_ms = 0;
  std::uint32_t character_guid = 0;
  bool operator==(const CharacterSpan&) const = default;
};

struct PlayerState {
  std::vector<CharacterSpan> characters;  // each character from the time it was taken on
  std::optional<std::string> subject;     // the player's account id
  std::optional<std::uint32_t> character; // the last character read
};

// (channel index, actor NetGUID) as one key.
inline std::uint64_t utility_key(std::uint32_t channel, std::uint32_t actor) {
  return (static_cast<std::uint64_t>(channel) << 32) | actor;
}

// The records the bookkeeping fills (moved into DecodedReplay at the end of a read).
struct ActorRecords {
  std::vector<UtilityActor> utility_actors;
  std::unordered_map<std::uint64_t, std::size_t> utility_index;  // utility_key -> position
  std::unordered_map<std::uint32_t, std::uint32_t> owners;
  std::unordered_map<std::uint32_t, std::uint32_t> instigators;
  std::uint64_t untracked_actors = 0;
  std::unordered_map<std::uint32_t, PlayerState> player_states;
  std::uint64_t null_characters = 0;
};

bool is_utility_class(std::string_view name);
bool is_wraith_smoke_class(std::string_view name);
std::optional<std::uint32_t> find_export_handle(Exports exports, std::string_view name);
Result<Vec3> read_projectile_vector(BitReader& r);

// The bookkeeping of one read: its records and what it remembers between bunches.
class Bookkeeping {
 public:
  Bookkeeping(bool want_utility, MoveSink sink)
      : want_utility_(want_utility), sink_(std::move(sink)) {}

  // After each bunch that was not dropped, with the channel's entry before the bunch and the
  // blocks the actor reader returned (none when it did not run).
  void track_actor_after_bunch(const BunchHeader& bunch, const std::optional<ActorChannel>& before,
                               const ChannelTable& channels, std::span<const ContentBlock> blocks,
                               std::uint32_t frame_time_ms, const NetGuidCache& cache,
                               const ExportGroups& groups);

  ActorRecords& records() { return records_; }

 private:
  struct Lookup;
  using FindGroup = const ExportGroup* (*)(std::span<const ExportGroup>, std::string_view);
  static const ExportGroup* lookup(std::unordered_map<std::string, Lookup>& known,
                                   const ExportGroups& groups, const std::string& class_name,
                                   FindGroup find);
  const ExportGroup* class_net_cache(const ExportGroups& groups, const std::string& class_name);
  const ExportGroup* export_group(const ExportGroups& groups, const std::string& class_name);
  void utility(const BunchHeader& bunch, const std::optional<ActorChannel>& before,
               const ActorChannel& ch, const std::string& class_name,
               std::span<const ContentBlock> blocks, std::uint32_t t, const ExportGroups& groups);
  void player_state(std::uint32_t channel, std::uint32_t actor, const std::string& class_name,
                    std::span<const ContentBlock> blocks, std::uint32_t t,
                    const ExportGroups& groups);

  bool want_utility_;
  MoveSink sink_;
  ActorRecords records_;
  // Group lookups by class name: the group's position, or none with the group count at the time,
  // so that a later export table can still bring the group.
  struct Lookup {
    std::optional<std::size_t> at;
    std::size_t groups_seen = 0;
  };
  std::unordered_map<std::string, Lookup> net_caches_;
  std::unordered_map<std::string, Lookup> export_groups_;
  // Export lists of utility and ability classes as first looked up (none: the class had no group).
  std::unordered_map<std::string, std::optional<std::vector<std::optional<FieldExport>>>>
      class_exports_;
  // Per channel, the player-state field list and whether it is whole (has "SpawnedCharacter").
  struct PlayerFields {
    std::vector<std::optional<FieldExport>> exports;
    bool whole = false;
  };
  std::unordered_map<std::uint32_t, PlayerFields> player_fields_;
};

}  // namespace brenx::vrf
