/*
 * Checks the replay container reader from single fields up to whole files. Byte strings made by
 * hand or by ByteWriter feed the low-level reads, which give a value with the offset just past it,
 * or an error. ReplayBuilder makes whole files for the later steps, which depend on each other in
 * order: the header gives header_end, the chunk list starts there, and events are read from that
 * list. Error texts are compared too, so rewording a message breaks these tests.
 */
#include "vrf/container.hpp"

#include <gtest/gtest.h>

#include "vrf/replay_builder.hpp"

namespace brenx::vrf {
namespace {

using test::ByteWriter;
using test::ReplayBuilder;
using test::ReplayPlan;

std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(ReplayContainer, LittleEndianReadsAndTheirBounds) {
  std::string b = bytes_of({1, 2, 3, 4, 5});
  auto v = read_u32_le(as_bytes(b), 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, 0x05040302u);
  EXPECT_EQ(v->second, 5u);
  EXPECT_EQ(read_u32_le(as_bytes(b), 2).error().message(), "read past end: wanted 6, file is 5");
  // Adding 4 to 2^64 - 4 wraps to 0, so a check of the end offset alone would let this read
  // through; the overflow has its own error.
  EXPECT_EQ(read_u32_le(as_bytes(b), ~0ull - 3).error().message(),
            "offset overflow at 18446744073709551612");
  EXPECT_EQ(read_u16_le(as_bytes(b), 3)->first, 0x0504);
  EXPECT_EQ(read_u16_le(as_bytes(b), 4).error().message(), "read past end: wanted 6, file is 5");
}

TEST(ReplayContainer, FileStrings) {
  struct Case {
    std::string bytes;
    std::string text;
    std::uint64_t end;
  };
  // A positive length counts bytes and a negative one UTF-16 units, the terminator included: -3 is
  // three units, so the end is 4 + 6 = 10. A terminator is dropped from the text, and the last two
  // cases show that text without one is kept whole.
  const Case cases[] = {
      {ByteWriter().u32(0).str(), "", 4},
      {ByteWriter().i32(-3).raw(bytes_of({'h', 0, 'i', 0, 0, 0})).str(), "hi", 10},
      {ByteWriter().u32(4).raw("abc").raw(std::string(1, '\0')).str(), "abc", 8},
      // An invalid UTF-8 byte and an unpaired surrogate each become U+FFFD.
      {ByteWriter().u32(3).raw("a\xFFz").str(), "a\xEF\xBF\xBDz", 7},
      {ByteWriter().i32(-2).raw(bytes_of({0x00, 0xD8, 'x', 0})).str(), "\xEF\xBF\xBDx", 8},
  };
  for (const auto& c : cases) {
    auto s = read_file_string(as_bytes(c.bytes), 0);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->first, c.text);
    EXPECT_EQ(s->second, c.end);
  }
  // The length reads as 0x04000001 and the buffer holds that many bytes after it, so the refusal
  // comes from a cap on the length and not from the file's end.
  std::vector<std::uint8_t> huge(4 + 0x4000001);
  huge[0] = 0x01;
  huge[3] = 0x04;
  EXPECT_EQ(read_file_string(huge, 0).error().message(), "string runs past end of file");
  std::string short_wide = ByteWriter().i32(-3).raw("abcde").str();
  EXPECT_EQ(read_file_string(as_bytes(short_wide), 0).error().message(),
            "string runs past end of file");
}

TEST(ReplayContainer, PackedIntegers) {
  struct Case {
    std::string bytes;
    std::string error;
    std::uint32_t value;
  };
  // Each byte gives seven bits, lowest group first, and its low bit says that another byte
  // follows: 0x06 is 3 with nothing after. A fifth byte has room for bits 28 to 31, so 0x1E (15)
  // completes 0xFFFFFFFF while 0x20 (16) would make 2^32.
  const Case cases[] = {
      {bytes_of({0x01, 0x01, 0x01, 0x01, 0x20}), "packed int overflows u32", 0},
      {bytes_of({0x01, 0x01, 0x01, 0x01, 0x01, 0x00}), "packed int wider than 32 bits", 0},
      {bytes_of({0x01, 0x01}), "packed int runs past end of buffer", 0},
      {bytes_of({0x06}), "", 3},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x1E}), "", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto v = read_packed_u32(as_bytes(c.bytes), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->first, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST(ReplayContainer, ShortTextIsThereOnlyWhenPrintable) {
  std::string present = ByteWriter().u32(3).raw("ab").raw(std::string(1, '\0')).str();
  // Two layers come back: the outer result fails when the length itself cannot be read, and the
  // inner optional is empty when there is no usable text.
  auto a = read_short_text(as_bytes(present), 0);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->first, "ab");
  for (std::string absent : {ByteWriter().u32(17).zeros(17).str(), ByteWriter().u32(2).raw("a\x01").str(),
                             ByteWriter().u32(0).str(), ByteWriter().u32(5).raw("ab").str()}) {
    auto r = read_short_text(as_bytes(absent), 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(read_short_text(as_bytes(std::string("ab")), 0));
}

TEST(ReplayContainer, HeaderFieldsByFileVersion) {
  for (std::uint32_t version : {1u, 2u, 3u, 5u, 6u, 7u}) {
    ReplayPlan plan;
    plan.file_version = version;
    std::string file = ReplayBuilder(plan).build();
    auto h = read_replay_header(as_bytes(file));
    ASSERT_TRUE(h) << version << ": " << h.error().message();
    EXPECT_EQ(h->file_version, version);
    EXPECT_EQ(h->length_ms, 2'400'000u);
    EXPECT_EQ(h->changelist, 1234567u);
    EXPECT_EQ(h->friendly_name, "Ascent");
    // The builder writes nothing past the header, so it ends at the file's end.
    EXPECT_EQ(h->header_end, file.size()) << version;
    EXPECT_EQ(h->is_compressed, version >= 3);
    // header_end equals the file size here, which must give an empty list rather than a read past
    // the end.
    EXPECT_TRUE(read_replay_chunks(as_bytes(file), h->header_end).empty());
  }
}

TEST(ReplayContainer, HeaderRefusals) {
  std::string wrong_magic = ByteWriter().u32(0x1234ABCD).u32(7).str();
  EXPECT_EQ(read_replay_header(as_bytes(wrong_magic)).error().message(),
            "not a VALORANT replay: magic 0x1234abcd");
  // The file stops right after the count, so the count must be refused before an entry is read;
  // otherwise the error would be a read past the end.
  std::string many_custom = ByteWriter().u32(kReplayMagic).u32(6).u32(65).str();
  EXPECT_EQ(read_replay_header(as_bytes(many_custom)).error().message(),
            "implausible custom version count 65");
  std::string big_key = ByteWriter().u32(kReplayMagic).u32(4).u32(0).u32(0).u32(0).string("x")
                            .u32(0).zeros(8).u32(0).u32(0).u32(0x4000001).str();
  EXPECT_EQ(read_replay_header(as_bytes(big_key)).error().message(),
            "implausible encryption key size 67108865");
  std::string key_past_end = ByteWriter().u32(kReplayMagic).u32(4).u32(0).u32(0).u32(0).string("x")
                                 .u32(0).zeros(8).u32(0).u32(0).u32(16).zeros(15).str();
  EXPECT_EQ(read_replay_header(as_bytes(key_past_end)).error().message(),
            "header runs past end of file");
  std::string cut = ReplayBuilder().build();
  cut.resize(cut.size() - 1);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // offsets in the message open.
  EXPECT_EQ(read_replay_header(as_bytes(cut)).error().message().rfind("read past end", 0), 0u);
}

TEST(ReplayContainer, ChunkListStopsAtTheFirstMalformedHead) {
  ReplayBuilder b;
  // Kind 7 is well formed and is listed as Other; the empty chunk ends the list, which hides the
  // one after it.
  b.raw_chunk(0, "abc").raw_chunk(7, "de").raw_chunk(1, "").raw_chunk(1, "never");
  std::string file = b.build();
  auto h = read_replay_header(as_bytes(file));
  ASSERT_TRUE(h);
  auto chunks = read_replay_chunks(as_bytes(file), h->header_end);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].kind, ChunkKind::Header);
  EXPECT_EQ(chunks[0].offset, h->header_end);
  EXPECT_EQ(chunks[0].data_offset, h->header_end + 8);
  EXPECT_EQ(chunks[0].size, 3u);
  EXPECT_EQ(chunks[1].kind, ChunkKind::Other);

  // A chunk that would end past the file ends the list; the complete ones before it stay.
  std::string truncated = ReplayBuilder().raw_chunk(3, "xyz").raw_chunk(1, "abcdef").build();
  truncated.resize(truncated.size() - 1);
  // header_end from the first file fits here because both builders use the same default plan and
  // so write the same header.
  EXPECT_EQ(read_replay_chunks(as_bytes(truncated), h->header_end).size(), 1u);
  // A negative size ends it too.
  std::string negative = ReplayBuilder().build() + ByteWriter().u32(1).i32(-5).zeros(16).str();
  EXPECT_TRUE(read_replay_chunks(as_bytes(negative), h->header_end).empty());
}

TEST(ReplayContainer, EventsSkipChunksThatDoNotRead) {
  ReplayBuilder b;
  b.event_chunk("e1", "characterDeath", 61000).raw_chunk(3, "xx").raw_chunk(1, "data");
  b.event_chunk("e2", "roundEnd", 90000);
  std::string file = b.build();
  auto h = read_replay_header(as_bytes(file));
  auto chunks = read_replay_chunks(as_bytes(file), h->header_end);
  auto events = read_replay_events(as_bytes(file), chunks);
  // next() walks the list on demand, passes over the data chunk and the unreadable event, and
  // returns nothing once the list is used up.
  auto first = events.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group, "characterDeath");
  EXPECT_EQ(first->time1_ms, 61000u);
  // The two-byte event chunk's strings run on into the next chunk (reads are bounded by the file,
  // not the chunk) and fail there; it is skipped.
  auto second = events.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "e2");
  EXPECT_FALSE(events.next());
}

}  // namespace
}  // namespace brenx::vrf
