#pragma once
// The aim summary: from the per-frame series of one read recording to the aim report the user
// sees. It decides whether the recording could be read, cuts the recording into lives (deaths
// from the combat report and the spectate indicator, new rounds from the round clock), turns the
// ammo and health counters into a timeline of shots, reloads, damage and heals, pairs single
// shots with the Shooting Error readout, and derives the lost fight of each death, the won
// engagements and the totals. A pure pass over its input: no files, no clock beyond the fresh
// report's stamp.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aim/observe.hpp"
#include "aim/store/report.hpp"
#include "aim/store/report_derive.hpp"

namespace brenx::aim {

// Time spans the later fight sight stage needs and the report file does not keep.
struct SummarySpans {
  std::vector<Window> melee;      // the melee label was shown
  std::vector<Window> no_weapon;  // health read, no ammo, no weapon, no melee: an ability or the spike
  bool operator==(const SummarySpans&) const = default;
};

// Fills `out` from the series. `rec.duration_ms` is the recording's duration (the clips of
// fights near its end stop there). Never fails: a recording whose HUD could not be read gives a
// report with `readable` false and its reason.
void summarize_aim(AimReport& out, const RecordingFacts& rec, const Geometry& geometry,
                   const HudSeries& series, SummarySpans* spans = nullptr);

// A stretch of equal readings: frames [first, last], `length` readings.
struct SeriesRun {
  std::uint64_t first = 0, last = 0, length = 0;
  std::uint16_t value = 0;
  bool operator==(const SeriesRun&) const = default;
};

// The runs of equal readings in frames [from, to): single readings are dropped, unread frames
// skipped, and a run of the same value as the run before it extends that run.
std::vector<SeriesRun> find_value_runs(std::span<const std::optional<std::uint16_t>> series,
                                       std::uint64_t from, std::uint64_t to);

// The bullets of a timeline's shots, in time order.
std::vector<Bullet> expand_bullets(std::span<const Event> events);

// The Shooting Error movement of the Vandal's measured shots in [from_ms, to_ms], or none when
// no shot was measured.
std::optional<Movement> error_movement(std::span<const Event> events, std::span<const Weapon> weapons,
                                       std::int64_t from_ms, std::int64_t to_ms);

}  // namespace brenx::aim
