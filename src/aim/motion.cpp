/*
 * Measures how far the picture slides between gray frames by matching 16 x 16 blocks. Frames go in
 * time order to MotionWindow::add, which keeps the last changed frame and calls read_motion for
 * each new changed one. There each textured block votes with its best displacement, refined to a
 * fraction of a pixel, and the medians of the votes become the motion. MotionWindow::finish then
 * turns the collected values into the turn window, so it comes after the last add.
 */
#include "aim/motion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "aim/window_decode.hpp"

namespace brenx::aim {

namespace {

constexpr int kSearch = 8;
constexpr int kSpan = 2 * kSearch + 1;  // 17 displacements each way

// The previous frame split by row and column parity. A block's samples (every second row and
// column) then lie in eight consecutive bytes of one plane, which compare eight at a time.
constexpr std::uint32_t kHalfWidth = kMotionWidth / 2, kHalfHeight = kMotionHeight / 2;
constexpr std::size_t kPlaneBytes = std::size_t{kHalfWidth} * kHalfHeight;
using ParityPlanes = std::vector<std::uint8_t>;  // four planes: (row parity * 2 + column parity)

// Pixel (row 5, column 8) goes to plane 1 * 2 + 0 = 2, at row 2, column 4 of that plane.
void split_parities(const std::uint8_t* frame, ParityPlanes& out) {
  out.resize(4 * kPlaneBytes);
  for (std::uint32_t py = 0; py < 2; ++py)
    for (std::uint32_t px = 0; px < 2; ++px) {
      std::uint8_t* plane = out.data() + (py * 2 + px) * kPlaneBytes;
      for (std::uint32_t i = 0; i < kHalfHeight; ++i) {
        const std::uint8_t* row = frame + std::size_t{2 * i + py} * kMotionWidth + px;
        std::uint8_t* to = plane + std::size_t{i} * kHalfWidth;
        for (std::uint32_t j = 0; j < kHalfWidth; ++j) to[j] = row[2 * j];
      }
    }
}

// Sum of absolute differences of a block's 8 x 8 samples against the previous frame at
// (left, top), both at least 0.
int block_sad(const ParityPlanes& prev, const std::array<std::uint8_t, 64>& cur, int left, int top) {
  // The low bits of top and left pick the plane, the halves the place in it: top 61, left 97
  // starts at row 30, column 48 of plane 3, and the samples at columns 97, 99 .. 111 are its
  // columns 48 to 55.
  const std::uint8_t* p = prev.data() + static_cast<std::size_t>((top & 1) * 2 + (left & 1)) * kPlaneBytes +
                          static_cast<std::size_t>(top >> 1) * kHalfWidth + static_cast<std::size_t>(left >> 1);
#ifdef __SSE2__
  __m128i acc = _mm_setzero_si128();
  // Each turn compares two rows of eight samples; _mm_sad_epu8 leaves one sum in each 64-bit half,
  // which is why the return adds the two halves.
  for (int r = 0; r < 8; r += 2) {
    const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + r * kHalfWidth)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (r + 1) * kHalfWidth)));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur.data() + r * 8));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
  }
  return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
#else
  int sad = 0;
  for (int r = 0; r < 8; ++r)
    for (int q = 0; q < 8; ++q) sad += std::abs(int{p[r * kHalfWidth + q]} - int{cur[static_cast<std::size_t>(r * 8 + q)]});
  return sad;
#endif
}

// Sharpens the best displacement along one axis, (1, 0) or (0, 1), or rejects it as unclear. The
// sums two steps away on both sides must exist and reach j, so a flat or repeating pattern gives
// no vote. As those places must lie within the search range, only whole displacements from -6 to 6
// get through.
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
    // The lowest point of a parabola through the three sums. With left 200, best 100 and right
    // 140, den is 140 and the shift is 60 * 0.5 / 140 = 0.21, towards the lower neighbour. Three
    // equal sums make den 0 and leave the whole number.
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
  // Kept between calls so that the planes are not allocated for every frame; each thread has its
  // own.
  thread_local ParityPlanes planes;
  split_parities(prev.data(), planes);
  std::vector<float> xs, ys;
  // The default region holds 18 x 4 = 72 blocks; a strip narrower than 16 pixels at its end is
  // left out. The region must lie inside the frame, because the samples are read without a bounds
  // check.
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
          // The block of the current frame is looked up at +dx, +dy in the previous one, so a
          // positive dx means the picture slid to the left. The last places allowed are top 254
          // and left 464, whose blocks end at row 269 and column 479.
          const int top = static_cast<int>(by) + dy, left = static_cast<int>(bx) + dx;
          // The displaced block must lie inside the previous frame.
          if (top < 0 || left < 0 || top >= 255 || left >= 465) continue;
          const int s = block_sad(planes, samples, left, top);
          const auto i = static_cast<std::size_t>((dy + kSearch) * kSpan + (dx + kSearch));
          sads[i] = s;
          valid[i] = true;
          // On a tie the displacement tried first stays, that is the smaller dy, then the smaller
          // dx.
          if (best < 0 || s < best) {
            best = s;
            best_x = dx;
            best_y = dy;
          }
        }
      // Over 64 samples, 385 is a mean difference of about 6 gray levels; a worse match does not
      // count.
      if (best < 0 || best >= 385) continue;
      // The bar for the sums two steps away: a best of 100 asks for 180, and a perfect match of 0
      // still asks for 40.
      const double j = 1.4 * best + 40;
      // Each axis is judged alone: a block with only vertical edges can vote for dx and not for
      // dy, so the two lists may differ in length.
      if (const auto h = refine(sads, valid, best_x, best_y, 1, 0, best, j)) xs.push_back(*h);
      if (const auto v = refine(sads, valid, best_x, best_y, 0, 1, best, j)) ys.push_back(*v);
    }
  }
  if (xs.size() < region.min_blocks || ys.size() < region.min_blocks) return std::nullopt;
  return Motion{median(xs), median(ys)};
}

void MotionWindow::add(std::span<const std::uint8_t> frame) {
  // The first frame has nothing to be compared with and adds no entry to dx_.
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
  // Every fourth row and column gives 68 x 120 = 8160 samples. A mean difference under half a gray
  // level counts as a repeat; prev_ stays as it is, so slow changes add up until they pass the
  // limit.
  if (static_cast<double>(diff) / 8160.0 < 0.5) {
    ++duplicates_;
    return;
  }
  const auto m = read_motion(prev_, frame, MotionRegion{});
  std::optional<float> dx;
  // The motion covers the repeats as well: after two repeats, a slide of 6 pixels is stored as
  // three entries of 2. If the reading failed, all three are none.
  if (m) dx = m->dx / static_cast<float>(duplicates_ + 1);
  for (std::size_t k = 0; k <= duplicates_; ++k) dx_.push_back(dx);
  duplicates_ = 0;
  prev_.assign(frame.begin(), frame.end());
}

// Repeats still waiting at the end of the window have no entry, since no changed frame followed to
// measure them.
TurnWindow MotionWindow::finish() const {
  TurnWindow w;
  w.from_ms = from_ms_;
  for (const auto& v : dx_)
    w.dx.push_back(v ? std::optional<float>(std::round(*v * 100.0f) / 100.0f) : std::nullopt);
  return w;
}

WindowDecode motion_decode(std::int64_t from_ms, std::int64_t to_ms) {
  // The scaled size and the byte count must agree: gray has one byte per pixel, so a frame is 480
  // * 270 = 129600 bytes.
  return {from_ms, to_ms, "60", fmt::format("scale={}:{}:flags=area,format=gray", kMotionWidth, kMotionHeight), "gray",
          kMotionFrameBytes};
}

Result<TurnWindow> read_motion_frames(std::int64_t from_ms, std::int64_t to_ms,
                                      const std::filesystem::path& recording,
                                      const std::function<bool()>& keep_going, std::uint32_t period,
                                      int threads) {
  MotionWindow window(from_ms);
  const WindowAsk ask{motion_decode(from_ms, to_ms), [&](std::span<const std::uint8_t> f) { window.add(f); }};
  auto done = decode_window(recording, ask, keep_going, period, threads);
  if (!done) return std::unexpected(std::move(done.error()));
  return window.finish();
}

}  // namespace brenx::aim
