#pragma once
// A clip copied in from elsewhere that lies in ffmpeg's printed description: its file name and
// its metadata title hold a fake "Duration: 10:00:00.00" and a fake 7680x4320, 960 fps stream
// line, printed before the real ones. The truth: 10 s of 320x240 at 30 frames a second with
// sound.
#include <filesystem>

namespace brenx::test {

inline constexpr double kForgedSeconds = 10;
inline constexpr double kForgedFps = 30;

// Made with the installed ffmpeg in `dir`; returns its path.
std::filesystem::path forged_clip(const std::filesystem::path& dir);

}  // namespace brenx::test
