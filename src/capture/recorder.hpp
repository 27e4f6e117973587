#pragma once
// The recorder: one request to record becomes one MP4 (and a WAV of the game's sound beside it
// when asked for) and back again. start_recording finds the game window (else the primary
// display), starts the game-audio thread and a capture session whose handler feeds the encoder,
// confirms that the session keeps running and stores the recording in progress in the Capture.
// stop_recording finishes the file, judges it for emptiness and leaves its Pending for the
// recording watcher. docs/recording-pipeline.md describes the threads and how a recording stops.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/encoder.hpp"
#include "app/records.hpp"
#include "app/state.hpp"
#include "capture/frames.hpp"
#include "capture/state.hpp"
#include "common/error.hpp"

namespace brenx {

// "brenx-{%Y%m%d-%H%M%S}.mp4" in local time; when anything of that name exists in `folder`,
// the same with "-{milliseconds}" added (that name is not tested again).
fs::path recording_file_name(const fs::path& folder, std::int64_t unix_ms);

// Starts a recording into `folder`; the MP4's path, or the error text ("Already recording", the
// capture's failures). Blocks until the capture is confirmed running (up to about ten seconds).
// Starts are serialised: a second one waits for the first and then finds it recording.
Result<fs::path> start_recording(Capture& cap, const fs::path& folder, Encoder encoder);

// Tries the encoders in order with start_recording until one starts: the file and the encoder
// that started. `refused` hears of each encoder that did not start, with its error; when none
// starts, the last error. A recording already in progress fails at once ("Already recording").
struct Started {
  fs::path file;
  Encoder encoder;
};
Result<Started> start_with_first_working(
    Capture& cap, const fs::path& folder, const std::vector<Encoder>& encoders,
    const std::function<void(const Encoder&, const Error&)>& refused = {});

// Writes the crash-journal entry of the recording in progress (nothing when none runs), so that
// a recording cut short by a crash is still adopted at the next start; a match recording's entry
// carries the start of its match's first part (its own start when none is given). The
// recording's start, or none when nothing runs.
std::optional<std::int64_t> journal_active_recording(
    Capture& cap, std::optional<std::int64_t> match_started_at_ms = std::nullopt);

// Stops the recording in progress: its final status (an empty recording is reported in `error`,
// not as a failure) and, in the Capture's `last_finished`, its Pending. "Not recording" without one.
// A match recording's journal entry stays: the taker removes it once the recording is kept.
Result<CaptureStatus> stop_recording(Capture& cap);

// Takes the recording in progress, if any, and stops it and deletes its files on a thread of its
// own; returns at once.
void discard_recording(Capture& cap);

// Takes the recording in progress, if any, and finishes it on a thread of its own; returns at
// once. A recording that is not empty is handed to `keep` (on that thread) as its Pending with
// the hot-key marks (its journal entry left to `keep`); an empty one is deleted like a discarded
// one.
void set_aside_recording(Capture& cap, std::function<void(Pending)> keep);

// Stops the capture session and finishes the encoder or pipe of one recording; errors go to its
// first error.
void stop_recorder(RecorderShared& shared);

// The emptiness rule: fewer than 30 frames, or at most 9,999 bytes.
bool recording_is_empty(std::uint64_t frames, std::uint64_t bytes);

}  // namespace brenx
