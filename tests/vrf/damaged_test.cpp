// Damaged replays must never crash, overrun or hang the reader: the inputs the fuzzer found, and
// seeded mutations of every layout (run these under the sanitizer build too).
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <random>

#include "kit/temp_dir.hpp"
#include "vrf/replay_builder.hpp"
#include "vrf/stream.hpp"

namespace brenx::vrf {
namespace {

TEST(DamagedReplays, FuzzerFindingsReadWithoutHarm) {
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(BRENX_VRF_DAMAGED)) {
    test::read_untrusted(brenx::test::read_text(e.path()));
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(DamagedReplays, SeedsReadWhole) {
  test::CopyCodec copy;
  const auto seeds = test::seed_replays();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string& seed = seeds[i];
    StreamOptions o;
    o.decompressor = &copy;
    auto r = read_replay_bytes(as_bytes(seed), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", test::kAccount, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->counts.chunks_skipped, 0u);
    EXPECT_EQ(r->counts.packets_dropped, 0u);
    EXPECT_EQ(r->counts.bunches_dropped, 0u);
    // The stream seeds hold six bunches each; the actor seeds more.
    if (i < 3)
      EXPECT_EQ(r->counts.bunches_read, 6u);
    else
      EXPECT_GT(r->counts.bunches_read, 6u);
  }
}

TEST(DamagedReplays, MutatedSeedsReadWithoutHarm) {
  std::mt19937 rng(2026);
  for (const auto& seed : test::seed_replays()) {
    for (int i = 0; i < 1500; ++i) {
      std::string m = seed;
      switch (rng() % 4) {
        case 0:  // flip a few bits
          for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
            m[rng() % m.size()] ^= static_cast<char>(1u << (rng() % 8));
          break;
        case 1:  // cut the file short
          m.resize(rng() % m.size());
          break;
        case 2:  // an extreme 32-bit word somewhere
          if (m.size() >= 4) {
            const std::uint32_t words[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x4000000, 2049};
            std::uint32_t w = words[rng() % 6];
            std::memcpy(&m[rng() % (m.size() - 3)], &w, 4);
          }
          break;
        default:  // a byte inserted
          m.insert(m.begin() + static_cast<long>(rng() % m.size()), static_cast<char>(rng()));
      }
      test::read_untrusted(m);
    }
  }
}

}  // namespace
}  // namespace brenx::vrf
