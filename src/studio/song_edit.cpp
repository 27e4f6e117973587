#include "studio/song_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "studio/beat_sync.hpp"
#include "studio/normalize.hpp"
#include "studio/velocity.hpp"

namespace brenx::studio {
namespace {

constexpr std::int64_t kLongestSong = 240'000;  // ms
constexpr int kMostSteps = 2000;
constexpr std::size_t kLeastGrid = 17;  // a drop bar and more
constexpr double kBassBelowLoud = 20;   // dB under the drop's bass that still counts as bass
constexpr double kLoudSlack = 3;        // dB under the drop's level that still counts as loud

double mean_of(const std::vector<double>& v, std::size_t from, std::size_t n) {
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from),
                         v.begin() + static_cast<std::ptrdiff_t>(from + n), 0.0) /
         static_cast<double>(n);
}

struct Bars {
  std::vector<std::size_t> first;  // the grid index of each bar's first beat
  std::vector<bool> strong;
  std::size_t drop = 0;  // the bar that starts on the drop beat
};

Bars find_bars(const std::vector<std::int64_t>& grid, const SongLevels& levels, std::size_t d) {
  Bars bars;
  for (std::size_t b = d % 4; b + 4 < grid.size(); b += 4) bars.first.push_back(b);
  bars.drop = d / 4;
  const std::size_t n = bars.first.size();
  std::vector<double> loud(n);
  for (std::size_t k = 0; k < n; ++k) loud[k] = mean_of(levels.full, bars.first[k], 4);

  // The drop section (its first four bars) is what a strong bar is measured against.
  double drop_level = 0;
  std::vector<double> bass;
  std::size_t counted = 0;
  for (std::size_t k = bars.drop; k < n && k < bars.drop + 4; ++k, ++counted) {
    drop_level += loud[k];
    for (std::size_t j = 0; j < 4; ++j) bass.push_back(levels.low[bars.first[k] + j]);
  }
  if (counted > 0) drop_level /= static_cast<double>(counted);
  std::sort(bass.begin(), bass.end());
  const double threshold = bass.empty() ? 0 : bass[3 * bass.size() / 4];

  const bool debug = std::getenv("SONG_EDIT_DEBUG") != nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    int bass_on = 0;
    for (std::size_t j = 0; j < 4; ++j)
      if (levels.low[bars.first[k] + j] > threshold - kBassBelowLoud) ++bass_on;
    const bool strong = counted > 0 && bass_on >= 2 && loud[k] >= drop_level - kLoudSlack;
    bars.strong.push_back(strong);
    if (debug)
      std::fputs(fmt::format("bar {:>3} at {:>6} ms  loud {:>6.1f} (ref {:>6.1f})  bass on {}/4  {}\n",
                             k, grid[bars.first[k]], loud[k], drop_level, bass_on,
                             strong ? "strong" : "weak")
                     .c_str(),
                 stderr);
  }
  return bars;
}

// The bars the song keeps, in play order: from the drop, pass after pass.
std::vector<std::size_t> walk_bars(const Bars& bars, const std::vector<std::int64_t>& grid,
                                   std::int64_t length) {
  const std::size_t n = bars.first.size();
  const auto bar_ms = [&](std::size_t k) {
    return grid[bars.first[k] + 4] - grid[bars.first[k]];
  };
  std::vector<std::size_t> kept;
  std::size_t at = bars.drop, in_pass = 0;
  int steps = 0;
  while (length < kLongestSong && steps < kMostSteps) {
    if (at >= n) {
      // A pass ends on a phrase end, so the drop section comes in on the phrase.
      while (in_pass > 0 && (kept.back() - bars.drop) % 4 != 3) {
        length -= bar_ms(kept.back());
        kept.pop_back();
        --in_pass;
      }
      if (in_pass == 0) break;
      at = bars.drop;
      in_pass = 0;
      ++steps;
      continue;
    }
    if (!bars.strong[at] && !(at + 1 < n && bars.strong[at + 1])) {
      // A quiet stretch: on to the strong bar at the same place of a later phrase.
      std::size_t next = at + 4;
      while (next < n && !bars.strong[next]) next += 4;
      at = next;
      if (at >= n) continue;
    }
    kept.push_back(at);
    length += bar_ms(at);
    ++in_pass;
    ++steps;
    ++at;
  }
  return kept;
}

std::vector<MusicCut> cuts_of(const std::vector<std::size_t>& kept, const Bars& bars,
                              const std::vector<std::int64_t>& grid, std::int64_t start,
                              std::size_t d) {
  std::vector<MusicCut> cuts;
  MusicCut open{start, grid[d]};
  std::size_t expected = bars.drop;
  const auto close = [&] {
    if (open[1] > open[0]) cuts.push_back(open);
  };
  for (std::size_t k : kept) {
    const std::int64_t from = grid[bars.first[k]], to = grid[bars.first[k] + 4];
    if (k == expected && from == open[1]) {
      open[1] = to;
    } else {
      close();
      open = {from, to};
    }
    expected = k + 1;
  }
  close();
  if (cuts.size() > kMostMusicCuts) cuts.resize(kMostMusicCuts);
  return cuts;
}

}  // namespace

std::optional<Project> plan_song_edit(const SongEditContext& context, const Project& project) {
  Project work = project;
  std::vector<double> downbeats;
  auto& music = work.audio.music;
  const auto covers = [&](const std::vector<double>& levels) {
    return levels.size() + 1 >= music->beatGrid.size();
  };
  if (music && music->dropMs && context.levels && music->beatGrid.size() >= kLeastGrid &&
      covers(context.levels->full) && covers(context.levels->low)) {
    const auto& grid = music->beatGrid;
    // The first of the nearest beats, so a drop halfway between two takes the earlier.
    std::size_t d = 0;
    for (std::size_t i = 1; i < grid.size(); ++i)
      if (std::llabs(grid[i] - *music->dropMs) < std::llabs(grid[d] - *music->dropMs)) d = i;
    const Bars bars = find_bars(grid, *context.levels, d);
    const std::int64_t start = std::clamp<std::int64_t>(music->startOffsetMs, 0, grid[d]);
    const auto kept = walk_bars(bars, grid, grid[d] - start);
    auto cuts = cuts_of(kept, bars, grid, start, d);
    if (!cuts.empty()) {
      std::vector<std::int64_t> ones;
      for (std::size_t i = d % 4; i < grid.size(); i += 4) ones.push_back(grid[i]);
      downbeats = beats_through_cuts(cuts, ones);
      music->cuts = std::move(cuts);
    }
  }
  work = normalize_project(context.data, std::move(work));
  const std::vector<double> beats = music_beat_times(work);
  if (beats.empty()) return std::nullopt;
  Project out = build_velocity_edit(context.candidates, project.aspect, context.seed, beats, downbeats);
  out.id = project.id;
  out.name = project.name;
  out.createdMs = project.createdMs;
  out.audio = work.audio;
  return out;
}

}  // namespace brenx::studio
