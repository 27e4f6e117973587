/*
 * Builds synthetic replay files for tests and runs given bytes through the replay reader. Data is
 * nested from the inside out: moves, property lists and field lists become blocks, blocks form a
 * bunch payload, bunches a packet, packets a frame, frames the data of a chunk, and ReplayBuilder
 * puts the file header in front of the chunks. Content inside a packet is bit-packed and may start
 * mid-byte, while frames and chunks are whole bytes. Handles, object ids and versions are repeated
 * at several of these layers and have to agree between them.
 */
#include "vrf/replay_builder.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace brenx::vrf::test {

// Fills each byte from its lowest bit up, splitting the value wherever a byte ends. With 6 bits
// used, bits(5, 3) puts the low two bits, 01, at positions 6 and 7 and the remaining 1 at bit 0 of
// a new byte.
BitWriter& BitWriter::bits(std::uint64_t value, unsigned n) {
  // Stray high bits are dropped here, which the signed writers below rely on. A width of 64 skips
  // the mask because shifting a 64-bit value by 64 is undefined.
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

// Seven bits per byte, lowest group first, with bit 0 set when another byte follows. 300 splits
// into 44 and 2, giving 0x59 and 0x04; zero still takes one byte because the loop body runs first.
BitWriter& BitWriter::packed_int(std::uint32_t v) {
  do {
    std::uint32_t group = v & 0x7F;
    v >>= 7;
    bits((group << 1) | (v ? 1 : 0), 8);
  } while (v);
  return *this;
}

// Writes v, which must be below max, using the top bit only when it can matter. For max 15, n is
// 3: the value 2 gets a fourth bit because 2 + 8 is below 15, but 7 ends after three bits because
// 7 + 8 is not. A power of two such as 128 takes exactly 7 bits, and max 1 takes none. max must
// not be 0, for which __builtin_clz is undefined.
BitWriter& BitWriter::serialized_int(std::uint32_t v, std::uint32_t max) {
  const unsigned n = 31 - static_cast<unsigned>(__builtin_clz(max));
  bits(v & ((1ull << n) - 1), n);
  const std::uint64_t low = v & ((1ull << n) - 1);
  if (low + (1ull << n) < max) bit((v >> n) & 1);
  return *this;
}

// The length counts the closing NUL, so "ab" is stored with length 3. An empty string is a bare
// zero length with no NUL after it.
BitWriter& BitWriter::bit_string(std::string_view s) {
  if (s.empty()) return bits(0, 32);
  bits(static_cast<std::uint32_t>(s.size() + 1), 32);
  for (char c : s) bits(static_cast<std::uint8_t>(c), 8);
  return bits(0, 8);
}

// Copies whole bytes, then only the used bits of a partly filled last byte, so the zero padding of
// the other writer never enters this one. The target need not be byte-aligned, since bits() splits
// as needed.
BitWriter& BitWriter::append(const BitWriter& other) {
  for (std::uint64_t i = 0; i < other.len_ / 8; ++i) bits(other.buf_[i], 8);
  if (other.len_ % 8) bits(other.buf_.back(), static_cast<unsigned>(other.len_ % 8));
  return *this;
}

std::string BitWriter::bytes() const { return std::string(buf_.begin(), buf_.end()); }

// Adds a single 1 bit after the content, so the highest set bit of the last byte marks where the
// content ends. Content that fills its last byte gains a further byte 0x01. Working on a copy
// leaves the writer open for more bits.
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

// Same byte sequence as BitWriter::packed_int, for places that are byte-aligned.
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

// Writes the bunch header fields in wire order, then the payload. Several fields exist only when
// an earlier bit announces them, so the order and the conditions have to change together with the
// reader.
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
  // A name is written for reliable bunches too, not just opening ones. A leading false bit
  // introduces a string and a 32-bit number; a leading true bit introduces a packed index instead.
  if (b.reliable || b.open) {
    if (b.name) {
      w.bit(false).bit_string(*b.name).bits(0, 32);
    } else {
      w.bit(true).packed_int(102);
    }
  }
  // The bound 0x4000 gives a 14-bit length, so a payload has to stay below 16384 bits or its
  // stated length wraps.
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

// Two zero counts, one for the export entries and one for the guid entries, in the order
// frame_exports writes them.
std::string no_exports() { return ByteWriter().packed(0).packed(0).str(); }

// Serializes one frame in the layout of the given version: the level index appears from 6 on and
// the exports from 10 on. Passing a version other than the one in the header chunk shifts the
// fields that follow.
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
  // A packet size of zero closes the list. packet() yields at least one byte thanks to its end
  // bit, so its results can't be mistaken for this mark.
  w.packed(0);
  w.u32(0);
  return w.str();
}

// Lists kAccount first, then numbered subjects counted from 1. match_subject builds the same
// strings for the same player positions, which lets player states be matched to these entries.
std::string players_json(int others) {
  std::string j = R"({"players":[{"subject":")" + std::string(kAccount) +
                  R"(","characterId":"add6443a-41bd-e414-f6ad-e58d267f4e95"})";
  for (int i = 0; i < others; ++i)
    j += fmt::format(R"(,{{"subject":"{:08x}-0000-0000-0000-000000000000","characterId":"c{}"}})",
                     i + 1, i);
  return j + "]}";
}

// Builds the body of chunk kind 0. The players JSON goes last and has no length in front of it.
std::string header_chunk_data(const ReplayPlan& plan) {
  ByteWriter w;
  w.u32(0x2CF5A13D).u32(plan.version).u32(0);
  w.u32(0).u32(plan.engine_network_version).u32(0);
  // Sixteen further bytes exist from version 12 on; leaving them out would shift the fields after
  // them.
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

// Wraps frame data as chunk kind 1. Both sizes default to the real length, as the data is stored
// as given; the optional arguments let a test state sizes that disagree with it.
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

// The other chunk methods end here, appending kind, length and body in call order. The length is
// taken from the data itself and so matches it.
ReplayBuilder& ReplayBuilder::raw_chunk(std::uint32_t kind, std::string_view data) {
  chunks_ += ByteWriter().u32(kind).u32(static_cast<std::uint32_t>(data.size())).raw(data).str();
  return *this;
}

// Writes the same time twice, as start and end, after the three strings.
ReplayBuilder& ReplayBuilder::event_chunk(std::string_view id, std::string_view group,
                                          std::uint32_t time_ms, std::string_view metadata) {
  return raw_chunk(3, ByteWriter().string(id).string(group).string(metadata).u32(time_ms).u32(time_ms).str());
}

// Puts the file header in front of the chunks collected so far. The file version that gates these
// fields is separate from the version used for the header chunk and frames. Nothing is consumed,
// so more chunks can be added and build() called again.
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

// Stands in for a decompressor on chunks stored plain. It copies no more than fits but returns the
// full input size, so with a shorter output the result is larger than the bytes copied.
Result<std::size_t> CopyCodec::decompress(std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out) const {
  const std::size_t n = std::min(in.size(), out.size());
  std::memcpy(out.data(), in.data(), n);
  return in.size();
}

// Takes one scripted step per call, failing with its error or reporting its count in place of the
// real size. Once the script runs out, a default step applies. Failed calls are counted too.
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

// XOR with a constant keeps the length and undoes itself when applied twice, so the default sizes
// in data_chunk still hold for the result.
std::string fake_vendor_compress(std::string_view data) {
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

}  // namespace brenx::vrf::test

#include "vrf/stream.hpp"
#include "vrf/track.hpp"
#include "vrf/utility.hpp"

namespace brenx::vrf::test {

// Declared early because seed_replays calls it, while its definition needs the scene helpers
// further down.
std::string scene_with_utility();

// Returns a handful of complete files that between them cover the bunch kinds, the
// version-dependent layouts and the higher-level content.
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
  // The payload starts with one export entry in the order frame_exports uses for guids, here with
  // a further 32-bit value after the path. The final 'x' is ordinary content following the
  // exports.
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
  // Raw float bits, the same as time_word(0.5f); the second frame uses the bits of 2.0f.
  first.time_word = 0x3F000000;
  // One entry for path index 4. Its name is given as byte 1 and a packed number, where
  // frame_exports writes byte 0 and a string, so the other form is covered as well. The closing
  // zero is the guid count.
  first.exports = ByteWriter().packed(1).packed(4).packed(1).string("/Script/Pawn").packed(2)
                      .raw("\x01").packed(1).u32(77).raw("\x01").packed(260).str() +
                  ByteWriter().packed(0).str();
  first.packets = {packet({open, exports}), packet({p1})};
  FramePlan second;
  second.time_word = 0x40000000;
  // p2 completes the partial begun by p1 in the previous frame, which also lies in another data
  // chunk of the first replay, so the pending piece has to survive both boundaries.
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
  // Both frames share one data chunk here, so the reader has to find the second frame by where the
  // first one ends.
  out.push_back(ReplayBuilder(plan).header_chunk().data_chunk(frame_bytes(first, 12) + frame_bytes(second, 12)).build());
  // Below 6, frame_bytes leaves out the level index as well as the exports.
  plan.version = 5;
  first.exports.clear();
  out.push_back(ReplayBuilder(plan).header_chunk().data_chunk(frame_bytes(first, 5) + frame_bytes(second, 5)).build());
  // Actors, content blocks, property and field lists, movement and utility.
  out.push_back(match_replay({.players = 2, .seconds = 0.2}));
  out.push_back(scene_with_utility());
  return out;
}

// Runs the header, chunk and event readers and then the full track pipeline, discarding the
// results. A rejected header skips only the first part; the full read is still tried on the same
// bytes.
void read_untrusted(std::string_view bytes) {
  const Bytes file = as_bytes(bytes);
  if (auto h = read_replay_header(file)) {
    auto chunks = read_replay_chunks(file, h->header_end);
    auto events = read_replay_events(file, chunks);
    while (events.next()) {
    }
    (void)parse_header_chunk(file, chunks);
  }
  // The whole read as the track builder does it: actors, bookkeeping with utility, movement into
  // a sample store, then the tracks and utility events.
  ReaderTools tools;
  // Data chunks are taken as stored plain, which is how seed_replays writes them.
  tools.decompressor = std::make_shared<CopyCodec>();
  tools.partial_cap_bytes = 64ull << 20;
  SampleStore store;
  auto read = read_replay_bytes(
      file, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", kAccount, true,
      [&store](std::uint32_t id, std::uint32_t t, const Move& m) { store.take(id, t, m); }, tools);
  // Tracks and utility events are built from the read's result, so a failed read ends the run
  // here.
  if (!read) return;
  (void)build_player_tracks(store, *read, kAccount);
  (void)utility_events_json(build_utility_events(*read, collect_track_ids(read->player_states)));
}

}  // namespace brenx::vrf::test

#include <cmath>

namespace brenx::vrf::test {

// Writes a 7-bit header of 64 plus the component width, then each component scaled, rounded and
// stored as two's complement. The width must lie between 1 and 63, and the scaled values must fit
// it.
void quantized_vector(BitWriter& w, const V3& v, double scale, unsigned bits) {
  w.serialized_int(64 + bits, 128);
  const std::uint64_t m = std::uint64_t{1} << (bits - 1);
  for (double c : v) {
    const auto x = static_cast<std::int64_t>(std::llround(c * scale));
    // Adding the sign bit and flipping it again leaves the low bits equal to plain two's
    // complement. With 8 bits, -3 becomes 125, then 253, which is 0xFD.
    w.bits((static_cast<std::uint64_t>(x + static_cast<std::int64_t>(m)) ^ m), bits);
  }
}

void optional_vector(BitWriter& w, const V3& v) {
  w.bit(true).bit(true);
  quantized_vector(w, v, 10);
}

// Starts the payload of an opening bunch. Zero or odd ids get nothing but the id; even ids go on
// with archetype and transform. Actors that need a location therefore need an even, nonzero id.
BitWriter spawn(std::uint32_t actor, std::uint32_t archetype, const V3& location) {
  BitWriter w;
  w.packed_int(actor);
  if (actor == 0 || actor % 2 == 1) return w;
  w.packed_int(archetype).packed_int(0);
  optional_vector(w, location);
  w.bit(false);          // no rotation
  w.bit(false);          // scale (1, 1, 1)
  w.bit(false);          // velocity (0, 0, 0)
  return w;
}

// The second bit is true for the actor itself and false for a sub-object, which then names its id.
// The payload length is in bits.
BitWriter actor_block(bool rep_layout, const BitWriter& payload) {
  BitWriter w;
  w.bit(rep_layout).bit(true).packed_int(static_cast<std::uint32_t>(payload.size()));
  return w.append(payload);
}

BitWriter sub_object_block(std::uint32_t sub, bool rep_layout, const BitWriter& payload) {
  BitWriter w;
  w.bit(rep_layout).bit(false).packed_int(sub).bit(true);
  w.packed_int(static_cast<std::uint32_t>(payload.size()));
  return w.append(payload);
}

BitWriter deleted_block(std::uint32_t sub) {
  BitWriter w;
  w.bit(false).bit(false).packed_int(sub).bit(false).bit(true).bits(3, 8);
  return w;
}

// Handles are stored plus one because zero ends the list: handle 0 goes out as 1. Each value
// carries its bit length, so a reader can step over one it doesn't know.
BitWriter property_list(const std::vector<std::pair<std::uint32_t, BitWriter>>& props) {
  BitWriter w;
  w.bit(false);
  for (const auto& [handle, value] : props) {
    w.packed_int(handle + 1).packed_int(static_cast<std::uint32_t>(value.size()));
    w.append(value);
  }
  return w.packed_int(0);
}

// Has no terminator; the enclosing block's length ends it. export_count sets the width of each
// handle, so it must equal the count the reader uses for that class, and handles must be below it.
// A count of 1 makes the handle take no bits at all.
BitWriter field_list(const std::vector<std::pair<std::uint32_t, BitWriter>>& fields,
                     std::uint32_t export_count) {
  BitWriter w;
  for (const auto& [handle, value] : fields) {
    w.serialized_int(handle, export_count).packed_int(static_cast<std::uint32_t>(value.size()));
    w.append(value);
  }
  return w;
}

// Flag bit 0 announces the velocity and must agree with the branch taken at the end, since the two
// forms have different lengths.
void write_move(BitWriter& w, const MoveSpec& m) {
  const std::uint32_t flags = (m.velocity ? 1u : 0u) | (static_cast<std::uint32_t>(m.flag_bits) << 9);
  w.bits(flags, 25).bits(0, 48).packed_int(m.move_value);
  quantized_vector(w, m.location, 100);
  w.bit(false);
  // Maps a full turn to 65536 steps and wraps, so negative angles work too: 354.375 and -5.625
  // degrees both give 64512.
  auto angle = [](double deg) {
    return static_cast<std::uint64_t>(std::llround(deg * 65536.0 / 360.0)) & 0xFFFF;
  };
  // Bit 0 stays clear, pitch fills bits 1 to 16 and yaw bits 17 to 32.
  w.bits((angle(m.pitch) << 1) | (angle(m.yaw) << 17), 33);
  if (m.velocity) {
    w.bit(false);
    quantized_vector(w, *m.velocity, 10);
  } else {
    w.bits(0, 33);
  }
  w.bit(false);
}

// Puts a 3-bit marker before each move, cycling from 1 to 7 and back to 1, because 0 ends the
// section. Entries in markers replace the first ones; later moves carry on with the regular
// sequence.
BitWriter movement_section(const std::vector<MoveSpec>& moves, std::uint8_t opener,
                           std::vector<std::uint8_t> markers) {
  BitWriter w;
  w.bits(0, 16).bits(opener, 8);
  std::uint8_t expected = 1;
  for (std::size_t k = 0; k < moves.size(); ++k) {
    w.bits(k < markers.size() ? markers[k] : expected, 3);
    write_move(w, moves[k]);
    expected = static_cast<std::uint8_t>(expected % 7 + 1);
  }
  return w.bits(0, 3);
}

// Nests three lists, each ended by a zero: fields within an update, updates within the array, and
// the outer property list. Field 3 holds the 32-bit stream id and field 4 one movement section.
// Passing count states a number of updates other than the real one.
BitWriter movement_component(const std::vector<UpdateSpec>& updates,
                             std::optional<std::uint32_t> count) {
  BitWriter a;
  a.packed_int(count.value_or(static_cast<std::uint32_t>(updates.size())));
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const UpdateSpec& u = updates[i];
    // Indices count from 1 because a zero here would end the array.
    a.packed_int(u.index ? u.index : static_cast<std::uint32_t>(i + 1));
    if (u.stream) a.packed_int(3).packed_int(32).bits(*u.stream, 32);
    for (const auto& s : u.sections) {
      a.packed_int(4).packed_int(static_cast<std::uint32_t>(s.size()));
      a.append(s);
    }
    a.packed_int(0);
  }
  a.packed_int(0);
  BitWriter c;
  c.bit(false).packed_int(2).packed_int(static_cast<std::uint32_t>(a.size())).append(a);
  return c.packed_int(0);
}

// Writes one entry per export name, numbered by position within its group, then the guid paths.
// The leading count must match the entries exactly; match_groups gives 2 + 4 + 3 + 1 + 2 = 12.
std::string frame_exports(const std::vector<GroupSpec>& groups,
                          const std::vector<std::pair<std::uint32_t, std::string>>& guids) {
  ByteWriter w;
  std::uint32_t entries = 0;
  // A group without names still takes one entry to announce its path, hence the minimum of 1.
  for (const auto& g : groups) entries += std::max<std::uint32_t>(1, static_cast<std::uint32_t>(g.exports.size()));
  w.packed(entries);
  std::uint32_t path_index = 1;
  for (const auto& g : groups) {
    if (g.exports.empty()) {
      // The zero byte comes from a one-character string because a view made from the literal would
      // stop at the NUL and be empty.
      w.packed(path_index).packed(1).string(g.path).packed(0).raw(std::string(1, '\0'));
    }
    for (std::size_t h = 0; h < g.exports.size(); ++h) {
      w.packed(path_index);
      // Path and export count go only with a group's first entry; later entries refer back through
      // the index.
      if (h == 0)
        w.packed(1).string(g.path).packed(static_cast<std::uint32_t>(g.exports.size()));
      else
        w.packed(0);
      w.raw(std::string(1, '\1')).packed(static_cast<std::uint32_t>(h)).u32(0);
      w.raw(std::string(1, '\0')).string(g.exports[h]).u32(0);
    }
    ++path_index;
  }
  w.packed(static_cast<std::uint32_t>(guids.size()));
  for (const auto& [guid, path] : guids) {
    BitWriter b;
    b.packed_int(guid).bits(1, 8).packed_int(0).bit_string(path);
    const std::string bytes = b.bytes();
    w.i32(static_cast<std::int32_t>(bytes.size())).raw(bytes);
  }
  return w.str();
}

BunchSpec opening(std::uint32_t channel, const BitWriter& payload) {
  BunchSpec b;
  b.control = b.open = true;
  b.reliable = true;
  b.channel = channel;
  b.payload = payload;
  return b;
}

BunchSpec on_channel(std::uint32_t channel, const BitWriter& payload, bool close) {
  BunchSpec b;
  b.channel = channel;
  b.payload = payload;
  if (close) b.control = b.close = true;
  return b;
}

// Copies the float's bits unchanged, so 1.0f becomes 0x3F800000. memcpy avoids the undefined
// behaviour of reading it through a cast pointer.
std::uint32_t time_word(float seconds) {
  std::uint32_t w;
  std::memcpy(&w, &seconds, 4);
  return w;
}

// A name's position is its handle, and player_state_block and scene_with_utility use those numbers
// directly, so reordering names here means changing them too.
std::vector<GroupSpec> match_groups() {
  return {{"/Game/Player.PlayerState_C", {"Subject", "SpawnedCharacter"}},
          {"/Game/Character.Character_C_ClassNetCache", {"A", "B", "C", "ServerMove"}},
          {"/Game/Smoke.Projectile_Wraith_4_Smoke_C", {"Owner", "Instigator", "ReplicatedMovement"}},
          {"/Game/Smoke.Projectile_Wraith_4_Smoke_C_ClassNetCache", {"MulticastStopProjectile"}},
          {"/Game/Ability.Ability_Wraith_4_C", {"Owner", "Instigator"}}};
}

std::vector<std::pair<std::uint32_t, std::string>> match_archetypes() {
  return {{kPlayerStateArchetype, "Default__PlayerState_C"},
          {kCharacterArchetype, "Default__Character_C"},
          {7, "Default__Projectile_Wraith_4_Smoke_C"},
          {9, "Default__Ability_Wraith_4_C"},
          {11, "Default__Hat_C"},
          {13, "Default__BaseReplayController_C"}};
}

// Property 0 is the subject and property 1 the character's id; without a character, property 1 is
// left out.
BitWriter player_state_block(std::string_view subject, std::optional<std::uint32_t> character) {
  std::vector<std::pair<std::uint32_t, BitWriter>> props;
  BitWriter s;
  s.bit_string(subject);
  props.emplace_back(0, s);
  if (character) {
    BitWriter c;
    c.packed_int(*character);
    props.emplace_back(1, c);
  }
  return actor_block(true, property_list(props));
}

BitWriter movement_block(std::uint32_t stream, const std::vector<MoveSpec>& moves) {
  return actor_block(false, field_list({{kMovementHandle,
                                         movement_component({{stream, {movement_section(moves)}}})}},
                                       kCharacterExports));
}

std::string match_subject(int i) {
  if (i == 0) return std::string(kAccount);
  return fmt::format("{:08x}-0000-0000-0000-000000000000", i);
}

// The first frame opens a player state and a character for each player; later frames carry one
// packet with a move per player. Channels start at 10 and 30, so more than 20 players would make
// the two ranges overlap.
std::string match_replay(const MatchPlan& m) {
  ReplayPlan plan;
  plan.players_json = players_json(m.players - 1);
  plan.branch = m.branch;
  ReplayBuilder b(plan);
  b.header_chunk();
  FramePlan first;
  first.time_word = time_word(0);
  first.exports = frame_exports(match_groups(), match_archetypes());
  for (int i = 0; i < m.players; ++i) {
    const auto character = static_cast<std::uint32_t>(200 + 2 * i);
    BitWriter ps = spawn(static_cast<std::uint32_t>(100 + 2 * i), kPlayerStateArchetype);
    ps.append(player_state_block(match_subject(i), character));
    first.packets.push_back(packet({opening(static_cast<std::uint32_t>(10 + i), ps)}));
    first.packets.push_back(packet({opening(static_cast<std::uint32_t>(30 + i),
                                            spawn(character, kCharacterArchetype, {100.0 * i, 0, 0}))}));
  }
  std::string chunk = frame_bytes(first, plan.version);
  // Truncates, so 0.2 seconds at 32 frames per second gives 6 moving frames.
  const int frames = static_cast<int>(m.seconds * m.fps);
  for (int f = 1; f <= frames; ++f) {
    const float t = static_cast<float>(f) / static_cast<float>(m.fps);
    BitWriter w;
    for (int i = 0; i < m.players; ++i) {
      MoveSpec mv;
      mv.location = {100.0 * i + f, 50.0 * std::sin(f / 30.0), 120};
      mv.yaw = std::fmod(f * 3.0, 360.0);
      mv.pitch = 354.375;  // looking a little down
      mv.velocity = V3{300, 0, 0};
      write_bunch(w, on_channel(static_cast<std::uint32_t>(30 + i),
                                movement_block(static_cast<std::uint32_t>(200 + 2 * i), {mv})));
    }
    FramePlan fp;
    fp.time_word = time_word(t);
    fp.packets.push_back(w.packet());
    chunk += frame_bytes(fp, plan.version);
    // Closes a data chunk every ten seconds, on a frame boundary. The flush after the loop writes
    // the rest, and nothing if the last frame just closed one.
    if (f % (10 * m.fps) == 0) {
      b.data_chunk(m.vendor ? fake_vendor_compress(chunk) : chunk);
      chunk.clear();
    }
  }
  if (!chunk.empty()) b.data_chunk(m.vendor ? fake_vendor_compress(chunk) : chunk);
  return b.build();
}

// Gives each bunch its own packet and puts all frames into a single data chunk. The exports travel
// with the first frame, ahead of the bunches that depend on them.
std::string scene_replay(const std::vector<SceneFrame>& frames, int players, bool vendor) {
  ReplayPlan plan;
  plan.players_json = players_json(players - 1);
  ReplayBuilder b(plan);
  b.header_chunk();
  std::string chunk;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    FramePlan fp;
    fp.time_word = time_word(frames[i].seconds);
    if (i == 0) fp.exports = frame_exports(match_groups(), match_archetypes());
    for (const auto& bunch : frames[i].bunches) fp.packets.push_back(packet({bunch}));
    chunk += frame_bytes(fp, plan.version);
  }
  b.data_chunk(vendor ? fake_vendor_compress(chunk) : chunk);
  return b.build();
}

}  // namespace brenx::vrf::test

namespace brenx::vrf::test {

// A player moving, an ability it owns and a smoke the ability owns that stops, lands and closes.
std::string scene_with_utility() {
  auto guid = [](std::uint32_t g) {
    BitWriter w;
    w.packed_int(g);
    return w;
  };
  // Unlike quantized_vector, the header is the bare width and the components are unscaled whole
  // numbers. The mask in bits() leaves 20-bit two's complement, so -7 is stored as 0xFFFF9.
  auto vector20 = [](const V3& v) {
    BitWriter w;
    w.serialized_int(20, 128);
    for (double c : v) w.bits(static_cast<std::uint64_t>(static_cast<std::int64_t>(c)), 20);
    return w;
  };
  BitWriter movement;
  movement.bits(0, 4).append(vector20({-7, 8, 100})).bit(false).bit(false).bit(false);
  movement.append(vector20({0, 0, 0}));
  BitWriter ps = spawn(100, kPlayerStateArchetype);
  ps.append(player_state_block(kAccount, 200));
  BitWriter ability = spawn(400, 9, {5, 5, 5});
  ability.append(actor_block(true, property_list({{0, guid(200)}})));
  BitWriter smoke = spawn(300, 7, {1, 2, 3});
  // Property 0 points at the ability and property 1 at the character. The ability's own property 0
  // also names character 200, which the player state lists, so the smoke can be traced to the
  // player.
  smoke.append(actor_block(true, property_list({{0, guid(400)}, {1, guid(200)}})));
  MoveSpec m;
  m.location = {10, 20, 30};
  return scene_replay({{0, {opening(10, ps), opening(30, spawn(200, kCharacterArchetype)), opening(51, ability)}},
                       {1, {opening(50, smoke), on_channel(30, movement_block(200, {m}))}},
                       {2, {on_channel(50, actor_block(false, field_list({{0, guid(1)}}, 1)))}},
                       {3, {on_channel(50, actor_block(true, property_list({{2, movement}})))}},
                       {4, {on_channel(50, {}, true)}}});
}

}  // namespace brenx::vrf::test
