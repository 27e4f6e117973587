#pragma once
// The actors of a replay's channels: the channel table (which actor each channel carries and where
// it was spawned), the content blocks of a bunch (one per replicated object) with their payloads
// unscrambled, the property and field lists inside a payload, and the movement component that
// carries the players' moves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "vrf/bits.hpp"
#include "vrf/stream.hpp"

namespace brenx::vrf {

struct ActorChannel {
  std::optional<Vec3> spawn_location;  // present when spawn data was read
  std::uint32_t has_archetype = 0;     // 1 when spawn data was read for a dynamic actor
  std::uint32_t archetype_guid = 0;    // meaningful only with has_archetype
  std::uint32_t actor_guid = 0;        // 0 for a channel opened for no object
};

// Channel index to the actor it carries; one table per replay read.
using ChannelTable = std::unordered_map<std::uint32_t, ActorChannel>;

// One replicated object's part of a bunch.
struct ContentBlock {
  std::vector<std::uint8_t> payload;  // unscrambled
  std::uint64_t payload_bits = 0;
  std::optional<std::uint32_t> sub_object;  // none for the actor's own block
  std::optional<std::uint32_t> class_guid;  // class of a newly created dynamic sub-object
  std::uint32_t outer_guid = 0;
  bool has_rep_layout = false;
  bool is_actor = false;
  bool deleted = false;  // announces a sub-object gone; no payload
};

// One move of a movement update.
struct Move {
  std::optional<Vec3> velocity;  // engine units as sent
  Vec3 location{};               // centimetres
  double yaw = 0;                // degrees, 0 <= yaw < 360
  double pitch = 0;              // degrees as sent, 0 <= pitch < 360; above 180 looks down
  std::uint32_t move_value = 0;
  std::uint8_t has_velocity = 0;
  std::uint8_t flag_bits = 0;  // bits 9 to 16 of the move's flags
};

// Called for every move, on the reading thread, in reading order, as soon as its update is whole:
// (stream id, the carrying frame's time in ms, the move). It cannot stop the read.
using MoveSink = std::function<void(std::uint32_t, std::uint32_t, const Move&)>;

// ---- The payload transform

// The game scrambles each actor payload with a keyed transform of its build; this maps the bytes
// back in place (their number unchanged) for the payload's actor NetGUID and bit count and the
// build's variant (its index in the table of known builds).
class PayloadTransform {
 public:
  virtual ~PayloadTransform() = default;
  virtual Result<void> unscramble(std::span<std::uint8_t> payload, std::uint64_t bits,
                                  std::uint32_t actor_guid, std::uint8_t variant) const = 0;
};

// Leaves payloads as they are: what this program ships, since the game's tables are not ours to
// ship. Replays then read only where the game sent its payloads unscrambled.
std::shared_ptr<const PayloadTransform> identity_transform();

// The table-driven transform from a JSON file the user supplies: {"variants": [ ... ]} with one
// entry per known build, in the table's order, each {"mul": u32, "add": u32, "mix": [256 bytes],
// "unsub": [256 bytes]}. For a payload of b bits on actor g the key is mul * g + add + b (32 bits,
// wrapping); byte i of the payload becomes unsub[byte ^ mix[(key >> (8 * (i % 4)) + i) & 0xFF]];
// a last partial byte keeps its bits outside the payload's bits.
Result<std::shared_ptr<const PayloadTransform>> load_payload_tables(
    const std::filesystem::path& file);

// The environment variable that names the table file.
inline constexpr const char* kPayloadTablesVariable = "BRENX_PAYLOAD_TABLES";

// The program's transform, chosen once per run: the tables named by the variable when it is set
// and they load, else the identity. `why` (when given) receives the reason tables were not used.
std::shared_ptr<const PayloadTransform> program_payload_transform(std::string* why = nullptr);
void reset_program_payload_transform();  // tests

// ---- Reading

inline constexpr std::uint32_t kMaxContentBlocks = 8192;
inline constexpr std::uint32_t kMaxListEntries = 4096;
inline constexpr std::uint32_t kMaxMovesPerSection = 4096;
inline constexpr std::uint32_t kMaxUpdates = 256;

// Reads an actor bunch: the new actor when the bunch opens its channel, then its content blocks.
// Updates `channels`.
Result<std::vector<ContentBlock>> read_actor_bunch(BitReader& reader, const BunchHeader& bunch,
                                                   NetGuidCache& cache, ChannelTable& channels,
                                                   std::uint8_t variant,
                                                   const PayloadTransform& transform);

struct PropertyEntry {
  std::optional<std::string> name;
  std::uint32_t handle = 0;
  std::uint64_t start_bit = 0;
  std::uint64_t bit_count = 0;
};

using Exports = std::span<const std::optional<FieldExport>>;

// An actor's own replicated properties, named by its class's export list.
Result<std::vector<PropertyEntry>> read_property_list(std::span<const std::uint8_t> payload,
                                                      std::uint64_t bits, Exports exports);
// The fields and remote functions of a field cache group.
Result<std::vector<PropertyEntry>> read_field_list(std::span<const std::uint8_t> payload,
                                                   std::uint64_t bits, Exports exports);

// A reader over one property's bits of a block's payload.
Result<BitReader> property_window(const ContentBlock& block, const PropertyEntry& p);

// The movement component of a bunch's blocks, for an actor of that class (a leading "Default__"
// is ignored): every whole update's moves go to the sink. Failures drop moves, never the bunch.
// `group` is the class's field cache group (none: nothing happens).
void read_movement(const ExportGroup* group, std::span<const ContentBlock> blocks,
                   std::uint32_t frame_time_ms, const MoveSink& sink);

// One movement section (tag 4) over its window; its moves are appended. Exposed for tests.
Result<void> read_movement_section(BitReader window, std::vector<Move>& moves);

// One movement component field's bits; an error when the component fails (nothing went to the
// sink then). Exposed for tests and the fuzz entry.
Result<void> read_movement_component(BitReader component, std::uint32_t frame_time_ms,
                                     const MoveSink& sink);

}  // namespace brenx::vrf
