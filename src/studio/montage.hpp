#pragma once
// The auto montage: a handful of library clips turned into a saved Clip Studio project in one
// call. The moments around the player's kills are picked (tight or standard), the clips ordered
// by match with the best moment last, aspect, transition, name and title text set by template,
// and an existing project rebuilt in place; the "velocity" template hands the clips to the
// velocity edit and edits the song so the first headshot lands on its drop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clips/sidecar.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "edit/effects.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

inline constexpr const char* kPickAClip = "Pick at least one clip from your library.";
inline constexpr const char* kNoHeadshots =
    "None of these clips has a confirmed headshot kill, and velocity edits use headshots only. "
    "Clips from before Kelvane 0.9.6 don't record headshots; pick clips from matches played since.";

// The moments of a clip, in seconds of the clip: around each kill (exact kill times) or around
// all of them; without kills, the whole of a short clip or a stretch of a longer one.
std::vector<Window> tight_windows(const ClipMeta& clip);
std::vector<Window> standard_windows(const ClipMeta& clip);
// Windows clamped to the clip and made pieces at speed 1; those under 0.2 s are dropped.
std::vector<Segment> windows_to_segments(double length, const std::vector<Window>& windows);

// A title caption placed by its style: "tag" top left and small, any other centred high.
Text montage_text(std::string text, std::string style, double start, double length, bool vertical);

// "1V4 CLUTCH" when the clip's label names the situation ("1v4" at a word's start), else
// "CLUTCH".
std::string clutch_title(std::string_view label);
// "SEP 29" of a clip made that local day, in English whatever the system's language.
std::string best_of_day_label(std::int64_t created_ms);

// Where the velocity edit's first headshot plays on the video timeline: the first item whose
// first piece is ramped, at the first headshot of its clip inside that piece. None when there is
// no such item, or its clip is not among `clips`.
std::optional<double> first_headshot_time(const Project& project, const std::vector<ClipMeta>& clips);

struct AutoMontageArgs {
  std::vector<std::string> files = {};
  std::optional<std::string> template_ = {};
  std::optional<std::string> aspect = {};
  std::optional<Json> music = {};
  std::optional<std::string> id = {};
  std::optional<std::string> style = {};
};

// ffmpeg's path when it can be used; asked only for a velocity montage.
using FfmpegLookup = std::function<std::optional<std::filesystem::path>()>;

// Builds and stores the montage; the stored project. Errors: kPickAClip, kNoHeadshots, the kill
// feed reading's failure, and the store's. A clip whose sidecar does not answer in time (a drive
// that stopped answering) is left out as one without a sidecar is; `log` is told of it once
// while it stays stuck.
Result<Project> build_auto_montage(const std::filesystem::path& data, const FfmpegLookup& ffmpeg,
                                   const AutoMontageArgs& args,
                                   const std::function<void(const std::string&)>& log = {});

}  // namespace brenx::studio
