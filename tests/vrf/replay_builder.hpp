#pragma once
// Replay files made to order: a bit writer that mirrors the reader's forms, the bunch, packet,
// frame and chunk layouts, a whole-file builder, and decompressors that need no vendor code.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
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
  ReplayBuilder& event_chunk(std::string_view id, std::string_view group, std::uint32_t time_ms);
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
