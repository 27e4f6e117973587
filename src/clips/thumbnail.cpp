#include "clips/thumbnail.hpp"

#include <algorithm>

#include "clips/cut.hpp"
#include "clips/sidecar.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace brenx {

namespace fs = std::filesystem;

ThumbnailMoment thumbnail_moment(std::int64_t duration_ms, std::span<const std::int64_t> kills) {
  std::optional<std::int64_t> last;
  for (auto k : kills)
    if (k >= 0 && k <= duration_ms && (!last || k > *last)) last = k;
  if (last)
    return {std::min(std::max<std::int64_t>(duration_ms - 200, 0),
                     std::max<std::int64_t>(*last - 100, 0)),
            true};
  return {std::max<std::int64_t>(duration_ms / 3, 500), false};
}

Result<fs::path> make_thumbnail(const fs::path& ffmpeg, const fs::path& clip,
                                std::int64_t duration_ms, std::span<const std::int64_t> kills) {
  const ThumbnailMoment at = thumbnail_moment(duration_ms, kills);
  const fs::path image = at.kill ? kill_thumbnail_path(clip) : plain_thumbnail_path(clip);
  std::error_code ec;
  if (auto size = fs::file_size(image, ec); !ec && size > 1000) return image;

  // The process runner itself, not the editor's ffmpeg runner: the clip library sits below the
  // editor, which builds on it.
  Command cmd{ffmpeg.string(),
              {"-y", "-hide_banner", "-loglevel", "error", "-ss", seconds_text(at.ms), "-i",
               clip.string(), "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
               image.string()}};
  RunOptions opts;
  opts.capture_stdout = false;
  auto run = run_process(cmd, opts);
  if (!run) return std::unexpected(std::move(run.error()).context("making a thumbnail"));
  if (!run->ok() || !fs::exists(image, ec)) return fail("ffmpeg could not make a thumbnail");
  if (at.kill) fs::remove(plain_thumbnail_path(clip), ec);
  return image;
}

}  // namespace brenx
