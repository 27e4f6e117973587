#include "capture/session.hpp"

#include <chrono>
#include <thread>

namespace brenx {

Result<std::shared_ptr<RecorderShared>> await_capture_start(
    std::shared_ptr<RecorderShared> shared, Result<std::shared_ptr<CaptureControl>> started) {
  if (!started)
    return fail("X11 capture would not start: " + started.error().message());
  std::shared_ptr<CaptureControl> control = std::move(*started);
  for (int check = 0; check < 10; ++check) {
    if (!control || control->ended()) {
      std::string reason = "the capture thread exited at once without saying why";
      if (control) {
        if (auto r = control->stop(); !r) reason = r.error().message();
      }
      return fail("X11 capture stopped immediately: " + reason);
    }
    // The capture thread runs in real time, whatever clock the program keeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  shared->capture_control.set(std::move(control));
  return shared;
}

Result<void> on_capture_closed(RecorderShared& shared) {
  // The encoder is finished under its lock, so a stop that reaches the slot waits for the file.
  auto finished = shared.media_encoder.with([](std::unique_ptr<BuiltInEncoder>& enc) -> Result<void> {
    auto taken = std::move(enc);
    return taken ? taken->finish() : Result<void>{};
  });
  if (!finished) return finished;
  if (auto pipe = shared.pipe.take()) (void)finish_ffmpeg_pipe(std::move(pipe));
  shared.first_error.set(std::string(kCaptureWentAway));
  shared.finished.store(true);
  return {};
}

}  // namespace brenx
