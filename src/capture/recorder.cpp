#include "capture/recorder.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/log.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "capture/encoders.hpp"
#include "capture/match_recorder.hpp"
#include "capture/platform.hpp"
#include "capture/session.hpp"
#include "capture/status.hpp"
#include "capture/unfinished_recordings.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {


// The handshakes with the capture and audio threads are short real-time polls: a test's fake
// clock must not make them pass before those threads had a chance to run.
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Clears the audio thread's `running` and waits until it is done (at most 100 checks 20 ms
// apart).
void stop_game_audio(const GameAudio& audio) {
  audio.running->store(false);
  for (int i = 0; i < 100 && !audio.done->load(); ++i) pause_ms(20);
}

// Even sides of 2 or more; otherwise the 1080p side.
std::uint32_t even_side(std::optional<std::uint32_t> side, std::uint32_t fallback) {
  if (!side || *side < 2) return fallback;
  return *side & ~1u;
}

std::string local_stamp(std::int64_t unix_ms, bool with_ms) {
  std::string out = local_stamp_text(unix_ms);
  if (with_ms) out += fmt::format("-{:03}", ((unix_ms % 1000) + 1000) % 1000);
  return out;
}

// The answer of the audio thread, which may come after the start stopped waiting for it.
struct AudioChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AudioAnswer> answer;
  bool ended = false;
};

// Starts "brenx-audio" for the window's process; the GameAudio when it answered that it
// started, and the audio note in every case.
std::optional<GameAudio> start_game_audio(const fs::path& video, std::optional<WindowRef> window,
                                          std::string& note) {
  if (!window || window->pid == 0) {
    note = "without audio — the VALORANT window was not found";
    return std::nullopt;
  }
  GameAudio audio;
  audio.wav_path = fs::path(video).replace_extension("wav");
  std::error_code ec;
  fs::create_directories(audio.wav_path.parent_path(), ec);
  auto ch = std::make_shared<AudioChannel>();
  auto started = start_detached("the game's sound", [ch, wav = audio.wav_path, pid = window->pid, audio] {
    name_this_thread("brenx-audio");
    capture_platform().capture_game_audio(
        [ch](AudioAnswer a) {
          std::lock_guard l(ch->mu);
          if (!ch->answer) ch->answer = std::move(a);
          ch->cv.notify_all();
        },
        wav, pid, audio);
    std::lock_guard l(ch->mu);
    ch->ended = true;
    ch->cv.notify_all();
  });
  if (!started) {
    note = "without audio — starting the audio thread";
    return std::nullopt;
  }
  std::unique_lock l(ch->mu);
  ch->cv.wait_for(l, std::chrono::seconds(8), [&] { return ch->answer || ch->ended; });
  if (!ch->answer) {
    audio.running->store(false);
    note = "without audio — the PulseAudio server did not answer the audio request in time";
    return std::nullopt;
  }
  if (!ch->answer->started) {
    note = fmt::format("without audio — {}", ch->answer->error);
    return std::nullopt;
  }
  audio.started_at_ms = ch->answer->started_at_ms;
  note = "with VALORANT's sound only";
  return audio;
}

// A start whose encoder would not open: the capture is not to blame.
Error encoder_refused(const Encoder& encoder, const std::string& why) {
  return Error(fmt::format("{} would not start: {}", encoder_label(encoder), why));
}

// Starts are serialised, so a start never finds the slot filled by another at its end.
std::mutex& start_mu() {
  static std::mutex mu;
  return mu;
}

Result<fs::path> start_unlocked(Capture& cap, const fs::path& folder, Encoder encoder) {
  CaptureState& st = capture_state(cap);
  if (st.active_recording.with([](auto& a) { return a.has_value(); }))
    return fail("Already recording");
  std::error_code ec;
  fs::create_directories(folder, ec);

  const fs::path video = recording_file_name(folder, clock().now_ms());

  CapturePlatform& platform = capture_platform();
  const std::optional<WindowRef> window = platform.find_game_window();

  std::string audio_note;
  std::optional<GameAudio> audio;
  if (load_state().recordAudio == true) audio = start_game_audio(video, window, audio_note);

  const std::optional<fs::path> ffmpeg_exe = find_ffmpeg(cap);
  fs::create_directories(video.parent_path(), ec);

  auto cleanup = [&](Error e) -> Result<fs::path> {
    if (audio) {
      stop_game_audio(*audio);
      remove_quietly(audio->wav_path);
    }
    remove_quietly(video);
    return std::unexpected(std::move(e));
  };

  std::shared_ptr<RecorderShared> confirmed;
  std::string source;
  std::string capture_note;
  if (window) {
    RecordingSettings settings{even_side(platform.window_width(*window), 1920),
                               even_side(platform.window_height(*window), 1080),
                               std::make_shared<RecorderShared>(video, ffmpeg_exe, encoder)};
    auto started = await_capture_start(settings.shared,
                                       platform.start_window_capture(*window, settings));
    if (started) {
      confirmed = std::move(*started);
      source = "the VALORANT window";
    } else if (auto refused = settings.shared->open_error.get()) {
      // The window was there to capture; the screen would meet the same encoder.
      return cleanup(encoder_refused(encoder, *refused));
    } else {
      remove_quietly(video);
      capture_note = fmt::format("the VALORANT window could not be captured: {}",
                                 started.error().message());
    }
  } else {
    capture_note = "the VALORANT window was not open";
  }

  if (!confirmed) {
    auto monitor = platform.primary_monitor();
    if (!monitor)
      return cleanup(Error("no monitor to record: Failed to find the specified monitor."));
    RecordingSettings settings{platform.monitor_width(*monitor).value_or(1920),
                               platform.monitor_height(*monitor).value_or(1080),
                               std::make_shared<RecorderShared>(video, ffmpeg_exe, encoder)};
    auto started = await_capture_start(settings.shared,
                                       platform.start_monitor_capture(*monitor, settings));
    if (!started) {
      if (auto refused = settings.shared->open_error.get())
        return cleanup(encoder_refused(encoder, *refused));
      return cleanup(std::move(started.error()));
    }
    confirmed = std::move(*started);
    source = fmt::format("the whole screen ({})", capture_note);
  }

  CaptureStatus fresh;
  if (!audio_note.empty()) fresh.audio = audio_note;
  fresh.source = source;
  fresh.backend = encoder_id(encoder);
  st.last_status.set(std::move(fresh));
  st.active_recording.set(ActiveRecording{confirmed, video, {}, std::move(audio), encoder,
                                          clock().mono_ms(), clock().now_ms()});
  return video;
}

// What the end of a recording leaves: audio stopped, encoder finished, counts read.
struct Finished {
  ActiveRecording rec;
  double seconds = 0;
  std::int64_t stopped_at_ms = 0;
  std::optional<std::string> audio_message;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> first_error;
};

Finished finish(ActiveRecording rec) {
  // The journal entry of a match recording stays until whoever takes the recording has kept it
  // (or deleted it): a program killed while the encoder finishes still finds it at its start.
  Finished f;
  f.seconds = static_cast<double>(clock().mono_ms() - rec.started_mono_ms) / 1000.0;
  if (rec.game_audio) {
    stop_game_audio(*rec.game_audio);
    f.audio_message = rec.game_audio->message->get();
  }
  f.stopped_at_ms = clock().now_ms();
  stop_recorder(*rec.shared);
  f.frames = rec.shared->frame_count.load();
  f.first_error = rec.shared->first_error.get();
  std::error_code ec;
  auto size = fs::file_size(rec.video_path, ec);
  f.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  f.rec = std::move(rec);
  return f;
}

Pending pending_of(const Finished& f) {
  Pending p;
  p.file = lossy_utf8(f.rec.video_path.string());
  p.started_at_ms = f.rec.started_at_ms;
  p.stopped_at_ms = f.stopped_at_ms;
  if (f.rec.game_audio) {
    p.audio_file = lossy_utf8(f.rec.game_audio->wav_path.string());
    p.audio_started_at_ms = f.rec.game_audio->started_at_ms;
  }
  p.first_frame_ms = f.rec.shared->first_frame_ms.load();
  p.manual = f.rec.manual;
  return p;
}

// The frame buffers, the encoder's pictures and the capture's images of a recording are freed
// when it ends, but the allocator keeps the freed pages of the capture and encoder threads'
// arenas for reuse; a recording holds about 100 MB of them. Hand them back to the system.
void release_recording_memory() { ::malloc_trim(0); }

// A recording made by hand stays where it is once its encoder has finished, so its journal
// entry goes then; a match recording's entry stays until the taker has kept it as pending.
void forget_if_made_by_hand(const fs::path& video) {
  if (!is_match_recording(video)) forget_unfinished_recording(video);
}

void delete_files(const ActiveRecording& rec) {
  remove_quietly(rec.video_path);
  if (rec.game_audio) remove_quietly(rec.game_audio->wav_path);
}

// Runs `body` with the recording on a thread of its own; when no thread can be started, runs it
// here, since a recording must never be left running unowned.
void on_own_thread(ActiveRecording rec, std::function<void(ActiveRecording)> body) {
  auto shared_rec = std::make_shared<ActiveRecording>(std::move(rec));
  if (!start_detached("a recording's end", [shared_rec, body] { body(std::move(*shared_rec)); }))
    body(std::move(*shared_rec));
}

}  // namespace

fs::path recording_file_name(const fs::path& folder, std::int64_t unix_ms) {
  fs::path p = folder / fmt::format("brenx-{}.mp4", local_stamp(unix_ms, false));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(p, ec)))
    p = folder / fmt::format("brenx-{}.mp4", local_stamp(unix_ms, true));
  return p;
}

bool recording_is_empty(std::uint64_t frames, std::uint64_t bytes) {
  return frames < 30 || bytes <= 9'999;
}

Result<fs::path> start_recording(Capture& cap, const fs::path& folder, Encoder encoder) {
  std::lock_guard l(start_mu());
  return start_unlocked(cap, folder, std::move(encoder));
}

Result<Started> start_with_first_working(
    Capture& cap, const fs::path& folder, const std::vector<Encoder>& encoders,
    const std::function<void(const Encoder&, const Error&)>& refused) {
  std::optional<Error> last;
  for (const Encoder& candidate : encoders) {
    auto started = start_recording(cap, folder, candidate);
    if (started) return Started{std::move(*started), candidate};
    if (capture_state(cap).active_recording.with([](auto& a) { return a.has_value(); }))
      return std::unexpected(std::move(started.error()));
    if (refused) refused(candidate, started.error());
    last = std::move(started.error());
  }
  if (last) return std::unexpected(std::move(*last));
  return fail("no encoder to record with");
}

std::optional<std::int64_t> journal_active_recording(
    Capture& cap, std::optional<std::int64_t> match_started_at_ms) {
  return capture_state(cap).active_recording.with(
      [&](std::optional<ActiveRecording>& a) -> std::optional<std::int64_t> {
    if (!a) return std::nullopt;
    Pending p;
    p.file = a->video_path.string();
    p.started_at_ms = a->started_at_ms;
    p.first_frame_ms = a->shared->first_frame_ms.load();
    if (a->game_audio) {
      p.audio_file = a->game_audio->wav_path.string();
      p.audio_started_at_ms = a->game_audio->started_at_ms;
    }
    if (is_match_recording(a->video_path))
      p.match_started_at_ms = match_started_at_ms.value_or(a->started_at_ms);
    note_unfinished_recording(p);
    return a->started_at_ms;
  });
}

Result<CaptureStatus> stop_recording(Capture& cap) {
  CaptureState& st = capture_state(cap);
  std::optional<ActiveRecording> rec = st.active_recording.take();
  if (!rec) return fail("Not recording");
  Finished f = finish(std::move(*rec));

  CaptureStatus s = build_capture_status(cap);
  s.recording = false;
  if (f.audio_message) s.audio = fmt::format("game audio stopped partway: {}", *f.audio_message);
  s.file = lossy_utf8(f.rec.video_path.string());
  s.frames = f.frames;
  s.bytes = f.bytes;
  s.seconds = f.seconds;
  if (recording_is_empty(f.frames, f.bytes)) {
    s.error = f.first_error
                  ? fmt::format("The recording came out empty: {}", *f.first_error)
                  : fmt::format(
                        "The recording came out empty — {} frames in {}s. X11 capture "
                        "returned nothing.",
                        f.frames, std::llround(f.seconds));
  }
  st.last_status.set(s);
  st.last_finished.set(pending_of(f));
  forget_if_made_by_hand(f.rec.video_path);
  f = Finished{};
  release_recording_memory();
  return s;
}

void discard_recording(Capture& cap) {
  std::optional<ActiveRecording> rec = capture_state(cap).active_recording.take();
  if (!rec) return;
  on_own_thread(std::move(*rec), [](ActiveRecording r) {
    if (r.game_audio) stop_game_audio(*r.game_audio);
    stop_recorder(*r.shared);
    delete_files(r);
    forget_unfinished_recording(r.video_path);
    r = ActiveRecording{};
    release_recording_memory();
  });
}

void set_aside_recording(Capture& cap, std::function<void(Pending)> keep) {
  std::optional<ActiveRecording> rec = capture_state(cap).active_recording.take();
  if (!rec) return;
  on_own_thread(std::move(*rec), [keep = std::move(keep)](ActiveRecording r) {
    Finished f = finish(std::move(r));
    if (recording_is_empty(f.frames, f.bytes)) {
      delete_files(f.rec);
      forget_unfinished_recording(f.rec.video_path);
    } else {
      forget_if_made_by_hand(f.rec.video_path);
      if (keep) keep(pending_of(f));
    }
    f = Finished{};
    release_recording_memory();
  });
}

void stop_recorder(RecorderShared& shared) {
  shared.running.store(false);
  for (int i = 0; i < 20 && !shared.finished.load(); ++i) pause_ms(50);
  if (!shared.finished.load()) {
    if (auto enc = shared.media_encoder.take()) {
      if (auto r = enc->finish(); !r)
        set_first_error(shared, "finalising the recording: " + r.error().message());
    }
    if (auto pipe = shared.pipe.take()) {
      if (auto r = finish_ffmpeg_pipe(std::move(pipe)); !r)
        set_first_error(shared, "finalising the recording: " + r.error().message());
    }
    shared.finished.store(true);
  }
  if (auto control = shared.capture_control.take()) {
    if (auto r = control->stop(); !r)
      set_first_error(shared, "capture session: " + r.error().message());
  }
}

}  // namespace brenx
