/*
 * Runs ffmpeg under its bounds and turns the way it ended into a sentence. run_ffmpeg() goes
 * through run_ffmpeg_to_end() to run_ffmpeg_bounded(), which starts the process, feeds its output
 * to an FfmpegReport and cleans the error tail. Each layer narrows the outcome: a RunResult, then
 * an FfmpegEnd, then success or an Error. bound_ffmpeg_child() puts the same processor-time bound
 * on a child that its caller reads.
 */
#include "common/ffmpeg_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/bounded_read.hpp"
#include "common/config.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

// spun_run_sentence() ends with this text and is_not_read_by_ffmpeg() knows the error by that
// ending, so nothing may be appended to the sentence.
constexpr std::string_view kGotNowhere = " could not be read: ffmpeg worked on it without getting anywhere";

// Whether a line is one of the progress report's ("frame=12", "speed=   1x"): a lower-case key
// of letters, digits and underscores, then "=".
bool is_report_line(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  // A capital or a space before the "=" marks ordinary output, so "Option x=1" is kept while
  // "out_time_us=40000" is dropped.
  return std::ranges::all_of(line.substr(0, eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string without_report_lines(std::string_view text) {
  std::string out;
  for (auto line : split_lines(text))
    if (!is_report_line(line)) {
      out.append(line);
      out.push_back('\n');
    }
  return out;
}

}  // namespace

bool FfmpegReport::moved(std::string_view piece) {
  bool moved = false;
  // Pieces may break anywhere: "fra" is held until "me=12" and its newline complete the line.
  pending_.append(piece);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(pending_.data() + start, end - start);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = trim_space(line.substr(eq + 1));
    // Other keys, such as the speed, are ignored because they can change while no output is made.
    // Values are compared as text, so the first one seen counts as a move, even "0".
    std::string* last = key == "frame" ? &frame_ : key == "out_time_us" ? &out_time_ : nullptr;
    if (last && *last != value) {
      last->assign(value);
      moved = true;
    }
  }
  // The views taken above point into this buffer, so the values had to be copied before the
  // finished lines go.
  pending_.erase(0, start);
  // A line this long is none of the report's (an error message): it is not kept whole.
  if (pending_.size() > 4096) pending_.clear();
  return moved;
}

namespace {

// Processor time that decoding one second of a clip may take, with room to spare: software
// decoding of the clips' sizes runs several times faster than the clip plays.
constexpr double kDecodeCpuMsPerSecond = 2000;
// A length past any clip's (a day), so that a damaged length cannot overflow the bound.
constexpr double kLongestClipSeconds = 86'400;

}  // namespace

std::int64_t ffmpeg_spin_cpu_ms_after(double seconds) {
  // With the default bound of 60,000 ms, 30 seconds of input give 60,000 + 30 * 2000 = 120,000 ms.
  // An infinite or undefined length adds nothing, rather than the full day.
  const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kLongestClipSeconds) : 0.0;
  return ffmpeg_spin_cpu_ms() + static_cast<std::int64_t>(s * kDecodeCpuMsPerSecond);
}

void bound_ffmpeg_child(ChildOptions& opts, std::int64_t spin_cpu_ms, bool report_on_stderr) {
  opts.spin_cpu_ms = std::max<std::int64_t>(spin_cpu_ms, 1);
  opts.report_on_stderr = report_on_stderr;
  // The callback owns the report because it is used after this function returns; its copies share
  // one half-read line and one set of last values.
  opts.report_moved = [report = std::make_shared<FfmpegReport>()](std::string_view piece) {
    return report->moved(piece);
  };
}

std::string spun_run_sentence(std::string_view input) { return std::string(input) + std::string(kGotNowhere); }

std::int64_t ffmpeg_spin_cpu_ms() { return std::max<std::int64_t>(config().ffmpeg_spin_cpu_ms, 1); }
std::int64_t thumbnail_spin_cpu_ms() { return std::max<std::int64_t>(config().thumbnail_spin_cpu_ms, 1); }

Result<RunResult> run_ffmpeg_bounded(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                     std::int64_t spin_cpu_ms, bool keep_stdout) {
  // The report goes to standard error so that standard output stays free for the data that
  // `keep_stdout` captures.
  Command cmd{ffmpeg.string(), {"-progress", "pipe:2"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  RunOptions opts;
  opts.capture_stdout = keep_stdout;
  opts.stall_timeout_ms = read_stall_ms();
  opts.spin_cpu_ms = std::max<std::int64_t>(spin_cpu_ms, 1);
  FfmpegReport report;
  opts.report_moved = [&report](std::string_view piece) { return report.moved(piece); };
  auto run = run_process(cmd, opts);
  // Without this the report's closing lines could hide the error message that callers look for at
  // the end of the tail.
  if (run) run->err_tail = without_report_lines(run->err_tail);
  return run;
}

std::string stopped_run_sentence(const RunResult& run, std::string_view input) {
  // Anything not marked as spun is called a stall, so pass only a run that one of the bounds
  // ended.
  if (run.spun) return spun_run_sentence(input);
  return not_read_in_time(input);
}

bool is_not_read_by_ffmpeg(const Error& e) {
  // The whole chain is searched because callers may have put contexts in front of the sentence.
  return std::ranges::any_of(e.chain(), [](const std::string& part) { return part.ends_with(kGotNowhere); });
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

std::string last_error_line_past_report(std::string_view err) {
  return last_error_line(without_report_lines(err));
}

Result<FfmpegEnd> run_ffmpeg_to_end(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                    std::string_view input, std::int64_t spin_cpu_ms) {
  auto run = run_ffmpeg_bounded(ffmpeg, args, spin_cpu_ms);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->ok()) return FfmpegEnd{true, {}};
  // A bound's end is told before the error tail is looked at, since the last line ffmpeg wrote
  // need not say why it was killed.
  if (run->timed_out) return FfmpegEnd{false, stopped_run_sentence(*run, input), true};
  return FfmpegEnd{false, last_error_line(lossy_utf8(run->err_tail))};
}

Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::string_view what, std::string_view input, std::int64_t spin_cpu_ms) {
  auto end = run_ffmpeg_to_end(ffmpeg, args, input, spin_cpu_ms);
  if (!end) return fail(std::move(end.error()).context(fmt::format("running ffmpeg for the {}", what)));
  if (end->ok) return {};
  if (end->stopped) return fail(std::move(end->detail));
  return fail(fmt::format("ffmpeg could not make the {}: {}", what, end->detail));
}

}  // namespace brenx
