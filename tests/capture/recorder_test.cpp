// The recorder on a scripted capture platform: start, stop, discard and set-aside, the file
// names, the capture sizes, the audio notes, the fallbacks and the emptiness rule.
#include "capture/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/log.hpp"
#include "app/state.hpp"
#include "capture/scripted_platform.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;
// With this encoder the status names the backend "mf-hevc".
const Encoder kBuiltIn{Encoder::Kind::MfHevc, ""};

// Runs the real start, stop, discard and set-aside functions against a scripted platform that
// decides which windows, sizes, frames and failures they meet. Frames arrive on their own while
// the test runs, so a test waits for them before it judges the result.
class RecorderTest : public testing::Test {
 protected:
  // Waits (real time) until `frames` frames went in.
  void wait_frames(std::uint64_t frames) {
    auto rec = capture_state(*cap).active_recording.get();
    ASSERT_TRUE(rec);
    // At most 400 waits of 5 ms, about two seconds. It sleeps in real time because a test's fake
    // clock moves only when told to.
    for (int i = 0; i < 400 && rec->shared->frame_count.load() < frames; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(rec->shared->frame_count.load(), frames);
  }
  // Polls for up to about two seconds, since the files may be deleted after the call that asked
  // for it has returned.
  static bool eventually_gone(const fs::path& p) {
    for (int i = 0; i < 400; ++i) {
      if (!fs::exists(p)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  test::DataDir data;
  test::ScriptedCapture scripted;
  // Refers into the object above, and folder below is built from data, so the order of these
  // members matters.
  test::ScriptedPlatform& platform = *scripted.platform;
  std::shared_ptr<Capture> cap = test::capture_without_ffmpeg();
  fs::path folder = data / "clips";
};

TEST_F(RecorderTest, NamesTheFileAfterTheLocalSecondAndAddsMillisecondsWhenTaken) {
  test::FakeClock clock(1'700'000'123'042);
  test::ScopedClock scoped(clock);
  // The expected stamp comes from the same local-time function, so the test holds in any time
  // zone.
  const std::string stamp = local_stamp_text(1'700'000'123'042);
  EXPECT_EQ(recording_file_name(folder, 1'700'000'123'042), folder / ("brenx-" + stamp + ".mp4"));
  fs::create_directories(folder);
  std::ofstream(folder / ("brenx-" + stamp + ".mp4")) << "taken";
  platform.window = WindowRef{1, 0};
  auto path = start_recording(*cap, folder, kBuiltIn);
  ASSERT_TRUE(path) << path.error().message();
  // The clock stands still, so the plain name is still taken, and the last three digits of
  // 1,700,000,123,042 are added as -042.
  EXPECT_EQ(*path, folder / ("brenx-" + stamp + "-042.mp4"));
  ASSERT_TRUE(stop_recording(*cap));
}

// Window sizes are rounded down to even numbers: 2561 x 1441 becomes 2560 x 1440. A 1 x 1 window
// would round down to nothing and gets 1920 x 1080, as does one of unknown size. A display keeps
// its own mode even when that is odd, as 1367 x 769 shows.
TEST_F(RecorderTest, CapturesAtEvenWindowSizesOrTheDisplaysOwnMode) {
  struct Case {
    std::optional<std::uint32_t> w, h;
    bool window;
    std::uint32_t want_w, want_h;
  };
  for (const Case& c : {Case{2561, 1441, true, 2560, 1440}, Case{1, 1, true, 1920, 1080},
                        Case{std::nullopt, std::nullopt, true, 1920, 1080},
                        Case{1366, 768, false, 1366, 768}, Case{1367, 769, false, 1367, 769}}) {
    platform.window = c.window ? std::optional(WindowRef{5, 0}) : std::nullopt;
    // Window and display report the same size, so only the rounding and the monitor flag tell
    // which of them was captured.
    platform.window_w = c.w;
    platform.window_h = c.h;
    platform.monitor_w = c.w;
    platform.monitor_h = c.h;
    ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
    ASSERT_TRUE(stop_recording(*cap));
    // Sessions pile up over the cases, so the last one belongs to this case.
    auto s = platform.sessions().back();
    EXPECT_EQ(s.width, c.want_w);
    EXPECT_EQ(s.height, c.want_h);
    EXPECT_EQ(s.monitor, !c.window);
  }
}

TEST_F(RecorderTest, AudioNotesAndSourcesSayWhatIsRecorded) {
  // Unset: no audio is started and the status has none.
  platform.window = WindowRef{5, 4242};
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  auto st = capture_state(*cap).last_status.get();
  EXPECT_EQ(st.audio, std::nullopt);
  EXPECT_EQ(st.source, "the VALORANT window");
  EXPECT_EQ(st.backend, "mf-hevc");
  ASSERT_TRUE(stop_recording(*cap));

  // Stays on for the rest of the test, so the later notes about missing audio have causes other
  // than the setting.
  update_state([](State& s) { s.recordAudio = true; });
  // The window's process is recorded; its WAV sits beside the video and is in the Pending.
  auto path = start_recording(*cap, folder, kBuiltIn);
  ASSERT_TRUE(path);
  EXPECT_EQ(capture_state(*cap).last_status.get().audio, "with VALORANT's sound only");
  EXPECT_EQ(platform.audio_pids().back(), 4242u);
  // Set while the recording runs, so the start still reports good sound and only the status from
  // the stop tells of the failure.
  platform.audio_fails_partway = "the stream ended";
  auto stopped = stop_recording(*cap);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->audio, "game audio stopped partway: the stream ended");
  auto p = capture_state(*cap).last_finished.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->audio_file, fs::path(*path).replace_extension("wav").string());
  EXPECT_EQ(p->audio_started_at_ms, 1'700'000'000'500);

  // No window: no audio, and the screen is recorded instead.
  platform.window.reset();
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  st = capture_state(*cap).last_status.get();
  EXPECT_EQ(st.audio, "without audio — the VALORANT window was not found");
  EXPECT_EQ(st.source, "the whole screen (the VALORANT window was not open)");
  ASSERT_TRUE(stop_recording(*cap));

  // The audio thread refuses.
  platform.window = WindowRef{5, 4242};
  // A refusal by the audio side costs only the sound: the start succeeds and its reason goes into
  // the note.
  platform.audio_answer = AudioAnswer{false, 0, "no sink input of that process"};
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  EXPECT_EQ(capture_state(*cap).last_status.get().audio,
            "without audio — no sink input of that process");
  ASSERT_TRUE(stop_recording(*cap));
}

// A window can fail by refusing to start or by ending straight after it. In both cases the screen
// is recorded instead, and the source text carries the reason.
TEST_F(RecorderTest, FailedCapturesFallBackToTheScreenOrFailCleanly) {
  platform.window = WindowRef{5, 0};
  platform.refuse_window = "BadMatch";
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  EXPECT_EQ(capture_state(*cap).last_status.get().source,
            "the whole screen (the VALORANT window could not be captured: X11 capture "
            "would not start: BadMatch)");
  ASSERT_TRUE(stop_recording(*cap));

  // The refusal is lifted so that the second reason, a capture that ends at once, is the one
  // reported.
  platform.refuse_window.reset();
  platform.window_ends_at_once = true;
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  EXPECT_EQ(capture_state(*cap).last_status.get().source,
            "the whole screen (the VALORANT window could not be captured: X11 capture "
            "stopped immediately: the capture thread exited at once without saying why)");
  ASSERT_TRUE(stop_recording(*cap));

  // Neither can be captured: the error, no files, the slots as they were.
  const auto status_before = capture_state(*cap).last_status.get();
  // The window still ends at once from the step before, so refusing the screen too leaves nothing
  // to record. The error returned is the screen's, the last one tried.
  platform.refuse_monitor = "no screen";
  update_state([](State& s) { s.recordAudio = true; });
  platform.window = WindowRef{5, 99};
  auto r = start_recording(*cap, folder / "none", kBuiltIn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "X11 capture would not start: no screen");
  // The folder was created but holds neither a video nor a WAV, although audio was on and the
  // window had a process.
  EXPECT_TRUE(fs::is_empty(folder / "none"));
  EXPECT_EQ(capture_state(*cap).last_status.get(), status_before);
  EXPECT_FALSE(capture_state(*cap).active_recording.get());

  // The refusal set above still stands, yet the message changes: the display is looked up before
  // its capture is started.
  platform.monitor.reset();
  r = start_recording(*cap, folder, kBuiltIn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no monitor to record: Failed to find the specified monitor.");
}

TEST_F(RecorderTest, OneRecordingAtATime) {
  platform.window = WindowRef{5, 0};
  auto first = start_recording(*cap, folder, kBuiltIn);
  ASSERT_TRUE(first);
  auto second = start_recording(*cap, folder, kBuiltIn);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Already recording");
  // The refused second start must leave the running recording in its slot, with its own path.
  EXPECT_EQ(capture_state(*cap).active_recording.get()->video_path, *first);
  ASSERT_TRUE(stop_recording(*cap));
  auto again = stop_recording(*cap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Not recording");
}

// Both limits must be met. 29 frames of 1,000 bytes fail on the count, and 30 of 333 make 9,990
// bytes and fail on the size, while 30 of 334 make 10,020 and pass.
TEST_F(RecorderTest, EmptinessNeedsThirtyFramesAndTenThousandBytes) {
  struct Case {
    std::uint64_t frames, bytes_per_frame;
    bool empty;
  };
  test::FakeClock clock;
  test::ScopedClock scoped(clock);
  platform.window = WindowRef{5, 0};
  for (const Case& c : {Case{29, 1000, true}, Case{30, 333, true}, Case{30, 334, false}}) {
    platform.max_frames = c.frames;
    *scripted.bytes_per_frame = c.bytes_per_frame;
    ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
    // The frames must be in before the stop, or the count would depend on how fast the machine is.
    wait_frames(c.frames);
    // The length is taken from the fake clock, so it is exactly 65.4 s however long the test
    // really ran.
    clock.advance(65'400);
    auto s = stop_recording(*cap);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frames, c.frames);
    EXPECT_EQ(s->bytes, c.frames * c.bytes_per_frame);
    EXPECT_EQ(s->error.has_value(), c.empty) << c.frames << " x " << c.bytes_per_frame;
    EXPECT_EQ(s->recording, false);
    EXPECT_DOUBLE_EQ(*s->seconds, 65.4);
  }
  // The bytes per frame remain at 334 from the last case, so 12 frames make 4,008 bytes. The
  // message shows the 65.4 s as whole seconds.
  platform.max_frames = 12;
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  wait_frames(12);
  clock.advance(65'400);
  auto s = stop_recording(*cap);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error,
            "The recording came out empty — 12 frames in 65s. X11 capture returned "
            "nothing.");
  // The stop leaves the Pending for the watcher.
  auto p = capture_state(*cap).last_finished.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->file, *s->file);
  EXPECT_EQ(p->stopped_at_ms - p->started_at_ms, 65'400);
  EXPECT_EQ(p->audio_file, std::nullopt);
}

TEST_F(RecorderTest, AWindowThatClosesEndsTheCaptureButNotTheRecording) {
  platform.window = WindowRef{5, 0};
  platform.max_frames = 0;
  ASSERT_TRUE(start_recording(*cap, folder, kBuiltIn));
  // Closed only after the start has succeeded; a window that ends during the start would lead to
  // the screen instead.
  platform.close_now = true;
  auto rec = capture_state(*cap).active_recording.get();
  // The capture side sets finished by itself, while the recording keeps its slot until someone
  // stops it.
  for (int i = 0; i < 400 && !rec->shared->finished.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(capture_state(*cap).active_recording.get());
  auto s = stop_recording(*cap);
  ASSERT_TRUE(s);
  // When the capture has a reason of its own for ending, that reason takes the place of the frame
  // count.
  EXPECT_EQ(s->error,
            "The recording came out empty: The game window or display Brenx was recording went "
            "away.");
}

TEST_F(RecorderTest, DiscardDeletesBothFilesAndLeavesNoPending) {
  update_state([](State& s) { s.recordAudio = true; });
  platform.window = WindowRef{5, 4242};
  auto path = start_recording(*cap, folder, kBuiltIn);
  ASSERT_TRUE(path);
  // Forty frames are more than the thirty that emptiness is judged by, so the files do not go for
  // want of frames.
  wait_frames(40);
  const fs::path wav = fs::path(*path).replace_extension("wav");
  ASSERT_TRUE(fs::exists(wav));
  discard_recording(*cap);
  EXPECT_FALSE(capture_state(*cap).active_recording.get());
  EXPECT_TRUE(eventually_gone(*path));
  EXPECT_TRUE(eventually_gone(wav));
  // Without a Pending there is nothing left for a later step to pick up and cut clips from.
  EXPECT_FALSE(capture_state(*cap).last_finished.get());
}

TEST_F(RecorderTest, SetAsideKeepsARecordingWithContentAndDeletesAnEmptyOne) {
  platform.window = WindowRef{5, 0};
  // A promise can only be moved, so the callback holds it through a shared pointer and can itself
  // be copied.
  auto kept = std::make_shared<std::promise<Pending>>();
  auto path = start_recording(*cap, folder, kBuiltIn);
  ASSERT_TRUE(path);
  wait_frames(40);
  // A mark put on the running recording has to reach the Pending, which is checked below.
  capture_state(*cap).active_recording.with([](auto& a) { a->manual.push_back(123); });
  set_aside_recording(*cap, [kept](Pending p) { kept->set_value(std::move(p)); });
  // It returns at once: the slot is free for the next recording while this one finishes.
  EXPECT_FALSE(capture_state(*cap).active_recording.get());
  auto fut = kept->get_future();
  // Limits the wait, because get on a callback that never came would block for good.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  Pending p = fut.get();
  EXPECT_EQ(p.file, path->string());
  EXPECT_EQ(p.manual, std::vector<std::int64_t>{123});
  EXPECT_TRUE(fs::exists(*path));

  // Three frames are below the thirty needed, so this recording counts as empty: its file is
  // deleted and the callback is not called.
  platform.max_frames = 3;
  auto empty = start_recording(*cap, folder, kBuiltIn);
  ASSERT_TRUE(empty);
  bool called = false;
  set_aside_recording(*cap, [&](Pending) { called = true; });
  EXPECT_TRUE(eventually_gone(*empty));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace brenx
