#pragma once
// Reading the HUD's numbers out of the small gray windows of the stacked frame: the ammo and
// health counters, the round clock, the two number columns of the combat report and the
// Shooting Error readout. Each reader is a pure function of one window; a reading that cannot be
// trusted is "not read" (an empty optional), never an error.
//
// The method: threshold the window, find 8-connected blobs, keep the digit-sized ones, sample
// each into a 20 x 12 bit grid and name it by the nearest bit template; then check the layout of
// the digits and of the other blobs around them. Several readers read at two thresholds and drop
// a reading on which the two disagree.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brenx::aim {

struct HudTables;

// One window's band in the stacked frame: its size and first row. Every band starts at column 0
// of the 180-pixel-wide stack.
struct WindowBand {
  std::uint32_t w = 0, h = 0, row = 0;
};

inline constexpr std::uint32_t kStackWidth = 180;
inline constexpr std::uint32_t kStackHeight = 1510;
inline constexpr std::size_t kStackBytes = std::size_t{kStackWidth} * kStackHeight;

namespace band {
inline constexpr WindowBand ammo{78, 50, 0};
inline constexpr WindowBand health{92, 50, 50};
inline constexpr WindowBand weapon_primary{144, 20, 100};
inline constexpr WindowBand weapon_sidearm{144, 20, 120};
inline constexpr WindowBand shooting_error{180, 16, 140};
inline constexpr WindowBand combat_report{16, 80, 156};
inline constexpr WindowBand round_clock{88, 34, 236};
inline constexpr WindowBand report_dealt{72, 600, 270};
inline constexpr WindowBand report_taken{74, 600, 870};
inline constexpr WindowBand spectate{144, 20, 1470};
inline constexpr WindowBand melee{144, 20, 1490};
}  // namespace band

// Copies one window out of the stack into `out` (at least w x h bytes).
void cut_window(std::span<const std::uint8_t> stack, WindowBand b, std::span<std::uint8_t> out);

struct GlyphBlob {
  std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // x1, y1 one past the last column and row
  std::uint32_t count = 0;
  std::uint16_t label = 0;
};

struct Blobs {
  std::vector<GlyphBlob> blobs;
  std::vector<std::uint16_t> labels;  // one per window pixel, 0 outside every blob
};

Blobs find_glyph_blobs(std::span<const std::uint8_t> window, std::uint32_t w, std::uint32_t h,
                       std::uint8_t threshold);

using GlyphGrid = std::array<std::uint16_t, 20>;  // bit 11 is the left-most column

GlyphGrid glyph_bits(const GlyphBlob& blob, std::span<const std::uint16_t> labels, std::uint32_t w);

struct GlyphTemplate {
  std::uint8_t digit;
  GlyphGrid rows;
};
std::span<const GlyphTemplate> counter_glyphs();
std::span<const GlyphTemplate> clock_glyphs();

struct GlyphMatch {
  std::uint8_t digit = 0;
  std::uint32_t distance = 0;
};
// The nearest template (Hamming distance); the earlier one on equal distances.
GlyphMatch match_glyph(const GlyphGrid& g, std::span<const GlyphTemplate> templates);

std::uint8_t otsu_threshold(std::span<const std::uint8_t> window);

struct CounterReading {
  std::uint16_t value = 0;
  std::uint32_t left = 0, right = 0;
  bool operator==(const CounterReading&) const = default;
};

std::optional<CounterReading> read_counter_at(std::span<const std::uint8_t> window, std::uint32_t w,
                                              std::uint8_t threshold);
std::optional<CounterReading> read_counter(std::span<const std::uint8_t> window, std::uint32_t w);

std::optional<std::uint16_t> read_round_clock(std::span<const std::uint8_t> window, std::uint8_t threshold);
std::optional<std::uint16_t> read_clock(std::span<const std::uint8_t> window);

std::optional<std::vector<std::uint16_t>> read_column_numbers(std::span<const std::uint8_t> window,
                                                              std::uint32_t w, std::uint8_t threshold);
std::optional<std::vector<std::uint16_t>> read_report_column(std::span<const std::uint8_t> window,
                                                             std::uint32_t w);

using ReadoutSample = std::array<float, 88>;  // 8 columns x 11 rows, row-major
void normalize_template(ReadoutSample& s);

// The three digits of the Shooting Error readout as hundredths of a degree, read with the
// readout templates of `tables`.
std::optional<std::uint16_t> read_error_readout(std::span<const std::uint8_t> window, const HudTables& tables);

}  // namespace brenx::aim
