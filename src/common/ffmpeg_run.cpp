#include "common/ffmpeg_run.hpp"

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"

namespace brenx {

std::string last_error_line(std::string_view err) {
  auto lines = split_lines(err);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_space(line).empty()) return std::string(line);
  }
  return "no detail";
}

Result<FfmpegEnd> run_ffmpeg_to_end(const std::filesystem::path& ffmpeg,
                                    const std::vector<std::string>& args) {
  Command cmd{ffmpeg.string(), args};
  RunOptions opts;
  opts.capture_stdout = false;
  auto run = run_process(cmd, opts);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->ok()) return FfmpegEnd{true, {}};
  return FfmpegEnd{false, last_error_line(lossy_utf8(run->err_tail))};
}

Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::string_view what) {
  auto end = run_ffmpeg_to_end(ffmpeg, args);
  if (!end) return fail(std::move(end.error()).context(fmt::format("running ffmpeg for the {}", what)));
  if (end->ok) return {};
  return fail(fmt::format("ffmpeg could not make the {}: {}", what, end->detail));
}

}  // namespace brenx
