#pragma once
// How one render runs: a full render or a preview window, and the job and progress callback it
// answers to.
#include <cstdint>
#include <functional>
#include <memory>

namespace brenx {

class RenderJob;

struct RenderOptions {
  bool preview = false;
  double from = 0;            // preview: start of the window, seconds of the edited clip
  double seconds = 0;         // preview: length of the window
  std::uint32_t height = 0;   // preview: picture height
  // Seconds of the source skipped before decoding ("-ss" before the input); the edit's pieces
  // are then timed from that point.
  double input_seek = 0;
  std::shared_ptr<RenderJob> job;
  std::function<void(double)> progress;  // whole percentages, rising, at most 99
};

}  // namespace brenx
