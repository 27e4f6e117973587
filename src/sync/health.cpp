// The capture health check of the session step: a match recording can fail silently (no
// picture, nothing written, a dead encoder or capture), so each turn during a match looks at it
// and restarts it, or starts one when auto-clipping is on and none runs.
#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "common/clock.hpp"
#include "sync/session_step.hpp"
#include "sync/watcher.hpp"

namespace brenx {

namespace {

// The first limit covers restarts for any reason; the second is a tighter one for recordings that
// got no picture. A no-picture restart counts towards both.
constexpr std::uint32_t kMaxRestarts = 8;
constexpr std::uint32_t kMaxNoFrameRestarts = 2;
constexpr std::uint64_t kSuspectBytes = 65'535;
constexpr std::uint64_t kSuspectFrames = 300;
constexpr double kSuspectSecs = 20.0;
constexpr double kNoFramesSecs = 30.0;

// `code` is what goes into the match state's items, `message` is the text for the log, and
// `switch_encoder` decides whether the encoder is excluded before the restart.
struct Failure {
  std::string message;
  std::string code;
  bool switch_encoder = false;
};

enum class Verdict { Healthy, Suspect, Failed };

Failure recorder_failure(std::string message) {
  // The text is searched before it is moved into the result. A message containing "went away"
  // blames the captured source and keeps the encoder; any other error blames the encoder.
  bool closed = message.find("went away") != std::string::npos;
  return {std::move(message), closed ? "closed" : "encoder_failed", !closed};
}

void auto_record(WatcherContext& ctx, std::string_view phase) {
  State settings = load_state();
  bool start = false;
  {
    std::lock_guard l(ctx.match_mu);
    if (!ctx.match_state.present) ctx.match_state = new_match_recording_state(std::nullopt);
    if (settings.autoClip == true)
      start = true;
    else if (!ctx.match_state.started)
      ctx.match_state.reason = "auto_clip_off";
  }
  if (start) ctx.recorder->start_match_recording(ctx, phase);
}

}  // namespace

void check_capture_health(WatcherContext& ctx, std::string_view phase) {
  MatchRecorder& recorder = *ctx.recorder;
  auto look = recorder.look();
  if (!look) {
    auto_record(ctx, phase);
    return;
  }

  Verdict verdict = Verdict::Healthy;
  Failure failure;
  if (look->error) {
    verdict = Verdict::Failed;
    failure = recorder_failure(*look->error);
  } else {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(look->file, ec);
    // A file whose size cannot be read counts as empty, so a missing file can lead to the suspect
    // verdict too.
    std::uint64_t bytes = ec ? 0 : size;
    double secs = static_cast<double>(clock().mono_ms() - look->started_mono_ms) / 1000.0;
    // Both tests need a minimum age, so a fresh recording is not judged early. At 25 s with 400
    // frames and 0 bytes it is suspect; at 31 s with 0 frames it has failed.
    if (bytes <= kSuspectBytes && look->frames >= kSuspectFrames && secs >= kSuspectSecs) {
      verdict = Verdict::Suspect;
    } else if (look->frames == 0 && secs >= kNoFramesSecs) {
      verdict = Verdict::Failed;
      failure = {fmt::format("no picture arrived in {} s", std::llround(secs)), "no_frames", false};
    }
  }
  // Copied now because the encoder is still needed after the recording has been discarded.
  const Encoder encoder = look->encoder;

  {
    std::lock_guard l(ctx.match_mu);
    MatchRecordingState& st = ctx.match_state;
    if (verdict == Verdict::Healthy) {
      st.suspect_count = 0;
      return;
    }
    if (verdict == Verdict::Suspect) {
      // One suspect look is only counted. The next one acts unless a healthy look in between has
      // reset the count, which gives a slow writer one more turn.
      if (++st.suspect_count <= 1) return;
      failure = {"frames are going in and nothing is being written", "no_output", true};
    }
    // Once a limit is reached the recording is left as it is: no counter changes, nothing is
    // discarded and nothing is logged.
    if (failure.code == "no_frames" && st.no_frames_count >= kMaxNoFrameRestarts) return;
    if (st.restarts >= kMaxRestarts) return;
    ++st.restarts;
    st.suspect_count = 0;
    if (failure.code == "no_frames") ++st.no_frames_count;
    st.items.push_back({encoder_id(encoder), failure.code});
    st.last_error = failure.message;
    if (failure.switch_encoder) st.excluded.push_back(encoder_id(encoder));
  }

  // The recorder is called only after the match state's lock is released.
  recorder.discard_recording();
  if (failure.switch_encoder) {
    recorder.note_encoder_failure(encoder);
    if (encoder.kind == Encoder::Kind::Ffmpeg) recorder.clear_encoder_probe_cache();
    ctx.ui->log_line(
        fmt::format("The recording stopped working ({}: {}). Switching to the next encoder.",
                    encoder_label(encoder), failure.message));
  } else {
    ctx.ui->log_line(
        fmt::format("The recording stopped working ({}). Starting it again.", failure.message));
  }
  recorder.start_match_recording(ctx, phase);
}

}  // namespace brenx
