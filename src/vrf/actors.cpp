#include "vrf/actors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_value.hpp"
#include "vrf/try.hpp"

namespace brenx::vrf {

// ---- Payload transform

namespace {

class Identity final : public PayloadTransform {
 public:
  Result<void> unscramble(std::span<std::uint8_t> payload, std::uint64_t bits, std::uint32_t,
                          std::uint8_t) const override {
    if (bits > static_cast<std::uint64_t>(payload.size()) * 8)
      return fail(fmt::format("payload buffer holds {} bits but {} were requested",
                              payload.size() * 8, bits));
    return {};
  }
};

struct TableVariant {
  std::uint32_t mul = 0;
  std::uint32_t add = 0;
  std::array<std::uint8_t, 256> mix{};
  std::array<std::uint8_t, 256> unsub{};
};

class Tables final : public PayloadTransform {
 public:
  explicit Tables(std::vector<TableVariant> v) : variants_(std::move(v)) {}
  Result<void> unscramble(std::span<std::uint8_t> payload, std::uint64_t bits,
                          std::uint32_t actor_guid, std::uint8_t variant) const override {
    if (bits > static_cast<std::uint64_t>(payload.size()) * 8)
      return fail(fmt::format("payload buffer holds {} bits but {} were requested",
                              payload.size() * 8, bits));
    if (variant >= variants_.size())
      return fail(fmt::format("the payload tables have no variant {}", variant));
    const TableVariant& t = variants_[variant];
    const std::uint32_t key = t.mul * actor_guid + t.add + static_cast<std::uint32_t>(bits);
    const std::uint64_t whole = bits / 8;
    auto map = [&](std::uint64_t i, std::uint8_t b) {
      const auto k = static_cast<std::uint8_t>((key >> (8 * (i % 4))) + i);
      return t.unsub[static_cast<std::uint8_t>(b ^ t.mix[k])];
    };
    for (std::uint64_t i = 0; i < whole; ++i) payload[i] = map(i, payload[i]);
    if (const unsigned rest = static_cast<unsigned>(bits % 8); rest) {
      if (whole >= payload.size())
        return fail(fmt::format("payload buffer too short at tail byte offset {}", whole));
      const std::uint8_t mask = static_cast<std::uint8_t>((1u << rest) - 1);
      const std::uint8_t b = payload[whole];
      payload[whole] = static_cast<std::uint8_t>((b & ~mask) | (map(whole, b & mask) & mask));
    }
    return {};
  }

 private:
  std::vector<TableVariant> variants_;
};

Result<std::array<std::uint8_t, 256>> byte_table(const Json& v, std::string_view key) {
  std::array<std::uint8_t, 256> out{};
  auto it = v.find(key);
  if (it == v.end() || !it->is_array() || it->size() != 256)
    return fail(fmt::format("\"{}\" is not a list of 256 bytes", key));
  for (std::size_t i = 0; i < 256; ++i) {
    const Json& b = (*it)[i];
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return fail(fmt::format("\"{}\" is not a list of 256 bytes", key));
    out[i] = static_cast<std::uint8_t>(b.get<std::uint64_t>());
  }
  return out;
}

Result<std::uint32_t> word(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu)
    return fail(fmt::format("\"{}\" is not a 32-bit number", key));
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

std::shared_ptr<const PayloadTransform> identity_transform() {
  static const auto identity = std::make_shared<const Identity>();
  return identity;
}

Result<std::shared_ptr<const PayloadTransform>> load_payload_tables(
    const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return fail(std::move(text.error()).context("reading the payload tables"));
  Json doc = parse_json_value(*text).value_or(Json());
  if (!doc.is_object() || !doc.contains("variants") || !doc["variants"].is_array())
    return fail("the payload tables are not a JSON object with a \"variants\" list");
  std::vector<TableVariant> variants;
  for (std::size_t i = 0; i < doc["variants"].size(); ++i) {
    const Json& v = doc["variants"][i];
    TableVariant t;
    auto mul = v.is_object() ? word(v, "mul") : fail("not an object");
    auto add = v.is_object() ? word(v, "add") : fail("not an object");
    auto mix = v.is_object() ? byte_table(v, "mix") : fail("not an object");
    auto unsub = v.is_object() ? byte_table(v, "unsub") : fail("not an object");
    for (const Error* e : {mul ? nullptr : &mul.error(), add ? nullptr : &add.error(),
                           mix ? nullptr : &mix.error(), unsub ? nullptr : &unsub.error()})
      if (e) return fail(fmt::format("payload tables, variant {}: {}", i, e->message()));
    t.mul = *mul;
    t.add = *add;
    t.mix = *mix;
    t.unsub = *unsub;
    variants.push_back(t);
  }
  if (variants.size() != kKnownBranches.size())
    return fail(fmt::format("the payload tables hold {} variants, not one per known build ({})",
                            variants.size(), kKnownBranches.size()));
  return std::shared_ptr<const PayloadTransform>(std::make_shared<const Tables>(std::move(variants)));
}

namespace {
struct ProgramTransform {
  std::mutex lock;
  std::shared_ptr<const PayloadTransform> transform;
  std::string why;
};
ProgramTransform& program_transform_slot() {
  static ProgramTransform slot;
  return slot;
}
}  // namespace

std::shared_ptr<const PayloadTransform> program_payload_transform(std::string* why) {
  ProgramTransform& slot = program_transform_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.transform) {
    const char* file = std::getenv(kPayloadTablesVariable);
    if (file && *file) {
      auto tables = load_payload_tables(file);
      if (tables) {
        slot.transform = *tables;
      } else {
        slot.why = tables.error().full();
        slot.transform = identity_transform();
      }
    } else {
      slot.transform = identity_transform();
    }
  }
  if (why) *why = slot.why;
  return slot.transform;
}

void reset_program_payload_transform() {
  ProgramTransform& slot = program_transform_slot();
  std::lock_guard guard(slot.lock);
  slot.transform.reset();
  slot.why.clear();
}

// ---- Actor bunches

namespace {

constexpr std::string_view kReplayController = "BaseReplayController_C";

// Reads the actor of a bunch that opens its channel and stores the channel's entry.
Result<void> read_new_actor(BitReader& r, const BunchHeader& bunch, NetGuidCache& cache,
                            ChannelTable& channels) {
  VRF_TRY(actor, read_net_guid(cache, r, false));
  const bool dynamic = *actor != 0 && *actor % 2 == 0;
  if (!dynamic || (r.left() == 0 && bunch.close)) {
    channels[bunch.channel_index] = ActorChannel{std::nullopt, 0, 0, *actor};
    return {};
  }
  VRF_TRY(archetype, read_net_guid(cache, r, false));
  VRF_TRY(level, read_net_guid(cache, r, false));
  VRF_TRY(location, read_optional_vector(r, Vec3{0, 0, 0}));
  VRF_TRY(has_rotation, read_bit(r));
  if (*has_rotation) {
    VRF_TRY(rotation, read_rotator(r));
  }
  VRF_TRY(scale, read_optional_vector(r, Vec3{1, 1, 1}));
  VRF_TRY(velocity, read_optional_vector(r, Vec3{0, 0, 0}));
  channels[bunch.channel_index] = ActorChannel{*location, 1, *archetype, *actor};
  if (r.left() > 0) {
    auto it = cache.find(*archetype);
    if (it != cache.end() && strip_default(it->second.path) == kReplayController)
      VRF_TRY_VOID(skip_bits(r, 8));
  }
  return {};
}

}  // namespace

Result<std::vector<ContentBlock>> read_actor_bunch(BitReader& r, const BunchHeader& bunch,
                                                   NetGuidCache& cache, ChannelTable& channels,
                                                   std::uint8_t variant,
                                                   const PayloadTransform& transform) {
  std::vector<ContentBlock> blocks;
  if (bunch.has_must_be_mapped) {
    VRF_TRY(count, read_bits(r, 16));
    for (std::uint64_t i = 0; i < *count; ++i) {
      VRF_TRY(guid, read_packed_int(r));
    }
  }
  if (bunch.open && !channels.contains(bunch.channel_index))
    VRF_TRY_VOID(read_new_actor(r, bunch, cache, channels));
  auto found = channels.find(bunch.channel_index);
  if (found == channels.end()) return blocks;
  const std::uint32_t actor = found->second.actor_guid;
  while (r.left() > 0) {
    if (blocks.size() == kMaxContentBlocks)
      return fail(fmt::format("more than {} content blocks in one bunch: desynced",
                              kMaxContentBlocks));
    ContentBlock b;
    VRF_TRY(rep_layout, read_bit(r));
    VRF_TRY(is_actor, read_bit(r));
    b.has_rep_layout = *rep_layout;
    b.is_actor = *is_actor;
    if (b.is_actor) {
      b.outer_guid = actor;
    } else {
      VRF_TRY(sub, read_net_guid(cache, r, false));
      VRF_TRY(stable, read_bit(r));
      b.sub_object = *sub;
      if (*stable) {
        b.outer_guid = actor;
      } else {
        VRF_TRY(deleted, read_bit(r));
        if (*deleted) {
          VRF_TRY(reason, read_bits(r, 8));
          b.deleted = true;
          blocks.push_back(std::move(b));
          continue;
        }
        VRF_TRY(cls, read_net_guid(cache, r, false));
        if (*cls == 0) {
          b.deleted = true;
          blocks.push_back(std::move(b));
          continue;
        }
        b.class_guid = *cls;
        VRF_TRY(actor_is_outer, read_bit(r));
        if (*actor_is_outer) {
          b.outer_guid = actor;
        } else {
          VRF_TRY(outer, read_net_guid(cache, r, false));
          b.outer_guid = *outer;
        }
      }
    }
    VRF_TRY(bits, read_packed_int(r));
    if (*bits > r.left())
      return fail(fmt::format("content block claims {} bits, {} left in the bunch", *bits,
                              r.left()));
    VRF_TRY(payload, read_bit_array(r, *bits));
    b.payload = std::move(*payload);
    b.payload_bits = *bits;
    if (actor != 0 && *bits != 0)
      VRF_TRY_VOID(transform.unscramble(b.payload, b.payload_bits, actor, variant));
    blocks.push_back(std::move(b));
  }
  if (bunch.close) channels.erase(bunch.channel_index);
  return blocks;
}

// ---- Property and field lists

namespace {

std::optional<std::string> export_name(Exports exports, std::uint64_t index) {
  if (index >= exports.size() || !exports[index]) return std::nullopt;
  return exports[index]->name;
}

}  // namespace

namespace {

// Takes the entry of `count` bits at the reader's position (handle `handle`) and moves past it;
// false when the count claims more bits than are left, which ends a list.
Result<bool> take_entry(BitReader& r, std::uint32_t handle, std::uint32_t count, Exports exports,
                        std::vector<PropertyEntry>& out) {
  if (count > r.left()) return false;
  PropertyEntry e;
  e.handle = handle;
  e.start_bit = r.pos;
  e.bit_count = count;
  e.name = export_name(exports, handle);
  VRF_TRY_VOID(skip_bits(r, count));
  out.push_back(std::move(e));
  return true;
}

}  // namespace

Result<std::vector<PropertyEntry>> read_property_list(std::span<const std::uint8_t> payload,
                                                      std::uint64_t bits, Exports exports) {
  std::vector<PropertyEntry> out;
  if (bits == 0 || payload.empty()) return out;
  VRF_TRY(r, open_bit_reader(payload.data(), payload.size(), bits));
  VRF_TRY(lead, read_bit(*r));
  while (r->left() > 0 && out.size() < kMaxListEntries) {
    VRF_TRY(handle, read_packed_int(*r));
    if (*handle == 0) break;
    VRF_TRY(count, read_packed_int(*r));
    VRF_TRY(taken, take_entry(*r, *handle - 1, *count, exports, out));
    if (!*taken) break;
  }
  return out;
}

Result<std::vector<PropertyEntry>> read_field_list(std::span<const std::uint8_t> payload,
                                                   std::uint64_t bits, Exports exports) {
  std::vector<PropertyEntry> out;
  if (exports.empty()) return out;
  VRF_TRY(r, open_bit_reader(payload.data(), payload.size(), bits));
  const auto max = static_cast<std::uint32_t>(std::min<std::size_t>(exports.size(), 0xFFFFFFFFu));
  while (r->left() > 0 && out.size() < kMaxListEntries) {
    VRF_TRY(handle, read_serialized_int(*r, max));
    if (r->left() < 8) break;
    VRF_TRY(count, read_packed_int(*r));
    VRF_TRY(taken, take_entry(*r, *handle, *count, exports, out));
    if (!*taken) break;
  }
  return out;
}

Result<BitReader> property_window(const ContentBlock& block, const PropertyEntry& p) {
  return bit_window(p.start_bit, p.bit_count, block.payload.data(), block.payload.size());
}

// ---- Movement

namespace {

// A reader over the next n bits of r (n at most what is left), without moving r.
BitReader sub_window(const BitReader& r, std::uint64_t n) {
  BitReader w = r;
  w.end = r.pos + n;
  return w;
}

Result<Move> read_move(BitReader& w) {
  Move m;
  VRF_TRY(flags, read_bits(w, 25));
  VRF_TRY_VOID(skip_bits(w, 48));
  VRF_TRY(value, read_packed_int(w));
  m.move_value = *value;
  VRF_TRY(location, read_quantized_vector(w, 100));
  m.location = *location;
  VRF_TRY(extra, read_bit(w));
  if (*extra) VRF_TRY_VOID(skip_bits(w, 8));
  VRF_TRY(angles, read_bits(w, 33));
  m.pitch = static_cast<double>((*angles >> 1) & 0xFFFF) * 360.0 / 65536.0;
  m.yaw = static_cast<double>((*angles >> 17) & 0xFFFF) * 360.0 / 65536.0;
  if (*flags & 1) {
    VRF_TRY_VOID(skip_bits(w, 1));
    VRF_TRY(velocity, read_quantized_vector(w, 10));
    m.velocity = *velocity;
  } else {
    VRF_TRY(reference, read_bits(w, 33));
    if (*reference & 1) return fail("move carries an external character reference");
  }
  VRF_TRY(invalid, read_bit(w));
  if (*invalid) return fail("move is flagged invalid by its own error bit");
  m.has_velocity = static_cast<std::uint8_t>(*flags & 1);
  m.flag_bits = static_cast<std::uint8_t>((*flags >> 9) & 0xFF);
  return m;
}

}  // namespace

Result<void> read_movement_section(BitReader w, std::vector<Move>& moves) {
  VRF_TRY(l, read_bits(w, 16));
  BitReader m = w;
  if (*l == 0) {
    // The moves are the rest of W.
  } else if (*l * 8 <= w.left()) {
    BitReader inner = sub_window(w, *l * 8);
    VRF_TRY(l2, read_bits(inner, 16));
    m = (*l2 != 0 && *l2 <= inner.left()) ? sub_window(inner, *l2) : inner;
  } else if (*l <= w.left()) {
    m = sub_window(w, *l);
  }
  VRF_TRY(opener, read_bits(m, 8));
  if (*opener != 0x52)
    return fail(fmt::format("movement section opens with {:#04x}, not {:#04x}", *opener, 0x52));
  std::uint32_t expected = 1;
  std::uint32_t read = 0;
  VRF_TRY(first, read_bits(m, 3));
  std::uint64_t marker = *first;
  for (;;) {
    if (marker == 0) break;
    if (marker != expected)
      return fail(fmt::format("move marker {} where {} was due: cursor drifted", marker, expected));
    if (read == kMaxMovesPerSection)
      return fail(fmt::format("more than {} moves in one stream", kMaxMovesPerSection));
    VRF_TRY(move, read_move(m));
    moves.push_back(std::move(*move));
    ++read;
    if (m.left() < 32) break;
    expected = (expected + 1) % 8;
    if (expected == 0) expected = 1;
    VRF_TRY(next, read_bits(m, 3));
    marker = *next;
  }
  return {};
}

namespace {

struct KeptUpdate {
  std::uint32_t stream_id = 0;
  std::size_t first = 0;  // its moves are moves[first, next update's first)
};

// The updates array (tag 2). Finished updates are appended to `kept`; an update that fails ends
// the array quietly, while the count and index faults fail the whole component.
Result<void> read_updates(BitReader a, std::vector<KeptUpdate>& kept, std::vector<Move>& moves) {
  VRF_TRY(count, read_packed_int(a));
  if (*count > kMaxUpdates) return fail(fmt::format("updates array claims {} entries", *count));
  while (a.left() > 0) {
    VRF_TRY(index, read_packed_int(a));
    if (*index == 0) {
      if (a.left() == 8) (void)read_packed_int(a);
      break;
    }
    if (*index - 1 >= *count)
      return fail(fmt::format("update index {} past the declared {}", *index - 1, *count));
    const std::size_t first = moves.size();
    std::optional<std::uint32_t> stream;
    bool failed = false;
    while (a.left() > 0) {
      auto tag = read_packed_int(a);
      if (!tag) {
        failed = true;
        break;
      }
      if (*tag == 0) break;
      auto size = read_packed_int(a);
      if (!size) {
        failed = true;
        break;
      }
      if (*size > a.left()) break;
      const std::uint64_t end = a.pos + *size;
      if (*tag == 3) {
        auto id = read_bits(a, 32);
        if (!id) {
          failed = true;
          break;
        }
        stream = static_cast<std::uint32_t>(*id);
      } else if (*tag == 4) {
        if (!read_movement_section(sub_window(a, *size), moves)) {
          failed = true;
          break;
        }
      }
      a.pos = end;
    }
    if (failed) {
      // "component data abandoned": this update's moves go, the rest of the array is skipped.
      moves.resize(first);
      break;
    }
    if (stream)
      kept.push_back({*stream, first});
    else
      moves.resize(first);
  }
  return {};
}

}  // namespace

Result<void> read_movement_component(BitReader c, std::uint32_t frame_time_ms,
                                     const MoveSink& sink) {
  thread_local std::vector<KeptUpdate> kept;
  thread_local std::vector<Move> moves;
  kept.clear();
  moves.clear();
  VRF_TRY_VOID(skip_bits(c, 1));
  while (c.left() > 0) {
    VRF_TRY(tag, read_packed_int(c));
    if (*tag == 0) break;
    VRF_TRY(size, read_packed_int(c));
    if (*size > c.left()) break;
    const std::uint64_t end = c.pos + *size;
    if (*tag == 2) VRF_TRY_VOID(read_updates(sub_window(c, *size), kept, moves));
    c.pos = end;
  }
  if (!sink) return {};
  for (std::size_t u = 0; u < kept.size(); ++u) {
    const std::size_t last = u + 1 < kept.size() ? kept[u + 1].first : moves.size();
    for (std::size_t i = kept[u].first; i < last; ++i) sink(kept[u].stream_id, frame_time_ms, moves[i]);
  }
  return {};
}

void read_movement(const ExportGroup* group, std::span<const ContentBlock> blocks,
                   std::uint32_t frame_time_ms, const MoveSink& sink) {
  if (!group) return;
  for (const ContentBlock& block : blocks) {
    if (block.has_rep_layout || block.deleted) continue;
    auto fields = read_field_list(block.payload, block.payload_bits, group->exports);
    if (!fields) continue;
    for (const PropertyEntry& f : *fields) {
      if (f.handle != 3) continue;
      auto w = property_window(block, f);
      if (w) (void)read_movement_component(*w, frame_time_ms, sink);
    }
  }
}

}  // namespace brenx::vrf
