#pragma once
// A capture platform for tests: a scripted game window and display whose capture sessions run
// on threads of their own and feed synthetic frames through the real frame handler
// (setup_recorder_encoder, on_frame_arrived, on_capture_closed), and a scripted audio thread.
// A small built-in encoder that writes a fixed number of bytes per frame stands in for the
// in-process video encoder, so recordings of known size are made without ffmpeg.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/frames.hpp"
#include "capture/platform.hpp"
#include "capture/state.hpp"

namespace brenx::test {

class ScriptedPlatform : public CapturePlatform {
 public:
  struct Session {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool monitor = false;
  };

  // The script (set before a start).
  std::optional<WindowRef> window;
  std::optional<std::uint32_t> window_w, window_h;
  std::optional<MonitorRef> monitor = MonitorRef{7, "screen-0"};
  std::optional<std::uint32_t> monitor_w = 1366, monitor_h = 768;
  std::optional<std::string> refuse_window, refuse_monitor;  // the platform's start error
  bool window_ends_at_once = false;                           // the capture thread ends at once
  std::atomic<std::uint64_t> max_frames{UINT64_MAX};          // frames each session delivers
  std::atomic<int> frame_interval_ms{5};
  std::uint32_t frame_w = 64, frame_h = 36;
  std::atomic<bool> close_now{false};  // the captured window or display goes away
  // The audio thread's answer; none: it never answers and ends when stopped.
  std::optional<AudioAnswer> audio_answer = AudioAnswer{true, 1'700'000'000'500, ""};
  std::optional<std::string> audio_fails_partway;

  std::vector<Session> sessions() const;
  std::vector<std::uint32_t> audio_pids() const;

  std::optional<WindowRef> find_game_window() override { return window; }
  std::optional<std::uint32_t> window_width(const WindowRef&) override { return window_w; }
  std::optional<std::uint32_t> window_height(const WindowRef&) override { return window_h; }
  std::optional<MonitorRef> primary_monitor() override { return monitor; }
  std::optional<std::uint32_t> monitor_width(const MonitorRef&) override { return monitor_w; }
  std::optional<std::uint32_t> monitor_height(const MonitorRef&) override { return monitor_h; }
  Result<std::shared_ptr<CaptureControl>> start_window_capture(
      const WindowRef& w, const RecordingSettings& settings) override;
  Result<std::shared_ptr<CaptureControl>> start_monitor_capture(
      const MonitorRef& m, const RecordingSettings& settings) override;
  void capture_game_audio(std::function<void(AudioAnswer)> answer, const std::filesystem::path& wav,
                          std::uint32_t pid, GameAudio audio) override;

 private:
  Result<std::shared_ptr<CaptureControl>> start(const RecordingSettings& settings, bool monitor,
                                                bool ends_at_once);
  mutable std::mutex mu_;
  std::vector<Session> sessions_;
  std::vector<std::uint32_t> audio_pids_;
};

// Installs the platform and a built-in encoder writing `bytes_per_frame` bytes per frame (which
// refuses to start for the encoders named in `refused`) for the life of the object.
class ScriptedCapture {
 public:
  explicit ScriptedCapture(std::uint64_t bytes_per_frame = 1000,
                           std::vector<Encoder::Kind> refused = {});
  ~ScriptedCapture();
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_per_frame;
};

// A Capture whose ffmpeg search finds nothing, so only the built-in encoders are offered.
std::shared_ptr<Capture> capture_without_ffmpeg();

}  // namespace brenx::test
