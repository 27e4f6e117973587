#pragma once
// Services of later subsystems that the core calls. Each starts with the behaviour the core has
// before that subsystem exists (no recording, no aim reading); the subsystem that provides it
// installs its own once at start-up, before the dispatcher and the threads run. Tests install
// fakes and put the defaults back with reset_core_services().
#include <functional>

namespace brenx {

struct Capture;

struct CoreServices {
  // The recording subsystem: whether a match recording is in progress on this handle.
  std::function<bool(const Capture&)> recording_in_progress;
  // The aim store: whether an analysis job is being read at this moment (`reading_job`).
  std::function<bool()> reading_job_present;
  // The focus worker: whether a focus card is cached, so that the focus overlay card has
  // something to show.
  std::function<bool()> focus_card_cached;
};

CoreServices& core_services();
// Puts every service back to the core's own behaviour.
void reset_core_services();

}  // namespace brenx
