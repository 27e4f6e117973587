#pragma once
// The byte level of a replay file: little-endian reads with bounds errors, the file string, the
// byte-aligned packed integer, the file header, the chunk list and the event chunks. Every read
// takes a whole buffer and an absolute offset and returns the value with the offset behind it;
// nothing here keeps a cursor.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace brenx::vrf {

using Bytes = std::span<const std::uint8_t>;

// A buffer held in a std::string, seen as bytes.
inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
using At = std::pair<T, std::uint64_t>;  // a value and the offset just behind it

Result<At<std::uint32_t>> read_u32_le(Bytes buf, std::uint64_t offset);
Result<At<std::uint16_t>> read_u16_le(Bytes buf, std::uint64_t offset);
// An i32 length, then UTF-8 bytes (length > 0) or UTF-16LE units (length < 0); trailing NULs cut.
Result<At<std::string>> read_file_string(Bytes buf, std::uint64_t offset);
// 7-bit groups, least significant first, bit 0 of each byte meaning "more follows".
Result<At<std::uint32_t>> read_packed_u32(Bytes buf, std::uint64_t index);
// A file string that is there only when its length is 1 to 16 and every byte is 0 or printable
// ASCII; none (nothing consumed) otherwise.
Result<std::optional<At<std::string>>> read_short_text(Bytes buf, std::uint64_t offset);

inline constexpr std::uint32_t kReplayMagic = 0x43F4EFDD;

struct ReplayHeader {
  std::string friendly_name;
  std::uint64_t header_end = 0;
  std::uint32_t file_version = 0;
  std::uint32_t length_ms = 0;
  std::uint32_t network_version = 0;
  std::uint32_t changelist = 0;
  bool is_live = false;
  bool is_compressed = false;
  bool is_encrypted = false;
};

Result<ReplayHeader> read_replay_header(Bytes file);

enum class ChunkKind : std::uint8_t { Header = 0, ReplayData = 1, Checkpoint = 2, Event = 3, Other = 4 };

struct ReplayChunk {
  std::uint64_t offset = 0;       // where the chunk's 8-byte head starts
  std::uint64_t data_offset = 0;  // offset + 8
  std::uint64_t size = 0;         // bytes of data
  ChunkKind kind = ChunkKind::Other;
};

// The chunks from `header_end` on, in file order, up to the first malformed head; never fails.
std::vector<ReplayChunk> read_replay_chunks(Bytes file, std::uint64_t header_end);

struct ReplayEvent {
  std::string id;
  std::string group;
  std::string metadata;
  std::uint32_t time1_ms = 0;
  std::uint32_t time2_ms = 0;
};

// The event chunks in file order, one at a time; a chunk whose fields cannot be read is skipped.
class ReplayEvents {
 public:
  ReplayEvents(Bytes file, std::span<const ReplayChunk> chunks) : file_(file), chunks_(chunks) {}
  std::optional<ReplayEvent> next();

 private:
  Bytes file_;
  std::span<const ReplayChunk> chunks_;
  std::size_t at_ = 0;
};

inline ReplayEvents read_replay_events(Bytes file, std::span<const ReplayChunk> chunks) {
  return ReplayEvents(file, chunks);
}

// The text quoted and escaped as a debug string literal: "a\"b\n".
std::string debug_quote(std::string_view text);

}  // namespace brenx::vrf
