// A program that records a match through the real recorder (scripted capture platform, real
// ffmpeg pipe) and ends it, for the crash test to kill at chosen moments; and, run again, the
// program's next start as far as match recordings go. The data folder is BRENX_DATA.
//
//   capture_crash_child {match|exit|restart} {stage}
//     Records until ffmpeg has written a fragment, with one hot-key press, then ends it the way
//     the path names: the presence leaving the match, the program leaving, or the health check's
//     restart of a broken recording. Prints "recording {file}" once it records, "stopping" right
//     before the end begins, and "stage {name}" at each stage the end passes, where it waits to
//     be killed when {name} is the one asked for: "aim" (the aim queue is offered the recording,
//     before it is kept), "prune" (the pending list's trim removes an older recording, after the
//     new one is kept), "cut" (a hot-key clip is being cut). "none" runs to the end ("done").
//   capture_crash_child adopt
//     The next start: adopts what the journal holds and prints "pending {file}" for each pending
//     recording.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/paths.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "capture/hotkey_x11.hpp"
#include "capture/match_recorder.hpp"
#include "capture/recording_watcher.hpp"
#include "capture/scripted_platform.hpp"
#include "capture/unfinished_recordings.hpp"
#include "common/clock.hpp"
#include "sync/services.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;

std::string g_stop_at;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Announces a stage; waits there for the kill when it is the one asked for.
void stage(const std::string& name) {
  say("stage " + name);
  if (name == g_stop_at)
    for (;;) ::pause();
}

class StageTools final : public CaptureTools {
 public:
  std::optional<ClipTools> ffmpeg_and_encoder() override {
    return ClipTools{"ffmpeg", "libx264", false};
  }
  CaptureFacts capture_facts() override { return {}; }
};

// The clip library's part in the end of a match: each call it gets is a stage.
class StageClips final : public ClipCutter {
 public:
  // Long enough for a clip around the press.
  std::optional<std::int64_t> probe_duration_ms(const fs::path&, const fs::path&) override {
    return 60'000;
  }
  std::optional<AudioTrack> recording_audio_track(const Pending&) override { return std::nullopt; }
  Result<std::optional<std::uint64_t>> cut_clip(const ClipTools&, const fs::path&,
                                                const std::optional<AudioTrack>&, std::int64_t,
                                                std::int64_t, const fs::path&) override {
    stage("cut");
    return std::optional<std::uint64_t>(4096);
  }
  std::optional<ClipFacts> read_clip_meta(const fs::path&) override { return std::nullopt; }
  void write_new_clip_meta(const ClipFacts&) override {}
  void update_clip_meta(const ClipFacts&) override {}
  void refine_kill_times_and_log(UiState&, const fs::path&, const std::vector<ClipFacts>&) override {}
  std::string remove_match_recording(const fs::path& recording, std::string_view) override {
    stage("prune");
    std::error_code ec;
    fs::remove(recording, ec);
    return "removed";
  }
  std::uint64_t prune_raw_recordings(const fs::path&, std::size_t,
                                     std::span<const fs::path>) override {
    return 0;
  }
  std::uint64_t sweep_orphan_audio(const fs::path&) override { return 0; }
};

Presence presence(std::string phase) {
  return Presence{"valorant", std::move(phase), "/Game/Maps/Ascent/Ascent", "competitive", {}};
}

int adopt() {
  sync_services().clips = std::make_shared<StageClips>();
  UiState ui;
  adopt_unfinished_recordings(ui);
  for (const Pending& p : load_state().pendingClips) say("pending " + p.file);
  return 0;
}

int record(const std::string& path) {
  // The built-in encoders refuse, so the match records through the real ffmpeg pipe.
  test::ScriptedCapture scripted(1000, {Encoder::Kind::MfHevc, Encoder::Kind::MfH264});
  test::ScriptedPlatform& platform = *scripted.platform;
  platform.window = WindowRef{5, 0};
  platform.window_w = platform.window_h = 240;
  platform.frame_w = platform.frame_h = 240;
  platform.frame_interval_ms = 20;
  auto ui = std::make_shared<UiState>();
  auto cap = std::make_shared<Capture>();
  capture_state(*cap).encoder_probes.set(
      std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
  sync_services().clips = std::make_shared<StageClips>();
  sync_services().capture = std::make_shared<StageTools>();
  core_services().enqueue_recording = [](const fs::path&, const Pending&) {
    stage("aim");
    return false;
  };

  // Three older matches wait already, so keeping this one trims the oldest.
  const fs::path raw = data_dir() / "clips" / "raw";
  fs::create_directories(raw);
  update_state([&](State& s) {
    s.autoClip = true;
    s.aimAnalysis = true;
    for (int i = 0; i < 3; ++i) {
      Pending old;
      old.file = (raw / ("older-" + std::to_string(i) + ".mp4")).string();
      old.started_at_ms = old.stopped_at_ms = clock().now_ms() - 60'000 + i;
      old.match_started_at_ms = old.started_at_ms;
      std::FILE* f = std::fopen(old.file.c_str(), "w");
      if (f) std::fclose(f);
      s.pendingClips.push_back(old);
    }
  });

  auto recorder = std::make_shared<CaptureMatchRecorder>(ui, cap);
  auto ctx = std::make_shared<WatcherContext>(ui, cap, recorder);
  LastPresence last;
  brenx::watch_recording(*ctx, recorder->score_marks(), last, presence("pregame"));
  auto rec = capture_state(*cap).active_recording.get();
  if (!rec) {
    say("not recording");
    return 1;
  }
  say("recording " + rec->video_path.string());
  for (int i = 0; i < 300 && rec->shared->frame_count.load() < 40; ++i) std::this_thread::sleep_for(10ms);
  on_hotkey_press(*ui, *cap);
  // Until ffmpeg has written a fragment (two seconds of video), however busy the machine.
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(rec->video_path, ec);
    if (rec->shared->frame_count.load() >= 75 && !ec && size > 20'000) break;
    std::this_thread::sleep_for(10ms);
  }

  say("stopping");
  if (path == "match") {
    brenx::watch_recording(*ctx, recorder->score_marks(), last, presence("menus"));
  } else if (path == "exit") {
    recorder->stop_for_exit();
  } else {
    recorder->discard_recording();
    // The recording is finished and kept on a thread of its own.
    for (int i = 0; i < 3000; ++i) {
      const State s = load_state();
      if (std::any_of(s.pendingClips.begin(), s.pendingClips.end(),
                      [&](const Pending& p) { return p.file == rec->video_path.string(); }) &&
          !fs::exists(unfinished_journal_dir() / (rec->video_path.stem().string() + ".json")))
        break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // its hot-key clip is cut after
  }
  say("done");
  return 0;
}

}  // namespace
}  // namespace brenx

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "adopt") == 0) return brenx::adopt();
  if (argc != 3) return 2;
  brenx::g_stop_at = argv[2];
  return brenx::record(argv[1]);
}
