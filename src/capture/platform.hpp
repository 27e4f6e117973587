#pragma once
// What the recorder needs of the machine it runs on: the game window, the primary display,
// capture sessions of either, and the game's own sound. The X11 and PulseAudio layer implements
// it on Linux; tests install a scripted one through set_capture_platform.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/state.hpp"
#include "common/error.hpp"

namespace brenx {

// A top-level window the game search kept. `id` is the platform's handle (an X11 window id).
struct WindowRef {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;  // the owning process, 0 when unknown
};

// The display the screen fallback records.
struct MonitorRef {
  std::uint64_t id = 0;
  std::string name;
};

// Answer of the game-audio thread, sent once: started with the Unix ms of the stream's start,
// or failed with a text.
struct AudioAnswer {
  bool started = false;
  std::int64_t started_at_ms = 0;
  std::string error;
};

class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;

  // The first visible, non-tool, non-child top-level window in stacking order whose trimmed
  // title is exactly "VALORANT"; none when there is none or the search fails.
  virtual std::optional<WindowRef> find_game_window() = 0;
  // The window's outer frame, each side read on its own; none when it cannot be read.
  virtual std::optional<std::uint32_t> window_width(const WindowRef& w) = 0;
  virtual std::optional<std::uint32_t> window_height(const WindowRef& w) = 0;

  // The primary display, none when there is none; its current mode's sides, each on its own.
  virtual std::optional<MonitorRef> primary_monitor() = 0;
  virtual std::optional<std::uint32_t> monitor_width(const MonitorRef& m) = 0;
  virtual std::optional<std::uint32_t> monitor_height(const MonitorRef& m) = 0;

  // Starts a capture session on a thread of its own. That thread builds the capture handler
  // from `settings` (setup_recorder_encoder), calls on_frame_arrived for every frame and
  // on_capture_closed when the window or display goes away (never both at once), and ends when
  // stopped through the control or when the handler fails. Returns once the handler is built
  // and the session runs, or with the platform's error text.
  virtual Result<std::shared_ptr<CaptureControl>> start_window_capture(
      const WindowRef& w, const RecordingSettings& settings) = 0;
  virtual Result<std::shared_ptr<CaptureControl>> start_monitor_capture(
      const MonitorRef& m, const RecordingSettings& settings) = 0;

  // The body of the "brenx-audio" thread: records the sound of process `pid` and its
  // descendants into `wav` while `audio.running` is true, answers once through `answer`, leaves
  // a text in `audio.message` when it stops partway, and sets `audio.done` when it ends.
  virtual void capture_game_audio(std::function<void(AudioAnswer)> answer,
                                  const std::filesystem::path& wav, std::uint32_t pid,
                                  GameAudio audio) = 0;
};

// The platform in use: the one installed at start-up, else the machine's own (X11/PulseAudio).
CapturePlatform& capture_platform();
void set_capture_platform(std::shared_ptr<CapturePlatform> p);

}  // namespace brenx
