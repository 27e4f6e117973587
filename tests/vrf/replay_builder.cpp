#include "vrf/replay_builder.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace brenx::vrf::test {

BitWriter& BitWriter::bits(std::uint64_t value, unsigned n) {
  if (n < 64) value &= (std::uint64_t{1} << n) - 1;
  while (n > 0) {
    if (len_ % 8 == 0) buf_.push_back(0);
    const unsigned off = static_cast<unsigned>(len_ % 8);
    const unsigned take = std::min(n, 8 - off);
    buf_.back() |= static_cast<std::uint8_t>((value & ((1u << take) - 1)) << off);
    value >>= take;
    n -= take;
    len_ += take;
  }
  return *this;
}

BitWriter& BitWriter::packed_int(std::uint32_t v) {
  do {
    std::uint32_t group = v & 0x7F;
    v >>= 7;
    bits((group << 1) | (v ? 1 : 0), 8);
  } while (v);
  return *this;
}

BitWriter& BitWriter::serialized_int(std::uint32_t v, std::uint32_t max) {
  const unsigned n = 31 - static_cast<unsigned>(__builtin_clz(max));
  bits(v & ((1ull << n) - 1), n);
  const std::uint64_t low = v & ((1ull << n) - 1);
  if (low + (1ull << n) < max) bit((v >> n) & 1);
  return *this;
}

BitWriter& BitWriter::bit_string(std::string_view s) {
  if (s.empty()) return bits(0, 32);
  bits(static_cast<std::uint32_t>(s.size() + 1), 32);
  for (char c : s) bits(static_cast<std::uint8_t>(c), 8);
  return bits(0, 8);
}

BitWriter& BitWriter::append(const BitWriter& other) {
  for (std::uint64_t i = 0; i < other.len_ / 8; ++i) bits(other.buf_[i], 8);
  if (other.len_ % 8) bits(other.buf_.back(), static_cast<unsigned>(other.len_ % 8));
  return *this;
}

std::string BitWriter::bytes() const { return std::string(buf_.begin(), buf_.end()); }

std::string BitWriter::packet() const {
  BitWriter w = *this;
  w.bit(true);
  return w.bytes();
}

ByteWriter& ByteWriter::u16(std::uint16_t v) {
  s_ += static_cast<char>(v & 0xFF);
  s_ += static_cast<char>(v >> 8);
  return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  return *this;
}

ByteWriter& ByteWriter::packed(std::uint32_t v) {
  do {
    std::uint32_t group = v & 0x7F;
    v >>= 7;
    s_ += static_cast<char>((group << 1) | (v ? 1 : 0));
  } while (v);
  return *this;
}

ByteWriter& ByteWriter::string(std::string_view s) {
  if (s.empty()) return u32(0);
  u32(static_cast<std::uint32_t>(s.size() + 1));
  s_ += s;
  s_ += '\0';
  return *this;
}

ByteWriter& ByteWriter::raw(std::string_view s) {
  s_ += s;
  return *this;
}

ByteWriter& ByteWriter::zeros(std::size_t n) {
  s_.append(n, '\0');
  return *this;
}

void write_bunch(BitWriter& w, const BunchSpec& b) {
  w.bit(b.control);
  if (b.control) {
    w.bit(b.open).bit(b.close);
    if (b.close) w.serialized_int(b.close_reason, 15);
  }
  w.bit(false).bit(b.reliable);
  w.packed_int(b.channel);
  w.bit(b.has_exports).bit(false).bit(b.partial);
  w.bit(false);
  if (b.partial) w.bit(b.initial).bit(b.final_piece);
  if (b.reliable || b.open) {
    if (b.name) {
      w.bit(false).bit_string(*b.name).bits(0, 32);
    } else {
      w.bit(true).packed_int(102);
    }
  }
  w.serialized_int(static_cast<std::uint32_t>(b.payload.size()), 0x4000);
  w.append(b.payload);
}

BunchSpec bunch(std::uint32_t channel, std::string_view payload_bytes) {
  BunchSpec b;
  b.channel = channel;
  for (char c : payload_bytes) b.payload.bits(static_cast<std::uint8_t>(c), 8);
  return b;
}

std::string packet(std::initializer_list<BunchSpec> bunches) {
  BitWriter w;
  for (const auto& b : bunches) write_bunch(w, b);
  return w.packet();
}

std::string no_exports() { return ByteWriter().packed(0).packed(0).str(); }

std::string frame_bytes(const FramePlan& f, std::uint32_t version) {
  ByteWriter w;
  if (version >= 6) w.u32(f.level_index);
  w.u32(f.time_word);
  if (version >= 10) w.raw(f.exports.empty() ? no_exports() : f.exports);
  w.packed(0);   // streaming levels
  w.zeros(8);    // the skipped 8-byte value
  w.packed(0);   // no external data
  for (const auto& p : f.packets) {
    w.packed(0);
    w.u32(static_cast<std::uint32_t>(p.size()));
    w.raw(p);
  }
  w.packed(0);
  w.u32(0);
  return w.str();
}

std::string players_json(int others) {
  std::string j = R"({"players":[{"subject":")" + std::string(kAccount) +
                  R"(","characterId":"add6443a-41bd-e414-f6ad-e58d267f4e95"})";
  for (int i = 0; i < others; ++i)
    j += fmt::format(R"(,{{"subject":"{:08x}-0000-0000-0000-000000000000","characterId":"c{}"}})",
                     i + 1, i);
  return j + "]}";
}

std::string header_chunk_data(const ReplayPlan& plan) {
  ByteWriter w;
  w.u32(0x2CF5A13D).u32(plan.version).u32(0);
  w.u32(0).u32(plan.engine_network_version).u32(0);
  if (plan.version >= 12) w.zeros(16);
  w.u16(1).u16(2).u16(3).u32(0);
  w.string(plan.branch);
  w.u32(0).u32(0).u32(0);
  w.u32(static_cast<std::uint32_t>(plan.levels.size()));
  for (const auto& l : plan.levels) w.string(l).u32(0);
  w.u32(plan.flags);
  w.raw(plan.players_json.empty() ? players_json() : plan.players_json);
  return w.str();
}

ReplayBuilder::ReplayBuilder(ReplayPlan plan) : plan_(std::move(plan)) {}

ReplayBuilder& ReplayBuilder::header_chunk() { return raw_chunk(0, header_chunk_data(plan_)); }

ReplayBuilder& ReplayBuilder::data_chunk(std::string_view data,
                                         std::optional<std::uint32_t> decompressed_size,
                                         std::optional<std::uint32_t> compressed_size) {
  ByteWriter w;
  w.zeros(16);
  w.u32(decompressed_size.value_or(static_cast<std::uint32_t>(data.size())));
  w.u32(compressed_size.value_or(static_cast<std::uint32_t>(data.size())));
  w.raw(data);
  return raw_chunk(1, w.str());
}

ReplayBuilder& ReplayBuilder::raw_chunk(std::uint32_t kind, std::string_view data) {
  chunks_ += ByteWriter().u32(kind).u32(static_cast<std::uint32_t>(data.size())).raw(data).str();
  return *this;
}

ReplayBuilder& ReplayBuilder::event_chunk(std::string_view id, std::string_view group,
                                          std::uint32_t time_ms) {
  return raw_chunk(3, ByteWriter().string(id).string(group).string("").u32(time_ms).u32(time_ms).str());
}

std::string ReplayBuilder::build() const {
  ByteWriter w;
  w.u32(0x43F4EFDD).u32(plan_.file_version);
  if (plan_.file_version >= 6) w.u32(0);
  w.u32(plan_.length_ms).u32(2).u32(1234567);
  w.string(plan_.friendly_name);
  w.u32(0);
  if (plan_.file_version >= 2) w.zeros(8);
  if (plan_.file_version >= 3) w.u32(1);
  if (plan_.file_version >= 4) w.u32(0).u32(0);
  return w.str() + chunks_;
}

Result<std::size_t> CopyCodec::decompress(std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out) const {
  const std::size_t n = std::min(in.size(), out.size());
  std::memcpy(out.data(), in.data(), n);
  return in.size();
}

Result<std::size_t> ScriptedCodec::decompress(std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) const {
  ++calls_;
  Step step;
  if (!steps_.empty()) {
    step = steps_.front();
    steps_.pop_front();
  }
  if (step.error) return fail(*step.error);
  const std::size_t n = std::min(in.size(), out.size());
  std::memcpy(out.data(), in.data(), n);
  return step.count.value_or(in.size());
}

std::string fake_vendor_compress(std::string_view data) {
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

}  // namespace brenx::vrf::test

#include "vrf/stream.hpp"

namespace brenx::vrf::test {

std::vector<std::string> seed_replays() {
  std::vector<std::string> out;
  // Opening a channel, reliable and unreliable bunches, a reliable partial over two packets and an
  // unreliable one inside one packet, a closing bunch.
  BunchSpec open = bunch(3, "open");
  open.control = open.open = true;
  open.reliable = true;
  open.name = "Actor";
  BunchSpec exports = bunch(4, "");
  exports.has_exports = true;
  exports.payload.bit(false).bits(1, 32).packed_int(6).bits(5, 8).packed_int(0)
      .bit_string("/Game/Thing").bits(7, 32).bits('x', 8);
  BunchSpec p1 = bunch(5, "ab"), p2 = bunch(5, "cd");
  p1.partial = p2.partial = true;
  p1.reliable = p2.reliable = true;
  p1.initial = true;
  p2.final_piece = true;
  BunchSpec u1 = bunch(6, "12"), u2 = bunch(6, "3");
  u1.partial = u2.partial = true;
  u1.initial = true;
  u2.final_piece = true;
  BunchSpec close = bunch(3, "");
  close.control = close.close = true;
  close.close_reason = 2;

  FramePlan first;
  first.time_word = 0x3F000000;
  first.exports = ByteWriter().packed(1).packed(4).packed(1).string("/Script/Pawn").packed(2)
                      .raw("\x01").packed(1).u32(77).raw("\x01").packed(260).str() +
                  ByteWriter().packed(0).str();
  first.packets = {packet({open, exports}), packet({p1})};
  FramePlan second;
  second.time_word = 0x40000000;
  second.packets = {packet({p2, u1, u2}), packet({close, bunch(7, "z")})};

  ReplayPlan plan;
  plan.players_json = players_json(3);
  out.push_back(ReplayBuilder(plan)
                    .header_chunk()
                    .data_chunk(frame_bytes(first, 11))
                    .event_chunk("e1", "characterDeath", 1000)
                    .data_chunk(frame_bytes(second, 11))
                    .build());
  // The same stream under header chunk version 12 with a GUID, and version 5 without exports.
  plan.version = 12;
  out.push_back(ReplayBuilder(plan).header_chunk().data_chunk(frame_bytes(first, 12) + frame_bytes(second, 12)).build());
  plan.version = 5;
  first.exports.clear();
  out.push_back(ReplayBuilder(plan).header_chunk().data_chunk(frame_bytes(first, 5) + frame_bytes(second, 5)).build());
  return out;
}

void read_untrusted(std::string_view bytes) {
  // Payloads are read to their end, as the actor reader will.
  struct Drain final : BunchSink {
    Result<void> read_bunch(const BunchHeader&, BitReader& payload, StreamContext&) override {
      auto bytes = read_bit_array(payload, payload.left());
      if (!bytes) return fail(std::move(bytes.error()));
      return {};
    }
  } drain;
  const Bytes file = as_bytes(bytes);
  if (auto h = read_replay_header(file)) {
    auto chunks = read_replay_chunks(file, h->header_end);
    auto events = read_replay_events(file, chunks);
    while (events.next()) {
    }
    (void)parse_header_chunk(file, chunks);
  }
  CopyCodec copy;
  StreamOptions o;
  o.decompressor = &copy;
  o.sink = &drain;
  o.partial_cap_bytes = 64ull << 20;
  (void)read_replay_bytes(file, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", kAccount, o);
}

}  // namespace brenx::vrf::test
