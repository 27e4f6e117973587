#include "aim/sight_paint.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace brenx::aim::test {

void SightCanvas::set(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= static_cast<int>(kSightWidth) || y >= static_cast<int>(kSightHeight)) return;
  auto* p = px.data() + (static_cast<std::size_t>(y) * kSightWidth + static_cast<std::size_t>(x)) * 3;
  p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

void SightCanvas::fill(int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) set(x, y, c);
}

void SightCanvas::outline(int x0, int y0, int x1, int y1, Rgb c, int t) {
  fill(x0, y0, x1, y0 + t, c);
  fill(x0, y1 - t, x1, y1, c);
  fill(x0, y0, x0 + t, y1, c);
  fill(x1 - t, y0, x1, y1, c);
}

void SightCanvas::enemy(int cx, int top, Rgb c) {
  outline(cx - 8, top, cx + 8, top + 22, c);
  outline(cx - 20, top + 24, cx + 20, top + 104, c);
}

SightCanvas busy_scene() {
  SightCanvas f;
  // The backdrop: brightness and colour change slowly, so that areas of each kind are many
  // pixels wide, like walls, sky and floor.
  for (int y = 0; y < static_cast<int>(kSightHeight); ++y)
    for (int x = 0; x < static_cast<int>(kSightWidth); ++x) {
      const double level = 0.5 + 0.5 * std::sin(x / 53.0) * std::cos(y / 41.0);
      const double colour = 0.5 + 0.5 * std::sin(x / 97.0 + y / 71.0);
      const double hue = std::fmod(x * 0.9 + y * 1.3, 360.0);
      const double v = 60 + 195 * level, s = colour * colour;
      auto channel = [&](double offset) {
        const double k = std::fmod(hue / 60.0 + offset, 6.0);
        const double part = std::clamp(std::min(k, 4 - k), 0.0, 1.0);
        return static_cast<std::uint8_t>(std::lround(v * (1 - s * part)));
      };
      f.set(x, y, {channel(5), channel(3), channel(1)});
    }
  f.fill(40, 40, 200, 120, {250, 250, 250});  // a white sign
  f.fill(700, 60, 900, 160, {128, 128, 128});  // a grey wall
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> xs(0, static_cast<int>(kSightWidth) - 1);
  std::uniform_int_distribution<int> ys(0, static_cast<int>(kSightHeight) - 1);
  const Rgb sparks[] = {kYellow, kPurple, kRed, kOrange};
  for (int i = 0; i < 400; ++i) f.set(xs(rng), ys(rng), sparks[i % 4]);
  // Enemies stand before darker ground, as they do where an outline is seen at all.
  const struct {
    int cx, top;
    Rgb c;
  } enemies[] = {{490, 226, kYellow}, {300, 180, kPurple}, {640, 150, kRed}, {380, 330, kYellow}};
  for (const auto& e : enemies) {
    f.fill(e.cx - 70, e.top - 70, e.cx + 70, e.top + 120, {70, 66, 60});
    f.enemy(e.cx, e.top, e.c);
  }
  f.fill(402, 380, 422, 420, kOrange);  // fire beside the lower enemy
  f.outline(110, 300, 200, 330, kYellow);  // a flat yellow trim
  f.enemy(480 + 200, 300, kYellow);  // the player's own weapon
  return f;
}

SightCanvas random_scene(unsigned seed, unsigned one_in) {
  SightCanvas f;
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < f.px.size(); i += 3)
    if (rng() % one_in == 0)
      for (std::size_t c = 0; c < 3; ++c) f.px[i + c] = static_cast<std::uint8_t>(rng());
  return f;
}

}  // namespace brenx::aim::test
