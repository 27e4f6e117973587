#pragma once
// A synthetic replay track and the turn readings a recording of it would give: the player's yaw
// wanders smoothly at the replay's tick, and the recording's clock runs `offset_ms` plus
// `drift_ms_per_min` ahead of the replay's.
#include <cstdint>
#include <vector>

#include "aim/store/progress.hpp"
#include "aim/replay_series.hpp"

namespace brenx::aim::test {

struct TrackPlan {
  double length_ms = 12 * 60'000;
  double offset_ms = 73'412.3;
  double drift_ms_per_min = 0;
  std::uint32_t fps = 60;
  std::size_t windows = 16;
  double window_s = 9;
  double dropout = 0.1;  // share of frames without a reading
  double noise = 0.05;   // of the turn's typical size
  unsigned seed = 1;
};

std::vector<ReplaySample> wandering_samples(const TrackPlan& plan);
// The turn windows the HUD reading would give over the same track.
Turn turns_of(const TrackPlan& plan, const ReplaySeries& series);

}  // namespace brenx::aim::test
