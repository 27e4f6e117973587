/*
 * Runs fake capture sessions on real threads, so that the recorder's own frame and close handlers
 * can be driven without a game, a display or ffmpeg. A start logs the session, spawns a thread
 * that sets up the encoder, and waits for that outcome before handing out a control. The thread
 * then feeds noise frames until it is stopped, closed or fails, and leaves its error in the
 * control for stop() to report. The logs of sessions and audio pids are shared between threads and
 * sit behind mu_.
 */
#include "capture/scripted_platform.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "capture/recorder.hpp"
#include "capture/session.hpp"

namespace brenx::test {

namespace {

class ScriptedControl final : public CaptureControl {
 public:
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> done{false};
  std::optional<std::string> error;  // written by the thread before `done`
  std::thread thread;

  // The join comes before the read of `error`, so the thread can no longer be writing it. A second
  // call skips the join and gives the same answer again.
  Result<void> stop() override {
    stop_flag.store(true);
    if (thread.joinable()) thread.join();
    if (error) return fail(*error);
    return {};
  }
  bool ended() override { return done.load(); }
  // Destroying a joinable std::thread calls std::terminate, and a thread that has ended by itself
  // stays joinable until it is joined.
  ~ScriptedControl() override {
    stop_flag.store(true);
    if (thread.joinable()) thread.join();
  }
};

// Writes a fixed number of bytes per frame into the recording's file.
class CountingEncoder final : public BuiltInEncoder {
 public:
  CountingEncoder(const std::filesystem::path& out, std::shared_ptr<std::atomic<std::uint64_t>> n)
      : out_(out, std::ios::binary), n_(std::move(n)) {}
  Result<void> send(const CapturedFrame&, std::int64_t) override {
    // The count is loaded anew for each frame, so a test can change it during a recording: two
    // frames at 1000 and one at 0 make a file of 2000 bytes.
    std::string bytes(n_->load(), 'x');
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Without the flush, bytes could wait in the stream's buffer and the file's size on disk would
    // lag behind the frames sent.
    out_.flush();
    return {};
  }
  Result<void> finish() override {
    out_.close();
    return {};
  }

 private:
  std::ofstream out_;
  std::shared_ptr<std::atomic<std::uint64_t>> n_;
};

}  // namespace

std::vector<ScriptedPlatform::Session> ScriptedPlatform::sessions() const {
  std::lock_guard l(mu_);
  return sessions_;
}

std::vector<std::uint32_t> ScriptedPlatform::audio_pids() const {
  std::lock_guard l(mu_);
  return audio_pids_;
}

Result<std::shared_ptr<CaptureControl>> ScriptedPlatform::start_window_capture(
    const WindowRef&, const RecordingSettings& settings) {
  // A refusal returns before start(), so it leaves no entry in sessions(). A failed encoder setup
  // does leave one, as the entry is made first.
  if (refuse_window) return fail(*refuse_window);
  return start(settings, false, window_ends_at_once);
}

Result<std::shared_ptr<CaptureControl>> ScriptedPlatform::start_monitor_capture(
    const MonitorRef&, const RecordingSettings& settings) {
  if (refuse_monitor) return fail(*refuse_monitor);
  return start(settings, true, false);
}

Result<std::shared_ptr<CaptureControl>> ScriptedPlatform::start(const RecordingSettings& settings,
                                                                bool monitor, bool ends_at_once) {
  {
    std::lock_guard l(mu_);
    sessions_.push_back({settings.width, settings.height, monitor});
  }
  auto control = std::make_shared<ScriptedControl>();
  std::promise<std::optional<std::string>> built;
  auto ready = built.get_future();
  ScriptedControl* c = control.get();
  // The thread outlives this call, so `settings` is copied. `this` and `c` are raw pointers: the
  // control joins the thread before it goes, and the platform has to stay alive until then.
  control->thread = std::thread([this, c, settings, ends_at_once, &built] {
    auto handler = setup_recorder_encoder(settings);
    if (!handler) {
      built.set_value(handler.error().message());
      c->done.store(true);
      return;
    }
    built.set_value(std::nullopt);
    std::mutex handler_mu;  // the frame and closed handlers never run at once
    std::vector<std::uint8_t> pixels(std::size_t{frame_w} * frame_h * 4, 0x40);
    std::uint64_t sent = 0;
    std::atomic<bool> stop_requested{false};
    // With ends_at_once the body is never entered: the start still succeeds, and the control then
    // reads as ended with no error.
    while (!ends_at_once && !c->stop_flag.load() && !stop_requested.load()) {
      if (close_now.load()) {
        std::lock_guard l(handler_mu);
        if (auto r = on_capture_closed(*(*handler)->settings.shared); !r) c->error = r.error().message();
        break;
      }
      // A live source goes on delivering pictures; past the script's count only the frame that
      // sees the stop is delivered, which finishes the encoder.
      if (sent < max_frames.load() || !settings.shared->running.load()) {
        // Noise that changes with every frame, so that an encoder has something to write.
        std::uint32_t seed = static_cast<std::uint32_t>(sent) * 2654435761u + 1u;
        // One xorshift step per pixel, spread over its first three bytes; the fourth keeps its
        // 0x40. For frame 0 the seed goes from 1 to 0x42021, so the first pixel is 21 20 04 40 in
        // hex.
        for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
          seed ^= seed << 13;
          seed ^= seed >> 17;
          seed ^= seed << 5;
          pixels[i] = static_cast<std::uint8_t>(seed);
          pixels[i + 1] = static_cast<std::uint8_t>(seed >> 8);
          pixels[i + 2] = static_cast<std::uint8_t>(seed >> 16);
        }
        // The timestamp follows from the frame's number and not from the clock: frame 3 carries
        // 99'999 whatever frame_interval_ms is.
        CapturedFrame f{pixels, frame_w, frame_h, std::size_t{frame_w} * 4,
                        static_cast<std::int64_t>(sent) * 33'333};
        std::lock_guard l(handler_mu);
        if (auto r = on_frame_arrived(**handler, f, stop_requested); !r) {
          c->error = r.error().message();
          break;
        }
        ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(frame_interval_ms.load()));
    }
    c->done.store(true);
  });
  // get() blocks until encoder setup has succeeded or failed, so a setup error becomes the start's
  // own failure instead of surfacing later in stop().
  if (auto e = ready.get()) {
    control->thread.join();
    return fail(*e);
  }
  return std::shared_ptr<CaptureControl>(control);
}

// Blocks its caller until `running` is cleared, unless the scripted answer says the audio did not
// start; then it returns at once.
void ScriptedPlatform::capture_game_audio(std::function<void(AudioAnswer)> answer,
                                          const std::filesystem::path& wav, std::uint32_t pid,
                                          GameAudio audio) {
  {
    std::lock_guard l(mu_);
    audio_pids_.push_back(pid);
  }
  if (audio_answer) {
    // The file is written before the answer goes out, so whoever hears "started" can already find
    // it.
    if (audio_answer->started) std::ofstream(wav, std::ios::binary) << "RIFF";
    answer(*audio_answer);
  }
  if (audio_answer && audio_answer->started) {
    while (audio.running->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (audio_fails_partway) audio.message->set(*audio_fails_partway);
  } else if (!audio_answer) {
    while (audio.running->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stored last, so a message set above is in place by the time a waiter sees `done`.
  audio.done->store(true);
}

ScriptedCapture::ScriptedCapture(std::uint64_t bytes, std::vector<Encoder::Kind> refused)
    : bytes_per_frame(std::make_shared<std::atomic<std::uint64_t>>(bytes)) {
  set_capture_platform(platform);
  set_builtin_encoder_factory(
      [n = bytes_per_frame, refused](const RecordingSettings& s)
          -> Result<std::unique_ptr<BuiltInEncoder>> {
        if (std::ranges::find(refused, s.shared->encoder.kind) != refused.end())
          return fail("the encoder would not open");
        return std::make_unique<CountingEncoder>(s.shared->output_path, n);
      });
}

// Puts in empty values, not whatever was installed before, so two of these objects should not
// overlap.
ScriptedCapture::~ScriptedCapture() {
  set_builtin_encoder_factory({});
  set_capture_platform(nullptr);
}

std::shared_ptr<Capture> capture_without_ffmpeg() {
  auto cap = std::make_shared<Capture>();
  CaptureState& st = capture_state(*cap);
  // Both places of the search are closed off: the program's own folder and the PATH lookup.
  st.env.program_dir = "/nonexistent";
  st.env.path_search = [](std::string_view) { return std::optional<std::filesystem::path>(); };
  return cap;
}

}  // namespace brenx::test
