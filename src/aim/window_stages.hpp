#pragma once
// The two window stages of the aim reading after the summary. The fight sight stage reads the
// stretch around every fight for the enemy outline in three colours, decides which colour the
// recording uses and fills each fight's sight facts and bullet aim, then the weapon in hand and
// the health when the enemy was seen. The turn stage reads the seconds before every death for the
// view's turns. Both read their windows on the worker pool of windows.hpp, commit them in window
// order into the checkpoint, and resume after the last committed window. See docs/aim-hud.md.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aim/hud_read.hpp"
#include "aim/store/progress.hpp"
#include "aim/sight.hpp"
#include "aim/summary.hpp"
#include "aim/windows.hpp"

namespace brenx::aim {

// A detection in the checkpoint's form and back. Every field the tracking and the sight reading
// use survives the round trip; the head point and the top are kept only when they are known.
SightBox sight_box(const Detection& d);
Detection detection_of(const SightBox& b);
SightEntry saved_window(const SightWindow& w);
SightWindow loaded_window(const SightEntry& e);

// Turn windows read along by the fight sight stage: a fight's window and the seconds before its
// death cover much the same stretch, so the decode of a fight window also reads the turn windows
// that overlap it (each with the first fight window it overlaps), and the turn stage takes them
// from here instead of decoding them again. Only for the reading in which they were read: a
// reading resumed after the sight stage reads its turn windows itself.
struct WindowShare {
  std::mutex mu;
  std::map<std::pair<std::int64_t, std::int64_t>, TurnWindow> turns;  // by (start_ms, end_ms)
};

// What reads one window: the real readers decode the recording; tests put their own.
using SightJob = std::function<Result<SightWindow>(const FightWindow&, const std::atomic<bool>& stop)>;
using TurnJob = std::function<Result<TurnWindow>(const TimeWindow&, const std::atomic<bool>& stop)>;
// The sight reader starts the input's WindowShare when the report has lost fights.
SightJob sight_reader(WindowStageInput& in);
TurnJob turn_reader(const WindowStageInput& in);

// A checkpoint once more than four whole seconds passed since the stage started or since the
// last one, and after the last window.
inline constexpr std::chrono::milliseconds kSightCheckpointEvery{5000};

// The fight sight stage: fills the report's `outline`, the fights' `sight`, `bullet_aim` and
// `contact_weapon`. A window that cannot be read fails it; a match starting fails it with
// aim_cancelled(). The caller saves the checkpoint on failure.
Result<void> fight_sight_stage(WindowStageInput& in, const SightJob& job,
                               std::chrono::milliseconds checkpoint_every = kSightCheckpointEvery);
inline Result<void> fight_sight_stage(WindowStageInput& in) {
  return fight_sight_stage(in, sight_reader(in));
}

// The turn stage: extends the checkpoint's `turn` list. True when every window was committed;
// false when a window could not be read (no error: the report goes without its turns); a match
// starting fails it with aim_cancelled().
Result<bool> turn_stage(WindowStageInput& in, const TurnJob& job);
inline Result<bool> turn_stage(WindowStageInput& in) { return turn_stage(in, turn_reader(in)); }

// The weapon in hand at time t of the life that started at `life_start`: the weapon's number as
// decimal text, "knife" in a melee span, "no_gun" in a no-weapon span (or up to 150 ms after
// it), else none.
std::optional<std::string> weapon_at(const AimReport& report, const SummarySpans& spans,
                                     std::int64_t life_start, std::int64_t t);
// The health at time t within the life span [life_start, life_end], from the damage and heal
// events of that span; `fallback` when the span has none.
std::optional<std::uint16_t> health_at(const AimReport& report, std::int64_t life_start,
                                       std::int64_t life_end, std::int64_t t,
                                       std::optional<std::uint16_t> fallback);
// Every fight's `contact_weapon`, and the `hp_at_seen` of every fight that has a sight.
void fill_contact_weapons(AimReport& report, const SummarySpans& spans);

}  // namespace brenx::aim
