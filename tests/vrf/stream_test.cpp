/*
 * Builds replays in memory, reads them through the whole stream reader and checks what reaches the
 * sink and what the counters say. Bunches go into packets, packets into frames and frames into
 * data chunks, and the reader undoes those layers before handing whole bunches to the Recorder.
 * Many tests damage one layer and check how far the loss spreads: to a bunch, its packet, its
 * chunk or the entire read. The fixture holds the codec, the sink and the partial-bunch cap, so a
 * test sets the cap before it calls read().
 */
#include "vrf/stream.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kit/temp_dir.hpp"
#include "vrf/replay_builder.hpp"

namespace brenx::vrf {
namespace {

using test::BitWriter;
using test::bunch;
using test::BunchSpec;
using test::ByteWriter;
using test::FramePlan;
using test::kAccount;
using test::packet;
using test::ReplayBuilder;
using test::ReplayPlan;

// Lower case, the form in which the reader reports ids; the file name test relies on that.
constexpr std::string_view kMatch = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Every whole bunch the stream hands on, with its payload.
struct Recorder final : BunchSink {
  struct Seen {
    BunchHeader header;
    std::vector<std::uint8_t> payload;
    // The exact length, since the payload bytes round a partial last byte up.
    std::uint64_t bits = 0;
    std::uint32_t time_ms = 0;
  };
  std::vector<Seen> seen;
  // Also counts the pieces of partial bunches, which do not reach read_bunch one by one.
  int after = 0;
  NetGuidCache guids;
  std::vector<ExportGroup> groups;
  Result<void> read_bunch(const BunchHeader& h, BitReader& payload, StreamContext& ctx) override {
    // The bit count is taken before the next line consumes the payload.
    Seen s{h, {}, payload.left(), ctx.time_ms};
    s.payload = *read_bit_array(payload, payload.left());
    seen.push_back(std::move(s));
    // The context is copied at each whole bunch because tests look at it after the read is over.
    // Tables that arrive after the last whole bunch are therefore not seen here.
    guids = ctx.guids;
    groups = ctx.groups.list;
    return {};
  }
  void after_bunch(const BunchHeader&, bool, StreamContext&) override { ++after; }
};

// The version must equal the one in the plan's header chunk, because the frame layout depends on
// it.
std::string frames(std::initializer_list<FramePlan> fs, std::uint32_t version = 11) {
  std::string out;
  for (const auto& f : fs) out += test::frame_bytes(f, version);
  return out;
}

FramePlan frame(std::vector<std::string> packets, std::uint32_t time_word = 0x3F800000) {
  FramePlan f;
  f.time_word = time_word;
  f.packets = std::move(packets);
  return f;
}

class Stream : public ::testing::Test {
 protected:
  // Results pile up in rec_ over several reads in one test, so a test that needs a fresh count
  // clears rec_.seen itself.
  ReplayResult<StreamSummary> read(const std::string& file, const Decompressor* codec = nullptr) {
    StreamOptions o;
    o.decompressor = codec ? codec : &copy_;
    o.partial_cap_bytes = cap_;
    o.sink = &rec_;
    return read_replay_bytes(as_bytes(file), std::string(kMatch), kAccount, o);
  }
  // A replay of the given data chunks.
  static std::string replay(std::initializer_list<std::string> chunks, ReplayPlan plan = {}) {
    ReplayBuilder b(plan);
    b.header_chunk();
    for (const auto& c : chunks) b.data_chunk(c);
    return b.build();
  }

  test::CopyCodec copy_;
  Recorder rec_;
  std::uint64_t cap_ = 256ull << 20;
};

// No data chunks at all is a success with nothing in it, unlike chunks that are present but all
// fail to decompress.
TEST_F(Stream, HeaderOnlyReplayReadsEmpty) {
  auto r = read(ReplayBuilder().header_chunk().build());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->match_id, kMatch);
  EXPECT_EQ(r->header.branch_index, 8);
  EXPECT_EQ(r->counts.data_chunks, 0u);
  EXPECT_TRUE(rec_.seen.empty());
}

// 0x3FC00000 is 1.5 as a float, hence 1500 ms. The second frame has the default 1.0 s, so time
// runs backwards here and is passed on as it stands.
TEST_F(Stream, BunchesReachTheSinkWithTheirFrameTime) {
  auto r = read(replay({frames({frame({packet({bunch(3, "xy"), bunch(4, "z")})}, 0x3FC00000),
                                frame({packet({bunch(5)})})})}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(rec_.seen.size(), 3u);
  EXPECT_EQ(rec_.seen[0].header.channel_index, 3u);
  EXPECT_EQ(rec_.seen[0].payload, (std::vector<std::uint8_t>{'x', 'y'}));
  EXPECT_EQ(rec_.seen[0].time_ms, 1500u);
  EXPECT_EQ(rec_.seen[1].payload, (std::vector<std::uint8_t>{'z'}));
  EXPECT_EQ(rec_.seen[2].time_ms, 1000u);
  EXPECT_EQ(rec_.after, 3);
  EXPECT_EQ(r->counts.frames, 2u);
  EXPECT_EQ(r->counts.packets, 2u);
}

TEST_F(Stream, BadChunksAreSkippedAndTheNextIsRead) {
  const std::string good = frames({frame({packet({bunch(1)})})});
  ReplayBuilder b;
  b.header_chunk();
  // The bad chunks in turn: a decompressed size of 0, one a byte above 256 MiB, a compressed size
  // one byte more than the data, a compressed size of 0, and a chunk too short. Skipped chunks
  // still count in data_chunks, hence 6 and 5.
  b.data_chunk(good, 0);
  b.data_chunk(good, 0x10000001);
  b.data_chunk(good, std::nullopt, static_cast<std::uint32_t>(good.size() + 1));
  b.data_chunk(good, std::nullopt, 0);
  b.raw_chunk(1, std::string(20, '\0'));  // too short for its sizes
  b.data_chunk(good);
  auto r = read(b.build());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->counts.data_chunks, 6u);
  EXPECT_EQ(r->counts.chunks_skipped, 5u);
  EXPECT_EQ(rec_.seen.size(), 1u);
}

TEST_F(Stream, DecompressorFailuresSkipTheirChunk) {
  const std::string good = frames({frame({packet({bunch(1)})})});
  // The first step fails, the second claims 3 bytes where the chunk declares more, and the empty
  // third step copies normally. Three calls show that a failure does not stop the read.
  test::ScriptedCodec codec({{"boom", std::nullopt}, {std::nullopt, 3}, {}});
  auto r = read(replay({good, good, good}), &codec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(codec.calls(), 3);
  EXPECT_EQ(r->counts.chunks_skipped, 2u);
  EXPECT_EQ(rec_.seen.size(), 1u);
}

// A replay none of whose chunks decompress is a failure of its own kind, not an empty success
// that would be uploaded as a replay with nothing in it.
TEST_F(Stream, NothingDecompressedIsADistinctFailure) {
  const std::string good = frames({frame({packet({bunch(1)})})});
  test::ScriptedCodec codec({{"boom", std::nullopt}, {std::nullopt, 3}});
  auto r = read(replay({good, good}), &codec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReplayReadError::Kind::NothingDecompressed);
  // The message carries the first chunk's failure, not the short count of the second.
  EXPECT_EQ(r.error().message(),
            "none of the replay's data could be decompressed: oodle decode failed: boom");

  StreamOptions none;
  // With no decompressor set, this text becomes the reason in the error.
  none.no_decompressor = "no decompressor is installed";
  std::string file = replay({good});
  auto n = read_replay_bytes(as_bytes(file), std::string(kMatch), kAccount, none);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ReplayReadError::Kind::NothingDecompressed);
  EXPECT_EQ(n.error().message(),
            "none of the replay's data could be decompressed: no decompressor is installed");
}

TEST_F(Stream, ShortBuffersHoldNoFrames) {
  // 11 bytes are not looked at; 12 are read as a frame, which is too short and skips the chunk.
  auto eleven = read(replay({std::string(11, '\x01')}));
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->counts.chunks_skipped, 0u);
  EXPECT_EQ(eleven->counts.frames, 0u);
  auto twelve = read(replay({std::string(12, '\x01')}));
  ASSERT_TRUE(twelve);
  // The chunk did decompress, so the read still succeeds even though its only chunk is skipped.
  EXPECT_EQ(twelve->counts.chunks_skipped, 1u);
}

TEST_F(Stream, FrameTimes) {
  struct Case {
    std::uint32_t word;
    bool skipped;
  };
  // As floats: -0.0 and 0.0 are accepted; infinity, -1.0 and NaN each make the reader skip the
  // chunk.
  for (auto c : {Case{0x80000000, false}, Case{0x00000000, false}, Case{0x7F800000, true},
                 Case{0xBF800000, true}, Case{0x7FC00000, true}}) {
    rec_.seen.clear();
    auto r = read(replay({frames({frame({packet({bunch(1)})}, c.word)})}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->counts.chunks_skipped, c.skipped ? 1u : 0u) << std::hex << c.word;
  }
  EXPECT_EQ(frame_time_ms(-0.0f), 0u);
  // 1.5 ms becomes 1, so fractions are cut off, not rounded.
  EXPECT_EQ(frame_time_ms(0.0015f), 1u);
  // The product is a float: 4294967000 is not representable and becomes 4294967040, the nearest
  // multiple of 256. One second more passes the 32-bit range and is held at its maximum.
  EXPECT_EQ(frame_time_ms(4294967.0f), 4294967040u);
  EXPECT_EQ(frame_time_ms(4294968.0f), 4294967295u);
}

TEST_F(Stream, PacketSizeLimit) {
  // One bunch whose payload fills the packet to the byte: 29 header bits and the terminator.
  auto sized = [](std::size_t total) {
    BunchSpec b = bunch(1, "");
    // For 2048 bytes that is 16384 - 30 = 16354 payload bits. The terminator then lands on the top
    // bit of the last byte, with no padding after it.
    for (std::size_t i = 0; i < total * 8 - 30; ++i) b.payload.bit(i % 3 == 0);
    std::string p = packet({b});
    EXPECT_EQ(p.size(), total);
    return p;
  };
  auto ok = read(replay({frames({frame({sized(2048)})})}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->counts.chunks_skipped, 0u);
  EXPECT_EQ(ok->counts.packets, 1u);
  EXPECT_EQ(rec_.seen.size(), 1u);
  auto big = read(replay({frames({frame({sized(2049)})})}));
  ASSERT_TRUE(big);
  // One byte over the limit costs the whole chunk, not just the packet.
  EXPECT_EQ(big->counts.chunks_skipped, 1u);
}

TEST_F(Stream, PacketBitLength) {
  // The highest set bit of the last byte is the terminator and is not counted: three bytes plus 0
  // bits for 0x01, three bytes plus 7 bits for 0x80.
  EXPECT_EQ(*packet_bit_length(as_bytes(std::string("abc\x01"))), 24u);
  EXPECT_EQ(*packet_bit_length(as_bytes(std::string("abc\x80"))), 31u);
  // The explicit length keeps the NUL, which would otherwise end the string after "ab".
  EXPECT_EQ(packet_bit_length(as_bytes(std::string("ab\0", 3))).error().message(),
            "packet's last byte is zero: no terminator bit");
}

TEST_F(Stream, DamagedPacketsDropOnlyThemselves) {
  std::string zero_end = packet({bunch(2)}) + std::string(1, '\0');
  // Channel 32768 is one above the highest accepted. The valid bunch on channel 3 before it is
  // lost too, as a packet's bunches are delivered only if the whole packet parses.
  std::string past_ceiling = packet({bunch(3), bunch(32768)});
  std::string top_channel = packet({bunch(32767)});
  BitWriter claims;
  test::write_bunch(claims, bunch(6));
  // bytes() adds no terminator, so the line below can plant one early and leave the bunch claiming
  // more bits than the packet holds.
  std::string overlong = claims.bytes();
  overlong[overlong.size() - 1] = '\x01';  // the terminator lands inside the payload
  auto r = read(replay({frames({frame({zero_end, past_ceiling, top_channel, overlong})})}));
  ASSERT_TRUE(r);
  ASSERT_EQ(rec_.seen.size(), 1u);
  EXPECT_EQ(rec_.seen[0].header.channel_index, 32767u);
  EXPECT_EQ(r->counts.packets_dropped, 3u);
}

TEST_F(Stream, ReliableSequencesCountPerChannel) {
  BunchSpec a = bunch(9);
  a.reliable = true;
  // Copied after `reliable` is set, so both bunches on channel 9 take a number.
  BunchSpec b = a;
  BunchSpec other = bunch(10);
  other.reliable = true;
  BunchSpec named = bunch(11);
  named.control = named.open = true;
  named.name = "Actor";
  auto r = read(replay({frames({frame({packet({a, b}), packet({other, named})})})}));
  ASSERT_TRUE(r);
  ASSERT_EQ(rec_.seen.size(), 4u);
  EXPECT_EQ(rec_.seen[0].header.sequence, 1u);
  EXPECT_EQ(rec_.seen[1].header.sequence, 2u);
  EXPECT_EQ(rec_.seen[2].header.sequence, 1u);
  // A reliable bunch without a name writes the number 102, which reads back as text.
  EXPECT_EQ(rec_.seen[2].header.channel_name, "102");
  EXPECT_EQ(rec_.seen[3].header.channel_name, "Actor");
  EXPECT_TRUE(rec_.seen[3].header.open);
  // This bunch opens a channel but is neither reliable nor partial, so it gets no sequence number.
  EXPECT_EQ(rec_.seen[3].header.sequence, 0u);
}

// Both flags false make a middle piece; both true make a bunch that is complete in one piece.
BunchSpec piece(std::uint32_t channel, std::string_view bytes, bool initial, bool final_piece,
                bool reliable = false) {
  BunchSpec b = bunch(channel, bytes);
  b.partial = true;
  b.initial = initial;
  b.final_piece = final_piece;
  b.reliable = reliable;
  return b;
}

TEST_F(Stream, PartialBunchesAssemble) {
  // Unreliable: three pieces in one packet share its counter value.
  std::string unreliable = packet({piece(7, "ab", true, false), piece(7, "cd", false, false),
                                   piece(7, "e", false, true)});
  // Reliable: pieces over two packets, numbered in turn.
  std::string r1 = packet({piece(8, "12", true, false, true)});
  std::string r2 = packet({piece(8, "34", false, true, true)});
  auto r = read(replay({frames({frame({unreliable, r1, r2})})}));
  ASSERT_TRUE(r);
  ASSERT_EQ(rec_.seen.size(), 2u);
  EXPECT_EQ(rec_.seen[0].payload, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_TRUE(rec_.seen[0].header.partial_initial);  // the first piece's header
  EXPECT_EQ(rec_.seen[1].payload, (std::vector<std::uint8_t>{'1', '2', '3', '4'}));
  EXPECT_EQ(rec_.after, 5);  // every piece gets its bookkeeping
}

TEST_F(Stream, PartialPiecesOutOfOrderOrOddSized) {
  auto bits12 = [](std::uint32_t channel, bool initial, bool final_piece) {
    BunchSpec b = piece(channel, "", initial, final_piece);
    b.payload.bits(0xABC, 12);
    return b;
  };
  // A 12-bit piece that is not the last discards the bunch; a final one of 12 bits completes it.
  std::string odd_middle = packet({piece(1, "ab", true, false), bits12(1, false, false),
                                   piece(1, "c", false, true)});
  // The sizes add up to 16 + 12 = 28 bits. In odd_middle the last piece "c" finds its bunch
  // already discarded and completes nothing.
  std::string odd_final = packet({piece(2, "ab", true, false), bits12(2, false, true)});
  // A piece with no bunch begun, and a reliable piece after an unreliable start, are dropped.
  std::string orphan = packet({piece(3, "zz", false, true)});
  // The reliable flag must match the piece that began the bunch, even with channel and order
  // right.
  std::string mixed = packet({piece(4, "ab", true, false), piece(4, "cd", false, true, true)});
  auto r = read(replay({frames({frame({odd_middle, odd_final, orphan, mixed})})}));
  ASSERT_TRUE(r);
  ASSERT_EQ(rec_.seen.size(), 1u);
  EXPECT_EQ(rec_.seen[0].header.channel_index, 2u);
  EXPECT_EQ(rec_.seen[0].bits, 28u);
  // Bits go least significant first, so 0xABC gives the byte 0xBC and then 0xA in the low half of
  // the last byte.
  EXPECT_EQ(rec_.seen[0].payload, (std::vector<std::uint8_t>{'a', 'b', 0xBC, 0x0A}));
}

// Pieces of ~2 KB, reliable, on one channel: past 8 MiB the bunch is dropped, and a new initial
// piece starts afresh.
TEST_F(Stream, PartialBunchCeiling) {
  const std::string block(2000, 'q');
  std::vector<std::string> packets;
  packets.push_back(packet({piece(5, block, true, false, true)}));
  // 8388608 / 2000 + 2 = 4196 pieces, the initial one included. 4194 of them make 8388000 bytes
  // and fit; the 4195th would pass the ceiling and drops the bunch, and the 4196th then has no
  // bunch to join.
  const int pieces = (8 * 1024 * 1024) / 2000 + 2;
  for (int i = 1; i < pieces; ++i) packets.push_back(packet({piece(5, block, false, false, true)}));
  // Initial and final at once, so it is delivered from this single piece.
  packets.push_back(packet({piece(5, "fresh", true, true, true)}));
  FramePlan f;
  f.packets = std::move(packets);
  auto r = read(replay({test::frame_bytes(f, 11)}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(rec_.seen.size(), 1u);
  EXPECT_EQ(rec_.seen[0].payload, (std::vector<std::uint8_t>{'f', 'r', 'e', 's', 'h'}));
  EXPECT_EQ(r->counts.bunches_dropped, 1u);
  // The peak stays within the ceiling because the size is checked before a piece is added.
  EXPECT_LE(r->counts.partial_bytes_peak, 8u * 1024 * 1024);
}

// Many channels each keeping a partial bunch could hold gigabytes; the read stops at the cap.
TEST_F(Stream, PartialBytesAreCappedInTotal) {
  // Six pieces of 1500 bytes make 9000; the seventh would make 10500, which fails the whole read
  // instead of dropping one bunch.
  cap_ = 10'000;
  std::vector<std::string> packets;
  for (std::uint32_t ch = 1; ch <= 8; ++ch)
    packets.push_back(packet({piece(ch, std::string(1500, 'x'), true, false)}));
  FramePlan f;
  f.packets = packets;
  auto r = read(replay({test::frame_bytes(f, 11)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "partial bunches would hold more than 10000 bytes together; the replay is damaged");
  // At the cap the same pieces are fine. Pieces that arrive out of order discard their bunches
  // and give the bytes back, so a second round fits again.
  cap_ = 12'000;
  EXPECT_TRUE(read(replay({test::frame_bytes(f, 11)})));
  std::vector<std::string> rounds = packets;
  // Unreliable pieces must share a packet to be in sequence, so each "end" is out of order and
  // discards its bunch. If those bytes were not given back, the first piece of the next round
  // would need 13500.
  for (std::uint32_t ch = 1; ch <= 8; ++ch) rounds.push_back(packet({piece(ch, "end", false, true)}));
  rounds.insert(rounds.end(), packets.begin(), packets.end());
  f.packets = rounds;
  auto twice = read(replay({test::frame_bytes(f, 11)}));
  ASSERT_TRUE(twice) << twice.error().message();

  // The cap is the configured setting unless a caller gives its own.
  const std::uint64_t saved = config().replay_partial_cap_bytes;
  // The setting is shared by the process and read when StreamOptions is constructed, so it is put
  // back before the last check.
  config().replay_partial_cap_bytes = 1234;
  EXPECT_EQ(StreamOptions().partial_cap_bytes, 1234u);
  config().replay_partial_cap_bytes = saved;
  EXPECT_EQ(StreamOptions().partial_cap_bytes, 256u << 20);
}

TEST_F(Stream, BunchExportsExplainGuids) {
  BunchSpec b = bunch(12, "");
  b.has_exports = true;
  // A clear bit, a count of one, then NetGUID 6, its flags, an outer of 0 and its path. The
  // exports precede the bunch's content, so the sink receives only the '!' added after them.
  b.payload.bit(false).bits(1, 32).packed_int(6).bits(1, 8).packed_int(0).bit_string("/Game/Thing");
  b.payload.bits('!', 8);
  BunchSpec rep = bunch(13, "");
  rep.has_exports = true;
  rep.payload.bit(true).bits(0, 32);
  BunchSpec many = bunch(14, "");
  many.has_exports = true;
  // This bunch and `rep`, whose first bit is set, are dropped on their own; the packet goes on and
  // `b` is still delivered.
  many.payload.bit(false).bits(2049, 32);
  auto r = read(replay({frames({frame({packet({b, rep, many})})})}));
  ASSERT_TRUE(r);
  ASSERT_EQ(rec_.seen.size(), 1u);
  EXPECT_EQ(rec_.seen[0].payload, (std::vector<std::uint8_t>{'!'}));
  EXPECT_EQ(net_guid_path(rec_.guids, 6), "/Game/Thing");
  EXPECT_EQ(r->counts.bunches_dropped, 2u);
}

std::string field_exports(std::initializer_list<std::string> entries) {
  ByteWriter w;
  w.packed(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) w.raw(e);
  return w.str();
}

TEST_F(Stream, FrameExportTables) {
  // Group /Script/Pawn declared at index 4 with 2 slots, an export in slot 1 (a numbered name),
  // then an entry by index for slot 0 (a string name), and one past the slots (dropped).
  std::string fields = field_exports({
      ByteWriter().packed(4).packed(1).string("/Script/Pawn").packed(2).raw("\x01").packed(1)
          .u32(77).raw("\x01").packed(260).str(),
      ByteWriter().packed(4).packed(0).raw("\x01").packed(0).u32(5).raw(std::string(1, '\0'))
          .string("Health").u32(0).str(),
      ByteWriter().packed(4).packed(0).raw("\x01").packed(9).u32(5).raw("\x01").packed(1).str(),
  });
  // An exported NetGUID is a bit-level blob, so the byte-level table stores its size before it.
  std::string guid = BitWriter().packed_int(10).bits(1, 8).packed_int(0).bit_string("Pawn_C").bytes();
  std::string guids = ByteWriter().packed(1).u32(static_cast<std::uint32_t>(guid.size())).raw(guid).str();
  FramePlan with;
  with.exports = fields + guids;
  with.packets = {packet({bunch(1)})};
  // A later chunk that fails to frame must not add its group.
  FramePlan lost;
  lost.exports = field_exports({ByteWriter().packed(5).packed(1).string("/Script/Lost").packed(1)
                                    .raw(std::string(1, '\0')).str()}) + ByteWriter().packed(0).str();
  // One byte over the packet limit, so framing fails only once the tables above have been read.
  lost.packets = {std::string(2049, '\x01')};  // fails after the tables were read
  // The last chunk's bunch makes the recorder copy the groups again after the lost chunk; without
  // it, a leaked group would go unnoticed. It also shows that tables last from one chunk to the
  // next.
  auto r = read(replay({test::frame_bytes(with, 11), test::frame_bytes(lost, 11),
                        frames({frame({packet({bunch(2)})})})}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(rec_.seen.size(), 2u);
  ASSERT_EQ(rec_.groups.size(), 1u);
  const ExportGroup& g = rec_.groups[0];
  EXPECT_EQ(g.path, "/Script/Pawn");
  EXPECT_EQ(g.path_index, 4u);
  ASSERT_EQ(g.exports.size(), 2u);
  ASSERT_TRUE(g.exports[1]);
  // A numbered name is kept as its decimal text. The slot comes from the entry's handle, not from
  // the order of arrival.
  EXPECT_EQ(g.exports[1]->name, "260");
  EXPECT_EQ(g.exports[1]->checksum, 77u);
  ASSERT_TRUE(g.exports[0]);
  EXPECT_EQ(g.exports[0]->name, "Health");
  // The entry with handle 9 is dropped but still read to its end, otherwise this table after it
  // would be misread.
  EXPECT_EQ(net_guid_path(rec_.guids, 10), "Pawn_C");
}

TEST_F(Stream, FrameLayoutRefusals) {
  ReplayPlan no_streaming;
  // Frames are read only with flag 2 set and flag 8 clear; the two plans break one condition each.
  // The data does decompress, so the reads succeed with the chunk skipped.
  no_streaming.flags = 0;
  const std::string one = frames({frame({packet({bunch(1)})})});
  auto a = read(replay({one}, no_streaming));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->counts.chunks_skipped, 1u);
  ReplayPlan game_data;
  game_data.flags = 2 | 8;
  auto b = read(replay({one}, game_data));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->counts.chunks_skipped, 1u);
  // Version 5 frames carry neither a level index nor export tables.
  ReplayPlan v5;
  // Must agree with the version given to frames() below, or the layout written would not be the
  // one read.
  v5.version = 5;
  auto c = read(replay({frames({frame({packet({bunch(1)})})}, 5)}, v5));
  ASSERT_TRUE(c);
  // rec_ covers all three reads, so 1 also shows that the refused chunks delivered nothing.
  EXPECT_EQ(rec_.seen.size(), 1u);
}

TEST_F(Stream, FileNameMustBeAMatchId) {
  brenx::test::TempDir dir;
  StreamOptions o;
  o.decompressor = &copy_;
  // No such file exists, yet the error is about the name: the name is checked before the file is
  // opened.
  auto bad = read_replay_file(dir / "not-a-match.vrf", kAccount, o);
  EXPECT_EQ(bad.error().message(), "a replay's file name is its match id; this one is not");
  auto missing = read_replay_file(dir / (std::string(kMatch) + ".vrf"), kAccount, o);
  ASSERT_FALSE(missing);
  std::string upper(kMatch);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The capitals in the file name test that the id is put in lower case. No sink is set here, and
  // the read works without one.
  brenx::test::write_text(dir / (upper + ".vrf"), ReplayBuilder().header_chunk().build());
  auto ok = read_replay_file(dir / (upper + ".vrf"), kAccount, o);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->match_id, kMatch);
}

}  // namespace
}  // namespace brenx::vrf
