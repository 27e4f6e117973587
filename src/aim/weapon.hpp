#pragma once
// The HUD's icons as bit masks: each 144 x 20 gray window (the primary and sidearm weapon slots,
// the melee slot, the spectate indicator) becomes a 2880-bit edge mask; masks are compared by
// overlap, by a tolerant covering test over small shifts, and by the Jaccard score.
//
// The reference masks (the named weapon icons, the melee label, the spectate indicator) and the
// Shooting Error readout's digit samples come from a data file built into the program
// (hud_tables.txt). An entry that is still empty there never matches, so weapons stay unnamed
// and the readout unread until the table is filled from real footage. Tests hand in tables of
// their own.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aim/digits.hpp"
#include "aim/store/report.hpp"  // Mask, mask_to_hex, mask_from_hex
#include "common/error.hpp"

namespace brenx::aim {

inline constexpr std::uint32_t kMaskW = 144, kMaskH = 20;

struct MaskBounds {
  std::uint32_t x0, x1, y0, y1;  // x1, y1 exclusive
  bool operator==(const MaskBounds&) const = default;
};

Mask edge_mask(std::span<const std::uint8_t> window);
bool mask_bit(const Mask& m, std::uint32_t x, std::uint32_t y);
void set_mask_bit(Mask& m, std::uint32_t x, std::uint32_t y);
std::uint32_t mask_count(const Mask& m);
std::uint32_t mask_overlap(const Mask& a, const Mask& b);
double mask_jaccard(const Mask& a, const Mask& b);
std::optional<MaskBounds> mask_bounds(const Mask& m);
Mask shift_mask(const Mask& m, int dx, int dy);
bool mask_covers(const Mask& p, const Mask& v);
bool mask_shows(const Mask& observed, const Mask& reference);
bool masks_match(const Mask& observed, const Mask& known);

// The 35 displacements, nearest first.
std::span<const std::pair<int, int>> mask_shifts();

// The weapon names in table order; a restored checkpoint may name only these.
inline constexpr std::array<std::string_view, 15> kWeaponNames = {
    "Vandal",   "Phantom", "Odin",    "Classic",  "Ghost",  "Sheriff", "Spectre", "Guardian",
    "Bulldog",  "Stinger", "Marshal", "Operator", "Bandit", "Shorty",  "Outlaw"};

struct WeaponIcon {
  std::string name;
  std::optional<Mask> mask;  // none while the table has no mask for it
};

struct ReadoutTemplate {
  std::uint8_t digit = 0;
  std::optional<ReadoutSample> samples;  // normalised; none while the table has no sample
};

struct HudTables {
  std::vector<WeaponIcon> weapon_icons;  // the 15 weapons, in kWeaponNames order
  std::optional<Mask> melee_mask, spectate_mask;
  std::vector<ReadoutTemplate> readout;  // 21 records
};

// Reads the tables' text form: lines "icon NAME [HEX]", "melee [HEX]", "spectate [HEX]" and
// "readout DIGIT [176 hex digits of gray levels]"; '#' starts a comment. An entry without data
// is empty.
Result<HudTables> parse_hud_tables(std::string_view text);
// The program's own tables, read once from the built-in data file.
const HudTables& hud_tables();

// The name of the best matching weapon icon, or none.
std::optional<std::string> identify_weapon(const Mask& observed, const HudTables& tables);

}  // namespace brenx::aim
