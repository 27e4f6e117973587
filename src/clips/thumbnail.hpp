#pragma once
// A clip's thumbnail: one frame by ffmpeg, a tenth of a second before its last kill (the kill
// thumbnail) or a third of the way in. Blocking.
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace brenx {

// The thumbnail moment in ms and whether it is the kill thumbnail: a tenth of a second before
// the last kill inside the clip but never in its last 200 ms, else a third in, at least 500 ms.
struct ThumbnailMoment {
  std::int64_t ms = 0;
  bool kill = false;
};
ThumbnailMoment thumbnail_moment(std::int64_t duration_ms, std::span<const std::int64_t> kills);

// The clip's thumbnail: an existing one of more than 1000 bytes, else one frame by ffmpeg. Fails
// with "making a thumbnail", "ffmpeg could not make a thumbnail", or the sentence of a run that
// its bounds ended ("The clip could not be read in time", or "The clip could not be read: ffmpeg
// worked on it without getting anywhere").
Result<std::filesystem::path> make_thumbnail(const std::filesystem::path& ffmpeg,
                                             const std::filesystem::path& clip,
                                             std::int64_t duration_ms,
                                             std::span<const std::int64_t> kills);

}  // namespace brenx
