#pragma once
// Painted centre frames (960 x 540 rgb24) for the outline detector's tests and benchmark.
#include <cstdint>
#include <vector>

#include "aim/sight.hpp"

namespace brenx::aim::test {

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kYellow{255, 255, 0}, kPurple{200, 40, 255}, kRed{255, 20, 30}, kOrange{255, 140, 0};

struct SightCanvas {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(kSightFrameBytes, 40);
  void set(int x, int y, Rgb c);
  void fill(int x0, int y0, int x1, int y1, Rgb c);
  void outline(int x0, int y0, int x1, int y1, Rgb c, int t = 2);
  // An enemy: a body box with a narrower head box above it, centred at column cx.
  void enemy(int cx, int top, Rgb c);
};

// A busy scene: a smooth backdrop of every kind of pixel (dark, grey, pale, white and strongly
// coloured, hues all round the circle), enemies in the three outline colours, orange fire beside
// one of them, sparks of outline colours too small to count, and the weapon low on the right.
SightCanvas busy_scene();

// One pixel in `one_in` (on average) drawn at random from all 2^24 colours, the rest dark grey.
SightCanvas random_scene(unsigned seed, unsigned one_in);

}  // namespace brenx::aim::test
