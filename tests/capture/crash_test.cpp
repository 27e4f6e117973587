// Crash safety of match recordings through the real ffmpeg pipe: an encoder killed partway, and
// a program that dies, both leave a fragmented MP4 that plays up to its last fragment, and the
// recording is kept as a pending recording. Scaled down from a 20 s recording to a few seconds:
// what may be lost is the last fragment (one 2 s keyframe interval).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/paths.hpp"
#include "app/services.hpp"
#include "capture/match_recorder.hpp"
#include "capture/recorder.hpp"
#include "capture/unfinished_recordings.hpp"
#include "capture/scripted_platform.hpp"
#include "common/process.hpp"
#include "kit/child.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;

// Video packets ffprobe can read in the file.
int readable_frames(const fs::path& file) {
  auto r = run_process(Command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_packets",
                                           "-show_entries", "stream=nb_read_packets", "-of",
                                           "csv=p=0", file.string()}},
                       RunOptions{});
  if (!r || !r->ok()) return -1;
  return std::atoi(r->out.c_str());
}

class CrashTest : public testing::Test {
 protected:
  CrashTest() {
    platform.window = WindowRef{5, 0};
    platform.window_w = 320;
    platform.window_h = 240;
    platform.frame_w = 320;
    platform.frame_h = 240;
    platform.frame_interval_ms = 20;
    // The probe's verdict is known: only x264 is offered, without four trial encodes.
    capture_state(*cap).encoder_probes.set(
        std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    update_state([](State& s) { s.autoClip = true; });
    std::lock_guard l(ctx->match_mu);
    ctx->match_state = new_match_recording_state("competitive");
    ctx->match_state.excluded = {"mf-hevc", "mf-h264"};
  }
  ~CrashTest() override { (void)stop_recording(*cap); }

  fs::path start() {
    recorder->start_match_recording(*ctx, "pregame");
    auto rec = capture_state(*cap).active_recording.get();
    EXPECT_TRUE(rec);
    return rec ? rec->video_path : fs::path();
  }
  pid_t encoder_pid() {
    auto rec = capture_state(*cap).active_recording.get();
    return rec->shared->pipe.with(
        [](std::unique_ptr<FfmpegPipe>& p) { return p ? p->child->pid() : pid_t{-1}; });
  }

  test::DataDir data;
  test::ScriptedCapture scripted;
  test::ScriptedPlatform& platform = *scripted.platform;
  std::shared_ptr<UiState> ui = std::make_shared<UiState>();
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<CaptureMatchRecorder> recorder = std::make_shared<CaptureMatchRecorder>(ui, cap);
  std::shared_ptr<WatcherContext> ctx = std::make_shared<WatcherContext>(ui, cap, recorder);
};

TEST_F(CrashTest, AKilledEncoderLeavesAPlayableRecordingThatTheRestartKeeps) {
  const fs::path file = start();
  std::this_thread::sleep_for(5500ms);
  const pid_t pid = encoder_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The health check sees the dead pipe and restarts: the broken recording is finished in the
  // background and kept.
  for (int i = 0; i < 100; ++i) {
    auto look = recorder->look();
    if (look && look->error) break;
    std::this_thread::sleep_for(20ms);
  }
  recorder->discard_recording();
  for (int i = 0; i < 500 && load_state().pendingClips.empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(load_state().pendingClips.size(), 1u);
  EXPECT_EQ(load_state().pendingClips[0].file, file.string());
  EXPECT_GE(readable_frames(file), 3 * 30);  // at least 3.5 s of the 5.5 s
  EXPECT_FALSE(fs::exists(unfinished_journal_dir() / (file.stem().string() + ".json")));
}

TEST_F(CrashTest, AProgramThatDiesLeavesARecordingTheNextStartAdopts) {
  const fs::path file = start();
  const fs::path entry = unfinished_journal_dir() / (file.stem().string() + ".json");
  EXPECT_TRUE(fs::exists(entry));
  std::this_thread::sleep_for(5500ms);
  // The program dies: ffmpeg is killed with it and nothing is finished.
  ASSERT_EQ(::kill(encoder_pid(), SIGKILL), 0);
  auto rec = capture_state(*cap).active_recording.take();
  ASSERT_TRUE(rec);
  (void)rec->shared->capture_control.take()->stop();
  EXPECT_GE(readable_frames(file), 3 * 30);

  EXPECT_EQ(adopt_unfinished_recordings(*ui), 1u);
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  EXPECT_EQ(s.pendingClips[0].file, file.string());
  EXPECT_EQ(s.pendingClips[0].started_at_ms, rec->started_at_ms);
  EXPECT_GT(s.pendingClips[0].stopped_at_ms, rec->started_at_ms + 3000);
  // Marked, so that the sync says what came of the part a stopped program kept.
  EXPECT_TRUE(s.pendingClips[0].adopted);
  EXPECT_EQ(s.pendingClips[0].match_started_at_ms, rec->started_at_ms);
  EXPECT_TRUE(ui->read().log.back().find("before Brenx stopped unexpectedly") !=
              std::string::npos);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(adopt_unfinished_recordings(*ui), 0u);
}

TEST_F(CrashTest, AFinishedFragmentedRecordingKnowsItsLengthAndSeeks) {
  const fs::path file = start();
  std::this_thread::sleep_for(3000ms);
  auto stopped = stop_recording(*cap);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->error) << *stopped->error << " frames " << *stopped->frames;
  auto probe = run_process(Command{"ffprobe", {"-v", "error", "-show_entries", "format=duration",
                                               "-of", "csv=p=0", file.string()}},
                           RunOptions{});
  ASSERT_TRUE(probe && probe->ok());
  EXPECT_GT(std::atof(probe->out.c_str()), 2.5);
  auto seek = run_process(Command{"ffmpeg", {"-v", "error", "-ss", "2", "-i", file.string(),
                                             "-frames:v", "1", "-f", "null", "-"}});
  ASSERT_TRUE(seek && seek->ok()) << (seek ? seek->err_tail : seek.error().message());
}


// The end of a match recording on each of its paths (the match leaves, the program leaves, the
// health check restarts a broken recording), with the program killed at each moment of it:
// while the encoder finishes (at a few delays after the end begins), before the recording is
// kept, after it is kept and before its journal entry goes, and while a hot-key clip is cut.
// Whatever the moment, the next start finds the recording pending or adopts it.
TEST(CrashAtTheEnd, AProgramKilledAtAnyMomentOfAMatchsEndKeepsItsRecording) {
  struct Kill {
    std::string path;
    std::string stage;   // the stage the program waits at, or "none"
    int after_stop_ms;   // with "none": the kill's delay after the end began
  };
  std::vector<std::string> failures;
  std::mutex mu;
  auto failed = [&](const Kill& k, const std::string& what) {
    std::lock_guard l(mu);
    failures.push_back(fmt::format("{} {} {}: {}", k.path, k.stage, k.after_stop_ms, what));
  };
  auto run = [&](const Kill& k) {
    test::TempDir data;
    const test::EnvList env{{"BRENX_DATA", data.path().string()}};
    std::string file;
    {
      test::Child child({CRASH_CHILD, k.path, k.stage}, env);
      auto rec = child.wait_line([](const std::string& l) { return l.starts_with("recording "); },
                                 30'000);
      if (!rec) return failed(k, "did not record: " + child.output());
      file = rec->substr(10);
      const auto wanted = k.stage == "none" ? std::string("stopping") : "stage " + k.stage;
      if (!child.wait_line([&](const std::string& l) { return l == wanted; }, 30'000))
        return failed(k, "never reached " + wanted + ": " + child.output());
      if (k.stage == "none") std::this_thread::sleep_for(std::chrono::milliseconds(k.after_stop_ms));
      ::kill(child.pid(), SIGKILL);
      child.wait_exit(10'000);
    }
    test::Child next({CRASH_CHILD, "adopt"}, env);
    if (next.wait_exit(30'000) != 0) return failed(k, "the next start failed: " + next.output());
    if (!next.wait_line([&](const std::string& l) { return l == "pending " + file; }, 5000))
    {
      std::string seen;
      std::error_code ec;
      for (const auto& dir : {data.path() / "clips" / "raw", data.path() / "recordings-in-progress"})
        for (const auto& e : fs::directory_iterator(dir, ec))
          seen += fmt::format(" {}:{}", e.path().filename().string(), fs::file_size(e.path(), ec));
      return failed(k, "the recording is neither pending nor adopted: " + next.output() + seen);
    }
    if (!fs::exists(file)) failed(k, "the recording is gone");
  };

  std::vector<std::thread> paths;
  for (std::string path : {"match", "exit", "restart"}) {
    paths.emplace_back([&, path] {
      for (std::string stage : {"aim", "prune", "cut"}) run({path, stage, 0});
      for (int ms : {0, 20, 50, 100, 200}) run({path, "none", ms});
    });
  }
  for (auto& t : paths) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace brenx
