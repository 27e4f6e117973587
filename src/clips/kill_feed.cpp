/*
 * Reads the game's kill feed from raw pixels: colour tests turn a picture into per-row counts,
 * runs of yellow rows become entries, a series of yellow shares becomes event times, and a
 * normalised correlation finds the headshot icon. feed_rows_of walks the pixels once, and the
 * functions that take FeedRows work from its counts alone. grab_feed_frame and feed_signal each
 * run a FeedDecode for a single question. The one thing kept between calls is the icon table,
 * built on first use.
 */
#include "clips/kill_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "clips/headshot_icon_text.hpp"
#include "clips/kill_feed_decode.hpp"

namespace brenx {

namespace {

// The template as grey levels, read once from the built-in picture (a plain-text PGM).
std::array<std::uint8_t, kIconWidth * kIconHeight> load_icon() {
  std::array<std::uint8_t, kIconWidth * kIconHeight> out{};
  std::vector<int> numbers;
  const std::string_view text = kHeadshotIconText;
  std::size_t i = text.find("P2") + 2;  // past the magic number
  while (i < text.size()) {
    // A PGM comment runs to the end of its line, and digits inside it must not be taken for
    // levels.
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text[i] >= '0' && text[i] <= '9') {
      int v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
      numbers.push_back(v);
    } else {
      ++i;
    }
  }
  // width, height and the largest level come first
  for (std::size_t k = 0; k < out.size() && k + 3 < numbers.size(); ++k)
    out[k] = static_cast<std::uint8_t>(numbers[k + 3]);
  return out;
}

const std::array<std::uint8_t, kIconWidth * kIconHeight>& icon() {
  // A local static is initialised once even when several threads arrive together, so the
  // converters and callers need no lock.
  static const auto table = load_icon();
  return table;
}

// A window is 28 columns wide, so its last left edge is 768 - 28 = 740; counted from 192 that
// makes 549 places.
constexpr std::uint32_t kWindowsX = kFeedWidth - kIconWidth - kFeedFirstColumn + 1;  // 549
constexpr std::uint32_t kWindowsY = kFeedHeight - kIconHeight + 1;                   // 253
constexpr double kIconCount = kIconWidth * kIconHeight;

}  // namespace

std::vector<IconMatch> keep_best_icon_matches(std::vector<IconMatch> found) {
  // With the best first, a match is measured only against kept ones that score as high or higher.
  // The stable sort leaves equal scores in scan order, so the same picture gives the same list.
  std::stable_sort(found.begin(), found.end(),
                   [](const IconMatch& a, const IconMatch& b) { return a.score > b.score; });
  std::vector<IconMatch> kept;
  for (const auto& m : found) {
    // The coordinates are unsigned and must become signed before they are subtracted. In one row,
    // matches at x 300 and 312 count as the same icon, while 300 and 313 are two.
    const bool near = std::any_of(kept.begin(), kept.end(), [&](const IconMatch& k) {
      const auto dx = std::abs(static_cast<long>(k.x) - static_cast<long>(m.x));
      const auto dy = std::abs(static_cast<long>(k.y) - static_cast<long>(m.y));
      return dx <= 12 && dy <= 12;
    });
    if (!near) kept.push_back(m);
  }
  return kept;
}

namespace {

// The correlation sums of one row of windows: acc[x] = sum of P * T over the window whose
// top-left corner is (192 + x, y). `frame` holds the feed columns as 32-bit values, so the inner
// loop is one multiply-add per lane; the sums stay below 2^32.
__attribute__((target_clones("avx2", "default"), optimize("vect-cost-model=dynamic"))) void
correlate_row(
    const std::uint32_t* __restrict frame, std::uint32_t y, const std::uint32_t* __restrict tmpl,
    std::uint32_t* __restrict acc) {
  constexpr std::uint32_t cols = kFeedWidth - kFeedFirstColumn;
  for (std::uint32_t x = 0; x < kWindowsX; ++x) acc[x] = 0;
  // The template pixel is the outer loop and the window the inner one, so each inner pass reads
  // and writes consecutive values. A sum reaches at most 812 * 255 * 255 = 52,800,300, well within
  // 32 bits.
  for (std::uint32_t r = 0; r < kIconHeight; ++r) {
    const std::uint32_t* row = frame + std::size_t{y + r} * cols;
    for (std::uint32_t c = 0; c < kIconWidth; ++c) {
      const std::uint32_t t = tmpl[r * kIconWidth + c];
      const std::uint32_t* __restrict p = row + c;
#pragma GCC ivdep
      // The furthest column read is 27 + 548 = 575, the last of the 576 in a row.
      for (std::size_t x = 0; x < kWindowsX; ++x) acc[x] += p[x] * t;
    }
  }
}

}  // namespace

std::span<const std::uint8_t> headshot_icon() { return icon(); }

std::string rate_text(double rate) { return fmt::format("{}", rate); }

std::optional<std::vector<std::uint8_t>> grab_feed_frame(const std::filesystem::path&,
                                                         const std::filesystem::path& clip, double t,
                                                         std::string_view pix_fmt,
                                                         std::size_t bytes_per_pixel) {
  FeedWants w;
  w.frames.push_back({t, pix_fmt == "gray"});
  auto d = FeedDecode::run(clip, w);
  // The size test catches a bytes_per_pixel that does not fit the format: "rgb24" with 1 would
  // compare 647,424 bytes with 215,808 and give none.
  if (!d || !d->frame(0) || d->frame(0)->size() != bytes_per_pixel * kFeedPixels) return std::nullopt;
  return d->frame(0);
}

Result<std::vector<double>> feed_signal(const std::filesystem::path&, const std::filesystem::path& clip,
                                        double start, double duration, double rate) {
  FeedWants w;
  w.signals.push_back({start, duration, rate});
  auto d = FeedDecode::run(clip, w);
  // A clip that cannot be read gives no samples, as a decode that brings nothing.
  if (!d) return std::vector<double>{};
  return d->signal(0);
}

// Tests brightness, then saturation on a 0 to 255 scale, then hue in degrees. For 230, 200, 40 the
// saturation is about 211 and the hue 60 * 160 / 190, about 50.5, so the pixel is yellow.
bool is_feed_yellow(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const double R = r, G = g, B = b;
  const double v = std::max({R, G, B});
  if (v < 170) return false;
  const double delta = v - std::min({R, G, B});
  // Grey has a delta of 0 and leaves here, so the hue below does not divide by zero; v is at least
  // 170 by now.
  if (delta / v * 255.0 <= 110) return false;
  double hue;
  if (R == v)
    hue = 60.0 * ((G - B) / delta);
  else if (G == v)
    hue = 60.0 * ((B - R) / delta + 2.0);
  else
    hue = 60.0 * ((R - G) / delta + 4.0);
  // Red with more blue than green gives an angle from -60 up to 0, which belongs at 300 to 360.
  if (hue < 0) hue += 360.0;
  return hue >= 44 && hue <= 76;
}

// Green must be the largest channel, so one hue formula is enough. For 40, 200, 120 the saturation
// is 204 and the hue 60 * (80 / 160 + 2) = 150, which passes.
bool is_feed_green(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const double R = r, G = g, B = b;
  const double v = std::max({R, G, B});
  if (v < 140 || G != v) return false;
  const double delta = v - std::min({R, G, B});
  if (delta / v * 255.0 <= 70) return false;
  const double hue = 60.0 * ((B - R) / delta + 2.0);
  return hue >= 140 && hue <= 175;
}

FeedRows feed_rows_of(const std::uint8_t* rgb, std::size_t row_stride) {
  FeedRows out;
  std::size_t yellow = 0;
  for (std::uint32_t y = 0; y < kFeedHeight; ++y) {
    const auto* row = rgb + std::size_t{y} * row_stride;
    std::uint16_t ry = 0, rg = 0;
    for (std::uint32_t x = 0; x < kFeedWidth; ++x) {
      const std::uint8_t r = row[x * 3], g = row[x * 3 + 1], b = row[x * 3 + 2];
      // Both colours need a bright channel: most of the picture is settled here.
      if (std::max({r, g, b}) < 140) continue;
      const bool is_yellow = is_feed_yellow(r, g, b);
      // The share covers the full width, so this count has to come before the column test that
      // limits the row counts.
      yellow += is_yellow ? 1 : 0;
      if (x < kFeedFirstColumn) continue;
      ry += is_yellow ? 1 : 0;
      // The two hue ranges, 44 to 76 and 140 to 175, do not meet, so skipping the green test for a
      // yellow pixel loses nothing.
      rg += !is_yellow && is_feed_green(r, g, b) ? 1 : 0;
    }
    out.yellow[y] = ry;
    out.green[y] = rg;
  }
  out.yellow_share = static_cast<double>(yellow) / static_cast<double>(kFeedPixels);
  return out;
}

FeedRows feed_rows_of(std::span<const std::uint8_t> rgb) {
  if (rgb.size() < kFeedRgbBytes) return {};
  return feed_rows_of(rgb.data(), std::size_t{kFeedWidth} * 3);
}

std::uint32_t count_green_pixels(const FeedRows& rows, std::uint32_t a, std::uint32_t b) {
  std::uint32_t n = 0;
  // A b past the last row is cut off at the picture's end, and an a greater than b counts 0.
  for (std::uint32_t y = a; y <= b && y < kFeedHeight; ++y) n += rows.green[y];
  return n;
}

std::uint32_t count_green_pixels(std::span<const std::uint8_t> rgb, std::uint32_t a,
                                 std::uint32_t b) {
  return count_green_pixels(feed_rows_of(rgb), a, b);
}

std::vector<FeedEntry> find_feed_rows(const FeedRows& rows) {
  std::vector<FeedEntry> out;
  std::array<bool, kFeedHeight + 2> yellow{};
  // A single yellow pixel is not enough to mark a row.
  for (std::uint32_t y = 0; y < kFeedHeight; ++y) yellow[y] = rows.yellow[y] >= 2;
  std::uint32_t y = 0;
  while (y < kFeedHeight) {
    if (!yellow[y]) {
      ++y;
      continue;
    }
    // Yellow rows 40 to 50 and 53 to 62 make one entry from 40 to 62. Were row 53 plain too, the
    // first run would end at 50 and be dropped as too short.
    const std::uint32_t k = y;
    std::uint32_t last = k;
    std::uint32_t l = k;
    for (;; ++l) {
      if (yellow[l])
        last = l;
      else if (l >= kFeedHeight - 2 || (!yellow[l + 1] && !yellow[l + 2]))
        break;  // gaps of one or two plain rows are bridged
      if (l == kFeedHeight - 1) break;
    }
    // The length is taken from last, not l, so plain rows after the run do not add to it.
    if (last - k >= 19) out.push_back({k, last});
    y = l + 1;  // row l is plain or the last row
  }
  return out;
}

std::vector<FeedEntry> find_feed_rows(std::span<const std::uint8_t> rgb) {
  if (rgb.size() < kFeedRgbBytes) return {};
  return find_feed_rows(feed_rows_of(rgb));
}

std::vector<double> find_feed_events(std::span<const double> s) {
  std::vector<double> events;
  const std::size_t n = s.size();
  // The first sample tried is 3, and 16 must remain from there on, hence 19.
  if (n < 19) return events;
  for (std::size_t i = 3; i + 16 <= n; ++i) {
    // The base is the lowest of up to five samples before i, fewer near the start.
    const std::size_t k = std::min<std::size_t>(i, 5);
    const double base = *std::min_element(s.begin() + static_cast<long>(i - k),
                                          s.begin() + static_cast<long>(i));
    const double near = *std::min_element(s.begin() + static_cast<long>(i),
                                          s.begin() + static_cast<long>(i + 4));
    std::array<double, 15> window{};
    std::copy(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + 15),
              window.begin());
    std::nth_element(window.begin(), window.begin() + 7, window.end());
    // The rise must hold for the next four samples, and the median of fifteen must be up as well.
    // A short flash therefore fails, while a few low samples later in the window do not hide an
    // entry.
    const double level = std::min(near, window[7]);
    // 0.0007 of the frame is about 151 pixels.
    if (level - base > 0.0007) {
      const double t = static_cast<double>(i) * 0.1;
      // One rise is seen from several neighbouring samples, so only the first counts. After an
      // event at 2.0 the time 2.8 is dropped and 2.9 taken; the small margin absorbs rounding at
      // exactly 0.8.
      if (events.empty() || t - events.back() > 0.8 + 1e-9) events.push_back(t);
    }
  }
  return events;
}

std::vector<IconMatch> find_icon_matches_plain(std::span<const std::uint8_t> gray,
                                               double threshold) {
  if (gray.size() < kFeedPixels) return {};
  const auto& t = icon();
  const double mean = std::accumulate(t.begin(), t.end(), 0.0) / kIconCount;
  std::array<double, kIconWidth * kIconHeight> centred{};
  double norm = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The centred template sums to zero, so the window's own mean drops out of c and the pixels
    // need no centring.
    centred[i] = t[i] - mean;
    norm += centred[i] * centred[i];
  }
  norm = std::sqrt(norm);
  std::vector<IconMatch> found;
  for (std::uint32_t y = 0; y < kWindowsY; ++y) {
    for (std::uint32_t x = kFeedFirstColumn; x < kFeedFirstColumn + kWindowsX; ++x) {
      double s1 = 0, s2 = 0, c = 0;
      for (std::uint32_t r = 0; r < kIconHeight; ++r) {
        for (std::uint32_t q = 0; q < kIconWidth; ++q) {
          const double p = gray[std::size_t{y + r} * kFeedWidth + x + q];
          s1 += p;
          s2 += p * p;
          c += p * centred[r * kIconWidth + q];
        }
      }
      const double spread = s2 - s1 * s1 / kIconCount;
      // A window of one even grey has no spread and would divide by zero, so it cannot match.
      if (spread < 0.000001) continue;
      const double score = c / (std::sqrt(spread) * norm);
      if (score >= threshold) found.push_back({x, y, score});
    }
  }
  return keep_best_icon_matches(std::move(found));
}

std::vector<IconMatch> find_icon_matches(std::span<const std::uint8_t> gray, double threshold) {
  if (gray.size() < kFeedPixels) return {};
  const auto& t = icon();
  // With T' = T - mean: sum P T' = sum P T - mean sum P, so the correlation needs only integer
  // sums of P, P squared and P T, the first two kept as running sums.
  std::array<std::uint32_t, kIconWidth * kIconHeight> tmpl{};
  std::int64_t sum_t = 0, sum_t2 = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    tmpl[i] = t[i];
    sum_t += t[i];
    sum_t2 += std::int64_t{t[i]} * t[i];
  }
  const double mean = static_cast<double>(sum_t) / kIconCount;
  // The sum of T squared less the sum of T times the mean equals the sum of squared differences
  // from the mean, so this is the norm of the plain scan.
  const double norm =
      std::sqrt(static_cast<double>(sum_t2) - static_cast<double>(sum_t) * mean);

  constexpr std::uint32_t cols = kFeedWidth - kFeedFirstColumn;  // 576
  std::vector<std::uint32_t> wide(std::size_t{cols} * kFeedHeight);
  for (std::uint32_t y = 0; y < kFeedHeight; ++y)
    for (std::uint32_t q = 0; q < cols; ++q)
      wide[std::size_t{y} * cols + q] = gray[std::size_t{y} * kFeedWidth + kFeedFirstColumn + q];
  std::array<std::uint32_t, cols> col1{}, col2{};                 // sums over the window's rows
  for (std::uint32_t r = 0; r < kIconHeight; ++r)
    for (std::uint32_t q = 0; q < cols; ++q) {
      const std::uint32_t p = gray[std::size_t{r} * kFeedWidth + kFeedFirstColumn + q];
      col1[q] += p;
      col2[q] += p * p;
    }
  std::array<std::uint32_t, kWindowsX> acc{};
  std::vector<IconMatch> found;
  for (std::uint32_t y = 0; y < kWindowsY; ++y) {
    // One row down, the entering row is added and the leaving one taken off: at y = 1 row 29
    // enters and row 0 leaves. The rows must therefore be visited in order, without skipping.
    if (y > 0) {
      const auto* out = gray.data() + std::size_t{y - 1} * kFeedWidth + kFeedFirstColumn;
      const auto* in = gray.data() + std::size_t{y + kIconHeight - 1} * kFeedWidth + kFeedFirstColumn;
      for (std::uint32_t q = 0; q < cols; ++q) {
        // The difference may wrap below zero, but adding it wraps back: 100 + (5 - 9) ends at 96.
        col1[q] += std::uint32_t{in[q]} - out[q];
        col2[q] += std::uint32_t{in[q]} * in[q] - std::uint32_t{out[q]} * out[q];
      }
    }
    correlate_row(wide.data(), y, tmpl.data(), acc.data());
    // Each row starts afresh from its first 28 columns, then slides right one column at a time.
    std::uint64_t s1 = 0, s2 = 0;
    for (std::uint32_t q = 0; q < kIconWidth; ++q) {
      s1 += col1[q];
      s2 += col2[q];
    }
    for (std::uint32_t x = 0; x < kWindowsX; ++x) {
      if (x > 0) {
        s1 += col1[x + kIconWidth - 1] - std::uint64_t{col1[x - 1]};
        s2 += col2[x + kIconWidth - 1] - std::uint64_t{col2[x - 1]};
      }
      const double d1 = static_cast<double>(s1);
      const double spread = static_cast<double>(s2) - d1 * d1 / kIconCount;
      if (spread < 0.000001) continue;
      const double c = static_cast<double>(acc[x]) - mean * d1;
      const double score = c / (std::sqrt(spread) * norm);
      // x counts from the first feed column here, so 192 is added to give a place in the whole
      // frame.
      if (score >= threshold) found.push_back({x + kFeedFirstColumn, y, score});
    }
  }
  return keep_best_icon_matches(std::move(found));
}

}  // namespace brenx
