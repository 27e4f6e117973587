/*
 * Turns brightness windows of a HUD into numbers, and gives an empty optional where the pixels
 * leave doubt instead of a best guess. cut_window packs a window's rows tightly, the layout the
 * readers index. The counter, clock and column readers then share one path: find_glyph_blobs
 * labels connected bright pixels, glyph_bits samples a digit-sized blob into a 12 by 20 grid,
 * match_glyph finds the nearest template, and the digits are put in order and checked against
 * their neighbours. Each of these three runs at two thresholds and the results are reconciled. The
 * error readout uses the same blobs for layout only, recognizes its digits by correlation with the
 * caller's tables, and takes the first threshold that works.
 */
#include "aim/digits.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>

#include "aim/weapon.hpp"

namespace brenx::aim {

namespace {

// The HUD's counter digits (ammo, health, combat report), 20 rows of 12 bits.
constexpr GlyphTemplate kCounterGlyphs[] = {
    {2, {0x0f0, 0x3fc, 0x79e, 0xf07, 0xe07, 0x007, 0x007, 0x007, 0x01e, 0x01e, 0x038, 0x078, 0x070, 0x1e0, 0x1e0, 0x780, 0x700, 0xf00, 0xfff, 0xfff}},
    {5, {0x7fe, 0x7fe, 0x600, 0x600, 0x600, 0x600, 0x600, 0x6f8, 0x7fe, 0x70e, 0x70e, 0x007, 0x007, 0x007, 0x007, 0x007, 0xf0e, 0x7fe, 0x7fe, 0x0f0}},
    {1, {0x07f, 0x3ff, 0xfff, 0xfff, 0xc3f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f, 0x03f}},
    {2, {0x0f0, 0x7fc, 0x7be, 0xf0e, 0xe0e, 0x006, 0x00e, 0x00e, 0x01e, 0x01c, 0x078, 0x078, 0x0f0, 0x1c0, 0x1c0, 0x380, 0x700, 0xf06, 0xffe, 0x7fe}},
    {3, {0x0f0, 0x3fc, 0x79e, 0x70e, 0x60e, 0x00e, 0x00e, 0x00e, 0x07c, 0x07c, 0x07e, 0x01e, 0x00e, 0x007, 0x007, 0x207, 0x70e, 0x78e, 0x7fc, 0x0f0}},
    {4, {0x038, 0x070, 0x070, 0x060, 0x0e0, 0x0e0, 0x1c0, 0x180, 0x180, 0x38c, 0x30c, 0x70c, 0x70c, 0x60c, 0xfff, 0xfff, 0x7ff, 0x00c, 0x00c, 0x00c}},
    {5, {0x700, 0x7fe, 0x7fe, 0x600, 0x600, 0x600, 0x600, 0x6f8, 0x7fe, 0x7fe, 0x70e, 0x607, 0x007, 0x007, 0x007, 0x007, 0xf0e, 0x70e, 0x7fe, 0x1f0}},
    {9, {0x0f0, 0x3fc, 0x79e, 0x70e, 0xe07, 0xe07, 0xe07, 0xc07, 0x70e, 0x7fe, 0x3fe, 0x1fc, 0x01c, 0x038, 0x030, 0x070, 0x060, 0x0e0, 0x0e0, 0x180}},
    {1, {0x002, 0x0ff, 0x7ff, 0xfff, 0x71f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f}},
    {0, {0x0f0, 0x7fc, 0x79e, 0x70e, 0xe06, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe06, 0xf0e, 0x70e, 0x7fc, 0x1f0}},
    {7, {0xfff, 0xfff, 0xe07, 0xe0e, 0xe0e, 0x00e, 0x00c, 0x01c, 0x038, 0x038, 0x038, 0x070, 0x070, 0x0f0, 0x0e0, 0x0c0, 0x1c0, 0x1c0, 0x1c0, 0x380}},
    {4, {0x038, 0x070, 0x060, 0x060, 0x0e0, 0x1c0, 0x1c0, 0x1c0, 0x39c, 0x39c, 0x31c, 0x71c, 0x61c, 0xe1c, 0xe7f, 0xfff, 0xfff, 0x01c, 0x01c, 0x01c}},
    {6, {0x018, 0x030, 0x070, 0x060, 0x0e0, 0x0e0, 0x1c0, 0x180, 0x3f8, 0x7fc, 0x7fe, 0x70e, 0xe07, 0xe03, 0xe07, 0xe07, 0x70f, 0x3fe, 0x3fc, 0x0f8}},
    {8, {0x070, 0x3fc, 0x79e, 0x70e, 0x706, 0x707, 0x706, 0x70e, 0x3fc, 0x3fc, 0x7fe, 0x78e, 0xf07, 0xe07, 0xe03, 0xe07, 0x70f, 0x70e, 0x3fc, 0x0f0}},
    {0, {0x0f0, 0x3fc, 0x79e, 0x70e, 0x707, 0x707, 0x607, 0x607, 0x607, 0x607, 0xe07, 0xe07, 0xe07, 0x607, 0x707, 0x706, 0x70e, 0x79e, 0x3fc, 0x0f0}},
    {5, {0x018, 0xffe, 0xffe, 0xe00, 0xe00, 0xe00, 0xe00, 0xef8, 0xffe, 0xffe, 0xe0e, 0x807, 0x007, 0x007, 0x007, 0x007, 0xe0e, 0xf1e, 0x7fc, 0x1f0}},
    {7, {0x002, 0xfff, 0xfff, 0xe0f, 0xe0e, 0x00e, 0x00e, 0x01c, 0x038, 0x038, 0x038, 0x070, 0x070, 0x0f0, 0x0e0, 0x0e0, 0x1c0, 0x1c0, 0x1c0, 0x380}},
    {8, {0x0e0, 0x3fc, 0x7bc, 0x71e, 0x606, 0x606, 0x606, 0x71e, 0x3fc, 0x3f8, 0x7fc, 0x79e, 0xe06, 0xe06, 0xe07, 0xe06, 0x60e, 0x79e, 0x3fc, 0x1f0}},
    {2, {0x070, 0x1fe, 0x7ce, 0x70f, 0x707, 0x007, 0x007, 0x00f, 0x00e, 0x00e, 0x03c, 0x038, 0x0f0, 0x1e0, 0x1e0, 0x3c0, 0x780, 0x7f8, 0x7ff, 0xfff}},
    {2, {0x0f0, 0x3fc, 0x7fe, 0x78e, 0x70e, 0x00e, 0x00e, 0x00e, 0x01e, 0x01c, 0x03c, 0x078, 0x0f0, 0x0e0, 0x1e0, 0x380, 0x780, 0x7f7, 0xfff, 0xfff}},
    {2, {0x0c0, 0x3fc, 0x73e, 0x70e, 0x60e, 0x00e, 0x00e, 0x00e, 0x01c, 0x038, 0x038, 0x078, 0x0f0, 0x1e0, 0x1c0, 0x380, 0x700, 0x728, 0xfff, 0xfdf}},
    {5, {0x7fe, 0xfff, 0xfff, 0xe00, 0xe00, 0xe00, 0xe00, 0xff8, 0xffe, 0xffe, 0xf0f, 0x60f, 0x007, 0x007, 0x007, 0x20f, 0xf0e, 0x79e, 0x7fe, 0x1f8}},
    {5, {0xffe, 0xffe, 0xe00, 0xe00, 0xe00, 0xe00, 0xe00, 0xff8, 0xffe, 0xf1e, 0xe0f, 0x007, 0x007, 0x007, 0x007, 0x007, 0xe0e, 0xffe, 0x7fc, 0x1f8}},
};

// The round clock's digits.
constexpr GlyphTemplate kClockGlyphs[] = {
    {0, {0x1f8, 0x3fc, 0x606, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0xe07, 0x606, 0x3fc, 0x1f8}},
    {1, {0x01f, 0x1ff, 0xfff, 0xf9f, 0xc1f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f, 0x01f}},
    {2, {0x1f8, 0x3fc, 0x606, 0xe07, 0xe07, 0x007, 0x007, 0x006, 0x006, 0x00c, 0x038, 0x078, 0x070, 0x0e0, 0x180, 0x380, 0x300, 0x600, 0xfff, 0xfff}},
    {3, {0x1f8, 0x3fc, 0xe06, 0xe07, 0x007, 0x007, 0x006, 0x006, 0x01c, 0x0f8, 0x00e, 0x006, 0x007, 0x007, 0x007, 0x407, 0xe07, 0xe06, 0x3fc, 0x1f8}},
    {4, {0x030, 0x030, 0x060, 0x0e0, 0x0e0, 0x0c0, 0x080, 0x180, 0x100, 0x30c, 0x70c, 0x70c, 0x60c, 0x60c, 0xfff, 0xfff, 0x01c, 0x00c, 0x00c, 0x00c}},
    {9, {0x1f8, 0x3fc, 0xe07, 0xe07, 0xc03, 0xc03, 0xc03, 0xe07, 0xe07, 0x70e, 0x1fc, 0x00c, 0x008, 0x018, 0x038, 0x070, 0x070, 0x0e0, 0x1c0, 0x1c0}},
    {7, {0xfff, 0xfff, 0xe07, 0xe06, 0xe06, 0x006, 0x00c, 0x008, 0x018, 0x018, 0x038, 0x030, 0x070, 0x070, 0x0e0, 0x0c0, 0x1c0, 0x1c0, 0x180, 0x100}},
    {0, {0x060, 0x1fc, 0x3ce, 0x707, 0x603, 0x603, 0x603, 0xe03, 0xe03, 0xe03, 0xe03, 0xe03, 0xe03, 0x603, 0x603, 0x603, 0x607, 0x706, 0x3fc, 0x1fc}},
    {6, {0x038, 0x038, 0x070, 0x0e0, 0x0e0, 0x1c0, 0x180, 0x100, 0x370, 0x3f8, 0xe06, 0xe07, 0xe07, 0xc03, 0xc03, 0xe03, 0xe07, 0xe07, 0x3fc, 0x1f8}},
    {5, {0xfff, 0xfff, 0xc00, 0xc00, 0xc00, 0xc00, 0xc00, 0xcf8, 0xffc, 0xf1e, 0xc07, 0x007, 0x007, 0x003, 0x007, 0x407, 0xc07, 0xe0e, 0x7fc, 0x1f0}},
    {8, {0x1f8, 0x3fc, 0x606, 0xe07, 0xe07, 0xe07, 0xe07, 0x606, 0x39c, 0x1f8, 0x70e, 0xe07, 0xe07, 0xc03, 0xc03, 0xc03, 0xe07, 0xe07, 0x3fc, 0x1f8}},
    {8, {0x1f8, 0x3fc, 0x60c, 0xc06, 0xc06, 0xc06, 0xc06, 0x60c, 0x3bc, 0x3f8, 0x71c, 0xc06, 0xc06, 0xc02, 0xc02, 0xc02, 0xc06, 0xe0e, 0x3fc, 0x1f0}},
    {5, {0x7ff, 0x7ff, 0x600, 0x600, 0x600, 0x600, 0x600, 0x7f8, 0x7fe, 0x70e, 0x607, 0x007, 0x007, 0x007, 0x007, 0x207, 0xe07, 0x607, 0x3fc, 0x1f8}},
    {8, {0x0f0, 0x3fc, 0x70c, 0x606, 0x606, 0x606, 0x606, 0x70c, 0x39c, 0x1f8, 0x71c, 0x606, 0x606, 0x402, 0xc03, 0x402, 0x606, 0x70e, 0x3fc, 0x0f0}},
    {6, {0x030, 0x030, 0x0e0, 0x0c0, 0x0c0, 0x1c0, 0x380, 0x300, 0x330, 0x7f8, 0xe0c, 0xc06, 0xc06, 0xc02, 0xc02, 0xc06, 0xc06, 0x60e, 0x3fc, 0x1f0}},
    {3, {0x0e0, 0x1f8, 0x71e, 0xe06, 0xe07, 0x007, 0x007, 0x006, 0x07c, 0x0f8, 0x0fc, 0x07e, 0x007, 0x007, 0x007, 0xe07, 0xe07, 0xe07, 0x3fc, 0x1f8}},
    {8, {0x0f8, 0x3fc, 0x306, 0x603, 0x603, 0x603, 0x603, 0x306, 0x3dc, 0x1fc, 0x386, 0x203, 0x603, 0x403, 0xc03, 0x403, 0x603, 0x707, 0x3fc, 0x1f8}},
    {6, {0x030, 0x020, 0x0e0, 0x0e0, 0x0e0, 0x0c0, 0x180, 0x180, 0x7d8, 0x7fc, 0x70e, 0x606, 0x406, 0xc06, 0xc07, 0xc07, 0xc0e, 0x70e, 0x3fc, 0x1f8}},
    {3, {0x040, 0x1fc, 0x39e, 0x706, 0x607, 0x003, 0x003, 0x007, 0x05c, 0x07c, 0x07c, 0x03e, 0x007, 0x003, 0x003, 0x603, 0xe03, 0x707, 0x7fc, 0x3f8}},
    {2, {0x0c0, 0x1f8, 0xf9c, 0xe0c, 0xc06, 0x006, 0x006, 0x006, 0x01c, 0x03c, 0x03c, 0x038, 0x0e0, 0x1c0, 0x1c0, 0x380, 0x300, 0xe00, 0xffc, 0xffe}},
    {2, {0x3f8, 0x3fc, 0x60c, 0xc06, 0xc06, 0x006, 0x00e, 0x00c, 0x00c, 0x01c, 0x038, 0x070, 0x0e0, 0x0c0, 0x3cc, 0x782, 0x702, 0x603, 0xffe, 0xffe}},
    {1, {0x01f, 0x07f, 0x1ff, 0x7ef, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f, 0xfef, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f, 0x00f}},
    {7, {0x002, 0x7ff, 0xffe, 0x7f6, 0x606, 0x60c, 0x41c, 0x41c, 0x01c, 0x038, 0x070, 0x070, 0x060, 0x060, 0x0e0, 0x0e0, 0x0c0, 0x1c0, 0x380, 0x300}},
    {5, {0x1ff, 0xfff, 0xfff, 0xe00, 0xe00, 0xe00, 0xe00, 0xe78, 0x7fe, 0xf8f, 0xe07, 0xe07, 0x007, 0x007, 0x007, 0xe07, 0xe07, 0xe07, 0x3fc, 0x1f8}},
    {6, {0x038, 0x038, 0x030, 0x060, 0x060, 0x0c0, 0x1c0, 0x3c0, 0x3b8, 0x3fc, 0x78f, 0x703, 0x603, 0xe03, 0xe03, 0x603, 0x603, 0x707, 0x3fc, 0x1fc}},
};

// A recognized digit and where it stood. x1 is exclusive, as in a finished GlyphBlob, so the gap
// to the next digit is next.x0 - x1. Only the column reader uses y0, to split digits into lines.
struct Digit {
  std::uint32_t x0, x1, y0;
  std::uint8_t digit;
};

// Left to right. The right edge and the digit break ties, so the order doesn't depend on how the
// sort treats equal left edges.
bool by_place(const Digit& a, const Digit& b) {
  return std::tie(a.x0, a.x1, a.digit) < std::tie(b.x0, b.x1, b.digit);
}

// Most significant digit first, so the digits must already be sorted by place: 1, 5, 0 gives 150.
// Callers cap a number at three digits, so the result is at most 999 and the narrowing loses
// nothing.
std::uint16_t decimal(std::span<const Digit> digits) {
  std::uint32_t v = 0;
  for (const auto& d : digits) v = v * 10 + d.digit;
  return static_cast<std::uint16_t>(v);
}

// Set bits of a 12-bit row, from a table: the generic population count is a library call on the
// baseline x86-64 target, and grids are compared on every frame.
std::uint32_t bits12(std::uint32_t v) {
  static const auto table = [] {
    std::array<std::uint8_t, 4096> t{};
    for (std::uint32_t i = 0; i < 4096; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
    return t;
  }();
  // The mask keeps the index inside the table; bits above the twelfth would simply not count
  // towards a distance.
  return table[v & 0xfff];
}

std::uint8_t clamp_threshold(std::uint8_t t, std::uint8_t lo, std::uint8_t hi) {
  return std::clamp(t, lo, hi);
}

}  // namespace

// A digit can have several templates, one for each way it gets drawn or sampled; the order matters
// only for ties in match_glyph.
std::span<const GlyphTemplate> counter_glyphs() { return kCounterGlyphs; }
std::span<const GlyphTemplate> clock_glyphs() { return kClockGlyphs; }

// Copies b.h rows, starting at row b.row and column 0 of a stack that is kStackWidth bytes wide,
// into out with no padding: pixel (x, y) lands at y * b.w + x. out must hold b.w * b.h bytes, and
// the stack must reach row b.row + b.h; neither is checked here.
void cut_window(std::span<const std::uint8_t> stack, WindowBand b, std::span<std::uint8_t> out) {
  for (std::uint32_t r = 0; r < b.h; ++r)
    std::memcpy(out.data() + std::size_t{r} * b.w, stack.data() + std::size_t{b.row + r} * kStackWidth, b.w);
}

// Flood fill over the eight neighbours of each pixel at or above the threshold, so strokes that
// touch only at a corner stay one blob. Blobs come out in the order a row-by-row scan first meets
// them, not left to right, which is why the readers sort. labels holds 0 for background and the
// blob's label elsewhere.
Blobs find_glyph_blobs(std::span<const std::uint8_t> window, std::uint32_t w, std::uint32_t h,
                       std::uint8_t threshold) {
  Blobs out;
  out.labels.assign(std::size_t{w} * h, 0);
  std::uint16_t* labels = out.labels.data();
  const std::uint8_t* px = window.data();
  // Pixels to visit, as (y << 16) | x: the windows are far smaller than 65536 on either side.
  std::vector<std::uint32_t> stack;
  std::uint16_t next = 1;
  for (std::uint32_t y0 = 0; y0 < h; ++y0)
    for (std::uint32_t x0 = 0; x0 < w; ++x0) {
      std::size_t i = std::size_t{y0} * w + x0;
      if (px[i] < threshold || labels[i] != 0) continue;
      GlyphBlob b;
      b.label = next;
      b.x0 = b.x1 = x0;
      b.y0 = b.y1 = y0;
      // A pixel is labelled when it is pushed, not when it is popped, so it enters the stack once
      // and is counted once, however many neighbours reach it.
      labels[i] = next;
      stack.push_back((y0 << 16) | x0);
      while (!stack.empty()) {
        std::uint32_t p = stack.back();
        stack.pop_back();
        std::uint32_t x = p & 0xffff, y = p >> 16;
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
        ++b.count;
        // The neighbourhood is clipped to the window before the loop: the coordinates are
        // unsigned, so y - 1 at row 0 would wrap. h - 1 and w - 1 can't wrap, as an empty window
        // never gets here.
        std::uint32_t ya = y > 0 ? y - 1 : 0, yb = std::min(y + 1, h - 1);
        std::uint32_t xa = x > 0 ? x - 1 : 0, xb = std::min(x + 1, w - 1);
        for (std::uint32_t yy = ya; yy <= yb; ++yy) {
          std::size_t row = std::size_t{yy} * w;
          for (std::uint32_t xx = xa; xx <= xb; ++xx)
            if (px[row + xx] >= threshold && labels[row + xx] == 0) {
              labels[row + xx] = next;
              stack.push_back((yy << 16) | xx);
            }
        }
      }
      // The fill tracked the last column and row it touched; from here x1 and y1 are exclusive, so
      // width is x1 - x0. A single pixel at column 5 ends with x0 5 and x1 6.
      ++b.x1;
      ++b.y1;
      out.blobs.push_back(b);
      // Labels are 16-bit: the 65,534th blob is the last.
      if (next == 65534) return out;
      ++next;
    }
  return out;
}

// Stretches the blob's box to 12 by 20 by reading the pixel at the centre of each cell, so digits
// of different sizes compare with the same templates. It tests the label, not the brightness, so
// part of another blob that reaches into the box doesn't show up. labels and w must be those of
// the find_glyph_blobs call that produced the blob.
GlyphGrid glyph_bits(const GlyphBlob& blob, std::span<const std::uint16_t> labels, std::uint32_t w) {
  GlyphGrid g{};
  std::uint32_t bw = blob.x1 - blob.x0, bh = blob.y1 - blob.y0;
  for (std::uint32_t r = 0; r < 20; ++r) {
    std::uint32_t y = blob.y0 + (2 * r + 1) * bh / 40;
    std::uint16_t word = 0;
    for (std::uint32_t c = 0; c < 12; ++c) {
      std::uint32_t x = blob.x0 + (2 * c + 1) * bw / 24;
      // The leftmost column goes to bit 11, so a row written in hex reads left to right like the
      // picture.
      if (labels[std::size_t{y} * w + x] == blob.label) word |= static_cast<std::uint16_t>(1u << (11 - c));
    }
    g[r] = word;
  }
  return g;
}

// The distance is the number of cells that differ, out of 240. The comparison is strict, so the
// earlier template wins a tie. With no templates the distance stays at its maximum, which fails
// every cut-off the readers apply.
GlyphMatch match_glyph(const GlyphGrid& g, std::span<const GlyphTemplate> templates) {
  GlyphMatch best{0, ~0u};
  for (const auto& t : templates) {
    std::uint32_t d = 0;
    for (std::size_t r = 0; r < 20; ++r) d += bits12(g[r] ^ t.rows[r]);
    if (d < best.distance) best = {t.digit, d};
  }
  return best;
}

// Otsu's method: picks the split that maximizes the variance between the dark and the bright
// class. An empty or single-valued window has no split and gives 1.
std::uint8_t otsu_threshold(std::span<const std::uint8_t> window) {
  std::array<std::uint32_t, 256> counts{};
  for (auto p : window) ++counts[p];
  std::array<double, 256> hist;
  for (int i = 0; i < 256; ++i) hist[static_cast<std::size_t>(i)] = counts[static_cast<std::size_t>(i)];
  double n = static_cast<double>(window.size()), total = 0;
  for (int i = 0; i < 256; ++i) total += i * hist[static_cast<std::size_t>(i)];
  double wb = 0, sumb = 0, best = -1;
  int best_t = 0;
  bool found = false;
  for (int t = 0; t < 256; ++t) {
    wb += hist[t];
    sumb += t * hist[t];
    // One class is still empty, so the division below would be by zero. The comparison with n is
    // exact because both are whole counts held in doubles.
    if (wb == 0 || wb == n) continue;
    // d is the dark class's pixel count times the distance between the overall mean and its own
    // mean; d squared over the product of the two class sizes is then the between-class variance.
    double d = total * wb / n - sumb;
    double v = d * d / ((n - wb) * wb);
    // Strict, so the lowest of equal splits wins. Half the pixels at 10 and half at 200 score the
    // same for t from 10 to 199; t = 10 is kept and 11 is returned.
    if (v > best) {
      best = v;
      best_t = t;
      found = true;
    }
  }
  if (!found) return 1;
  // Level best_t belongs to the dark class while the blob finder takes pixels at or above its
  // threshold, hence the one added.
  return static_cast<std::uint8_t>(std::min(best_t + 1, 255));
}

// Reads one number of one to three digits from a window w wide and 50 rows high. Blobs that aren't
// accepted as digits are kept, because a large one beside the number may be a digit that failed to
// match, and dropping it would turn 150 into 50.
std::optional<CounterReading> read_counter_at(std::span<const std::uint8_t> window, std::uint32_t w,
                                              std::uint8_t threshold) {
  constexpr std::uint32_t h = 50;
  Blobs found = find_glyph_blobs(window, w, h, threshold);
  std::vector<Digit> digits;
  std::vector<const GlyphBlob*> others;
  for (const auto& b : found.blobs) {
    std::uint32_t bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    if (bw >= 6 && bw <= 24 && bh >= 28 && bh <= 36 && b.y0 >= 3) {
      GlyphMatch m = match_glyph(glyph_bits(b, found.labels, w), kCounterGlyphs);
      // At most 28 of the 240 cells may differ. A digit-sized blob that misses this falls through
      // to the others and can still veto the reading.
      if (m.distance <= 28) {
        digits.push_back({b.x0, b.x1, b.y0, m.digit});
        continue;
      }
    }
    others.push_back(&b);
  }
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  std::sort(digits.begin(), digits.end(), by_place);
  // A gap of more than 16 columns means the digits don't belong to one number.
  for (std::size_t i = 1; i < digits.size(); ++i)
    if (digits[i].x0 > digits[i - 1].x1 + 16) return std::nullopt;
  std::uint32_t left = digits.front().x0, right = digits.back().x1;
  for (const GlyphBlob* o : others) {
    std::uint32_t oh = o->y1 - o->y0;
    // Vetoes by the remaining blobs. Within the number's columns, at whatever height, more than 7
    // pixels is too much; smaller specks pass. On the left, 60 pixels or more ending less than 24
    // columns away could be a missed leading digit. On the right, within 20 columns, the blob must
    // also be at least 26 rows tall, so low marks beside the number don't count.
    if (o->x1 > left && o->x0 < right && o->count > 7) return std::nullopt;
    // Written as a sum, since left - 24 would wrap for a number near the window's edge.
    if (o->x0 < left && o->x1 + 24 > left && o->count > 59) return std::nullopt;
    if (o->x0 >= right && o->x0 < right + 20 && o->count >= 60 && oh >= 26) return std::nullopt;
  }
  // A lone 0 is a value; a leading 0 in a longer number is taken as a misread.
  if (digits.size() > 1 && digits.front().digit == 0) return std::nullopt;
  return CounterReading{decimal(digits), left, right};
}

// Reads once at a fixed, high threshold and once at one fitted to the window. The clamp to 227
// keeps the second below the first, so they are two different views. Two readings must agree, 25
// against 26 gives nothing, while a single one is taken as it is. The window needs at least w * 50
// pixels.
std::optional<CounterReading> read_counter(std::span<const std::uint8_t> window, std::uint32_t w) {
  auto a = read_counter_at(window, w, 228);
  auto b = read_counter_at(window, w, clamp_threshold(otsu_threshold(window.first(std::size_t{w} * 50)), 140, 227));
  if (a && b) return a->value == b->value ? a : std::nullopt;
  return a ? a : b;
}

// Reads a clock of one minute digit, a colon and two second digits from an 88 by 34 window, and
// returns seconds: 1:39 gives 60 + 30 + 9 = 99.
std::optional<std::uint16_t> read_round_clock(std::span<const std::uint8_t> window, std::uint8_t threshold) {
  constexpr std::uint32_t w = 88, h = 34;
  Blobs found = find_glyph_blobs(window, w, h, threshold);
  std::vector<Digit> digits;
  std::vector<const GlyphBlob*> others;
  for (const auto& b : found.blobs) {
    std::uint32_t bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    if (bw >= 4 && bw <= 16 && bh >= 21 && bh <= 29) {
      GlyphMatch m = match_glyph(glyph_bits(b, found.labels, w), kClockGlyphs);
      if (m.distance <= 28) {
        digits.push_back({b.x0, b.x1, b.y0, m.digit});
        continue;
      }
    }
    others.push_back(&b);
  }
  if (digits.size() != 3) return std::nullopt;
  std::sort(digits.begin(), digits.end(), by_place);
  const Digit &d0 = digits[0], &d1 = digits[1], &d2 = digits[2];
  // Wholly between the minute digit and the first second digit, which is where the colon has to
  // be.
  auto in_gap = [&](const GlyphBlob* o) { return o->x0 >= d0.x1 && o->x1 <= d1.x0; };
  // One dot of 3 to 30 pixels is enough, so a colon with one dot lost in the background still
  // reads.
  bool colon = std::any_of(others.begin(), others.end(),
                           [&](const GlyphBlob* o) { return in_gap(o) && o->count >= 3 && o->count <= 30; });
  if (!colon) return std::nullopt;
  for (const GlyphBlob* o : others) {
    // Colon dots and specks in the gap are excused here; without this a dot of more than 7 pixels
    // would trip the overlap test below.
    if (in_gap(o) && o->count < 31) continue;
    if (o->x1 > d0.x0 && o->x0 < d2.x1 && o->count > 7) return std::nullopt;
  }
  // Seconds don't go past 59, so a tens digit of 6 or more is a misread.
  if (d1.digit > 5) return std::nullopt;
  return static_cast<std::uint16_t>(d0.digit * 60 + d1.digit * 10 + d2.digit);
}

// The same two-view scheme as read_counter, with 215 as the fixed threshold and the fitted one
// held to 140 to 214: disagreement gives nothing, a single reading stands.
std::optional<std::uint16_t> read_clock(std::span<const std::uint8_t> window) {
  auto a = read_round_clock(window, 215);
  auto b = read_round_clock(window, clamp_threshold(otsu_threshold(window.first(88 * 34)), 140, 214));
  if (a) return b && *b != *a ? std::nullopt : a;
  return b;
}

// Reads a column of numbers, top to bottom, from a window w wide and 600 rows high. Blobs of other
// sizes are ignored, but one doubtful digit or badly formed line rejects the whole column, since a
// skipped line would shift the numbers after it. A column without digit-sized blobs is a
// successful, empty list.
std::optional<std::vector<std::uint16_t>> read_column_numbers(std::span<const std::uint8_t> window,
                                                              std::uint32_t w, std::uint8_t threshold) {
  constexpr std::uint32_t h = 600;
  Blobs found = find_glyph_blobs(window, w, h, threshold);
  std::vector<Digit> digits;
  for (const auto& b : found.blobs) {
    std::uint32_t bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    if (bw < 4 || bw > 17 || bh < 19 || bh > 26) continue;
    GlyphMatch m = match_glyph(glyph_bits(b, found.labels, w), kCounterGlyphs);
    // Looser than the counter's 28, but here a miss ends the reading.
    if (m.distance > 34) return std::nullopt;
    digits.push_back({b.x0, b.x1, b.y0, m.digit});
  }
  std::sort(digits.begin(), digits.end(), [](const Digit& a, const Digit& b) {
    return std::tie(a.y0, a.x0, a.x1, a.digit) < std::tie(b.y0, b.x0, b.x1, b.digit);
  });
  std::vector<std::uint16_t> numbers;
  std::size_t i = 0;
  // A line takes the digits whose tops are within 6 rows of its topmost digit, not of the previous
  // one, so a slow drift can't chain lines together: tops 100, 103 and 106 form a line, and 107
  // starts the next. This relies on the sort by y0 above.
  while (i < digits.size()) {
    std::size_t j = i + 1;
    while (j < digits.size() && digits[j].y0 <= digits[i].y0 + 6) ++j;
    std::vector<Digit> line(digits.begin() + static_cast<std::ptrdiff_t>(i),
                            digits.begin() + static_cast<std::ptrdiff_t>(j));
    std::sort(line.begin(), line.end(), by_place);
    if (line.size() >= 2 && (line.size() > 3 || line.front().digit == 0)) return std::nullopt;
    // Also rejects two separate numbers on the same line, which would otherwise be joined into
    // one.
    for (std::size_t k = 1; k < line.size(); ++k)
      if (line[k].x0 > line[k - 1].x1 + 8) return std::nullopt;
    numbers.push_back(decimal(line));
    i = j;
  }
  return numbers;
}

// Reads at 200 and at 228. Lists of equal length must match number for number; otherwise the
// longer one wins, on the view that a threshold loses lines more readily than it invents them. An
// empty list counts as a reading, so it loses to a list with entries but is returned when the
// other attempt fails.
std::optional<std::vector<std::uint16_t>> read_report_column(std::span<const std::uint8_t> window,
                                                             std::uint32_t w) {
  auto a = read_column_numbers(window, w, 200);
  auto b = read_column_numbers(window, w, 228);
  if (a && b) {
    if (a->size() == b->size()) return *a == *b ? a : std::nullopt;
    return a->size() > b->size() ? a : b;
  }
  return a ? a : b;
}

// Shifts the sample to mean zero and scales it to length one. The dot product of two such samples
// is their correlation, between -1 and 1, which brightness and contrast don't affect.
void normalize_template(ReadoutSample& s) {
  double mean = 0;
  for (float v : s) mean += v;
  mean /= static_cast<double>(s.size());
  double sq = 0;
  for (float& v : s) {
    v = static_cast<float>(v - mean);
    sq += static_cast<double>(v) * v;
  }
  // The floor keeps a flat sample from dividing by zero; it becomes all zeros and scores 0 against
  // everything.
  double len = std::max(std::sqrt(sq), 0.000001);
  for (float& v : s) v = static_cast<float>(v / len);
}

namespace {

// A blob's bounds without its label, with x1 and y1 exclusive.
struct Box {
  std::uint32_t x0, x1, y0, y1;
  std::uint32_t w() const { return x1 - x0; }
  std::uint32_t h() const { return y1 - y0; }
};

// Reads a digit, a point and two digits to the left of a small raised mark, from a 180 by 16
// window. The point is checked but not kept, so the result is in hundredths: 1.25 gives 125.
std::optional<std::uint16_t> read_readout_at(std::span<const std::uint8_t> window, const HudTables& tables,
                                             std::uint8_t threshold) {
  constexpr std::uint32_t w = 180, h = 16;
  Blobs found = find_glyph_blobs(window, w, h, threshold);
  std::vector<Box> boxes;
  boxes.reserve(found.blobs.size());
  for (const auto& b : found.blobs) boxes.push_back({b.x0, b.x1, b.y0, b.y1});
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
  // Each match replaces the one before, so of several small blobs near the top the rightmost
  // becomes the anchor. mark points into boxes, which must not change from here on.
  const Box* mark = nullptr;
  for (const auto& b : boxes)
    if (b.w() >= 3 && b.w() <= 6 && b.h() >= 3 && b.h() <= 6 && b.y0 < 6 && b.y1 < 10) mark = &b;
  if (!mark) return std::nullopt;
  // Ends no more than one column past the mark's left edge and starts at most 34 columns before
  // it. This leaves out the mark itself, which is at least 3 wide.
  auto near_mark = [&](const Box& b) { return b.x1 <= mark->x0 + 1 && b.x0 + 34 >= mark->x0; };
  std::vector<Box> cands;
  for (const auto& b : boxes)
    if (near_mark(b) && b.h() >= 8 && b.h() <= 10 && b.w() >= 2 && b.w() <= 7) cands.push_back(b);
  if (cands.size() < 3) return std::nullopt;
  // The boxes are sorted by left edge, so the last three candidates are the ones nearest the mark;
  // digit-sized blobs further left are passed over.
  const Box &c1 = cands[cands.size() - 3], &c2 = cands[cands.size() - 2], &c3 = cands[cands.size() - 1];
  // The point must sit low, from row 8 down, and between the first and second digit. It is what
  // fixes the scale of the result.
  bool point = std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
    return near_mark(b) && b.h() <= 3 && b.w() <= 3 && b.y0 >= 8 && c1.x1 <= b.x0 && b.x0 <= c2.x0;
  });
  if (!point) return std::nullopt;
  if (c3.x0 > c2.x1 + 4 || mark->x0 > c3.x1 + 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const Box* d : {&c1, &c2, &c3}) {
    ReadoutSample s{};
    for (int r = 0; r < 11; ++r)
      for (int c = 0; c < 8; ++c) {
        // The 8 by 11 patch starts one pixel above and left of the digit. The coordinates are
        // signed because that can be -1 at the window's edge; pixels outside count as 0.
        int x = static_cast<int>(d->x0) - 1 + c, y = static_cast<int>(d->y0) - 1 + r;
        bool inside = x >= 0 && y >= 0 && x < static_cast<int>(w) && y < static_cast<int>(h);
        s[static_cast<std::size_t>(r * 8 + c)] = inside ? window[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] : 0.0f;
      }
    normalize_template(s);
    std::array<double, 10> score;
    score.fill(-1.0);
    for (const auto& t : tables.readout) {
      if (!t.samples || t.digit > 9) continue;
      double dot = 0;
      for (std::size_t k = 0; k < 88; ++k) dot += static_cast<double>(s[k]) * (*t.samples)[k];
      // A digit scores as its best template does. One without templates stays at -1 and can't pass
      // the test below.
      score[t.digit] = std::max(score[t.digit], dot);
    }
    int best = 0;
    for (int k = 1; k < 10; ++k)
      if (score[static_cast<std::size_t>(k)] >= score[static_cast<std::size_t>(best)]) best = k;
    double runner = -1.0;
    for (int k = 0; k < 10; ++k)
      if (k != best) runner = std::max(runner, score[static_cast<std::size_t>(k)]);
    double top = score[static_cast<std::size_t>(best)];
    // The best digit must fit well and also stand clear of the second: 0.91 against 0.86 passes,
    // 0.91 against 0.88 doesn't. One doubtful digit drops the whole readout.
    if (top < 0.85 || top - runner < 0.04) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(best);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Tries rising thresholds and returns the first full reading, without comparing them as the other
// readers do. A higher threshold can part strokes that run together at a lower one. The window
// needs 180 * 16 pixels.
std::optional<std::uint16_t> read_error_readout(std::span<const std::uint8_t> window, const HudTables& tables) {
  for (std::uint8_t t : {140, 170, 200})
    if (auto v = read_readout_at(window, tables, t)) return v;
  return std::nullopt;
}

}  // namespace brenx::aim
