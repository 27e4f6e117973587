#include "aim/digits.hpp"

#include <gtest/gtest.h>

#include "aim/hud_paint.hpp"
#include "aim/weapon.hpp"

namespace brenx::aim {
namespace {

using test::Canvas;

std::optional<std::uint16_t> counter_value(const Canvas& c) {
  auto r = read_counter(c.px, c.w);
  return r ? std::optional<std::uint16_t>(r->value) : std::nullopt;
}

TEST(HudDigits, EveryTemplateIsItsOwnNearest) {
  for (auto table : {counter_glyphs(), clock_glyphs()})
    for (const auto& t : table) {
      GlyphMatch m = match_glyph(t.rows, table);
      EXPECT_EQ(m.distance, 0u);
      EXPECT_EQ(m.digit, t.digit);
    }
}

TEST(HudDigits, BlobsAreEightConnectedAndLabelledInOrder) {
  Canvas c(10, 6);
  c.at(1, 1) = 255;
  c.at(2, 2) = 255;  // diagonal neighbour: same blob
  c.at(6, 1) = 255;
  c.at(6, 4) = 100;  // below the threshold
  Blobs b = find_glyph_blobs(c.px, c.w, c.h, 128);
  ASSERT_EQ(b.blobs.size(), 2u);
  EXPECT_EQ(b.blobs[0].count, 2u);
  EXPECT_EQ(b.blobs[0].label, 1);
  EXPECT_EQ(b.blobs[0].x0, 1u);
  EXPECT_EQ(b.blobs[0].x1, 3u);
  EXPECT_EQ(b.blobs[0].y1, 3u);
  EXPECT_EQ(b.blobs[1].label, 2);
  EXPECT_EQ(b.labels[10 * 1 + 6], 2);
}

TEST(HudDigits, OtsuSplitsTwoLevels) {
  Canvas c(10, 10, 20);
  c.rect(0, 0, 5, 10, 200);
  std::uint8_t t = otsu_threshold(c.px);
  EXPECT_GT(t, 20);
  EXPECT_LE(t, 200);
  EXPECT_EQ(otsu_threshold(Canvas(4, 4, 90).px), 1);
  EXPECT_EQ(otsu_threshold({}), 1);
}

TEST(HudDigits, CountersReadPaintedNumbers) {
  for (std::uint16_t v : {0, 1, 5, 7, 25, 30, 100, 150, 249, 999}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(counter_value(test::ammo_window(v)), v);
    EXPECT_EQ(counter_value(test::health_window(v)), v);
  }
  EXPECT_EQ(counter_value(test::ammo_window(std::nullopt)), std::nullopt);
}

TEST(HudDigits, CounterLayoutRules) {
  using test::kCounterGap, test::kCounterH, test::kCounterW, test::kCounterY;
  auto digits = [&](std::string_view text, std::uint32_t x = 10, std::uint32_t gap = kCounterGap) {
    Canvas c(band::ammo);
    test::paint_digits(c, text, counter_glyphs(), x, kCounterY, kCounterW, kCounterH, gap);
    return c;
  };
  EXPECT_EQ(counter_value(digits("0")), 0);
  EXPECT_EQ(counter_value(digits("05")), std::nullopt) << "leading zero";
  Canvas four(200 - 122, 50);
  test::paint_digits(four, "1111", counter_glyphs(), 0, kCounterY, kCounterW, kCounterH, 3);
  EXPECT_EQ(counter_value(four), std::nullopt) << "four digits";
  EXPECT_EQ(counter_value(digits("12", 10, 16)), 12);
  EXPECT_EQ(counter_value(digits("12", 10, 17)), std::nullopt) << "digits too far apart";

  // Another blob of more than 7 pixels inside the number's span refuses it; a smaller one not.
  Canvas speck = digits("25");
  speck.rect(27, 44, 3, 2, 255);
  EXPECT_EQ(counter_value(speck), 25);
  speck.rect(27, 44, 4, 2, 255);
  EXPECT_EQ(counter_value(speck), std::nullopt);
  // A large blob just left of the number, a tall one just right of it.
  Canvas left = digits("25", 30);
  left.rect(2, 20, 8, 8, 255);
  EXPECT_EQ(counter_value(left), std::nullopt);
  Canvas right = digits("25", 10);
  right.rect(50, 10, 3, 26, 255);
  EXPECT_EQ(counter_value(right), std::nullopt);
  Canvas short_right = digits("25", 10);
  short_right.rect(50, 10, 3, 20, 255);
  EXPECT_EQ(counter_value(short_right), 25);
}

// A digit-shaped blob 12 x 32 whose grid lies exactly 29 bits from the nearest template: an "8"
// whose inside is filled in, cell by cell, until it is that far from every template.
GlyphGrid grid_at_distance_29() {
  GlyphGrid g = test::glyph_for(counter_glyphs(), 8, 12, 32);
  auto distance = [](const GlyphGrid& grid) -> std::optional<std::uint32_t> {
    Canvas probe(20, 50);
    test::paint_grid(probe, grid, 4, 9, 12, 32);
    Blobs b = find_glyph_blobs(probe.px, probe.w, probe.h, 128);
    if (b.blobs.size() != 1) return std::nullopt;
    return match_glyph(glyph_bits(b.blobs[0], b.labels, probe.w), counter_glyphs()).distance;
  };
  for (int r = 1; r < 19; ++r)
    for (int c = 1; c < 11; ++c) {
      if (distance(g) == 29u) return g;
      GlyphGrid t = g;
      t[static_cast<std::size_t>(r)] |= static_cast<std::uint16_t>(1u << (11 - c));
      if (auto d = distance(t); d && *d <= 29) g = t;
    }
  return g;
}

TEST(HudDigits, BlobAtDistance29IsNotADigitButAnOtherBlob) {
  using test::kCounterH, test::kCounterW, test::kCounterY;
  GlyphGrid g = grid_at_distance_29();
  // Right of the number, out of reach of the layout rules: the number is read, so the blob was
  // not taken for a third digit.
  Canvas apart(band::ammo);
  test::paint_digits(apart, "34", counter_glyphs(), 10, kCounterY, kCounterW, kCounterH, 3);
  test::paint_grid(apart, g, 65, kCounterY, 12, 32);
  Blobs b = find_glyph_blobs(apart.px, apart.w, 50, 228);
  ASSERT_EQ(b.blobs.size(), 3u);
  ASSERT_EQ(match_glyph(glyph_bits(b.blobs[2], b.labels, apart.w), counter_glyphs()).distance, 29u);
  EXPECT_EQ(read_counter_at(apart.px, apart.w, 228)->value, 34);
  // Inside the number's span it is an other blob of more than 7 pixels: the reading goes.
  Canvas inside(band::ammo);
  test::paint_digits(inside, "3", counter_glyphs(), 10, kCounterY, kCounterW, kCounterH, 0);
  test::paint_grid(inside, g, 28, kCounterY, 12, 32);
  test::paint_digits(inside, "4", counter_glyphs(), 42, kCounterY, kCounterW, kCounterH, 0);
  EXPECT_EQ(read_counter_at(inside.px, inside.w, 228), std::nullopt);
}

TEST(HudDigits, CounterThresholdsMustAgree) {
  using test::kCounterH, test::kCounterW, test::kCounterY;
  // "2" bright, "5" dimmer than 228: the fixed threshold reads 2, Otsu reads 25.
  Canvas c(band::ammo);
  test::paint_digits(c, "2", counter_glyphs(), 30, kCounterY, kCounterW, kCounterH, 3, 255);
  test::paint_digits(c, "5", counter_glyphs(), 49, kCounterY, kCounterW, kCounterH, 3, 200);
  EXPECT_EQ(read_counter_at(c.px, c.w, 228)->value, 2);
  EXPECT_EQ(read_counter(c.px, c.w), std::nullopt);
  // Dim digits only: read at the Otsu threshold alone.
  Canvas dim(band::ammo);
  test::paint_digits(dim, "25", counter_glyphs(), 30, kCounterY, kCounterW, kCounterH, 3, 200);
  EXPECT_EQ(read_counter_at(dim.px, dim.w, 228), std::nullopt);
  EXPECT_EQ(counter_value(dim), 25);
  // An anti-aliased rim changes the Otsu blobs but not the value.
  Canvas rim(band::ammo);
  test::paint_digits(rim, "25", counter_glyphs(), 30, kCounterY, kCounterW, kCounterH, 3, 255, 160);
  EXPECT_EQ(counter_value(rim), 25);
}

TEST(HudDigits, RoundClock) {
  EXPECT_EQ(read_clock(test::clock_window("1:05").px), 65);
  EXPECT_EQ(read_clock(test::clock_window("0:00").px), 0);
  EXPECT_EQ(read_clock(test::clock_window("9:59").px), 599);
  EXPECT_EQ(read_clock(test::clock_window("1:65").px), std::nullopt) << "tens of seconds above 5";
  // No colon between the first two digits.
  Canvas no_colon(band::round_clock);
  test::paint_digits(no_colon, "1", clock_glyphs(), 20, 5, 12, 24, 0);
  test::paint_digits(no_colon, "05", clock_glyphs(), 40, 5, 12, 24, 3);
  EXPECT_EQ(read_clock(no_colon.px), std::nullopt);
  // A large blob in the colon's gap is clutter over the digits' span.
  Canvas blot = test::clock_window("1:05");
  blot.rect(34, 8, 5, 16, 255);
  EXPECT_EQ(read_clock(blot.px), std::nullopt);
}

TEST(HudDigits, ReportColumns) {
  WindowBand b = band::report_dealt;
  EXPECT_EQ(read_report_column(test::column_window(b, {12, 40, 150}).px, b.w),
            (std::vector<std::uint16_t>{12, 40, 150}));
  EXPECT_EQ(read_report_column(test::column_window(b, {}).px, b.w), std::vector<std::uint16_t>{});
  // One unrecognisable digit-sized blob refuses the column.
  Canvas junk = test::column_window(b, {12});
  junk.rect(10, 200, 14, 22, 255);
  EXPECT_EQ(read_column_numbers(junk.px, b.w, 200), std::nullopt);
  // Leading zero and four digits.
  Canvas zero(b);
  test::paint_digits(zero, "07", counter_glyphs(), 10, 40, 16, 26, 3);
  EXPECT_EQ(read_column_numbers(zero.px, b.w, 200), std::nullopt);
  Canvas four(b);
  test::paint_digits(four, "1234", counter_glyphs(), 0, 40, 16, 26, 2);
  EXPECT_EQ(read_column_numbers(four.px, b.w, 200), std::nullopt);

  // The two thresholds: a dim line seen only at 200 makes the longer list, which wins.
  Canvas dim = test::column_window(b, {12});
  test::paint_digits(dim, "40", counter_glyphs(), 10, 80, 16, 26, 3, 210);
  EXPECT_EQ(read_column_numbers(dim.px, b.w, 228), (std::vector<std::uint16_t>{12}));
  EXPECT_EQ(read_report_column(dim.px, b.w), (std::vector<std::uint16_t>{12, 40}));
  // Equal lengths that differ: not read.
  Canvas differ = test::column_window(b, {12});
  test::paint_digits(differ, "4", counter_glyphs(), 10, 80, 16, 26, 3);
  test::paint_digits(differ, "10", counter_glyphs(), 29, 80, 16, 26, 3, 210);
  // At 200: 12 and 410 (the dim digits join the line); at 228: 12 and 4.
  EXPECT_EQ(read_report_column(differ.px, b.w), std::nullopt);
}

TEST(HudDigits, NormalizedTemplateHasMeanZeroAndLengthOne) {
  ReadoutSample s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 7);
  normalize_template(s);
  double mean = 0, sq = 0;
  for (float v : s) {
    mean += v;
    sq += static_cast<double>(v) * v;
  }
  EXPECT_NEAR(mean, 0, 1e-5);
  EXPECT_NEAR(sq, 1, 1e-5);
  ReadoutSample flat;
  flat.fill(3);
  normalize_template(flat);
  EXPECT_EQ(flat[0], 0.0f);
}

TEST(HudDigits, ShootingErrorReadout) {
  HudTables tables = test::test_tables();
  for (std::uint16_t v : {0, 105, 349, 987}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(read_error_readout(test::readout_window(v).px, tables), v);
  }
  // Only two digits before the mark.
  Canvas two = test::readout_window(105);
  two.rect(100, 5, 6, 9, 0);
  EXPECT_EQ(read_error_readout(two.px, tables), std::nullopt);
  // No point between the first two digits.
  Canvas no_point = test::readout_window(105);
  no_point.rect(108, 12, 2, 2, 0);
  EXPECT_EQ(read_error_readout(no_point.px, tables), std::nullopt);
  // A haze of 150 around the strokes swells every blob at 140; the next threshold reads it.
  Canvas haze = test::readout_window(349);
  Canvas orig = haze;
  for (std::uint32_t y = 0; y < haze.h; ++y)
    for (std::uint32_t x = 0; x < haze.w; ++x)
      for (int d = -1; d <= 1; ++d)
        if (orig.at(x, y) == 0 && x + d < haze.w && orig.at(x + d, y) == 255) haze.at(x, y) = 150;
  EXPECT_EQ(read_error_readout(haze.px, tables), 349);
  // With the built-in table (one sample so far) nothing is read.
  EXPECT_EQ(read_error_readout(test::readout_window(105).px, hud_tables()), std::nullopt);
}

}  // namespace
}  // namespace brenx::aim
