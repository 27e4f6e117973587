/*
 * Decodes a replay's outer layout by absolute offset: integers and strings first, and from them
 * the file header, the chunk list and the events. The readers chain, each taking the offset that
 * the one before it returned. A caller reads the header first, because its header_end is where the
 * chunk walk starts, and the chunk list then feeds ReplayEvents. Damage is met differently on each
 * level: a bad header field fails the whole header, a bad chunk head ends the list, and an
 * unreadable event is passed over.
 */
#include "vrf/container.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/text.hpp"

namespace brenx::vrf {

namespace {

// A limit in bytes, not characters: 0x4000000 is 64 MiB, which a UTF-16 string reaches at
// 33,554,432 units.
constexpr std::uint64_t kMaxString = 0x4000000;
constexpr std::uint32_t kMaxCustomVersions = 64;
constexpr std::uint64_t kMaxKeySize = 0x4000000;
constexpr std::int64_t kMaxChunkSize = 0x4000000;

Result<std::uint64_t> check_span(Bytes buf, std::uint64_t offset, std::uint64_t width) {
  // Tested before the sum is formed, because the sum could wrap: offset 2^64 - 2 with width 4
  // would give 2 and pass the size test below.
  if (offset > std::numeric_limits<std::uint64_t>::max() - width)
    return fail(fmt::format("offset overflow at {}", offset));
  if (offset + width > buf.size())
    return fail(fmt::format("read past end: wanted {}, file is {}", offset + width, buf.size()));
  return offset + width;
}

// Trailing U+0000 characters are cut off the decoded text.
void cut_trailing_nuls(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}

}  // namespace

Result<At<std::uint32_t>> read_u32_le(Bytes buf, std::uint64_t offset) {
  auto end = check_span(buf, offset, 4);
  if (!end) return fail(std::move(end.error()));
  const std::uint8_t* p = buf.data() + offset;
  // Put together byte by byte, so neither the host's byte order nor the offset's alignment
  // matters: DD EF F4 43 gives 0x43F4EFDD.
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) |
                    (static_cast<std::uint32_t>(p[3]) << 24);
  return At<std::uint32_t>{v, *end};
}

Result<At<std::uint16_t>> read_u16_le(Bytes buf, std::uint64_t offset) {
  auto end = check_span(buf, offset, 2);
  if (!end) return fail(std::move(end.error()));
  const std::uint8_t* p = buf.data() + offset;
  return At<std::uint16_t>{static_cast<std::uint16_t>(p[0] | (p[1] << 8)), *end};
}

Result<At<std::string>> read_file_string(Bytes buf, std::uint64_t offset) {
  auto len = read_u32_le(buf, offset);
  if (!len) return fail(std::move(len.error()));
  auto n = static_cast<std::int32_t>(len->first);
  const std::uint64_t start = len->second;
  if (n == 0) return At<std::string>{std::string(), start};
  const bool wide = n < 0;
  // Widened to 64 bits before the sign is turned, since the lowest i32 has no positive counterpart
  // in 32 bits. A length of -5 means 5 units, so 10 bytes.
  const std::uint64_t count = wide ? 2 * static_cast<std::uint64_t>(-static_cast<std::int64_t>(n))
                                   : static_cast<std::uint64_t>(n);
  if (count > kMaxString || start + count > buf.size())
    return fail("string runs past end of file");
  Bytes raw = buf.subspan(start, count);
  std::string text =
      wide ? lossy_utf16le(raw)
           : lossy_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  cut_trailing_nuls(text);
  // The offset counts the stored bytes, including the NULs just cut from the text; using
  // text.size() would put the next read out of step.
  return At<std::string>{std::move(text), start + count};
}

Result<At<std::uint32_t>> read_packed_u32(Bytes buf, std::uint64_t index) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (index >= buf.size()) return fail("packed int runs past end of buffer");
    const std::uint8_t b = buf[index++];
    // The low bit is the flag, so seven bits of value remain. Bytes 59 04 give 44, then 2 << 7 =
    // 256, together 300.
    value |= static_cast<std::uint64_t>(b >> 1) << shift;
    if ((b & 1) == 0) break;
    shift += 7;
    // Five bytes are the most accepted, the fifth at shift 28. They hold 35 bits, so the value is
    // gathered in 64 bits and checked against the u32 range afterwards.
    if (shift > 28) return fail("packed int wider than 32 bits");
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return fail("packed int overflows u32");
  return At<std::uint32_t>{static_cast<std::uint32_t>(value), index};
}

Result<std::optional<At<std::string>>> read_short_text(Bytes buf, std::uint64_t offset) {
  auto len = read_u32_le(buf, offset);
  if (!len) return fail(std::move(len.error()));
  const std::uint32_t n = len->first;
  // The length stays unsigned here, so a negative one, which would mean UTF-16, becomes huge and
  // is turned away as well. Only an unreadable length is an error; a text that does not qualify is
  // none, and the caller stays where it was.
  if (n < 1 || n > 16 || len->second + n > buf.size()) return std::nullopt;
  for (std::uint64_t i = len->second; i < len->second + n; ++i) {
    const std::uint8_t b = buf[i];
    if (b != 0 && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  auto s = read_file_string(buf, offset);
  if (!s) return fail(std::move(s.error()));
  return std::optional<At<std::string>>(std::move(*s));
}

Result<ReplayHeader> read_replay_header(Bytes file) {
  ReplayHeader h;
  auto magic = read_u32_le(file, 0);
  if (!magic) return fail(std::move(magic.error()));
  if (magic->first != kReplayMagic)
    return fail(fmt::format("not a VALORANT replay: magic {:#010x}", magic->first));
  auto version = read_u32_le(file, magic->second);
  if (!version) return fail(std::move(version.error()));
  h.file_version = version->first;
  std::uint64_t at = version->second;
  if (h.file_version >= 6) {
    auto count = read_u32_le(file, at);
    if (!count) return fail(std::move(count.error()));
    if (count->first > kMaxCustomVersions)
      return fail(fmt::format("implausible custom version count {}", count->first));
    // Each entry takes 20 bytes and is skipped unread, so 3 entries move the offset by 60. The cap
    // on the count keeps this step small, and the next read checks the new offset.
    at = count->second + 20ull * count->first;
  }
  std::uint32_t* words[] = {&h.length_ms, &h.network_version, &h.changelist};
  for (auto* w : words) {
    auto v = read_u32_le(file, at);
    if (!v) return fail(std::move(v.error()));
    *w = v->first;
    at = v->second;
  }
  auto name = read_file_string(file, at);
  if (!name) return fail(std::move(name.error()));
  h.friendly_name = std::move(name->first);
  const std::uint64_t e = name->second;
  auto live = read_u32_le(file, e);
  if (!live) return fail(std::move(live.error()));
  h.is_live = live->first != 0;
  // From here the fields are placed relative to e, the end of the name, and header_end grows with
  // the version. A version 4 file with a 32-byte key ends its header at e + 24 + 32 = e + 56.
  h.header_end = e + 4;
  if (h.file_version >= 2) h.header_end = e + 12;
  if (h.file_version >= 3) {
    auto compressed = read_u32_le(file, e + 12);
    if (!compressed) return fail(std::move(compressed.error()));
    h.is_compressed = compressed->first != 0;
    h.header_end = e + 16;
  }
  if (h.file_version >= 4) {
    auto encrypted = read_u32_le(file, e + 16);
    if (!encrypted) return fail(std::move(encrypted.error()));
    h.is_encrypted = encrypted->first != 0;
    auto key = read_u32_le(file, e + 20);
    if (!key) return fail(std::move(key.error()));
    if (key->first > kMaxKeySize)
      return fail(fmt::format("implausible encryption key size {}", key->first));
    h.header_end = e + 24 + key->first;
  }
  // The eight bytes added by version 2 and the key bytes are stepped over without a read, so this
  // is where a file cut off inside them is noticed.
  if (h.header_end > file.size()) return fail("header runs past end of file");
  return h;
}

std::vector<ReplayChunk> read_replay_chunks(Bytes file, std::uint64_t header_end) {
  std::vector<ReplayChunk> chunks;
  std::uint64_t at = header_end;
  // The first test keeps the unsigned subtraction from wrapping when header_end lies past the
  // file. The second guarantees the 8 bytes of a head, which is why the two reads below are
  // dereferenced without a check.
  while (at <= file.size() && file.size() - at >= 8) {
    const std::uint32_t kind = read_u32_le(file, at)->first;
    const auto size = static_cast<std::int32_t>(read_u32_le(file, at + 4)->first);
    if (size <= 0 || size > kMaxChunkSize) break;
    // A chunk whose data is cut off by the end of the file is left out whole, and the chunks
    // before it are kept.
    if (at + 8 + static_cast<std::uint64_t>(size) > file.size()) break;
    ReplayChunk c;
    c.offset = at;
    c.data_offset = at + 8;
    c.size = static_cast<std::uint64_t>(size);
    c.kind = static_cast<ChunkKind>(kind > 4 ? 4 : kind);
    chunks.push_back(c);
    at = c.data_offset + c.size;
  }
  return chunks;
}

std::optional<ReplayEvent> ReplayEvents::next() {
  while (at_ < chunks_.size()) {
    // The position moves on before the chunk is looked at, so a chunk that is skipped or fails is
    // not met again by this or a later call.
    const ReplayChunk& c = chunks_[at_++];
    if (c.kind != ChunkKind::Event) continue;
    ReplayEvent ev;
    std::uint64_t pos = c.data_offset;
    bool ok = true;
    for (std::string* s : {&ev.id, &ev.group, &ev.metadata}) {
      auto r = read_file_string(file_, pos);
      if (!r) {
        ok = false;
        break;
      }
      *s = std::move(r->first);
      pos = r->second;
    }
    // The break above leaves only the loop over the strings; this flag carries the failure out to
    // the loop over the chunks.
    if (!ok) continue;
    auto t1 = read_u32_le(file_, pos);
    if (!t1) continue;
    auto t2 = read_u32_le(file_, t1->second);
    if (!t2) continue;
    ev.time1_ms = t1->first;
    ev.time2_ms = t2->first;
    return ev;
  }
  return std::nullopt;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace brenx::vrf
