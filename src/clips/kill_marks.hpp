#pragma once
// From the kill feed to a clip's kill marks and to the match's kill-time correction: the pieces
// that work on times and frames only. The steps that read and write sidecars build on these.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "clips/sidecar.hpp"

namespace brenx {

// Marks in time order (stable); of several marks at the same millisecond only the first stays.
void sort_kill_marks(std::vector<KillMark>& marks);

enum class HeadshotVerdict { Headshot, NotHeadshot, Unsure };

struct FeedWants;
class FeedDecode;

// Whether the kill at `t` seconds of the clip shows a new headshot icon in its feed entry. A
// decode of its own (`ffmpeg` is not run); the reading asks for these frames in its one decode:
inline constexpr std::size_t kHeadshotFrames = 5;
// Adds the frames the verdict at `t` reads to `wants` (kHeadshotFrames of them, in order).
void want_headshot_frames(FeedWants& wants, double t);
// The verdict from the frames asked from `first` on.
HeadshotVerdict headshot_verdict(const FeedDecode& decode, std::size_t first);
HeadshotVerdict is_headshot_kill(const std::filesystem::path& ffmpeg,
                                 const std::filesystem::path& clip, double t);

// Pairs kills with feed events at most 0.3 s away, closest pairs first (ties in kill, then
// event order); each event serves one kill. Per kill, the paired event's time.
std::vector<std::optional<double>> match_kills_to_events(std::span<const double> kills,
                                                         std::span<const double> events);

// The two event finders of a clip's coarse 10 frames/s signal (s from its first sample).
std::vector<double> strict_feed_events(std::span<const double> s);
std::vector<double> loose_feed_events(std::span<const double> s);

// The rise of a 60 frames/s signal that starts at `from` s, the event expected at `event` s:
// the kill's time in s, or none when the signal shows no clear rise.
std::optional<double> fine_rise_time(std::span<const double> s, double from, double event);

// Pairs kills (s in the clip) with the coarse events the way the reading does: strict events
// first, then the loose events away from those paired for the kills left.
std::vector<std::optional<double>> pair_kills(std::span<const double> kills,
                                              std::span<const double> strict,
                                              std::span<const double> loose);

// The times t - shift with 0 <= t - shift <= length, in their order.
std::vector<std::int64_t> kill_times_in_window(std::span<const std::int64_t> times,
                                               std::int64_t shift, std::int64_t length);

// The match's correction in ms from kill estimates and feed events on the kill axis (s): the
// offset from -1 s to +3.5 s that matches most estimates within 0.3 s; none when fewer than two
// estimates, nothing matches, or fewer than two or half of them match.
std::optional<std::int64_t> choose_kill_correction(std::span<const double> estimates,
                                                   std::span<const double> events);

// The first event within 0.3 s of `target`, replaced by any later one strictly closer.
std::optional<double> nearest_event(std::span<const double> events, double target);

}  // namespace brenx
