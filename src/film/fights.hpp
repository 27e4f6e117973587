#pragma once
// What Film cuts out of a match: the clip window of every lost and every won fight of an aim
// report, which won fights get clips, the file names in a match's Film folder, where a preview
// starts, and the ffmpeg argument lists of clips and stills. Reports and reviews are read as
// loose JSON: a missing or wrongly typed field skips only the fight or the value that needs it.
// All times are milliseconds on the recording's own time line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace brenx::film {

namespace fs = std::filesystem;

struct FilmTool;

// One lost fight's clip window.
struct FightWindow {
  std::int64_t life = 0;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::int64_t death_ms = 0;
  bool operator==(const FightWindow&) const = default;
};

// One won fight.
struct WonFight {
  std::int64_t life = 0;
  std::int64_t number = 0;  // 1-based among the won fights of its life, in sort order
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::uint64_t bullets = 0;
  std::int64_t moment_ms = 0;      // what the thumbnail and the preview show
  std::optional<bool> killed;      // what the review says; none when it says nothing
  bool has_sight = false;
  // "w{life}-{number}"
  std::string name() const;
  bool operator==(const WonFight&) const = default;
};

inline constexpr std::size_t kMaxPickedFights = 12;
// A clip of this size or smaller is no clip.
inline constexpr std::uint64_t kMinClipBytes = 10'000;

// The report's lost fights, in its order.
std::vector<FightWindow> fight_windows(const Json& report);
// The first entry of the report's `fights` whose integer `life` is this one; nullptr when none.
const Json* fight_of_life(const Json& report, std::int64_t life);
// The report's won fights, by life and start, numbered within each life, with what the review
// (when given) says of each.
std::vector<WonFight> won_fights(const Json& report, const Json* review);
// The won fights that get clips: those the review says were killed, else those with sight
// facts; killed first, most bullets first, earlier first; at most 12.
std::vector<WonFight> pick_fights(const Json& report, const Json* review);

// The note kind that places the preview of a reviewed fight with this lead tag; none when the
// tag is not one that places it.
std::optional<std::string_view> lead_note_kind(std::string_view lead);
// The moment a lost fight's preview is placed around: the death, or the time of the review's
// "watch" note that goes with the fight's lead.
std::int64_t lost_fight_moment(const FightWindow& w, const Json* review);

// Where a preview starts inside its clip and how long it lasts, 1.8 s before the moment where
// the clip allows; none for a window shorter than 500 ms.
struct PreviewSpan {
  std::int64_t start_ms = 0;
  std::int64_t length_ms = 0;
  bool operator==(const PreviewSpan&) const = default;
};
std::optional<PreviewSpan> preview_span(std::int64_t from_ms, std::int64_t to_ms, std::int64_t moment_ms);

// Paths in the match's Film folder.
fs::path fight_clip_path(const fs::path& data, std::string_view key, std::int64_t life);        // fight-<life>.mp4
fs::path fight_image_path(const fs::path& data, std::string_view key, std::int64_t life);       // fight-<life>.jpg
fs::path named_fight_clip_path(const fs::path& data, std::string_view key, std::string_view name);
fs::path named_fight_image_path(const fs::path& data, std::string_view key, std::string_view name);
fs::path preview_clip_path(const fs::path& data, std::string_view key, std::string_view name);  // fight-<name>-p.mp4
fs::path seen_image_path(const fs::path& data, std::string_view key, std::int64_t life);        // fight-<life>-seen.jpg
fs::path part_path(const fs::path& data, std::string_view key);                                 // part.mp4

// ffmpeg arguments (after the program's name). The seek stands before the input in each.
std::vector<std::string> cut_fight_clip(const std::string& recording, std::int64_t start_ms, std::int64_t length_ms,
                                        const FilmTool& tool, const fs::path& out);
std::vector<std::string> fight_thumbnail(const fs::path& clip, std::int64_t at_ms, const fs::path& out);
std::vector<std::string> fight_preview(const fs::path& clip, const PreviewSpan& span, const fs::path& out);

// How a quiet run ended: TimedOut when it was killed for making no progress for its bound, Spun
// when it was killed for working on without its progress report moving.
enum class QuietRun { Ok, Failed, TimedOut, Spun };
// Whether the run was killed by one of its bounds: the runs after it on the same recording or
// folder would fare no better.
inline bool stopped(QuietRun ran) { return ran == QuietRun::TimedOut || ran == QuietRun::Spun; }
// Runs ffmpeg with the arguments and nothing on its standard streams, at the priority of the
// calling thread. A run that makes no progress (no progress report, no processor time used) for
// config().film_run_floor_ms is killed: a recording that never finishes reading (a network drive
// that stopped answering) holds Film no longer, while a run that busier programs starve of the
// processor goes on however long it takes. A run that uses config().film_spin_cpu_ms of
// processor time while its progress report (frame count, output time) stands still is killed
// too: it spins.
QuietRun run_quiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace brenx::film
