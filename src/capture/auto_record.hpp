#pragma once
// Auto-recording per match: whether and with which encoder a match is recorded (with delayed
// retries and a low-disk stop), the score-change marks that later place clips in the recording,
// and the removal of a match recording once its clips are cut.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "sync/riot.hpp"
#include "sync/watcher.hpp"

namespace brenx {

// The score marks of the current match recording. Lock order: the watcher context's
// `match_mu` before `mu`.
struct ScoreMarks {
  std::mutex mu;
  std::vector<ScoreMark> list;
  // Unix ms of the previous qualifying presence poll; 0: none.
  std::atomic<std::int64_t> last_poll_ms{0};
  // Unix ms at which the current match's first recording started (0: none yet). Every part of
  // a match whose recording is restarted carries it, so its parts count as one match.
  std::atomic<std::int64_t> match_started_at_ms{0};
};

// Starts the match recording unless one runs, auto-clipping is off, the match was given up or
// its next attempt is not due; tries the encoder candidates in order and keeps the match's
// bookkeeping (fallbacks, retries, late start). Blocks while a start waits for the capture.
void start_match_recording(WatcherContext& ctx, ScoreMarks& marks, std::string_view phase);

// On a qualifying poll (a recording runs, the presence is "ingame" with a known round count)
// notes a mark when the round count differs from the last mark's, at the midpoint between this
// poll and the previous one.
void track_score_marks(WatcherContext& ctx, ScoreMarks& marks,
                       const std::optional<Presence>& presence);

}  // namespace brenx
