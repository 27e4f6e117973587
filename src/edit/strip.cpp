#include "edit/strip.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "clips/sidecar.hpp"
#include "edit/probe.hpp"

namespace brenx {

std::string strip_filter(double length) {
  double rate = kStripFrames / std::max(length, 1.0);
  return fmt::format("fps={:.5f},scale=-2:90,tile={}x1", rate, kStripFrames);
}

Result<std::filesystem::path> make_timeline_strip(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& clip,
                                                  double length) {
  auto out = strip_path(clip);
  std::error_code ec;
  auto size = std::filesystem::file_size(out, ec);
  // Smaller files are left over from failed attempts.
  if (!ec && size > 1000) return out;

  auto made = run_ffmpeg(ffmpeg,
                         {"-y", "-hide_banner", "-loglevel", "error", "-i", clip.string(), "-vf",
                          strip_filter(length), "-frames:v", "1", "-q:v", "5", out.string()},
                         "timeline strip");
  // The editor never shows these; they say whether ffmpeg could not start (run_ffmpeg keeps the
  // system's error as the cause then) or failed.
  if (!made && made.error().chain().size() > 1)
    return fail(Error(made.error().root()).context("making the timeline strip"));
  if (!made || !std::filesystem::exists(out, ec))
    return fail("ffmpeg could not make the timeline strip");
  return out;
}

}  // namespace brenx
