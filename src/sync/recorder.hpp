#pragma once
// What the watcher loop and the session step ask of the match recorder: the recording step of
// each turn, the score marks, and the facts and actions of the capture health check. The
// recording subsystem implements MatchRecorder and hands it to the watcher when the program
// starts; until it does, the watcher runs with null_recorder(), which records nothing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/encoder.hpp"
#include "sync/riot.hpp"

namespace brenx {

struct WatcherContext;

// One entry of a match's recording report: what went wrong with which encoder.
struct RecordingReportItem {
  std::string encoder;  // encoder_id
  std::string code;     // "start_failed", "closed", "encoder_failed", "no_frames", "no_output"
  bool operator==(const RecordingReportItem&) const = default;
};

// The current match's auto-record bookkeeping, kept in the watcher context behind its lock. The
// health check of the session step keeps the counters; the recorder owns the rest.
struct MatchRecordingState {
  std::vector<std::string> excluded;  // encoder ids not to try again in this match
  std::vector<RecordingReportItem> items;
  std::optional<std::string> last_error;
  std::optional<std::string> reason;  // code of the recording report ("auto_clip_off", ...)
  std::uint32_t suspect_count = 0;    // checks in a row that saw frames but almost no bytes
  std::uint32_t restarts = 0;         // restarts made by the health check in this match
  std::uint32_t no_frames_count = 0;  // of which for "no_frames"
  bool present = false;               // the state belongs to the current match (report due)
  bool started = false;               // a recording was started in this match
  std::optional<std::string> queue;
  // The recorder's retry plan: no start before this Unix ms (0: at once), and how many start
  // attempts failed with every encoder.
  std::int64_t next_attempt_ms = 0;
  std::uint32_t attempts = 0;
  bool started_late = false;  // the first recording began while the phase was already "ingame"
  bool given_up = false;      // no further start attempts in this match
  bool operator==(const MatchRecordingState&) const = default;
};

// A fresh state for a match that begins: present, nothing started, the given queue.
MatchRecordingState new_match_recording_state(std::optional<std::string> queue);

// A running recording as the health check sees it, read in one look under the recorder's lock.
struct RecordingLook {
  // The recorder's own verdict, the first that holds: its first-error slot; the ffmpeg pipe's
  // error output (check_pipe_health); a capture thread that ended while the recorder still runs
  // (joined: its error, else "the capture stopped by itself", then kept as the first error).
  std::optional<std::string> error;
  std::uint64_t frames = 0;          // frames delivered so far
  std::filesystem::path file;        // the output file, whose size tells what was written
  std::int64_t started_mono_ms = 0;  // clock().mono_ms() when the recording started
  Encoder encoder;
};

// The recording step's memory between turns (what it last reported). Its content belongs to the
// recorder; the watcher makes one when its loop starts, keeps it and only passes it on.
class RecordingStepState {
 public:
  virtual ~RecordingStepState() = default;
};

// The match recorder as the sync sees it. Every call blocks until done and never fails to its
// caller: the recorder logs its own failures.
//
// Threads. All calls but `recording_running` come from the watcher's thread, one at a time (its
// turns, the session step and the presence polls between turns). `recording_running` may also
// be asked from other threads (the UI's commands, the busy check). None of them waits for the
// full sync round, which runs on a task-pool thread beside the turns: the round's clip cutting
// (ClipCutter in services.hpp: the capture facts, the encoder probe, cutting from and deleting
// finished recordings) may run at the same time as any call here, so the recorder guards the
// state it shares with it. The watcher context's `match_mu` is never held across a call.
class MatchRecorder {
 public:
  virtual ~MatchRecorder() = default;

  virtual std::unique_ptr<RecordingStepState> new_step_state() = 0;

  // The recording step of one turn. It reports the recording and the presence to the service,
  // starts the match recording when a match begins and stops it when the presence leaves the
  // match; without a presence the player counts as out of any match, so a recording in progress
  // is stopped and handed on. It keeps the game fields of UiState.
  virtual void watch_recording(WatcherContext& ctx, RecordingStepState& step,
                               const std::optional<Presence>& presence) = 0;
  // While a match recording runs and the presence is in a match, notes a ScoreMark whenever the
  // presence's round count changes; nothing without a presence.
  virtual void track_score_marks(WatcherContext& ctx, const std::optional<Presence>& presence) = 0;

  // Whether a recording is in progress (build_capture_status shows one).
  virtual bool recording_running() = 0;
  // The running recording's facts, or none when no recording runs.
  virtual std::optional<RecordingLook> look() = 0;

  // Starts the match recording with the first encoder that works and is not in the match's
  // `excluded` list; sets `started` of the match state, or its `reason` and its own retry plan.
  virtual void start_match_recording(WatcherContext& ctx, std::string_view phase) = 0;
  // Stops the running recording and deletes its files, in the background; returns at once.
  virtual void discard_recording() = 0;
  virtual void note_encoder_failure(const Encoder& e) = 0;
  // Forgets the cached ffmpeg encoder probe so that the next start probes again.
  virtual void clear_encoder_probe_cache() = 0;
};

// A recorder that never records: no recording runs, and every step does nothing.
std::shared_ptr<MatchRecorder> null_recorder();

// Set by `set_auto_clip` when auto-clipping is switched on; it ends the watcher's idle wait
// early, and the session step clears it after the recording step.
std::atomic<bool>& auto_clip_kick();

}  // namespace brenx
