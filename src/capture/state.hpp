#pragma once
// The recorder's state: the process-wide caches and recording slots kept behind the core's
// `Capture` handle, the state shared by one recording's threads, and the capture status that
// describes the recorder to the rest of the program and to the web UI.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/encoder.hpp"
#include "app/records.hpp"
#include "app/state.hpp"
#include "capture/pipe.hpp"
#include "common/error.hpp"
#include "common/single_flight.hpp"

namespace brenx {

namespace fs = std::filesystem;

// A value behind a mutex of its own. Each call holds the lock for one read, store, take or
// short change, never while waiting, so no two of these are ever held together.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard l(mu_);
    value_ = std::move(v);
  }
  T take() {
    std::lock_guard l(mu_);
    return std::exchange(value_, T{});
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard l(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The outcome of one trial encode with an ffmpeg codec.
struct EncoderProbe {
  // How the trial ended. Only an exit or a crash says anything of the encoder.
  enum class End : std::uint8_t { Exited, Crashed, TimedOut, NotStarted };
  std::string id;     // the codec name ("h264_nvenc"), not the encoder_id form
  std::string label;  // the vendor name ("NVIDIA NVENC")
  bool hardware = false;
  bool usable = false;
  std::optional<std::string> reason;  // why it is not usable
  End end = End::Exited;
  bool operator==(const EncoderProbe&) const = default;
};

// How long a set of trial rows is kept: for good, unless no encoder worked and a trial gave no
// verdict (it did not finish in time, ffmpeg could not be started, or it ended by a signal: an
// out-of-memory kill or a crash); such a set is kept only
// config().encoder_check_retry_ms, so that a burst of callers shares it and a later caller
// tries again.
std::optional<std::int64_t> trial_rows_keep_ms(const std::vector<EncoderProbe>& rows);

// What the recorder tells the program and the web UI; see `capture_status_json` for its form.
struct CaptureStatus {
  bool available = false;
  std::optional<std::string> ffmpeg;
  std::vector<EncoderProbe> encoders;
  std::optional<std::string> chosen;
  bool recording = false;
  std::optional<std::string> file;
  std::optional<std::uint64_t> frames;
  std::optional<double> fps;
  std::optional<double> speed;
  std::optional<std::uint64_t> bytes;
  std::optional<double> seconds;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::string> error;
  std::optional<std::string> audio;
  std::optional<std::string> source;
  std::optional<std::string> backend;
  bool operator==(const CaptureStatus&) const = default;
};

// One captured picture: BGRA rows from top to bottom, `stride` bytes apart (at least width x 4).
struct CapturedFrame {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::int64_t capture_time_us = 0;  // the source's own clock (the built-in encoder's time base)
};

// The program's own in-process encoder behind the "mf-hevc" and "mf-h264" ids. The capture
// handler sends it frames and finishes it once; it may fail on a thread of its own and then
// reports that at the next frame.
class BuiltInEncoder {
 public:
  virtual ~BuiltInEncoder() = default;
  // `time_us`: the frame's time since the first frame sent to this encoder. A frame of another
  // size is placed at the top left of a black picture of the encoder's size.
  virtual Result<void> send(const CapturedFrame& frame, std::int64_t time_us) = 0;
  // Ends the stream and waits until the file is written and closed.
  virtual Result<void> finish() = 0;
};

// The stop handle of a capture session: stopping asks its thread to end and waits for it,
// giving the error the thread ended with, if any. The capture source implements it.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  virtual Result<void> stop() = 0;
  // Whether the capture thread has already ended.
  virtual bool ended() = 0;
};

// The state one recording's threads share: the thread that starts and stops it, the capture
// handler on the capture thread, and the encoder's or pipe's own threads.
struct RecorderShared {
  RecorderShared(fs::path out, std::optional<fs::path> ffmpeg, Encoder enc)
      : output_path(std::move(out)), ffmpeg_exe(std::move(ffmpeg)), encoder(std::move(enc)) {}

  const fs::path output_path;
  const std::optional<fs::path> ffmpeg_exe;  // used only by ffmpeg encoders
  const Encoder encoder;
  std::atomic<bool> running{true};  // cleared to ask the capture handler to stop
  std::atomic<std::uint64_t> frame_count{0};
  Locked<std::optional<std::string>> first_error;
  std::atomic<bool> finished{false};  // the encoder or pipe has been finished
  std::atomic<std::int64_t> first_frame_ms{0};  // Unix ms of the first frame; 0: not known
  Locked<std::unique_ptr<BuiltInEncoder>> media_encoder;
  Locked<std::unique_ptr<FfmpegPipe>> pipe;
  Locked<std::shared_ptr<CaptureControl>> capture_control;
  // Why the encoder would not open, set by setup_recorder_encoder: the capture itself worked, so
  // the start does not try the screen with the same encoder.
  Locked<std::optional<std::string>> open_error;
};

// Keeps the first error of a recording; later ones are dropped.
void set_first_error(RecorderShared& shared, std::string text);

// The game-audio thread of a recording (the cells it shares with the recorder).
struct GameAudio {
  fs::path wav_path;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Locked<std::optional<std::string>>> message =
      std::make_shared<Locked<std::optional<std::string>>>();
  std::int64_t started_at_ms = 0;
};

// What a capture session is started with and what its handler is built from.
struct RecordingSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<RecorderShared> shared;
};

// The recording in progress.
struct ActiveRecording {
  std::shared_ptr<RecorderShared> shared;
  fs::path video_path;
  std::vector<std::int64_t> manual;  // hot-key marks, Unix ms
  std::optional<GameAudio> game_audio;
  Encoder encoder;
  std::int64_t started_mono_ms = 0;  // clock().mono_ms() at the start
  std::int64_t started_at_ms = 0;    // Unix ms
};

// What the platform offers the encoder search and the probes; tests put their own here.
struct CaptureEnvironment {
  // The folder ffmpeg is looked for in first (and its "resources" folder second); none: the
  // folder of the running program.
  std::optional<fs::path> program_dir;
  // The PATH search; the default looks the name up the way the shell would.
  std::function<std::optional<fs::path>(std::string_view)> path_search;
  // Every trial encode and the PATH search end within this bound; a probe that does not is
  // killed and unusable ("timed out"), a search that does not finds nothing.
  std::int64_t probe_timeout_ms = 15'000;
};

// The recorder's part of the core's `Capture`: each field behind a mutex of its own.
struct CaptureState {
  CaptureEnvironment env;
  // The encoder caches.
  Locked<std::optional<fs::path>> ffmpeg_path;
  // The trials run once for every caller that comes while they run; a set without a verdict is
  // kept only a while (trial_rows_keep_ms).
  SingleFlight<std::vector<EncoderProbe>> encoder_probes{trial_rows_keep_ms};
  Locked<std::map<std::string, std::uint32_t>> encoder_failures;
  // The recorder's slots.
  Locked<std::optional<ActiveRecording>> active_recording;
  Locked<CaptureStatus> last_status;
  Locked<std::optional<Pending>> last_finished;
};

// The recorder's state of the handle, made on first use (start-up makes it before any thread).
CaptureState& capture_state(Capture& cap);

}  // namespace brenx
