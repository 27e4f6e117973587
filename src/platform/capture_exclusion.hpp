#pragma once
// The program's own windows that the game-window capture must never record (the overlay, its
// cards and the lobby pop-out), by their native window ids (X window ids here). X11 has no
// "exclude from capture" switch, so the shell registers each such window and the recorder checks
// this list before it takes pixels from a window.
#include <cstdint>
#include <vector>

namespace brenx {

// Adds a window; adding one twice keeps one entry.
void exclude_from_capture(std::uint64_t native_id);
// Whether the capture must leave this window out.
bool is_excluded_from_capture(std::uint64_t native_id);
// Every registered window, in ascending order of id.
std::vector<std::uint64_t> capture_excluded_windows();

}  // namespace brenx
