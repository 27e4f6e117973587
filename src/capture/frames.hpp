#pragma once
// Captured frame handling: what a capture source delivers, the handler it builds for a
// recording (`setup_recorder_encoder`) and calls for every frame (`on_frame_arrived`). A capture
// source (the game window, the screen, or a test's synthetic feed) runs a thread of its own,
// builds the handler there from the recording's settings, calls it for each frame, and ends
// once the handler asks it to stop or fails.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "capture/state.hpp"
#include "common/error.hpp"

namespace brenx {

// Builds the built-in encoder for a recording (the MP4 at the recording's output path).
using BuiltInEncoderFactory =
    std::function<Result<std::unique_ptr<BuiltInEncoder>>(const RecordingSettings&)>;
// Whether the installed built-in encoder can record with the given kind (MfHevc or MfH264) on
// this machine, known without opening it.
using BuiltInEncoderOffer = std::function<bool(Encoder::Kind)>;
// Installs the factory at start-up; until one is installed, recordings with the built-in
// encoder fail at their start with kBuiltInEncoderMissing and the next candidate is tried.
// Without an offer function, both kinds are offered.
void set_builtin_encoder_factory(BuiltInEncoderFactory factory, BuiltInEncoderOffer offers = {});
// What the installed offer function says of `kind`; true when there is none.
bool builtin_encoder_offered(Encoder::Kind kind);
inline constexpr std::string_view kBuiltInEncoderMissing =
    "the built-in video encoder is not part of this build";

// The capture handler of one recording: the settings it was built from, and the built-in
// encoder's first capture time.
class CaptureHandler {
 public:
  explicit CaptureHandler(RecordingSettings s) : settings(std::move(s)) {}
  RecordingSettings settings;
  std::optional<std::int64_t> first_capture_us;
};

// Builds the handler: starts the built-in encoder, or the ffmpeg pipe (start check included),
// and stores it in the recording's shared state. The error text reaches the user through the
// recording's start.
Result<std::unique_ptr<CaptureHandler>> setup_recorder_encoder(const RecordingSettings& settings);

// The handler's work for one frame, on the capture thread. `stop_requested` is the capture
// source's stop flag: once set, the source ends after this call. An error ends the capture.
Result<void> on_frame_arrived(CaptureHandler& handler, const CapturedFrame& frame,
                              std::atomic<bool>& stop_requested);

// Copies a frame into a picture of width x height (the pipe's size): at the top left, cut
// where the frame is larger and black where it is smaller. `out` has width x height x 4 bytes.
void fit_frame(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height,
               std::span<std::uint8_t> out);

}  // namespace brenx
