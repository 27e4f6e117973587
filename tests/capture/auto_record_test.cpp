// Auto-recording per match, score marks, the removal of match recordings and the recording
// commands, on a scripted capture platform.
#include "capture/auto_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/before_exit.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"
#include "app/ui_state.hpp"
#include "capture/commands.hpp"
#include "capture/match_recorder.hpp"
#include "capture/recorder.hpp"
#include "capture/scripted_platform.hpp"
#include "capture/unfinished_recordings.hpp"
#include "kit/fake_clock.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"
#include "sync/ui_log.hpp"

namespace brenx {
namespace {

// Runs the match recorder on a scripted platform and a fake clock, so that retry times and score
// marks can be checked to the millisecond. Tests switch auto-clipping on in the saved state, call
// begin_match for a fresh match state, then call start_match_recording with a game phase and read
// the outcome from the match state, the UI log and the saved state. The match state is shared
// under match_mu, so the helpers lock it and hand out copies. The destructor stops a running
// recording first, because its capture thread uses the platform, which is destroyed with the
// members afterwards.
class AutoRecordTest : public testing::Test {
 protected:
  AutoRecordTest() { platform.window = WindowRef{5, 0}; }
  ~AutoRecordTest() override {
    (void)stop_recording(*cap);
    reset_core_services();
  }
  void auto_clip(bool on) {
    update_state([&](State& s) { s.autoClip = on; });
  }
  MatchRecordingState state() {
    std::lock_guard l(ctx->match_mu);
    return ctx->match_state;
  }
  // The whole state is replaced, so attempts, excluded encoders and the note that a recording was
  // started do not carry over from the previous match.
  void begin_match(std::optional<std::string> queue = "competitive") {
    std::lock_guard l(ctx->match_mu);
    ctx->match_state = new_match_recording_state(std::move(queue));
  }
  bool running() { return recorder->recording_running(); }
  // The recording commands on a dispatcher of the test's own, over this fixture's state.
  void register_commands(Dispatcher& d) {
    // The app's own UI and capture are replaced with the fixture's, so what a command does shows
    // in running(), log() and cap.
    App app = make_app(nullptr);
    app.ui = ui;
    app.cap = cap;
    register_recording_commands(d, app);
  }
  std::vector<std::string> log() { return test::ui_log(*ui); }

  test::DataDir data;
  test::FakeClock clock;
  // It refers to clock, so it must be declared after it: members are built in order and destroyed
  // in reverse.
  test::ScopedClock scoped{clock};
  test::ScriptedCapture scripted;
  test::ScriptedPlatform& platform = *scripted.platform;
  std::shared_ptr<UiState> ui = std::make_shared<UiState>();
  std::shared_ptr<Capture> cap = test::capture_without_ffmpeg();
  std::shared_ptr<CaptureMatchRecorder> recorder = std::make_shared<CaptureMatchRecorder>(ui, cap);
  std::shared_ptr<WatcherContext> ctx = std::make_shared<WatcherContext>(ui, cap, recorder);
  // A reference into the recorder, usable only as long as the recorder lives.
  ScoreMarks& marks = recorder->score_marks();
};

TEST_F(AutoRecordTest, OffOrUnsetRecordsNothingAndSaysWhy) {
  // A setting that was not made yet must behave like one switched off.
  for (std::optional<bool> setting : {std::optional<bool>(), std::optional<bool>(false)}) {
    update_state([&](State& s) { s.autoClip = setting; });
    begin_match();
    start_match_recording(*ctx, marks, "pregame");
    EXPECT_EQ(state().reason, "auto_clip_off");
    EXPECT_FALSE(running());
  }
}

TEST_F(AutoRecordTest, ACallWhileRecordingChangesNothing) {
  auto_clip(true);
  ASSERT_TRUE(start_recording(*cap, data / "clips", {Encoder::Kind::MfHevc, ""}));
  begin_match();
  {
    std::lock_guard l(ctx->match_mu);
    // A reason set beforehand shows whether the call writes to the state. It must return before
    // doing so, and must not count a recording started by hand as the match's own.
    ctx->match_state.reason = "start_failed";
  }
  start_match_recording(*ctx, marks, "ingame");
  EXPECT_EQ(state().reason, "start_failed");
  EXPECT_FALSE(state().started);
}

TEST_F(AutoRecordTest, TheFirstStartAtIngameIsLateAndARestartSaysSo) {
  auto_clip(true);
  begin_match();
  start_match_recording(*ctx, marks, "pregame");
  ASSERT_TRUE(running());
  EXPECT_FALSE(state().started_late);
  EXPECT_EQ(log().back(), "Match started — recording (no audio; switch it on in Clips).");
  ASSERT_TRUE(stop_recording(*cap));

  // A restart in the same match.
  start_match_recording(*ctx, marks, "ingame");
  EXPECT_EQ(log().back(), "Recording again.");
  // Lateness belongs to the first start of a match. This one also comes at ingame, but the match
  // already had a recording from pregame, so it is not late.
  EXPECT_FALSE(state().started_late);
  ASSERT_TRUE(stop_recording(*cap));

  begin_match();
  {
    std::lock_guard l(marks.mu);
    // A mark left over from an earlier match, there to show that the first start clears the list.
    marks.list.push_back({1, 1});
  }
  start_match_recording(*ctx, marks, "ingame");
  EXPECT_TRUE(state().started_late);
  EXPECT_TRUE(marks.list.empty());  // a match's first start forgets the marks of the last one
  EXPECT_EQ(log().back(),
            "This match is already under way — recording (no audio; switch it on in Clips) from "
            "now. Moments before this can't be clipped.");
  // Match recordings go to the raw folder under clips; those started by hand go to clips itself.
  EXPECT_EQ(capture_state(*cap).active_recording.get()->video_path.parent_path(),
            data_dir() / "clips" / "raw");
}

TEST_F(AutoRecordTest, AFailingEncoderIsNamedAndTheNextOneRecords) {
  test::ScriptedCapture refusing(1000, {Encoder::Kind::MfHevc});
  // The recording's capture thread uses this platform: it stops before the platform goes.
  struct StopFirst {
    Capture& cap;
    // Locals are destroyed in reverse order, so this object must stay declared after the platform
    // it protects.
    ~StopFirst() { (void)stop_recording(cap); }
  } stop_first{*cap};
  refusing.platform->window = WindowRef{5, 0};
  auto_clip(true);
  begin_match();
  start_match_recording(*ctx, marks, "pregame");
  ASSERT_TRUE(running());
  auto l = log();
  // The last two lines are read below, and with fewer than two the index l.size() - 2 would wrap
  // around.
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2],
            "Could not record with the built-in video encoder (H.265): the built-in video "
            "encoder (H.265) would not start: the encoder would not open");
  // The window could be captured: the screen is never tried with the same encoder.
  for (const auto& s : refusing.platform->sessions()) EXPECT_FALSE(s.monitor);
  EXPECT_EQ(l.back(),
            "Match started — recording (no audio; switch it on in Clips) with the built-in video "
            "encoder (H.264).");
  auto st = state();
  // One failure is enough to exclude the encoder in this match state. The failure count checked
  // below is kept on the capture object instead, outside the match state.
  EXPECT_EQ(st.items, (std::vector<RecordingReportItem>{{"mf-hevc", "start_failed"}}));
  EXPECT_EQ(st.excluded, std::vector<std::string>{"mf-hevc"});
  EXPECT_EQ(capture_state(*cap).encoder_failures.get().at("mf-hevc"), 1u);
}

TEST_F(AutoRecordTest, ThreeFailedAttemptsThirtySecondsApartThenItGivesUp) {
  platform.window.reset();
  // With no window and the screen refused, there is nothing to capture from, so the failure is not
  // the encoder's. That is why excluded stays empty and both encoders are tried again in each
  // attempt.
  platform.refuse_monitor = "no screen";
  auto_clip(true);
  begin_match();
  const std::int64_t t0 = clock.now_ms();
  start_match_recording(*ctx, marks, "pregame");
  EXPECT_EQ(state().attempts, 1u);
  EXPECT_EQ(state().next_attempt_ms, t0 + 30'000);
  EXPECT_EQ(state().reason, "start_failed");
  EXPECT_EQ(state().last_error, "X11 capture would not start: no screen");
  EXPECT_TRUE(state().excluded.empty());
  EXPECT_EQ(log().back(), "Could not start recording. Trying again in 30 s.");

  // One millisecond short of the 30 s the call does nothing; the next millisecond makes the second
  // attempt due.
  clock.advance(29'999);
  start_match_recording(*ctx, marks, "pregame");
  EXPECT_EQ(state().attempts, 1u);
  clock.advance(1);
  start_match_recording(*ctx, marks, "pregame");
  EXPECT_EQ(state().attempts, 2u);
  clock.advance(30'000);
  start_match_recording(*ctx, marks, "ingame");
  EXPECT_EQ(state().attempts, 3u);
  EXPECT_TRUE(state().given_up);
  EXPECT_EQ(log().back(),
            "Brenx could not start recording this match in any way it knows. The next match will "
            "try again from the start.");
  EXPECT_EQ(state().items.size(), 6u);  // both encoders in each of the three attempts
  // After giving up, waiting longer changes nothing: the attempts stay at 3 until a new match
  // state is set.
  clock.advance(60'000);
  start_match_recording(*ctx, marks, "ingame");
  EXPECT_EQ(state().attempts, 3u);
}

TEST_F(AutoRecordTest, LeavingTheProgramStopsTheRecordingAndKeepsIt) {
  auto_clip(true);
  begin_match();
  start_match_recording(*ctx, marks, "ingame");
  ASSERT_TRUE(running());
  const fs::path file = capture_state(*cap).active_recording.get()->video_path;
  // Waits for 40 frames so that there is something to keep when the recording stops. The wait is
  // bounded at 400 turns of 5 ms, about 2 s.
  for (int i = 0; i < 400 && capture_state(*cap).active_recording.get()->shared->frame_count < 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // As the program registers it: run before leaving, within the steps' bound.
  BeforeExit leaving;
  // The step holds its own shared pointer, so the recorder stays alive until the step has run.
  leaving.add([r = recorder] { r->stop_for_exit(); });
  EXPECT_TRUE(leaving.run());
  EXPECT_FALSE(running());
  State s = load_state();
  // The stopped match recording is entered in the saved state, where it can be found after the
  // program has left. Stopping again must not enter it twice.
  ASSERT_EQ(s.pendingClips.size(), 1u);
  EXPECT_EQ(s.pendingClips[0].file, file.string());
  EXPECT_TRUE(fs::exists(file));
  // Nothing runs: nothing to do.
  recorder->stop_for_exit();
  EXPECT_EQ(load_state().pendingClips.size(), 1u);
  // A recording made by hand is stopped and stays where it is, not among the match recordings.
  auto by_hand = start_recording(*cap, data_dir() / "clips", {Encoder::Kind::MfHevc, ""});
  ASSERT_TRUE(by_hand);
  recorder->stop_for_exit();
  EXPECT_FALSE(running());
  EXPECT_TRUE(fs::exists(*by_hand));
  EXPECT_EQ(load_state().pendingClips.size(), 1u);
}

TEST_F(AutoRecordTest, NoCandidateCountsAsAFailedAttemptAndTouchesNoError) {
  auto_clip(true);
  begin_match();
  {
    std::lock_guard l(ctx->match_mu);
    // With both encoders excluded there is no candidate left. The attempt still counts, and the
    // list is emptied so that the next attempt can choose from both again; the earlier error stays
    // because nothing was tried that could replace it.
    ctx->match_state.excluded = {"mf-hevc", "mf-h264"};
    ctx->match_state.last_error = "earlier";
  }
  start_match_recording(*ctx, marks, "pregame");
  auto st = state();
  EXPECT_EQ(st.attempts, 1u);
  EXPECT_EQ(st.last_error, "earlier");
  EXPECT_TRUE(st.items.empty());
  EXPECT_TRUE(st.excluded.empty());
}

TEST_F(AutoRecordTest, ScoreMarksFollowTheRoundCountAtThePollMidpoint) {
  auto in_game = [](std::int32_t rounds) {
    return Presence{"valorant", "ingame", std::nullopt, std::nullopt, rounds};
  };
  // Nothing without a recording.
  track_score_marks(*ctx, marks, in_game(0));
  EXPECT_TRUE(marks.list.empty());

  auto_clip(true);
  begin_match();
  start_match_recording(*ctx, marks, "pregame");
  ASSERT_TRUE(running());
  // The poll at t sees 0 rounds and sets the first mark. At t+1000 the count is unchanged, so no
  // mark is added. At t+2000 it is 1: the round ended somewhere between the last two polls, so the
  // mark is set at their midpoint, t+1500.
  const std::int64_t t = clock.now_ms();
  track_score_marks(*ctx, marks, in_game(0));
  clock.advance(1000);
  track_score_marks(*ctx, marks, in_game(0));
  clock.advance(1000);
  track_score_marks(*ctx, marks, in_game(1));
  // Pre-game, no round count or no presence: no poll.
  track_score_marks(*ctx, marks, Presence{"valorant", "pregame", {}, {}, 2});
  track_score_marks(*ctx, marks, Presence{"valorant", "ingame", {}, {}, std::nullopt});
  track_score_marks(*ctx, marks, std::nullopt);
  EXPECT_EQ(marks.list, (std::vector<ScoreMark>{{t, 0}, {t + 1500, 1}}));
}

// The length is printed in whole seconds, and a rate appears only if that printed number is above
// zero: 0.5 prints as 0s and has none. The rate itself uses the exact length, so 1 MB in 0.6 s
// gives 1 / 0.6 * 60 = 100 MB/min, not the 60 that the printed 1s would give.
TEST(RecordingStoppedText, ARateOnlyForALengthOverZeroSeconds) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct Case {
    std::uint64_t bytes;
    double seconds;
    const char* text;
  } cases[] = {
      {0, 0, "Recording stopped: 0.0 MB in 0s."},
      {kMiB, 0.31, "Recording stopped: 1.0 MB in 0s."},
      {kMiB, 0.5, "Recording stopped: 1.0 MB in 0s."},
      {kMiB, 0.6, "Recording stopped: 1.0 MB in 1s (100.0 MB/min)."},
      {15 * kMiB, 90, "Recording stopped: 15.0 MB in 90s (10.0 MB/min)."},
  };
  for (const auto& c : cases) EXPECT_EQ(recording_stopped_text(c.bytes, c.seconds), c.text) << c.seconds;
}

TEST_F(AutoRecordTest, CommandsRecordByHandAndSwitchAutoClipping) {
  Dispatcher d;
  register_commands(d);
  *scripted.bytes_per_frame = 10;

  auto started = test::call(d, "capture_start", Json{{"fps", 60}, {"height", 1080}});
  // The reply is an optional result: the first test asks whether the command answered at all, the
  // second whether it succeeded.
  ASSERT_TRUE(started.reply && *started.reply) << test::reply_text(started.reply);
  const std::string path = (*started.reply)->get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), data_dir() / "clips");
  EXPECT_EQ(log().back(), "Recording to " + path);
  EXPECT_EQ(test::reply_text(test::call(d, "capture_start").reply), "error: Already recording");
  EXPECT_EQ(log().back(), "Could not start recording: Already recording");

  // Switching auto-clipping leaves the recording alone.
  EXPECT_EQ(test::reply_text(test::call(d, "set_auto_clip", Json{{"on", false}}).reply), "null");
  EXPECT_EQ(log().back(), "Auto-clipping off. Nothing is being recorded.");
  EXPECT_TRUE(running());
  // The flag is cleared first, so finding it set below proves that switching on set it. The
  // exchange there also clears it again, which keeps it from reaching later tests.
  auto_clip_kick().store(false);
  EXPECT_EQ(test::reply_text(test::call(d, "set_auto_clip", Json{{"on", true}}).reply), "null");
  EXPECT_EQ(log().back(), "Auto-clipping on. Brenx will record while you are in a match.");
  EXPECT_TRUE(auto_clip_kick().exchange(false));
  EXPECT_EQ(load_state().autoClip, true);

  // A fraction of a second on the clock: a recording of 0 s has no rate.
  clock.advance(300);
  auto stopped = test::call(d, "capture_stop");
  ASSERT_TRUE(stopped.reply && *stopped.reply) << test::reply_text(stopped.reply);
  EXPECT_EQ((**stopped.reply)["recording"], false);
  EXPECT_EQ((**stopped.reply)["file"], path);
  EXPECT_EQ(log().back(), "Recording stopped: 0.0 MB in 0s.");
  EXPECT_EQ(test::reply_text(test::call(d, "capture_stop").reply), "error: Not recording");

  // A malformed optional number is refused before anything starts.
  auto refused = test::call(d, "capture_start", Json{{"fps", "sixty"}});
  // The command must answer, and the answer must be an error.
  ASSERT_TRUE(refused.reply && !*refused.reply);
  EXPECT_TRUE(refused.reply->error().message().starts_with("invalid args `fps`"))
      << refused.reply->error().message();
  EXPECT_FALSE(running());
}

TEST_F(AutoRecordTest, ByHandAnEncoderThatWillNotOpenGivesWayToTheNext) {
  Dispatcher d;
  register_commands(d);
  const std::string hevc_refused =
      "the built-in video encoder (H.265) would not start: the encoder would not open";
  {
    // Each platform lives in a block of its own, so the recording has to be stopped before the
    // block ends and the platform goes.
    test::ScriptedCapture refusing(1000, {Encoder::Kind::MfHevc});
    refusing.platform->window = WindowRef{5, 0};
    auto started = test::call(d, "capture_start");
    ASSERT_TRUE(started.reply && *started.reply) << test::reply_text(started.reply);
    auto l = log();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], "Could not record with the built-in video encoder (H.265): " + hevc_refused);
    EXPECT_EQ(l.back(), "Recording to " + (*started.reply)->get<std::string>());
    // The status names the encoder that really records, not the one tried first.
    EXPECT_EQ(capture_state(*cap).last_status.get().backend, "mf-h264");
    for (const auto& s : refusing.platform->sessions()) EXPECT_FALSE(s.monitor);
    // Journaled like a match recording, until it stops.
    EXPECT_FALSE(fs::is_empty(unfinished_journal_dir()));
    ASSERT_TRUE(test::call(d, "capture_stop").reply);
    // The journal entry must go once the recording stops, or a finished recording would still be
    // listed as unfinished.
    EXPECT_TRUE(fs::is_empty(unfinished_journal_dir()));
  }
  {
    // Every encoder refuses: the last refusal is the answer, and nothing records.
    test::ScriptedCapture refusing(1000, {Encoder::Kind::MfHevc, Encoder::Kind::MfH264});
    refusing.platform->window = WindowRef{5, 0};
    // H.265 is tried first and H.264 last, so the answer carries the refusal of H.264.
    EXPECT_EQ(test::reply_text(test::call(d, "capture_start").reply),
              "error: the built-in video encoder (H.264) would not start: the encoder would not "
              "open");
    EXPECT_FALSE(running());
  }
}

}  // namespace
}  // namespace brenx
