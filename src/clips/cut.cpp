#include "clips/cut.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/process.hpp"
#include "common/text.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// A clip this small holds no usable picture: it is ffmpeg's leftover of a failed encode.
constexpr std::uint64_t kSmallestClip = 9'999;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> decimal_number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string seconds_text(std::int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  std::uint64_t a = ms < 0 ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
  return fmt::format("{}{}.{:03}", sign, a / 1000, a % 1000);
}

std::vector<std::string> cut_arguments(const std::string& codec, bool hardware,
                                       const fs::path& recording,
                                       const std::optional<AudioTrack>& audio,
                                       std::int64_t start_ms, std::int64_t length_ms,
                                       const fs::path& out) {
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error",
                                "-ss", seconds_text(start_ms), "-i", recording.string()};
  if (audio) {
    const std::int64_t sound_at = std::max<std::int64_t>(start_ms + audio->offset_ms, 0);
    a.insert(a.end(), {"-ss", seconds_text(sound_at), "-i", audio->file.string(), "-map", "0:v:0",
                       "-map", "1:a:0", "-c:a", "aac", "-b:a", "160k"});
  } else {
    a.insert(a.end(), {"-c:a", "copy"});
  }
  a.insert(a.end(), {"-t", seconds_text(length_ms), "-c:v", codec});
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
  Command cmd{ffmpeg.string(),
              cut_arguments(codec, hardware, recording, audio, start_ms, length_ms, out)};
  RunOptions opts;
  opts.capture_stdout = false;
  auto run = run_process(cmd, opts);
  if (!run) return std::unexpected(std::move(run.error()).context("cutting a clip"));
  if (!run->ok()) return std::optional<std::uint64_t>();
  std::error_code ec;
  const auto size = fs::file_size(out, ec);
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
  const std::int64_t video_start =
      recording.first_frame_ms > 0 ? recording.first_frame_ms : recording.started_at_ms;
  return AudioTrack{*recording.audio_file, video_start - *recording.audio_started_at_ms};
}

std::optional<std::int64_t> parse_ffmpeg_duration(std::string_view banner) {
  auto at = banner.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim(banner.substr(at + 9));
  rest = trim(rest.substr(0, rest.find(',')));
  auto c1 = rest.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = rest.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto h = whole_number(rest.substr(0, c1));
  auto m = whole_number(rest.substr(c1 + 1, c2 - c1 - 1));
  auto s = decimal_number(rest.substr(c2 + 1));
  if (!h || !m || !s) return std::nullopt;
  const double total = static_cast<double>(*h) * 3600.0 + static_cast<double>(*m) * 60.0 + *s;
  if (!std::isfinite(total) || total > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(total)) * 1000;
}

std::optional<std::int64_t> probe_duration_ms(const fs::path& ffmpeg, const fs::path& media) {
  Command cmd{ffmpeg.string(), {"-hide_banner", "-i", media.string()}};
  RunOptions opts;
  opts.capture_stdout = false;
  opts.stderr_tail_bytes = 1 << 16;
  auto run = run_process(cmd, opts);
  if (!run) return std::nullopt;
  return parse_ffmpeg_duration(lossy_utf8(run->err_tail));
}

}  // namespace brenx
