#pragma once
// The outline detector's per-pixel stage, open to its tests: integer HSV of a pixel, and the
// frame's outline-coloured pixels (orange-masked) gathered into 6 x 6 cells per colour.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "aim/sight.hpp"

namespace brenx::aim {

inline constexpr int kSightCell = 6;
inline constexpr int kSightCellsX = static_cast<int>(kSightWidth) / kSightCell;   // 160
inline constexpr int kSightCellsY = static_cast<int>(kSightHeight) / kSightCell;  // 90

struct PixelHsv {
  int h = 0, s = 0, v = 0;  // hue 0-359, saturation 0-100, value 0-255
  bool operator==(const PixelHsv&) const = default;
};
PixelHsv pixel_hsv(int r, int g, int b);

// One cell's candidates of one colour. Columns and rows used are bit sets of the cell's six
// columns and rows, from which the pixel bounding box follows.
struct OutlineCell {
  std::uint8_t count = 0;
  std::uint8_t max_s = 0, max_v = 0;
  std::uint8_t cols = 0, rows = 0;
  std::int16_t hue_sum = 0;  // red: hues above 180 as hue - 360
  bool operator==(const OutlineCell&) const = default;
};
// Per colour, kSightCellsX x kSightCellsY cells, row by row.
using OutlineCells = std::array<std::vector<OutlineCell>, 3>;

// Fills `cells` from a whole sight frame (kSightFrameBytes).
void outline_cells(std::span<const std::uint8_t> rgb, OutlineCells& cells);

}  // namespace brenx::aim
