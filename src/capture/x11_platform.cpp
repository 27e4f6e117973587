/*
 * Answers the recorder's questions about the game window and the primary screen over X11, and
 * hands the capture work to the X11 and PulseAudio starters. The class keeps no state: a query
 * opens its own X connection, which lasts for that one call, so queries from different threads do
 * not share a Display. The ids found by the two searches are what the size queries and capture
 * starts take back.
 */
#include "capture/x11_platform.hpp"

#include "capture/pulse_audio.hpp"
#include "capture/x11_capture.hpp"
#include "capture/x11_display.hpp"

namespace brenx {

namespace {

class LinuxCapturePlatform final : public CapturePlatform {
 public:
  std::optional<WindowRef> find_game_window() override {
    auto x = XConn::open();
    if (!x) return std::nullopt;
    auto w = find_game_window_x11(*x);
    if (!w) return std::nullopt;
    // The pid is 0 when the window does not carry one; the window still counts as found.
    return WindowRef{*w, window_pid(*x, *w)};
  }
  std::optional<std::uint32_t> window_width(const WindowRef& w) override {
    auto x = XConn::open();
    // None covers both a failed connection and an unreadable window; callers cannot tell them
    // apart.
    return x ? outer_width(*x, static_cast<Window>(w.id)) : std::nullopt;
  }
  std::optional<std::uint32_t> window_height(const WindowRef& w) override {
    auto x = XConn::open();
    return x ? outer_height(*x, static_cast<Window>(w.id)) : std::nullopt;
  }

  std::optional<MonitorRef> primary_monitor() override {
    auto x = XConn::open();
    if (!x) return std::nullopt;
    auto m = primary_output(*x);
    if (!m) return std::nullopt;
    return MonitorRef{m->output, m->name};
  }
  std::optional<std::uint32_t> monitor_width(const MonitorRef& m) override {
    auto x = XConn::open();
    if (!x) return std::nullopt;
    // Looked up afresh, so a mode change since primary_monitor shows here, and an unplugged output
    // gives none.
    auto o = output_by_id(*x, m.id);
    return o ? std::optional(o->width) : std::nullopt;
  }
  std::optional<std::uint32_t> monitor_height(const MonitorRef& m) override {
    auto x = XConn::open();
    if (!x) return std::nullopt;
    auto o = output_by_id(*x, m.id);
    return o ? std::optional(o->height) : std::nullopt;
  }

  Result<std::shared_ptr<CaptureControl>> start_window_capture(
      const WindowRef& w, const RecordingSettings& settings) override {
    return start_x11_window_capture(w.id, settings);
  }
  Result<std::shared_ptr<CaptureControl>> start_monitor_capture(
      const MonitorRef& m, const RecordingSettings& settings) override {
    return start_x11_monitor_capture(m.id, settings);
  }

  // Returns nothing; the outcome is reported through `answer`.
  void capture_game_audio(std::function<void(AudioAnswer)> answer, const std::filesystem::path& wav,
                          std::uint32_t pid, GameAudio audio) override {
    capture_game_audio_pulse(std::move(answer), wav, pid, std::move(audio));
  }
};

}  // namespace

std::shared_ptr<CapturePlatform> make_linux_capture_platform() {
  return std::make_shared<LinuxCapturePlatform>();
}

}  // namespace brenx
