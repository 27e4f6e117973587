/*
 * Turns one player's replay samples into parallel arrays, then reads crouches and one fight's
 * movement out of them. Samples must come in time order, because the time lookups are binary
 * searches on the adjusted times. Runs of crouch-rate height steps are found first; the crouch
 * functions then need those runs together with the same series, since the runs hold indices into
 * it. A fight's recording times are moved onto the replay clock through the alignment before
 * anything is measured. No state is kept between calls.
 */
#include "aim/replay_series.hpp"

#include <algorithm>
#include <cmath>

namespace brenx::aim {

ReplaySeries replay_series(std::span<const ReplaySample> samples) {
  ReplaySeries s;
  const std::size_t n = samples.size();
  s.times.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.times[i] = samples[i].t;
  // Samples sharing one time are spread backwards by whole ticks; the last keeps it.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && samples[j].t == samples[i].t) ++j;
    const std::size_t run = j - i;
    // Three samples at 1000 ms become 984.375, 992.1875 and 1000; a lone sample keeps its time.
    for (std::size_t k = 0; run >= 2 && k < run; ++k)
      s.times[i + k] = samples[i].t - static_cast<double>(run - 1 - k) * kTickMs;
    i = j;
  }
  s.speed.resize(n);
  s.z.resize(n);
  s.vz.resize(n);
  s.yaw.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = samples[i];
    double speed = 0;
    if (p.moving) {
      speed = std::hypot(static_cast<double>(p.vx), static_cast<double>(p.vy)) / 100.0;
    } else if (i > 0 && s.times[i] > s.times[i - 1]) {
      // Without a velocity, speed comes from the distance to the previous sample: 5 units in one
      // 7.8125 ms tick is 640 units/s, or 6.4 m/s. The first sample has nothing to compare with
      // and stays at 0.
      const auto& q = samples[i - 1];
      speed = std::hypot(static_cast<double>(p.x) - q.x, static_cast<double>(p.y) - q.y) /
              (s.times[i] - s.times[i - 1]) * 1000.0 / 100.0;
    }
    s.speed[i] = static_cast<float>(speed);
    s.z[i] = p.z;
    s.vz[i] = p.moving ? p.vz : 0.0f;
    if (i == 0) {
      s.yaw[i] = p.yaw;
    } else {
      // Takes the shorter way round from the previous unwrapped yaw: 350 then 10 gives w = 200, a
      // step of +20, so 370. After several turns the sum can be negative and fmod keeps that sign,
      // hence the correction below.
      double w = std::fmod(static_cast<double>(p.yaw) - s.yaw[i - 1] + 540.0, 360.0);
      if (w < 0) w += 360.0;
      s.yaw[i] = s.yaw[i - 1] + (w - 180.0);
    }
  }
  return s;
}

std::pair<std::size_t, std::size_t> samples_between(std::span<const double> times, double lo,
                                                    double hi) {
  const auto first = std::lower_bound(times.begin(), times.end(), lo) - times.begin();
  const auto end = std::upper_bound(times.begin(), times.end(), hi) - times.begin();
  // With lo above hi the end could fall before the first index; max makes that an empty range.
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(std::max(first, end))};
}

std::optional<std::pair<std::size_t, std::size_t>> bracket_samples(std::span<const double> times,
                                                                  double x) {
  const std::size_t count = times.size();
  if (count == 0) return std::nullopt;
  const auto p =
      static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), x) - times.begin());
  if (p < count && std::abs(times[p] - x) < 1e-9) return std::pair{p, p};
  if (p > 0 && p < count) {
    // Between two samples both must be within 50 ms, so nothing is interpolated across a hole even
    // when one side is close. Outside the series, the end sample alone serves and its value is
    // held.
    if (x - times[p - 1] <= 50 && times[p] - x <= 50) return std::pair{p - 1, p};
    return std::nullopt;
  }
  if (p == count) {
    if (std::abs(times[count - 1] - x) <= 50) return std::pair{count - 1, count - 1};
    return std::nullopt;
  }
  if (std::abs(times[0] - x) <= 50) return std::pair{std::size_t{0}, std::size_t{0}};
  return std::nullopt;
}

std::optional<double> series_value_at(const ReplaySeries& s, double x) {
  const auto b = bracket_samples(s.times, x);
  if (!b) return std::nullopt;
  const auto [i, j] = *b;
  if (i == j) return s.yaw[i];
  // The divisor cannot be zero: in a pair the first time is below x and the second is not.
  return s.yaw[i] + (s.yaw[j] - s.yaw[i]) * (x - s.times[i]) / (s.times[j] - s.times[i]);
}

namespace {

enum class Step { None, Down, Up };

// Up to two steps of another kind are bridged: marks at 1 and 4 make one run (0, 4), marks at 1
// and 5 make (0, 1) and (4, 5). A run begins at the sample before its first step, so the height
// difference of its ends covers the whole change.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<Step>& marks, Step kind) {
  // marks[i] is the step from sample i - 1 to sample i (marks[0] unused).
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t i = 1;
  while (i < marks.size()) {
    if (marks[i] != kind) {
      ++i;
      continue;
    }
    std::size_t last = i;
    std::size_t k = i + 1;
    while (k < marks.size() && k - last <= 3) {
      if (marks[k] == kind) last = k;
      ++k;
    }
    runs.emplace_back(i - 1, last);
    i = last + 1;
  }
  return runs;
}

}  // namespace

HeightRuns height_step_runs(const ReplaySeries& s) {
  HeightRuns out;
  const std::size_t n = s.times.size();
  if (n < 2) return out;
  std::vector<Step> marks(n, Step::None);
  for (std::size_t i = 1; i < n; ++i) {
    // Height change is judged per tick: a drop of 1.14 units over 15.625 ms is two ticks of -0.57,
    // a Down step. Vertical speed must be near zero at both samples, which keeps out jumps and
    // falls that report one.
    const double c = std::max(std::round((s.times[i] - s.times[i - 1]) / kTickMs), 1.0);
    if (!(std::abs(s.vz[i - 1]) < 1 && std::abs(s.vz[i]) < 1)) continue;
    const float e = static_cast<float>((s.z[i] - s.z[i - 1]) / c);
    if (e > -0.64f && e < -0.5f)
      marks[i] = Step::Down;
    else if (e > 0.5f && e < 0.64f)
      marks[i] = Step::Up;
  }
  out.down = runs_of(marks, Step::Down);
  out.up = runs_of(marks, Step::Up);
  return out;
}

namespace {

// The index of the sample before the first gap of more than 1000 ms in [from, to], or none.
std::optional<std::size_t> before_gap(const ReplaySeries& s, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k + 1 <= to && k + 1 < s.times.size(); ++k)
    if (s.times[k + 1] - s.times[k] > 1000) return k;
  return std::nullopt;
}

}  // namespace

// Walks the drops and rises of at least 6 units in order of their start. A crouch lasts from the
// first sample of a drop to the last sample of the next rise; further drops meanwhile, and rises
// while standing, change nothing.
std::vector<std::pair<double, double>> crouch_intervals(const ReplaySeries& s,
                                                        const HeightRuns& runs) {
  struct Ev {
    std::size_t first, last;
    bool down;
  };
  std::vector<Ev> events;
  for (auto [f, l] : runs.down)
    if (s.z[f] - s.z[l] >= 6) events.push_back({f, l, true});
  for (auto [f, l] : runs.up)
    if (s.z[l] - s.z[f] >= 6) events.push_back({f, l, false});
  std::stable_sort(events.begin(), events.end(),
                   [](const Ev& a, const Ev& b) { return a.first < b.first; });
  std::vector<std::pair<double, double>> out;
  std::optional<std::size_t> crouched;  // since this sample
  for (const auto& e : events) {
    if (crouched) {
      // A gap ends the crouch at the last sample before it. The event then falls through and is
      // handled as if standing, so a drop after the gap opens a new crouch.
      if (const auto gap = before_gap(s, *crouched, e.first)) {
        out.emplace_back(s.times[*crouched], s.times[*gap]);
        crouched.reset();
      } else {
        if (!e.down) {
          out.emplace_back(s.times[*crouched], s.times[e.last]);
          crouched.reset();
        }
        continue;
      }
    }
    if (e.down) crouched = e.first;
  }
  if (crouched) {
    const auto gap = before_gap(s, *crouched, s.times.size() - 1);
    out.emplace_back(s.times[*crouched], s.times[gap ? *gap : s.times.size() - 1]);
  }
  return out;
}

// Needs intervals in ascending order of start, as only the last one begun by x is tested. Both
// ends count as inside.
bool in_crouch_at(std::span<const std::pair<double, double>> intervals, double x) {
  const std::pair<double, double>* last = nullptr;
  for (const auto& iv : intervals)
    if (iv.first <= x) last = &iv;
  return last && x <= last->second;
}

std::vector<double> crouch_moments(const ReplaySeries& s, const HeightRuns& runs) {
  std::vector<double> out;
  for (auto [f, l] : runs.down) {
    const double d = s.z[f] - s.z[l];
    if (d < 6) continue;
    const double end = s.times[l];
    const bool up_follows = std::any_of(runs.up.begin(), runs.up.end(), [&](const auto& u) {
      return s.times[u.first] >= end - kTickMs && s.times[u.first] <= end + 400;
    });
    // A drop counts if a rise starts soon after it, if it is deep, or if the player was nearly
    // still when it began. A 10-unit drop at 3 m/s with no rise within 400 ms is left out.
    if (up_follows || d >= 18.5 || s.speed[f] < 1.0f) out.push_back(s.times[f]);
  }
  return out;
}

std::optional<std::pair<Movement, std::vector<Crouch>>> replay_movement(
    const ReplaySeries& s, std::span<const std::int64_t> moments, const ReplayAlignment& alignment,
    std::int64_t start, std::int64_t end, std::optional<std::int64_t> first_bullet,
    std::span<const std::int64_t> bullets, std::span<const Pull> pulls) {
  auto replay = [&](double r) { return replay_time_ms(alignment, r); };
  const double g = replay(static_cast<double>(start) - 500), h = replay(static_cast<double>(end));
  const auto [first, stop_at] = samples_between(s.times, g, h);
  if (first >= stop_at) return std::nullopt;
  // The window starts 500 ms before the fight; a hole of more than 50 ms at either edge or inside
  // it rejects the whole fight.
  if (s.times[first] - g > 50 || h - s.times[stop_at - 1] > 50) return std::nullopt;
  for (std::size_t k = first + 1; k < stop_at; ++k)
    if (s.times[k] - s.times[k - 1] > 50) return std::nullopt;

  Movement m;
  for (const auto b : bullets) {
    const double x = replay(static_cast<double>(b));
    const auto br = bracket_samples(s.times, x);
    if (!br) {
      // The empty entry keeps speeds in step with the bullets; only measured bullets are counted.
      m.bullet_speeds.push_back(std::nullopt);
      continue;
    }
    const auto [i, j] = *br;
    float v = s.speed[i];
    if (i != j) {
      const auto f = static_cast<float>((x - s.times[i]) / (s.times[j] - s.times[i]));
      v = s.speed[i] + (s.speed[j] - s.speed[i]) * f;
    }
    // Rounded before the comparison, so 1.004 m/s becomes 1.00 and does not count as moving.
    v = std::round(v * 100.0f) / 100.0f;
    m.bullet_speeds.push_back(v);
    ++m.measured_bullets;
    if (v > 1.0f) ++m.moving_bullets;
  }
  const auto [a, z] = samples_between(s.times, replay(static_cast<double>(start)), h);
  if (a < z)
    m.still_whole_fight = std::none_of(s.speed.begin() + static_cast<long>(a),
                                       s.speed.begin() + static_cast<long>(z),
                                       [](float v) { return v > 0.2f; });
  if (first_bullet) {
    const double b = replay(static_cast<double>(*first_bullet));
    const auto [lo, hi] = samples_between(s.times, b - 1500, b + kTickMs);
    std::optional<std::size_t> fast;
    // Searching backwards finds the latest sample at 4 m/s or more; the stop is the time from
    // there to the first sample below 0.5 m/s. If either is lacking, no stop is set.
    for (std::size_t k = hi; k > lo; --k)
      if (s.speed[k - 1] >= 4.0f) {
        fast = k - 1;
        break;
      }
    if (fast)
      for (std::size_t k = *fast; k < hi; ++k)
        if (s.speed[k] < 0.5f) {
          m.stop = Stop{std::nullopt, std::llround(s.times[k] - s.times[*fast])};
          break;
        }
  }
  m.source = "replay";

  std::vector<std::int64_t> sorted(bullets.begin(), bullets.end());
  std::sort(sorted.begin(), sorted.end());
  auto last_of = [&](const Pull& p) {
    long i = -1;
    for (std::size_t k = 0; k < sorted.size(); ++k)
      if (sorted[k] < p.t) i = static_cast<long>(k);
    // i is the last bullet before the pull, so i + n is the pull's last: with bullets at 100, 200
    // and 300, a pull at 200 with n = 2 gives i = 0 and ends at 300. A count of zero is taken as
    // one, and an index past the bullets falls back to the pull's own time.
    const long k = i + std::max<long>(p.n, 1);
    return k >= 0 && static_cast<std::size_t>(k) < sorted.size() ? sorted[static_cast<std::size_t>(k)]
                                                                  : p.t;
  };
  std::vector<Crouch> crouches;
  for (const auto moment : moments) {
    // Moments are on the recording's clock here, unlike the replay times crouch_moments returns,
    // so they must be converted before the call.
    if (moment < start - 500 || moment > end) continue;
    Crouch c{moment, std::nullopt, "replay"};
    for (std::size_t p = 0; p < pulls.size(); ++p)
      if (pulls[p].t <= moment && moment <= last_of(pulls[p])) {
        c.during_pull = static_cast<std::uint32_t>(p);
        break;
      }
    crouches.push_back(c);
  }
  return std::pair{std::move(m), std::move(crouches)};
}

}  // namespace brenx::aim
