#pragma once
// What a media file says about itself, read from its container's structured fields through
// libavformat: the length, the first video stream's picture size and frame rate, and whether it
// has sound. Never from ffmpeg's printed description, whose file name and metadata lines come
// before the real ones and can be made to say anything. Clips, edits and the aim reading share
// this one reader; each rounds the length the way it needs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace brenx {

// Values beyond these come from a damaged or forged file, never from a recording.
inline constexpr double kMaxMediaFps = 240;
inline constexpr std::uint32_t kMaxMediaSide = 8192;

struct MediaVideo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> fps;  // the stream's average rate; none when the file names none
  std::optional<double> duration_s;  // the stream's own length; none when the file names none
};

struct MediaInfo {
  std::optional<double> duration_s;  // none when the container does not know its length
  std::optional<MediaVideo> video;   // the first video stream; none without a usable one
  bool has_audio = false;  // a sound stream with at least one channel
};

// Opens and reads the file's header: none when the file cannot be read as media (each caller
// says that in its own words); an error with a sentence when it states a rate above 240 frames
// a second, a side above 8192 pixels or a length that is not a finite number. A picture side
// below 16 pixels counts as no video. The reading is bounded (common/bounded_read.hpp): a file
// that stops answering gives "{what} could not be read in time", `what` naming the file as the
// caller's sentences do ("The clip").
Result<std::optional<MediaInfo>> probe_media(const std::filesystem::path& file,
                                             std::string_view what = "The file");

// The checks above on values already read (the probe applies them; exposed for the fuzz entry).
Result<void> check_media_values(const MediaInfo& info);

}  // namespace brenx
