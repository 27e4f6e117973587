#pragma once
// Replay files made to order: a bit writer that mirrors the reader's forms, the bunch, packet,
// frame and chunk layouts, a whole-file builder, and decompressors that need no vendor code.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrf/decompress.hpp"

namespace brenx::vrf::test {

// Bits least significant first, as the reader takes them.
class BitWriter {
 public:
  BitWriter& bits(std::uint64_t value, unsigned n);
  BitWriter& bit(bool b) { return bits(b ? 1 : 0, 1); }
  BitWriter& packed_int(std::uint32_t v);
  BitWriter& serialized_int(std::uint32_t v, std::uint32_t max);
  BitWriter& bit_string(std::string_view s);
  BitWriter& append(const BitWriter& other);
  // The bits as bytes, the last byte's unused high bits zero.
  std::string bytes() const;
  // The bits, then the terminator bit that ends a packet, as bytes.
  std::string packet() const;
  std::uint64_t size() const { return len_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::uint64_t len_ = 0;
};

// Little-endian bytes: the byte-level forms of the file and of decompressed chunks.
class ByteWriter {
 public:
  ByteWriter& u16(std::uint16_t v);
  ByteWriter& u32(std::uint32_t v);
  ByteWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  ByteWriter& packed(std::uint32_t v);
  ByteWriter& string(std::string_view s);  // positive length, with a trailing NUL
  ByteWriter& raw(std::string_view s);
  ByteWriter& zeros(std::size_t n);
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

struct BunchSpec {
  bool control = false;
  bool open = false;
  bool close = false;
  std::uint32_t close_reason = 0;
  bool reliable = false;
  std::uint32_t channel = 0;
  bool has_exports = false;
  bool partial = false;
  bool initial = false;
  bool final_piece = false;
  std::optional<std::string> name;  // for reliable or opening bunches; none writes number 102
  BitWriter payload;
};

// Appends one bunch (header and payload) to a packet's bits.
void write_bunch(BitWriter& w, const BunchSpec& b);
// An unreliable bunch on the channel whose payload is the bytes.
BunchSpec bunch(std::uint32_t channel, std::string_view payload_bytes = "ab");
// The bunches as one packet, with its terminator bit.
std::string packet(std::initializer_list<BunchSpec> bunches);

struct FramePlan {
  std::uint32_t level_index = 0;
  std::uint32_t time_word = 0x3F800000;  // 1.0 s
  std::string exports;                   // both export tables, for version 10 and later
  std::vector<std::string> packets;      // packet bytes
};

// The frame's bytes for a header chunk of `version`.
std::string frame_bytes(const FramePlan& f, std::uint32_t version);
// Empty export tables.
std::string no_exports();

struct ReplayPlan {
  std::uint32_t file_version = 7;
  std::uint32_t length_ms = 2'400'000;
  std::string friendly_name = "Ascent";
  // The header chunk.
  std::uint32_t version = 11;
  std::uint32_t engine_network_version = 12;
  std::uint32_t flags = 2;
  std::string branch = "++Ares-Core+release-13.08";
  std::vector<std::string> levels = {"/Game/Maps/Ascent/Ascent"};
  std::string players_json;
};

inline constexpr std::string_view kAccount = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Players' JSON naming kAccount and `others` more subjects.
std::string players_json(int others = 0);

class ReplayBuilder {
 public:
  explicit ReplayBuilder(ReplayPlan plan = {});
  ReplayBuilder& header_chunk();
  // A replay-data chunk holding `data` stored as is (for the copy codec), with the sizes given
  // (default: the data's own).
  ReplayBuilder& data_chunk(std::string_view data,
                            std::optional<std::uint32_t> decompressed_size = std::nullopt,
                            std::optional<std::uint32_t> compressed_size = std::nullopt);
  ReplayBuilder& raw_chunk(std::uint32_t kind, std::string_view data);
  ReplayBuilder& event_chunk(std::string_view id, std::string_view group, std::uint32_t time_ms,
                            std::string_view metadata = "");
  std::string build() const;
  const ReplayPlan& plan() const { return plan_; }

 private:
  ReplayPlan plan_;
  std::string chunks_;
};

// The header chunk's data alone.
std::string header_chunk_data(const ReplayPlan& plan);

// ---- Decompressors

// Copies the bytes through: a chunk stored as is reads back whole.
class CopyCodec final : public Decompressor {
 public:
  Result<std::size_t> decompress(std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out) const override;
};

// Answers from a script, one step per call; past its end it copies.
class ScriptedCodec final : public Decompressor {
 public:
  struct Step {
    std::optional<std::string> error;   // fail with this
    std::optional<std::size_t> count;   // else copy and claim this many bytes
  };
  explicit ScriptedCodec(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  Result<std::size_t> decompress(std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out) const override;
  int calls() const { return calls_; }

 private:
  mutable std::deque<Step> steps_;
  mutable int calls_ = 0;
};

// The transform of the test library that stands in for the vendor's: each byte XOR 0x5A.
std::string fake_vendor_compress(std::string_view data);

}  // namespace brenx::vrf::test

namespace brenx::vrf::test {

// A few small replays that between them use every layout the reader knows: exports, partial
// bunches, named channels, events, several chunks. Seeds for fuzzing and mutation tests.
std::vector<std::string> seed_replays();

// Reads untrusted bytes every way the program does (header, chunks, events, the stream with the
// copy codec) and throws the results away; for the fuzz target and the damaged-input tests.
void read_untrusted(std::string_view bytes);

}  // namespace brenx::vrf::test

// ---- Actors, content blocks and movement

namespace brenx::vrf::test {

using V3 = std::array<double, 3>;

// A quantized vector: `bits` bits a component, values multiplied by `scale` and rounded.
void quantized_vector(BitWriter& w, const V3& v, double scale, unsigned bits = 24);
// An optional vector that is present and quantized (scale 10).
void optional_vector(BitWriter& w, const V3& v);

// The spawn data of an actor that a bunch opening its channel carries. A static actor (odd
// NetGUID) or none writes only the NetGUID.
BitWriter spawn(std::uint32_t actor, std::uint32_t archetype = 0, const V3& location = {0, 0, 0});

// A content block: the actor's own (no `sub`) or a stably named sub-object.
BitWriter actor_block(bool rep_layout, const BitWriter& payload);
BitWriter sub_object_block(std::uint32_t sub, bool rep_layout, const BitWriter& payload);
// A block that announces that a sub-object is gone.
BitWriter deleted_block(std::uint32_t sub);

// A property list: (handle, value bits) pairs, ended by handle 0.
BitWriter property_list(const std::vector<std::pair<std::uint32_t, BitWriter>>& props);
// A field list of a group with `export_count` exports.
BitWriter field_list(const std::vector<std::pair<std::uint32_t, BitWriter>>& fields,
                     std::uint32_t export_count);

struct MoveSpec {
  V3 location{0, 0, 0};
  double yaw = 0;    // degrees
  double pitch = 0;  // degrees
  std::optional<V3> velocity;
  std::uint32_t move_value = 0;
  std::uint8_t flag_bits = 0;
};

// One move as a movement section holds it.
void write_move(BitWriter& w, const MoveSpec& m);
// A movement section: size word 0, the opener 0x52, markers 1, 2, ... before the moves, and a
// closing marker 0. `opener` and `markers` change the form for tests.
BitWriter movement_section(const std::vector<MoveSpec>& moves, std::uint8_t opener = 0x52,
                           std::vector<std::uint8_t> markers = {});

struct UpdateSpec {
  std::optional<std::uint32_t> stream;  // tag 3
  std::vector<BitWriter> sections;      // tag 4 each
  std::uint32_t index = 0;              // 0: its position + 1
};

// Component data with one updates array (tag 2) declaring `count` entries (default: the number of
// updates).
BitWriter movement_component(const std::vector<UpdateSpec>& updates,
                             std::optional<std::uint32_t> count = std::nullopt);

// Export tables of a frame: groups (path, export names with handles 0, 1, ...) and exported
// NetGUIDs with their paths.
struct GroupSpec {
  std::string path;
  std::vector<std::string> exports;
};
std::string frame_exports(const std::vector<GroupSpec>& groups,
                          const std::vector<std::pair<std::uint32_t, std::string>>& guids);

// A bunch opening `channel` (reliable) whose payload is the bits.
BunchSpec opening(std::uint32_t channel, const BitWriter& payload);
// An unreliable bunch on `channel`, optionally closing it.
BunchSpec on_channel(std::uint32_t channel, const BitWriter& payload, bool close = false);

// A frame time word for t seconds.
std::uint32_t time_word(float seconds);

// The classes of a made match, with the groups and archetype NetGUIDs it exports.
inline constexpr std::uint32_t kPlayerStateArchetype = 3;
inline constexpr std::uint32_t kCharacterArchetype = 5;
inline constexpr std::uint32_t kMovementHandle = 3;
inline constexpr std::uint32_t kCharacterExports = 4;
std::vector<GroupSpec> match_groups();
std::vector<std::pair<std::uint32_t, std::string>> match_archetypes();

// The player state of `subject` on `channel` as actor `actor`, controlling `character`.
BitWriter player_state_block(std::string_view subject, std::optional<std::uint32_t> character);
// A character's actor block holding one movement update of these moves for `stream`.
BitWriter movement_block(std::uint32_t stream, const std::vector<MoveSpec>& moves);

// A whole match: `players` players (the first kAccount) each with one character that moves every
// frame, for `seconds` at `fps` frames a second, a chunk every ten seconds.
struct MatchPlan {
  int players = 3;
  double seconds = 5;
  int fps = 30;
  std::string branch = "++Ares-Core+release-13.08";
  bool vendor = false;  // chunks as the test library that stands in for the vendor's expects them
};
std::string match_replay(const MatchPlan& m);

// A replay of these frames (time in seconds, bunches each in a packet of its own); the first frame
// carries the made match's export tables. With `vendor` the chunk is stored as the test library
// that stands in for the vendor's decompressor expects it.
struct SceneFrame {
  float seconds = 0;
  std::vector<BunchSpec> bunches;
};
std::string scene_replay(const std::vector<SceneFrame>& frames, int players = 1, bool vendor = false);

// The subject of player i of a made match.
std::string match_subject(int i);

}  // namespace brenx::vrf::test
