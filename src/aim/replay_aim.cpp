/*
 * Measures crosshair placement on the replay's samples. nearest_sample and alive_at answer where a
 * player was and whether they lived at a replay time, and preaim_error builds on both to give the
 * angle between one player's view and another. replay_preaim uses that angle twice: first to pick
 * the enemy a fight was against, then to sample the error over the fight. apply_replay_aim writes
 * the results into the report; fights are timed on the recording's clock, so their part needs an
 * alignment, while crosshair height needs only the replay.
 */
#include "aim/replay_aim.hpp"

#include <algorithm>
#include <cmath>

namespace brenx::aim {

namespace {

constexpr double kDeg = 57.29577951308232;

// Pitch stored as 0 to 360 becomes signed, so 350 reads as -10, which is 10 degrees below level.
double signed_pitch(float p) { return p > 180.0f ? static_cast<double>(p) - 360.0 : p; }
double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

std::optional<std::size_t> nearest_sample(std::span<const ReplayPlayer> players, std::size_t p,
                                          double x, double tolerance) {
  const auto& times = players[p].series.times;
  // The binary search needs times in ascending order. Only the entry at or after x and the one
  // before it can be nearest.
  const auto b = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), x) -
                                          times.begin());
  std::optional<std::size_t> best;
  for (const std::size_t c : {b - 1, b}) {
    if (c >= times.size()) continue;  // b - 1 wraps when b is 0
    const double d = std::abs(times[c] - x);
    if (d > tolerance) continue;
    if (!best || d < std::abs(times[*best] - x)) best = c;
  }
  return best;
}

bool alive_at(std::span<const ReplayPlayer> players, std::size_t p, double x) {
  // Both ends of a death window count as dead, and 20 ms more after it, the same reach
  // preaim_error gives its sample lookups.
  return std::none_of(players[p].death_windows.begin(), players[p].death_windows.end(),
                      [&](const auto& w) { return w.first <= x && x <= w.second + 20; });
}

std::optional<PreaimError> preaim_error(const ReplayContext& ctx, std::size_t other, double x) {
  const auto& players = ctx.players;
  const auto i = nearest_sample(players, ctx.me, x, 20);
  if (!i) return std::nullopt;
  const auto& me = players[ctx.me];
  const double c = me.series.times[*i];
  // The other player is looked up at the time of the sample found for me, not at x, so the two
  // positions are at most 20 ms apart.
  const auto j = nearest_sample(players, other, c, 20);
  if (!j) return std::nullopt;
  const auto& them = players[other];
  const double d = them.series.times[*j];
  if (!alive_at(players, ctx.me, c) || !alive_at(players, other, d)) return std::nullopt;
  const auto& a = me.samples[*i];
  const auto& b = them.samples[*j];
  const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
  const double dist = std::hypot(dx, dy);
  // Under 50 units, half a metre by the conversion below, a small position change swings the angle
  // too far to be useful.
  if (dist < 50) return std::nullopt;
  PreaimError e;
  // Wraps the difference into [-180, 180) so that crossing north does not look like a full turn.
  // Bearing 10 with yaw 350 gives 200 after the modulo, hence 20 degrees.
  double w = std::fmod(std::atan2(dy, dx) * kDeg - a.yaw + 540.0, 360.0);
  if (w < 0) w += 360.0;
  e.dh = w - 180.0;
  const float rise = b.z - a.z;
  e.dv = std::atan2(static_cast<double>(rise) - 3.0, dist) * kDeg - signed_pitch(a.pitch);
  e.dist_m = dist / 100.0;
  e.crouched = in_crouch_at(me.crouch_intervals, c) || in_crouch_at(them.crouch_intervals, d);
  return e;
}

std::optional<Preaim> replay_preaim(const ReplayContext& ctx, const ReplayAlignment& alignment,
                                    const std::string& anchor, std::int64_t anchor_ms,
                                    std::int64_t start, std::int64_t end,
                                    std::span<const std::int64_t> bullets) {
  auto replay = [&](double r) { return replay_time_ms(alignment, r); };
  std::vector<double> times;
  for (const auto b : bullets)
    if (b >= start - 200 && b <= end) times.push_back(replay(static_cast<double>(b)));
  if (times.empty())
    for (auto r = std::max(anchor_ms, start); r <= end; r += 100)
      times.push_back(replay(static_cast<double>(r)));
  if (times.empty()) return std::nullopt;

  std::optional<std::size_t> picked;
  double picked_median = 0;
  for (std::size_t p = 0; p < ctx.players.size(); ++p) {
    if (!ctx.enemy[p]) continue;
    std::vector<double> angles;
    for (const double t : times)
      if (const auto e = preaim_error(ctx, p, t)) angles.push_back(std::hypot(e->dh, e->dv));
    // An enemy must be measurable at half the times or more: with 5 times, 3 angles pass and 2 do
    // not.
    if (angles.size() * 2 < times.size() || angles.empty()) continue;
    std::sort(angles.begin(), angles.end());
    // For an even count this is the upper middle value, the third of four.
    const double median = angles[angles.size() / 2];
    if (median <= 8 && (!picked || median < picked_median)) {
      picked = p;
      picked_median = median;
    }
  }
  if (!picked) return std::nullopt;

  Preaim out;
  out.anchor_ms = anchor_ms;
  out.anchor = anchor;
  out.pick_deg = round2(picked_median);
  std::int64_t m = anchor_ms - 2500;
  if (end < m) return std::nullopt;
  // The division rounds up, so at most 120 steps cover the whole span. A span of 6000 ms gives a
  // step of 51, and spans up to 5950 ms keep 50.
  const std::int64_t step = std::max<std::int64_t>(50, (std::max<std::int64_t>(0, end - m) + 118) / 119);
  for (; m <= end && out.samples.size() < 120; m += step) {
    const auto e = preaim_error(ctx, *picked, replay(static_cast<double>(m)));
    if (!e) continue;
    out.samples.push_back({m, e->crouched ? std::nullopt : std::optional<double>(round2(e->dv)),
                           round2(e->dh), std::round(e->dist_m * 10.0) / 10.0});
  }
  if (out.samples.empty()) return std::nullopt;
  return out;
}

void apply_replay_aim(AimReport& report, const ReplayContext& ctx,
                      const std::optional<ReplayAlignment>& alignment) {
  // Cleared first so that an earlier value does not survive a replay without usable running time.
  report.crosshair_height.reset();
  const auto& me = ctx.players[ctx.me];
  if (me.samples.size() >= 2) {
    double moving = 0, level = 0, low = 0, high = 0;
    for (std::size_t i = 0; i + 1 < me.samples.size(); ++i) {
      const auto& s = me.samples[i];
      const double t = me.series.times[i];
      if (!s.moving) continue;
      // Written as negated comparisons, so a NaN speed is skipped as well.
      if (!(std::hypot(static_cast<double>(s.vx), static_cast<double>(s.vy)) / 100.0 > 2.75)) continue;
      if (!(std::abs(s.vz) < 1)) continue;
      if (in_crouch_at(me.crouch_intervals, t) || !alive_at(ctx.players, ctx.me, t)) continue;
      if (!ctx.round_starts.empty() && t < ctx.round_starts.front()) continue;
      // A sample counts until the next one, capped at 50 ms, so a 400 ms hole in the track adds
      // only 50.
      const double dt = std::clamp(me.series.times[i + 1] - t, 0.0, 50.0);
      moving += dt;
      const double p = signed_pitch(s.pitch);
      if (p < -1.6718868228800159)
        low += dt;
      else if (p > 1.4140563951880414)
        high += dt;
      else
        level += dt;
    }
    if (moving > 0)
      report.crosshair_height = CrosshairHeight{std::llround(moving), std::llround(level),
                                                std::llround(low), std::llround(high)};
  }
  if (!alignment) return;
  // The anchor is the best known start of the encounter: the sighting, else the first bullet, else
  // the fight's start.
  auto anchor_of = [](const std::optional<Sight>& sight, std::optional<std::int64_t> first_bullet,
                      std::int64_t start) -> std::pair<std::string, std::int64_t> {
    if (sight) return {"seen", sight->enemy_seen_ms};
    if (first_bullet) return {"first_bullet", *first_bullet};
    return {"start", start};
  };
  for (auto& f : report.fights) {
    const auto [anchor, at] = anchor_of(f.sight, f.first_bullet_ms, f.start_ms);
    f.preaim = replay_preaim(ctx, *alignment, anchor, at, f.start_ms, f.death_ms, f.bullets);
  }
  for (auto& w : report.won) {
    const auto [anchor, at] = anchor_of(w.sight, w.first_bullet_ms, w.start_ms);
    w.preaim = replay_preaim(ctx, *alignment, anchor, at, w.start_ms, w.end_ms, w.bullets);
  }
}

}  // namespace brenx::aim
