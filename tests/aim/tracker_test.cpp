#include "aim/tracker.hpp"

#include <gtest/gtest.h>

#include "aim/hud_paint.hpp"

namespace brenx::aim {
namespace {

// Feeds weapon samples from the two slots' masks.
struct Feed {
  TrackerState t;
  HudTables tables = test::test_tables(2);  // icon 0 is the Vandal, icon 1 the Phantom
  void sample(const Mask& primary, const Mask& sidearm = Mask{}, bool ammo = true) {
    track_weapon_masks(t, {primary, sidearm}, ammo, tables);
  }
};

const Mask A = test::test_icon(0), B = test::test_icon(1), C = test::test_icon(2), S = test::test_icon(3);

TEST(WeaponTracker, TestIconsQualifyAsNewIcons) {
  // The test icons are shaped like weapon icons, and no two of them show each other.
  for (int k = 0; k < 6; ++k) {
    Mask m = test::test_icon(k);
    auto b = mask_bounds(m);
    ASSERT_TRUE(b);
    EXPECT_GE(b->x1, 134u);
    EXPECT_GE(mask_count(m), 60u);
    for (int j = 0; j < 6; ++j)
      if (j != k) {
        EXPECT_FALSE(mask_shows(m, test::test_icon(j))) << k << " shows " << j;
      }
  }
}

TEST(WeaponTracker, NewIconNeedsThreeQualifyingSamples) {
  Feed f;
  f.sample(A);
  f.sample(A);
  EXPECT_TRUE(f.t.seen.empty());
  f.sample(A);
  ASSERT_EQ(f.t.seen.size(), 1u);
  EXPECT_EQ(f.t.seen[0].name, "Vandal");
  EXPECT_EQ(f.t.seen[0].slot, 0);
  EXPECT_EQ(f.t.current, 0u);
  EXPECT_EQ(f.t.changes, (std::vector<WeaponChange>{{0, true, 0}})) << "takes effect at the first sighting";
  EXPECT_TRUE(f.t.fresh[0].empty());

  // A non-qualifying sample in between starts the count again.
  Feed g;
  g.sample(C);
  g.sample(C);
  g.sample(Mask{});
  g.sample(C);
  g.sample(C);
  EXPECT_TRUE(g.t.seen.empty());
  g.sample(C);
  ASSERT_EQ(g.t.seen.size(), 1u);
  EXPECT_EQ(g.t.seen[0].name, std::nullopt);
  EXPECT_EQ(g.t.changes, (std::vector<WeaponChange>{{3, true, 0}}));
  // A different icon in the same slot also breaks the run (Jaccard below 0.75).
  Feed h;
  h.sample(C);
  h.sample(C);
  h.sample(B);
  h.sample(C);
  EXPECT_TRUE(h.t.seen.empty());
}

TEST(WeaponTracker, NothingIsLearnedWhileAmmoIsUnread) {
  Feed f;
  for (int i = 0; i < 5; ++i) f.sample(A, S, false);
  EXPECT_TRUE(f.t.seen.empty());
  f.sample(A, S);
  f.sample(A, S);
  f.sample(A, S);
  ASSERT_EQ(f.t.seen.size(), 2u);
  EXPECT_EQ(f.t.seen[1].slot, 1);
}

TEST(WeaponTracker, LearnedWeaponBecomesCurrentOnTwoConsecutiveSamples) {
  Feed f;
  for (int i = 0; i < 3; ++i) f.sample(A);   // learn A (samples 0-2)
  for (int i = 0; i < 3; ++i) f.sample(B);   // learn B at sample 3
  ASSERT_EQ(f.t.seen.size(), 2u);
  EXPECT_EQ(f.t.current, 1u);
  f.sample(A);  // sample 6: one sighting only
  EXPECT_EQ(f.t.current, 1u);
  EXPECT_EQ(f.t.rival, (Rival{0, 1, 6}));
  f.sample(B);  // back: rival cleared
  EXPECT_EQ(f.t.rival, std::nullopt);
  f.sample(A);  // 8
  f.sample(A);  // 9: now current, as of 8
  EXPECT_EQ(f.t.current, 0u);
  EXPECT_EQ(f.t.changes.back(), (WeaponChange{8, true, 0}));
}

TEST(WeaponTracker, FiveUnreadSamplesClearTheWeapon) {
  Feed f;
  for (int i = 0; i < 3; ++i) f.sample(A);
  for (int i = 0; i < 4; ++i) f.sample(Mask{}, Mask{}, false);  // samples 3-6
  EXPECT_EQ(f.t.current, 0u);
  EXPECT_EQ(f.t.misses, 4u);
  f.sample(Mask{}, Mask{}, false);  // sample 7: the fifth
  EXPECT_EQ(f.t.current, std::nullopt);
  EXPECT_EQ(f.t.changes.back(), (WeaponChange{3, false, 0}));
  // An ammo reading without an icon is not a miss.
  Feed g;
  for (int i = 0; i < 3; ++i) g.sample(A);
  for (int i = 0; i < 8; ++i) g.sample(Mask{}, Mask{}, i % 4 != 3);
  EXPECT_EQ(g.t.current, 0u);
}

TEST(WeaponTracker, FullerIconWinsAndTieGoesToLaterLearned) {
  // A thinner capture of A is learned first (too little of it to name); the full icon later
  // replaces its mask and names it, keeping its index.
  // A fuller capture of a learned icon replaces its mask and keeps its index. The thinner one
  // holds about 61 % of the icon's bits within the same bounds: the full icon does not count as
  // showing it (too much clutter), yet matches it as the same icon.
  auto b = *mask_bounds(A);
  Mask thin = A;
  std::uint32_t target = mask_count(A) * 100 / 163;
  for (int pass = 0; pass < 2 && mask_count(thin) > target; ++pass)
    for (std::uint32_t y = b.y0 + 1; y + 1 < b.y1; ++y)
      for (std::uint32_t x = b.x0 + 1 + (y + pass) % 2; x + 1 < b.x1 && mask_count(thin) > target; x += 2)
        thin[(y * 144 + x) / 64] &= ~(1ull << ((y * 144 + x) % 64));
  ASSERT_FALSE(mask_shows(A, thin));
  ASSERT_TRUE(masks_match(A, thin));
  Feed g;
  for (int i = 0; i < 3; ++i) g.sample(thin);
  ASSERT_EQ(g.t.seen.size(), 1u);
  for (int i = 0; i < 3; ++i) g.sample(A);
  ASSERT_EQ(g.t.seen.size(), 1u) << "the same weapon, not a new one";
  EXPECT_EQ(g.t.seen[0].mask, A);
  EXPECT_EQ(g.t.seen[0].name, "Vandal");
  EXPECT_EQ(g.t.changes, (std::vector<WeaponChange>{{0, true, 0}}));

  // Two learned icons of one slot, both shown: more bits wins; a tie goes to the later one.
  TrackerState t;
  t.seen = {{A, std::nullopt, 0}, {A, std::nullopt, 0}};
  t.current = 0;
  HudTables none = test::test_tables(0);
  track_weapon_masks(t, {A, Mask{}}, true, none);
  track_weapon_masks(t, {A, Mask{}}, true, none);
  EXPECT_EQ(t.current, 1u);
}

}  // namespace
}  // namespace brenx::aim
