#pragma once
// Whether background work that must not disturb the player (installing an update, reading clips
// with ffmpeg) has to wait, and why; and the count of clip and video work running.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace brenx {

class UiState;
struct Capture;

// The process-wide count of running clip and video work; read it with `.load()`.
std::atomic<std::int64_t>& clip_work_count();

// Whether the player is in a match, as the recording watcher sees it: aim reading and Film hold
// back their heavy work while it is set. Any thread may read or set it; false at start.
bool in_match();
void set_in_match(bool on);

// Raises clip_work_count for its life: each clip render or preview, Clip Studio export or
// preview, clip cutting and Film fight cutting holds one, so the count drops again however the
// work ends (done, failed, cancelled or dropped).
class ClipWorkGuard {
 public:
  ClipWorkGuard();
  ~ClipWorkGuard();
  ClipWorkGuard(ClipWorkGuard&& other) noexcept;
  ClipWorkGuard& operator=(ClipWorkGuard&& other) noexcept;
  ClipWorkGuard(const ClipWorkGuard&) = delete;
  ClipWorkGuard& operator=(const ClipWorkGuard&) = delete;

 private:
  bool held_ = true;
};

// The first reason that holds, in this order: "a recording is running", "you are in a match"
// (phase exactly "ingame" or "pregame"), "Film is reading a match", "a clip or video is being
// made"; none when the work may run. All inputs are gathered before the tests; nothing changes.
std::optional<std::string> busy_reason(const UiState& ui, const Capture& cap);

}  // namespace brenx
