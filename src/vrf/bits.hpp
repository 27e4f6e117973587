#pragma once
// The replay's bit stream: a bounds-checked cursor over a borrowed byte buffer (bits least
// significant first), the integer, string, array, rotator and vector forms of the game engine's
// network serialization, and the NetGUID reader with its per-read cache. Every read returns a
// value or an error; a failed single read leaves the position where it was.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace brenx::vrf {

struct BitReader {
  const std::uint8_t* data = nullptr;
  std::uint64_t byte_len = 0;
  std::uint64_t pos = 0;  // bits from the start of data
  std::uint64_t end = 0;  // bits at or past end are never read

  std::uint64_t left() const { return pos < end ? end - pos : 0; }
  bool at_end() const { return pos >= end; }
};

Result<BitReader> open_bit_reader(const std::uint8_t* data, std::uint64_t byte_len,
                                  std::uint64_t bit_len);
// A reader over bits [start, start + count) of the buffer.
Result<BitReader> bit_window(std::uint64_t start, std::uint64_t count, const std::uint8_t* data,
                             std::uint64_t byte_len);
Result<void> seek_bits(BitReader& r, std::uint64_t bit);
Result<void> skip_bits(BitReader& r, std::uint64_t n);

namespace detail {
Result<std::uint64_t> read_bits_slow(BitReader& r, unsigned n);
Error bits_past_end(const BitReader& r, unsigned n);
}  // namespace detail

// n from 0 to 64 bits as an unsigned value, the first stream bit becoming bit 0. Inline, since
// every other read of the stream goes through it.
inline Result<std::uint64_t> read_bits(BitReader& r, unsigned n) {
  if (n == 0) return 0;
  if (r.pos > r.end || n > r.end - r.pos) return std::unexpected(detail::bits_past_end(r, n));
  const std::uint64_t byte = r.pos >> 3;
  const unsigned shift = static_cast<unsigned>(r.pos & 7);
  // One unaligned 64-bit load serves whenever the bits lie within eight bytes of the buffer.
  if (n + shift <= 64 && byte + 8 <= r.byte_len) {
    std::uint64_t w;
    __builtin_memcpy(&w, r.data + byte, 8);
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fast path loads little-endian");
    w >>= shift;
    if (n < 64) w &= (std::uint64_t{1} << n) - 1;
    r.pos += n;
    return w;
  }
  return detail::read_bits_slow(r, n);
}

inline Result<bool> read_bit(BitReader& r) {
  auto v = read_bits(r, 1);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

// Whole bytes of 7-bit groups, least significant first, bit 0 meaning "more follows"; at most
// five bytes, and the value must fit in 32 bits.
Result<std::uint32_t> read_packed_int(BitReader& r);
// A value below `max` in floor(log2 max) bits, plus one more bit when the value could still grow.
Result<std::uint32_t> read_serialized_int(BitReader& r, std::uint32_t max);
// A 32-bit signed length, then 8-bit (positive) or UTF-16LE (negative) text; at most `max_bytes`.
Result<std::string> read_bit_string(BitReader& r, std::uint64_t max_bytes);
// The next n bits as ceil(n / 8) bytes, stream bit k becoming bit k mod 8 of byte k / 8.
Result<std::vector<std::uint8_t>> read_bit_array(BitReader& r, std::uint64_t n);

using Vec3 = std::array<double, 3>;

Result<double> read_rotator_axis(BitReader& r);
Result<Vec3> read_rotator(BitReader& r);  // pitch, yaw, roll in degrees
Result<Vec3> read_quantized_vector(BitReader& r, double scale);
Result<Vec3> read_optional_vector(BitReader& r, const Vec3& fallback);

// ---- NetGUIDs

struct NetGuidEntry {
  std::string path;
  std::optional<std::uint32_t> outer;
};

using NetGuidCache = std::unordered_map<std::uint32_t, NetGuidEntry>;

inline constexpr unsigned kMaxNetGuidDepth = 16;

// A NetGUID, explained with its outer chain and path when the stream carries them (always while
// `exporting`, and for the default GUID 1 otherwise); explanations go into the cache.
Result<std::uint32_t> read_net_guid(NetGuidCache& cache, BitReader& r, bool exporting,
                                    unsigned depth = 0);
std::optional<std::string> net_guid_path(const NetGuidCache& cache, std::uint32_t guid);

// ---- Export groups (filled by the data stream, looked up by the actor reader)

struct FieldExport {
  std::string name;
  std::uint32_t handle = 0;
  std::uint32_t checksum = 0;
};

struct ExportGroup {
  std::string path;
  std::uint32_t path_index = 0;
  std::vector<std::optional<FieldExport>> exports;
};

// The name without a leading "Default__" (the class default object's prefix).
std::string_view strip_default(std::string_view name);

// The first group whose path's last '.'-part equals the name (a leading "Default__" of a name of
// 9 or more bytes stripped first).
const ExportGroup* find_export_group(std::span<const ExportGroup> groups, std::string_view name);
// The same search for "{name}_ClassNetCache".
const ExportGroup* find_class_net_cache(std::span<const ExportGroup> groups,
                                        std::string_view name);

}  // namespace brenx::vrf
