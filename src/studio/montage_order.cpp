/*
 * Puts clips in playing order and rates possible cuts inside a clip. order_montage_clips builds
 * the table of first times from the very list it sorts, so each lookup in the comparison finds its
 * key. The best clip is moved only after the sort.
 */
#include "studio/montage_order.hpp"

#include <algorithm>
#include <tuple>

#include "studio/normalize.hpp"

namespace brenx::studio {

FirstTimes montage_first_times(const std::vector<ClipMeta>& clips) {
  FirstTimes first;
  for (const ClipMeta& c : clips) {
    auto [it, fresh] = first.try_emplace(clip_match_key(c), c.created_ms);
    if (!fresh) it->second = std::min(it->second, c.created_ms);
  }
  return first;
}

bool compare_montage_clips(const FirstTimes& first, const ClipMeta& a, const ClipMeta& b) {
  std::string ka = clip_match_key(a);
  std::string kb = clip_match_key(b);
  // at() throws for a key that is not in the table.
  std::int64_t ta = first.at(ka);
  std::int64_t tb = first.at(kb);
  // std::string compares its chars as unsigned bytes, a prefix first.
  return std::tie(ta, ka, a.round, a.created_ms, a.file) <
         std::tie(tb, kb, b.round, b.created_ms, b.file);
}

std::vector<ClipMeta> order_montage_clips(std::vector<ClipMeta> clips) {
  FirstTimes first = montage_first_times(clips);
  std::stable_sort(clips.begin(), clips.end(), [&](const ClipMeta& a, const ClipMeta& b) {
    return compare_montage_clips(first, a, b);
  });
  if (clips.size() >= 2) {
    auto best = std::max_element(clips.begin(), clips.end(),
                                 [](const ClipMeta& a, const ClipMeta& b) { return a.score < b.score; });
    // A last clip that ties with the best stays; otherwise the clips after the best each move one
    // place forward.
    if (clips.back().score != best->score) std::rotate(best, best + 1, clips.end());
  }
  return clips;
}

ScoredCut score_cut_time(const ClipMeta& clip, std::size_t position, std::int64_t time) {
  std::vector<std::int64_t> all(clip.kills);
  all.insert(all.end(), clip.heads.begin(), clip.heads.end());
  std::sort(all.begin(), all.end());
  // Kills at 1000 and 5000 with a headshot at 1010 leave 1000 and 5000. A cut at 5000 then has one
  // earlier moment and closes the clip: 25 + 15 points.
  std::vector<std::int64_t> kept;
  for (std::int64_t t : all)
    if (kept.empty() || t - kept.back() >= 50) kept.push_back(t);
  std::int64_t before = std::count_if(kept.begin(), kept.end(),
                                      [&](std::int64_t t) { return t < time - 50; });
  bool closing = kept.size() >= 2 &&
                 std::none_of(kept.begin(), kept.end(), [&](std::int64_t t) { return t > time + 50; });
  return {clip.score + 25 * before + (closing ? 15 : 0), position, time};
}

}  // namespace brenx::studio
