/*
 * Creates the bookkeeping for a match that begins, a recorder whose calls do nothing, and the one
 * auto-clip flag of the process. The recorder's class stays local here, so callers reach it only
 * through the MatchRecorder interface.
 */
#include "sync/recorder.hpp"

namespace brenx {

MatchRecordingState new_match_recording_state(std::optional<std::string> queue) {
  MatchRecordingState s;
  s.present = true;
  s.queue = std::move(queue);
  return s;
}

namespace {

class NullStepState final : public RecordingStepState {};

class NullRecorder final : public MatchRecorder {
 public:
  // Gives an empty object rather than null, since watch_recording takes the step state by
  // reference.
  std::unique_ptr<RecordingStepState> new_step_state() override {
    return std::make_unique<NullStepState>();
  }
  void watch_recording(WatcherContext&, RecordingStepState&,
                       const std::optional<Presence>&) override {}
  void track_score_marks(WatcherContext&, const std::optional<Presence>&) override {}
  bool recording_running() override { return false; }
  std::optional<RecordingLook> look() override { return std::nullopt; }
  void start_match_recording(WatcherContext&, std::string_view) override {}
  void discard_recording() override {}
  void note_encoder_failure(const Encoder&) override {}
  void clear_encoder_probe_cache() override {}
};

}  // namespace

std::shared_ptr<MatchRecorder> null_recorder() { return std::make_shared<NullRecorder>(); }

// The function-local static is initialised once, even if threads race to the first call, and all
// callers share it.
std::atomic<bool>& auto_clip_kick() {
  static std::atomic<bool> kick{false};
  return kick;
}

}  // namespace brenx
