#include "app/services.hpp"

namespace brenx {

namespace {

CoreServices defaults() {
  CoreServices s;
  s.recording_in_progress = [](const Capture&) { return false; };
  s.reading_job_present = [] { return false; };
  s.enqueue_recording = [](const std::filesystem::path&, const Pending&) { return false; };
  s.release_aim_job = [](const std::filesystem::path&, std::string_view) { return false; };
  s.focus_card_cached = [] { return false; };
  return s;
}

}  // namespace

CoreServices& core_services() {
  static CoreServices s = defaults();
  return s;
}

// Assigns into the same object, so references already taken from core_services() see the defaults
// too.
void reset_core_services() { core_services() = defaults(); }

}  // namespace brenx
