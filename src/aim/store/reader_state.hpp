#pragma once
// The HUD reader's checkpoint form (`ReaderState`), kept as the `hud` object of the reading
// checkpoint: the per-frame series as runs of equal values, the sampled frames as runs of equal
// gaps, and the weapon tracker. A long reading is stopped whenever a match starts; it resumes
// from this state exactly where it stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aim/observe.hpp"
#include "aim/store/progress.hpp"
#include "common/error.hpp"

namespace brenx::aim {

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

ReaderState build_reader_state(const HudReader& r);
// The live state again, or an error when the state is not consistent or names a weapon the
// tables do not know.
Result<HudReader> restore_reader_state(const ReaderState& s, const HudTables& tables);

// The compact JSON object, keys in their fixed order.
std::string write_reader_state(const ReaderState& s);
// Reads the object (keys in any order) or positional array form.
Result<ReaderState> read_reader_state(std::string_view text);

// Stores the live state in the checkpoint.
void checkpoint_hud_reader(Progress& p, const HudReader& r);
// The live state to continue from. When the checkpoint's HUD state cannot be read or restored,
// the whole checkpoint is replaced by a fresh one (same file size) and reading starts over.
HudReader resume_hud_reader(Progress& p, std::uint32_t fps, const HudTables& tables);

}  // namespace brenx::aim
