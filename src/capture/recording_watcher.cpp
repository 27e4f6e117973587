#include "capture/recording_watcher.hpp"

#include <fmt/format.h>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "brenx/client.hpp"
#include "capture/pending_recordings.hpp"
#include "capture/presence_report.hpp"
#include "capture/recorder.hpp"
#include "capture/recording_report.hpp"

namespace brenx {

namespace {

constexpr std::int64_t kPresenceRepeatS = 60;
// The run of spaces that the log's long line carries in its middle.
const std::string kGap(30, ' ');

}  // namespace

void watch_recording(WatcherContext& ctx, ScoreMarks& marks, LastPresence& last,
                     const std::optional<Presence>& presence) {
  UiState& ui = *ctx.ui;
  Capture& cap = *ctx.cap;
  const bool changed = !last.known || !same_presence(presence, last.presence);
  const std::int64_t now_s = now_unix_secs();
  // An unchanged presence is reported again at most once a minute; an unchanged absence only
  // until one report of it went through.
  if (!changed) {
    if (!presence && last.sent_at_s != 0) return;
    if (presence && now_s - last.sent_at_s < kPresenceRepeatS) return;
  }

  const bool in_game = presence && in_match_phase(*presence);
  const bool was_in_game = last.presence && in_match_phase(*last.presence);
  set_in_match(in_game);

  if (in_game && !was_in_game) {
    {
      std::lock_guard l(ctx.match_mu);
      ctx.match_state = new_match_recording_state(presence->queue_id);
    }
    start_match_recording(ctx, marks, presence->phase);
  } else if (was_in_game && !in_game) {
    std::optional<CaptureStatus> stopped;
    if (capture_state(cap).active_recording.with([](auto& a) { return a.has_value(); })) {
      auto r = stop_recording(cap);
      if (!r) {
        ui.log_line(fmt::format("Could not stop recording: {}", r.error().message()));
      } else {
        stopped = *r;
        if (!r->error) {
          ui.log_line(fmt::format("Match over — {:.0f} MB recorded, waiting for the match to sync.",
                                  static_cast<double>(r->bytes.value_or(0)) / 1048576.0));
        } else {
          ui.log_line(fmt::format("Match over — NOTHING WAS RECORDED. {}", *r->error));
          ui.log_line("The screen recorder could not capture this display. Clips need it," +
                      kGap + "so none will be cut.");
        }
        if (auto p = capture_state(cap).last_finished.take())
          hand_on_recording(ui, std::move(*p), take_score_marks(marks), r->error.has_value());
      }
    }

    MatchRecordingState st;
    {
      std::lock_guard l(ctx.match_mu);
      st = std::exchange(ctx.match_state, MatchRecordingState{});
    }
    if (st.present) {
      auto sent = authorized_request(
          {"/api/kelvane/recording-report", recording_report(st, stopped), Method::Post});
      if (!sent)
        ui.log_line(fmt::format("Could not send the recording report to Brenx: {}",
                                sent.error().message()));
    }
  }

  auto sent = authorized_request({"/api/kelvane/presence", presence_report(presence), Method::Post});
  last.presence = presence;
  last.known = true;
  if (!sent) {
    if (changed)
      ui.log_line(fmt::format("Could not update your status on Brenx: {}", sent.error().message()));
    last.sent_at_s = 0;
    return;
  }
  if (changed) ui.log_line(presence_status_line(presence));
  update_game_fields(ui, presence);
  last.sent_at_s = now_s;
}

}  // namespace brenx
