/*
 * Turns timeline events and raw readings into the summary values a report stores. Shots are spread
 * into single bullet times, sorted, and grouped into trigger pulls, and the totals are then
 * counted from those pulls life by life. Separate rules decide the outline colour from votes, find
 * restarts of the round clock, and cut long paths and tracks down to a fixed size. The functions
 * share no state and work only on what is passed in, but grouping relies on bullets already being
 * in time order.
 */
#include "aim/store/report_derive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brenx::aim {

// The range checks come before the cast because converting a NaN or an out-of-range double to an
// integer is undefined. With fps 0 the division gives NaN at position 0, hence 0, and infinity at
// a positive position, hence the largest value.
std::int64_t ms_at_frame(double position, std::uint32_t fps) {
  double ms = std::round(position * 1000.0 / fps);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::vector<std::int64_t> shot_bullets(const Event& shot) {
  std::vector<std::int64_t> out;
  if (shot.kind != Event::Kind::Shot || shot.n == 0) return out;
  std::int64_t n = shot.n;
  out.reserve(shot.n);
  // Counts back from the shot's time, so the last bullet lands exactly on `t`. With t 1000,
  // span_ms 200 and n 3 the times are 867, 934 and 1000, each offset being cut to whole
  // milliseconds.
  for (std::int64_t k = 0; k < n; ++k) out.push_back(shot.t - (shot.span_ms * (n - 1 - k)) / n);
  return out;
}

std::vector<Bullet> bullets_of(std::span<const Event> events) {
  std::vector<Bullet> out;
  for (const auto& e : events)
    for (auto t : shot_bullets(e)) out.push_back({t, e.weapon, e.span_ms == 0});
  std::stable_sort(out.begin(), out.end(), [](const Bullet& a, const Bullet& b) { return a.t < b.t; });
  return out;
}

std::string_view pull_kind(std::uint32_t n) {
  if (n <= 1) return "tap";
  if (n <= 3) return "burst";
  return "spray";
}

std::vector<Pull> group_pulls(std::span<const Bullet> bullets) {
  std::vector<Pull> pulls;
  const Bullet* prev = nullptr;
  for (const auto& b : bullets) {
    // The gap is measured from the previous bullet, not from the start of the pull, so a long
    // spray stays one pull. Bullets at 0, 150 and 300 form one pull of 3; a gap of exactly 200
    // starts a new one.
    if (prev && b.t - prev->t < 200 && b.weapon == prev->weapon) {
      ++pulls.back().n;
    } else {
      pulls.push_back(Pull{b.t, 1, "", b.weapon});
    }
    prev = &b;
  }
  // Named only after grouping, when each count is final.
  for (auto& p : pulls) p.kind = std::string(pull_kind(p.n));
  return pulls;
}

namespace {
void count_one(PullCounts& c, const Pull& p) {
  if (p.n <= 1) ++c.tap;
  else if (p.n <= 3) ++c.burst;
  else ++c.spray;
}
}  // namespace

PullCounts count_pulls(std::span<const Pull> pulls) {
  PullCounts c;
  for (const auto& p : pulls) count_one(c, p);
  return c;
}

Totals compute_totals(std::span<const std::vector<Event>> life_events) {
  Totals t;
  for (const auto& events : life_events) {
    // Each life is grouped on its own, so a pull never runs across two lives, however close their
    // bullets are.
    auto bullets = bullets_of(events);
    t.bullets += static_cast<std::uint32_t>(bullets.size());
    for (const auto& p : group_pulls(bullets)) {
      count_one(t.pulls, p);
      auto it = std::find_if(t.by_weapon.begin(), t.by_weapon.end(),
                             [&](const WeaponTotals& w) { return w.weapon == p.weapon; });
      if (it == t.by_weapon.end()) {
        t.by_weapon.push_back(WeaponTotals{p.weapon, 0, {}});
        // Adding an entry may move the vector's storage, so the iterator is taken again.
        it = std::prev(t.by_weapon.end());
      }
      it->bullets += p.n;
      count_one(it->pulls, p);
    }
    for (const auto& e : events) {
      if (e.kind == Event::Kind::Reload) ++t.reloads;
      if (e.kind == Event::Kind::Death) ++t.deaths;
    }
  }
  std::stable_sort(t.by_weapon.begin(), t.by_weapon.end(),
                   [](const WeaponTotals& a, const WeaponTotals& b) {
                     // Ascending by weapon number, with the entry that has no weapon last.
                     if (a.weapon && b.weapon) return *a.weapon < *b.weapon;
                     return a.weapon.has_value() && !b.weapon.has_value();
                   });
  return t;
}

ShootingError shooting_error_summary(std::uint32_t matched, std::uint32_t bullets) {
  ShootingError s;
  // With nothing matched the default record is returned, without the note.
  if (matched == 0) return s;
  s.read = true;
  s.note = "Read for " + std::to_string(matched) + " of " + std::to_string(bullets) + " bullets.";
  return s;
}

Outline outline_vote(OutlineVotes votes, std::array<bool, 3> flags) {
  static constexpr const char* kColours[] = {"yellow", "purple", "red"};
  std::array<std::uint32_t, 3> v = {votes.yellow, votes.purple, votes.red};
  std::size_t top = 0;
  for (std::size_t i = 1; i < 3; ++i)
    if (v[i] >= v[top]) top = i;  // a tie goes to the later colour
  std::uint32_t runner_up = 0;
  for (std::size_t i = 0; i < 3; ++i)
    if (i != top) runner_up = std::max(runner_up, v[i]);
  Outline o;
  o.bullets_near = votes;
  // The winner needs at least 3 votes and one and a half times the runner-up. 6 against 4 passes
  // (12 >= 12), 5 against 4 does not (10 < 12), so a tie never yields a colour.
  if (v[top] >= 3 && 2ull * v[top] >= 3ull * runner_up) {
    o.colour = kColours[top];
    o.crosshair_ignored = flags[top];
  }
  return o;
}

std::vector<Event> clock_events(std::span<const ClockReading> readings) {
  std::vector<Event> out;
  std::optional<std::uint16_t> last_agreed;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const auto& a = readings[i - 1];
    const auto& b = readings[i];
    if (!a.value || !b.value) continue;
    // Two neighbouring readings confirm each other when equal or one second down. A lone misread
    // therefore neither raises an event nor moves `last_agreed`.
    bool agree = *b.value == *a.value || *b.value + 1 == *a.value;
    if (!agree) continue;
    // A restart is a confirmed value more than 2 above the last confirmed one. After 10, the pair
    // 100, 99 gives an event at the time of the 100 reading with clock_s 99. The first confirmed
    // pair only sets the starting point.
    if (last_agreed && *b.value > *last_agreed + 2) {
      Event e;
      e.kind = Event::Kind::Clock;
      e.t = a.t;
      e.clock_s = *b.value;
      out.push_back(e);
    }
    last_agreed = *b.value;
  }
  return out;
}

std::vector<std::size_t> thin_indices(std::size_t n, std::size_t keep) {
  std::vector<std::size_t> out;
  // Handling keep below 2 here, by returning all indices, also keeps the division by keep - 1
  // below from being by zero.
  if (n <= keep || keep < 2) {
    for (std::size_t i = 0; i < std::min(n, keep < 2 ? n : keep); ++i) out.push_back(i);
    return out;
  }
  // Adding half the divisor rounds to the nearest index. For n 100 and keep 40, k 0 gives 0, k 1
  // gives 118 / 39 = 3 and k 39 gives 99.
  for (std::size_t k = 0; k < keep; ++k)
    out.push_back((k * (n - 1) + (keep - 1) / 2) / (keep - 1));
  return out;
}

std::vector<PathPoint> thin_path(std::vector<PathPoint> path) {
  if (path.size() <= 40) return path;
  std::vector<PathPoint> out;
  for (auto i : thin_indices(path.size(), 40)) out.push_back(path[i]);
  return out;
}

void thin_track(std::vector<TrackSample>& track, std::int64_t& step_ms) {
  if (track.empty()) {
    step_ms = 0;
    return;
  }
  if (track.size() <= 240) return;
  // The old length is taken before the track is replaced, since the new step depends on it: 300
  // samples at 50 ms become 240 at 63 ms.
  std::int64_t n = static_cast<std::int64_t>(track.size());
  std::vector<TrackSample> out;
  for (auto i : thin_indices(track.size(), 240)) out.push_back(track[i]);
  track = std::move(out);
  step_ms = (n * step_ms + 239) / 240;
}

void sort_events(std::vector<Event>& events) {
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
}

}  // namespace brenx::aim
