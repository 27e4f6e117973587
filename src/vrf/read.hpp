#pragma once
// A whole replay read: `read_replay` runs the data stream with the actor reader and the
// bookkeeping, hands every player move to the caller's move sink while it reads, and returns what
// the match holds besides movement.
//
// What a read gives:
// - through the MoveSink (actors.hpp), synchronously on the reading thread and in reading order:
//   (stream id = the character's NetGUID, frame time in ms from the replay's start, Move with
//   location in cm, yaw and pitch in degrees, optional velocity);
// - DecodedReplay below: the match id and build, the player states (account id -> the character
//   NetGUIDs it controlled, each with the frame time from which on), and with `want_utility` the
//   utility actors (class, spawn place, first-seen, close, stop and landing times) with the owner
//   and instigator NetGUIDs that tie them to characters.
// The reader keeps no state between calls; reads on different threads share nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vrf/actors.hpp"
#include "vrf/bookkeeping.hpp"
#include "vrf/decompress.hpp"
#include "vrf/stream.hpp"

namespace brenx::vrf {

struct DecodedReplay {
  std::string match_id;  // 36 characters, lower case
  std::string branch;    // the build branch
  std::vector<UtilityActor> utility_actors;  // in the order first seen; only with want_utility
  std::unordered_map<std::uint64_t, std::size_t> utility_index;  // utility_key -> position
  std::unordered_map<std::uint32_t, std::uint32_t> owners;       // actor -> owner
  std::unordered_map<std::uint32_t, std::uint32_t> instigators;  // actor -> instigator
  std::uint64_t untracked_actors = 0;
  std::unordered_map<std::uint32_t, PlayerState> player_states;  // player-state actor -> state
  std::uint64_t null_characters = 0;
  StreamCounts counts;  // what the stream met, for tools and benchmarks
};

// What a read needs from the program: the chunk decompressor (none: `no_decompressor` says why)
// and the actor payload transform (none: the identity).
struct ReaderTools {
  std::shared_ptr<const Decompressor> decompressor;
  std::string no_decompressor = "no replay decompressor is set up";
  std::shared_ptr<const PayloadTransform> transform;
  std::uint64_t partial_cap_bytes = config().replay_partial_cap_bytes;
};

// The program's own tools: the vendor decompressor when it loads, and the payload transform.
ReaderTools program_reader_tools();

// Reads the replay at `path` (named by its match id) for `account_id`.
ReplayResult<DecodedReplay> read_replay(const std::filesystem::path& path,
                                        std::string_view account_id, bool want_utility,
                                        MoveSink sink, const ReaderTools& tools);
// The same over bytes in memory, with the match id given.
ReplayResult<DecodedReplay> read_replay_bytes(Bytes file, std::string match_id,
                                              std::string_view account_id, bool want_utility,
                                              MoveSink sink, const ReaderTools& tools);

}  // namespace brenx::vrf
