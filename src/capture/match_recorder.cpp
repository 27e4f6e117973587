/*
 * Adapts the watcher loop's recorder interface to the capture code. The recording step, the score
 * marks and the start of a match recording all work on the same marks_, which discarding or
 * stopping at exit takes out and hands on with the finished file. The state of the recording
 * itself stays in the shared Capture and is read afresh at each call.
 */
#include "capture/match_recorder.hpp"

#include "app/paths.hpp"
#include "capture/encoders.hpp"
#include "capture/recorder.hpp"
#include "capture/pending_recordings.hpp"
#include "capture/recording_watcher.hpp"

namespace brenx {

CaptureMatchRecorder::CaptureMatchRecorder(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap)
    : ui_(std::move(ui)), cap_(std::move(cap)) {}

std::unique_ptr<RecordingStepState> CaptureMatchRecorder::new_step_state() {
  return std::make_unique<LastPresence>();
}

void CaptureMatchRecorder::watch_recording(WatcherContext& ctx, RecordingStepState& step,
                                           const std::optional<Presence>& presence) {
  // The cast holds only for a step made by new_step_state(). The brenx:: prefix is needed because
  // the member of the same name hides the free function.
  brenx::watch_recording(ctx, marks_, static_cast<LastPresence&>(step), presence);
}

void CaptureMatchRecorder::track_score_marks(WatcherContext& ctx,
                                             const std::optional<Presence>& presence) {
  brenx::track_score_marks(ctx, marks_, presence);
}

bool CaptureMatchRecorder::recording_running() {
  return capture_state(*cap_).active_recording.with([](auto& a) { return a.has_value(); });
}

std::optional<RecordingLook> CaptureMatchRecorder::look() {
  // Copied out, so the checks below run outside this accessor.
  auto rec = capture_state(*cap_).active_recording.with(
      [](const std::optional<ActiveRecording>& a) -> std::optional<ActiveRecording> { return a; });
  if (!rec) return std::nullopt;
  RecorderShared& shared = *rec->shared;
  RecordingLook look;
  look.frames = shared.frame_count.load();
  look.file = rec->video_path;
  look.started_mono_ms = rec->started_mono_ms;
  look.encoder = rec->encoder;
  look.error = shared.first_error.get();
  // The sources are asked in order, and a later one only while no error is known.
  if (!look.error)
    look.error = shared.pipe.with([](std::unique_ptr<FfmpegPipe>& p) -> std::optional<std::string> {
      return p ? check_pipe_health(*p) : std::nullopt;
    });
  if (!look.error) {
    auto control = shared.capture_control.with([](std::shared_ptr<CaptureControl>& c) {
      // Taking the ended control out of its slot lets stop() run outside the accessor and handles
      // each ended capture once; a running one stays in place.
      return c && c->ended() ? std::exchange(c, nullptr) : nullptr;
    });
    if (control) {
      // The capture ended while the recorder still runs: its reason becomes the first error.
      auto r = control->stop();
      set_first_error(shared, r ? "the capture stopped by itself" : r.error().message());
      look.error = shared.first_error.get();
    }
  }
  return look;
}

void CaptureMatchRecorder::start_match_recording(WatcherContext& ctx, std::string_view phase) {
  brenx::start_match_recording(ctx, marks_, phase);
}

void CaptureMatchRecorder::discard_recording() {
  if (!recording_running()) return;
  // Taken now, not in the callback, so marks of a following recording cannot mix in. The callback
  // holds its own ui and marks, not this object.
  auto marks = std::make_shared<KeptMarks>(take_score_marks(marks_));
  set_aside_recording(*cap_, [ui = ui_, marks](Pending p) {
    if (is_match_recording(p.file)) hand_on_recording(*ui, std::move(p), std::move(*marks), false);
  });
}

bool is_match_recording(const fs::path& file) {
  // Compares path text only: clips/raw/a.mp4 matches, while clips/a.mp4 and clips/raw/x/a.mp4 do
  // not.
  return file.parent_path() == data_dir() / "clips" / "raw";
}

void CaptureMatchRecorder::stop_for_exit() {
  auto stopped = stop_recording(*cap_);
  if (!stopped) return;
  auto p = capture_state(*cap_).last_finished.take();
  // A recording made by hand stays where it is; only match recordings wait for their clips.
  if (p && is_match_recording(p->file))
    hand_on_recording(*ui_, std::move(*p), take_score_marks(marks_), stopped->error.has_value());
}

void CaptureMatchRecorder::note_encoder_failure(const Encoder& e) {
  brenx::note_encoder_failure(*cap_, e);
}

void CaptureMatchRecorder::clear_encoder_probe_cache() { brenx::clear_encoder_probe_cache(*cap_); }

}  // namespace brenx
