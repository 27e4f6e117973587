// The capture health check against a scripted recorder on the fake clock.
#include <gtest/gtest.h>

#include "app/records.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"
#include "sync/fake_recorder.hpp"
#include "sync/session_step.hpp"
#include "sync/ui_log.hpp"
#include "sync/watcher.hpp"

namespace brenx {
namespace {

using test::FakeRecorder;

// Runs check_capture_health by hand and looks at what it leaves behind: the actions asked of the
// recorder, the match state and the lines of the UI log. A recording is made up from an age, a
// frame count and a file size, and one check is run per look. The fake clock is not advanced here,
// so a recording's age comes from its back-dated start alone. The match state lives in the context
// between checks, so counts carry from one step to the next unless a test replaces it.
class HealthTest : public testing::Test {
 protected:
  // A recording that started `secs` ago with this many frames and bytes written so far.
  void recording(double secs, std::uint64_t frames, std::size_t bytes,
                 Encoder enc = {Encoder::Kind::Ffmpeg, "libx264"},
                 std::optional<std::string> error = std::nullopt) {
    // The look below is given a path and no size, so the byte count has to be true of a real file
    // on disk.
    test::write_text(data_ / "rec.mp4", std::string(bytes, 'x'));
    recorder->set_look(RecordingLook{std::move(error), frames, data_ / "rec.mp4",
                                     clock.mono_ms() - static_cast<std::int64_t>(secs * 1000),
                                     enc});
  }
  void check() { check_capture_health(*ctx, "ingame"); }
  // Returns a copy taken under the lock, so a caller may read its fields after the lock is gone;
  // every call sees the state of that moment.
  MatchRecordingState state() {
    std::lock_guard l(ctx->match_mu);
    return ctx->match_state;
  }
  std::vector<std::string> log() { return test::ui_log(*ui); }

  // Members are built in the order they are declared: the clock must exist before the scope that
  // refers to it, and the recorder and the UI state before the context that is given both.
  test::DataDir data_;
  test::FakeClock clock;
  test::ScopedClock scoped{clock};
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<UiState> ui = std::make_shared<UiState>();
  std::shared_ptr<WatcherContext> ctx =
      std::make_shared<WatcherContext>(ui, std::make_shared<Capture>(), recorder);
};

TEST_F(HealthTest, WithoutARecordingItStartsOneOnlyWhenAutoClippingIsOn) {
  check();
  EXPECT_TRUE(recorder->actions().empty());
  EXPECT_TRUE(state().present);
  EXPECT_EQ(state().reason, "auto_clip_off");

  update_state([](State& s) { s.autoClip = true; });
  check();
  EXPECT_EQ(recorder->actions(), std::vector<std::string>{"start ingame"});

  // A match in which a recording already started keeps its report reason.
  update_state([](State& s) { s.autoClip = false; });
  {
    // The braces let go of the lock before the check runs and before state() takes it again.
    std::lock_guard l(ctx->match_mu);
    ctx->match_state.reason.reset();
    ctx->match_state.started = true;
  }
  check();
  EXPECT_FALSE(state().reason);
}

TEST_F(HealthTest, NothingWrittenTwiceInARowSwitchesToTheNextEncoder) {
  recording(25, 400, 30'000);
  check();  // suspect once: nothing happens
  EXPECT_TRUE(recorder->actions().empty());
  recording(35, 800, 30'000);
  check();
  EXPECT_EQ(recorder->actions(), (std::vector<std::string>{"discard", "failure ffmpeg-libx264",
                                                           "clear probe", "start ingame"}));
  auto st = state();
  EXPECT_EQ(st.items, (std::vector<RecordingReportItem>{{"ffmpeg-libx264", "no_output"}}));
  EXPECT_EQ(st.excluded, std::vector<std::string>{"ffmpeg-libx264"});
  EXPECT_EQ(st.restarts, 1u);
  EXPECT_EQ(log().back(),
            "The recording stopped working (the CPU (x264): frames are going in and nothing is "
            "being written). Switching to the next encoder.");

  // A healthy look between two suspect ones forgives the first.
  recorder->clear();
  // Only the middle look has a file that grew, to 900,000 bytes. It breaks the row, so the third
  // look counts as a first suspicion again and no action follows.
  recording(25, 400, 30'000, {Encoder::Kind::MfHevc, ""});
  check();
  recording(26, 500, 900'000, {Encoder::Kind::MfHevc, ""});
  check();
  recording(27, 600, 30'000, {Encoder::Kind::MfHevc, ""});
  check();
  EXPECT_TRUE(recorder->actions().empty());
}

TEST_F(HealthTest, RecorderErrorsAndMissingPicturesRestart) {
  struct Case {
    const char* name;
    double secs;
    std::uint64_t frames;
    std::optional<std::string> error;
    std::vector<std::string> actions;
    std::string code;
    std::string line;
  };
  const Encoder h264{Encoder::Kind::MfH264, ""};
  // A recording without frames is left alone at 29.9 s and restarted at 35.6 s, which the log
  // rounds to 36. A window that went away is not held against the encoder, so its actions have no
  // failure entry, while an encoder's own error does.
  const Case cases[] = {
      {"no picture yet", 29.9, 0, std::nullopt, {}, "", ""},
      {"no picture",
       35.6,
       0,
       std::nullopt,
       {"discard", "start ingame"},
       "no_frames",
       "The recording stopped working (no picture arrived in 36 s). Starting it again."},
      {"the window went away",
       5,
       10,
       "the game window went away",
       {"discard", "start ingame"},
       "closed",
       "The recording stopped working (the game window went away). Starting it again."},
      {"encoder error",
       5,
       10,
       "encoder said no",
       {"discard", "failure mf-h264", "start ingame"},
       "encoder_failed",
       "The recording stopped working (the built-in video encoder (H.264): encoder said no). "
       "Switching to the next encoder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A fresh state for each case keeps the restarts of one from counting towards the limits of
      // the next.
      std::lock_guard l(ctx->match_mu);
      ctx->match_state = new_match_recording_state(std::nullopt);
    }
    recorder->clear();
    recording(c.secs, c.frames, 0, h264, c.error);
    check();
    EXPECT_EQ(recorder->actions(), c.actions);
    // The case without a restart leaves the list of items empty, and back() on an empty list is
    // undefined.
    if (c.code.empty()) continue;
    EXPECT_EQ(state().items.back().code, c.code);
    EXPECT_EQ(state().last_error.has_value(), true);
    EXPECT_EQ(log().back(), c.line);
  }
}

TEST_F(HealthTest, RestartsAreBoundedPerMatch) {
  // The third missing picture of a match is let be.
  for (int i = 0; i < 3; ++i) {
    recording(31, 0, 0);
    check();
  }
  EXPECT_EQ(state().no_frames_count, 2u);
  EXPECT_EQ(state().restarts, 2u);
  // Eight restarts in all; the ninth failure is ignored.
  for (int i = 0; i < 7; ++i) {
    // Two restarts are already spent on missing pictures, so six of these seven errors restart the
    // recording (2 + 6 = 8) and the last adds neither a restart nor an item.
    recording(5, 10, 0, {Encoder::Kind::MfHevc, ""}, "broken");
    check();
  }
  EXPECT_EQ(state().restarts, 8u);
  EXPECT_EQ(state().items.size(), 8u);
}

}  // namespace
}  // namespace brenx
