#include "capture/commands.hpp"

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "capture/recorder.hpp"
#include "capture/status.hpp"
#include "common/text.hpp"
#include "sync/recorder.hpp"

namespace brenx {

Result<std::string> start_manual_recording(UiState& ui, Capture& cap) {
  auto candidates = encoder_candidates(cap, {});
  if (candidates.empty()) candidates.push_back(Encoder{Encoder::Kind::MfHevc, {}});
  // An encoder that would not open gives way to the next, as in a match.
  auto started = start_with_first_working(
      cap, data_dir() / "clips", candidates, [&](const Encoder& candidate, const Error& e) {
        ui.log_line(fmt::format("Could not record with {}: {}", encoder_label(candidate),
                                e.message()));
      });
  if (!started) {
    ui.log_line(fmt::format("Could not start recording: {}", started.error().message()));
    return std::unexpected(std::move(started.error()));
  }
  // A recording cut short by a crash is adopted at the next start, as a match recording is.
  journal_active_recording(cap);
  std::string path = lossy_utf8(started->file.string());
  ui.log_line(fmt::format("Recording to {}", path));
  return path;
}

std::string recording_stopped_text(std::uint64_t bytes, double seconds) {
  const double mb = static_cast<double>(bytes) / 1048576.0;
  const std::string secs = fmt::format("{:.0f}", seconds);
  const std::string said = fmt::format("Recording stopped: {:.1f} MB in {}s", mb, secs);
  // A length shown as 0 s gives no rate: a fraction of a second would make one of any size.
  if (secs == "0" || !(seconds > 0)) return said + ".";
  return fmt::format("{} ({:.1f} MB/min).", said, mb * 60.0 / seconds);
}

Result<CaptureStatus> stop_manual_recording(UiState& ui, Capture& cap) {
  auto stopped = stop_recording(cap);
  if (!stopped) return stopped;
  ui.log_line(recording_stopped_text(stopped->bytes.value_or(0), stopped->seconds.value_or(0)));
  return stopped;
}

void register_recording_commands(Dispatcher& d, const App& app) {
  auto ui = app.ui;
  auto cap = app.cap;
  // Both wait for the recorder (a start for the capture, a stop for the file's finish), so they
  // run as tasks: the window never waits for them. A start picks its encoder from the trials'
  // rows, so its task waits for them off the pool.
  add_async_after(d, "capture_start", {"fps", "height"}, encoder_gate(cap),
                  [ui, cap](std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
                    return start_manual_recording(*ui, *cap);
                  });
  add_async(d, "capture_stop", [ui, cap]() -> Reply {
    auto stopped = stop_manual_recording(*ui, *cap);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return capture_status_json(*stopped);
  });
  add_sync(d, "set_auto_clip", {"on"}, [ui](bool on) {
    apply_setting_switch(*ui, {&State::autoClip, nullptr,
                               "Auto-clipping on. Brenx will record while you are in a match.",
                               "Auto-clipping off. Nothing is being recorded."},
                         on);
    if (on) auto_clip_kick().store(true);
  });
}

}  // namespace brenx
