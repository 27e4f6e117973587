#pragma once
// What the HUD stage reads from each decoded frame (a 180 x 1510 gray stack of the eleven HUD
// windows), which readings it accepts, and the series that grow from them. The series are per
// frame; their compact run-length form exists only in the reading checkpoint (reader_state.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aim/store/reader_state.hpp"  // FrameObs, ReportLook
#include "aim/tracker.hpp"

namespace brenx::aim {

// A flag read on one weapon sample: the melee label shown, or the ammo counter inked.
struct FrameFlag {
  std::uint64_t frame = 0;
  bool flag = false;
  bool operator==(const FrameFlag&) const = default;
};

// The live state of the HUD stage. A frame's index is its position in obs.
struct HudReader {
  std::uint32_t fps = 60;
  std::uint64_t step = 6;  // frames between samples: max(fps / 10, 1)
  std::vector<FrameObs> obs;
  std::vector<std::optional<std::uint16_t>> error;  // one per frame
  std::vector<std::optional<std::uint16_t>> clock;  // one per sampled frame
  std::vector<std::uint64_t> sample_frames;         // one per weapon sample
  std::vector<FrameFlag> melee, ammo_ink;           // one per weapon sample
  std::vector<ReportLook> report_looks;
  TrackerState tracker;
  bool operator==(const HudReader&) const = default;
};

HudReader fresh_hud_reader(std::uint32_t fps);

// Reads one stacked frame (kStackBytes) into the state.
void observe_frame(HudReader& r, std::span<const std::uint8_t> stack, const HudTables& tables);

// Whether the 16 x 80 chroma window of the combat report shows exactly one bright band.
bool combat_report_shown(std::span<const std::uint8_t> window);

// The series handed to the summary after the HUD stage.
struct HudSeries {
  std::vector<FrameObs> obs;
  std::vector<std::optional<std::uint64_t>> weapon;  // one per frame: index into seen
  std::vector<SeenWeapon> seen;
  std::vector<std::optional<std::uint16_t>> clock;
  std::vector<ReportLook> report_looks;
  std::vector<std::optional<std::uint16_t>> error;
  std::vector<FrameFlag> melee, ammo_ink;
  std::uint64_t step = 6;
  std::uint32_t fps = 60;
  bool gave_up = false;
};

// The weapon in hand at each frame, from the tracker's change log and the sampled frames.
std::vector<std::optional<std::uint64_t>> weapon_per_frame(const HudReader& r);
HudSeries hud_series(const HudReader& r, bool gave_up);

}  // namespace brenx::aim
