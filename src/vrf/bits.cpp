/*
 * Decodes the engine's network primitives through a bit cursor that borrows its buffer. A reader
 * comes from open_bit_reader or bit_window, and read_bits makes the bounds check on which the
 * composite forms rest. Those forms take several reads, so a failure partway can leave the cursor
 * after the parts already consumed. read_net_guid also fills the caller's cache with paths and
 * outers, and the searches at the end match class names against export groups.
 */
#include "vrf/bits.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace brenx::vrf {

Result<BitReader> open_bit_reader(const std::uint8_t* data, std::uint64_t byte_len,
                                  std::uint64_t bit_len) {
  // The first test keeps byte_len * 8 from wrapping, so the second compares against the true bit
  // count. A window may end inside a byte: 13 bits of 2 bytes set end to 13.
  if (byte_len > std::numeric_limits<std::uint64_t>::max() / 8 || bit_len > byte_len * 8)
    return fail(fmt::format("asked for {} bits of a {}-byte buffer", bit_len, byte_len));
  BitReader r;
  r.data = data;
  r.byte_len = byte_len;
  r.end = bit_len;
  return r;
}

Result<BitReader> bit_window(std::uint64_t start, std::uint64_t count, const std::uint8_t* data,
                             std::uint64_t byte_len) {
  if (start > std::numeric_limits<std::uint64_t>::max() - count) return fail("bit position overflow");
  // Positions count from the start of data, not of the window: start 12 and count 8 give pos 12
  // and end 20, so left() is 8.
  auto r = open_bit_reader(data, byte_len, start + count);
  if (!r) return r;
  if (auto s = seek_bits(*r, start); !s) return fail(std::move(s.error()));
  return r;
}

Result<void> seek_bits(BitReader& r, std::uint64_t bit) {
  if (bit > r.end) return fail(fmt::format("seek to bit {} past end {}", bit, r.end));
  r.pos = bit;
  return {};
}

Result<void> skip_bits(BitReader& r, std::uint64_t n) {
  if (r.pos > std::numeric_limits<std::uint64_t>::max() - n) return fail("bit position overflow");
  return seek_bits(r, r.pos + n);
}

namespace detail {

Error bits_past_end(const BitReader& r, unsigned n) {
  return Error(fmt::format("read of {} bits past end ({} left)", n, r.left()));
}

// Byte by byte, up to eight bits a step: for reads near the buffer's end and reads that span
// nine bytes.
Result<std::uint64_t> read_bits_slow(BitReader& r, unsigned n) {
  // No bounds are checked here, since read_bits has done so. Each step takes what is left of the
  // current byte: 10 bits from position 5 come as 3 bits of one byte, then 7 of the next, placed
  // from bit 3 of the result.
  std::uint64_t v = 0;
  unsigned taken = 0;
  std::uint64_t pos = r.pos;
  while (taken < n) {
    const unsigned off = static_cast<unsigned>(pos & 7);
    const unsigned take = std::min(n - taken, 8 - off);
    const std::uint64_t bits = (r.data[pos >> 3] >> off) & ((1u << take) - 1);
    v |= bits << taken;
    taken += take;
    pos += take;
  }
  r.pos = pos;
  return v;
}

}  // namespace detail

Result<std::uint32_t> read_packed_int(BitReader& r) {
  std::uint64_t value = 0;
  // With five bytes inside the window and eight inside the buffer, one load holds them all.
  if (r.left() >= 40 && (r.pos >> 3) + 8 <= r.byte_len) {
    std::uint64_t w;
    std::memcpy(&w, r.data + (r.pos >> 3), 8);
    // At most 7 bits are shifted out, so at least 57 remain and the 40 bits of five groups are all
    // present.
    w >>= (r.pos & 7);
    for (unsigned i = 0; i < 5; ++i) {
      const std::uint64_t b = (w >> (8 * i)) & 0xFF;
      // Each byte gives seven bits: 0x59 then 0x04 yield 44 and 2, so 44 + 2 * 128 = 300. Five
      // groups make 35 bits, hence the 64-bit sum and the range check before narrowing.
      value |= (b >> 1) << (7 * i);
      if ((b & 1) == 0) {
        r.pos += 8 * (i + 1);
        if (value > std::numeric_limits<std::uint32_t>::max())
          return fail(fmt::format("packed int {} overflows u32", value));
        return static_cast<std::uint32_t>(value);
      }
    }
    // The five bytes are consumed even on failure, leaving the cursor where the byte-by-byte loop
    // below would.
    r.pos += 40;
    return fail("packed int did not terminate within five bytes");
  }
  for (unsigned i = 0; i < 5; ++i) {
    auto b = read_bits(r, 8);
    if (!b) return std::unexpected(std::move(b.error()));
    value |= (*b >> 1) << (7 * i);
    if ((*b & 1) == 0) {
      if (value > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("packed int {} overflows u32", value));
      return static_cast<std::uint32_t>(value);
    }
  }
  return fail("packed int did not terminate within five bytes");
}

Result<std::uint32_t> read_serialized_int(BitReader& r, std::uint32_t max) {
  if (max == 0) return fail("serialized int with max 0");
  // n is floor(log2 max); __builtin_clz is undefined for 0, hence the test above. With max 100, n
  // is 6: a first part of 40 ends there because 40 + 64 is not below 100, while 30 takes another
  // bit and becomes 30 or 94. With max 128 the value is 7 plain bits.
  const unsigned n = 31 - static_cast<unsigned>(__builtin_clz(max));
  auto v = read_bits(r, n);
  if (!v) return std::unexpected(std::move(v.error()));
  std::uint64_t value = *v;
  const std::uint64_t grown =
      std::min<std::uint64_t>(value + (std::uint64_t{1} << n), std::numeric_limits<std::uint32_t>::max());
  if (grown < max) {
    auto bit = read_bits(r, 1);
    if (!bit) return std::unexpected(std::move(bit.error()));
    if (*bit) value |= std::uint64_t{1} << n;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// Copies n bits (n at most the bits left) into out, which holds ceil(n / 8) zeroed bytes.
void copy_bits(BitReader& r, std::uint64_t n, std::uint8_t* out) {
  // An empty copy may come with no buffer on either side (an empty read, an empty file), and
  // memcpy must not be given a null pointer even for no bytes.
  if (n == 0) return;
  if ((r.pos & 7) == 0) {
    // Aligned: whole bytes at once, then the last few bits.
    const std::uint64_t whole = n / 8;
    std::memcpy(out, r.data + r.pos / 8, whole);
    r.pos += whole * 8;
    if (const unsigned rest = static_cast<unsigned>(n % 8); rest)
      out[whole] = static_cast<std::uint8_t>(*read_bits(r, rest));
    return;
  }
  // Steps of 64 bits keep done a multiple of 8 at the start of each pass, so done / 8 is an exact
  // byte index; only the last step can be shorter. Dereferencing the read unchecked rests on n
  // being at most the bits left.
  std::uint64_t done = 0;
  while (done < n) {
    const unsigned take = static_cast<unsigned>(std::min<std::uint64_t>(64, n - done));
    std::uint64_t v = *read_bits(r, take);
    const unsigned bytes = (take + 7) / 8;
    for (unsigned i = 0; i < bytes; ++i) out[done / 8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    done += take;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> read_bit_array(BitReader& r, std::uint64_t n) {
  // Checked before the allocation, so an oversized n fails without asking for memory, and
  // copy_bits gets the bound it needs.
  if (n > r.left()) return fail(fmt::format("asked to copy {} bits, {} left", n, r.left()));
  std::vector<std::uint8_t> out((n + 7) / 8, 0);
  copy_bits(r, n, out.data());
  return out;
}

Result<std::string> read_bit_string(BitReader& r, std::uint64_t max_bytes) {
  auto len = read_bits(r, 32);
  if (!len) return std::unexpected(std::move(len.error()));
  const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(*len));
  if (l == 0) return std::string();
  const bool wide = l < 0;
  // A negative length counts UTF-16 units, so -5 means 10 bytes. Widening to 64 bits first keeps
  // the negation of the lowest 32-bit value from overflowing.
  const std::uint64_t count = wide ? 2 * static_cast<std::uint64_t>(-static_cast<std::int64_t>(l))
                                   : static_cast<std::uint64_t>(l);
  if (count > max_bytes || count > r.left() / 8)
    return fail(fmt::format("string of {} bytes does not fit", count));
  std::vector<std::uint8_t> raw(count);
  copy_bits(r, count * 8, raw.data());
  std::string text = wide ? lossy_utf16le(raw)
                          : lossy_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()),
                                                        raw.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

Result<double> read_rotator_axis(BitReader& r) {
  auto has = read_bit(r);
  if (!has) return std::unexpected(std::move(has.error()));
  if (!*has) return 0.0;
  auto u = read_bits(r, 16);
  if (!u) return std::unexpected(std::move(u.error()));
  // Sixteen bits span the full turn: 16384 gives 90 degrees and 65535 just under 360.
  return static_cast<double>(*u) * 360.0 / 65536.0;
}

Result<Vec3> read_rotator(BitReader& r) {
  Vec3 out{};
  for (double& axis : out) {
    auto a = read_rotator_axis(r);
    if (!a) return std::unexpected(std::move(a.error()));
    axis = *a;
  }
  return out;
}

namespace {

Result<Vec3> read_floats(BitReader& r, unsigned width) {
  Vec3 out{};
  for (double& c : out) {
    auto raw = read_bits(r, width);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (width == 32) {
      float f;
      auto w = static_cast<std::uint32_t>(*raw);
      std::memcpy(&f, &w, 4);
      c = f;
    } else {
      std::uint64_t w = *raw;
      std::memcpy(&c, &w, 8);
    }
  }
  return out;
}

}  // namespace

Result<Vec3> read_quantized_vector(BitReader& r, double scale) {
  auto header = read_serialized_int(r, 128);
  if (!header) return std::unexpected(std::move(header.error()));
  // The low six bits of the header are the component width and the bit above is the scale flag: 74
  // means 10 bits, scaled. Width 0 stands for plain floats, where the flag picks doubles instead.
  const unsigned b = *header % 64;
  const bool scaled = *header / 64 == 1;
  if (b == 0) return read_floats(r, scaled ? 64 : 32);
  Vec3 out{};
  const std::uint64_t m = std::uint64_t{1} << (b - 1);
  for (double& c : out) {
    auto raw = read_bits(r, b);
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Sign extension from b bits: with b = 10, m is 512 and raw 1023 becomes 511 - 512 = -1, which
    // a scale of 10 turns into -0.1.
    const auto v = static_cast<std::int64_t>(*raw ^ m) - static_cast<std::int64_t>(m);
    c = static_cast<double>(v) / (scaled ? scale : 1.0);
  }
  return out;
}

Result<Vec3> read_optional_vector(BitReader& r, const Vec3& fallback) {
  auto present = read_bit(r);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return fallback;
  auto quantized = read_bit(r);
  if (!quantized) return std::unexpected(std::move(quantized.error()));
  if (*quantized) return read_quantized_vector(r, 10);
  return read_floats(r, 64);
}

Result<std::uint32_t> read_net_guid(NetGuidCache& cache, BitReader& r, bool exporting,
                                    unsigned depth) {
  if (depth > kMaxNetGuidDepth)
    return fail(fmt::format("net guid outer nested past {}: stream desynced", kMaxNetGuidDepth));
  auto guid = read_packed_int(r);
  if (!guid) return guid;
  // Nothing follows a zero GUID. Outside an export, GUIDs other than 1 are bare numbers too, so
  // reading flags after them would eat the next field.
  if (*guid == 0) return 0u;
  if (!exporting && *guid != 1) return guid;
  auto flags = read_bits(r, 8);
  if (!flags) return std::unexpected(std::move(flags.error()));
  if ((*flags & 1) == 0) return guid;
  auto outer = read_net_guid(cache, r, exporting, depth + 1);
  if (!outer) return outer;
  auto path = read_bit_string(r, 1024);
  if (!path) return std::unexpected(std::move(path.error()));
  if (*flags & 4) {
    if (auto s = read_bits(r, 32); !s) return std::unexpected(std::move(s.error()));
  }
  // Stored only after the last read, so a failure adds no entry for this GUID, though its outers
  // may already be cached. A repeated explanation overwrites the older one.
  NetGuidEntry& e = cache[*guid];
  e.path = std::move(*path);
  e.outer = *outer == 0 ? std::nullopt : std::optional<std::uint32_t>(*outer);
  return guid;
}

std::optional<std::string> net_guid_path(const NetGuidCache& cache, std::uint32_t guid) {
  auto it = cache.find(guid);
  if (it == cache.end()) return std::nullopt;
  return it->second.path;
}

std::string_view strip_default(std::string_view name) {
  constexpr std::string_view kDefault = "Default__";
  if (name.size() >= kDefault.size() && name.starts_with(kDefault))
    return name.substr(kDefault.size());
  return name;
}

namespace {

std::string_view last_part(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The result points into the caller's groups, so it holds only while that storage stays in place.
const ExportGroup* find_group_named(std::span<const ExportGroup> groups, std::string_view name) {
  for (const auto& g : groups)
    if (last_part(g.path) == name) return &g;
  return nullptr;
}

}  // namespace

const ExportGroup* find_export_group(std::span<const ExportGroup> groups, std::string_view name) {
  return find_group_named(groups, strip_default(name));
}

const ExportGroup* find_class_net_cache(std::span<const ExportGroup> groups,
                                        std::string_view name) {
  return find_group_named(groups, std::string(strip_default(name)) + "_ClassNetCache");
}

}  // namespace brenx::vrf
