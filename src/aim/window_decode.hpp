#pragma once
// Stretches of a recording decoded for the window stages, in process. Each stretch is asked as
// the ffmpeg program's command line "-ss FROM -t LENGTH -i FILE -vf fps=RATE,CHAIN -pix_fmt FMT"
// would give it: the same frames, picked the same way, with the same pixels (common/frame_pick:
// the program's own filters pick and convert). Several stretches of one file are read in one
// pass of the decoder, from the key frame before the earliest of them, so that stretches that
// overlap (a fight's window and the seconds before its death) are decoded once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace brenx::aim {

struct WindowDecode {
  std::int64_t from_ms = 0, to_ms = 0;
  std::string rate;     // the fps filter's rate
  std::string chain;    // the filters after it
  std::string pix_fmt;  // the frames' layout ("rgb24", "gray")
  std::size_t frame_bytes = 0;
};

struct WindowAsk {
  WindowDecode window;
  std::function<void(std::span<const std::uint8_t>)> on_frame;  // each frame, in order
};

// The decoder's threads, as the program's "-threads 2".
inline constexpr int kWindowDecodeThreads = 2;

// Decoder threads for each of `side_by_side` decodes that run at once: kWindowDecodeThreads
// while the cores this process may run on give each that many, else one. Frame threads beyond
// the cores buy no speed and cost hand-overs between them.
int window_decode_threads(std::size_t side_by_side);

// Reads every asked stretch in one decode and gives the number of frames each got. `keep_going`
// is asked every `period` frames handed on; when it says no the decode stops with "stopped: a
// match started" (kind Cancelled). Fails when the file cannot be read or decoded. The frames are
// the same whatever the number of decoder threads.
Result<std::vector<std::uint64_t>> decode_windows(const std::filesystem::path& recording,
                                                  std::span<const WindowAsk> asks,
                                                  const std::function<bool()>& keep_going, std::uint32_t period,
                                                  int threads = kWindowDecodeThreads);

// One stretch: fails with "no output from ffmpeg" when it got no frame (or the file could not
// be read at all).
Result<void> decode_window(const std::filesystem::path& recording, const WindowAsk& ask,
                           const std::function<bool()>& keep_going, std::uint32_t period,
                           int threads = kWindowDecodeThreads);

}  // namespace brenx::aim
