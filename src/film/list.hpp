#pragma once
// The Film screen's one call: every reviewed match, whether Film analysis is on, and the reading
// pipeline: the recordings waiting in the aim queue, the one being read, and those that will not
// be read with the reason why. The reasons live in Film's status file, which
// update_watch_status keeps from the aim queue, on each call and on each Film cycle, so that
// they are kept while the screen is closed.
#include <filesystem>

#include "aim/store/retention.hpp"
#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/json.hpp"

namespace brenx::film {

namespace fs = std::filesystem;

// A skipped recording is shown for three days at most, and six at most are kept.
inline constexpr std::int64_t kSkippedKeptMs = 259'199'999;

// Copies the aim queue into the status file and records why each recording that left the queue
// without a readable report was not read ("short", "unreadable", "gone", "failed", "old"). The
// file is written only when its content changes. Under the status-file lock.
aim::Watch update_watch_status(const fs::path& data);

// The reply of film_list (keys sorted): {"analysis", "bytes", "inMatch", "matches", "now",
// "pipeline", "queued"}. Each match's short view is kept between calls while its report and
// review files keep their time and size.
Json film_list_view();

// film_list.
void register_film_list_commands(Dispatcher& d, const App& app);

}  // namespace brenx::film
