#pragma once
// One ffmpeg run to its end, shared by everything that has ffmpeg make a file (clip cuts, GIFs
// and their poster frames): argv only, stdin and stdout discarded, the error output kept so
// that a failure can say its last line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace brenx {

// How a run ended: success, or the last line of its error output.
struct FfmpegEnd {
  bool ok = false;
  std::string detail;  // the last line that is not blank, or "no detail"
};

// Fails only when ffmpeg cannot be started (the system's reason).
Result<FfmpegEnd> run_ffmpeg_to_end(const std::filesystem::path& ffmpeg,
                                    const std::vector<std::string>& args);

// The same, a failed run reported as "ffmpeg could not make the {what}: {detail}" and a start
// failure as "running ffmpeg for the {what}".
Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::string_view what);

// The last line of an error output that is not blank, or "no detail".
std::string last_error_line(std::string_view err);

}  // namespace brenx
