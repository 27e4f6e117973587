/*
 * Exercises the bit-level decoding that replay parsing rests on, from plain reads up to packed
 * numbers, strings, vectors, net GUIDs and export group lookup. Most tests pack a stream with the
 * writer, open a reader over it and compare the value, the cursor position or the exact error
 * text. The cursor carries over from one read to the next, so the checks inside a test depend on
 * their order. The GUID tests also fill a cache that later lookups in the same test use.
 */
#include "vrf/bits.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "vrf/replay_builder.hpp"

namespace brenx::vrf {
namespace {

using test::BitWriter;

// The reader points into the string and doesn't own it, so callers need a named string that
// outlives it. The result is dereferenced unchecked, which requires bits to be no more than the
// string holds.
BitReader over(const std::string& s, std::uint64_t bits) {
  return *open_bit_reader(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), bits);
}
BitReader over(const std::string& s) { return over(s, s.size() * 8); }

TEST(BitReader, CursorBounds) {
  std::string b = "\xA5\x0F";
  EXPECT_EQ(open_bit_reader(reinterpret_cast<const std::uint8_t*>(b.data()), 2, 17).error().message(),
            "asked for 17 bits of a 2-byte buffer");
  BitReader r = over(b, 12);
  // Bits come lowest first within each byte. The first four of 0xA5 give 0x5; the next eight take
  // its high half A as their low half and the F of 0x0F as their high half, giving 0xFA.
  EXPECT_EQ(*read_bits(r, 4), 0x5u);
  EXPECT_EQ(*read_bits(r, 8), 0xFAu);
  EXPECT_EQ(r.pos, 12u);
  EXPECT_EQ(*read_bits(r, 0), 0u);
  EXPECT_EQ(read_bits(r, 1).error().message(), "read of 1 bits past end (0 left)");
  EXPECT_EQ(r.pos, 12u);
  // The end itself is a valid position, and only bit 13 is past it. Refused reads and seeks leave
  // the cursor where it was, which the checks after them rely on.
  EXPECT_EQ(seek_bits(r, 13).error().message(), "seek to bit 13 past end 12");
  EXPECT_TRUE(seek_bits(r, 12));
  EXPECT_TRUE(seek_bits(r, 3));
  // From bit 3, adding the largest 64-bit number would wrap round to bit 2 and look like a valid
  // position, so the overflow has to be caught before the bounds check.
  EXPECT_EQ(skip_bits(r, ~0ull).error().message(), "bit position overflow");
  EXPECT_EQ(read_bits(r, 10).error().message(), "read of 10 bits past end (9 left)");
  EXPECT_EQ(r.pos, 3u);
  // The arguments are a start and a length, so the window ends at 4 + 6 = 10. Positions stay
  // relative to the whole buffer.
  auto w = bit_window(4, 6, reinterpret_cast<const std::uint8_t*>(b.data()), 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pos, 4u);
  EXPECT_EQ(w->end, 10u);
}

// The fast path (one 64-bit load) and the byte-wise path must agree everywhere, including near
// the buffer's end where only the byte-wise path can run.
TEST(BitReader, ReadsMatchAPerBitReference) {
  // The fixed seed repeats the same buffer and reads on every run, so a failure can be reproduced
  // from its printed position and width.
  std::mt19937_64 rng(7);
  std::string buf(64, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  auto reference = [&](std::uint64_t pos, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>((static_cast<std::uint8_t>(buf[(pos + i) / 8]) >> ((pos + i) % 8)) & 1)
           << i;
    return v;
  };
  for (int i = 0; i < 20000; ++i) {
    const unsigned n = static_cast<unsigned>(rng() % 65);
    // The + 1 lets a read end exactly at the buffer's last bit. For 64 bits of the 512, pos runs
    // from 0 to 448.
    const std::uint64_t pos = rng() % (buf.size() * 8 - n + 1);
    BitReader r = over(buf);
    ASSERT_TRUE(seek_bits(r, pos));
    auto v = read_bits(r, n);
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, reference(pos, n)) << "pos " << pos << " n " << n;
    ASSERT_EQ(r.pos, pos + n);
  }
}

TEST(BitReader, PackedInts) {
  struct Case {
    std::string bytes;
    std::string error;
    std::uint32_t value;
  };
  // The low bit of each byte says whether another follows, and the upper seven hold the value,
  // lowest group first: 0x01 0x02 is 0 + (1 << 7) = 128. In the overflow case the fifth byte 0x20
  // gives 16 << 28, which is 4294967296, one more than 32 bits hold. The single zero byte is built
  // by constructor because a "\0" literal would convert to an empty string.
  const Case cases[] = {
      {"\x01\x02", "", 128},
      {std::string(1, '\0'), "", 0},
      {"\x01\x01\x01\x01\x01", "packed int did not terminate within five bytes", 0},
      {"\x01\x01\x01\x01\x20", "packed int 4294967296 overflows u32", 0},
      {"\x01", "read of 8 bits past end (0 left)", 0},
  };
  for (const auto& c : cases) {
    BitReader r = over(c.bytes);
    auto v = read_packed_int(r);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
    // With bytes to spare behind it (the one-load path) the outcome and position are the same.
    if (c.error.starts_with("read of")) continue;
    std::string padded = c.bytes + std::string(11, '\xFF');
    BitReader p = over(padded);
    auto pv = read_packed_int(p);
    EXPECT_EQ(pv.has_value(), v.has_value());
    if (pv) EXPECT_EQ(*pv, *v);
    else EXPECT_EQ(pv.error().message(), v.error().message());
    // Positions must match after failures as well, so a caller sees the same cursor whichever path
    // ran.
    EXPECT_EQ(p.pos, r.pos) << c.error;
  }
}

TEST(BitReader, SerializedInts) {
  // (max, bits in the stream, value, bits read)
  struct Case {
    std::uint32_t max;
    std::uint64_t stream;
    std::uint32_t value;
    std::uint64_t read;
  };
  // A bit is read only while setting it could keep the value below max. With max 15, stream 0xF
  // gives 1 + 2 + 4 = 7 and stops after three bits, since adding 8 would reach 15. Stream 0x6
  // gives 6, and 6 + 8 = 14 still fits, so a fourth bit is read. With max 1 nothing is read.
  const Case cases[] = {
      {128, 0xFF, 127, 7}, {1, 0xFF, 0, 0}, {2, 0x1, 1, 1},
      {3, 0x0, 0, 2},      {3, 0x2, 2, 2},  {3, 0x1, 1, 1},
      {16384, 0x3FFF, 16383, 14}, {15, 0xF, 7, 3}, {15, 0x6, 6, 4},
  };
  for (const auto& c : cases) {
    std::string b = BitWriter().bits(c.stream, 16).bytes();
    BitReader r = over(b);
    auto v = read_serialized_int(r, c.max);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.value) << c.max;
    EXPECT_EQ(r.pos, c.read) << c.max;
  }
  std::string b = "x";
  BitReader r = over(b);
  EXPECT_EQ(read_serialized_int(r, 0).error().message(), "serialized int with max 0");
  // The writer's form reads back for every value of a few maxima.
  for (std::uint32_t max : {2u, 3u, 5u, 15u, 100u, 16384u}) {
    for (std::uint32_t v = 0; v < max; ++v) {
      std::string w = BitWriter().serialized_int(v, max).bytes();
      BitReader rr = over(w);
      ASSERT_EQ(*read_serialized_int(rr, max), v);
    }
  }
}

TEST(BitReader, Strings) {
  // The length counts the terminator, so a length of 1 is the empty string.
  std::string nul = BitWriter().bits(1, 32).bits(0, 8).bytes();
  BitReader r1 = over(nul);
  EXPECT_EQ(*read_bit_string(r1, 1024), "");
  // A negative length means 16-bit units, again with the terminator: -3 is 'o', 'k' and a zero, 48
  // bits after the 32-bit length.
  std::string wide = BitWriter().bits(static_cast<std::uint32_t>(-3), 32).bits('o', 16).bits('k', 16).bits(0, 16).bytes();
  BitReader r2 = over(wide);
  EXPECT_EQ(*read_bit_string(r2, 1024), "ok");
  EXPECT_EQ(r2.pos, 32u + 48u);
  // Misaligned text reads the same.
  std::string odd = BitWriter().bit(true).bit_string("Path/To.Thing").bytes();
  BitReader r3 = over(odd);
  ASSERT_TRUE(skip_bits(r3, 1));
  EXPECT_EQ(*read_bit_string(r3, 1024), "Path/To.Thing");
  // Over the caller's maximum, or past the bits left: refused after the length alone.
  std::string longer = BitWriter().bit_string(std::string(20, 'a')).bytes();
  BitReader r4 = over(longer);
  // Twenty letters and the terminator make 21 bytes. The cursor has already passed the length when
  // the text is refused.
  EXPECT_EQ(read_bit_string(r4, 16).error().message(), "string of 21 bytes does not fit");
  EXPECT_EQ(r4.pos, 32u);
  // The smallest 32-bit length stands for 2147483648 units of two bytes. The byte count,
  // 4294967296, no longer fits 32 bits, so a narrower calculation would wrap to 0 and accept it.
  std::string most_negative = BitWriter().bits(0x80000000u, 32).bytes();
  BitReader r5 = over(most_negative);
  EXPECT_EQ(read_bit_string(r5, 1024).error().message(), "string of 4294967296 bytes does not fit");
  std::string cut = BitWriter().bits(10, 32).bits('a', 8).bytes();
  BitReader r6 = over(cut);
  EXPECT_EQ(read_bit_string(r6, 1024).error().message(), "string of 10 bytes does not fit");
}

TEST(BitReader, BitArrays) {
  std::string b = BitWriter().bit(true).bits(0x1FF, 9).bits(0xABCDEF, 24).bytes();
  BitReader r = over(b);
  ASSERT_TRUE(skip_bits(r, 1));
  auto nine = read_bit_array(r, 9);
  ASSERT_TRUE(nine);
  // Nine bits need two bytes; the unused high bits of the last one are zero.
  EXPECT_EQ(*nine, (std::vector<std::uint8_t>{0xFF, 0x01}));
  auto rest = read_bit_array(r, 24);
  EXPECT_EQ(*rest, (std::vector<std::uint8_t>{0xEF, 0xCD, 0xAB}));
  // The writer used 34 bits of a 40-bit buffer, leaving six bits of padding. Asking for seven is
  // refused without moving the cursor, and the six that remain read as zero.
  EXPECT_EQ(read_bit_array(r, 7).error().message(), "asked to copy 7 bits, 6 left");
  EXPECT_EQ(r.pos, 34u);
  EXPECT_EQ(*read_bit_array(r, 6), (std::vector<std::uint8_t>{0}));
  // Long misaligned runs copy in 64-bit steps.
  BitWriter long_run;
  long_run.bit(false);
  // From i = 7 on the product exceeds 255, and only its low eight bits are kept, as in the
  // comparison below.
  for (int i = 0; i < 40; ++i) long_run.bits(static_cast<std::uint64_t>(i * 37), 8);
  std::string lb = long_run.bytes();
  BitReader lr = over(lb);
  ASSERT_TRUE(skip_bits(lr, 1));
  auto copied = read_bit_array(lr, 320);
  ASSERT_TRUE(copied);
  for (int i = 0; i < 40; ++i) ASSERT_EQ((*copied)[i], static_cast<std::uint8_t>(i * 37));
}

// An empty read copies nothing: over an empty buffer (no bytes at all, a null pointer), at the
// end of a buffer, and in its middle. The sanitizer build fails on a copy from or to a null
// pointer, even of zero bytes.
TEST(BitReader, EmptyBitArrays) {
  auto none = open_bit_reader(nullptr, 0, 0);
  ASSERT_TRUE(none);
  std::string b = BitWriter().bits(0xA5, 8).bytes();
  BitReader end = over(b);
  ASSERT_TRUE(skip_bits(end, 8));
  BitReader middle = over(b);
  for (BitReader* r : {&*none, &end, &middle}) {
    const auto pos = r->pos;
    auto empty = read_bit_array(*r, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(r->pos, pos);
  }
}

TEST(BitReader, RotatorsAndVectors) {
  // Each angle has a presence bit, and an absent one is 0. The others count 65536ths of a turn:
  // 16384 is a quarter, 90 degrees.
  std::string rot = BitWriter().bit(false).bit(true).bits(16384, 16).bit(true).bits(65535, 16).bytes();
  BitReader r = over(rot);
  auto v = read_rotator(r);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 0.0);
  EXPECT_EQ((*v)[1], 90.0);
  EXPECT_EQ((*v)[2], 65535 * 360.0 / 65536);

  // 20-bit components, scaled by 10; a negative one sign-extends.
  std::string q = BitWriter().serialized_int(64 + 20, 128).bits(1000, 20).bits((1u << 20) - 500, 20).bits(7, 20).bytes();
  BitReader rq = over(q);
  auto qv = read_quantized_vector(rq, 10);
  ASSERT_TRUE(qv);
  EXPECT_EQ(*qv, (Vec3{100.0, -50.0, 0.7}));
  float f = 1.5f;
  std::uint32_t fw;
  std::memcpy(&fw, &f, 4);
  std::string floats = BitWriter().serialized_int(0, 128).bits(fw, 32).bits(fw, 32).bits(fw, 32).bytes();
  BitReader rf = over(floats);
  // Header 0 selects plain 32-bit floats, which the factor 10 doesn't touch: 1.5 stays 1.5.
  EXPECT_EQ(*read_quantized_vector(rf, 10), (Vec3{1.5, 1.5, 1.5}));
  std::string absent = BitWriter().bit(false).bytes();
  BitReader ra = over(absent);
  // A cleared presence bit yields the fallback passed by the caller.
  EXPECT_EQ(*read_optional_vector(ra, Vec3{1, 2, 3}), (Vec3{1, 2, 3}));
}

TEST(NetGuids, ExplainedGuidsGoIntoTheCache) {
  // guid 6 with a path and outer 3, which has a path and no outer; checksum bit set on the top.
  BitWriter w;
  // The outer GUID is nested between the flags and the path, so guid 3 is complete, path included,
  // before "Thing" is read for guid 6. Of the flags 0b101, the lowest bit announces the path and
  // the third the checksum that ends the entry.
  w.packed_int(6).bits(0b101, 8).packed_int(3).bits(1, 8).packed_int(0).bit_string("/Game/Outer")
      .bit_string("Thing").bits(0xDEADBEEF, 32);
  std::string b = w.bytes();
  NetGuidCache cache;
  BitReader r = over(b);
  auto g = read_net_guid(cache, r, true);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, 6u);
  EXPECT_EQ(r.pos, w.size());
  EXPECT_EQ(net_guid_path(cache, 6), "Thing");
  EXPECT_EQ(cache.at(6).outer, 3u);
  EXPECT_EQ(net_guid_path(cache, 3), "/Game/Outer");
  // An outer of 0 is stored as no outer at all, not as GUID 0.
  EXPECT_FALSE(cache.at(3).outer);
  EXPECT_FALSE(net_guid_path(cache, 9));

  // Outside exports only the default GUID 1 carries flags; others are plain numbers.
  std::string plain = BitWriter().packed_int(8).bits(0xFF, 8).bytes();
  BitReader rp = over(plain);
  EXPECT_EQ(*read_net_guid(cache, rp, false), 8u);
  // The 0xFF behind the number would be taken for flags if it were read; the cursor stays right
  // after the GUID.
  EXPECT_EQ(rp.pos, 8u);
  std::string one = BitWriter().packed_int(1).bits(0, 8).bytes();
  BitReader ro = over(one);
  EXPECT_EQ(*read_net_guid(cache, ro, false), 1u);
  EXPECT_EQ(ro.pos, 16u);
}

TEST(NetGuids, OuterChainsStopAtSeventeenLevels) {
  // Numbers and flags come first, from the innermost object outwards, then the closing 0, then the
  // paths as the nesting unwinds. The GUIDs 3, 5, 7 and so on are all different and avoid 0 and 1,
  // which have meanings of their own.
  auto chain = [](int levels) {
    BitWriter w;
    for (int i = 0; i < levels; ++i) w.packed_int(static_cast<std::uint32_t>(2 * i + 3)).bits(1, 8);
    w.packed_int(0);
    for (int i = 0; i < levels; ++i) w.bit_string("p");
    return w.bytes();
  };
  NetGuidCache cache;
  std::string ok = chain(16);  // depths 0 to 15 explained, the outer 0 read at depth 16
  BitReader r = over(ok);
  EXPECT_TRUE(read_net_guid(cache, r, true));
  std::string deep = chain(17);
  BitReader rd = over(deep);
  NetGuidCache c2;
  EXPECT_EQ(read_net_guid(c2, rd, true).error().message(),
            "net guid outer nested past 16: stream desynced");
  // The limit is hit on the way down, before a path has been read, so a refused chain leaves no
  // partial entries behind.
  EXPECT_TRUE(c2.empty());
}

TEST(ExportGroups, FoundByTheLastPartOfTheirPath) {
  std::vector<ExportGroup> groups(3);
  groups[0].path = "Foo_C_ClassNetCache";  // no dot: the whole path is its name
  groups[1].path = "/Game/Things/Bar.Foo_C";
  groups[2].path = "/Game/Things/Other.Foo_C_ClassNetCache";
  // The "Default__" prefix is dropped before the name is compared with the part after the last
  // dot. The result is a pointer into the vector, so it holds only while the vector isn't resized.
  EXPECT_EQ(find_export_group(groups, "Default__Foo_C"), &groups[1]);
  EXPECT_EQ(find_export_group(groups, "Foo_C"), &groups[1]);
  // Groups 0 and 2 both end in the wanted name, and the first in the list wins.
  EXPECT_EQ(find_class_net_cache(groups, "Default__Foo_C"), &groups[0]);
  EXPECT_EQ(find_class_net_cache(groups, "Foo_C"), &groups[0]);
  // Names are compared with regard to case, and a missing group gives a null pointer that callers
  // have to check.
  EXPECT_EQ(find_export_group(groups, "foo_c"), nullptr);
}

}  // namespace
}  // namespace brenx::vrf
