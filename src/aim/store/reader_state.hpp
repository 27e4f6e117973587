#pragma once
// The HUD reader's checkpoint form (`ReaderState`), kept as the `hud` object of the reading
// checkpoint: the per-frame series as runs of equal values, the sampled frames as runs of equal
// gaps, and the weapon tracker. The HUD reader turns its working state into this snapshot and
// back (aim/reader_checkpoint.hpp); the store only writes and reads it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aim/store/report.hpp"  // Mask
#include "common/error.hpp"

namespace brenx::aim {

// One frame's observation of the HUD.
struct FrameObs {
  std::optional<std::uint16_t> ammo, health;
  bool report = false, spectate = false;
  bool operator==(const FrameObs&) const = default;
};

// What the HUD reader keeps of one look at the combat report.
struct ReportLook {
  std::vector<std::uint16_t> dealt;
  std::uint64_t frame = 0;
  std::vector<std::uint16_t> taken;
  bool operator==(const ReportLook&) const = default;
};

// The weapon tracker's working state.
struct SeenWeapon {
  Mask mask{};
  std::optional<std::string> name;
  std::uint8_t slot = 0;  // 0 primary, 1 sidearm
  bool operator==(const SeenWeapon&) const = default;
};

struct Rival {
  std::uint64_t index = 0, count = 0, first = 0;
  bool operator==(const Rival&) const = default;
};

struct FreshSighting {
  std::uint64_t n = 0;
  Mask mask{};
  bool operator==(const FreshSighting&) const = default;
};

struct WeaponChange {
  std::uint64_t n = 0;
  bool present = false;
  std::uint64_t index = 0;
  bool operator==(const WeaponChange&) const = default;
};

struct TrackerState {
  std::vector<SeenWeapon> seen;
  std::optional<std::uint64_t> current;
  std::optional<Rival> rival;
  std::array<std::vector<FreshSighting>, 2> fresh;
  std::vector<WeaponChange> changes;
  std::uint64_t misses = 0;
  std::uint64_t first_miss = 0;
  std::uint64_t n = 0;
  bool operator==(const TrackerState&) const = default;
};

template <class V, class C = std::uint32_t>
struct Run {
  C count = 0;
  V value{};
  bool operator==(const Run&) const = default;
};

using ObsRun = Run<FrameObs>;
using ValueRun = Run<std::optional<std::uint16_t>>;
using FlagRun = Run<bool>;
using GapRun = Run<std::uint64_t>;

struct ReaderState {
  std::uint32_t fps = 60;
  std::uint64_t frames = 0;
  std::vector<ObsRun> obs;
  std::vector<ValueRun> error;
  std::vector<ValueRun> clock;
  std::vector<GapRun> sample_gaps;
  std::vector<FlagRun> melee;
  std::vector<FlagRun> ammo_ink;
  std::vector<ReportLook> report_looks;
  TrackerState tracker;
  bool operator==(const ReaderState&) const = default;
};

// The most frames a checkpoint may hold: a day of video at 60 frames per second. A damaged
// checkpoint must not make the reader expand runs into gigabytes.
inline constexpr std::uint64_t kMaxReaderFrames = 60ull * 60 * 60 * 24;

// The compact JSON object, keys in their fixed order.
std::string write_reader_state(const ReaderState& s);
// Reads the object (keys in any order) or positional array form.
Result<ReaderState> read_reader_state(std::string_view text);

}  // namespace brenx::aim
