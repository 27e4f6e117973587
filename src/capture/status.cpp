/*
 * Gathers what the recorder can do and is doing into one status value, turns it into JSON, and
 * hooks the recorder into the rest of the program. A status begins as a copy of the last stored
 * one; fresh probe results and the running recording's numbers are laid over it, so what is not
 * overwritten carries over. The `capture_status` command and the clip cutting both get theirs this
 * way. The state behind it is created on first use.
 */
#include "capture/status.hpp"

#include <sys/stat.h>

#include "app/paths.hpp"
#include "app/services.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "capture/libav_encoder.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "sync/services.hpp"

namespace brenx {

CaptureState& capture_state(Capture& cap) {
  static std::mutex mu;
  // Two threads asking first at the same moment must get the same state, so the check and the
  // creation share one lock for all Capture objects. The reference is used after the lock is gone
  // and lasts as long as `cap.state` holds the object.
  std::lock_guard l(mu);
  if (!cap.state) cap.state = std::make_shared<CaptureState>();
  return *cap.state;
}

// The first text stays; later ones are dropped, so a follow-on failure does not hide its cause.
void set_first_error(RecorderShared& shared, std::string text) {
  shared.first_error.with([&](std::optional<std::string>& e) {
    if (!e) e = std::move(text);
  });
}

namespace {

// The file's current size, also while ffmpeg is still writing it; 0 when it cannot be read.
std::uint64_t current_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

CaptureStatus build_capture_status(Capture& cap) {
  CaptureState& st = capture_state(cap);
  CaptureStatus s = st.last_status.get();
  const auto ffmpeg = find_ffmpeg(cap);
  s.ffmpeg = ffmpeg ? std::optional(lossy_utf8(ffmpeg->string())) : std::nullopt;
  s.encoders = probe_ffmpeg_encoders(cap);
  const auto first = first_working_encoder(cap);
  s.chosen = first ? std::optional(first->id) : std::nullopt;
  s.available = s.chosen && s.ffmpeg;
  // A new user has no clips folder yet: its volume is the data folder's.
  s.free_bytes = free_disk_bytes_near(data_dir() / "clips");

  struct Running {
    fs::path file;
    Encoder encoder;
    std::int64_t started_mono_ms;
  };
  // Copies out just what is needed; the file and the clock are read after the callback, when the
  // recording may already have ended.
  auto running = st.active_recording.with([](const std::optional<ActiveRecording>& a) {
    return a ? std::optional<Running>({a->video_path, a->encoder, a->started_mono_ms})
             : std::nullopt;
  });
  s.recording = running.has_value();
  if (running) {
    // Started at 12,000 ms and asked at 14,500 ms gives 2.5 seconds.
    s.seconds = static_cast<double>(clock().mono_ms() - running->started_mono_ms) / 1000.0;
    s.bytes = current_size(running->file);
    s.backend = encoder_id(running->encoder);
    s.file = lossy_utf8(running->file.string());
  }
  return s;
}

OJson capture_status_json(const CaptureStatus& s) {
  OJson encoders = OJson::array();
  for (const auto& p : s.encoders) {
    OJson row = OJson::object();
    row["id"] = p.id;
    row["label"] = p.label;
    row["hardware"] = p.hardware;
    row["usable"] = p.usable;
    row["reason"] = opt_json(p.reason);
    encoders.push_back(std::move(row));
  }
  OJson o = OJson::object();
  o["available"] = s.available;
  o["ffmpeg"] = opt_json(s.ffmpeg);
  o["encoders"] = std::move(encoders);
  o["chosen"] = opt_json(s.chosen);
  o["recording"] = s.recording;
  o["file"] = opt_json(s.file);
  o["frames"] = opt_json(s.frames);
  o["fps"] = opt_json(s.fps);
  o["speed"] = opt_json(s.speed);
  o["bytes"] = opt_json(s.bytes);
  o["seconds"] = opt_json(s.seconds);
  o["free_bytes"] = opt_json(s.free_bytes);
  o["error"] = opt_json(s.error);
  o["audio"] = opt_json(s.audio);
  o["source"] = opt_json(s.source);
  o["backend"] = opt_json(s.backend);
  return o;
}

namespace {

// The clip cutting's view of the recorder: the ffmpeg gate and what the status tells.
class RecorderTools final : public CaptureTools {
 public:
  explicit RecorderTools(std::shared_ptr<Capture> cap) : cap_(std::move(cap)) {}
  std::optional<ClipTools> ffmpeg_and_encoder() override {
    // The `brenx::` is needed: the bare name would find this method itself.
    auto choice = brenx::ffmpeg_and_encoder(*cap_);
    if (!choice) return std::nullopt;
    return ClipTools{choice->ffmpeg, choice->codec, choice->hardware};
  }
  CaptureFacts capture_facts() override {
    CaptureStatus s = build_capture_status(*cap_);
    CaptureFacts f;
    if (s.ffmpeg) f.ffmpeg = fs::path(*s.ffmpeg);
    for (const auto& p : s.encoders) f.encoders.push_back({p.id, p.usable});
    // The running recording's current size, or without one whatever the last status held.
    f.last_recording_bytes = s.bytes;
    return f;
  }

 private:
  std::shared_ptr<Capture> cap_;
};

}  // namespace

void install_capture_services(std::shared_ptr<Capture> cap) {
  sync_services().capture = std::make_shared<RecorderTools>(std::move(cap));
  install_builtin_encoder();
  core_services().recording_in_progress = [](const Capture& cap) {
    // A missing state means no recording; asking does not create one.
    return cap.state && cap.state->active_recording.with(
                            [](const std::optional<ActiveRecording>& a) { return a.has_value(); });
  };
}

// The handler copies `app.cap`, so it does not need `app` to outlive this call.
void register_capture_commands(Dispatcher& d, const App& app) {
  // The status names the first working encoder: its task waits for the trials off the pool.
  add_async_after(d, "capture_status", encoder_gate(app.cap), [cap = app.cap]() -> OJson {
    return capture_status_json(build_capture_status(*cap));
  });
}

}  // namespace brenx
