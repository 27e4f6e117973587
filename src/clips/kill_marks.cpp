/*
 * Turns kill-feed signals and frames into kill times, headshot verdicts and a match-wide time
 * offset. Coarse signals become strict and loose event lists, which pair_kills joins to kills in
 * two passes; fine_rise_time then finds a rise in a 60 frames/s signal around an expected event.
 * Headshot checks need want_headshot_frames before the decode and headshot_verdict after it, since
 * the two share a fixed frame order. The functions keep no state between calls and report doubt as
 * an empty optional or Unsure.
 */
#include "clips/kill_marks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "clips/kill_feed.hpp"
#include "clips/kill_feed_decode.hpp"

namespace brenx {

namespace {

// A signal must climb by strictly more than this to count as a rise, in both coarse finders and in
// fine_rise_time.
constexpr double kRise = 0.0007;
// Seconds, inclusive. Shared by the pairing, nearest_event and the correction search, so all three
// agree on what counts as a match.
constexpr double kPairWithin = 0.3;

// Works on a copy because nth_element reorders its input. `k` counts from 0 and must be below
// `count`, so k = 7 of 15 is the median.
double kth_smallest(std::span<const double> s, std::size_t from, std::size_t count,
                    std::size_t k) {
  std::vector<double> w(s.begin() + static_cast<long>(from),
                        s.begin() + static_cast<long>(from + count));
  std::nth_element(w.begin(), w.begin() + static_cast<long>(k), w.end());
  return w[k];
}

// `count` must be at least 1: an empty range would yield its end iterator, which must not be
// dereferenced. The same holds for min_of.
double max_of(std::span<const double> s, std::size_t from, std::size_t count) {
  return *std::max_element(s.begin() + static_cast<long>(from),
                           s.begin() + static_cast<long>(from + count));
}

double min_of(std::span<const double> s, std::size_t from, std::size_t count) {
  return *std::min_element(s.begin() + static_cast<long>(from),
                           s.begin() + static_cast<long>(from + count));
}

// Events must arrive in time order, as only the last kept one is compared. On the 0.1 s grid a
// rise one or two samples after it is dropped, and one three samples after it is kept.
void keep_event(std::vector<double>& events, double t) {
  if (events.empty() || t - events.back() > 0.25 + 1e-9) events.push_back(t);
}

// For an entry on rows 100 to 120 this accepts m.y from 82 to 110.
bool icon_in_entry(const IconMatch& m, const FeedEntry& e) {
  return m.y + 18 >= e.first && m.y + 14 <= e.last + 4;
}

}  // namespace

void sort_kill_marks(std::vector<KillMark>& marks) {
  std::stable_sort(marks.begin(), marks.end(),
                   [](const KillMark& a, const KillMark& b) { return a.ms < b.ms; });
  // unique drops only neighbouring equals, so the sort has to come first.
  marks.erase(std::unique(marks.begin(), marks.end(),
                          [](const KillMark& a, const KillMark& b) { return a.ms == b.ms; }),
              marks.end());
}

// headshot_verdict finds these by position: gray before the kill at +0, gray and rgb at 0.5 s at
// +1 and +2, the same at 0.9 s at +3 and +4. Change both together.
void want_headshot_frames(FeedWants& wants, double t) {
  wants.frames.push_back({t - 0.3, true});
  for (const double offset : {0.5, 0.9}) {
    wants.frames.push_back({t + offset, true});
    wants.frames.push_back({t + offset, false});
  }
}

HeadshotVerdict headshot_verdict(const FeedDecode& decode, std::size_t first) {
  const auto& before = decode.frame(first);
  // Without the earlier frame an icon cannot be told from one already on screen.
  if (!before) return HeadshotVerdict::Unsure;
  bool weak = false;
  std::optional<FeedEntry> anchor;
  std::optional<std::vector<IconMatch>> old_icons;
  for (const double offset : {0.5, 0.9}) {
    const std::size_t at = first + (offset == 0.5 ? 1 : 3);
    const auto& gray = decode.frame(at);
    const auto& rgb = decode.frame(at + 1);
    if (!gray || !rgb) return HeadshotVerdict::Unsure;
    const auto entries = find_feed_rows(*rgb);
    if (entries.empty()) {
      weak = true;
      continue;
    }
    FeedEntry entry = entries.back();
    // The last entry at 0.5 s becomes the anchor. At 0.9 s the first entry within 6 rows of the
    // anchor is preferred, so that a newer entry at the end is not read instead; without one, the
    // last entry is used.
    if (offset == 0.5 || !anchor) {
      anchor = entry;
    } else {
      const auto overlapping = std::find_if(entries.begin(), entries.end(), [&](const FeedEntry& e) {
        return e.first <= anchor->last + 6 && e.last + 6 >= anchor->first;
      });
      if (overlapping != entries.end()) entry = *overlapping;
    }
    // Searched once, and only when an entry was found. The bar of 0.6 is below the 0.75 asked of a
    // new icon, so even a weaker earlier match counts as already there.
    if (!old_icons) old_icons = find_icon_matches(*before, 0.6);
    const auto icons = find_icon_matches(*gray, 0.5);
    for (const auto& icon : icons) {
      if (icon.score < 0.75 || !icon_in_entry(icon, entry)) continue;
      const bool was_there = std::any_of(old_icons->begin(), old_icons->end(), [&](const IconMatch& o) {
        return std::abs(static_cast<long>(o.x) - static_cast<long>(icon.x)) <= 6 &&
               std::abs(static_cast<long>(o.y) - static_cast<long>(icon.y)) <= 6;
      });
      if (!was_there) return HeadshotVerdict::Headshot;
    }
    // An icon in the entry that did not settle the matter, through a low score or an earlier match
    // nearby, rules out a firm NotHeadshot, though the 0.9 s frame can still give Headshot.
    if (std::any_of(icons.begin(), icons.end(),
                    [&](const IconMatch& m) { return icon_in_entry(m, entry); }))
      weak = true;
  }
  return weak ? HeadshotVerdict::Unsure : HeadshotVerdict::NotHeadshot;
}

HeadshotVerdict is_headshot_kill(const std::filesystem::path&, const std::filesystem::path& clip,
                                 double t) {
  FeedWants wants;
  want_headshot_frames(wants, t);
  const auto decode = FeedDecode::run(clip, wants);
  return decode ? headshot_verdict(*decode, 0) : HeadshotVerdict::Unsure;
}

std::vector<std::optional<double>> match_kills_to_events(std::span<const double> kills,
                                                         std::span<const double> events) {
  std::vector<std::tuple<double, std::size_t, std::size_t>> candidates;
  for (std::size_t i = 0; i < kills.size(); ++i)
    for (std::size_t j = 0; j < events.size(); ++j) {
      const double d = std::abs(events[j] - kills[i]);
      if (d <= kPairWithin) candidates.emplace_back(d, i, j);
    }
  // Candidates were added in kill, then event order, and a stable sort keeps that for ties. Taking
  // the closest first, kills at 10.0 and 10.25 with one event at 10.2 give it to the second; the
  // first stays empty.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::optional<double>> out(kills.size());
  std::vector<bool> used(events.size(), false);
  for (const auto& [d, i, j] : candidates) {
    if (out[i] || used[j]) continue;
    out[i] = events[j];
    used[j] = true;
  }
  return out;
}

std::vector<double> strict_feed_events(std::span<const double> s) {
  std::vector<double> events;
  const std::size_t n = s.size();
  if (n < 19) return events;
  for (std::size_t v = 3; v + 16 <= n; ++v) {
    const double base = max_of(s, v - 3, 3);
    // Both the first three samples and the median of 15 must clear the highest of the three
    // samples before, so at least 8 of the 15 stay up. A 0.3 s flash passes loose_feed_events but
    // fails here.
    const double level = std::min(min_of(s, v, 3), kth_smallest(s, v, 15, 7));
    if (level - base > kRise) keep_event(events, static_cast<double>(v) * 0.1);
  }
  return events;
}

std::vector<double> loose_feed_events(std::span<const double> s) {
  std::vector<double> events;
  const std::size_t n = s.size();
  if (n < 7) return events;
  for (std::size_t u = 3; u + 3 <= n; ++u) {
    const double base = max_of(s, u - 3, 3);
    const double level = min_of(s, u, 3);
    if (level - base > kRise) keep_event(events, static_cast<double>(u) * 0.1);
  }
  return events;
}

std::vector<std::optional<double>> pair_kills(std::span<const double> kills,
                                              std::span<const double> strict,
                                              std::span<const double> loose) {
  auto paired = match_kills_to_events(kills, strict);
  std::vector<double> extra;
  // Loose events within 0.25 s of a paired time are taken as that same event and left out, so a
  // second kill cannot claim it.
  for (const double e : loose) {
    const bool near = std::any_of(paired.begin(), paired.end(), [&](const std::optional<double>& p) {
      return p && std::abs(*p - e) <= 0.25;
    });
    if (!near) extra.push_back(e);
  }
  std::vector<double> left;
  std::vector<std::size_t> left_index;
  for (std::size_t i = 0; i < kills.size(); ++i)
    if (!paired[i]) {
      left.push_back(kills[i]);
      left_index.push_back(i);
    }
  const auto second = match_kills_to_events(left, extra);
  // `left_index` leads each second-pass result back to its kill's place in the input.
  for (std::size_t k = 0; k < left.size(); ++k) paired[left_index[k]] = second[k];
  return paired;
}

std::optional<double> fine_rise_time(std::span<const double> s, double from, double event) {
  // The first sample of the search, 0.15 s ahead of the event: from 9.0 and event 10.16 give
  // floor(60.6) = 60. Clamping to 1 before the cast avoids converting a negative number and leaves
  // a sample for the `before` median.
  const auto u = static_cast<std::size_t>(
      std::max(1.0, std::floor((event - 0.15 - from) * 60.0)));
  const std::size_t n = s.size();
  // Keeps the last nine samples, which give the `after` level, apart from those that give
  // `before`.
  if (n < u + 9) return std::nullopt;
  const double before = kth_smallest(s, 0, u, u / 2);
  const double after = kth_smallest(s, n - 9, 9, 4);
  if (after - before <= kRise) return std::nullopt;
  // A third of the way up, held for three samples so that a single spike does not count. Levels
  // 0.001 and 0.004 give a threshold of 0.00199.
  const double threshold = before + (after - before) * 0.33;
  for (std::size_t i = u; i + 2 < n; ++i)
    if (s[i] > threshold && s[i + 1] > threshold && s[i + 2] > threshold)
      return from + static_cast<double>(i) / 60.0;
  return std::nullopt;
}

std::vector<std::int64_t> kill_times_in_window(std::span<const std::int64_t> times,
                                               std::int64_t shift, std::int64_t length) {
  std::vector<std::int64_t> out;
  for (const auto t : times) {
    const auto moved = t - shift;
    if (moved >= 0 && moved <= length) out.push_back(moved);
  }
  return out;
}

std::optional<double> nearest_event(std::span<const double> events, double target) {
  std::optional<double> best;
  for (const double e : events) {
    const double d = std::abs(e - target);
    if (d > kPairWithin) continue;
    // Strictly closer, so with target 5.0 and events 4.75 and 5.25 the first stays.
    if (!best || d < std::abs(*best - target)) best = e;
  }
  return best;
}

std::optional<std::int64_t> choose_kill_correction(std::span<const double> estimates,
                                                   std::span<const double> events) {
  if (estimates.size() < 2) return std::nullopt;
  std::vector<double> sorted(events.begin(), events.end());
  std::sort(sorted.begin(), sorted.end());
  struct Fit {
    double d;
    std::size_t matched;
    double sum;
  };
  std::optional<Fit> best;
  // Tries -1.0 to 3.5 s in steps of 0.05. The offset is estimate minus event: estimates 12.0 and
  // 20.0 with events 10.5 and 18.5 fit best at 1.5, returned as 1500.
  for (int k = 0; k <= 90; ++k) {
    const double d = k * 0.05 - 1.0;
    Fit fit{d, 0, 0.0};
    for (const double e : estimates) {
      const double target = e - d;
      // In sorted events the nearest is either the first at or after the target or the one just
      // before it. Events are not used up, so two estimates may match the same one.
      auto it = std::lower_bound(sorted.begin(), sorted.end(), target);
      double dist = INFINITY;
      if (it != sorted.end()) dist = *it - target;
      if (it != sorted.begin()) dist = std::min(dist, target - *std::prev(it));
      if (dist <= kPairWithin) {
        ++fit.matched;
        fit.sum += dist;
      }
    }
    if (fit.matched == 0) continue;
    // More matches win first, then a distance sum lower by over 0.05 s; sums within 0.05 s of each
    // other go to the offset nearer zero.
    if (!best || fit.matched > best->matched ||
        (fit.matched == best->matched &&
         (fit.sum < best->sum - 0.05 ||
          (fit.sum <= best->sum + 0.05 && std::abs(fit.d) < std::abs(best->d)))))
      best = fit;
  }
  // Five estimates need three matches, four need two.
  if (!best || best->matched < 2 || 2 * best->matched < estimates.size()) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(best->d * 1000.0));
}

}  // namespace brenx
