#pragma once
// Lining the replay's clock up with the recording's: the replay's yaw changes of the signed-in
// player are correlated with the view turns the HUD reading measured before each death, first
// over every lag in 100 ms bins, then around the best lags in half-frame steps, and finally per
// turn window to fit a clock line (offset and drift).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "aim/store/progress.hpp"
#include "aim/replay_series.hpp"
#include "aim/store/report.hpp"

namespace brenx::aim {

struct OffsetScore {
  double offset = 0;
  bool valid = false;
  double score = 0;
};

// Pearson's r from running sums; invalid for fewer than 30 pairs or a flat side.
std::pair<bool, double> pearson(double n, double sum_x, double sum_y, double sum_xx, double sum_yy,
                                double sum_xy);
// Least-squares line (intercept, slope); none for fewer than 3 points or one x.
std::optional<std::pair<double, double>> fit_line(std::span<const std::pair<double, double>> points);

// The score of offset base + k * step over all windows, or only `only_window`; appended to `out`.
std::pair<bool, double> alignment_score(std::span<const TurnWindow> windows, std::uint32_t fps,
                                        const ReplaySeries& series, double base, double step,
                                        std::optional<std::size_t> only_window, long k,
                                        std::vector<OffsetScore>& out);
// The best offset within `half_range` ms of `center` in half-frame steps, refined between them.
std::optional<OffsetScore> best_offset_near(const Turn& turn, const ReplaySeries& series,
                                            double center, double half_range,
                                            std::optional<std::size_t> only_window);

// The clock line between the recording and the replay from the turn readings and the player's
// series, with every value rounded as stored; none when the two do not line up well enough.
// `match_id` is left empty for the caller.
std::optional<ReplayAlignment> align_turns(const Turn& turn, const ReplaySeries& series);

}  // namespace brenx::aim
