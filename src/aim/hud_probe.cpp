/*
 * Turns the shared media probe's answer into a recording's size, rate and duration, filling in a
 * missing rate or duration, and derives the analysis rate.
 */
#include "aim/hud_probe.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "common/clock.hpp"
#include "common/media_probe.hpp"

namespace brenx::aim {

Result<ProbeResult> probe_recording(const std::string&, const std::string& path) {
  auto probed = probe_media(path, std::filesystem::path(path).filename().string());
  if (!probed) return std::unexpected(std::move(probed.error()));
  const auto& media = *probed;
  if (!media || !media->video) return fail(fmt::format("ffmpeg could not describe {}", path));
  ProbeResult r;
  r.width = media->video->width;
  r.height = media->video->height;
  r.fps = media->video->fps.value_or(60.0);
  r.duration_ms = media->duration_s ? round_ms(*media->duration_s) : 0;
  return r;
}

std::uint32_t analysis_fps(double probed_fps) {
  double r = std::round(probed_fps);
  // NaN, zero and negative rates become 0 and huge ones are capped before the cast, which is
  // undefined out of range. So 59.94 and 144 give 60, and 15 gives 20.
  std::uint32_t f = !(r > 0) ? 0 : r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
  return f <= 20 ? 20 : f > 60 ? 60 : f;
}

}  // namespace brenx::aim
