#pragma once
// The window stages after the HUD reading: which stretches of the recording are read again
// (around each fight for the enemy outline, before each death for the view's turns), the small
// pool of workers that reads them while the aim thread commits results strictly in window order,
// and the outline stage's tracking and colour vote.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aim/report.hpp"
#include "aim/sight.hpp"
#include "common/error.hpp"

namespace brenx::aim {

struct FightWindow {
  std::uint64_t fight = 0;  // lost fights first, then won fights
  std::int64_t start_ms = 0, end_ms = 0;
  bool operator==(const FightWindow&) const = default;
};
struct TimeWindow {
  std::int64_t start_ms = 0, end_ms = 0;
  bool operator==(const TimeWindow&) const = default;
};

std::vector<FightWindow> fight_windows(const AimReport& report);
std::vector<TimeWindow> turn_windows(const AimReport& report);

// Runs `job` for windows done..count-1 on min(count - done, max_workers) workers (at least one)
// and hands each result to `commit` in window order on the calling thread. `commit` returns false
// to stop the stage (workers finish their current window; later results are dropped).
// `cancelled` is asked at least every 200 ms; once true the stage stops with "stopped: a match
// started". Returns the number of windows committed in all (done included), or the error that
// stopped it.
template <class R>
using WindowJob = std::function<R(std::size_t index, const std::atomic<bool>& stop)>;

struct StageOutcome {
  std::size_t done = 0;
  std::optional<Error> error;
};
StageOutcome run_window_stage(std::size_t count, std::size_t done,
                              const WindowJob<Result<std::string>>& job,
                              const std::function<bool(std::size_t, Result<std::string>)>& commit,
                              const std::function<bool()>& cancelled, std::size_t max_workers = 3);

// The outline stage after every window is read: per colour, the crosshair filter, tracking and
// the bullet vote; then the colour choice.
struct ColourTracks {
  std::vector<std::vector<Track>> per_window;  // stable tracks of each window
  bool crosshair_ignored = false;
  std::uint32_t votes = 0;
};
std::array<ColourTracks, 3> track_colours(const std::vector<SightWindow>& windows,
                                          const std::vector<FightWindow>& fight_windows,
                                          const AimReport& report, std::uint32_t fps);
// The accepted colour (index into yellow, purple, red), or none.
std::optional<std::size_t> choose_colour(const std::array<std::uint32_t, 3>& votes);
// Tracks of one window's frames of one colour.
std::vector<Track> build_tracks(const std::vector<std::vector<Detection>>& frames);

}  // namespace brenx::aim
