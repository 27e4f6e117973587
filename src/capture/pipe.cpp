/*
 * Feeds captured pictures to an ffmpeg child at a constant rate and words the reason when ffmpeg
 * fails. start_ffmpeg_pipe launches the child and a writer thread; send_frame_to_pipe offers
 * frames to a bounded channel, which the writer empties into ffmpeg's input, with SlotWriter
 * deciding on repeats. Both sides share the channel, the counters and two flags through shared
 * pointers: failed says frames are no longer taken, writer_done that the writer has finished its
 * work. finish_ffmpeg_pipe closes the sending side first, then waits for the writer and last for
 * the child.
 */
#include "capture/pipe.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_real_ms(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The body of the writer thread: frames from the channel to ffmpeg's standard input at the
// constant rate. Ends when the channel is closed and empty, or at the first failed write; then
// closes ffmpeg's input, which tells it the input is over.
void pump_frames_to_ffmpeg(std::shared_ptr<FrameChannel> rx, std::shared_ptr<Child> child,
                           std::shared_ptr<std::atomic<bool>> failed,
                           std::shared_ptr<PipeCounters> counters,
                           std::shared_ptr<std::atomic<bool>> done) {
  SlotWriter slots;
  while (auto msg = rx->recv()) {
    if (msg->bytes.empty()) continue;
    const std::int64_t n = slots.copies(msg->time_ms);
    if (n == 0) counters->dropped_late.fetch_add(1);
    bool ok = true;
    for (std::int64_t i = 0; i < n && ok; ++i) {
      ok = child->write_all(std::span<const std::uint8_t>(msg->bytes)).has_value();
      if (ok) counters->slots_written.fetch_add(1);
    }
    rx->give_back(std::move(msg->bytes));
    if (!ok) {
      failed->store(true);
      break;
    }
  }
  // After a failed write the sender may still be offering frames. Closing the receiver makes
  // try_send answer Closed, on which send_frame_to_pipe sets failed, and it frees the pictures
  // still queued.
  rx->close_receiver();
  child->close_stdin();
  // Set last, so that finish_ffmpeg_pipe, which polls this flag before it joins, finds the thread
  // with nothing left to do.
  done->store(true);
}

}  // namespace

// ---- channel ----

FrameChannel::Offer FrameChannel::try_send(FrameMessage&& msg) {
  {
    std::lock_guard l(mu_);
    if (receiver_closed_) return Offer::Closed;
    if (queue_.size() >= kCapacity) return Offer::Full;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return Offer::Sent;
}

std::optional<FrameMessage> FrameChannel::recv() {
  std::unique_lock l(mu_);
  // Without the closed flag in the condition, a receiver waiting on an empty queue would sleep on
  // after the sender had gone. Frames queued before the close are still delivered, because only an
  // empty queue ends the stream.
  cv_.wait(l, [&] { return !queue_.empty() || sender_closed_; });
  if (queue_.empty()) return std::nullopt;
  FrameMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void FrameChannel::close_sender() {
  {
    std::lock_guard l(mu_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

void FrameChannel::close_receiver() {
  std::lock_guard l(mu_);
  receiver_closed_ = true;
  queue_.clear();
  spare_.clear();
}

std::size_t FrameChannel::queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

std::vector<std::uint8_t> FrameChannel::buffer(std::size_t size) {
  std::vector<std::uint8_t> buf;
  {
    std::lock_guard l(mu_);
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  buf.resize(size);
  return buf;
}

void FrameChannel::give_back(std::vector<std::uint8_t>&& buf) {
  std::lock_guard l(mu_);
  // The capture thread holds at most one buffer and the queue three: more are never needed.
  if (!receiver_closed_ && spare_.size() < 2) spare_.push_back(std::move(buf));
}

// ---- slots ----

std::int64_t SlotWriter::copies(std::int64_t time_ms) {
  if (!start_) start_ = time_ms;
  // Say the first frame comes at 1000 ms: it is slot 0, is written once and leaves written_ at 1.
  // A frame at 1100 ms is due in slot 100 * 30 / 1000 = 3 and is written three times, for slots 1
  // to 3. One at 1110 ms also falls in slot 3, which is below written_ = 4, so it gets 0 copies.
  const std::int64_t due = pipe_slot(time_ms - *start_);
  if (due < written_) return 0;
  const std::int64_t n = due - written_ + 1;
  written_ = due + 1;
  return n;
}

// ---- the pipe ----

FfmpegPipe::~FfmpegPipe() {
  if (frame_tx) frame_tx->close_sender();
  if (writer && writer->joinable()) {
    // The writer may be blocked in a write to a child that no longer reads, so the kill has to
    // come before the join. finish_ffmpeg_pipe resets the writer, which makes the destructor skip
    // this branch afterwards.
    kill_ffmpeg(child);
    writer->join();
  }
}

std::vector<std::string> ffmpeg_pipe_args(std::string_view codec, std::uint32_t width,
                                          std::uint32_t height, const fs::path& output) {
  // The size and rate before -i describe the raw input, which has no header to tell them. With -g
  // 60 at 30 pictures per second a key frame comes at least every two seconds, and each one starts
  // a new fragment, so a fragment spans about two seconds at most.
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-probesize",
                             "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "bgra",
                             "-s", fmt::format("{}x{}", width, height), "-r", "30", "-i", "-"};
  // Only taller pictures are scaled: 2560x1440 becomes 1920x1080. The -2 derives the width from
  // the aspect ratio and keeps it even, which yuv420p needs.
  if (height > 1080) a.insert(a.end(), {"-vf", "scale=-2:1080:flags=bilinear"});
  a.insert(a.end(), {"-c:v", std::string(codec)});
  if (codec == "h264_nvenc")
    a.insert(a.end(), {"-preset", "p4", "-rc", "vbr", "-b:v", "8M", "-maxrate", "10M", "-bufsize",
                       "16M"});
  else if (codec == "h264_amf")
    a.insert(a.end(), {"-quality", "speed", "-rc", "vbr_peak", "-b:v", "8M", "-maxrate", "10M"});
  else if (codec == "h264_qsv")
    a.insert(a.end(), {"-preset", "veryfast", "-b:v", "8M", "-maxrate", "10M"});
  else
    a.insert(a.end(), {"-preset", "superfast", "-crf", "23", "-maxrate", "10M", "-bufsize", "16M"});
  // Fragmented MP4: a recording whose writer is killed keeps every fragment written so far.
  a.insert(a.end(), {"-g", "60", "-pix_fmt", "yuv420p", "-an", "-movflags",
                     "+frag_keyframe+empty_moov+default_base_moof", lossy_utf8(output.string())});
  return a;
}

Result<std::unique_ptr<FfmpegPipe>> start_ffmpeg_pipe(const std::optional<fs::path>& ffmpeg_exe,
                                                      std::string_view codec, std::uint32_t width,
                                                      std::uint32_t height, const fs::path& output,
                                                      const PipeTimings& timings) {
  if (!ffmpeg_exe) return fail("ffmpeg was not found");
  Command cmd;
  cmd.program = ffmpeg_exe->string();
  cmd.args = ffmpeg_pipe_args(codec, width, height, output);
  cmd.lower_priority = true;
  ChildOptions opts;
  opts.pipe_stdin = true;
  opts.stderr_max_bytes = 4000;
  opts.stderr_keep_bytes = 2000;
  auto child = Child::start(cmd, opts);
  if (!child) return fail("ffmpeg would not start: " + child.error().message());
  if (!(*child)->has_stdin()) {
    (*child)->kill();
    return fail("ffmpeg gave no input pipe");
  }

  auto pipe = std::make_unique<FfmpegPipe>();
  pipe->codec = std::string(codec);
  pipe->child = *child;
  pipe->stderr_tail = pipe->child->stderr_tail();
  pipe->width = width;
  pipe->height = height;
  pipe->frame_tx = std::make_shared<FrameChannel>();
  auto writer = make_thread("the frames of the recording", pump_frames_to_ffmpeg, pipe->frame_tx,
                            pipe->child, pipe->failed, pipe->counters, pipe->writer_done);
  if (!writer) {
    // The pipe's destructor kills the child only when there is a writer to join. Here there is
    // none, so the child has to be killed explicitly.
    kill_ffmpeg(pipe->child);
    return std::unexpected(std::move(writer.error()));
  }
  pipe->writer = std::move(*writer);

  // The black start frame starts the pipe's clock.
  const std::int64_t t0 = clock().now_ms();
  // Widening width first makes the whole product a size_t, so it is not computed in 32 bits. A
  // 1920x1080 picture takes 8,294,400 bytes.
  send_frame_to_pipe(*pipe, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0), t0);

  clock().sleep_whole_ms(timings.start_check_ms);
  if (auto bad = check_pipe_health(*pipe)) {
    kill_ffmpeg(pipe->child);
    return fail(*bad);
  }
  return pipe;
}

void send_frame_to_pipe(FfmpegPipe& pipe, std::vector<std::uint8_t>&& bytes, std::int64_t time_ms) {
  if (!pipe.clock_start_ms) pipe.clock_start_ms = time_ms;
  // Updated before the offer, so due_frames follows the time even when the picture is then
  // dropped.
  pipe.due_frames = pipe_slot(time_ms - *pipe.clock_start_ms);
  if (!pipe.frame_tx) return;
  pipe.counters->offered.fetch_add(1);
  switch (pipe.frame_tx->try_send(FrameMessage{std::move(bytes), time_ms})) {
    case FrameChannel::Offer::Sent:
      break;
    case FrameChannel::Offer::Full:
      pipe.counters->dropped_full.fetch_add(1);
      break;
    case FrameChannel::Offer::Closed:
      pipe.failed->store(true);
      break;
  }
}

std::string classify_ffmpeg_error_text(std::string_view tail) {
  const auto lines = split_lines(tail);
  std::optional<std::string_view> pick;
  // The first line with one of these words wins over later ones. Without such a line, the last
  // line that is not blank is taken instead.
  for (auto l : lines) {
    if (l.find("failed") != l.npos || l.find("Error while opening") != l.npos ||
        l.find("Cannot load") != l.npos || l.find("driver") != l.npos) {
      pick = l;
      break;
    }
  }
  if (!pick) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view l = *it;
      while (!l.empty() && (l.back() == '\r')) l.remove_suffix(1);
      if (!trim_space(l).empty()) {
        pick = l;
        break;
      }
    }
  }
  std::string_view line = pick.value_or("");
  // ffmpeg names the component in brackets before its message, so "[h264_nvenc @ 0x55] Cannot load
  // the library" is cut to "Cannot load the library".
  if (auto at = line.find("] "); at != line.npos) line = line.substr(at + 2);
  return std::string(trim_space(line));
}

std::string classify_ffmpeg_error(const TailText& tail) { return classify_ffmpeg_error_text(tail.text()); }

std::optional<std::string> check_pipe_health(FfmpegPipe& pipe) {
  const auto exited = pipe.child->try_wait();
  const std::string tail = pipe.stderr_tail->text();
  // "rror" matches both "Error" and "error". ffmpeg runs at log level error, so these words count
  // as a failure even while the child is still running.
  const bool words = tail.find("rror") != tail.npos || tail.find("failed") != tail.npos ||
                     tail.find("Could not") != tail.npos;
  if (!exited && !words && !pipe.failed->load()) return std::nullopt;
  const std::string reason = classify_ffmpeg_error_text(tail);
  if (!reason.empty()) return fmt::format("ffmpeg ({}): {}", pipe.codec, reason);
  if (exited) return fmt::format("ffmpeg ({}) stopped ({})", pipe.codec, exited->text());
  return fmt::format("ffmpeg ({}) stopped taking frames", pipe.codec);
}

void kill_ffmpeg(const std::shared_ptr<Child>& child) {
  if (child) child->kill();
}

Result<void> finish_ffmpeg_pipe(std::unique_ptr<FfmpegPipe> pipe, const PipeTimings& timings) {
  if (pipe->frame_tx) pipe->frame_tx->close_sender();
  pipe->frame_tx.reset();

  // One deadline for the writer and for ffmpeg: a child that stops reading would otherwise hold
  // the writer, and with it the stop, for ever.
  const std::int64_t deadline = steady_ms() + timings.finish_ms;
  bool stuck_writer = false;
  while (!pipe->writer_done->load()) {
    if (steady_ms() >= deadline) {
      stuck_writer = true;
      kill_ffmpeg(pipe->child);
      break;
    }
    sleep_real_ms(50);
  }
  if (pipe->writer && pipe->writer->joinable()) pipe->writer->join();
  pipe->writer.reset();
  if (stuck_writer)
    return fail(fmt::format("ffmpeg ({}) stopped taking frames and did not finish the file in a minute",
                            pipe->codec));

  for (;;) {
    // The exit status is looked at before the deadline, so a child that has ended is judged by its
    // own result even if the writer used up most of the time.
    if (auto st = pipe->child->try_wait()) {
      if (st->success()) return {};
      // Joining the reader of stderr first lets the tail take in ffmpeg's last words before it is
      // read.
      pipe->child->join_stderr();
      const std::string reason = classify_ffmpeg_error(*pipe->stderr_tail);
      return fail(fmt::format("ffmpeg ({}) ended with {}{}", pipe->codec, st->text(),
                              reason.empty() ? "" : ": " + reason));
    }
    if (steady_ms() >= deadline) {
      kill_ffmpeg(pipe->child);
      return fail(fmt::format("ffmpeg ({}) did not finish the file in a minute", pipe->codec));
    }
    sleep_real_ms(50);
  }
}

}  // namespace brenx
