#include "common/media_input.hpp"

#include <cerrno>

#include "common/bounded_read.hpp"

namespace brenx {

namespace {

// libavformat asks before each read of the input (and in its longer loops) whether to stop.
int stop_reading(void* opaque) {
  auto* progress = static_cast<ReadProgress*>(opaque);
  progress->tick();
  return progress->given_up() ? 1 : 0;
}

}  // namespace

int open_media_input(AVFormatContext** out, const char* url) {
  *out = nullptr;
  AVFormatContext* ic = avformat_alloc_context();
  if (!ic) return AVERROR(ENOMEM);
  // Whichever of the work's threads reads, its reads count for the work.
  if (ReadProgress* progress = current_read_progress()) {
    ic->interrupt_callback.callback = stop_reading;
    ic->interrupt_callback.opaque = progress;
  }
  // A failed open frees the context and leaves the pointer null.
  const int r = avformat_open_input(&ic, url, nullptr, nullptr);
  if (r >= 0) *out = ic;
  return r;
}

}  // namespace brenx
