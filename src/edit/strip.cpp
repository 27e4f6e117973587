#include "edit/strip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "clips/sidecar.hpp"
#include "common/bounded_read.hpp"
#include "common/ffmpeg_run.hpp"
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

  // The strip's one frame comes out only once the whole clip is decoded, so its progress report
  // stands still all along: its bound on processor time grows with the clip.
  const auto spin_ms = ffmpeg_spin_cpu_ms_after(length);
  auto made = run_ffmpeg(ffmpeg,
                         {"-y", "-hide_banner", "-loglevel", "error", "-i", clip.string(), "-vf",
                          strip_filter(length), "-frames:v", "1", "-q:v", "5", out.string()},
                         "timeline strip", "The clip", spin_ms);
  // The editor never shows these; they say whether ffmpeg could not start (run_ffmpeg keeps the
  // system's error as the cause then), could not read the clip, or failed.
  if (!made && made.error().chain().size() > 1)
    return fail(Error(made.error().root()).context("making the timeline strip"));
  if (!made && (is_not_read_in_time(made.error()) || is_not_read_by_ffmpeg(made.error())))
    return fail(std::move(made.error()));
  if (!made || !std::filesystem::exists(out, ec))
    return fail("ffmpeg could not make the timeline strip");
  return out;
}

}  // namespace brenx
