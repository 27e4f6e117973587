#pragma once
// One cancellable ffmpeg render: the job record shared by the command that starts it, the task
// that runs ffmpeg and whoever may cancel it; the reading of ffmpeg's progress output; the
// process-wide slot of the latest clip render or preview, and its progress event.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/records.hpp"
#include "common/error.hpp"
#include "common/ffmpeg_run.hpp"
#include "common/process.hpp"

namespace brenx {

inline constexpr const char* kExportCancelled = "Export cancelled.";

class RenderJob : public Cancellable {
 public:
  // Sets the cancel flag, then kills the stored child if there is one. The child stays stored:
  // the runner still takes it back and waits for it.
  void cancel() override;
  bool cancelled() const { return cancel_.load(); }

  // The runner's side: store the child (killing it at once when a cancel came first), and take
  // it back before waiting for it. The lock is held only for these steps, never while output is
  // read or the child is awaited.
  void store_child(std::shared_ptr<Child> child);
  std::shared_ptr<Child> take_child();

 private:
  std::atomic<bool> cancel_{false};
  std::mutex mu_;
  std::shared_ptr<Child> child_;
};

void cancel_job(RenderJob& job);

// The error that marks a stopped render: exactly "Export cancelled.".
Error export_cancelled();

// Runs a render with the chosen encoder and, when that is a hardware one and the render failed
// without being cancelled, once more with libx264: the hardware options suit NVENC alone, and a
// machine's device may be gone, while the software encoder always works. A render that ffmpeg
// spun on is not tried again: its input is what it could not get through.
template <class T, class Run>
Result<T> with_software_retry(const std::string& codec, bool hardware, const RenderJob* job,
                              Run run) {
  auto first = run(codec, hardware);
  if (first || !hardware || (job && job->cancelled()) || is_not_read_by_ffmpeg(first.error())) return first;
  return run(std::string("libx264"), false);
}

// Seconds of output from one line of ffmpeg's "-progress" output ("out_time=", "out_time_us=",
// "out_time_ms=", the last two both in microseconds); none for any other line.
std::optional<double> parse_progress_line(std::string_view line);

// Turns output times into whole percentages of an expected length: at most one call per whole
// percent, rising, never above 99.
class ProgressMeter {
 public:
  ProgressMeter(double expected_seconds, std::function<void(double)> callback);
  void feed(double seconds);

 private:
  double expected_;
  double last_ = 0;
  std::function<void(double)> callback_;
};

// Puts the job into the slot of the latest clip render or preview; a render that still runs keeps
// its own reference to the job it replaces.
void set_clip_render_job(std::shared_ptr<RenderJob> job);
// Puts a new job into the slot and gives it back.
std::shared_ptr<RenderJob> start_clip_render_job();
// Cancels the job in the slot; false only when no clip render or preview was ever started.
bool clips_render_cancel();

// The latest render and the latest preview of each clip, under the name the editor gives the
// clip: the editor's cancel names what it stops, so that it never reaches a render of another
// clip that was asked after it (and waits behind it), nor the save beside a preview it closes.
void name_clip_render_job(const std::string& file, bool preview, const std::shared_ptr<RenderJob>& job);
// Cancels the latest render (or preview) of `file`; false when none of it runs or waits.
bool clips_render_cancel(const std::string& file, bool preview);

// The event "clips-render-progress" with {pct} (null when not finite).
void emit_render_progress(ShellApi& shell, double pct);

}  // namespace brenx
