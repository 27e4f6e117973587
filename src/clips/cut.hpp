#pragma once
// Cutting clips from a raw match recording with ffmpeg: one stretch of the recording (seeking on
// input, so only the clip's stretch is decoded) with the game's own sound lined up when it was
// recorded, the retry with the software encoder when a hardware encoder makes nothing, the
// recording's game sound and its offset, and the recording's duration in whole seconds. The
// placement of the match clock on the recording (score-mark offsets, kill times in a clip, the
// hot-key clip's name) lives with the sync's highlights, which both callers share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "common/error.hpp"
#include "sync/services.hpp"

namespace brenx {

// How one cut ended: the clip's size in bytes, or none when ffmpeg ran but left no usable clip.
// The error is for an ffmpeg that could not be started ("cutting a clip").
using CutOutcome = Result<std::optional<std::uint64_t>>;

// Milliseconds as seconds with exactly three decimals ("4.900"), as ffmpeg's time options take
// them.
std::string seconds_text(std::int64_t ms);

// The ffmpeg arguments of one cut, after the program's name.
std::vector<std::string> cut_arguments(const std::string& codec, bool hardware,
                                       const std::filesystem::path& recording,
                                       const std::optional<AudioTrack>& audio,
                                       std::int64_t start_ms, std::int64_t length_ms,
                                       const std::filesystem::path& out);

// One ffmpeg run. A clip of 9,999 bytes or less counts as none and is removed; so does the output
// of a run that its bounds ended (common/ffmpeg_run.hpp).
CutOutcome cut_clip_ffmpeg(const std::filesystem::path& ffmpeg, const std::string& codec,
                           bool hardware, const std::filesystem::path& recording,
                           const std::optional<AudioTrack>& audio, std::int64_t start_ms,
                           std::int64_t length_ms, const std::filesystem::path& out);

// The cut with the recorder's encoder; when a hardware encoder makes nothing, once more with
// libx264. A start failure is not retried.
CutOutcome cut_clip(const std::filesystem::path& ffmpeg, const std::string& codec, bool hardware,
                    const std::filesystem::path& recording,
                    const std::optional<AudioTrack>& audio, std::int64_t start_ms,
                    std::int64_t length_ms, const std::filesystem::path& out);

// The recording's game sound: its WAV and the video's start less the sound's start, so that a
// recording-clock time t sits at t + offset in the WAV. None without a WAV that exists or
// without the sound's start.
std::optional<AudioTrack> recording_audio_track(const Pending& recording);

// A length in seconds rounded to whole seconds (halves away from zero), in ms; none when it is
// negative or too large.
std::optional<std::int64_t> whole_seconds_ms(double seconds);
// The file's length from the shared media probe, as whole seconds in ms; none when the file
// cannot be read, states no length or states impossible values. `ffmpeg` is not run.
std::optional<std::int64_t> probe_duration_ms(const std::filesystem::path& ffmpeg,
                                              const std::filesystem::path& media);

}  // namespace brenx
