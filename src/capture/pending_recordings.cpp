/*
 * Completes a finished recording and puts it on the pending list in the settings file.
 * hand_on_recording fills in the score marks and match start that take_score_marks returned, then
 * calls store_pending_recording, which loads, prunes and saves the list under state_lock. The
 * result of that save decides whether the journal entry is forgotten or stays.
 */
#include "capture/pending_recordings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/paths.hpp"
#include "app/services.hpp"
#include "capture/hotkey_clips.hpp"
#include "capture/unfinished_recordings.hpp"
#include "common/clock.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace {

constexpr std::size_t kKeptMatches = 3;
constexpr std::int64_t kPendingMaxAgeMs = 86'400'000;
// The run of spaces that the log's long line carries in its middle.
const std::string kGap(30, ' ');

// For each entry, whether it belongs to one of the newest `kept` matches. Entries without a
// match each count as a match of their own.
std::vector<bool> among_newest_matches(const std::vector<Pending>& list, std::size_t kept) {
  std::vector<bool> recent(list.size(), false);
  std::vector<std::int64_t> seen;
  std::size_t matches = 0;
  // Entries are appended, so walking from the back meets the newest first. With kept = 3 and
  // matches A, A, B, C, D, the count is 1 at D, 2 at C and 3 at B; the next A makes it 4, so both
  // A entries stay false.
  for (std::size_t i = list.size(); i-- > 0;) {
    const auto& match = list[i].match_started_at_ms;
    const bool known = match && std::find(seen.begin(), seen.end(), *match) != seen.end();
    if (!known) {
      ++matches;
      if (match) seen.push_back(*match);
    }
    recent[i] = matches <= kept;
  }
  return recent;
}

}  // namespace

KeptMarks take_score_marks(ScoreMarks& marks) {
  std::lock_guard l(marks.mu);
  marks.last_poll_ms.store(0);
  return KeptMarks{std::exchange(marks.list, {}), marks.match_started_at_ms.load()};
}

bool store_pending_recording(UiState& ui, Pending p) {
  std::vector<Pending> removed;
  {
    std::lock_guard l(state_lock());
    State s = load_state();
    s.pendingClips.push_back(std::move(p));
    const std::int64_t oldest = clock().now_ms() - kPendingMaxAgeMs;
    const std::vector<bool> recent = among_newest_matches(s.pendingClips, kKeptMatches);
    std::vector<Pending> kept;
    for (std::size_t i = 0; i < s.pendingClips.size(); ++i) {
      Pending& q = s.pendingClips[i];
      // Either limit alone drops an entry: belonging to a recent match does not keep one that
      // stopped more than 86,400,000 ms ago.
      if (!recent[i] || q.stopped_at_ms < oldest)
        removed.push_back(std::move(q));
      else
        kept.push_back(std::move(q));
    }
    s.pendingClips = std::move(kept);
    // Returning here leaves the recordings in removed alone, because the list without them was not
    // saved.
    if (auto r = save_state(s); !r) {
      ui.log_line(fmt::format("Could not save the pending recording: {}", r.error().message()));
      return false;
    }
  }
  for (const Pending& q : removed)
    ui.log_line(sync_services().clips->remove_match_recording(q.file, "its match never synced"));
  return true;
}

void hand_on_recording(UiState& ui, Pending p, KeptMarks kept, bool empty) {
  std::vector<ScoreMark>& marks = kept.marks;
  if (!marks.empty()) marks.erase(marks.begin());
  if (marks.empty())
    ui.log_line("No score changes were seen, so the clips are placed by estimate" + kGap +
                "rather than measurement — they may sit a few seconds off.");
  p.marks = std::move(marks);
  if (kept.match_started_at_ms > 0) p.match_started_at_ms = kept.match_started_at_ms;
  if (load_state().aimAnalysis == true && !empty) {
    if (auto& enqueue = core_services().enqueue_recording) enqueue(data_dir(), p);
  }
  // The next call moves p away, but its file name and manual entries are still needed after it.
  const Pending stored = p;
  // A recording that could not be kept keeps its journal entry: the next start adopts it.
  if (store_pending_recording(ui, std::move(p))) forget_unfinished_recording(stored.file);
  if (!stored.manual.empty()) cut_hotkey_clips(ui, stored);
}

}  // namespace brenx
