#pragma once
// Painted HUD frames for the tests of the HUD readers, and a small scenario language that
// describes a recording's HUD frame by frame.
//
// Digits are painted from the readers' own bit templates, nearest-neighbour scaled to the digit's
// box (stock fonts land too far from the templates to be read). Icons are painted as white
// pixels at a mask's bits on black, which edge_mask gives back unchanged.
//
// Scenario text, one statement a line ('#' starts a comment):
//   fps 60                 the analysis frame rate (default 60)
//   length 1200            the number of frames
//   from 0: ammo 25, health 100, primary A, clock 1:40 down
//                          properties from this frame on, until a later "from" changes them
//   frames 900-1000: report dealt 120 taken 40
//   frame 401: ammo 22     properties for these frames only, over the "from" ones
// Properties: ammo N | ammo none; health N | health none; primary ICON | sidearm ICON | ... none;
// report [dealt N ...] [taken N ...]; no report; spectate; no spectate; melee; no melee;
// error N (hundredths of a degree) | error none; clock M:SS [down] | clock none; blank (nothing).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aim/digits.hpp"
#include "aim/observe.hpp"
#include "aim/weapon.hpp"
#include "common/error.hpp"

namespace brenx::aim::test {

struct Canvas {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> px;
  Canvas(std::uint32_t w_, std::uint32_t h_, std::uint8_t level = 0) : w(w_), h(h_), px(std::size_t{w_} * h_, level) {}
  explicit Canvas(WindowBand b) : Canvas(b.w, b.h) {}
  std::uint8_t& at(std::uint32_t x, std::uint32_t y) { return px[std::size_t{y} * w + x]; }
  void rect(std::uint32_t x, std::uint32_t y, std::uint32_t rw, std::uint32_t rh, std::uint8_t level);
};

// Paints a bit grid (20 rows of 12 bits) scaled into the box (nearest neighbour, every covered
// cell when shrinking); with `rim` > 0 the dark pixels next
// to a stroke get that level, as anti-aliasing would.
void paint_grid(Canvas& c, const GlyphGrid& g, std::uint32_t x, std::uint32_t y, std::uint32_t bw,
                std::uint32_t bh, std::uint8_t level = 255, std::uint8_t rim = 0);
// A template of `digit` that paints at this size into one blob that reads back as the digit.
const GlyphGrid& glyph_for(std::span<const GlyphTemplate> templates, int digit, std::uint32_t bw, std::uint32_t bh);
// Paints the digits of `text` left to right from x; gives the x after the last digit.
std::uint32_t paint_digits(Canvas& c, std::string_view text, std::span<const GlyphTemplate> templates,
                           std::uint32_t x, std::uint32_t y, std::uint32_t bw, std::uint32_t bh, std::uint32_t gap,
                           std::uint8_t level = 255, std::uint8_t rim = 0);

// Counter digits: 16 x 32 boxes three pixels apart, from row 9.
inline constexpr std::uint32_t kCounterW = 16, kCounterH = 32, kCounterGap = 3, kCounterY = 9;
std::uint32_t counter_width(std::size_t digits);
// The ammo counter right-aligned at column 70; the health counter centred on column 37.
Canvas ammo_window(std::optional<std::uint16_t> value);
Canvas health_window(std::optional<std::uint16_t> value);
// The round clock "M:SS", digits 12 x 24 from column 20, a colon of two 3 x 3 dots.
Canvas clock_window(std::string_view text);
// A combat-report column: one number a line, 16 x 26 digits, lines 40 rows apart from row 40.
Canvas column_window(WindowBand b, const std::vector<std::uint16_t>& numbers);
// The combat report's chroma window with bright bands at these rows [from, to).
Canvas report_window(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& bands);
// The Shooting Error readout "D.DD" with its raised mark, digits 6 x 9.
Canvas readout_window(std::uint16_t hundredths);
// White pixels at a mask's bits.
Canvas mask_window(const Mask& m);

// Synthetic weapon icons (hollow boxes ending at the slot's right edge), each unlike the others.
Mask test_icon(int k);
// A synthetic spectate indicator (columns 0-48).
Mask test_spectate_mask();
// Tables for tests: the built-in melee mask, the synthetic spectate mask, named icons for the
// given synthetic icons (Vandal, Phantom, ... in order) and readout samples cut from painted digits.
HudTables test_tables(int named_icons = 0);

// Writes a window into its band of the stacked frame.
void put_window(std::vector<std::uint8_t>& stack, WindowBand b, const Canvas& c);

struct FramePlan {
  std::optional<std::uint16_t> ammo, health;
  std::optional<std::string> primary, sidearm;  // icon names
  bool report = false;
  std::vector<std::uint16_t> dealt, taken;
  bool spectate = false, melee = false;
  std::optional<std::uint16_t> error;
  std::optional<std::uint16_t> clock;  // seconds
  bool operator==(const FramePlan&) const = default;
};

std::vector<std::uint8_t> paint_stack(const FramePlan& f, const std::map<std::string, Mask>& icons);

class Scenario {
 public:
  // Icons A, B, C, ... are test_icon(0), test_icon(1), ...; a sidearm icon too.
  static Result<Scenario> parse(std::string_view text);
  std::uint32_t fps() const { return fps_; }
  std::uint64_t length() const { return frames_.size(); }
  const FramePlan& plan(std::uint64_t f) const { return frames_[f]; }
  // The painted stack of frame f (the last painting is reused while frames repeat).
  const std::vector<std::uint8_t>& stack(std::uint64_t f) const;
  // Reads frames [from, to) into the reader.
  void run(HudReader& r, std::uint64_t from, std::uint64_t to, const HudTables& tables) const;
  const std::map<std::string, Mask>& icons() const { return icons_; }

 private:
  std::uint32_t fps_ = 60;
  std::vector<FramePlan> frames_;
  std::map<std::string, Mask> icons_;
  mutable std::optional<FramePlan> painted_spec_;
  mutable std::vector<std::uint8_t> painted_;
};

// Paints the HUD windows of a stacked frame where the HUD stage crops them, into a 1920 x 1080
// yuv420p frame; the chroma window goes into the V plane, area-scaled as the stage reads it.
void paint_hud_windows(std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& stack);

// A scenario the test itself wrote: a text that does not read throws.
Scenario parse_scenario(std::string_view text);

// The series the HUD stage would hand the summary if it read every planned value exactly: one
// weapon per icon letter in order of appearance (letter A is the first of kWeaponNames, B the
// second, ...; slot from the side the plan shows it on, the primary held when both are shown),
// weapon samples, clock readings and combat-report looks every `step` frames. For the summary's
// rules, without the readers' own thresholds in the way.
HudSeries plan_series(const Scenario& s);

}  // namespace brenx::aim::test
