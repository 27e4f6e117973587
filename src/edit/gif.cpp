/*
 * Cuts a short stretch out of a clip as a small silent MP4 and takes a JPEG poster from it.
 * make_gif_clip probes the clip, passes its length and picture size through gif_window and
 * gif_size, and runs ffmpeg with the results. The poster run comes last because it reads the
 * finished MP4, which check_gif_size deletes when it refuses it.
 */
#include "edit/gif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "edit/probe.hpp"

namespace brenx {

namespace fs = std::filesystem;

// If either end is not finite, the stretch falls back to 0 to 6 seconds; reversed ends are
// swapped. `length` must not be negative, as std::clamp needs its bounds in order.
std::pair<double, double> gif_window(double length, double start, double end) {
  double lo = 0, hi = 6;
  if (std::isfinite(start) && std::isfinite(end)) {
    lo = std::min(start, end);
    hi = std::max(start, end);
  }
  double s = std::clamp(lo, 0.0, length);
  double e = std::clamp(hi, 0.0, length);
  if (e - s > 6) e = s + 6;
  // Widens a short stretch, sliding it back at the clip's end: 9.8 to 10 of a 10-second clip
  // becomes 9 to 10.
  if (e - s < 1) {
    e = std::min(s + 1, length);
    s = std::max(e - 1, 0.0);
  }
  auto ms = [](double x) { return std::round(x * 1000) / 1000; };
  return {ms(s), ms(e)};
}

std::pair<std::uint32_t, std::uint32_t> gif_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {480, 270};
  // Rounds to the nearest even side, at least 2, since yuv420p halves both sides for chroma:
  // 1366x768 gives 480 by 2 * round(134.93) = 270.
  auto even = [](double x) {
    return std::max<std::uint32_t>(2, 2 * static_cast<std::uint32_t>(std::round(x / 2)));
  };
  if (w > 480) return {480, even(static_cast<double>(h) * 480 / w)};
  return {even(w), even(h)};
}

Result<void> check_gif_size(const fs::path& video) {
  std::error_code ec;
  auto size = fs::file_size(video, ec);
  // ec is tested first because a failed file_size returns no usable size.
  if (ec || size < 1000) {
    fs::remove(video, ec);
    return fail("the GIF came out empty");
  }
  if (size > kGifMaxBytes) {
    fs::remove(video, ec);
    return fail("the GIF came out larger than 8 MB; pick a shorter stretch");
  }
  return {};
}

Result<GifClip> make_gif_clip(const fs::path& ffmpeg, const fs::path& clip, const fs::path& work,
                              const std::string& base, double start, double end) {
  auto info = probe_clip(ffmpeg, clip);
  if (!info) return fail(std::move(info.error()));
  const double d = info->duration;
  if (!(std::isfinite(d) && d > 0)) return fail("that clip has no length");
  if (d < 1) return fail("that clip is shorter than a second");
  const auto [s, e] = gif_window(d, start, end);

  std::error_code ec;
  fs::create_directories(work, ec);
  const auto [w, h] = gif_size(info->width, info->height);
  GifClip out{work / (base + ".mp4"), work / (base + ".jpg"), w, h};

  auto made = run_ffmpeg(
      ffmpeg,
      {"-y", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.3f}", s), "-i",
       clip.string(), "-t", fmt::format("{:.3f}", e - s), "-an", "-vf",
       fmt::format("fps={},scale={}:{}:flags=lanczos,format=yuv420p", 20, w, h), "-c:v",
       "libx264", "-preset", "medium", "-crf", "28", "-profile:v", "main", "-pix_fmt", "yuv420p",
       "-movflags", "+faststart", out.video.string()},
      "GIF");
  if (!made) return fail(std::move(made.error()));
  if (auto r = check_gif_size(out.video); !r) return fail(std::move(r.error()));

  auto poster = run_ffmpeg(ffmpeg,
                           {"-y", "-hide_banner", "-loglevel", "error", "-i", out.video.string(),
                            "-frames:v", "1", "-q:v", "4", out.poster.string()},
                           "poster frame", "The GIF");
  if (!poster) return fail(std::move(poster.error()));
  return out;
}

}  // namespace brenx
