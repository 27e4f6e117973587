/*
 * Drives the core commands through a Dispatcher and compares each reply as exact text, then checks
 * what the command left behind: the settings file, the live switches in UiState, the log and the
 * calls recorded by the fake shell. The fixture builds a fresh App for each test, and its SetUp
 * fixes the environment before any command runs. Replies come back in one string form, a value as
 * its JSON and a failure as "error: " plus the message, so a single comparison covers both
 * outcomes. Many tests walk a table of cases and clear the shell's calls before each one, because
 * that list otherwise keeps growing over the whole test.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "app/film_link.hpp"
#include "app/overlay.hpp"
#include "app/paths.hpp"
#include "app/snapshot.hpp"
#include "app/state.hpp"
#include "kit/fake_clock.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::read_text;
using test::reply_text;
using test::write_text;
using Calls = std::vector<std::string>;

// The core's commands on a fresh App with a fake shell, a temp data folder, local time in UTC and
// no game settings folder.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("LOCALAPPDATA", no_game.path().c_str(), 1);
    // The display mode is cached beyond a single App, so an answer found by an earlier test would
    // show up in this one's snapshot. TearDown drops it again for whatever runs next in the same
    // process.
    reset_display_mode_cache();
    register_core_commands(d, app);
  }
  void TearDown() override { reset_display_mode_cache(); }

  // Without args the command gets an empty JSON object rather than null, which is also what the
  // missing-argument cases pass.
  std::string run(const std::string& command, Json args = Json::object()) {
    return reply_text(test::call(d, command, std::move(args)).reply);
  }
  // These lines come without the time stamp, so tests compare the bare sentence. The snapshot's
  // own log and kelvane.log carry it, as in "22:13:20  hello".
  std::vector<std::string> log() const { return test::log_lines(*app.ui); }
  // Gives "" for an empty log, so a missing line fails the comparison instead of calling back() on
  // an empty vector.
  std::string last_log() const {
    auto l = log();
    return l.empty() ? "" : l.back();
  }

  // Member order matters here. The guard is built before SetUp changes either variable and is
  // destroyed after every other member; shell precedes app because app's initializer uses it, and
  // d comes last so that the dispatcher goes before the App its handlers were registered with.
  test::EnvGuard env{"TZ", "LOCALAPPDATA"};
  test::TempDir no_game;
  test::DataDir data;
  test::FakeClock fake_clock;
  test::ScopedClock scoped_clock{fake_clock};
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  App app = make_app(shell);
  Dispatcher d;
};

// Compares the whole reply as one string, so a key that moves, disappears or changes type fails
// just as a wrong value does.
TEST_F(Commands, SnapshotAnswersEveryKeyInOrderWithThePreparedState) {
  test::TempDir game;
  ::setenv("LOCALAPPDATA", game.path().c_str(), 1);
  // Written before the first snapshot because the display mode is cached once looked up.
  // FullscreenMode=2 is what the reply reports as "windowed".
  write_text(game / "VALORANT/Saved/Config/abc-eu/Windows/GameUserSettings.ini",
             "[/Script/ShooterGame.ShooterGameUserSettings]\r\nFullscreenMode=2\r\n");

  UiState& ui = *app.ui;
  ui.set_status(UiStatus::Syncing, "Reading 3 matches.");
  ui.set_user_name("ana");
  ui.set_riot_id("Ana#EUW");
  ui.set_tier(14);
  ui.set_agent("Jett");
  ui.set_stored(120);
  ui.set_remaining(3);
  ui.set_career_games(450);
  // The five values fill game, game_state, game_map, game_queue and game_since in that order.
  ui.set_game({"valorant", "ingame", "Ascent", "competitive", 1700000100});
  ui.set_shard("eu");
  ui.auto_sync = false;
  ui.autostart = true;
  ui.set_device_name("Desk");
  // The ordered type keeps keys as inserted. With z put in before a, the reply must read
  // {"z":1,"a":2}; a type that sorts its keys would swap them.
  OJson last_match;
  last_match["z"] = 1;
  last_match["a"] = 2;
  ui.set_last_match(last_match);
  ui.set_roster(Json::array({1, 2}));
  // One question fills two keys: ask becomes "optin" and ask_meta carries the Riot ID given here.
  ui.ask_opt_in("Ana#EUW");
  // The expected stamp follows from the fake clock in UTC: 1700000000 s is 80000 s into its day,
  // which is 22:13:20. In another time zone the same moment would print differently, hence the TZ
  // set by the fixture.
  ui.log_line("hello");
  ui.overlay = false;
  ui.popout_auto = true;
  ui.auto_replays = false;
  ui.hide_history_names = true;
  ui.record_audio = true;
  // The clock does not move between here and the snapshot, so the notice has not run out when the
  // reply is built.
  ui.set_toast("Clip saved");
  ui.set_posting(Json{{"file", "a.mp4"}, {"stage", "upload"}});
  ui.update([](UiInner& in) { in.last_sync = 1700000000; });

  EXPECT_EQ(run("snapshot"),
            R"({"status":"syncing","detail":"Reading 3 matches.","brenx_user":"ana",)"
            R"("riot_id":"Ana#EUW","tier":14,"agent":"Jett","stored":120,"remaining":3,)"
            R"("career_games":450,"last_sync":1700000000,"game":"valorant","game_state":"ingame",)"
            R"("game_map":"Ascent","game_queue":"competitive","game_since":1700000100,)"
            R"("shard":"eu","auto_sync":false,"autostart":true,"api":"https://brenx.gg",)"
            R"("device_name":"Desk","last_match":{"z":1,"a":2},"roster":[1,2],"account":null,)"
            R"("ask":"optin","ask_meta":"Ana#EUW","error":null,"log":["22:13:20  hello"],)"
            R"("overlay":false,"popout_auto":true,"auto_replays":false,"hide_history_names":true,)"
            R"("display_mode":"windowed","record_audio":true,"toast":"Clip saved",)"
            R"("posting":{"file":"a.mp4","stage":"upload"}})");
}

TEST_F(Commands, SnapshotOfAFreshStateAndTheNoticeExpiry) {
  // Values that were never set stay in the reply as null instead of being left out. The exceptions
  // are detail, which is an empty string, and log, which is an empty array.
  EXPECT_EQ(run("snapshot"),
            R"({"status":"starting","detail":"","brenx_user":null,"riot_id":null,"tier":null,)"
            R"("agent":null,"stored":null,"remaining":null,"career_games":null,"last_sync":null,)"
            R"("game":null,"game_state":null,"game_map":null,"game_queue":null,)"
            R"("game_since":null,"shard":null,"auto_sync":true,"autostart":false,)"
            R"("api":"https://brenx.gg","device_name":null,"last_match":null,"roster":null,)"
            R"("account":null,"ask":null,"ask_meta":null,"error":null,"log":[],"overlay":true,)"
            R"("popout_auto":false,"auto_replays":true,"hide_history_names":false,)"
            R"("display_mode":null,"record_audio":false,"toast":null,"posting":null})");

  // Takes a new snapshot at each call, so the notice is judged at the fake clock's current time.
  auto toast = [&] { return Json::parse(run("snapshot"))["toast"]; };
  app.ui->set_toast("first");
  fake_clock.advance(3000);
  app.ui->set_toast("second");  // replaces the first and starts its own 3500 ms
  fake_clock.advance(3499);
  // Counted from the first notice this is 6499 ms, well past that one's end at 3500. The second
  // was set at 3000 and ends at 6500, so it is shown for its last millisecond here and gone one
  // step later.
  EXPECT_EQ(toast(), "second");
  fake_clock.advance(1);
  EXPECT_EQ(toast(), nullptr);
}

TEST_F(Commands, UnknownNamesAreRefusedAndNothingHappens) {
  // The first two differ from a real command just by a capital letter or a trailing space, so
  // names have to match exactly. The others are not among the commands that the fixture registers.
  for (const char* name : {"Snapshot", "snapshot ", "capture_start", "film_list", "sign_in"}) {
    auto out = test::call(d, name, Json{{"on", true}});
    EXPECT_FALSE(out.known) << name;
    // An unknown name gets no reply at all, not an error reply; the caller learns of it through
    // known.
    EXPECT_FALSE(out.reply) << name;
  }
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(shell->calls.empty());
}

TEST_F(Commands, EverySwitchChangesTheSettingsFileTheLiveSwitchAndLogsItsLine) {
  struct Case {
    const char* command;
    const char* arg;
    // Points at an optional, so a key that was never written (nullopt) can be told from one saved
    // as false.
    std::optional<bool> State::*key;
    std::atomic<bool> UiState::*live;  // nullptr: no live switch
    const char* on_line;               // "": nothing logged
    const char* off_line;
  };
  const Case cases[] = {
      {"set_auto_sync", "on", &State::autoSync, &UiState::auto_sync, "Auto Sync on.",
       "Auto Sync off. Sync now still works."},
      {"set_overlay", "on", &State::overlay, &UiState::overlay, "", ""},
      {"set_hide_history_names", "on", &State::hideHistoryNames, &UiState::hide_history_names,
       "", ""},
      {"set_record_audio", "on", &State::recordAudio, &UiState::record_audio,
       "Game audio ON for the next recording. It includes what comes through your speakers — "
       "other players' voice chat too.",
       "Game audio OFF. The next recording is silent."},
      {"set_auto_replays", "on", &State::autoReplays, &UiState::auto_replays,
       "Replays send automatically once their match is on Brenx.",
       "Automatic replay sending off. Send replay in Match History still works."},
      {"set_editor_tutorial_seen", "seen", &State::editorTutorialSeen, nullptr, "", ""},
      {"set_popout_auto", "on", &State::popoutAuto, &UiState::popout_auto, "", ""},
  };
  // Another key set beforehand must survive every switch.
  update_state([](State& s) { s.synced = {"m1"}; });
  for (const auto& c : cases) {
    // Starting values differ: auto_sync begins true and record_audio false. Going on, off, on
    // makes at least two real changes from either start, so a handler that does nothing cannot
    // pass.
    for (bool on : {true, false, true}) {
      SCOPED_TRACE(std::string(c.command) + (on ? " on" : " off"));
      std::size_t lines = log().size();
      EXPECT_EQ(run(c.command, {{c.arg, on}}), "null");
      State s = load_state();
      // Reads the value back from disk, so a handler that changed just the live switch would fail
      // here.
      EXPECT_EQ(s.*(c.key), std::optional<bool>(on));
      EXPECT_EQ(s.synced, std::vector<std::string>{"m1"});
      if (c.live) {
        // Smart pointers have no ->* operator, so the raw pointer is needed to apply the member
        // pointer.
        EXPECT_EQ((app.ui.get()->*(c.live)).load(), on);
      }
      const char* line = on ? c.on_line : c.off_line;
      if (*line) {
        EXPECT_EQ(last_log(), line);
      } else {
        // A switch without a sentence must leave the log at its earlier length; comparing the last
        // line alone would miss an unwanted addition.
        EXPECT_EQ(log().size(), lines);
      }
    }
  }
  // The confirmations went to kelvane.log as well.
  EXPECT_NE(read_text(data / "kelvane.log").find("22:13:20  Auto Sync on.\n"), std::string::npos);
}

// Arguments are checked before a handler has any effect. Types are strict: "true", null and 1 are
// all refused where a boolean is expected, with the offending value quoted in its JSON form. Key
// names are case-sensitive, so jobid does not stand in for jobId.
TEST_F(Commands, AMissingOrMistypedArgumentGivesTheSentenceAndChangesNothing) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"set_auto_sync", "{}",
       "invalid args `on` for command `set_auto_sync`: command set_auto_sync missing required "
       "key on"},
      {"set_overlay", R"({"on":"true"})",
       "invalid args `on` for command `set_overlay`: invalid value \"true\" for field `on`, "
       "expected a boolean"},
      {"set_record_audio", R"({"on":null})",
       "invalid args `on` for command `set_record_audio`: invalid value null for field `on`, "
       "expected a boolean"},
      {"set_editor_tutorial_seen", R"({"on":true})",
       "invalid args `seen` for command `set_editor_tutorial_seen`: command "
       "set_editor_tutorial_seen missing required key seen"},
      {"set_autostart", R"({"on":1})",
       "invalid args `on` for command `set_autostart`: invalid value 1 for field `on`, expected "
       "a boolean"},
      {"opt_in", "{}",
       "invalid args `agreed` for command `opt_in`: command opt_in missing required key agreed"},
      {"open_brenx", R"({"path":["/a"]})",
       "invalid args `path` for command `open_brenx`: invalid value [\"/a\"] for field `path`, "
       "expected a string"},
      {"studio_export_cancel", R"({"jobid":"j"})",
       "invalid args `jobId` for command `studio_export_cancel`: command studio_export_cancel "
       "missing required key jobId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command, Json::parse(c.args)), std::string("error: ") + c.error);
  }
  // No refused call may even create the settings file. The checks below compare the switches with
  // their starting values, and opt_in_answer must still hold no answer.
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(app.ui->auto_sync);
  EXPECT_TRUE(app.ui->overlay);
  EXPECT_FALSE(app.ui->record_audio);
  EXPECT_FALSE(app.ui->opt_in_answer.value());
  EXPECT_TRUE(shell->calls.empty());
}

TEST_F(Commands, SetAutostartSavesTheRequestAndShowsWhatTheShellReports) {
  EXPECT_EQ(run("set_autostart", {{"on", true}}), "null");
  EXPECT_EQ(load_state().autostart, std::optional<bool>(true));
  EXPECT_TRUE(app.ui->autostart);
  EXPECT_EQ(last_log(), "Starts with the session.");

  EXPECT_EQ(run("set_autostart", {{"on", false}}), "null");
  EXPECT_EQ(load_state().autostart, std::optional<bool>(false));
  EXPECT_FALSE(app.ui->autostart);
  EXPECT_EQ(last_log(), "No longer starts with the session.");

  // The shell cannot make the entry: the request is still saved and logged, the switch shows
  // the real state, and the reply is the shell's text.
  shell->autostart_error = "could not write ~/.config/autostart/brenx-kelvane.desktop";
  EXPECT_EQ(run("set_autostart", {{"on", true}}),
            "error: could not write ~/.config/autostart/brenx-kelvane.desktop");
  EXPECT_EQ(load_state().autostart, std::optional<bool>(true));
  // The call before left the entry off, so a handler that simply copied the request would show
  // true here.
  EXPECT_FALSE(app.ui->autostart);
  EXPECT_EQ(last_log(), "Starts with the session.");
}

TEST_F(Commands, OpenBrenxOpensPathsOfTheSiteOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"  matches \n", "https://brenx.gg/matches"},
      {"/u/ana?tab=clips", "https://brenx.gg/u/ana?tab=clips"},
      {"", "https://brenx.gg/"},
      {"@evil.example", "https://brenx.gg/@evil.example"},
      {"//evil.example/x", nullptr},
      {" //evil.example", nullptr},
  };
  for (const auto& [path, opened] : cases) {
    SCOPED_TRACE(path);
    shell->calls.clear();
    // The reply is null whether or not something was opened, so only the shell's calls tell the
    // two apart.
    EXPECT_EQ(run("open_brenx", {{"path", path}}), "null");
    EXPECT_EQ(shell->calls, opened ? Calls{std::string("open ") + opened} : Calls{});
  }
}

TEST_F(Commands, OptInSyncNowAndTheTutorialMark) {
  app.ui->ask_opt_in("Ana#EUW");
  // Read after the question is asked, so the later comparison measures what the answer alone did
  // to the version.
  auto seen = app.ui->opt_in_answer.version();
  EXPECT_EQ(run("opt_in", {{"agreed", false}}), "null");
  UiInner in = app.ui->read();
  EXPECT_FALSE(in.ask);
  EXPECT_FALSE(in.ask_meta);
  // A refusal is stored as false, which is distinct from nullopt, the value that means no answer
  // yet.
  EXPECT_EQ(app.ui->opt_in_answer.value(), std::optional<bool>(false));
  EXPECT_GT(app.ui->opt_in_answer.version(), seen);

  EXPECT_EQ(run("sync_now"), "null");
  // exchange reads the request and clears it in one step.
  EXPECT_TRUE(app.ui->sync_requested.exchange(false));

  EXPECT_EQ(run("editor_tutorial_seen"), "false");
  EXPECT_EQ(run("set_editor_tutorial_seen", {{"seen", true}}), "null");
  EXPECT_EQ(run("editor_tutorial_seen"), "true");
}

TEST_F(Commands, SignOutForgetsTheSessionAndAutostartAndLeaves) {
  update_state([](State& s) {
    s.autostart = true;
    s.autoSync = false;
  });
  shell->autostart = true;
  write_text(data / "session.json", "dpapi1:secret");

  EXPECT_EQ(run("sign_out"), "null");
  EXPECT_FALSE(shell->autostart);
  State s = load_state();
  EXPECT_EQ(s.autostart, std::nullopt);  // counts as never chosen again
  // Signing out clears the autostart choice but keeps unrelated settings, such as Auto Sync being
  // off.
  EXPECT_EQ(s.autoSync, std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(data / "session.json"));
  EXPECT_EQ(last_log(), "Signed out.");
  // The order is part of the check: the autostart entry has to go before the exit, since the
  // process ends there.
  EXPECT_EQ(shell->calls, (Calls{"autostart off", "exit 0"}));

  // Signing out again without a session file is no failure.
  EXPECT_EQ(run("sign_out"), "null");
  EXPECT_EQ(shell->calls, (Calls{"autostart off", "exit 0", "autostart off", "exit 0"}));
}

TEST_F(Commands, RestartAndOpenDataDirGoThroughTheShell) {
  bool replied = false;
  // Built by hand instead of through run(), which expects a reply. invoke returns true because the
  // name is known, even though the callback is never used.
  EXPECT_TRUE(d.invoke(Request{"restart_app", Json::object(), "main", [&](Reply) { replied = true; }}));
  EXPECT_FALSE(replied);  // the process starts again instead

  EXPECT_EQ(run("open_data_dir"), "null");
  EXPECT_EQ(shell->calls, (Calls{"restart", "open " + data.path().string()}));
}

// The kind is checked before presence: missing.mkv is absent as well, yet the reply is about
// videos. The extension is compared without regard to case, so cut.MP4 passes. Paths are resolved
// before the folder check, so studio/../other/c.mp4 counts as lying in other. Revealing also
// accepts a folder.
TEST_F(Commands, StudioRevealAndOpenCheckFolderKindAndPresence) {
  write_text(data / "clips/a.mp4", "v");
  write_text(data / "studio/exports/cut.MP4", "v");
  write_text(data / "other/c.mp4", "v");
  auto p = [&](const char* rel) { return (data / rel).string(); };
  struct Case {
    const char* command;
    std::string path;
    const char* reply;
  };
  const Case cases[] = {
      {"studio_open", p("clips/a.mp4"), "null"},
      {"studio_open", p("studio/exports/cut.MP4"), "null"},
      {"studio_open", p("clips/missing.mkv"), "error: Only a video can be opened from here."},
      {"studio_open", p("clips/noext"), "error: Only a video can be opened from here."},
      {"studio_open", p("clips/missing.mp4"), "error: That file is gone."},
      {"studio_open", p("other/c.mp4"), "error: That file is not in a Brenx folder."},
      {"studio_open", p("studio/../other/c.mp4"), "error: That file is not in a Brenx folder."},
      {"studio_reveal", p("studio/exports/cut.MP4"), "null"},
      {"studio_reveal", p("studio/exports"), "null"},
      {"studio_reveal", p("studio/gone.mp4"), "error: That file is gone."},
      {"studio_reveal", p("other/c.mp4"), "error: That file is not in a Brenx folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    shell->calls.clear();
    EXPECT_EQ(run(c.command, {{"path", c.path}}), c.reply);
    bool acted = std::string(c.reply) == "null";
    std::string verb = std::string(c.command) == "studio_open" ? "open " : "reveal ";
    // The shell gets the path exactly as it was passed in, and a refused case must not reach the
    // shell at all.
    EXPECT_EQ(shell->calls, acted ? Calls{verb + c.path} : Calls{});
  }
}

TEST_F(Commands, FilmLinksAreHandedOutOnceAndFocusBuildsThem) {
  EXPECT_EQ(run("film_take_link"), "null");
  // Parsing a link also stores it for film_take_link. Taking it empties the slot, so the second
  // take answers null.
  ASSERT_TRUE(parse_film_link({"brenx-kelvane://film?key=abc&life=3"}));
  EXPECT_EQ(run("film_take_link"), R"({"key":"abc","life":3})");
  EXPECT_EQ(run("film_take_link"), "null");

  // A life that is negative, null or left out becomes null in the link, while one of the wrong
  // type is an error. The key is checked too: "a.b" and "" are both refused.
  struct Case {
    Json args;
    std::string reply, link;
  } cases[] = {
      {{{"key", "m1"}, {"life", 2}}, "null", R"({"key":"m1","life":2})"},
      {{{"key", "m1"}, {"life", -1}}, "null", R"({"key":"m1","life":null})"},
      {{{"key", "m1"}, {"life", nullptr}}, "null", R"({"key":"m1","life":null})"},
      {{{"key", "m1"}}, "null", R"({"key":"m1","life":null})"},
      {{{"key", "a.b"}}, "error: That is not a match on this PC.", "null"},
      {{{"key", ""}}, "error: That is not a match on this PC.", "null"},
      {{{"key", "m1"}, {"life", "2"}},
       "error: invalid args `life` for command `focus_open_film`: ", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    shell->calls.clear();
    std::string reply = run("focus_open_film", c.args);
    // Compares just the beginning, because the expected text for the mistyped life stops before
    // the part that describes the value.
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
    // A refused call must leave no link waiting, and a successful one leaves exactly the link a
    // page would take after the film-link event.
    EXPECT_EQ(run("film_take_link"), c.link);
    if (c.reply == "null") {
      EXPECT_EQ(shell->calls, (Calls{"show main", "emit film-link null"}));
    }
  }

  EXPECT_EQ(run("film_settings"), R"({"analysis":false,"keepRaw":false})");
  // The film value follows the same aimAnalysis setting that film_settings reports as analysis; on
  // comes from the overlay switch.
  EXPECT_EQ(run("focus_settings"), R"({"on":true,"film":false})");
  update_state([](State& s) {
    s.aimAnalysis = true;
    s.aimKeepRaw = false;
  });
  focus_overlay_switch() = false;
  EXPECT_EQ(run("film_settings"), R"({"analysis":true,"keepRaw":false})");
  EXPECT_EQ(run("focus_settings"), R"({"on":false,"film":true})");
  // The switch outlives the App and this fixture does not reset it, so it is put back by hand for
  // later tests.
  focus_overlay_switch() = true;
}

TEST_F(Commands, StudioExportCancelFindsOnlyRunningJobs) {
  // Counts its cancellations, so the test can tell which of two jobs registered under one id was
  // reached.
  struct FakeJob : Cancellable {
    int cancels = 0;
    void cancel() override { ++cancels; }
  };
  auto job = std::make_shared<FakeJob>();
  auto newer = std::make_shared<FakeJob>();
  EXPECT_EQ(run("studio_export_cancel", {{"jobId", "j1"}}), "false");

  app.jobs->insert("j1", job);
  EXPECT_EQ(run("studio_export_cancel", {{"jobId", "j1"}}), "true");
  EXPECT_EQ(job->cancels, 1);
  EXPECT_TRUE(app.jobs->contains("j1"));  // the job removes itself when it ends

  // A preview restarted under the same id replaces the entry; the old job ending late must not
  // take the new one's entry with it.
  app.jobs->insert("j1", newer);
  // remove takes the job's address along with the id. j1 now maps to newer, so the old address
  // does not match and the entry stays; the removal with newer's own address further down does
  // take it out.
  app.jobs->remove("j1", job.get());
  EXPECT_EQ(run("studio_export_cancel", {{"jobId", "j1"}}), "true");
  EXPECT_EQ(newer->cancels, 1);
  app.jobs->remove("j1", newer.get());
  EXPECT_EQ(run("studio_export_cancel", {{"jobId", "j1"}}), "false");
}

}  // namespace
}  // namespace brenx
