#pragma once
// What the live recording benchmarks share: a synthetic 1080p source of a few distinct pictures,
// so the encoder has motion to code (and, from elapsed.hpp, CPU time read from the kernel).
#include <cstdint>
#include <vector>

#include "elapsed.hpp"

namespace brenx::bench {

// `count` BGRA pictures of width x height, rows without padding, each a shifted gradient.
inline std::vector<std::vector<std::uint8_t>> synthetic_pictures(std::uint32_t width,
                                                                 std::uint32_t height, int count) {
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<std::vector<std::uint8_t>> pics(count, std::vector<std::uint8_t>(stride * height));
  for (std::size_t f = 0; f < pics.size(); ++f)
    for (std::size_t i = 0; i < pics[f].size(); ++i)
      pics[f][i] = static_cast<std::uint8_t>(((i / 4) % width + f * 24 + (i / stride)) & 0xFF);
  return pics;
}

}  // namespace brenx::bench
