#pragma once
// A player's movement samples from the game's replay turned into series that can be looked up
// at any replay time (adjusted times, horizontal speed, height, vertical speed, unwrapped yaw);
// crouches found from the height's tick-by-tick steps; and, once the replay's clock is lined up
// with the recording's, the movement facts of one fight.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aim/store/report.hpp"

namespace brenx::aim {

// The game's tick.
inline constexpr double kTickMs = 7.8125;

// One movement sample of one character, as the replay reader delivers it.
struct ReplaySample {
  bool moving = false;
  float vx = 0, vy = 0, vz = 0;  // world units per second, when moving
  double t = 0;                  // replay ms
  std::uint32_t tag = 0;
  float x = 0, y = 0, z = 0;  // world units (1/100 m)
  float yaw = 0, pitch = 0;   // degrees, 0 to 360
};

struct ReplaySeries {
  std::vector<double> times;  // adjusted replay ms
  std::vector<float> speed;   // m/s, horizontal
  std::vector<float> z;
  std::vector<float> vz;
  std::vector<double> yaw;  // unwrapped degrees
};

struct ReplayPlayer {
  std::string id;
  std::vector<ReplaySample> samples;
  ReplaySeries series;
  std::vector<std::pair<double, double>> crouch_intervals;
  std::vector<std::pair<double, double>> death_windows;
};

struct ReplayContext {
  std::vector<ReplayPlayer> players;
  std::vector<bool> enemy;
  std::vector<double> round_starts;
  std::size_t me = 0;
};

// Runs of sample indices (first, last) whose height steps down or up by a crouch's rate.
struct HeightRuns {
  std::vector<std::pair<std::size_t, std::size_t>> down;
  std::vector<std::pair<std::size_t, std::size_t>> up;
};

ReplaySeries replay_series(std::span<const ReplaySample> samples);
// The index range [first, end) of the times in [lo, hi].
std::pair<std::size_t, std::size_t> samples_between(std::span<const double> times, double lo,
                                                    double hi);
// The samples around replay time x, at most 50 ms from it; none when there are none.
std::optional<std::pair<std::size_t, std::size_t>> bracket_samples(std::span<const double> times,
                                                                  double x);
// The unwrapped yaw at replay time x, interpolated; none when no sample is near.
std::optional<double> series_value_at(const ReplaySeries& s, double x);

HeightRuns height_step_runs(const ReplaySeries& s);
std::vector<std::pair<double, double>> crouch_intervals(const ReplaySeries& s,
                                                        const HeightRuns& runs);
bool in_crouch_at(std::span<const std::pair<double, double>> intervals, double x);
// Replay times at which the signed-in player crouched.
std::vector<double> crouch_moments(const ReplaySeries& s, const HeightRuns& runs);

// The fight's movement measured on the replay, with the crouches inside it; none when the
// replay does not cover the fight's window. `moments` in recording ms.
std::optional<std::pair<Movement, std::vector<Crouch>>> replay_movement(
    const ReplaySeries& s, std::span<const std::int64_t> moments, const ReplayAlignment& alignment,
    std::int64_t start, std::int64_t end, std::optional<std::int64_t> first_bullet,
    std::span<const std::int64_t> bullets, std::span<const Pull> pulls);

}  // namespace brenx::aim
