#include "sync/recorder.hpp"

namespace brenx {

std::string encoder_id(const Encoder& e) {
  switch (e.kind) {
    case Encoder::Kind::MfHevc:
      return "mf-hevc";
    case Encoder::Kind::MfH264:
      return "mf-h264";
    case Encoder::Kind::Ffmpeg:
      break;
  }
  return "ffmpeg-" + e.codec;
}

std::string encoder_label(const Encoder& e) {
  switch (e.kind) {
    case Encoder::Kind::MfHevc:
      return "the Windows video encoder (H.265)";
    case Encoder::Kind::MfH264:
      return "the Windows video encoder (H.264)";
    case Encoder::Kind::Ffmpeg:
      break;
  }
  if (e.codec == "libx264") return "the CPU (x264)";
  if (e.codec == "h264_nvenc") return "NVIDIA NVENC through ffmpeg";
  if (e.codec == "h264_amf") return "AMD AMF through ffmpeg";
  if (e.codec == "h264_qsv") return "Intel Quick Sync through ffmpeg";
  return "ffmpeg " + e.codec;
}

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

std::atomic<bool>& auto_clip_kick() {
  static std::atomic<bool> kick{false};
  return kick;
}

}  // namespace brenx
