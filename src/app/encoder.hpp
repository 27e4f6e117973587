#pragma once
// The encoder of a recording. It lives in the core rather than with the recorder because the
// sync's health check (below the recorder) names, counts and excludes encoders too, and the
// recorder itself implements the sync's recorder interface, so neither can include the other.
#include <cstdint>
#include <string>

namespace brenx {

struct Encoder {
  // MfHevc and MfH264 keep the ids the service knows; on this platform they are the program's
  // own in-process encoder. Ffmpeg is ffmpeg fed raw frames through a pipe.
  enum class Kind : std::uint8_t { MfHevc, MfH264, Ffmpeg };
  Kind kind = Kind::Ffmpeg;
  std::string codec;  // the ffmpeg encoder's name ("libx264"); empty for the built-in encoders
  bool operator==(const Encoder&) const = default;
};

// "mf-hevc", "mf-h264" or "ffmpeg-{codec}": the key of the failure counts and of the report.
std::string encoder_id(const Encoder& e);
// The encoder's name for people, as log lines and statuses show it.
std::string encoder_label(const Encoder& e);

}  // namespace brenx
