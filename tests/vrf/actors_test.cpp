// The actor reader: channel openings and spawn data, content blocks, property and field lists,
// the movement component and its sections, and the payload transform.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "kit/temp_dir.hpp"
#include "vrf/actors.hpp"
#include "vrf/replay_builder.hpp"

namespace brenx::vrf {
namespace {

using test::BitWriter;

// Counts the payloads it is asked to unscramble and flips their first byte.
class CountingTransform final : public PayloadTransform {
 public:
  // The counters are mutable because unscramble is a const override, and the tests pass the
  // transform as a const reference, then read the counts from their own object.
  mutable int calls = 0;
  mutable std::uint32_t last_actor = 0;
  Result<void> unscramble(std::span<std::uint8_t> payload, std::uint64_t, std::uint32_t actor,
                          std::uint8_t) const override {
    ++calls;
    last_actor = actor;
    // Index 0 needs a payload of at least one byte, so tests using this transform put at least one
    // byte in their blocks.
    payload[0] ^= 0xFF;
    return {};
  }
};

// Holds everything one bunch read touches, so a test can look at it afterwards. The channel table
// and the GUID cache last across calls to run, which lets one test feed an opening, a repeat and a
// closing bunch in sequence; the bytes and the reader are replaced on each call.
struct Read {
  ChannelTable channels;
  NetGuidCache cache;
  std::string bytes;
  BitReader reader;
  Result<std::vector<ContentBlock>> run(const BitWriter& w, const BunchHeader& h,
                                        const PayloadTransform& t = *identity_transform()) {
    // The reader keeps a pointer into these bytes, so they are stored in the member before it is
    // opened, and stay there for tests that inspect its position later. The bit count comes from
    // the writer, which keeps the padding of the last byte out of reach.
    bytes = w.bytes();
    reader = *open_bit_reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                              w.size());
    return read_actor_bunch(reader, h, cache, channels, 8, t);
  }
};

// The control flag is derived: it is set exactly when the bunch opens or closes the channel, so a
// plain data bunch carries none of the three flags.
BunchHeader header(std::uint32_t channel, bool open = false, bool close = false) {
  BunchHeader h;
  h.channel_index = channel;
  h.control = open || close;
  h.open = open;
  h.close = close;
  return h;
}

BitWriter byte_payload(std::uint8_t b) {
  BitWriter w;
  w.bits(b, 8);
  return w;
}

// The static actor's opening leaves a channel entry with its GUID but no location or archetype.
// The transform must see the block exactly once, with actor GUID 7, and its result must reach the
// caller: 0x0F with all bits flipped is 0xF0.
TEST(ActorBunch, StaticActorKeepsNoSpawnDataAndItsPayloadsAreUnscrambled) {
  Read r;
  CountingTransform t;
  BitWriter w = test::spawn(7);  // odd: static
  w.append(test::actor_block(true, byte_payload(0x0F)));
  auto blocks = r.run(w, header(4, true), t);
  ASSERT_TRUE(blocks) << blocks.error().message();
  const ActorChannel& ch = r.channels.at(4);
  EXPECT_FALSE(ch.spawn_location);
  EXPECT_EQ(ch.has_archetype, 0u);
  EXPECT_EQ(ch.actor_guid, 7u);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_TRUE((*blocks)[0].is_actor);
  EXPECT_TRUE((*blocks)[0].has_rep_layout);
  EXPECT_EQ((*blocks)[0].outer_guid, 7u);
  EXPECT_EQ((*blocks)[0].payload, (std::vector<std::uint8_t>{0xF0}));
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.last_actor, 7u);
}

TEST(ActorBunch, DynamicActorSpawnDataAndTheReplayControllersExtraByte) {
  Read r;
  // The archetype's path names the replay controller: 8 bits follow the spawn data.
  r.cache[13] = {"Default__BaseReplayController_C", std::nullopt};
  BitWriter w = test::spawn(20, 13, {1.5, -2, 300});
  // If these 8 bits were left unread, the content block after them would be parsed from the wrong
  // position. The cache entry for GUID 13 therefore has to exist before the bunch is read.
  w.bits(0xAB, 8);
  w.append(test::actor_block(false, byte_payload(1)));
  auto blocks = r.run(w, header(5, true));
  ASSERT_TRUE(blocks) << blocks.error().message();
  const ActorChannel& ch = r.channels.at(5);
  EXPECT_EQ(ch.has_archetype, 1u);
  EXPECT_EQ(ch.archetype_guid, 13u);
  EXPECT_EQ(ch.actor_guid, 20u);
  EXPECT_EQ(*ch.spawn_location, (Vec3{1.5, -2, 300}));
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].payload, (std::vector<std::uint8_t>{1}));

  // A bunch that opens the channel again reads no spawn data while the entry stands, and one that
  // closes it removes the entry.
  BitWriter again = test::actor_block(false, byte_payload(2));
  ASSERT_TRUE(r.run(again, header(5, true)));
  EXPECT_EQ(r.channels.at(5).actor_guid, 20u);
  ASSERT_TRUE(r.run(again, header(5, false, true)));
  EXPECT_FALSE(r.channels.contains(5));
}

// An unknown channel is a success with no blocks, not an error. The count takes 16 bits; a packed
// int holds seven value bits per byte, so 300 takes two bytes and 5 takes one. The cursor stops at
// 16 + 16 + 8 = 40, in front of the content block.
TEST(ActorBunch, UnknownChannelReadsNothingPastTheMustBeMappedGuids) {
  Read r;
  BitWriter w;
  w.bits(2, 16).packed_int(300).packed_int(5);
  w.append(test::actor_block(false, byte_payload(1)));
  BunchHeader h = header(9);
  h.has_must_be_mapped = true;
  auto blocks = r.run(w, h);
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->empty());
  EXPECT_EQ(r.reader.pos, 16u + 16u + 8u);
}

TEST(ActorBunch, DeletedSubObjectsHaveNoPayloadAndReadNoSizeField) {
  Read r;
  // Entering the channel by hand replaces an opening bunch. The last value, 9, is the actor GUID
  // that comes back as the outer GUID of the sub-object's block.
  r.channels[3] = {std::nullopt, 0, 0, 9};
  BitWriter w = test::deleted_block(44);
  // A dynamic sub-object whose class is 0 is gone too.
  w.bit(false).bit(false).packed_int(46).bit(false).bit(false).packed_int(0);
  // This live block also proves the reader's position: had either deleted block before it consumed
  // a size field, GUID 48 and its payload would be read from shifted bits.
  w.append(test::sub_object_block(48, false, byte_payload(5)));
  auto blocks = r.run(w, header(3));
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_TRUE((*blocks)[0].deleted);
  EXPECT_EQ((*blocks)[0].sub_object, 44u);
  EXPECT_TRUE((*blocks)[0].payload.empty());
  EXPECT_TRUE((*blocks)[1].deleted);
  EXPECT_FALSE((*blocks)[2].deleted);
  EXPECT_EQ((*blocks)[2].sub_object, 48u);
  EXPECT_EQ((*blocks)[2].outer_guid, 9u);
}

// The ceiling is inclusive, so 8192 blocks pass and one more fails the whole bunch. Each block is
// two flag bits and a zero size, ten bits in all, and empty payloads count towards the limit like
// others.
TEST(ActorBunch, ContentBlockCeilingAndOverlongClaims) {
  for (std::uint32_t n : {8192u, 8193u}) {
    Read r;
    r.channels[3] = {std::nullopt, 0, 0, 0};
    BitWriter w;
    for (std::uint32_t i = 0; i < n; ++i) w.bit(false).bit(true).packed_int(0);
    auto blocks = r.run(w, header(3));
    if (n == 8192) {
      ASSERT_TRUE(blocks);
      EXPECT_EQ(blocks->size(), 8192u);
    } else {
      ASSERT_FALSE(blocks);
      EXPECT_EQ(blocks.error().message(), "more than 8192 content blocks in one bunch: desynced");
    }
  }
  Read r;
  r.channels[3] = {std::nullopt, 0, 0, 0};
  BitWriter w;
  // The size field says 40 bits but one byte follows, so the claim is checked against the bits
  // left and the bunch is refused.
  w.bit(false).bit(true).packed_int(40).bits(0, 8);
  auto blocks = r.run(w, header(3));
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().message(), "content block claims 40 bits, 8 left in the bunch");
}

// Unlike the content block limit, this one truncates quietly: 5000 entries give a successful list
// of 4096. The handles alternate between 0 and 1, and the second export slot is empty, so its
// entries keep their handle and have no name.
TEST(PropertyLists, PropertyListStopsAt4096AndNamesByExport) {
  std::vector<std::pair<std::uint32_t, BitWriter>> props;
  for (int i = 0; i < 5000; ++i) props.emplace_back(i % 2, byte_payload(static_cast<std::uint8_t>(i)));
  const std::string bytes = test::property_list(props).bytes();
  std::vector<std::optional<FieldExport>> exports = {FieldExport{"Owner", 0, 0}, std::nullopt};
  auto list = read_property_list(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                 bytes.size() * 8, exports);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4096u);
  EXPECT_EQ((*list)[0].name, "Owner");
  EXPECT_EQ((*list)[1].name, std::nullopt);
  EXPECT_EQ((*list)[1].handle, 1u);
  EXPECT_EQ((*list)[0].bit_count, 8u);
  // An entry claiming more bits than are left ends the list.
  BitWriter w;
  // The second entry claims 500 bits with none left. The call still succeeds and returns the first
  // entry alone.
  w.bit(false).packed_int(1).packed_int(8).bits(1, 8).packed_int(1).packed_int(500);
  const std::string b2 = w.bytes();
  auto short_list = read_property_list(std::span(reinterpret_cast<const std::uint8_t*>(b2.data()), b2.size()),
                                       w.size(), exports);
  ASSERT_TRUE(short_list);
  EXPECT_EQ(short_list->size(), 1u);
}

// ---- Movement

using Seen = std::vector<std::tuple<std::uint32_t, std::uint32_t, Move>>;

// Collects each move the reader hands to its sink, in order, with the stream id and the time 1234
// passed in. The result goes out through a separate pointer because moves delivered before a
// failure are still of interest; callers that care about the error pass one.
Seen component(const BitWriter& c, Result<void>* outcome = nullptr) {
  Seen seen;
  const std::string bytes = c.bytes();
  auto r = *open_bit_reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), c.size());
  auto done = read_movement_component(r, 1234, [&](std::uint32_t s, std::uint32_t t, const Move& m) {
    seen.emplace_back(s, t, m);
  });
  if (outcome) *outcome = done;
  return seen;
}

// Reads a single section without the component around it. On failure only the error comes back,
// and moves gathered up to that point are discarded.
Result<std::vector<Move>> section(const BitWriter& s) {
  const std::string bytes = s.bytes();
  auto r = *open_bit_reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), s.size());
  std::vector<Move> moves;
  auto done = read_movement_section(r, moves);
  if (!done) return std::unexpected(done.error());
  return moves;
}

// Makes n moves without velocity whose x grows by 10 each time, so moves(3) stands at 0, 10 and
// 20.
std::vector<test::MoveSpec> moves(int n) {
  std::vector<test::MoveSpec> out;
  for (int i = 0; i < n; ++i) {
    test::MoveSpec m;
    m.location = {10.0 * i, -20.25, 130};
    m.yaw = 90;
    m.pitch = 350;
    out.push_back(m);
  }
  return out;
}

// The angles are compared exactly because they are whole steps of a 65536-part turn: 270 is step
// 49152 and 354.375 is step 64512. Decimal fractions such as -1234.56 have no exact binary form,
// so locations and velocities get a tolerance. The second move of the same section has no
// velocity, which shows that presence is decided per move.
TEST(Movement, MovesCarryTheirFields) {
  test::MoveSpec m;
  m.location = {-1234.56, 789.01, 42};
  m.yaw = 270;
  m.pitch = 354.375;  // a whole number of 65536ths of a turn
  m.velocity = test::V3{600, -0.5, 12.3};
  m.move_value = 77;
  m.flag_bits = 0xA5;
  auto seen = component(test::movement_component({{40, {test::movement_section({m, moves(1)[0]})}}}));
  ASSERT_EQ(seen.size(), 2u);
  const auto& [stream, t, move] = seen[0];
  EXPECT_EQ(stream, 40u);
  EXPECT_EQ(t, 1234u);
  EXPECT_NEAR(move.location[0], -1234.56, 1e-9);
  EXPECT_NEAR(move.location[1], 789.01, 1e-9);
  EXPECT_EQ(move.yaw, 270.0);
  EXPECT_EQ(move.pitch, 354.375);
  ASSERT_TRUE(move.velocity);
  EXPECT_NEAR((*move.velocity)[2], 12.3, 1e-9);
  EXPECT_EQ(move.has_velocity, 1);
  EXPECT_EQ(move.move_value, 77u);
  EXPECT_EQ(move.flag_bits, 0xA5);
  EXPECT_FALSE(std::get<2>(seen[1]).velocity);
}

TEST(Movement, SectionFaults) {
  auto bad_opener = section(test::movement_section(moves(1), 0x41));
  ASSERT_FALSE(bad_opener);
  EXPECT_EQ(bad_opener.error().message(), "movement section opens with 0x41, not 0x52");

  // Markers are three bits wide and skip 0, so the eighth move carries 1 again. A reader expecting
  // 8 or 0 there would report drift on a sound section.
  auto wrapped = section(test::movement_section(moves(8)));  // markers 1..7 then 1
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(wrapped->size(), 8u);

  // The last argument overrides the markers, giving the first move 2 where a section has to start
  // with 1.
  auto drifted = section(test::movement_section(moves(2), 0x52, {2}));
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error().message(), "move marker 2 where 1 was due: cursor drifted");

  // The limit is inclusive: 4096 moves are read, and 4097 fail the section instead of being cut
  // short.
  EXPECT_TRUE(section(test::movement_section(moves(4096))));
  auto too_many = section(test::movement_section(moves(4097)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "more than 4096 moves in one stream");

  // A move without velocity whose character reference is set, and one flagged invalid.
  BitWriter external;
  // Written by hand up to the faulty field: 16 bits, the opening byte 0x52, then marker 1 in three
  // bits, as the section reader requires before it looks at the move itself.
  external.bits(0, 16).bits(0x52, 8).bits(1, 3);
  external.bits(0, 25).bits(0, 48).packed_int(0);
  test::quantized_vector(external, {0, 0, 0}, 100);
  external.bit(false).bits(0, 33).bits(1, 33).bit(false);
  auto ext = section(external);
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().message(), "move carries an external character reference");
}

TEST(Movement, UpdatesWithoutStreamOrAfterAFailureGiveNothing) {
  const BitWriter good = test::movement_section(moves(2));
  const BitWriter bad = test::movement_section(moves(2), 0x41);
  // No stream id: dropped. A failing section drops its update and the ones after it.
  auto seen = component(test::movement_component(
      {{std::nullopt, {good}}, {41, {good}}, {42, {good, bad}}, {43, {good}}}));
  // Both moves come from stream 41. Update 42 starts with a good section, yet none of its moves
  // arrive, so an update's moves are only handed over once all of its sections have been read.
  // Update 43 is good but lies behind the failure.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<0>(seen[0]), 41u);
  EXPECT_EQ(std::get<0>(seen[1]), 41u);

  // 257 declared updates, or an index past the count: nothing of the field reaches the sink.
  Result<void> outcome;
  // The second argument replaces the declared count, while the field really holds one update. The
  // claim alone is enough for refusal.
  EXPECT_TRUE(component(test::movement_component({{41, {good}}}, 257), &outcome).empty());
  EXPECT_EQ(outcome.error().message(), "updates array claims 257 entries");
  // The index is written one higher than it is reported: 3 on the wire is index 2, just past 0 and
  // 1. The valid update in front of it is withheld too.
  test::UpdateSpec past{41, {good}, 3};
  EXPECT_TRUE(component(test::movement_component({{41, {good}}, past}, 2), &outcome).empty());
  EXPECT_EQ(outcome.error().message(), "update index 2 past the declared 2");
  // 256 is the largest accepted count, and the array may hold fewer updates than declared: the
  // single one present still delivers its two moves.
  EXPECT_EQ(component(test::movement_component({{41, {good}}}, 256)).size(), 2u);
}

// ---- Payload tables

TEST(PayloadTables, LoadAndUnscramble) {
  brenx::test::TempDir dir;
  // With a constant mix table and an unsub table that maps each value to itself, the result
  // doesn't depend on which entries are chosen.
  Json variant = {{"mul", 0}, {"add", 0}, {"mix", Json::array()}, {"unsub", Json::array()}};
  for (int i = 0; i < 256; ++i) {
    variant["mix"].push_back(0x0F);
    variant["unsub"].push_back(i);
  }
  Json doc = {{"variants", Json::array()}};
  for (int v = 0; v < 9; ++v) doc["variants"].push_back(variant);
  const auto file = dir.path() / "tables.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(file) << doc.dump();
  auto tables = load_payload_tables(file);
  ASSERT_TRUE(tables) << tables.error().full();
  // Whole bytes are mapped; of a last partial byte only the payload's bits.
  std::vector<std::uint8_t> payload = {0x00, 0xF0};
  // Twelve bits cover the first byte and the low half of the second. 0x00 becomes 0x0F, and 0xF0
  // keeps its high half while the low half turns to ones, giving 0xFF.
  ASSERT_TRUE((*tables)->unscramble(payload, 12, 20, 3));
  EXPECT_EQ(payload, (std::vector<std::uint8_t>{0x0F, 0xFF}));
  auto short_buffer = (*tables)->unscramble(payload, 17, 20, 3);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().message(), "payload buffer holds 16 bits but 17 were requested");

  // Removes the last of the nine variants; writing again truncates the earlier file, and the
  // loader refuses a count that differs from the number of known builds.
  doc["variants"].erase(8);
  std::ofstream(file) << doc.dump();
  auto eight = load_payload_tables(file);
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().message(),
            "the payload tables hold 8 variants, not one per known build (9)");
}

}  // namespace
}  // namespace brenx::vrf
