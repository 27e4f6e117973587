#pragma once
// The weapon tracker: learns the icons of the two inventory slots during a recording, names them
// when it can, and keeps a log of which learned weapon is in hand, weapon sample by weapon
// sample. A weapon sample is a sampled frame on which neither the combat report nor the
// spectating indicator is shown.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aim/store/reader_state.hpp"  // TrackerState
#include "aim/weapon.hpp"

namespace brenx::aim {

// Logs a change of the weapon in hand (none when `present` is false) taking effect at sample
// `at`, unless it is already the one in hand. The log never goes back in time.
void record_weapon_change(TrackerState& t, bool present, std::uint64_t index, std::uint64_t at);

// One weapon sample: the stacked frame, and whether the ammo counter was read on it.
void track_weapon_sample(TrackerState& t, std::span<const std::uint8_t> stack, bool ammo_read,
                         const HudTables& tables);
// The same from the two slots' edge masks.
void track_weapon_masks(TrackerState& t, const std::array<Mask, 2>& slots, bool ammo_read,
                        const HudTables& tables);

}  // namespace brenx::aim
