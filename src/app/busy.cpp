/*
 * Holds two process-wide signals, the count of running clip and video work and the in-match flag,
 * and words the reason why background work must wait. The guards move the count; busy_reason only
 * reads it, and it takes the match from the UI's game phase, not from the flag.
 */
#include "app/busy.hpp"

#include "app/records.hpp"
#include "app/services.hpp"
#include "app/ui_state.hpp"

namespace brenx {

std::atomic<std::int64_t>& clip_work_count() {
  static std::atomic<std::int64_t> count{0};
  return count;
}

namespace {
std::atomic<bool> g_in_match{false};
}  // namespace

bool in_match() { return g_in_match.load(); }

void set_in_match(bool on) { g_in_match.store(on); }

ClipWorkGuard::ClipWorkGuard() { clip_work_count().fetch_add(1); }

ClipWorkGuard::~ClipWorkGuard() {
  if (held_) clip_work_count().fetch_sub(1);
}

// The source gives up its share, so a count handed from guard to guard is lowered once.
ClipWorkGuard::ClipWorkGuard(ClipWorkGuard&& other) noexcept : held_(other.held_) {
  other.held_ = false;
}

ClipWorkGuard& ClipWorkGuard::operator=(ClipWorkGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own share goes first; overwriting held_ would leave the count too high for
    // good.
    if (held_) clip_work_count().fetch_sub(1);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

std::optional<std::string> busy_reason(const UiState& ui, const Capture& cap) {
  bool recording = core_services().recording_in_progress(cap);
  std::optional<std::string> phase = ui.game_phase().second;
  bool reading = core_services().reading_job_present();
  std::int64_t clip_work = clip_work_count().load();

  if (recording) return "a recording is running";
  if (phase == "ingame" || phase == "pregame") return "you are in a match";
  if (reading) return "Film is reading a match";
  if (clip_work != 0) return "a clip or video is being made";
  return std::nullopt;
}

}  // namespace brenx
