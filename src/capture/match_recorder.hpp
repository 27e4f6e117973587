#pragma once
// The recorder as the watcher loop sees it (MatchRecorder): the recording step, the score marks,
// the auto-recording starts and the facts and actions of the session step's health check.
#include <filesystem>
#include <memory>

#include "app/records.hpp"
#include "app/ui_state.hpp"
#include "capture/auto_record.hpp"
#include "sync/recorder.hpp"

namespace brenx {

// A recording of the raw folder, made per match (not one recorded by hand into the clips folder).
bool is_match_recording(const std::filesystem::path& file);

class CaptureMatchRecorder final : public MatchRecorder {
 public:
  CaptureMatchRecorder(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap);

  std::unique_ptr<RecordingStepState> new_step_state() override;
  void watch_recording(WatcherContext& ctx, RecordingStepState& step,
                       const std::optional<Presence>& presence) override;
  void track_score_marks(WatcherContext& ctx, const std::optional<Presence>& presence) override;
  bool recording_running() override;
  std::optional<RecordingLook> look() override;
  void start_match_recording(WatcherContext& ctx, std::string_view phase) override;
  // A broken recording is finished in the background and kept when it is not empty: what was
  // recorded before the restart stays a recording of its own, with the marks seen so far.
  void discard_recording() override;
  void note_encoder_failure(const Encoder& e) override;
  void clear_encoder_probe_cache() override;

  // Before the program ends: stops a recording in progress and hands it on like the end of a
  // match (kept as a pending recording with its marks, so its clips are cut after the next sync;
  // then its hot-key clips are cut).
  void stop_for_exit();

  ScoreMarks& score_marks() { return marks_; }

 private:
  std::shared_ptr<UiState> ui_;
  std::shared_ptr<Capture> cap_;
  ScoreMarks marks_;
};

}  // namespace brenx
