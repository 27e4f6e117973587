#include "clips/thumbnail.hpp"

#include <algorithm>
#include <fstream>

#include "clips/cut.hpp"
#include "clips/sidecar.hpp"
#include "common/bounded_read.hpp"
#include "common/ffmpeg_run.hpp"
#include "common/text.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// Names the clip in the sentence of a run that did not finish in time or got nowhere.
constexpr std::string_view kTheClip = "The clip";

}  // namespace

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

  // A clip on a drive that stopped answering blocks a read in the kernel. Its first bytes are
  // read first as bounded work keyed by the clip, so that many asks for a clip that does not
  // answer wait for one read, and a clip still stuck in an earlier read is not opened again;
  // ffmpeg then starts only for a clip that answers.
  auto answers = read_bounded<bool>(kTheClip, read_key(clip), [clip]() -> Result<bool> {
    std::ifstream in(clip, std::ios::binary);
    char first = 0;
    return static_cast<bool>(in.read(&first, 1));
  });
  if (!answers && is_not_read_in_time(answers.error())) return fail(std::move(answers.error()));

  // A drive that stops answering later stops ffmpeg's reads, and a damaged clip may keep ffmpeg
  // decoding without getting anywhere: the run's bounds end both, the second after far less
  // processor time than a longer run gets, as one frame needs little.
  auto run = run_ffmpeg_to_end(ffmpeg,
                               {"-y", "-hide_banner", "-loglevel", "error", "-ss", seconds_text(at.ms), "-i",
                                clip.string(), "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", image.string()},
                               kTheClip, thumbnail_spin_cpu_ms());
  if (!run) return std::unexpected(std::move(run.error()).context("making a thumbnail"));
  if (run->stopped) {
    fs::remove(image, ec);
    return fail(std::move(run->detail));
  }
  if (!run->ok || !fs::exists(image, ec)) return fail("ffmpeg could not make a thumbnail");
  if (at.kill) fs::remove(plain_thumbnail_path(clip), ec);
  return image;
}

}  // namespace brenx
