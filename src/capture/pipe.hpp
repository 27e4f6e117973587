#pragma once
// The ffmpeg recording pipe: ffmpeg runs as a child and reads raw BGRA pictures from its
// standard input at a constant 30 per second, which it encodes into the MP4 file. A bounded
// channel of three frames sits between the capture thread and the writer thread; the writer
// turns irregular captured frames into the constant rate by repeating or dropping pictures.
// docs/recording-pipeline.md describes the threads and how a pipe stops.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace brenx {

namespace fs = std::filesystem;

// The pipe's constant frame rate.
inline constexpr std::int64_t kPipeFps = 30;

// The 30-per-second slot of a time `elapsed_ms` after the clock's start (slot 0 before it).
inline std::int64_t pipe_slot(std::int64_t elapsed_ms) {
  return (elapsed_ms < 0 ? 0 : elapsed_ms) * kPipeFps / 1000;
}

// One picture on its way to ffmpeg: width x height x 4 bytes of BGRA, rows top to bottom with
// no padding, and the time it was taken (Unix ms).
struct FrameMessage {
  std::vector<std::uint8_t> bytes;
  std::int64_t time_ms = 0;
};

// What a pipe did, for its benchmark and tests.
struct PipeCounters {
  std::atomic<std::uint64_t> offered{0};         // frames handed to the pipe
  std::atomic<std::uint64_t> dropped_full{0};    // dropped because three were waiting
  std::atomic<std::uint64_t> dropped_late{0};    // dropped by the writer: their slot was written
  std::atomic<std::uint64_t> slots_written{0};   // pictures written to ffmpeg
};

// The bounded frame channel between the capture thread and the writer. The sender never
// waits; the receiver waits for the next frame. Pictures the writer is done with go back to a
// small spare list so that the capture thread does not allocate a new buffer for every frame.
class FrameChannel {
 public:
  static constexpr std::size_t kCapacity = 3;
  enum class Offer { Sent, Full, Closed };

  Offer try_send(FrameMessage&& msg);
  // The next frame; none once the sender is closed and nothing is left.
  std::optional<FrameMessage> recv();
  void close_sender();
  void close_receiver();
  std::size_t queued() const;

  // A buffer of `size` bytes, reused when one is spare; its content is unspecified.
  std::vector<std::uint8_t> buffer(std::size_t size);
  void give_back(std::vector<std::uint8_t>&& buf);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FrameMessage> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The writer's constant-rate rule: the first frame's time starts the clock; each frame fills
// every slot from the next unwritten one up to its own; a frame whose slot is already written
// is dropped.
class SlotWriter {
 public:
  // How many times to write this frame (0: drop it).
  std::int64_t copies(std::int64_t time_ms);
  std::int64_t written() const { return written_; }

 private:
  std::optional<std::int64_t> start_;
  std::int64_t written_ = 0;
};

// The running pipe, kept in the recording's `pipe` slot until it is finished.
struct FfmpegPipe {
  FfmpegPipe() = default;
  FfmpegPipe(const FfmpegPipe&) = delete;
  FfmpegPipe& operator=(const FfmpegPipe&) = delete;
  // A pipe dropped without a finish (a failed set-up) kills ffmpeg and lets the writer end.
  ~FfmpegPipe();

  std::optional<std::int64_t> clock_start_ms;
  std::shared_ptr<FrameChannel> frame_tx;  // null once the pipe is being finished
  std::string codec;
  std::shared_ptr<Child> child;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TailText> stderr_tail;
  std::optional<std::thread> writer;
  std::shared_ptr<std::atomic<bool>> writer_done = std::make_shared<std::atomic<bool>>(false);
  std::int64_t due_frames = -1;  // slot of the last frame handed over
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<PipeCounters> counters = std::make_shared<PipeCounters>();
};

// The ffmpeg arguments of a pipe recording (the program not included).
std::vector<std::string> ffmpeg_pipe_args(std::string_view codec, std::uint32_t width,
                                          std::uint32_t height, const fs::path& output);

struct PipeTimings {
  std::int64_t start_check_ms = 700;  // how long ffmpeg gets to refuse before the start check
  std::int64_t finish_ms = 60'000;    // how long ffmpeg gets to write its queue and the file
};

// Starts ffmpeg and the writer, hands the black start frame over, waits the start check and
// checks the pipe's health. Errors: "ffmpeg was not found", "ffmpeg would not start: {}",
// "ffmpeg gave no input pipe", or the health message (ffmpeg is then killed).
Result<std::unique_ptr<FfmpegPipe>> start_ffmpeg_pipe(const std::optional<fs::path>& ffmpeg_exe,
                                                      std::string_view codec, std::uint32_t width,
                                                      std::uint32_t height, const fs::path& output,
                                                      const PipeTimings& timings = {});

// Hands one picture to the pipe without waiting: sets the clock on the first call, updates
// `due_frames` and offers the picture to the channel (dropped when three wait or the writer has
// ended, which also sets `failed`).
void send_frame_to_pipe(FfmpegPipe& pipe, std::vector<std::uint8_t>&& bytes, std::int64_t time_ms);

// None while ffmpeg runs quietly and takes frames, else what is wrong.
std::optional<std::string> check_pipe_health(FfmpegPipe& pipe);

// The one-line reason in ffmpeg's error output (possibly empty).
std::string classify_ffmpeg_error(const TailText& tail);
std::string classify_ffmpeg_error_text(std::string_view tail);

void kill_ffmpeg(const std::shared_ptr<Child>& child);

// Closes the channel, lets the writer write what is queued, and waits for ffmpeg to finish the
// file. Everything is bounded by `finish_ms`: a writer stuck on a child that stopped reading, or
// a child that does not end, is killed when it passes.
Result<void> finish_ffmpeg_pipe(std::unique_ptr<FfmpegPipe> pipe, const PipeTimings& timings = {});

}  // namespace brenx
