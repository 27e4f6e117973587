#pragma once
// The order of a montage's clips (matches in the order they were played, the clips of one match
// together, the best clip last) and the score of a candidate cut inside a clip, by which the
// velocity edit picks its headshots.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clips/sidecar.hpp"

namespace brenx::studio {

// Each group key (clip_match_key) with the smallest `created_ms` among its clips.
using FirstTimes = std::map<std::string, std::int64_t>;

FirstTimes montage_first_times(const std::vector<ClipMeta>& clips);

// Whether a goes before b: by the group's first time, the group key (bytes), `round`,
// `created_ms`, then `file` (bytes). Every clip's key must be in the table.
bool compare_montage_clips(const FirstTimes& first, const ClipMeta& a, const ClipMeta& b);

// The clips stably sorted by compare_montage_clips; then, when the last one does not have the
// highest score, the first clip with the highest score is moved to the end.
std::vector<ClipMeta> order_montage_clips(std::vector<ClipMeta> clips);

struct ScoredCut {
  std::int64_t score = 0;
  std::size_t position = 0;  // the clip's place in the candidate list
  std::int64_t time = 0;     // ms within the clip
  bool operator==(const ScoredCut&) const = default;
};

// The clip's score, plus 25 per earlier moment of the clip (moments closer than 50 ms count
// once), plus 15 when `time` closes a clip of two or more moments.
ScoredCut score_cut_time(const ClipMeta& clip, std::size_t position, std::int64_t time);

}  // namespace brenx::studio
