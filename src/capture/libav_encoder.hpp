#pragma once
// The built-in encoder behind "mf-hevc" and "mf-h264": libavcodec and libavformat in process,
// writing a fragmented MP4 (so a program that is killed keeps what it wrote) with the recording
// profile: 8 Mbit/s, 60/1, square pixels, no sound (the game's sound goes to its own WAV file).
// H.265 uses VA-API when a render node answers, else libx265 only when a trial, run once in the
// background at start-up, showed it keeps up with the capture rate here; H.264 uses VA-API, else
// libx264.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/state.hpp"

namespace brenx {

enum class VideoCodec { H265, H264 };

struct LibavSettings {
  fs::path output;
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t width = 0, height = 0;
  bool try_hardware = true;  // VA-API first
  // Frames waiting for the encoder thread; a frame that finds the queue full is dropped.
  std::size_t queue_frames = 6;
};

// What an encoder did, for its benchmark.
struct LibavCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> encoded{0};
};

// Opens the encoder and the file and starts the encoder thread; the error says which step failed.
Result<std::unique_ptr<BuiltInEncoder>> open_libav_encoder(
    const LibavSettings& s, std::shared_ptr<LibavCounters> counters = nullptr);

// The name of the codec that open_libav_encoder would use for `codec` ("h264_vaapi", "libx264",
// ...), or why it has none. It never waits for the libx265 trial: while the trial runs, H.265
// without VA-API is refused.
Result<std::string> pick_libav_codec(VideoCodec codec, bool try_hardware);

// Starts the libx265 trial (once per run) in a process of its own, the program started again,
// waited for by a thread of its own. The environment variable
// BRENX_TEST_X265_TRIAL=pass or =fail, for tests only, forces its verdict instead.
void start_x265_trial();

// Whether the built-in encoder records H.265 here: VA-API H.265 answers, or the libx265 trial
// ended and passed.
bool builtin_h265_available();

// The factory set_builtin_encoder_factory takes: the recording's encoder and size.
Result<std::unique_ptr<BuiltInEncoder>> make_builtin_encoder(const RecordingSettings& s);

// Installs make_builtin_encoder as the built-in encoder (at start-up), offering H.265 only when
// builtin_h265_available(), and starts the libx265 trial.
void install_builtin_encoder();

}  // namespace brenx
