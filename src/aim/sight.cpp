#include "aim/sight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "aim/sight_cells.hpp"
#include "aim/window_decode.hpp"

namespace brenx::aim {

namespace {

constexpr int W = static_cast<int>(kSightWidth);
constexpr int H = static_cast<int>(kSightHeight);
constexpr int kCell = kSightCell;
constexpr int kCellsX = kSightCellsX;
constexpr int kCellsY = kSightCellsY;

struct ColourRule {
  int hue_lo, hue_hi;  // pixel hues, inclusive; lo > hi wraps through 0
  double mean_lo, mean_hi;
  int min_s, min_v;
};
constexpr std::array<ColourRule, 3> kRules = {{
    {50, 70, 55.5, 65.0, 40, 150},
    {270, 310, 275.0, 305.0, 45, 150},
    {350, 8, -10.0, 8.0, 55, 170},
}};

constexpr bool hue_in(int hue, int lo, int hi) {
  lo = (lo % 360 + 360) % 360;
  hi = (hi % 360 + 360) % 360;
  return lo <= hi ? hue >= lo && hue <= hi : hue >= lo || hue <= hi;
}

// Quotients by 1..255 as a multiply and a shift: with n = q d + r, n x (2^24 / d + e) / 2^24
// stays below q + 1 for every n up to 25,500 (100 x 255), so the floor is exact.
constexpr std::array<std::uint32_t, 256> kReciprocal = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t d = 1; d < 256; ++d) t[d] = (1u << 24) / d + 1;
  return t;
}();
inline int quotient(int n, int d) {
  return static_cast<int>((static_cast<std::uint64_t>(n) * kReciprocal[static_cast<std::size_t>(d)]) >> 24);
}

bool is_orange(const PixelHsv& p) { return p.v > 169 && p.s > 49 && p.h >= 12 && p.h <= 46; }

// Without branches: in noisy pictures which channel is largest changes from pixel to pixel.
inline PixelHsv hsv_of(int r, int g, int b) {
  const int mx = std::max(r, std::max(g, b)), d = mx - std::min(r, std::min(g, b));
  // The sector of the largest channel, red first, then green.
  const bool red = mx == r, green = !red && mx == g;
  const int base = red ? 0 : green ? 120 : 240;
  const int diff = red ? g - b : green ? b - r : r - g;
  // The sector's share truncated toward zero, as integer division does (0 when d is 0: the
  // table's entry for 0 is 0).
  const int part = quotient(60 * std::abs(diff), d);
  int h = base + (diff < 0 ? -part : part);
  h += h < 0 ? 360 : 0;
  return {h, quotient(d * 100, mx), mx};
}

// The outline colour (index into kRules) that each hue belongs to, 3 for none; the ranges are
// disjoint, so a pixel is a candidate of one colour at most.
constexpr std::array<std::uint8_t, 360> kHueColour = [] {
  std::array<std::uint8_t, 360> t{};
  for (int h = 0; h < 360; ++h) {
    t[static_cast<std::size_t>(h)] = 3;
    for (std::size_t k = 0; k < 3; ++k)
      if (hue_in(h, kRules[k].hue_lo, kRules[k].hue_hi))
        t[static_cast<std::size_t>(h)] = static_cast<std::uint8_t>(k);
  }
  return t;
}();

// For the row scans: the colours (bit k for kRules[k]) whose hue range widened by 10 degrees
// on each side holds each hue.
constexpr std::array<std::uint8_t, 360> kLooseHueColours = [] {
  std::array<std::uint8_t, 360> t{};
  for (int h = 0; h < 360; ++h)
    for (std::size_t k = 0; k < 3; ++k)
      if (hue_in(h, kRules[k].hue_lo - 10, kRules[k].hue_hi + 10))
        t[static_cast<std::size_t>(h)] = static_cast<std::uint8_t>(t[static_cast<std::size_t>(h)] | 1u << k);
  return t;
}();

long round_half(double v) { return std::lround(v); }

constexpr int kRowWords = (W + 63) / 64;
using RowMask = std::array<std::uint64_t, kRowWords>;

// Calls f(i) for each pixel i (0 to 15) of the 16 whose bytes start at p that has a value of
// at least min_v and a spread (maximum - minimum channel) of at least min_d. Most pixels fail
// both the tests of the outline colours and of orange by these two alone, so they are told apart
// 16 at a time with vector arithmetic: the maximum and minimum of bytes j, j + 1 and j + 2 are
// those of the pixel whose bytes start at j. Reads 50 bytes from p.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
template <class F>
void for_each_bright(const std::uint8_t* p, std::uint8_t min_v, std::uint8_t min_d, F&& f) {
  // The bytes of each of the six words that start a pixel (offset 0 mod 3 in the 48).
  static constexpr std::array<std::uint64_t, 6> kStarts = [] {
    std::array<std::uint64_t, 6> t{};
    for (std::size_t i = 0; i < 48; i += 3) t[i / 8] |= std::uint64_t{0xff} << (i % 8 * 8);
    return t;
  }();
  std::array<std::uint64_t, 6> flags;
  for (std::size_t v = 0; v < 3; ++v) {
    Bytes16 a, b, c;
    std::memcpy(&a, p + v * 16, 16);
    std::memcpy(&b, p + v * 16 + 1, 16);
    std::memcpy(&c, p + v * 16 + 2, 16);
    Bytes16 mx = a > b ? a : b;
    mx = mx > c ? mx : c;
    Bytes16 mn = a < b ? a : b;
    mn = mn < c ? mn : c;
    const Bytes16 ok = reinterpret_cast<Bytes16>((mx >= min_v) & (mx - mn >= min_d));
    std::memcpy(&flags[v * 2], &ok, 16);
  }
  for (std::size_t word = 0; word < flags.size(); ++word)
    for (auto bits = flags[word] & kStarts[word]; bits;) {
      const int byte = std::countr_zero(bits) / 8;
      bits &= ~(std::uint64_t{0xff} << (byte * 8));
      f(static_cast<int>(word * 8 + static_cast<std::size_t>(byte)) / 3);
    }
}

// A row's bytes with room for the reads past its end that for_each_bright makes.
using PaddedRow = std::array<std::uint8_t, static_cast<std::size_t>(W) * 3 + 16>;
// Row y of the frame; the last row is copied into `pad`, since reads past it leave the frame.
const std::uint8_t* row_bytes(std::span<const std::uint8_t> rgb, int y, PaddedRow& pad) {
  const auto* row = rgb.data() + static_cast<std::size_t>(y) * W * 3;
  if (y < H - 1) return row;
  std::memcpy(pad.data(), row, static_cast<std::size_t>(W) * 3);
  return pad.data();
}

// The frame, and the loose outline pixels of its rows per colour (saturation 30 and value 110
// at least, the colour's hue widened by 10 degrees, not orange), worked out once for each stretch
// of 64 columns that a head search looks at: the searches of a frame look at the same rows again
// and again.
struct Frame {
  std::span<const std::uint8_t> rgb;
  std::array<std::uint16_t, H> known{};  // bit i: columns 64 i .. 64 i + 63 are worked out
  std::array<std::array<RowMask, 3>, H> loose;
  PaddedRow last_row;

  void reset(std::span<const std::uint8_t> pixels) {
    rgb = pixels;
    known.fill(0);
  }
  // Row y's masks, worked out at least for the words `from` to `to`.
  const std::array<RowMask, 3>& row(int y, int from, int to) {
    auto& done = known[static_cast<std::size_t>(y)];
    auto& masks = loose[static_cast<std::size_t>(y)];
    for (int word = from; word <= to; ++word) {
      if (done & (1u << word)) continue;
      done = static_cast<std::uint16_t>(done | 1u << word);
      std::array<std::uint64_t, 3> bits{};
      const auto* row = row_bytes(rgb, y, last_row);
      // Saturation 30 at least at value 110 at least needs a spread of 33 at least.
      for (int x0 = word * 64; x0 < word * 64 + 64; x0 += 16)
        for_each_bright(row + x0 * 3, 110, 33, [&](int i) {
          const int x = x0 + i;
          const auto* q = row + x * 3;
          const auto p = hsv_of(q[0], q[1], q[2]);
          if (p.s < 30 || is_orange(p)) return;
          const unsigned k = kLooseHueColours[static_cast<std::size_t>(p.h)];
          const std::uint64_t bit = std::uint64_t{1} << (x % 64);
          bits[0] |= (k & 1u) ? bit : 0;
          bits[1] |= (k & 2u) ? bit : 0;
          bits[2] |= (k & 4u) ? bit : 0;
        });
      for (std::size_t c = 0; c < 3; ++c) masks[c][static_cast<std::size_t>(word)] = bits[c];
    }
    return masks;
  }
};

// Row scan: the loose outline pixels of row y over [a, b).
struct RowSpan {
  bool found = false;
  int first = 0, end = 0;
};
RowSpan scan_row(Frame& f, std::size_t colour, int y, int a, int b) {
  RowSpan out;
  a = std::max(a, 0), b = std::min(b, W);
  if (y < 0 || y >= H || a >= b) return out;
  const int last = (b - 1) / 64;
  const auto& m = f.row(y, a / 64, last)[colour];
  auto bits_of = [&](int word) {
    std::uint64_t bits = m[static_cast<std::size_t>(word)];
    if (word == a / 64) bits &= ~std::uint64_t{0} << (a % 64);
    if (word == (b - 1) / 64 && (b % 64) != 0) bits &= (std::uint64_t{1} << (b % 64)) - 1;
    return bits;
  };
  int word = a / 64;
  for (; word <= last; ++word)
    if (const auto bits = bits_of(word)) {
      out.found = true;
      out.first = word * 64 + std::countr_zero(bits);
      break;
    }
  if (!out.found) return out;
  for (int w = last; w >= word; --w)
    if (const auto bits = bits_of(w)) {
      out.end = w * 64 + 64 - std::countl_zero(bits);
      break;
    }
  return out;
}

struct HeadResult {
  bool head = false;
  int hx = 0, hy = 0;
  bool top_known = false;
  int top_y = 0;
};

HeadResult head_search(Frame& f, std::size_t rule, int x0, int x1, int y0, int y1) {
  HeadResult out;
  const int w = x1 - x0, h = y1 - y0;
  const int m = std::max(w, 6);
  const int a = std::max(x0 - m, 0), b = std::min(x1 + m, W);
  if (y0 <= 1) return out;
  int top = y0, gap = 0;
  const int up_limit = std::max(y0 - static_cast<int>(round_half(1.5 * h)), 0);
  for (int r = y0 - 1; r >= up_limit && top - r <= 6; --r)
    if (scan_row(f, rule, r, a, b).found) {
      gap = std::max(gap, top - r - 1);
      top = r;
    }
  int bottom = y1 - 1;
  const int down_limit = std::min(y1 + static_cast<int>(round_half(1.5 * h)) - 1, H - 1);
  for (int r = y1; r <= down_limit && r - bottom <= 6; ++r)
    if (scan_row(f, rule, r, a, b).found) bottom = r;
  if (top <= 1) return out;
  const int o = bottom <= top ? 1 : bottom - top + 1;
  const double share = static_cast<double>(y0 - top) / o;
  if (share > 0.35 && (gap >= 4 || share > 0.6)) return out;
  if (o < 24) return out;

  auto span_of = [&](int from, int to, int ca, int cb) {
    RowSpan all;
    for (int r = from; r <= to; ++r) {
      const auto s = scan_row(f, rule, r, ca, cb);
      if (!s.found) continue;
      if (!all.found) {
        all = s;
      } else {
        all.first = std::min(all.first, s.first);
        all.end = std::max(all.end, s.end);
      }
    }
    return all;
  };
  const auto top_part = span_of(top, top + std::max(static_cast<int>(round_half(0.1 * o)), 3) - 1, a, b);
  const auto shoulder = span_of(top + static_cast<int>(round_half(0.15 * o)),
                                top + static_cast<int>(round_half(0.4 * o)), a, b);
  if (!top_part.found || !shoulder.found) return out;
  const int tw = top_part.end - top_part.first, sw = shoulder.end - shoulder.first;
  const int above_from = top - std::max(static_cast<int>(round_half(0.5 * o)), 8), above_to = top - 3;
  const int c = (x0 + x1) / 2, wide = std::max(o / 2, w);
  const bool clear = !span_of(above_from, above_to, std::max(c - wide, 0), std::min(c + wide, W)).found;
  const bool shaped = clear && sw >= 6 && tw >= 4 && tw >= 0.35 * sw;
  if (tw > 0.65 * sw || 1.4 * std::max(sw, w) > o) {
    out.top_known = shaped;
    out.top_y = top;
    return out;
  }
  if (share > 0.35 && (tw < 4 || tw < 0.25 * sw)) return out;
  const int ct = (top_part.first + top_part.end) / 2;
  if (ct < x0 - w / 2 || ct > x1 + w / 2) {
    out.top_known = shaped;
    out.top_y = top;
    return out;
  }
  const int narrow = std::max(o / 2, sw);
  if (span_of(above_from, above_to, std::max(ct - narrow, 0), std::min(ct + narrow, W)).found)
    return out;
  out.head = true;
  out.hx = ct;
  out.hy = top + static_cast<int>(round_half(0.08 * o));
  out.top_known = true;
  out.top_y = top;
  return out;
}

struct Cell {
  int count = 0;
  long hue_sum = 0;
  int max_s = 0, max_v = 0;
  int x0 = W, x1 = 0, y0 = H, y1 = 0;
};

// A candidate pixel waiting for the orange marks of the rows below it.
struct Hit {
  std::uint16_t x;
  std::uint8_t colour, s, v;
  std::int16_t hue;  // as summed: red hues above 180 as hue - 360
};

// Per-thread buffers, so that a frame allocates nothing once the first one is read. They live
// on the heap: only the reading's threads need them, and every thread of the program would
// carry thread-local arrays.
struct Scratch {
  std::array<std::uint64_t, static_cast<std::size_t>(kRowWords) * H> orange{};
  std::array<bool, H> orange_row{};
  std::array<std::vector<Hit>, 4> hits;  // rows y - 3 .. y, by y % 4
  PaddedRow last_row{};
  Frame frame;  // for the head searches
  std::vector<char> seen;
  std::vector<int> stack;
  OutlineCells cells;
};

Scratch& scratch() {
  thread_local const auto s = std::make_unique<Scratch>();
  return *s;
}

// Whether an orange mark lies in columns [x - 3, x + 3] of the row mask.
bool orange_around(const RowMask& mask, int x) {
  const int lo = std::max(x - 3, 0), hi = std::min(x + 3, W - 1);
  const int word = lo / 64, bit = lo % 64;
  std::uint64_t bits = mask[static_cast<std::size_t>(word)] >> bit;
  if (bit + (hi - lo) >= 64) bits |= mask[static_cast<std::size_t>(word) + 1] << (64 - bit);
  return (bits & ((std::uint64_t{1} << (hi - lo + 1)) - 1)) != 0;
}

// Adds row y's hits to the cells, dropping those with an orange mark within 3 pixels.
void settle_row(Scratch& sc, OutlineCells& cells, int y) {
  auto& hits = sc.hits[static_cast<std::size_t>(y % 4)];
  if (hits.empty()) return;
  const int from = std::max(y - 3, 0), to = std::min(y + 3, H - 1);
  bool near = false;
  RowMask mask{};
  for (int r = from; r <= to; ++r) {
    if (!sc.orange_row[static_cast<std::size_t>(r)]) continue;
    near = true;
    for (int i = 0; i < kRowWords; ++i)
      mask[static_cast<std::size_t>(i)] |= sc.orange[static_cast<std::size_t>(r * kRowWords + i)];
  }
  const std::size_t cell_row = static_cast<std::size_t>(y / kCell) * kCellsX;
  const auto row_bit = static_cast<std::uint8_t>(1u << (y % kCell));
  for (const auto& hit : hits) {
    if (near && orange_around(mask, hit.x)) continue;
    auto& cell = cells[hit.colour][cell_row + hit.x / kCell];
    ++cell.count;
    cell.hue_sum = static_cast<std::int16_t>(cell.hue_sum + hit.hue);
    cell.max_s = std::max(cell.max_s, hit.s);
    cell.max_v = std::max(cell.max_v, hit.v);
    cell.cols = static_cast<std::uint8_t>(cell.cols | 1u << (hit.x % kCell));
    cell.rows |= row_bit;
  }
  hits.clear();
}

}  // namespace

PixelHsv pixel_hsv(int r, int g, int b) { return hsv_of(r, g, b); }

void outline_cells(std::span<const std::uint8_t> rgb, OutlineCells& cells) {
  auto& sc = scratch();
  sc.orange.fill(0);
  sc.orange_row.fill(false);
  for (auto& h : sc.hits) h.clear();
  for (auto& c : cells) c.assign(static_cast<std::size_t>(kCellsX) * kCellsY, OutlineCell{});
  for (int y = 0; y < H; ++y) {
    const auto* row = row_bytes(rgb, y, sc.last_row);
    auto& hits = sc.hits[static_cast<std::size_t>(y % 4)];
    std::uint64_t* orange = sc.orange.data() + static_cast<std::size_t>(y) * kRowWords;
    bool any_orange = false;
    for (int x0 = 0; x0 < W; x0 += 16)
      for_each_bright(row + x0 * 3, 150, 50, [&](int i) {
        const int x = x0 + i;
        const auto* q = row + x * 3;
        const auto p = hsv_of(q[0], q[1], q[2]);
        if (p.s < 40) return;
        if (is_orange(p)) {
          orange[x / 64] |= std::uint64_t{1} << (x % 64);
          any_orange = true;
          return;
        }
        const std::uint8_t k = kHueColour[static_cast<std::size_t>(p.h)];
        if (k == 3 || p.s < kRules[k].min_s || p.v < kRules[k].min_v) return;
        hits.push_back({static_cast<std::uint16_t>(x), k, static_cast<std::uint8_t>(p.s),
                        static_cast<std::uint8_t>(p.v),
                        static_cast<std::int16_t>(k == 2 && p.h > 180 ? p.h - 360 : p.h)});
      });
    sc.orange_row[static_cast<std::size_t>(y)] = any_orange;
    // Row y - 3 now knows every orange mark within its reach.
    if (y >= 3) settle_row(sc, cells, y - 3);
  }
  for (int y = H - 3; y < H; ++y) settle_row(sc, cells, y);
}

std::array<std::vector<Detection>, 3> detect_outlines(std::span<const std::uint8_t> rgb) {
  std::array<std::vector<Detection>, 3> out;
  if (rgb.size() < kSightFrameBytes) return out;
  auto& sc = scratch();
  auto& frame = sc.frame;
  auto& seen = sc.seen;
  auto& stack = sc.stack;
  auto& cells = sc.cells;
  outline_cells(rgb, cells);
  bool frame_ready = false;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& rule = kRules[k];
    const auto& grid = cells[k];
    seen.assign(grid.size(), 0);
    for (int start = 0; start < kCellsX * kCellsY; ++start) {
      if (seen[static_cast<std::size_t>(start)] || grid[static_cast<std::size_t>(start)].count == 0) continue;
      Cell group;
      stack.assign(1, start);
      seen[static_cast<std::size_t>(start)] = 1;
      while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        const auto& c = grid[static_cast<std::size_t>(i)];
        const int cx = i % kCellsX, cy = i / kCellsX;
        group.count += c.count;
        group.hue_sum += c.hue_sum;
        group.max_s = std::max<int>(group.max_s, c.max_s);
        group.max_v = std::max<int>(group.max_v, c.max_v);
        group.x0 = std::min(group.x0, cx * kCell + std::countr_zero(c.cols));
        group.x1 = std::max(group.x1, cx * kCell + std::bit_width(c.cols));
        group.y0 = std::min(group.y0, cy * kCell + std::countr_zero(c.rows));
        group.y1 = std::max(group.y1, cy * kCell + std::bit_width(c.rows));
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = cx + dx, ny = cy + dy;
            if (nx < 0 || ny < 0 || nx >= kCellsX || ny >= kCellsY) continue;
            const int j = ny * kCellsX + nx;
            if (seen[static_cast<std::size_t>(j)] || grid[static_cast<std::size_t>(j)].count == 0) continue;
            seen[static_cast<std::size_t>(j)] = 1;
            stack.push_back(j);
          }
      }
      const int n = group.count, w = group.x1 - group.x0, h = group.y1 - group.y0;
      const double mean = static_cast<double>(group.hue_sum) / n;
      if (n <= 11 || group.max_s <= 69 || group.max_v <= 234 || h > 520 || w >= 501) continue;
      if (n >= 151 && static_cast<long>(w) * h < 2L * n) continue;  // too solid for an outline
      if (mean < rule.mean_lo || mean > rule.mean_hi) continue;
      Detection d{false, 0, 0, false, 0, n, group.x0 - W / 2, group.x1 - W / 2, group.y0 - H / 2, group.y1 - H / 2};
      // The player's own weapon, low and to the right: known from the box alone, so before
      // the head search.
      if ((d.x0 + d.x1) / 2.0 >= 140 && (d.y0 + d.y1) / 2.0 >= 30) continue;
      // The row cache is reset on the first kept candidate only: most frames have none.
      if (!frame_ready) frame.reset(rgb), frame_ready = true;
      const auto head = head_search(frame, k, group.x0, group.x1, group.y0, group.y1);
      d.head = head.head, d.hx = head.hx - W / 2, d.hy = head.hy - H / 2;
      d.top_known = head.top_known, d.top_y = head.top_y - H / 2;
      out[k].push_back(d);
    }
  }
  return out;
}

bool box_track_stable(const Track& track) {
  const std::size_t n = track.size();
  if (n < 4) return false;
  if (n < 8) return true;
  std::vector<std::int32_t> widths, heights;
  std::vector<double> fills;
  for (const auto& p : track) {
    const auto w = p.d.x1 - p.d.x0, h = p.d.y1 - p.d.y0;
    widths.push_back(w);
    heights.push_back(h);
    fills.push_back(static_cast<double>(p.d.n) / std::max<std::int64_t>(std::int64_t{w} * h, 1));
  }
  std::sort(widths.begin(), widths.end());
  std::sort(heights.begin(), heights.end());
  std::sort(fills.begin(), fills.end());
  const std::size_t hi = n * 9 / 10, lo = n / 10, mid = (n - n % 2) / 2;
  if (heights[mid] <= 40 && widths[hi] - widths[lo] <= 4 && heights[hi] - heights[lo] <= 4)
    return fills[mid] < 0.2;
  return true;
}

namespace {

bool wide(const Detection& d) { return (d.x1 - d.x0) >= 1.15 * (d.y1 - d.y0); }

bool flat_box(const Detection& d) {
  const int w = d.x1 - d.x0, h = d.y1 - d.y0;
  return w >= 30 && (h <= 0.35 * w || (w >= 60 && w >= 1.15 * h));
}

// Per-axis distance from the crosshair to the box, and its length.
double box_distance(const Detection& d) {
  const double ax = d.x0 >= 1 ? d.x0 : (d.x1 < 1 ? 1 - d.x1 : 0);
  const double ay = d.y0 >= 1 ? d.y0 : (d.y1 < 1 ? 1 - d.y1 : 0);
  return std::hypot(ax, ay);
}

std::int32_t rounded(double v) { return static_cast<std::int32_t>(std::lround(v)); }

Offset offset_of(const Detection& d) {
  Offset o;
  o.dx = rounded((d.x0 + d.x1) / 2.0);
  o.dy = rounded((d.y0 + d.y1) / 2.0);
  o.px = rounded(std::hypot(o.dx, o.dy));
  if (d.head) {
    o.hx = d.hx;
    o.hy = d.hy;
    o.hpx = rounded(std::hypot(d.hx, d.hy));
  }
  if (d.top_known) o.ty = d.top_y;
  return o;
}

// The track's detection nearest to `frame` within 3 frames, the earliest on a tie.
const TrackPoint* nearest_point(const Track& t, long frame) {
  const TrackPoint* best = nullptr;
  for (const auto& p : t) {
    const long d = std::labs(static_cast<long>(p.frame) - frame);
    if (d > 3) continue;
    if (!best || d < std::labs(static_cast<long>(best->frame) - frame)) best = &p;
  }
  return best;
}

}  // namespace

SightReading read_sight(std::span<const Track> tracks, std::int64_t start_ms, std::uint32_t fps,
                        std::span<const std::int64_t> bullets, std::int64_t end_ms) {
  SightReading out;
  auto ms_of = [&](long frames) { return std::llround(static_cast<double>(frames) * 1000.0 / fps); };
  auto frame_of = [&](std::int64_t t) {
    return std::max(0L, std::lround(static_cast<double>(t - start_ms) * fps / 1000.0));
  };

  // Tracks that are not enemy outlines: flat shapes (a scope's edge, a wall's trim) and what
  // starts where they are.
  std::vector<bool> flat(tracks.size(), false), ignored(tracks.size(), false);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (t.size() >= 4 && std::none_of(t.begin(), t.end(), [](const TrackPoint& p) { return p.d.head; })) {
      const auto flats = std::count_if(t.begin(), t.end(), [](const TrackPoint& p) { return flat_box(p.d); });
      flat[i] = flats * 4 >= static_cast<long>(t.size());
    }
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (t.empty()) {
      ignored[i] = true;
      continue;
    }
    const auto n = static_cast<double>(t.size());
    const auto wides = std::count_if(t.begin(), t.end(), [](const TrackPoint& p) { return wide(p.d); });
    const auto tall = std::count_if(t.begin(), t.end(), [](const TrackPoint& p) {
      return (p.d.y1 - p.d.y0) >= 1.4 * (p.d.x1 - p.d.x0);
    });
    bool ignore = flat[i] || (wides >= 0.6 * n && tall <= 0.1 * n);
    const auto& first = t.front();
    const double fx = (first.d.x0 + first.d.x1) / 2.0, fy = (first.d.y0 + first.d.y1) / 2.0;
    for (std::size_t j = 0; !ignore && j < tracks.size(); ++j) {
      if (!flat[j]) continue;
      for (const auto& p : tracks[j])
        if (std::labs(static_cast<long>(p.frame) - static_cast<long>(first.frame)) <= 3 &&
            std::hypot((p.d.x0 + p.d.x1) / 2.0 - fx, (p.d.y0 + p.d.y1) / 2.0 - fy) <= 20) {
          ignore = true;
          break;
        }
    }
    ignored[i] = ignore;
  }

  // Where each bullet went.
  std::vector<std::size_t> chosen;
  for (const auto b : bullets) {
    const long frame = frame_of(b);
    const TrackPoint* best = nullptr;
    std::size_t best_track = 0;
    double best_d = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (ignored[i]) continue;
      const auto* p = nearest_point(tracks[i], frame);
      if (!p) continue;
      const double d = box_distance(p->d);
      if (d > 150) continue;
      if (!best || d < best_d) {
        best = p;
        best_track = i;
        best_d = d;
      }
    }
    if (!best) continue;
    const auto o = offset_of(best->d);
    const auto& d = best->d;
    out.bullet_aim.push_back({b, o.dx, o.dy, o.px, d.x0 < 1 && 1 < d.x1 + 1 && d.y0 < 1 && 1 < d.y1 + 1,
                              o.hx, o.hy, o.hpx, o.ty});
    chosen.push_back(best_track);
  }
  if (out.bullet_aim.empty()) return out;
  const std::size_t target_index = *std::min_element(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
    return tracks[a].front().frame < tracks[b].front().frame;
  });
  const auto& target = tracks[target_index];

  Sight s;
  const long f0 = target.front().frame;
  s.enemy_seen_ms = start_ms + ms_of(f0);
  std::optional<std::int64_t> answer;
  for (const auto b : bullets)
    if (b >= s.enemy_seen_ms) {
      answer = b;
      break;
    }
  for (const auto& p : target)
    if (p.d.x0 < 1 && p.d.x1 > 0 && p.d.y0 < 1 && p.d.y1 > 0) {
      s.on_target_ms = start_ms + ms_of(p.frame);
      break;
    }
  if (answer)
    if (const auto* p = nearest_point(target, frame_of(*answer)))
      s.first_bullet_offset_px = rounded(box_distance(p->d));
  s.shot_before_on_target = s.on_target_ms && s.first_bullet_offset_px && *s.first_bullet_offset_px > 0 &&
                            answer && *answer < *s.on_target_ms;
  if (f0 > 1 && answer) s.reaction_ms = *answer - s.enemy_seen_ms;

  long u = static_cast<long>(target.back().frame);
  if (!bullets.empty()) u = std::max(u, frame_of(bullets.back()));
  u = std::max(u, f0);
  std::vector<long> frames_with;
  for (const auto& p : target)
    if (static_cast<long>(p.frame) >= f0 && static_cast<long>(p.frame) <= u) frames_with.push_back(p.frame);
  frames_with.erase(std::unique(frames_with.begin(), frames_with.end()), frames_with.end());
  const double fraction = static_cast<double>(frames_with.size()) / static_cast<double>(u - f0 + 1);
  std::vector<std::int32_t> counts;
  for (const auto& p : target) counts.push_back(p.d.n);
  std::sort(counts.begin(), counts.end());
  const double m = counts.size() % 2 ? counts[counts.size() / 2]
                                     : (counts[counts.size() / 2 - 1] + counts[counts.size() / 2]) / 2.0;
  const auto k = target.size();
  if (fraction >= 0.7 && m > 29 && k > 11)
    s.confidence = "high";
  else if (fraction >= 0.4 && m >= 12 && k >= 6)
    s.confidence = "medium";
  else
    return out;

  s.offset_at_seen = offset_of(target.front().d);
  if (target.front().d.head) s.head_dy_at_seen = target.front().d.hy;

  const long path_end = answer ? frame_of(*answer) : static_cast<long>(target.back().frame);
  std::vector<PathPoint> path;
  for (const auto& p : target)
    if (p.d.head && static_cast<long>(p.frame) <= path_end)
      path.push_back({start_ms + ms_of(p.frame), p.d.hx, p.d.hy});
  if (path.size() > 40) {
    std::vector<PathPoint> thin;
    for (std::size_t i = 0; i < 40; ++i) thin.push_back(path[(19 + i * (path.size() - 1)) / 39]);
    path = std::move(thin);
  }
  s.path = std::move(path);

  const long step = std::max(1L, std::lround(fps / 30.0));
  const long last_bullet = bullets.empty() ? -1 : frame_of(bullets.back());
  std::vector<TrackSample> track;
  long next = f0;
  for (const auto& p : target) {
    if (static_cast<long>(p.frame) < next) continue;
    const std::int64_t t = start_ms + ms_of(p.frame);
    if (t > end_ms) break;
    if (static_cast<long>(p.frame) > last_bullet && wide(p.d)) break;
    TrackSample ts;
    ts.t = t;
    ts.bx = rounded((p.d.x0 + p.d.x1) / 2.0);
    ts.by = rounded((p.d.y0 + p.d.y1) / 2.0);
    ts.w = p.d.x1 - p.d.x0;
    ts.h = p.d.y1 - p.d.y0;
    if (p.d.head) {
      ts.hx = p.d.hx;
      ts.hy = p.d.hy;
    }
    if (p.d.top_known) ts.ty = p.d.top_y;
    track.push_back(ts);
    next = static_cast<long>(p.frame) + step;
  }
  s.track_step_ms = ms_of(step);
  if (track.size() > 240) {
    const std::size_t n = track.size();
    std::vector<TrackSample> thin;
    for (std::size_t i = 0; i < 240; ++i) thin.push_back(track[((n - 1) * i + 119) / 239]);
    track = std::move(thin);
    s.track_step_ms = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(n) * static_cast<double>(s.track_step_ms) / 240.0));
  }
  s.track = std::move(track);
  out.sight = std::move(s);
  return out;
}

WindowDecode sight_decode(std::int64_t start_ms, std::int64_t end_ms, double scale, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps) {
  auto even = [](long v) { return v - v % 2; };
  const long cw = even(std::lround(960 * scale)), ch = even(std::lround(540 * scale));
  const long x = (static_cast<long>(width) - cw) / 2, y = (static_cast<long>(height) - ch) / 2;
  return {start_ms, end_ms, std::to_string(fps),
          fmt::format("crop={}:{}:{}:{},scale={}:{}:flags=bilinear", cw, ch, x, y, kSightWidth, kSightHeight),
          "rgb24", kSightFrameBytes};
}

void add_sight_frame(SightWindow& window, std::span<const std::uint8_t> rgb) {
  auto found = detect_outlines(rgb);
  for (std::size_t k = 0; k < 3; ++k) window[k].push_back(std::move(found[k]));
}

Result<SightWindow> read_sight_frames(std::int64_t start_ms, std::int64_t end_ms,
                                      const std::filesystem::path& recording, double scale,
                                      std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      const std::function<bool()>& keep_going, std::uint32_t period) {
  SightWindow window;
  const WindowAsk ask{sight_decode(start_ms, end_ms, scale, width, height, fps),
                      [&](std::span<const std::uint8_t> f) { add_sight_frame(window, f); }};
  auto done = decode_window(recording, ask, keep_going, period);
  if (!done) return std::unexpected(std::move(done.error()));
  return window;
}

}  // namespace brenx::aim
