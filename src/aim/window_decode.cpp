#include "aim/window_decode.hpp"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "aim/hud_read.hpp"
#include "common/process.hpp"

namespace brenx::aim {

namespace {

// Whole frames read ahead on a thread of their own, so that ffmpeg decodes the next frames while
// the caller works on this one: a pipe holds far less than one frame, and reading in turn would
// leave one side idle. Ending early (a stop, an exception) kills the child, which ends the reads.
class ReadAhead {
 public:
  ReadAhead(Child& child, std::size_t frame_bytes) : child_(child) {
    for (auto& s : slots_) s.resize(frame_bytes);
    reader_ = std::thread([this] { read(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard l(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    child_.kill();
    reader_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next whole frame, or null at the end (a partial last frame is dropped).
  const std::vector<std::uint8_t>* next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return filled_ > 0 || ended_; });
    return filled_ > 0 ? &slots_[head_] : nullptr;
  }
  // Hands the frame given by next() back for reading into.
  void done_with() {
    {
      std::lock_guard l(mu_);
      head_ = (head_ + 1) % slots_.size();
      --filled_;
    }
    cv_.notify_all();
  }

 private:
  void read() {
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return filled_ < slots_.size() || closing_; });
        if (closing_) break;
        slot = (head_ + filled_) % slots_.size();
      }
      // The slot is this thread's until it is counted as filled.
      auto& frame = slots_[slot];
      std::size_t have = 0;
      while (have < frame.size()) {
        const auto n = child_.read_some(
            std::span<char>(reinterpret_cast<char*>(frame.data()) + have, frame.size() - have));
        if (n == 0) break;
        have += n;
      }
      std::lock_guard l(mu_);
      if (have < frame.size()) break;
      ++filled_;
      cv_.notify_all();
    }
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Child& child_;
  std::array<std::vector<std::uint8_t>, 3> slots_;
  std::size_t head_ = 0, filled_ = 0;  // guarded by mu_
  bool ended_ = false, closing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread reader_;
};

}  // namespace

Result<void> decode_window(const std::filesystem::path& ffmpeg,
                           const std::filesystem::path& recording, const WindowDecode& w,
                           const std::function<void()>& reset,
                           const std::function<void(std::span<const std::uint8_t>)>& on_frame,
                           const std::function<bool()>& keep_going, std::uint32_t period) {
  std::string last_error = "no output from ffmpeg";
  const std::vector<std::vector<std::string>> decoders = {{"-hwaccel", "vaapi"}, {"-threads", "2"}};
  for (const auto& decoder : decoders) {
    Command cmd;
    cmd.program = ffmpeg.string();
    cmd.lower_priority = w.idle;
    cmd.args = {"-v", "error", "-nostdin"};
    cmd.args.insert(cmd.args.end(), decoder.begin(), decoder.end());
    for (auto a : {std::string("-ss"), fmt::format("{}", static_cast<double>(w.from_ms) / 1000.0),
                   std::string("-t"), fmt::format("{}", static_cast<double>(w.to_ms - w.from_ms) / 1000.0),
                   std::string("-i"), recording.string(), std::string("-an"), std::string("-sn"),
                   std::string("-vf"), w.filter})
      cmd.args.push_back(std::move(a));
    if (!w.pix_fmt.empty()) cmd.arg("-pix_fmt").arg(w.pix_fmt);
    cmd.arg("-f").arg("rawvideo").arg("-");
    ChildOptions opts;
    opts.pipe_stdout = true;
    auto child = Child::start(cmd, opts);
    if (!child) {
      last_error = child.error().message();
      continue;
    }
    if (reset) reset();
    ReadAhead ahead(**child, w.frame_bytes);
    std::uint64_t frames = 0;
    while (const auto* frame = ahead.next()) {
      on_frame(*frame);
      ahead.done_with();
      ++frames;
      if (period && frames % period == 0 && keep_going && !keep_going()) {
        (*child)->kill();
        return std::unexpected(aim_cancelled());
      }
    }
    (*child)->wait();
    if (frames > 0) return {};
    last_error = "no output from ffmpeg";
  }
  return fail(last_error);
}

}  // namespace brenx::aim
