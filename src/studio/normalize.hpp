#pragma once
// The project check that every Clip Studio project passes on its way in and out (loaded, saved,
// previewed, exported, built by an automatic edit), the project's output timeline, and the small
// text and clip helpers the studio shares. After normalize_project a project may be used without
// further checks: valid ids, texts within their lengths, values from their tables, numbers in
// range, pieces inside their clips, and music that exists on this PC.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clips/sidecar.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

namespace fs = std::filesystem;

// Limits of one project.
inline constexpr std::size_t kMostItems = 40;
inline constexpr std::size_t kMostPieces = 24;
inline constexpr std::size_t kMostCaptions = 20;
inline constexpr std::size_t kMostCaptionLines = 3;
inline constexpr std::size_t kCaptionChars = 80;
inline constexpr std::size_t kMostBeats = 5000;
inline constexpr std::size_t kMostMusicCuts = 48;
// The shortest piece of a clip that is kept, in seconds.
inline constexpr double kShortestPiece = 0.2;

// The ffmpeg xfade transition a project transition renders with, and its length in seconds.
struct Xfade {
  std::string_view name;
  double length = 0;
};

// "fade", "soft", "slide", "quickfade" and "smoothzoom" crossfade; every other name (the cut-like
// transitions and anything unknown) does not. Exact, case-sensitive.
std::optional<Xfade> xfade_for_transition(std::string_view transition);

// One item on the output timeline.
struct TimelineItem {
  double length = 0;             // the item's output seconds: its pieces' lengths summed
  std::optional<Xfade> xfade;    // the crossfade into it; never on the first item
  double overlap = 0;            // seconds it overlaps the item before (0 without a crossfade)
  double start = 0;              // where it starts on the output timeline
};

struct ProjectTimeline {
  std::vector<TimelineItem> items;  // in item order
  double total = 0;                 // seconds, without the outro card
};

ProjectTimeline project_timeline(const Project& project);

// Seconds of the finished video: the timeline, plus the outro card when branding asks for one.
double project_duration(const Project& project);

// The group key of a clip for the auto montage: its match id, else "~" and its file.
std::string clip_match_key(const ClipMeta& clip);

// Control characters become spaces, white space runs collapse to one space, both ends are
// trimmed, and the first n characters (Unicode scalar values) are kept.
std::string cut_chars(std::string_view text, std::size_t n);

// The text when it equals one of the table's values exactly, else the default.
std::string pick_value(std::string_view text, std::span<const std::string_view> table,
                       std::string_view fallback);

// A clip's file name from a name or path given from outside: trimmed, the last path component,
// ending in ".mp4" in any case, not starting with ".", at most 200 bytes, no control characters;
// none otherwise.
std::optional<std::string> clip_file_name(std::string_view text);

// An item's pieces fitted to its clip: pieces with an end that is not finite are dropped, the
// rest clamped to the clip (no limit when its length is not known) and kept when at least 0.2 s
// long, sorted by start, at most 24. A known clip of at least 0.2 s that keeps no piece gets one
// piece of the whole clip.
std::vector<Segment> normalize_item_segments(std::vector<Segment> pieces, bool length_known,
                                             double length);

// The music cuts when every pair is 0 <= from < to and inside the track (with 50 ms to spare,
// when the track's length in ms is known), at most 48 of them; else none at all.
std::vector<MusicCut> valid_music_cuts(std::vector<MusicCut> cuts, std::int64_t track_ms);

// The project made safe to use against the data folder's clips, imported audio and music cache.
// Never fails; reads the file system and the clock. The clips' sidecars are read as bounded work
// (read_clip_metas_in_time): one that does not answer in time leaves its item as it is, its
// length unknown.
Project normalize_project(const fs::path& data, Project project);

// How normalize_project reads the sidecars of the clips it finds: all of a stretch at once, in
// order, as read_clip_metas_in_time does.
using ReadSidecars = std::function<std::vector<Result<std::optional<ClipMeta>>>(std::vector<fs::path>)>;
// normalize_project with the sidecars read by `read_sidecars`: for many projects whose sidecars
// were read together.
Project normalize_project(const fs::path& data, Project project, const ReadSidecars& read_sidecars);

}  // namespace brenx::studio
