#pragma once
// What the clip jobs need to know about a clip before they build a filter graph (length, picture
// size and rate, sound), read from ffmpeg's own description of the file; and one ffmpeg run that
// turns a failure into a short sentence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace brenx {

struct ClipInfo {
  double fps = 60;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
};

inline constexpr const char* kClipUnreadable = "ffmpeg could not read that clip";

// The description ffmpeg prints for "-i clip" (its error output), parsed.
Result<ClipInfo> parse_clip_description(std::string_view text);

Result<ClipInfo> probe_clip(const std::filesystem::path& ffmpeg, const std::filesystem::path& clip);

// Runs ffmpeg with `args` to its end; `what` names the product in the messages.
Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::string_view what);


// The last line of an error output that is not blank, or "no detail".
std::string last_error_line(std::string_view err);

}  // namespace brenx
