#include "edit/probe.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/process.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

// ffmpeg's description of a file with many streams and chapters stays far below this.
constexpr std::size_t kDescriptionCap = 1 << 20;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

std::optional<double> parse_length(std::string_view text) {
  auto at = text.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 9);
  rest = rest.substr(0, rest.find(','));
  auto parts = split(trim_space(rest), ':');
  if (parts.size() < 3) return std::nullopt;
  double hms[3];
  for (int i = 0; i < 3; ++i) {
    auto v = plain_f64(trim_space(parts[i]));
    if (!v) return std::nullopt;
    hms[i] = *v;
  }
  return hms[0] * 3600 + hms[1] * 60 + hms[2];
}

}  // namespace

Result<ClipInfo> parse_clip_description(std::string_view text) {
  ClipInfo info;
  auto length = parse_length(text);
  if (!length) return fail(kClipUnreadable);
  info.duration = *length;

  auto lines = split_lines(text);
  std::optional<std::string_view> video;
  for (auto line : lines) {
    if (!video && contains(line, "Stream #") && contains(line, "Video:")) video = line;
    if (contains(line, "Stream #") && contains(line, "Audio:")) info.has_audio = true;
  }
  if (!video) return fail(kClipUnreadable);

  // Tokens split at both commas and blanks; codec tags such as 0x31637661 fail the size test
  // because their part before the "x" is 0.
  bool sized = false;
  for (auto piece : split(*video, ',')) {
    for (auto token : split(piece, ' ')) {
      auto x = token.find('x');
      if (x == std::string_view::npos) continue;
      std::string_view h = token.substr(x + 1);
      while (!h.empty() && h.back() == ']') h.remove_suffix(1);
      auto w = plain_u32(token.substr(0, x));
      auto hh = plain_u32(h);
      if (w && hh && *w >= 16 && *hh >= 16) {
        info.width = *w;
        info.height = *hh;
        sized = true;
        break;
      }
    }
    if (sized) break;
  }
  if (!sized) return fail(kClipUnreadable);

  info.fps = 60;
  for (auto piece : split(*video, ',')) {
    piece = trim_space(piece);
    if (piece.size() < 4 || piece.substr(piece.size() - 4) != " fps") continue;
    if (auto v = plain_f64(trim_space(piece.substr(0, piece.size() - 4)))) {
      info.fps = *v;
      break;
    }
  }
  return info;
}

Result<ClipInfo> probe_clip(const std::filesystem::path& ffmpeg,
                            const std::filesystem::path& clip) {
  Command cmd{ffmpeg.string(), {"-hide_banner", "-i", clip.string()}};
  RunOptions opts;
  opts.capture_stdout = false;
  opts.stderr_tail_bytes = kDescriptionCap;
  auto run = run_process(cmd, opts);
  if (!run) return fail(std::move(run.error()).context("reading the clip"));
  // No output file is named, so ffmpeg always fails; only its description counts.
  return parse_clip_description(lossy_utf8(run->err_tail));
}

std::string last_error_line(std::string_view err) {
  auto lines = split_lines(err);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_space(line).empty()) return std::string(line);
  }
  return "no detail";
}

Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::string_view what) {
  Command cmd{ffmpeg.string(), args};
  RunOptions opts;
  opts.capture_stdout = false;
  auto run = run_process(cmd, opts);
  if (!run) return fail(std::move(run.error()).context(fmt::format("running ffmpeg for the {}", what)));
  if (run->ok()) return {};
  return fail(fmt::format("ffmpeg could not make the {}: {}", what,
                          last_error_line(lossy_utf8(run->err_tail))));
}

}  // namespace brenx
