#pragma once
// The focus card: one habit in front of the player, the lead finding of the service's review of
// their most recently played reviewed match, with the trend of that habit and the match's
// head-level figures. Built only from the review files on disk: every 20 s, right after start and
// at once when agent select begins, on the thread "brenx-focus", and on demand. The overlay
// controller shows it in its own card window while a card is held.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/json.hpp"

namespace brenx::film {

inline constexpr std::int64_t kFocusTickMs = 500;

// One review file found in the aim folder.
struct ReviewEntry {
  std::string key;          // the file name less ".review.json"
  Json review;
  std::int64_t file_ms = 0;  // its last write, Unix ms; 0 before 1970
};

// When the reviewed match was played: the review's "match" "playedAt" (RFC 3339 text or an
// integer), else the date and time of the last 14 digits of the key as local time, else the
// file's time.
std::int64_t review_played_at(const ReviewEntry& e);

// The card of a review (keys sorted): {"key", "playedMs", "group", "label", "category", "fix",
// "count", "of", "life", "trend", "map", "head"}; none without a usable lead.
std::optional<Json> focus_card_of(const ReviewEntry& e, std::int64_t played_ms);

// Rebuilds the held card from the aim folder's reviews (none with Film analysis off, no review,
// or a latest review without a usable lead). Each file's played time and card are kept while
// its time and size stay the same.
void build_focus_card();
// A copy of the held card, or null.
Json focus_card_snapshot();

// Waits at most `ms` for the game phase to differ from `seen`.
using PhaseWait = std::function<void(const std::optional<std::string>& seen, std::int64_t ms)>;

// The thread's body: a build at the first tick, then when 20 s have passed since the last, and at
// once when the game phase becomes "pregame". Between builds it waits through `wait` for the
// phase to change or the next build to be due (at least 500 ms); without one, it ticks every
// 500 ms on the program's clock. Returns only when `stop` says so (tests); tests may count the
// builds through `build`.
void run_focus_refresher(const std::function<std::optional<std::string>()>& phase,
                         const std::function<bool()>& stop = {},
                         const std::function<void()>& build = build_focus_card,
                         const PhaseWait& wait = {});

// Lets the overlay controller ask whether a card is held.
void install_focus_services();

// At start-up: sets the focus overlay switch from the settings (unset counts as on), lets the
// overlay controller ask whether a card is held, and starts the thread "brenx-focus".
void start_focus_worker(const App& app);

// focus_current and focus_refresh.
void register_focus_commands(Dispatcher& d, const App& app);

}  // namespace brenx::film
