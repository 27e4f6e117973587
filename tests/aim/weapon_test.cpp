#include "aim/weapon.hpp"

#include <gtest/gtest.h>

#include "aim/hud_paint.hpp"
#include "aim/tracker.hpp"

namespace brenx::aim {
namespace {

TEST(HudMasks, PaintedMaskComesBackThroughEdgeMask) {
  for (int k = 0; k < 4; ++k) EXPECT_EQ(edge_mask(test::mask_window(test::test_icon(k)).px), test::test_icon(k));
  Mask melee = *hud_tables().melee_mask;
  EXPECT_EQ(mask_count(melee), 189u);
  EXPECT_EQ(mask_bounds(melee), (MaskBounds{98, 143, 7, 16}));
  EXPECT_EQ(edge_mask(test::mask_window(melee).px), melee);
  // All dark and all bright windows have no edges.
  EXPECT_EQ(mask_count(edge_mask(test::Canvas(144, 20, 0).px)), 0u);
  EXPECT_EQ(mask_count(edge_mask(test::Canvas(144, 20, 255).px)), 0u);
}

TEST(HudMasks, EdgeNeedsBrightnessAndContrast) {
  test::Canvas c(144, 20, 130);
  c.at(10, 10) = 158;  // 28 above its darkest neighbour: set
  c.at(30, 10) = 157;  // 27 above: not set
  c.at(50, 10) = 149;  // below 150: never set
  Mask m = edge_mask(c.px);
  EXPECT_TRUE(mask_bit(m, 10, 10));
  EXPECT_FALSE(mask_bit(m, 30, 10));
  EXPECT_FALSE(mask_bit(m, 50, 10));
  EXPECT_EQ(mask_count(m), 1u);
}

TEST(HudMasks, HexRoundTripAndRefusals) {
  Mask m = test::test_icon(2);
  std::string hex = mask_to_hex(m);
  ASSERT_EQ(hex.size(), 720u);
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(mask_from_hex(upper), m);
  EXPECT_EQ(mask_to_hex(*mask_from_hex(upper)), hex);
  EXPECT_FALSE(mask_from_hex(hex.substr(1)));
  EXPECT_FALSE(mask_from_hex(hex + "0"));
  std::string g = hex;
  g[100] = 'g';
  EXPECT_FALSE(mask_from_hex(g));
  // A word may carry a leading plus sign.
  std::string plus = std::string(720, '0');
  plus.replace(16, 16, "+00000000000000f");
  Mask expect{};
  expect[1] = 0xf;
  EXPECT_EQ(mask_from_hex(plus), expect);
}

TEST(HudMasks, ShiftsAndCounts) {
  auto shifts = mask_shifts();
  ASSERT_EQ(shifts.size(), 35u);
  EXPECT_EQ(shifts[0], (std::pair<int, int>{0, 0}));
  EXPECT_EQ(shifts[1], (std::pair<int, int>{0, -1}));
  EXPECT_EQ(shifts[2], (std::pair<int, int>{-1, 0}));
  EXPECT_EQ(shifts[3], (std::pair<int, int>{1, 0}));
  EXPECT_EQ(shifts[4], (std::pair<int, int>{0, 1}));
  EXPECT_EQ(shifts[5], (std::pair<int, int>{0, -2}));
  // Every displacement with |dx| + |dy| = 2 comes before any with 3.
  for (std::size_t i = 1; i < shifts.size(); ++i)
    EXPECT_LE(std::abs(shifts[i - 1].first) + std::abs(shifts[i - 1].second),
              std::abs(shifts[i].first) + std::abs(shifts[i].second));

  Mask m{};
  set_mask_bit(m, 0, 0);
  set_mask_bit(m, 143, 5);
  set_mask_bit(m, 63, 0);
  set_mask_bit(m, 64, 0);
  Mask right = shift_mask(m, 1, 0);
  EXPECT_TRUE(mask_bit(right, 1, 0));
  EXPECT_TRUE(mask_bit(right, 64, 0));
  EXPECT_TRUE(mask_bit(right, 65, 0));
  EXPECT_EQ(mask_count(right), 3u) << "the bit at the right edge leaves the grid, not the next row";
  Mask up = shift_mask(m, -2, -1);
  EXPECT_TRUE(mask_bit(up, 141, 4));
  EXPECT_EQ(mask_count(up), 1u);
  EXPECT_EQ(shift_mask(shift_mask(test::test_icon(1), 3, 2), -3, -2), test::test_icon(1));

  EXPECT_EQ(mask_jaccard(Mask{}, Mask{}), 0.0);
  EXPECT_FALSE(mask_covers(test::test_icon(0), Mask{}));
  EXPECT_EQ(mask_bounds(Mask{}), std::nullopt);
}

TEST(HudMasks, ShowsAndMatches) {
  Mask a = test::test_icon(0), b = test::test_icon(1);
  EXPECT_TRUE(mask_shows(a, a));
  EXPECT_FALSE(mask_shows(a, b));
  EXPECT_FALSE(mask_shows(b, a));
  EXPECT_FALSE(masks_match(a, b));
  // Seen two columns left of its reference: still shown.
  EXPECT_TRUE(mask_shows(shift_mask(a, -2, 0), a));
  EXPECT_TRUE(masks_match(shift_mask(a, 0, 2), a));
  EXPECT_FALSE(mask_shows(shift_mask(a, -5, 0), a));
  // Too few bits, wherever they lie: half of the icon's bits kept, but fewer than 40 %.
  Mask part{};
  std::uint32_t keep = mask_count(a) * 39 / 100, kept = 0;
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 144; ++x)
      if (mask_bit(a, x, y) && kept < keep) {
        set_mask_bit(part, x, y);
        ++kept;
      }
  EXPECT_FALSE(mask_shows(part, a));
  // An empty reference never shows and never matches a real icon.
  EXPECT_FALSE(mask_shows(a, Mask{}));
  EXPECT_FALSE(masks_match(a, Mask{}));
}

TEST(HudMasks, IdentifyWeaponAndTies) {
  HudTables t = test::test_tables(3);  // Vandal, Phantom, Odin
  EXPECT_EQ(identify_weapon(test::test_icon(1), t), "Phantom");
  EXPECT_EQ(identify_weapon(test::test_icon(5), t), std::nullopt);
  // Two entries with the same best score: the later one wins.
  t.weapon_icons[4].mask = test::test_icon(1);  // Ghost
  EXPECT_EQ(identify_weapon(test::test_icon(1), t), "Ghost");
  // The built-in table has no weapon masks yet: nothing is named.
  EXPECT_EQ(identify_weapon(test::test_icon(1), hud_tables()), std::nullopt);
}

TEST(HudMasks, BuiltInTablesParse) {
  const HudTables& t = hud_tables();
  ASSERT_EQ(t.weapon_icons.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(t.weapon_icons[i].name, kWeaponNames[i]);
  EXPECT_TRUE(t.melee_mask);
  EXPECT_FALSE(t.spectate_mask);
  ASSERT_EQ(t.readout.size(), 21u);
  EXPECT_EQ(t.readout[10].digit, 1);
  EXPECT_TRUE(t.readout[10].samples);
  EXPECT_FALSE(t.readout[0].samples);
  EXPECT_FALSE(parse_hud_tables("icon Vandal 12ab\n"));
  EXPECT_FALSE(parse_hud_tables("bogus\n"));
}

TEST(HudMasks, RecordWeaponChange) {
  TrackerState t;
  record_weapon_change(t, true, 0, 5);
  record_weapon_change(t, true, 0, 9);  // already current: nothing
  record_weapon_change(t, false, 0, 7);
  record_weapon_change(t, false, 0, 8);  // already none: nothing
  record_weapon_change(t, true, 1, 3);   // older than the last entry: logged at 7
  EXPECT_EQ(t.changes, (std::vector<WeaponChange>{{5, true, 0}, {7, false, 0}, {7, true, 1}}));
  EXPECT_EQ(t.current, 1u);
}

}  // namespace
}  // namespace brenx::aim
