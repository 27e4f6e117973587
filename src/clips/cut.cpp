/*
 * Builds the ffmpeg command line for one stretch of a recording, runs it and judges the outcome by
 * the size of the file it leaves. cut_clip goes through cut_clip_ffmpeg and calls it again with
 * libx264 only when a hardware run gave no size. recording_audio_track supplies the offset that
 * cut_arguments adds to the start, so the two must agree on its sign. Times stay in whole
 * milliseconds until seconds_text prints them.
 */
#include "clips/cut.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/ffmpeg_run.hpp"
#include "common/media_probe.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// A clip this small holds no usable picture: it is ffmpeg's leftover of a failed encode.
constexpr std::uint64_t kSmallestClip = 9'999;

}  // namespace

std::string seconds_text(std::int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  // Negating as unsigned keeps even the smallest int64 defined; -4900 becomes 4900 and prints as
  // "-4.900".
  std::uint64_t a = ms < 0 ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
  return fmt::format("{}{}.{:03}", sign, a / 1000, a % 1000);
}

std::vector<std::string> cut_arguments(const std::string& codec, bool hardware,
                                       const fs::path& recording,
                                       const std::optional<AudioTrack>& audio,
                                       std::int64_t start_ms, std::int64_t length_ms,
                                       const fs::path& out) {
  // ffmpeg applies options to the next file named, so each -ss must stay ahead of its own -i.
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error",
                                "-ss", seconds_text(start_ms), "-i", recording.string()};
  if (audio) {
    // A start of 5000 with an offset of 1500 reads the sound from 6500; a negative sum is raised
    // to 0.
    const std::int64_t sound_at = std::max<std::int64_t>(start_ms + audio->offset_ms, 0);
    a.insert(a.end(), {"-ss", seconds_text(sound_at), "-i", audio->file.string(), "-map", "0:v:0",
                       "-map", "1:a:0", "-c:a", "aac", "-b:a", "160k"});
  } else {
    a.insert(a.end(), {"-c:a", "copy"});
  }
  a.insert(a.end(), {"-t", seconds_text(length_ms), "-c:v", codec});
  // libx264 has no preset p6, so the flag must change together with the codec.
  if (hardware)
    a.insert(a.end(), {"-preset", "p6", "-rc", "vbr", "-b:v", "4M", "-maxrate", "6M", "-bufsize",
                       "8M"});
  else
    a.insert(a.end(), {"-preset", "veryfast", "-crf", "28", "-maxrate", "6M", "-bufsize", "8M",
                       "-pix_fmt", "yuv420p"});
  a.insert(a.end(), {"-movflags", "+faststart", out.string()});
  return a;
}

CutOutcome cut_clip_ffmpeg(const fs::path& ffmpeg, const std::string& codec, bool hardware,
                           const fs::path& recording, const std::optional<AudioTrack>& audio,
                           std::int64_t start_ms, std::int64_t length_ms, const fs::path& out) {
  auto run = run_ffmpeg_to_end(ffmpeg, cut_arguments(codec, hardware, recording, audio, start_ms, length_ms, out),
                               "The recording", ffmpeg_spin_cpu_ms());
  if (!run) return std::unexpected(std::move(run.error()).context("cutting a clip"));
  std::error_code ec;
  if (!run->ok) {
    // A run killed part way leaves a clip without its index, which nothing can play.
    if (run->stopped) fs::remove(out, ec);
    return std::optional<std::uint64_t>();
  }
  const auto size = fs::file_size(out, ec);
  // A run that reports success but leaves no readable file counts as no clip, not as an error.
  if (ec) return std::optional<std::uint64_t>();
  if (size > kSmallestClip) return std::optional<std::uint64_t>(size);
  fs::remove(out, ec);
  return std::optional<std::uint64_t>();
}

CutOutcome cut_clip(const fs::path& ffmpeg, const std::string& codec, bool hardware,
                    const fs::path& recording, const std::optional<AudioTrack>& audio,
                    std::int64_t start_ms, std::int64_t length_ms, const fs::path& out) {
  auto first = cut_clip_ffmpeg(ffmpeg, codec, hardware, recording, audio, start_ms, length_ms, out);
  if (!first || *first || !hardware) return first;
  // A hardware encoder whose device is missing makes nothing; the software one always can.
  return cut_clip_ffmpeg(ffmpeg, "libx264", false, recording, audio, start_ms, length_ms, out);
}

std::optional<AudioTrack> recording_audio_track(const Pending& recording) {
  if (!recording.audio_file || !recording.audio_started_at_ms) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*recording.audio_file, ec)) return std::nullopt;
  // A first_frame_ms of 0 or less counts as unknown, and the start time stands in.
  const std::int64_t video_start =
      recording.first_frame_ms > 0 ? recording.first_frame_ms : recording.started_at_ms;
  // Video from 10500 and sound from 10000 give 500: the WAV is half a second in when the picture
  // begins.
  return AudioTrack{*recording.audio_file, video_start - *recording.audio_started_at_ms};
}

std::optional<std::int64_t> whole_seconds_ms(double seconds) {
  // 9.0e15 seconds make 9.0e18 ms, just below the int64 limit of about 9.22e18, so the
  // multiplication cannot overflow.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(seconds)) * 1000;
}

std::optional<std::int64_t> probe_duration_ms(const fs::path&, const fs::path& media) {
  auto probed = probe_media(media, "The recording");
  if (!probed || !*probed || !(*probed)->duration_s) return std::nullopt;
  return whole_seconds_ms(*(*probed)->duration_s);
}

}  // namespace brenx
