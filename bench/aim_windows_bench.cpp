// The window stages: the per-frame pixel work of the outline detector (960 x 540 rgb24 centre
// frames) and of the block matcher (480 x 270 gray), one core, against the goals of 3 ms per
// sight frame and 2 ms per motion frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "aim/motion.hpp"
#include "aim/sight.hpp"
#include "aim/sight_paint.hpp"

namespace {

using namespace brenx::aim;

void BM_DetectOutlines(benchmark::State& state) {
  const auto frame = test::busy_scene();
  for (auto _ : state) {
    auto found = detect_outlines(frame.px);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectOutlines)->Unit(benchmark::kMicrosecond);

// Smooth noise, 3 x 3 box-blurred, 40 columns wider than a frame so that it can slide.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> raw(std::size_t{w} * h), out(raw.size());
  for (auto& v : raw) v = static_cast<std::uint8_t>(rng());
  for (std::uint32_t y = 1; y + 1 < h; ++y)
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += raw[(y + dy) * w + x + dx];
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(sum / 9);
    }
  return out;
}

std::vector<std::uint8_t> motion_view(const std::vector<std::uint8_t>& tex, std::uint32_t tex_w, std::uint32_t at) {
  std::vector<std::uint8_t> f(kMotionFrameBytes);
  for (std::uint32_t y = 0; y < kMotionHeight; ++y)
    for (std::uint32_t x = 0; x < kMotionWidth; ++x) f[std::size_t{y} * kMotionWidth + x] = tex[std::size_t{y} * tex_w + x + at];
  return f;
}

void BM_ReadMotion(benchmark::State& state) {
  const auto tex = noise(kMotionWidth + 40, kMotionHeight);
  const auto prev = motion_view(tex, kMotionWidth + 40, 10), cur = motion_view(tex, kMotionWidth + 40, 13);
  for (auto _ : state) {
    auto m = read_motion(prev, cur, MotionRegion{});
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMotion)->Unit(benchmark::kMicrosecond);

}  // namespace
