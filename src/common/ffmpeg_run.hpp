#pragma once
// One ffmpeg run to its end, shared by everything that has ffmpeg read a clip or a recording
// (clip cuts, thumbnails, GIFs and their poster frames, the editor's timeline strip, audio
// decodes): argv only, stdin discarded, the error output kept so that a failure can say its last
// line. Each run is bounded twice: by a stretch without any progress (a drive that stopped
// answering) and by processor time used while ffmpeg's progress report stands still (ffmpeg
// looping on a damaged file). A run that busier programs starve of the processor meets neither.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace brenx {

// Watches ffmpeg's progress report ("key=value" lines, a block every half second) for a new
// frame count or output time. A block that says the same as the one before is no move: ffmpeg
// looping without getting anywhere may still write blocks.
class FfmpegReport {
 public:
  // Told each piece of the output that carries the report; whether the report moved.
  bool moved(std::string_view piece);

 private:
  std::string pending_;  // the start of a line not yet ended
  std::string frame_;
  std::string out_time_;
};

// Runs ffmpeg with its progress report on standard error, ended once it has made no progress
// (no output, no processor time) for read_stall_ms(), or once it has used `spin_cpu_ms` of
// processor time while its report stood still (`timed_out` and `spun`). Standard output is kept
// only with `keep_stdout`; the error tail comes without the report's lines. Fails only when
// ffmpeg cannot be started (the system's reason).
Result<RunResult> run_ffmpeg_bounded(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                     std::int64_t spin_cpu_ms, bool keep_stdout = false);

// The processor time that a run reading a clip or a recording may use while its report stands
// still (config().ffmpeg_spin_cpu_ms), and that of a thumbnail (config().thumbnail_spin_cpu_ms).
std::int64_t ffmpeg_spin_cpu_ms();
std::int64_t thumbnail_spin_cpu_ms();

// The bound for a run whose report stands still while it decodes `seconds` of its input before
// its first frame out (a whole clip for a strip, the stretch before an edit's first piece or
// before a preview's window): ffmpeg_spin_cpu_ms() and, with room to spare, the processor time
// that decoding those seconds may take.
std::int64_t ffmpeg_spin_cpu_ms_after(double seconds);

// Bounds a streaming ffmpeg child (renders, previews, exports, slow-motion shots) as the runs
// above: killed once it has used `spin_cpu_ms` of processor time while its progress report
// ("-progress pipe:1" on standard output as the caller reads it, or "pipe:2" with
// `report_on_stderr`) stood still. Child::spun() then tells why it ended.
void bound_ffmpeg_child(ChildOptions& opts, std::int64_t spin_cpu_ms, bool report_on_stderr = false);

// "{input} could not be read: ffmpeg worked on it without getting anywhere".
std::string spun_run_sentence(std::string_view input);

// The sentence of a run that one of its bounds ended, naming its input as the caller's sentence
// would ("The clip"): "{input} could not be read in time" when it made no progress,
// "{input} could not be read: ffmpeg worked on it without getting anywhere" when it spun.
std::string stopped_run_sentence(const RunResult& run, std::string_view input);
// Whether an error (at any depth) says that ffmpeg spun on its input.
bool is_not_read_by_ffmpeg(const Error& e);

// How a run ended: success, or the last line of its error output, or the sentence of the bound
// that ended it.
struct FfmpegEnd {
  bool ok = false;
  std::string detail;   // the last line that is not blank, or "no detail"
  bool stopped = false;  // a bound ended it: `detail` is stopped_run_sentence
};

// Fails only when ffmpeg cannot be started (the system's reason). `input` names what the run
// reads, for the sentence of a stopped run.
Result<FfmpegEnd> run_ffmpeg_to_end(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                    std::string_view input, std::int64_t spin_cpu_ms);

// The same, a failed run reported as "ffmpeg could not make the {what}: {detail}", a stopped one
// by its sentence alone, and a start failure as "running ffmpeg for the {what}".
Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::string_view what, std::string_view input = "The clip",
                        std::int64_t spin_cpu_ms = ffmpeg_spin_cpu_ms());

// The last line of an error output that is not blank, or "no detail".
std::string last_error_line(std::string_view err);
// The same, for an error output that carries the progress report too: its lines are passed over.
std::string last_error_line_past_report(std::string_view err);

}  // namespace brenx
