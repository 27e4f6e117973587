#pragma once
// The replay's data stream: the replay-data chunks and their decompression, the frames in a
// chunk, the packets in a frame, the bunches in a packet, the export tables, and the reassembly of
// partial bunches. Each whole bunch goes to a BunchSink (the actor reader in a full read).
//
// Once the header checks have passed, damage inside the data skips only the chunk, frame, packet
// or bunch it is in, silently. Two things still end a read: no data chunk could be decompressed at
// all, and partial bunches holding more memory than the configured cap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/config.hpp"
#include "common/error.hpp"
#include "vrf/bits.hpp"
#include "vrf/container.hpp"
#include "vrf/decompress.hpp"
#include "vrf/header.hpp"

namespace brenx::vrf {

inline constexpr std::uint32_t kMaxChannelIndex = 0x7FFF;
inline constexpr std::uint32_t kMaxPacketSize = 2048;
inline constexpr std::uint32_t kMaxPayloadBits = 0x4000;
inline constexpr std::uint64_t kMaxPartialBytes = 0x800000;
inline constexpr std::uint32_t kMaxDecompressedSize = 0x10000000;

struct BunchHeader {
  bool control = false;
  bool open = false;
  bool close = false;
  std::optional<std::uint32_t> close_reason;
  bool replication_paused = false;
  bool reliable = false;
  std::uint32_t channel_index = 0;
  bool has_exports = false;
  bool has_must_be_mapped = false;
  bool partial = false;
  std::uint64_t sequence = 0;
  bool partial_initial = false;
  bool partial_final = false;
  std::optional<std::string> channel_name;
  std::uint64_t payload_start = 0;
  std::uint64_t payload_bits = 0;
};

// The export groups with their two indexes.
struct ExportGroups {
  std::vector<ExportGroup> list;
  std::unordered_map<std::string, std::size_t> by_path;
  std::unordered_map<std::uint32_t, std::size_t> by_index;
};

// What a bunch reader may use of the read: the caches and where in the stream it is.
struct StreamContext {
  NetGuidCache guids;
  ExportGroups groups;
  std::uint8_t branch_index = 0;
  std::uint32_t time_ms = 0;  // the current frame's time
  std::uint64_t packets = 0;  // packets counted so far, empty ones included
};

class BunchSink {
 public:
  virtual ~BunchSink() = default;
  // Before each bunch is handled.
  virtual void before_bunch(const BunchHeader&, StreamContext&) {}
  // The payload of a whole bunch (an assembled partial bunch comes with its first piece's
  // header). An error drops the bunch.
  virtual Result<void> read_bunch(const BunchHeader& header, BitReader& payload,
                                  StreamContext& ctx) = 0;
  // After each bunch that was not dropped; `read` tells whether read_bunch ran for it.
  virtual void after_bunch(const BunchHeader&, bool /*read*/, StreamContext&) {}
};

// Why a read failed, for callers that act on the kind.
struct ReplayReadError {
  enum class Kind : std::uint8_t {
    Other,
    UnknownBranch,        // `unknown` says which build
    NothingDecompressed,  // data chunks there, none of them decompressed
  };
  Kind kind = Kind::Other;
  Error error;
  std::optional<UnknownBranch> unknown;
  const std::string& message() const { return error.message(); }
};

template <class T>
using ReplayResult = std::expected<T, ReplayReadError>;

struct StreamOptions {
  const Decompressor* decompressor = nullptr;  // none: no chunk can be read
  std::string no_decompressor;                 // why there is none
  std::uint64_t partial_cap_bytes = config().replay_partial_cap_bytes;
  BunchSink* sink = nullptr;
};

// Counts of what a read met, for tools, tests and benchmarks.
struct StreamCounts {
  std::uint64_t data_chunks = 0;
  std::uint64_t chunks_decompressed = 0;
  std::uint64_t chunks_skipped = 0;
  std::uint64_t frames = 0;
  std::uint64_t packets = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t bunches = 0;          // bunch headers handled
  std::uint64_t bunches_read = 0;     // whole bunches handed to the sink
  std::uint64_t bunches_dropped = 0;
  std::uint64_t decompressed_bytes = 0;
  std::uint64_t partial_bytes_peak = 0;  // most bytes held by partial bunches at once
};

struct StreamSummary {
  std::string match_id;
  HeaderChunkInfo header;
  StreamCounts counts;
};

// Reads a replay held in memory, named by its match id, for `account_id`.
ReplayResult<StreamSummary> read_replay_bytes(Bytes file, std::string match_id,
                                              std::string_view account_id,
                                              const StreamOptions& options);

// Reads the replay file at `path`, whose name must be its match id.
ReplayResult<StreamSummary> read_replay_file(const std::filesystem::path& path,
                                             std::string_view account_id,
                                             const StreamOptions& options);

// ---- Pieces of the read, exposed for tests and tools

struct PacketRange {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct ReplayFrame {
  std::uint32_t level_index = 0;
  float time = 0;
  std::vector<PacketRange> packets;
};

// Time in ms from a frame time in seconds: negatives become 0, values past u32 saturate.
std::uint32_t frame_time_ms(float seconds);

// The bit length of a packet: everything below the highest set bit of its last byte.
Result<std::uint64_t> packet_bit_length(Bytes packet);

}  // namespace brenx::vrf
