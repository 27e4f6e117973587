/*
 * Cuts a clip for each key press noted in a finished recording and tells the user the result.
 * Press times are wall-clock milliseconds, turned into offsets from the recording's start and
 * clamped to its length. Each cut clip gets its metadata written before the next is tried, so an
 * error midway leaves the earlier ones complete.
 */
#include "capture/hotkey_clips.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "common/clock.hpp"
#include "sync/highlights.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace {

std::string plural(std::size_t n, std::string_view many) { return n == 1 ? "" : std::string(many); }

}  // namespace

// The one place that cuts hot-key clips: the clip library's cutter does the cutting and writes
// the sidecars.
void cut_hotkey_clips(UiState& ui, const Pending& p) {
  ClipCutter& clips = *sync_services().clips;
  auto tools = sync_services().capture->ffmpeg_and_encoder();
  if (!tools) {
    ui.log_line(
        "The clip key was pressed, but clips cannot be cut without ffmpeg — see the Clips tab.");
    return;
  }
  std::size_t cut = 0;
  Result<void> outcome;
  {
    // Lives until the end of this block, so it is gone before the outcome is logged.
    ClipWorkGuard work;
    const fs::path recording(p.file);
    const fs::path clips_dir = data_dir() / "clips";
    std::error_code ec;
    if (!fs::exists(recording, ec)) {
      outcome = fail("the recording is gone");
    } else {
      fs::create_directories(clips_dir, ec);
      // When the file's length cannot be probed, the time between start and stop stands in for it.
      const std::int64_t duration =
          clips.probe_duration_ms(tools->ffmpeg, recording).value_or(p.stopped_at_ms - p.started_at_ms);
      const auto audio = clips.recording_audio_track(p);
      for (std::size_t i = 0; i < p.manual.size(); ++i) {
        const std::int64_t t = p.manual[i] - p.started_at_ms;
        // In a 60 s recording, a press at 8 s gives 0 to 13 s, and one at 58 s gives 38 to 60 s.
        const std::int64_t start = std::max<std::int64_t>(t - 20'000, 0);
        const std::int64_t end = std::min<std::int64_t>(t + 5'000, duration);
        const std::int64_t length = end - start;
        // Also drops presses outside the recording, where the length can even be negative.
        if (length < 3'000) continue;
        const fs::path out = manual_clip_name(clips_dir, p.manual[i], i);
        auto made = clips.cut_clip(*tools, recording, audio, start, length, out);
        if (!made) {
          outcome = std::unexpected(std::move(made.error()));
          // The first error ends the loop; later presses are not tried.
          break;
        }
        // Success without a size means no clip: it is neither described nor counted.
        if (!*made) continue;
        ClipFacts meta;
        meta.file = out.string();
        meta.kind = "manual";
        meta.label = "Clipped";
        meta.created_ms = clock().now_ms();
        meta.duration_ms = length;
        meta.bytes = **made;
        clips.write_new_clip_meta(meta);
        ++cut;
      }
    }
  }
  // Does not return, since clips cut before the error are still reported below.
  if (!outcome)
    ui.log_line(fmt::format("Could not cut your manual clips: {}", outcome.error().message()));
  if (cut == 0) {
    ui.log_line("The clip key was pressed, but nothing could be cut at those moments.");
    return;
  }
  const std::size_t presses = p.manual.size();
  ui.log_line(fmt::format("Saved {} manual clip{} from your {} press{}.", cut, plural(cut, "s"),
                          presses, plural(presses, "es")));
  ui.set_toast(fmt::format("{} clip{} saved.", cut, plural(cut, "s")));
}

}  // namespace brenx
