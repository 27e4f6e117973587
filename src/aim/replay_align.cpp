/*
 * Finds the offset that turns recording time into replay time, where replay time is recording time
 * minus offset. align_turns drives it: it sums the view turns into 100 ms bins, scores whole-bin
 * lags against the replay's yaw changes, and passes the best few to best_offset_near, which calls
 * alignment_score frame by frame. The winner must be both strong and clearly ahead of the
 * runner-up. Each window then votes with its own offset, and those votes give a line with drift,
 * or the single best offset when a line is not supported.
 */
#include "aim/replay_align.hpp"

#include <algorithm>
#include <cmath>

namespace brenx::aim {

namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Running sums let a correlation be taken without storing the pairs, which matters because one is
// computed for each lag tried.
struct Sums {
  double n = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;
  void add(double a, double b) {
    n += 1;
    x += a;
    y += b;
    xx += a * a;
    yy += b * b;
    xy += a * b;
  }
  std::pair<bool, double> r() const { return pearson(n, x, y, xx, yy, xy); }
};

// Rounds down for negative values too: -50 over 100 gives -1, where a plain integer cast would
// give 0.
double floor_div(double a, double b) { return std::floor(a / b); }

}  // namespace

std::pair<bool, double> pearson(double n, double sum_x, double sum_y, double sum_xx, double sum_yy,
                                double sum_xy) {
  if (n < 30) return {false, 0};
  const double sxx = sum_xx - sum_x * sum_x / n;
  // Besides a constant side, this stops rounding from leaving a tiny or negative variance under
  // the square root.
  if (sxx <= 1e-9) return {false, 0};
  const double syy = sum_yy - sum_y * sum_y / n;
  if (syy <= 1e-9) return {false, 0};
  return {true, (sum_xy - sum_x * sum_y / n) / std::sqrt(sxx * syy)};
}

std::optional<std::pair<double, double>> fit_line(std::span<const std::pair<double, double>> points) {
  if (points.size() < 3) return std::nullopt;
  double mx = 0, my = 0;
  for (const auto& [x, y] : points) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(points.size());
  my /= static_cast<double>(points.size());
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sxx += (x - mx) * (x - mx);
    sxy += (y - my) * (x - mx);
  }
  if (sxx <= 0) return std::nullopt;
  // Points (0,10), (1,12), (2,14) have means 1 and 12, sxx 2 and sxy 4, so the slope is 2 and the
  // intercept 10.
  const double slope = sxy / sxx;
  return std::pair{my - mx * slope, slope};
}

std::pair<bool, double> alignment_score(std::span<const TurnWindow> windows, std::uint32_t fps,
                                        const ReplaySeries& series, double base, double step,
                                        std::optional<std::size_t> only_window, long k,
                                        std::vector<OffsetScore>& out) {
  const double o = base + static_cast<double>(k) * step;
  const double frame = 1000.0 / fps;
  Sums sums;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (only_window && *only_window != w) continue;
    const auto& win = windows[w];
    for (std::size_t l = 1; l < win.dx.size(); ++l) {
      if (!win.dx[l]) continue;
      // Frame l's time on the replay clock. Its dx is compared with the yaw change over the frame
      // that ends there.
      const double tf = static_cast<double>(win.from_ms) + static_cast<double>(l) * frame - o;
      const auto y1 = series_value_at(series, tf - frame);
      const auto y2 = series_value_at(series, tf);
      // The sign is flipped because dx and yaw grow in opposite directions; without it the right
      // offset would score strongly negative.
      if (y1 && y2) sums.add(-static_cast<double>(*win.dx[l]), *y2 - *y1);
    }
  }
  const auto [valid, score] = sums.r();
  // Appended even when invalid, so that neighbours in the list stay exactly one step apart, which
  // best_offset_near relies on.
  out.push_back({o, valid, score});
  return {valid, score};
}

std::optional<OffsetScore> best_offset_near(const Turn& turn, const ReplaySeries& series,
                                            double center, double half_range,
                                            std::optional<std::size_t> only_window) {
  // Half a frame in ms. At 60 fps that is 8.33, so a range of 200 gives 24 steps each side and 49
  // scores.
  const double s = 500.0 / turn.fps;
  const long m = std::lround(half_range / s);
  std::vector<OffsetScore> scores;
  for (long k = -m; k <= m; ++k)
    alignment_score(turn.windows, turn.fps, series, center, s, only_window, k, scores);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (scores[i].valid && (!best || scores[i].score >= scores[*best].score)) best = i;
  if (!best) return std::nullopt;
  OffsetScore out = scores[*best];
  const std::size_t b = *best;
  // Fits a parabola through the best score and its neighbours and moves to its top, at most half a
  // step. Scores 0.80, 0.90, 0.86 give d = -0.14 and a shift of 0.21 steps towards the better
  // side. At the edge of the range, or beside an invalid score, the grid offset stands. The score
  // itself is not refined.
  if (b > 0 && b + 1 < scores.size() && scores[b - 1].valid && scores[b + 1].valid) {
    const double sl = scores[b - 1].score, sr = scores[b + 1].score;
    const double d = sl - 2 * out.score + sr;
    if (std::abs(d) > 1e-12) out.offset += std::clamp((sl - sr) * 0.5 / d, -0.5, 0.5) * s;
  }
  return out;
}

std::optional<ReplayAlignment> align_turns(const Turn& turn, const ReplaySeries& series) {
  // The frame rate must be a multiple of 10 so that a 100 ms bin holds a whole number of frames.
  if (turn.fps < 10 || turn.fps % 10 != 0 || turn.windows.empty() || series.times.empty())
    return std::nullopt;
  const std::uint32_t g = turn.fps / 10;
  const double frame = 1000.0 / turn.fps;

  // Recording bins of 100 ms.
  struct Bin {
    double t, value;
  };
  std::vector<Bin> bins;
  for (const auto& w : turn.windows) {
    for (std::size_t k = 0; (k + 1) * g <= w.dx.size(); ++k) {
      double sum = 0;
      std::uint32_t count = 0;
      for (std::size_t f = k * g; f < (k + 1) * g; ++f)
        if (w.dx[f]) {
          sum += -static_cast<double>(*w.dx[f]);
          ++count;
        }
      // A bin needs two thirds of its frames, and its mean is scaled up to a full bin. With 6
      // frames per bin, 4 readings summing to 8 give 12, while 3 readings are dropped.
      if (count * 3 >= g * 2)
        bins.push_back({static_cast<double>(w.from_ms) + 100.0 * static_cast<double>(k),
                        g * (sum / count)});
    }
  }
  if (bins.size() < 30) return std::nullopt;

  // Replay bins: the yaw at each 100 ms, a frame early.
  const double a = std::floor(series.times.front()), b = std::ceil(series.times.back());
  const auto qa = static_cast<long>(floor_div(a, 100)), qb = static_cast<long>(floor_div(b, 100));
  const long j0 = qa - 1;
  std::vector<std::optional<double>> yaw(static_cast<std::size_t>(qb + 2 - j0 + 1));
  // The frame's shift is needed because the first dx of a bin already covers the turn from the
  // frame before the bin.
  for (long j = j0; j <= qb + 2; ++j)
    yaw[static_cast<std::size_t>(j - j0)] = series_value_at(series, 100.0 * static_cast<double>(j) - frame);
  // Coarse lags over the whole replay. A bin at r pairs, for lag L, with replay bin
  // (r - L) / 100; bins whose time is not on the 100 ms grid never pair.
  std::vector<double> dyaw(yaw.size(), 0.0);
  std::vector<char> has(yaw.size(), 0);
  for (std::size_t i = 0; i + 1 < yaw.size(); ++i)
    if (yaw[i] && yaw[i + 1]) {
      dyaw[i] = *yaw[i + 1] - *yaw[i];
      has[i] = 1;
    }
  std::vector<std::pair<long, double>> grid;  // (r / 100, value)
  for (const auto& bin : bins)
    if (bin.t == std::floor(bin.t / 100.0) * 100.0)
      grid.emplace_back(static_cast<long>(bin.t / 100.0), bin.value);
  std::vector<std::pair<double, double>> candidates;  // (lag, r)
  // Lags run from the recording's first bin against the replay's end to its last bin against the
  // replay's start. This covers every overlap only when the windows come in time order.
  const auto k_first = static_cast<long>(floor_div(bins.front().t - b, 100));
  const auto k_last = static_cast<long>(floor_div(bins.back().t - a, 100)) + 1;
  // Half of the bins must pair up, so that a short chance overlap cannot win with a high score.
  const double need = std::max(30.0, static_cast<double>(bins.size()) / 2.0);
  const long last_j = static_cast<long>(yaw.size()) - 1;
  for (long k = k_first; k <= k_last; ++k) {
    Sums sums;
    for (const auto& [q, value] : grid) {
      const long j = q - k - j0;  // index of replay bin q - k
      if (j < 0 || j >= last_j || !has[static_cast<std::size_t>(j)]) continue;
      sums.add(value, dyaw[static_cast<std::size_t>(j)]);
    }
    if (sums.n < need) continue;
    if (const auto [valid, r] = sums.r(); valid) candidates.emplace_back(100.0 * static_cast<double>(k), r);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  std::vector<double> lags;
  for (const auto& [lag, r] : candidates) {
    if (lags.size() == 3) break;
    // Kept lags lie more than a second apart; otherwise the neighbours of one peak would take all
    // three places and the runner-up test below would compare that peak with itself.
    if (std::none_of(lags.begin(), lags.end(), [&](double t) { return std::abs(t - lag) <= 1000; }))
      lags.push_back(lag);
  }

  // Fine offsets around them.
  std::vector<OffsetScore> results;
  for (const double lag : lags)
    if (auto r = best_offset_near(turn, series, lag, 200, std::nullopt)) results.push_back(*r);
  if (results.empty()) return std::nullopt;
  std::stable_sort(results.begin(), results.end(),
                   [](const OffsetScore& x, const OffsetScore& y) { return x.score > y.score; });
  const double best = results[0].offset, score = results[0].score;
  if (score < 0.3) return std::nullopt;
  // Two distant offsets that score almost alike are ambiguous: 0.62 against 0.55 is refused.
  if (results.size() >= 2 && score - results[1].score < 0.08) return std::nullopt;

  // The clock line from each window's own offset.
  std::vector<std::pair<double, double>> points;
  for (std::size_t w = 0; w < turn.windows.size(); ++w) {
    const auto own = best_offset_near(turn, series, best, 150, w);
    // A result at the edge of the 150 ms search means the window's true peak may lie outside it,
    // so it gets no vote.
    if (!own || own->score < 0.3 || std::abs(own->offset - best) >= 149) continue;
    const auto& win = turn.windows[w];
    const auto present = std::count_if(win.dx.begin(), win.dx.end(),
                                       [](const std::optional<float>& v) { return v.has_value(); });
    // The vote is placed at the window's start plus half the time its readings cover: 120 readings
    // at 60 fps put it 1000 ms in.
    points.emplace_back(static_cast<double>(win.from_ms) + static_cast<double>(present) * frame / 2,
                        own->offset);
  }
  ReplayAlignment out;
  out.correlation = std::round(score * 1000.0) / 1000.0;
  out.windows = static_cast<std::uint32_t>(turn.windows.size());
  // Agreement and error of the kept points against the line.
  auto settle = [&](std::span<const std::pair<double, double>> kept, double intercept,
                    double slope) {
    // The count is stored even for one point or none, but an error needs at least two.
    out.windows_agreeing = static_cast<std::uint32_t>(kept.size());
    if (kept.size() < 2) return;
    double sq = 0;
    for (const auto& [x, y] : kept) sq += (y - (intercept + slope * x)) * (y - (intercept + slope * x));
    out.error_ms = round1(std::sqrt(sq / static_cast<double>(kept.size())));
  };
  auto near_line = [&](double intercept, double slope) {
    std::vector<std::pair<double, double>> kept;
    for (const auto& p : points)
      if (std::abs(p.second - (intercept + slope * p.first)) <= 60) kept.push_back(p);
    return kept;
  };
  bool fitted = false;
  if (!points.empty()) {
    const auto [lo, hi] = std::minmax_element(points.begin(), points.end());
    // Pairs compare by time first, so this is the spread in time. Under ten minutes, small errors
    // in the offsets would pass for drift.
    if (hi->first - lo->first >= 600000) {
      if (const auto fit1 = fit_line(points)) {
        const auto kept = near_line(fit1->first, fit1->second);
        // The first fit only serves to drop points more than 60 ms off it; the second uses the
        // rest. A slope of 0.0005 is 30 ms per minute and passes, while more than 50 falls back to
        // the constant offset.
        if (const auto fit2 = fit_line(kept); fit2 && std::abs(fit2->second * 60000) <= 50) {
          // With drift, the stored offset is the line's value at recording time 0, not the best
          // offset found above.
          out.offset_ms = round1(fit2->first);
          out.drift_ms_per_min = round1(fit2->second * 60000);
          settle(kept, fit2->first, fit2->second);
          fitted = true;
        }
      }
    }
  }
  if (!fitted) {
    out.offset_ms = round1(best);
    out.drift_ms_per_min = 0;
    settle(near_line(best, 0), best, 0);
  }
  return out;
}

}  // namespace brenx::aim
