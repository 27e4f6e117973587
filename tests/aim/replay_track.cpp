/*
 * Makes matching test input from one plan: yaw samples on the replay's clock, and the picture
 * shifts that a recording would show on its own clock. The first function walks the yaw at random;
 * the second looks the yaw up in a series supplied by the caller and adds dropouts and noise. Both
 * seed their generators from the plan, so repeated calls with the same plan and series agree.
 */
#include "aim/replay_track.hpp"

#include <cmath>
#include <random>

namespace brenx::aim::test {

std::vector<ReplaySample> wandering_samples(const TrackPlan& plan) {
  std::mt19937 rng(plan.seed);
  std::normal_distribution<double> kick(0.0, 1.0);
  std::vector<ReplaySample> out;
  double yaw = 90, rate = 0;  // degrees, degrees per second
  for (double t = 0; t <= plan.length_ms; t += kTickMs) {
    // The turning rate drifts and decays: smooth turns of a few tens of degrees a second.
    rate = rate * 0.995 + kick(rng) * 6.0;
    yaw += rate * kTickMs / 1000.0;
    ReplaySample s;
    s.t = t;
    s.tag = static_cast<std::uint32_t>(out.size());
    // The walk is unbounded, and the second fmod lifts negative angles: -10 becomes 350.
    s.yaw = static_cast<float>(std::fmod(std::fmod(yaw, 360.0) + 360.0, 360.0));
    out.push_back(s);
  }
  return out;
}

Turn turns_of(const TrackPlan& plan, const ReplaySeries& series) {
  std::mt19937 rng(plan.seed + 100);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  Turn turn;
  turn.fps = plan.fps;
  const double frame = 1000.0 / plan.fps;
  const auto frames = static_cast<std::size_t>(plan.window_s * plan.fps);
  const double first = plan.offset_ms + 5'000, last = plan.offset_ms + plan.length_ms - 20'000;
  for (std::size_t w = 0; w < plan.windows; ++w) {
    TurnWindow win;
    // Dividing by windows - 1 puts the last window exactly on `last`, and needs at least two
    // windows.
    const double at = first + (last - first) * static_cast<double>(w) / (plan.windows - 1);
    win.from_ms = static_cast<std::int64_t>(std::floor(at / 100.0)) * 100;
    for (std::size_t l = 0; l < frames; ++l) {
      const double r = static_cast<double>(win.from_ms) + static_cast<double>(l) * frame;
      auto replay = [&](double rec) {
        return rec - (plan.offset_ms + plan.drift_ms_per_min * rec / 60'000.0);
      };
      const auto y2 = series_value_at(series, replay(r));
      const auto y1 = series_value_at(series, replay(r - frame));
      // A gap still takes a slot, so index l keeps meaning from_ms + l * frame.
      if (!y1 || !y2 || unit(rng) < plan.dropout) {
        win.dx.push_back(std::nullopt);
        continue;
      }
      // A turn that increases the yaw reads as a negative shift of the picture.
      const double turned = -(*y2 - *y1) * 12.0;
      win.dx.push_back(static_cast<float>(turned + noise(rng) * plan.noise * 6.0));
    }
    turn.windows.push_back(std::move(win));
  }
  return turn;
}

}  // namespace brenx::aim::test
