#include "aim/hud_probe.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"

namespace brenx::aim {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep, std::size_t max_parts = 0) {
  std::vector<std::string_view> out;
  while (true) {
    auto cut = s.find(sep);
    if (cut == std::string_view::npos || (max_parts && out.size() + 1 == max_parts)) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, cut));
    s.remove_prefix(cut + 1);
  }
}

// "1920x1080" as the first word of a piece; both sides at least 16.
std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(std::string_view piece) {
  auto word_end = piece.find_first_of(" \t\r\n\v\f");
  std::string_view word = piece.substr(0, word_end);
  auto x = word.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = plain_u32(word.substr(0, x));
  auto h = plain_u32(word.substr(x + 1));
  if (!w || !h || *w < 16 || *h < 16) return std::nullopt;
  return std::pair{*w, *h};
}

std::int64_t duration_of(std::string_view text) {
  auto at = text.find("Duration:");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + 9);
  rest = trim_space(rest.substr(0, rest.find(',')));
  auto parts = split(rest, ':', 3);
  if (parts.size() != 3) return 0;
  auto h = plain_f64(trim_space(parts[0]));
  auto m = plain_f64(trim_space(parts[1]));
  auto s = plain_f64(trim_space(parts[2]));
  if (!h || !m || !s) return 0;
  double ms = std::round((*h * 3600.0 + *m * 60.0 + *s) * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

Result<ProbeResult> parse_probe(std::string_view text, std::string_view path) {
  auto undescribed = [&] { return std::unexpected(Error(fmt::format("ffmpeg could not describe {}", path))); };
  std::optional<std::string_view> line;
  for (auto l : split(text, '\n'))
    if (l.find("Video:") != std::string_view::npos) {
      line = l;
      break;
    }
  if (!line) return undescribed();
  ProbeResult r;
  bool sized = false;
  std::optional<std::optional<double>> rate;  // the last " fps" piece: parsed or not
  for (auto raw : split(*line, ',')) {
    std::string_view piece = trim_space(raw);
    if (!sized)
      if (auto size = frame_size(piece)) {
        r.width = size->first;
        r.height = size->second;
        sized = true;
      }
    if (piece.size() >= 4 && piece.ends_with(" fps")) rate = plain_f64(trim_space(piece.substr(0, piece.size() - 4)));
  }
  if (!sized) return undescribed();
  if (rate && *rate) r.fps = **rate;
  r.duration_ms = duration_of(text);
  return r;
}

Result<ProbeResult> probe_recording(const std::string& ffmpeg, const std::string& path) {
  Command cmd{ffmpeg, {"-hide_banner", "-i", path}};
  cmd.lower_priority = true;
  RunOptions opts;
  opts.capture_stdout = false;
  opts.stderr_tail_bytes = 256 * 1024;
  auto run = run_process(cmd, opts);
  if (!run) return std::unexpected(std::move(run.error()).context("could not start ffmpeg"));
  return parse_probe(run->err_tail, path);
}

std::uint32_t analysis_fps(double probed_fps) {
  double r = std::round(probed_fps);
  std::uint32_t f = !(r > 0) ? 0 : r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
  return f <= 20 ? 20 : f > 60 ? 60 : f;
}

}  // namespace brenx::aim
