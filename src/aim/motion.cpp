#include "aim/motion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "aim/window_decode.hpp"

namespace brenx::aim {

namespace {

constexpr int kSearch = 8;
constexpr int kSpan = 2 * kSearch + 1;  // 17 displacements each way

// Sum of absolute differences of a block's 8 x 8 samples against the previous frame displaced.
int block_sad(const std::uint8_t* prev, const std::array<std::uint8_t, 64>& cur, int bx, int by,
              int dx, int dy) {
  int sad = 0;
  for (int r = 0; r < 8; ++r) {
    const std::uint8_t* p = prev + static_cast<std::size_t>(by + dy + 2 * r) * kMotionWidth + bx + dx;
    const std::uint8_t* c = cur.data() + r * 8;
    for (int q = 0; q < 8; ++q) sad += std::abs(int{p[2 * q]} - int{c[q]});
  }
  return sad;
}

std::optional<float> refine(const std::array<int, kSpan * kSpan>& sads,
                            const std::array<bool, kSpan * kSpan>& valid, int best_x, int best_y,
                            int step_x, int step_y, int best, double j) {
  auto at = [&](int k) -> std::optional<int> {
    const int x = best_x + k * step_x, y = best_y + k * step_y;
    if (x < -kSearch || x > kSearch || y < -kSearch || y > kSearch) return std::nullopt;
    const int i = (y + kSearch) * kSpan + (x + kSearch);
    if (!valid[static_cast<std::size_t>(i)]) return std::nullopt;
    return sads[static_cast<std::size_t>(i)];
  };
  const int along = step_x ? best_x : best_y;
  if (std::abs(along) > 7) return std::nullopt;
  const auto far_l = at(-2), far_r = at(2);
  if (!far_l || !far_r || *far_l < j || *far_r < j) return std::nullopt;
  float value = static_cast<float>(along);
  const auto l = at(-1), r = at(1);
  if (l && r) {
    const double den = *l - 2.0 * best + *r;
    if (den > 0) value += static_cast<float>(std::clamp((*l - *r) * 0.5 / den, -0.5, 0.5));
  }
  return value;
}

}  // namespace

float median(std::vector<float>& v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

std::optional<Motion> read_motion(std::span<const std::uint8_t> prev,
                                  std::span<const std::uint8_t> cur, const MotionRegion& region) {
  if (prev.size() < kMotionFrameBytes || cur.size() < kMotionFrameBytes) return std::nullopt;
  std::vector<float> xs, ys;
  for (std::uint32_t by = region.row_from; by + 16 <= region.row_to; by += 16) {
    for (std::uint32_t bx = region.x_from; bx + 16 <= region.x_to; bx += 16) {
      std::array<std::uint8_t, 64> samples{};
      for (int r = 0; r < 8; ++r)
        for (int q = 0; q < 8; ++q)
          samples[static_cast<std::size_t>(r * 8 + q)] =
              cur[std::size_t{by + 2u * r} * kMotionWidth + bx + 2u * q];
      const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
      if (*hi - *lo <= 13) continue;  // no texture to match
      std::array<int, kSpan * kSpan> sads{};
      std::array<bool, kSpan * kSpan> valid{};
      int best = -1, best_x = 0, best_y = 0;
      for (int dy = -kSearch; dy <= kSearch; ++dy)
        for (int dx = -kSearch; dx <= kSearch; ++dx) {
          const int top = static_cast<int>(by) + dy, left = static_cast<int>(bx) + dx;
          // The displaced block must lie inside the previous frame.
          if (top < 0 || left < 0 || top >= 255 || left >= 465) continue;
          const int s = block_sad(prev.data(), samples, static_cast<int>(bx), static_cast<int>(by), dx, dy);
          const auto i = static_cast<std::size_t>((dy + kSearch) * kSpan + (dx + kSearch));
          sads[i] = s;
          valid[i] = true;
          if (best < 0 || s < best) {
            best = s;
            best_x = dx;
            best_y = dy;
          }
        }
      if (best < 0 || best >= 385) continue;
      const double j = 1.4 * best + 40;
      if (const auto h = refine(sads, valid, best_x, best_y, 1, 0, best, j)) xs.push_back(*h);
      if (const auto v = refine(sads, valid, best_x, best_y, 0, 1, best, j)) ys.push_back(*v);
    }
  }
  if (xs.size() < region.min_blocks || ys.size() < region.min_blocks) return std::nullopt;
  return Motion{median(xs), median(ys)};
}

void MotionWindow::add(std::span<const std::uint8_t> frame) {
  if (prev_.empty()) {
    prev_.assign(frame.begin(), frame.end());
    return;
  }
  long diff = 0;
  for (std::uint32_t r = 0; r < kMotionHeight; r += 4)
    for (std::uint32_t q = 0; q < kMotionWidth; q += 4) {
      const std::size_t i = std::size_t{r} * kMotionWidth + q;
      diff += std::abs(int{frame[i]} - int{prev_[i]});
    }
  if (static_cast<double>(diff) / 8160.0 < 0.5) {
    ++duplicates_;
    return;
  }
  const auto m = read_motion(prev_, frame, MotionRegion{});
  std::optional<float> dx;
  if (m) dx = m->dx / static_cast<float>(duplicates_ + 1);
  for (std::size_t k = 0; k <= duplicates_; ++k) dx_.push_back(dx);
  duplicates_ = 0;
  prev_.assign(frame.begin(), frame.end());
}

TurnWindow MotionWindow::finish() const {
  TurnWindow w;
  w.from_ms = from_ms_;
  for (const auto& v : dx_)
    w.dx.push_back(v ? std::optional<float>(std::round(*v * 100.0f) / 100.0f) : std::nullopt);
  return w;
}

WindowDecode motion_decode(std::int64_t from_ms, std::int64_t to_ms) {
  return {from_ms, to_ms, "60", fmt::format("scale={}:{}:flags=area,format=gray", kMotionWidth, kMotionHeight), "gray",
          kMotionFrameBytes};
}

Result<TurnWindow> read_motion_frames(std::int64_t from_ms, std::int64_t to_ms,
                                      const std::filesystem::path& recording,
                                      const std::function<bool()>& keep_going, std::uint32_t period) {
  MotionWindow window(from_ms);
  const WindowAsk ask{motion_decode(from_ms, to_ms), [&](std::span<const std::uint8_t> f) { window.add(f); }};
  auto done = decode_window(recording, ask, keep_going, period);
  if (!done) return std::unexpected(std::move(done.error()));
  return window.finish();
}

}  // namespace brenx::aim
