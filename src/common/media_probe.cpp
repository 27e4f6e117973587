/*
 * Turns what libavformat reports about a file into a MediaInfo. probe_media hands the work to
 * read_bounded, which runs probe_here; that opens the input, walks its streams and passes the
 * result through check_media_values before returning it. An unreadable file comes back as an empty
 * optional, while libraries that cannot be loaded or values out of bounds come back as errors.
 */
#include "common/media_probe.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "common/bounded_read.hpp"
#include "common/media_calls.hpp"
#include "common/media_input.hpp"

namespace brenx {

namespace {

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

}  // namespace

Result<void> check_media_values(const MediaInfo& info) {
  // Absent values pass. The finite checks matter because a NaN compares false with any limit and
  // would slip through the upper bounds.
  if (info.duration_s && !std::isfinite(*info.duration_s))
    return fail("The file's length is not a finite number.");
  if (info.video) {
    const auto& v = *info.video;
    if (v.width > kMaxMediaSide || v.height > kMaxMediaSide)
      return fail(fmt::format("The video's picture of {}x{} is larger than {} pixels a side.",
                              v.width, v.height, kMaxMediaSide));
    if (v.fps && !std::isfinite(*v.fps)) return fail("The video's frame rate is not a finite number.");
    if (v.fps && *v.fps > kMaxMediaFps)
      return fail(fmt::format("The video's frame rate of {:g} frames a second is above {:g}.",
                              *v.fps, kMaxMediaFps));
  }
  return {};
}

namespace {

Result<std::optional<MediaInfo>> probe_here(const std::filesystem::path& file) {
  // Declared before the input so that it is destroyed after it: closing the context still calls
  // into the libraries.
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  AVFormatContext* raw = nullptr;
  if (open_media_input(&raw, file.c_str()) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, InputCloser> ic(raw);
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) return std::nullopt;

  MediaInfo info;
  // The container counts in units of 1/AV_TIME_BASE second, so 12,500,000 becomes 12.5 s.
  if (ic->duration != AV_NOPTS_VALUE)
    info.duration_s = static_cast<double>(ic->duration) / AV_TIME_BASE;
  bool seen_video = false;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;
    // A stream without channels is one that nothing could be decoded from (random bytes read
    // as MP3 give one).
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->ch_layout.nb_channels > 0)
      info.has_audio = true;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO || seen_video) continue;
    // Only the first video stream counts, as a player shows it.
    seen_video = true;
    // Tested while still signed, so a negative size never reaches the unsigned casts. A later,
    // larger stream does not take this one's place, since seen_video is already set.
    if (par->width < 16 || par->height < 16) continue;
    MediaVideo v;
    v.width = static_cast<std::uint32_t>(par->width);
    v.height = static_cast<std::uint32_t>(par->height);
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) v.fps = av_q2d(st->avg_frame_rate);
    // Ticks times the time base: 180,000 ticks at 1/90,000 give 2 s.
    if (st->duration != AV_NOPTS_VALUE && st->duration >= 0 && st->time_base.num > 0 &&
        st->time_base.den > 0)
      v.duration_s = static_cast<double>(st->duration) * av_q2d(st->time_base);
    info.video = v;
  }
  if (auto ok = check_media_values(info); !ok) return std::unexpected(std::move(ok.error()));
  return std::optional<MediaInfo>(info);
}

}  // namespace

Result<std::optional<MediaInfo>> probe_media(const std::filesystem::path& file, std::string_view what) {
  // The path is captured by copy, since a reading that was given up can outlast this call.
  return read_bounded<std::optional<MediaInfo>>(what, read_key(file), [file] { return probe_here(file); });
}

}  // namespace brenx
