// The recording step against a fake of the maker's service: a whole match from the menus to the
// end, the presence and recording reports byte for byte, their repeats and retries, the pending
// recordings, the hot-key clips and the redaction of user folders.
#include "capture/recording_watcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"
#include "capture/hotkey_clips.hpp"
#include "capture/hotkey_x11.hpp"
#include "capture/match_recorder.hpp"
#include "capture/pending_recordings.hpp"
#include "capture/recorder.hpp"
#include "capture/recording_report.hpp"
#include "capture/redact.hpp"
#include "capture/scripted_platform.hpp"
#include "kit/temp_dir.hpp"
#include "sync/highlights.hpp"
#include "sync/sync_fixture.hpp"
#include "sync/ui_log.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;

// Map and queue are fixed, so two values from this helper differ in phase and round count alone.
// Without a second argument the round count is absent, which is different from a count of zero.
Presence presence(std::string phase, std::optional<std::int32_t> rounds = std::nullopt) {
  return Presence{"valorant", std::move(phase), "/Game/Maps/Ascent/Ascent", "competitive", rounds};
}

// Drives the recorder by hand: each test feeds presences through step(), moves the fake clock
// itself and then reads what reached the fake service, the UI log and the stored state. Frames
// come from a capture running in real time, so a test that needs a filled recording must also call
// wait_frames().
class RecordingWatchTest : public test::ServiceTest {
 protected:
  RecordingWatchTest() {
    sign_in_as("access-1");
    brenx.on("POST", "/api/kelvane/presence", [](const test::Received&) {
      return test::Reply::json({{"ok", true}});
    });
    brenx.on("POST", "/api/kelvane/recording-report", [](const test::Received&) {
      return test::Reply::json({{"ok", true}});
    });
    // The fakes go into service tables shared by the whole process, which is why the destructor
    // resets them.
    sync_services().clips = clips;
    sync_services().capture = capture;
    platform.window = WindowRef{5, 0};
  }
  // Runs before the members are destroyed, so a recording that a failed test left running is
  // stopped while its fakes still exist. The match flag lives outside the fixture and would
  // otherwise carry over into the next test.
  ~RecordingWatchTest() override {
    (void)stop_recording(*cap);
    reset_sync_services();
    reset_core_services();
    set_in_match(false);
  }

  // One poll of the watcher. `last` carries over between calls, so a test produces a transition by
  // calling this with one presence and then with another.
  void step(const std::optional<Presence>& p) { recorder->watch_recording(*ctx, last, p); }
  // Returns the raw bodies in the order received, so comparisons cover key order and number format
  // as well as values. Requests that were answered with an error are included.
  std::vector<std::string> bodies(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : brenx.requests("POST", path)) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> log() { return test::ui_log(*ui); }
  // Compares whole lines, not parts of them, and finds the line anywhere in the log. Checks of
  // order use log().back() instead.
  bool logged(std::string_view line) {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Waits in real time, about two seconds at most, because advancing the fake clock makes no
  // frames. Running out of time is not a failure here: the caller's later checks have to notice
  // it. The ASSERT leaves this helper only, not the calling test.
  void wait_frames(std::uint64_t n) {
    auto rec = capture_state(*cap).active_recording.get();
    ASSERT_TRUE(rec);
    for (int i = 0; i < 400 && rec->shared->frame_count.load() < n; ++i)
      std::this_thread::sleep_for(5ms);
  }

  // Order matters from here on: members are destroyed in reverse, so the scoped clock goes before
  // the clock it refers to, and `platform` can be bound only after `scripted` exists.
  test::FakeClock clock;
  test::ScopedClock scoped{clock};
  test::ScriptedCapture scripted;
  test::ScriptedPlatform& platform = *scripted.platform;
  std::shared_ptr<test::FakeClips> clips = std::make_shared<test::FakeClips>();
  std::shared_ptr<test::FakeCapture> capture = std::make_shared<test::FakeCapture>();
  std::shared_ptr<UiState> ui = std::make_shared<UiState>();
  std::shared_ptr<Capture> cap = test::capture_without_ffmpeg();
  std::shared_ptr<CaptureMatchRecorder> recorder = std::make_shared<CaptureMatchRecorder>(ui, cap);
  // Shares the same UI state, capture and recorder as the members above, so what a step changes is
  // visible to the test directly.
  std::shared_ptr<WatcherContext> ctx = std::make_shared<WatcherContext>(ui, cap, recorder);
  LastPresence last;
};

// Times in this test, counted from the pregame step: in-game at 20 s, polls of the score at 20, 21
// and 22 s, the hot key at 22 s, and the end at 22 + 68 = 90 s.
TEST_F(RecordingWatchTest, AWholeMatchIsRecordedMarkedKeptAndReported) {
  update_state([](State& s) { s.autoClip = true; });
  step(presence("menus"));
  EXPECT_TRUE(logged("VALORANT is open."));
  EXPECT_FALSE(recorder->recording_running());

  // The clock stands still until the first advance, so this is the exact start time that the
  // stored recording must carry.
  const std::int64_t t0 = clock.now_ms();
  step(presence("pregame"));
  ASSERT_TRUE(recorder->recording_running());
  EXPECT_TRUE(in_match());
  EXPECT_TRUE(logged("Match started — recording (no audio; switch it on in Clips)."));
  EXPECT_TRUE(logged("In a match on Ascent."));
  EXPECT_EQ(ui->read().game.game_since, t0 / 1000);

  clock.advance(20'000);
  step(presence("ingame", 0));  // pre-game to in-game is no transition
  recorder->track_score_marks(*ctx, presence("ingame", 0));
  clock.advance(1'000);
  // The count is still 0 at 21 s, which places the change to 1 between this poll and the one at 22
  // s.
  recorder->track_score_marks(*ctx, presence("ingame", 0));
  clock.advance(1'000);
  recorder->track_score_marks(*ctx, presence("ingame", 1));
  const std::int64_t press = clock.now_ms();
  on_hotkey_press(*ui, *cap);
  EXPECT_EQ(ui->read().toast->text, "Clipped — the last 20 seconds will be saved when the match ends.");
  EXPECT_TRUE(logged(
      "F8 pressed 22s into the recording — a clip of the last 20 seconds will be cut when the "
      "match ends."));
  // The start time, kept in whole seconds, must survive the step from pregame to in-game;
  // otherwise the shown match time would jump back by 20 seconds.
  EXPECT_EQ(ui->read().game.game_since, t0 / 1000);
  // Real frames are needed before the stop, or the match would end as an empty recording whatever
  // the fake clock says.
  wait_frames(60);
  clock.advance(68'000);

  // Read before the step, because that step ends the active recording and its path could not be
  // looked up afterwards.
  const fs::path file = capture_state(*cap).active_recording.get()->video_path;
  step(presence("menus"));
  EXPECT_FALSE(recorder->recording_running());
  EXPECT_FALSE(in_match());
  EXPECT_FALSE(ui->read().game.game_since);
  // Measured after the stop, when the file has its final size. The log line and the report below
  // must both agree with this number.
  const std::uint64_t bytes = fs::file_size(file);
  EXPECT_TRUE(logged(fmt::format("Match over — {:.0f} MB recorded, waiting for the match to sync.",
                                 static_cast<double>(bytes) / 1048576.0)));

  // The pending recording: its score change (the first mark dropped) and the press.
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  const Pending& p = s.pendingClips[0];
  EXPECT_EQ(p.file, file.string());
  EXPECT_EQ(p.started_at_ms, t0);
  EXPECT_EQ(p.stopped_at_ms, t0 + 90'000);
  // The mark lies at 21.5 s, halfway between the last poll with 0 rounds and the first with 1,
  // which is 500 ms before the press.
  EXPECT_EQ(p.marks, (std::vector<ScoreMark>{{press - 500, 1}}));
  EXPECT_EQ(p.manual, std::vector<std::int64_t>{press});
  // Its hot-key clip was cut from 2 s to 27 s of the recording.
  ASSERT_EQ(clips->cuts.size(), 1u);
  // The press came at 22 s: 20 s back gives the start at 2 s, and 5 s after the press gives the
  // end at 27 s, so 25 s in all.
  EXPECT_EQ(clips->cuts[0].start_ms, 2'000);
  EXPECT_EQ(clips->cuts[0].length_ms, 25'000);

  // Exactly one report per match is expected. The doubled braces are fmt's escape for single ones
  // in the JSON.
  EXPECT_EQ(bodies("/api/kelvane/recording-report"),
            std::vector<std::string>{fmt::format(
                R"({{"bytes":{},"durationS":90.0,"encoder":"mf-hevc","error":null,"fallbacks":[],)"
                R"("lateStart":false,"matchId":null,"queue":"competitive","reason":null,)"
                R"("started":true,"version":"0.19.9"}})",
                bytes)});
  const std::string menus =
      R"({"game":"valorant","mapId":"/Game/Maps/Ascent/Ascent","queue":"competitive","state":"menus"})";
  // Each change of phase is sent at once, even though menus and pregame share the same clock time.
  // The round count is not part of the body.
  EXPECT_EQ(bodies("/api/kelvane/presence"),
            (std::vector<std::string>{
                menus,
                R"({"game":"valorant","mapId":"/Game/Maps/Ascent/Ascent","queue":"competitive","state":"pregame"})",
                R"({"game":"valorant","mapId":"/Game/Maps/Ascent/Ascent","queue":"competitive","state":"ingame"})",
                menus}));
}

TEST_F(RecordingWatchTest, PresenceRepeatsAtMostOnceAMinuteAndAFailedReportIsRetried) {
  for (int i = 0; i < 9; ++i) {
    step(presence("menus"));
    // The clock also advances after the last poll, so the loop leaves it at 135 s, 15 s after the
    // last report.
    clock.advance(15'000);
  }
  // Polled at 0, 15, ..., 120 s: sent at 0, 60 and 120 s.
  EXPECT_EQ(bodies("/api/kelvane/presence").size(), 3u);
  // Only 15 s have passed since the last report, so this one goes out because the phase changed,
  // not because a minute is over.
  step(presence("queue"));
  EXPECT_EQ(bodies("/api/kelvane/presence").size(), 4u);
  EXPECT_TRUE(logged("In queue."));

  // The Riot Client closes and the report of that fails: it is sent again on the next call,
  // and only once it went through do further calls without a presence do nothing.
  brenx.reply("POST", "/api/kelvane/presence", test::Reply::json({{"error", "busy"}}, 503));
  step(std::nullopt);
  EXPECT_TRUE(logged("Could not update your status on Brenx: busy")) << log().back();
  step(std::nullopt);
  // Four reports from before, the one that failed and its retry.
  EXPECT_EQ(bodies("/api/kelvane/presence").size(), 6u);
  step(std::nullopt);
  // Longer than the one-minute repeat, to show that the offline state, once delivered, is not
  // repeated the way an open game is.
  clock.advance(120'000);
  step(std::nullopt);
  auto sent = bodies("/api/kelvane/presence");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4], R"({"state":"offline"})");
  EXPECT_EQ(sent[5], R"({"state":"offline"})");
  EXPECT_EQ(ui->read().game.game, std::nullopt);
}

// Auto clipping is left at its default, which is off. The match ends without a menus phase: a
// missing presence alone has to close it and send the report.
TEST_F(RecordingWatchTest, AMatchWithoutAutoClippingIsReportedAsSuchWhenTheClientCloses) {
  step(presence("ingame", 3));
  EXPECT_FALSE(recorder->recording_running());
  brenx.reply("POST", "/api/kelvane/recording-report", test::Reply::json({{"error", "down"}}, 500));
  step(std::nullopt);
  EXPECT_EQ(bodies("/api/kelvane/recording-report"),
            std::vector<std::string>{
                R"({"bytes":0,"durationS":0,"encoder":null,"error":null,"fallbacks":[],)"
                R"("lateStart":false,"matchId":null,"queue":"competitive",)"
                R"("reason":"auto_clip_off","started":false,"version":"0.19.9"})"});
  EXPECT_TRUE(logged("Could not send the recording report to Brenx: down"));
  // The failed recording report must not hold back the offline presence that belongs to the same
  // step.
  EXPECT_EQ(bodies("/api/kelvane/presence").back(), R"({"state":"offline"})");
  // A failed recording report is not sent again.
  step(std::nullopt);
  EXPECT_EQ(bodies("/api/kelvane/recording-report").size(), 1u);
}

TEST_F(RecordingWatchTest, AnEmptyRecordingIsReportedWithItsMessage) {
  update_state([](State& s) { s.autoClip = true; });
  // The capture starts normally but delivers no frames, so the recorder counts as running until
  // the stop finds the recording empty.
  platform.max_frames = 0;
  // Going straight to in-game, without a pregame, is what makes this a late start in the report
  // below.
  step(presence("ingame", 0));
  ASSERT_TRUE(recorder->recording_running());
  clock.advance(40'000);
  step(presence("menus"));
  EXPECT_TRUE(logged(
      "Match over — NOTHING WAS RECORDED. The recording came out empty — 0 frames in 40s. "
      "X11 capture returned nothing."));
  // The run of 30 spaces is part of the logged text, and logged() compares whole lines, so it has
  // to be reproduced exactly.
  EXPECT_TRUE(logged("The screen recorder could not capture this display. Clips need it," +
                     std::string(30, ' ') + "so none will be cut."));
  EXPECT_TRUE(logged("No score changes were seen, so the clips are placed by estimate" +
                     std::string(30, ' ') +
                     "rather than measurement — they may sit a few seconds off."));
  Json report = Json::parse(bodies("/api/kelvane/recording-report").at(0));
  // `started` is false although the recorder was running, since nothing was captured. The missing
  // frames also win over the late start as the reason, while lateStart still reports it.
  EXPECT_EQ(report["started"], false);
  EXPECT_EQ(report["reason"], "no_frames");
  EXPECT_EQ(report["lateStart"], true);
  EXPECT_EQ(report["error"],
            "The recording came out empty — 0 frames in 40s. X11 capture returned "
            "nothing.");
}

TEST_F(RecordingWatchTest, ARecreatedWindowKeepsTheFirstPartOfTheMatchAsItsOwnRecording) {
  update_state([](State& s) { s.autoClip = true; });
  step(presence("ingame", 0));
  ASSERT_TRUE(recorder->recording_running());
  // Remembered now, because after the restart the active recording is a different file.
  const fs::path first = capture_state(*cap).active_recording.get()->video_path;
  recorder->track_score_marks(*ctx, presence("ingame", 0));
  clock.advance(2'000);
  recorder->track_score_marks(*ctx, presence("ingame", 1));
  wait_frames(60);
  // The health check restarts a broken recording: discard, then a new start at once.
  recorder->discard_recording();
  clock.advance(1'000);
  recorder->start_match_recording(*ctx, "ingame");
  EXPECT_TRUE(logged("Recording again."));
  // The part set aside is stored in the background, so the test polls for it in real time, for
  // about two seconds at most.
  for (int i = 0; i < 400 && load_state().pendingClips.empty(); ++i) std::this_thread::sleep_for(5ms);
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  EXPECT_EQ(s.pendingClips[0].file, first.string());
  EXPECT_EQ(s.pendingClips[0].marks.size(), 1u);
  EXPECT_TRUE(fs::exists(first));

  wait_frames(60);
  step(presence("menus"));
  // No polling is needed here: a recording ended by a normal step is already stored when the step
  // returns.
  s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 2u);
  EXPECT_NE(s.pendingClips[1].file, first.string());
}

TEST_F(RecordingWatchTest, OnlyTheNewestThreePendingRecordingsOfTheLastDayAreKept) {
  const fs::path raw = data_ / "clips" / "raw";
  fs::create_directories(raw);
  const std::int64_t now = clock.now_ms();
  // The first stop time is 25 hours back, beyond the one-day limit of 86,400,000 ms; the others
  // are seconds old and differ only in order.
  std::vector<std::int64_t> stops{now - 90'000'000, now - 5000, now - 4000, now - 3000, now - 2000};
  for (std::size_t i = 0; i < stops.size(); ++i) {
    Pending p;
    p.file = (raw / fmt::format("r{}.mp4", i)).string();
    p.stopped_at_ms = stops[i];
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the entry is stored.
    std::ofstream(p.file) << "x";
    store_pending_recording(*ui, p);
  }
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 3u);
  EXPECT_EQ(s.pendingClips[0].file, (raw / "r2.mp4").string());
  // The clip library removes the dropped recordings (and keeps those aim analysis needs).
  EXPECT_EQ(clips->removed, (std::vector<std::pair<std::string, std::string>>{
                                {(raw / "r0.mp4").string(), "its match never synced"},
                                {(raw / "r1.mp4").string(), "its match never synced"}}));
  EXPECT_TRUE(logged("Removed the match recording (1 MB) — its match never synced."));

  // An entry older than a day goes even when it is among the newest three.
  Pending old;
  old.file = (raw / "old.mp4").string();
  // One millisecond past the one-day limit.
  old.stopped_at_ms = now - 86'400'001;
  store_pending_recording(*ui, old);
  s = load_state();
  // The limit of three goes by position in the list, not by stop time: r2, r3, r4 and old are cut
  // to the last three, which drops r2, and then old goes for its age. That leaves r3 and r4.
  ASSERT_EQ(s.pendingClips.size(), 2u);
  EXPECT_EQ(s.pendingClips[1].file, (raw / "r4.mp4").string());
}

// The limit of three counts matches, not files: two older ones plus one match in four parts make
// six entries, and none may be removed.
TEST_F(RecordingWatchTest, EveryPartOfAMatchRestartedThreeTimesWaitsForItsClips) {
  update_state([](State& s) { s.autoClip = true; });
  // Two older matches wait already.
  const fs::path raw = data_ / "clips" / "raw";
  fs::create_directories(raw);
  std::vector<std::string> expected;
  for (int i = 0; i < 2; ++i) {
    Pending p;
    p.file = (raw / fmt::format("older{}.mp4", i)).string();
    p.started_at_ms = p.stopped_at_ms = clock.now_ms() - 10'000 + i;
    std::ofstream(p.file) << "x";
    ASSERT_TRUE(store_pending_recording(*ui, p));
    expected.push_back(p.file);
  }
  // The health check restarts the match's recording three times: four parts.
  step(presence("ingame", 0));
  // The clock has not moved since the step, so this equals the start the recorder noted for the
  // match.
  const std::int64_t match_start = clock.now_ms();
  for (int restart = 0; restart < 4; ++restart) {
    ASSERT_TRUE(recorder->recording_running());
    expected.push_back(capture_state(*cap).active_recording.get()->video_path.string());
    wait_frames(60);
    // The fourth part is not discarded; the menus step after the loop ends it in the normal way.
    if (restart == 3) break;
    recorder->discard_recording();
    clock.advance(1'000);
    recorder->start_match_recording(*ctx, "ingame");
  }
  step(presence("menus"));
  // The parts set aside are kept on threads of their own.
  for (int i = 0; i < 400 && load_state().pendingClips.size() < expected.size(); ++i)
    std::this_thread::sleep_for(5ms);
  State s = load_state();
  std::vector<std::string> pending;
  for (const Pending& p : s.pendingClips) {
    pending.push_back(p.file);
    if (p.file.find("older") == std::string::npos) {
      // The later parts began 1, 2 and 3 s after the match, yet each must carry the start of the
      // whole match, which ties them together.
      EXPECT_EQ(p.match_started_at_ms, match_start) << p.file;
      EXPECT_TRUE(fs::exists(p.file)) << p.file;
    }
  }
  // Background threads may store the parts in varying order, so both lists are sorted before they
  // are compared.
  std::sort(pending.begin(), pending.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pending, expected);
  EXPECT_TRUE(clips->removed.empty());

  // A fourth match: the oldest goes, every part of the restarted match stays.
  Pending next;
  next.file = (raw / "next.mp4").string();
  next.started_at_ms = next.stopped_at_ms = clock.now_ms();
  ASSERT_TRUE(store_pending_recording(*ui, next));
  EXPECT_EQ(clips->removed, (std::vector<std::pair<std::string, std::string>>{
                                {(raw / "older0.mp4").string(), "its match never synced"}}));
  // Six entries plus the new one, less older0.
  EXPECT_EQ(load_state().pendingClips.size(), 6u);
}

// The recording lasts 60 s and a clip runs from 20 s before a press to 5 s after it, held within
// the recording. Press at 1 s: 0 to 6 s. Press at 58 s: 38 to 60 s, so 22 s. The press 4 s before
// the start gets no clip.
TEST_F(RecordingWatchTest, HotKeyClipsAreCutAroundEachPress) {
  const fs::path rec = data_ / "clips" / "raw" / "brenx-1.mp4";
  fs::create_directories(rec.parent_path());
  std::ofstream(rec) << "video";
  Pending p;
  p.file = rec.string();
  p.started_at_ms = 1'700'000'000'000;
  p.stopped_at_ms = p.started_at_ms + 60'000;
  p.manual = {p.started_at_ms + 1'000, p.stopped_at_ms - 2'000, p.started_at_ms - 4'000};
  cut_hotkey_clips(*ui, p);
  ASSERT_EQ(clips->cuts.size(), 2u);
  EXPECT_EQ(clips->cuts[0].start_ms, 0);
  EXPECT_EQ(clips->cuts[0].length_ms, 6'000);
  EXPECT_EQ(clips->cuts[1].start_ms, 38'000);
  EXPECT_EQ(clips->cuts[1].length_ms, 22'000);
  // The count of running clip work must be raised while a cut is made, and is back at zero once
  // the call returns, as checked further down.
  EXPECT_EQ(clips->cuts[0].clip_work, 1);
  const fs::path dir = data_dir() / "clips";
  EXPECT_EQ(clips->cuts[0].out, manual_clip_name(dir, p.manual[0], 0));
  EXPECT_EQ(clips->cuts[1].out, manual_clip_name(dir, p.manual[1], 1));
  // The index passed in is zero-based while the suffix counts from one; it keeps the names of
  // several clips from one recording apart.
  EXPECT_TRUE(clips->cuts[1].out.filename().string().ends_with("-2.mp4"));
  ASSERT_EQ(clips->written.size(), 2u);
  const ClipFacts& c = clips->written[0];
  EXPECT_EQ(c.file, clips->cuts[0].out.string());  // the full path
  EXPECT_EQ(c.kind, "manual");
  EXPECT_EQ(c.label, "Clipped");
  EXPECT_EQ(c.duration_ms, 6'000);
  EXPECT_EQ(c.bytes, 4096u);
  EXPECT_EQ(c.match_id, "");
  EXPECT_TRUE(logged("Saved 2 manual clips from your 3 presses."));
  EXPECT_EQ(ui->read().toast->text, "2 clips saved.");
  EXPECT_EQ(clip_work_count().load(), 0);

  // A cut that fails stops the rest; a recording that is gone cuts nothing; without ffmpeg
  // nothing is tried.
  clips->cut_answers.push_back(fail("ffmpeg could not be run"));
  cut_hotkey_clips(*ui, p);
  // One more cut than before: the first press was tried and failed, and the second was not
  // attempted.
  EXPECT_EQ(clips->cuts.size(), 3u);
  EXPECT_TRUE(logged("Could not cut your manual clips: ffmpeg could not be run"));
  EXPECT_EQ(log().back(), "The clip key was pressed, but nothing could be cut at those moments.");
  fs::remove(rec);
  cut_hotkey_clips(*ui, p);
  EXPECT_TRUE(logged("Could not cut your manual clips: the recording is gone"));
  capture->has_tools = false;
  cut_hotkey_clips(*ui, p);
  EXPECT_EQ(log().back(),
            "The clip key was pressed, but clips cannot be cut without ffmpeg — see the Clips tab.");
  // Unchanged since the failed cut, so neither the missing recording nor the missing ffmpeg led to
  // an attempt.
  EXPECT_EQ(clips->cuts.size(), 3u);
}

// The name after a users folder is replaced up to the next separator, with either slash, in any
// letter case and with spaces inside. An empty name stays as it is, and a folder must match as a
// whole: "myusers" is no users folder, and "Bobby" is not the home folder "Bob".
TEST(RedactUserPaths, ReplacesUserFoldersOfEitherSystem) {
  test::EnvGuard env({"HOME"});
  ::setenv("HOME", "/srv/players/Bob", 1);
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {R"(open C:\Users\someone\AppData\x)", R"(open C:\Users\<user>\AppData\x)"},
           {"at c:/USERS/Ann Lee/v.mp4", "at c:/USERS/<user>/v.mp4"},
           {R"("C:\Users\")", R"("C:\Users\")"},
           {"myusers/abc", "myusers/abc"},
           {"/home/ana/.local/x and /home/bo", "/home/<user>/.local/x and /home/<user>"},
           {"/srv/players/Bob/clips", "/srv/players/<user>/clips"},
           {"/srv/players/Bobby", "/srv/players/Bobby"},
           {"'/home/e'", "'/home/<user>'"},
           {"no paths here", "no paths here"},
           // Shorter than $HOME, and ending inside a stretch as long as $HOME: the end of the
           // text is no place to look past.
           {"", ""},
           {"/srv", "/srv"},
           {"/srv/players/Bo", "/srv/players/Bo"},
           {"/srv/players/Bob", "/srv/players/<user>"},
           {"saved to /srv/players/Bob", "saved to /srv/players/<user>"},
           {"a long line that ends in a part of the home folder /srv/players/B",
            "a long line that ends in a part of the home folder /srv/players/B"},
           {"a long line that ends in a short folder /home/z",
            "a long line that ends in a short folder /home/<user>"}}) {
    // The input is printed on failure, since all cases share this one line.
    EXPECT_EQ(redact_user_paths(c.in), c.out) << c.in;
  }
}

TEST(RecordingReport, ErrorsAreRedactedAndCutToThreeHundredCharacters) {
  MatchRecordingState st;
  // The redacted prefix is one character shorter than this one (13 against 14). A length of
  // exactly 300 below therefore shows that the text is redacted first and cut afterwards; the
  // other order would give 299.
  st.last_error = "/home/someone/" + std::string(400, 'e');
  st.queue = std::string(50, 'q');
  st.items.assign(14, {"mf-hevc", "start_failed"});
  Json r = recording_report(st, std::nullopt);
  const std::string e = r["error"];
  EXPECT_EQ(e.size(), 300u);
  EXPECT_TRUE(e.starts_with("/home/<user>/eee"));
  EXPECT_EQ(r["queue"].get<std::string>().size(), 40u);
  EXPECT_EQ(r["fallbacks"].size(), 12u);
  // Without a capture status the reason is the failed start. The same items stay in `st` below,
  // but once a status is passed they no longer decide the reason.
  EXPECT_EQ(r["reason"], "start_failed");
  // Characters, not bytes.
  st.last_error = std::string(400, 'x') ;
  // Makes 410 characters in 420 bytes, so a cut that counted bytes would end at 300 bytes instead
  // of the 310 expected below.
  for (int i = 0; i < 10; ++i) st.last_error = "é" + *st.last_error;
  r = recording_report(st, std::nullopt);
  const std::string cut = r["error"];
  EXPECT_EQ(cut.size(), 310u);  // 10 two-byte characters and 290 others
  // Seconds round to one decimal; frames tell "no_output" from "no_frames"; a late start.
  CaptureStatus stopped;
  stopped.seconds = 12.34;
  // With frames captured and an error set the reason is "no_output"; the empty recording test
  // above covers zero frames and "no_frames".
  stopped.frames = 5;
  stopped.error = "empty";
  r = recording_report(st, stopped);
  EXPECT_EQ(r["durationS"], 12.3);
  EXPECT_EQ(r["reason"], "no_output");
  stopped.error.reset();
  st.started_late = true;
  r = recording_report(st, stopped);
  // A reason does not mean failure: the recording counts as started and the reason just tells that
  // its beginning is missing.
  EXPECT_EQ(r["reason"], "late_start");
  EXPECT_EQ(r["started"], true);
  // `st.last_error` still holds the long text from above, so with a capture status the error is
  // taken from that status, and its absence becomes a JSON null.
  EXPECT_EQ(r["error"], nullptr);
}

}  // namespace
}  // namespace brenx
