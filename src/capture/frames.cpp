/*
 * Turns captured frames into a recording, through either a built-in encoder or an ffmpeg pipe. A
 * capture source first has setup_recorder_encoder put one of the two into the recording's
 * RecorderShared, then passes its frames to on_frame_arrived, which looks there for the same one.
 * Clearing shared.running makes the next frame finalise the output, so a stop needs one more frame
 * to arrive. The installed factory and offer function are process-wide, behind one mutex.
 */
#include "capture/frames.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "capture/pipe.hpp"
#include "common/clock.hpp"

namespace brenx {

namespace {

std::mutex& factory_mu() {
  static std::mutex mu;
  return mu;
}
BuiltInEncoderFactory& factory() {
  static BuiltInEncoderFactory f;
  return f;
}
BuiltInEncoderOffer& offer() {
  static BuiltInEncoderOffer f;
  return f;
}

// Any kind other than Ffmpeg counts as built-in, so a newly added kind would take the factory
// path.
bool is_builtin(const Encoder& e) { return e.kind != Encoder::Kind::Ffmpeg; }

}  // namespace

void set_builtin_encoder_factory(BuiltInEncoderFactory f, BuiltInEncoderOffer offers) {
  std::lock_guard l(factory_mu());
  factory() = std::move(f);
  offer() = std::move(offers);
}

bool builtin_encoder_offered(Encoder::Kind kind) {
  BuiltInEncoderOffer ask;
  {
    // Copied under the mutex and called after it is released, so a slow offer function holds up no
    // one and may itself use these functions.
    std::lock_guard l(factory_mu());
    ask = offer();
  }
  return !ask || ask(kind);
}

void fit_frame(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height,
               std::span<std::uint8_t> out) {
  const std::size_t row = std::size_t{width} * 4;
  // A single copy is right only when the source rows carry no padding; a larger stride needs the
  // row-by-row path.
  if (frame.width == width && frame.height == height && frame.stride == row) {
    std::memcpy(out.data(), frame.pixels.data(), row * height);
    return;
  }
  const std::uint32_t rows = std::min(frame.height, height);
  const std::size_t take = std::size_t{std::min(frame.width, width)} * 4;
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::uint8_t* dst = out.data() + y * row;
    std::memcpy(dst, frame.pixels.data() + y * frame.stride, take);
    // A 1000x700 frame in a 1280x720 picture fills 4000 of each row's 5120 bytes; the other 1120
    // are zeroed here and the last 20 rows below.
    if (take < row) std::memset(dst + take, 0, row - take);
  }
  if (rows < height) std::memset(out.data() + rows * row, 0, (height - rows) * row);
}

Result<std::unique_ptr<CaptureHandler>> setup_recorder_encoder(const RecordingSettings& s) {
  RecorderShared& shared = *s.shared;
  if (is_builtin(shared.encoder)) {
    BuiltInEncoderFactory make;
    {
      std::lock_guard l(factory_mu());
      make = factory();
    }
    if (!make) {
      // Failures go to open_error as well as to the caller, here and in the branches below.
      shared.open_error.set(std::string(kBuiltInEncoderMissing));
      return fail(std::string(kBuiltInEncoderMissing));
    }
    auto enc = make(s);
    if (!enc) {
      shared.open_error.set(enc.error().message());
      return std::unexpected(std::move(enc.error()));
    }
    shared.media_encoder.set(std::move(*enc));
    return std::make_unique<CaptureHandler>(s);
  }
  auto pipe = start_ffmpeg_pipe(shared.ffmpeg_exe, shared.encoder.codec, s.width, s.height,
                                shared.output_path);
  if (!pipe) {
    shared.open_error.set(pipe.error().message());
    return std::unexpected(std::move(pipe.error()));
  }
  // Read before the move below empties the local pointer; it relies on a started pipe having its
  // clock start set.
  shared.first_frame_ms.store(*(*pipe)->clock_start_ms);
  shared.pipe.set(std::move(*pipe));
  return std::make_unique<CaptureHandler>(s);
}

Result<void> on_frame_arrived(CaptureHandler& h, const CapturedFrame& frame,
                              std::atomic<bool>& stop_requested) {
  RecorderShared& shared = *h.settings.shared;

  if (!shared.running.load()) {
    // The recording is being stopped: this frame finishes the encoder instead of being encoded.
    auto finished = shared.media_encoder.with([](std::unique_ptr<BuiltInEncoder>& enc) -> Result<void> {
      // Moving the encoder out leaves null behind, so a further frame after the stop finds nothing
      // to finish twice.
      auto taken = std::move(enc);
      return taken ? taken->finish() : Result<void>{};
    });
    if (!finished) return finished;
    if (auto pipe = shared.pipe.take()) {
      if (auto r = finish_ffmpeg_pipe(std::move(pipe)); !r)
        set_first_error(shared, "finalising the recording: " + r.error().message());
    }
    // Set after the finishing steps; a pipe that fails to finish is noted as an error but still
    // gets here.
    shared.finished.store(true);
    stop_requested.store(true);
    return {};
  }

  if (is_builtin(shared.encoder)) {
    return shared.media_encoder.with([&](std::unique_ptr<BuiltInEncoder>& enc) -> Result<void> {
      if (!enc) {
        stop_requested.store(true);
        return {};
      }
      // Times sent to the encoder count from the first frame: captures at 5,000,000 and 5,033,333
      // us go in as 0 and 33,333.
      if (!h.first_capture_us) h.first_capture_us = frame.capture_time_us;
      if (auto r = enc->send(frame, frame.capture_time_us - *h.first_capture_us); !r) return r;
      // fetch_add returns the old count, so the start time is stored once, after the first
      // successful send.
      if (shared.frame_count.fetch_add(1) == 0) shared.first_frame_ms.store(clock().now_ms());
      return {};
    });
  }

  return shared.pipe.with([&](std::unique_ptr<FfmpegPipe>& pipe) -> Result<void> {
    if (!pipe) {
      stop_requested.store(true);
      return {};
    }
    // One reading serves both the pacing check and the send, so the two agree on the frame's time.
    const std::int64_t now = clock().now_ms();
    // Pace before the copy, so frames beyond 30 per second cost nothing.
    if (pipe->clock_start_ms && pipe_slot(now - *pipe->clock_start_ms) <= pipe->due_frames)
      return {};
    std::vector<std::uint8_t> buf =
        pipe->frame_tx ? pipe->frame_tx->buffer(std::size_t{pipe->width} * pipe->height * 4)
                       : std::vector<std::uint8_t>(std::size_t{pipe->width} * pipe->height * 4);
    fit_frame(frame, pipe->width, pipe->height, buf);
    send_frame_to_pipe(*pipe, std::move(buf), now);
    shared.frame_count.fetch_add(1);
    return {};
  });
}

}  // namespace brenx
