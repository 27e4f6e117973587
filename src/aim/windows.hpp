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
#include <type_traits>
#include <utility>
#include <vector>

#include "aim/store/report.hpp"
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
// The start and end of the life with this index; (0, the largest time) for an index out of range.
std::pair<std::int64_t, std::int64_t> life_span(const AimReport& report, std::uint64_t life);
// The bullet times of fight number `fight` (lost fights first, then won fights); none when out
// of range.
const std::vector<std::int64_t>& fight_bullets(const AimReport& report, std::uint64_t fight);
std::vector<TimeWindow> turn_windows(const AimReport& report);

// How many windows a stage reads side by side.
inline constexpr std::size_t kWindowWorkers = 3;

// Runs `job` for windows done..count-1 on min(count - done, max_workers) workers (at least one)
// and hands each result to `commit` in window order on the calling thread. `commit` returns false
// to stop the stage (workers finish their current window; later results are dropped).
// `cancelled` is asked at least every 200 ms; once true the stage stops with "stopped: a match
// started". Returns the number of windows committed in all (done included), or the error that
// stopped it. The job returns a Result; a job that throws gives a failed result for its window.
template <class R>
using WindowJob = std::function<R(std::size_t index, const std::atomic<bool>& stop)>;

struct StageOutcome {
  std::size_t done = 0;
  std::optional<Error> error;
};

// The pool itself, blind to the result type: `run` reads window i into the caller's slot i and
// `commit` takes slot i over.
StageOutcome run_window_slots(std::size_t count, std::size_t done,
                              const std::function<void(std::size_t, const std::atomic<bool>&)>& run,
                              const std::function<bool(std::size_t)>& commit,
                              const std::function<bool()>& cancelled, std::size_t max_workers = kWindowWorkers);

template <class Job, class Commit>
StageOutcome run_window_stage(std::size_t count, std::size_t done, Job&& job, Commit&& commit,
                              const std::function<bool()>& cancelled, std::size_t max_workers = kWindowWorkers) {
  using R = std::invoke_result_t<Job&, std::size_t, const std::atomic<bool>&>;
  // Each slot is written by one worker and read by the aim thread only after the pool handed
  // its index over (under the pool's lock).
  std::vector<std::optional<R>> slots(count);
  auto run = [&](std::size_t i, const std::atomic<bool>& stop) {
    try {
      slots[i].emplace(job(i, stop));
    } catch (const std::exception& e) {
      slots[i].emplace(std::unexpected(Error(std::string("the window's reading failed: ") + e.what())));
    } catch (...) {
      slots[i].emplace(std::unexpected(Error("the window's reading stopped unexpectedly")));
    }
  };
  auto take = [&](std::size_t i) {
    R r = std::move(*slots[i]);
    slots[i].reset();
    return static_cast<bool>(commit(i, std::move(r)));
  };
  return run_window_slots(count, done, run, take, cancelled, max_workers);
}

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
