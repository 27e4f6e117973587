/*
 * Starts a match's recording and notes when its score changes. `start_match_recording` works in
 * three steps: it decides under `match_mu`, tries the encoders without the lock, then takes the
 * lock again to record the outcome. A failed round is retried later until the match is given up,
 * and a later start in the same match counts as a restart that keeps the earlier marks.
 * `track_score_marks` adds marks only while a recording runs.
 */
#include "capture/auto_record.hpp"

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/services.hpp"
#include "app/ui_state.hpp"
#include "capture/encoders.hpp"
#include "capture/recorder.hpp"
#include "capture/unfinished_recordings.hpp"
#include "common/clock.hpp"

namespace brenx {

namespace {

constexpr std::uint64_t kMinFreeGiB = 3;
constexpr std::int64_t kRetryMs = 30'000;
// Counts rounds through all candidates, not single encoders.
constexpr std::uint32_t kMaxAttempts = 3;

bool recording_running(Capture& cap) {
  return capture_state(cap).active_recording.with([](auto& a) { return a.has_value(); });
}

}  // namespace

void start_match_recording(WatcherContext& ctx, ScoreMarks& marks, std::string_view phase) {
  Capture& cap = *ctx.cap;
  UiState& ui = *ctx.ui;
  if (recording_running(cap)) return;
  const State settings = load_state();
  const fs::path folder = data_dir() / "clips" / "raw";
  std::vector<std::string> excluded;
  bool late = false;
  bool first_part = false;
  std::int64_t now = 0;
  {
    std::lock_guard l(ctx.match_mu);
    MatchRecordingState& st = ctx.match_state;
    if (settings.autoClip != true) {
      // Once a part of the match has been recorded, switching auto-clipping off does not replace
      // the match's reason.
      if (!st.started) st.reason = "auto_clip_off";
      return;
    }
    now = clock().now_ms();
    if (st.given_up || now < st.next_attempt_ms) return;

    std::error_code ec;
    fs::create_directories(folder, ec);
    // The shift rounds down to whole GiB, so 2.9 GiB counts as 2 and stops the match while exactly
    // 3 passes. When the free space cannot be read, recording goes ahead.
    if (auto free = free_disk_bytes(folder); free && (*free >> 30) < kMinFreeGiB) {
      ui.log_line(fmt::format(
          "Not recording this match: {:.1f} GB free and a whole match needs about {} GB. Free "
          "some space and the next match records normally.",
          static_cast<double>(*free) / 1073741824.0, kMinFreeGiB));
      st.reason = "low_disk";
      st.given_up = true;
      return;
    }
    // Only a match without a recorded part starts with empty marks; a restart must keep those of
    // its earlier parts.
    if (!st.started) {
      {
        std::lock_guard ml(marks.mu);
        marks.list.clear();
      }
      marks.last_poll_ms.store(0);
      // Judged at each attempt, so a first start that succeeds only on a retry during play is
      // reported as late too.
      late = phase == "ingame";
    }
    excluded = st.excluded;
    first_part = !st.started;
  }

  // The starts wait for the capture and the encoder, so `match_mu` is not held across them: the
  // match state is changed only from this thread, and what the starts learn is applied below.
  std::vector<Encoder> refused;
  auto started = start_with_first_working(
      cap, folder, encoder_candidates(cap, excluded),
      [&](const Encoder& candidate, const Error& e) {
        ui.log_line(fmt::format("Could not record with {}: {}", encoder_label(candidate),
                                e.message()));
        note_encoder_failure(cap, candidate);
        if (candidate.kind == Encoder::Kind::Ffmpeg) clear_encoder_probe_cache(cap);
        // Collected locally because `match_state` may only be changed under `match_mu`, which is
        // not held here.
        refused.push_back(candidate);
      });
  // Noted until it is kept, so that a recording cut short by a crash is still cut later. Every
  // part of a restarted match carries the start of the match's first part.
  if (started) {
    auto at = journal_active_recording(
        cap, first_part ? std::nullopt : std::optional(marks.match_started_at_ms.load()));
    if (first_part && at) marks.match_started_at_ms.store(*at);
  }

  std::lock_guard l(ctx.match_mu);
  MatchRecordingState& st = ctx.match_state;
  for (const Encoder& e : refused) {
    // After a successful start these exclusions last, so a restart in this match skips the
    // encoders that failed.
    st.excluded.push_back(encoder_id(e));
    st.items.push_back({encoder_id(e), "start_failed"});
  }
  if (started) {
    // Read before `started` is set below, otherwise every start would look like a restart.
    const bool restart = st.started;
    st.started = true;
    st.reason.reset();
    st.suspect_count = 0;
    if (late) st.started_late = true;
    auto audio = capture_state(cap).last_status.get().audio;
    std::string sound = audio ? fmt::format("recording {}", *audio)
                              : std::string("recording (no audio; switch it on in Clips)");
    // The encoder is named only when the match has a noted encoder failure.
    std::string with = st.items.empty()
                           ? std::string()
                           : fmt::format(" with {}", encoder_label(started->encoder));
    if (restart)
      ui.log_line(fmt::format("Recording again{}.", with));
    else if (late)
      ui.log_line(fmt::format(
          "This match is already under way — {}{} from now. Moments before this can't be "
          "clipped.",
          sound, with));
    else
      ui.log_line(fmt::format("Match started — {}{}.", sound, with));
    return;
  }

  ++st.attempts;
  st.reason = "start_failed";
  // With no candidate refused, none was tried, so the last real error is kept.
  if (!refused.empty()) st.last_error = started.error().message();
  // Undoes the exclusions added above as well: the next round tries every candidate again, while
  // `items` keeps the failures.
  st.excluded.clear();
  if (st.attempts < kMaxAttempts) {
    // `now` dates from before the starts, so the wait includes the time they took: after 10 s of
    // failed starts the next attempt is due in 20 s.
    st.next_attempt_ms = now + kRetryMs;
    ui.log_line(fmt::format("Could not start recording. Trying again in {} s.", kRetryMs / 1000));
  } else {
    st.given_up = true;
    ui.log_line(
        "Brenx could not start recording this match in any way it knows. The next match will "
        "try again from the start.");
  }
}

void track_score_marks(WatcherContext& ctx, ScoreMarks& marks,
                       const std::optional<Presence>& presence) {
  if (!presence || presence->phase != "ingame" || !presence->rounds) return;
  if (!recording_running(*ctx.cap)) return;
  const std::int32_t rounds = *presence->rounds;
  const std::int64_t now = clock().now_ms();
  std::lock_guard l(marks.mu);
  // Exchanged before the duplicate check, so `prev` is the previous qualifying poll even when that
  // poll added no mark.
  const std::int64_t prev = marks.last_poll_ms.exchange(now);
  if (!marks.list.empty() && marks.list.back().rounds == rounds) return;
  // The change happened somewhere between two polls: seen at 10,000 and 14,000 ms, it is placed at
  // 12,000. Without an earlier poll the mark gets the current time.
  marks.list.push_back({prev < 1 ? now : (now + prev) / 2, rounds});
}

}  // namespace brenx
