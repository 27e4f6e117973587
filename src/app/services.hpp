#pragma once
// Services of later subsystems that the core calls. Each starts with the behaviour the core has
// before that subsystem exists (no recording, no aim reading); the subsystem that provides it
// installs its own once at start-up, before the dispatcher and the threads run. Tests install
// fakes and put the defaults back with reset_core_services().
#include <filesystem>
#include <functional>
#include <string_view>

namespace brenx {

struct Capture;
struct Pending;

struct CoreServices {
  // The recording subsystem: whether a match recording is in progress on this handle.
  std::function<bool(const Capture&)> recording_in_progress;
  // The aim store: whether an analysis job is being read at this moment (`reading_job`).
  std::function<bool()> reading_job_present;
  // The aim store: queues a finished match recording to be read (`enqueue_recording`); true when
  // an entry was made. Without the aim store nothing is queued.
  std::function<bool(const std::filesystem::path& data, const Pending& recording)>
      enqueue_recording;
  // The aim store: passes on that a raw recording may be deleted once read (`release_aim_job`);
  // true when Film or the queue took the permission over, false when the caller deletes the
  // recording itself. Without the aim store nothing holds a recording.
  std::function<bool(const std::filesystem::path& data, std::string_view recording)>
      release_aim_job;
  // The focus worker: whether a focus card is cached, so that the focus overlay card has
  // something to show.
  std::function<bool()> focus_card_cached;
};

CoreServices& core_services();
// Puts every service back to the core's own behaviour.
void reset_core_services();

}  // namespace brenx
