#include "capture/platform.hpp"

#include <mutex>

namespace brenx {

namespace {

// Until the machine's own layer is installed: no window, no display, no sound.
class NoPlatform final : public CapturePlatform {
 public:
  std::optional<WindowRef> find_game_window() override { return std::nullopt; }
  std::optional<std::uint32_t> window_width(const WindowRef&) override { return std::nullopt; }
  std::optional<std::uint32_t> window_height(const WindowRef&) override { return std::nullopt; }
  std::optional<MonitorRef> primary_monitor() override { return std::nullopt; }
  std::optional<std::uint32_t> monitor_width(const MonitorRef&) override { return std::nullopt; }
  std::optional<std::uint32_t> monitor_height(const MonitorRef&) override { return std::nullopt; }
  Result<std::shared_ptr<CaptureControl>> start_window_capture(const WindowRef&,
                                                               const RecordingSettings&) override {
    return fail("screen capture is not part of this build");
  }
  Result<std::shared_ptr<CaptureControl>> start_monitor_capture(const MonitorRef&,
                                                                const RecordingSettings&) override {
    return fail("screen capture is not part of this build");
  }
  void capture_game_audio(std::function<void(AudioAnswer)> answer, const std::filesystem::path&,
                          std::uint32_t, GameAudio audio) override {
    answer(AudioAnswer{false, 0, "game sound capture is not part of this build"});
    audio.done->store(true);
  }
};

std::mutex g_mu;
std::shared_ptr<CapturePlatform> g_platform;

}  // namespace

CapturePlatform& capture_platform() {
  std::lock_guard l(g_mu);
  if (!g_platform) g_platform = std::make_shared<NoPlatform>();
  return *g_platform;
}

void set_capture_platform(std::shared_ptr<CapturePlatform> p) {
  std::lock_guard l(g_mu);
  g_platform = std::move(p);
}

}  // namespace brenx
