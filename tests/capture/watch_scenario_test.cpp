// A match through the watcher loop itself: the fake Riot Client scripted from the menus through
// pre-game and in-game (the score changing) back to the menus, the real recorder on a scripted
// capture platform, and the fake service receiving the reports.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "aim/job.hpp"
#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/store/queue.hpp"
#include "app/services.hpp"
#include "capture/match_recorder.hpp"
#include "capture/recorder.hpp"
#include "capture/scripted_platform.hpp"
#include "film/enter.hpp"
#include "film/store.hpp"
#include "sync/watch_fixture.hpp"

namespace brenx {

// How GoogleTest prints a turn's outcome: by its name.
void PrintTo(TurnOutcome o, std::ostream* os) {
  switch (o) {
    case TurnOutcome::NoClient: *os << "NoClient"; return;
    case TurnOutcome::Succeeded: *os << "Succeeded"; return;
    case TurnOutcome::Unreachable: *os << "Unreachable"; return;
    case TurnOutcome::Bridged: *os << "Bridged"; return;
    case TurnOutcome::Failed: *os << "Failed"; return;
  }
}

namespace test {
namespace {

using namespace std::chrono_literals;

// What goes wrong with the Riot Client in one turn of a match.
enum class Hitch {
  Presence500,          // the step's own presence read answers 500
  PresenceUndecodable,  // it lists a presence whose private part does not decode
  ChatLate,             // "/chat/v1/session" answers after the loopback call's limit
  TokensLate,           // "/entitlements/v1/token" answers after that limit
  PortRefuses,          // the client quit and left its lockfile behind
  LockfileGone,         // the client quit tidily
};

void PrintTo(Hitch h, std::ostream* os) {
  switch (h) {
    case Hitch::Presence500: *os << "presence_500"; return;
    case Hitch::PresenceUndecodable: *os << "presence_undecodable"; return;
    case Hitch::ChatLate: *os << "chat_late"; return;
    case Hitch::TokensLate: *os << "tokens_late"; return;
    case Hitch::PortRefuses: *os << "port_refuses"; return;
    case Hitch::LockfileGone: *os << "lockfile_gone"; return;
  }
}

class WatchScenarioTest : public WatchTest {
 protected:
  WatchScenarioTest() {
    brenx.on("POST", "/api/kelvane/presence", [](const Received&) {
      return Reply::json({{"ok", true}});
    });
    brenx.on("POST", "/api/kelvane/recording-report", [](const Received&) {
      return Reply::json({{"ok", true}});
    });
    scripted.platform->window = WindowRef{5, 0};
    ui->auto_sync = false;  // no sync round beside the turns
    update_state([](State& s) { s.autoClip = true; });
  }
  ~WatchScenarioTest() override {
    my_ctx->round->wait_idle();
    (void)stop_recording(*cap);
  }
  void wait_frames(std::uint64_t n) {
    auto rec = capture_state(*cap).active_recording.get();
    ASSERT_TRUE(rec);
    for (int i = 0; i < 400 && rec->shared->frame_count.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The lines of the log that begin so.
  long logged_starting(std::string_view prefix) const {
    auto l = log();
    return std::count_if(l.begin(), l.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
  }
  // A match under way and recorded: the player went from the menus to pre-game and in-game.
  void match_under_way() {
    opted_in();
    loop.start();
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    riot.set_presence(PresenceState::pregame("/Game/Maps/Ascent/Ascent"));
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    ASSERT_TRUE(real->recording_running());
    wait_frames(60);
    riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 0, 0));
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  }
  // One turn with the hitch; its outcome.
  TurnOutcome turn_with(Hitch hitch) {
    switch (hitch) {
      case Hitch::Presence500:
        riot.spoil_step_presence(PresenceFault::Status500);
        return loop.turn();
      case Hitch::PresenceUndecodable:
        riot.spoil_step_presence(PresenceFault::Undecodable);
        return loop.turn();
      case Hitch::ChatLate:
      case Hitch::TokensLate: {
        // The call's limit is made shorter for this turn alone, so that the test need not wait
        // 10 s for it (still ample for the answers that come at once), and the late answer comes
        // well after it.
        const std::int64_t limit = config().riot_local_timeout_ms;
        config().riot_local_timeout_ms = 1000;
        riot.answer_late(hitch == Hitch::ChatLate ? "/chat/v1/session" : "/entitlements/v1/token",
                         5s);
        TurnOutcome outcome = loop.turn();
        config().riot_local_timeout_ms = limit;
        EXPECT_EQ(riot.late_left(), 0);
        return outcome;
      }
      case Hitch::PortRefuses:
        riot.stop();
        return loop.turn();
      case Hitch::LockfileGone:
        riot.remove_lockfile();
        return loop.turn();
    }
    return loop.turn();
  }
  // The match ended once, in the menus: one recording, one report, and the presences reported
  // as played, with no "offline" between them.
  void expect_one_whole_match() {
    EXPECT_FALSE(real->recording_running());
    EXPECT_EQ(logged_starting("Match started"), 1);
    EXPECT_EQ(logged_starting("This match is already under way"), 0);
    EXPECT_EQ(logged_starting("Match over"), 1);
    EXPECT_EQ(logged("Game closed."), 0);
    EXPECT_EQ(load_state().pendingClips.size(), 1u);
    EXPECT_EQ(brenx.requests("POST", "/api/kelvane/recording-report").size(), 1u);
    EXPECT_EQ(presence_states(),
              (std::vector<std::string>{"menus", "pregame", "ingame", "menus"}));
  }
  std::vector<std::string> presence_states() const {
    std::vector<std::string> states;
    for (const auto& p : brenx.requests("POST", "/api/kelvane/presence"))
      states.push_back(p.json()["state"]);
    return states;
  }

  static constexpr std::string_view kFormatLine =
      "Your client's status is in a format Brenx does not recognise, so live state and "
      "auto-clipping are off. This needs a fix in the app.";
  ScriptedCapture scripted;
  std::shared_ptr<Capture> cap = capture_without_ffmpeg();
  std::shared_ptr<CaptureMatchRecorder> real = std::make_shared<CaptureMatchRecorder>(ui, cap);
  std::shared_ptr<WatcherContext> my_ctx = std::make_shared<WatcherContext>(ui, cap, real);
  Watcher loop{my_ctx};
};

TEST_F(WatchScenarioTest, AMatchIsRecordedFromPregameToTheMenusAndReported) {
  opted_in();
  loop.start();
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  ASSERT_TRUE(loop.session().confirmed);
  EXPECT_FALSE(real->recording_running());

  riot.set_presence(PresenceState::pregame("/Game/Maps/Ascent/Ascent"));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  ASSERT_TRUE(real->recording_running());
  EXPECT_EQ(logged("Match started — recording (no audio; switch it on in Clips)."), 1);
  EXPECT_EQ(logged("In a match on Ascent."), 1);

  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 0, 0));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 0));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 1));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  wait_frames(60);
  EXPECT_TRUE(real->recording_running());  // the health check found it well

  riot.set_presence(PresenceState::menus());
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_FALSE(real->recording_running());
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  // The score at the first poll is dropped; the two changes remain.
  ASSERT_EQ(s.pendingClips[0].marks.size(), 2u);
  EXPECT_EQ(s.pendingClips[0].marks[0].rounds, 1);
  EXPECT_EQ(s.pendingClips[0].marks[1].rounds, 2);

  auto reports = brenx.requests("POST", "/api/kelvane/recording-report");
  ASSERT_EQ(reports.size(), 1u);
  Json r = reports[0].json();
  EXPECT_EQ(r["started"], true);
  EXPECT_EQ(r["reason"], nullptr);
  EXPECT_EQ(r["encoder"], "mf-hevc");
  EXPECT_EQ(r["queue"], "competitive");
  std::vector<std::string> states;
  for (const auto& p : brenx.requests("POST", "/api/kelvane/presence"))
    states.push_back(p.json()["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"menus", "pregame", "ingame", "menus"}));
}


TEST_F(WatchScenarioTest, NothingIsSentOrRecordedBeforeThePlayerAgrees) {
  // A new player in a match: the opt-in question waits on screen while turns go on.
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 0));
  loop.start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    EXPECT_EQ(ui->read().ask, "optin");
    EXPECT_FALSE(real->recording_running());
  }
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/presence").empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/recording-report").empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/identity").empty());
  EXPECT_FALSE(ui->read().game.game);
  EXPECT_TRUE(load_state().pendingClips.empty());

  // Yes: from this turn on the match is recorded and the presence reported.
  ui->clear_ask();
  ui->opt_in_answer.publish(true);
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(real->recording_running());
  ASSERT_EQ(brenx.requests("POST", "/api/kelvane/presence").size(), 1u);
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/presence")[0].json()["state"], "ingame");
  EXPECT_EQ(logged("This match is already under way — recording (no audio; switch it on in "
                   "Clips) from now. Moments before this can't be clipped."),
            1);
}

// Each way the step's own presence read can give no usable presence, once and then for as many
// turns in a row as are bridged, in the middle of a recorded match: one recording, ended once.
class PresenceHiccup : public WatchScenarioTest,
                       public testing::WithParamInterface<PresenceFault> {};

TEST_P(PresenceHiccup, DoesNotEndTheMatchsRecording) {
  match_under_way();
  riot.spoil_step_presence(GetParam());
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(real->recording_running());
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 0));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  riot.spoil_step_presence(GetParam(), kKeptPresenceTurns);
  for (std::uint32_t i = 0; i < kKeptPresenceTurns; ++i) {
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    EXPECT_TRUE(real->recording_running()) << "after " << i + 1 << " unusable reads in a row";
  }
  EXPECT_EQ(riot.spoils_left(), 0);
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 1));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  riot.set_presence(PresenceState::menus());
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);

  expect_one_whole_match();
  // Live state and auto-clipping were never off.
  EXPECT_EQ(logged(kFormatLine), 0);
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  // The two score changes, and no mark from a turn that read nothing.
  ASSERT_EQ(s.pendingClips[0].marks.size(), 2u);
  EXPECT_EQ(s.pendingClips[0].marks[0].rounds, 1);
  EXPECT_EQ(s.pendingClips[0].marks[1].rounds, 2);
}

INSTANTIATE_TEST_SUITE_P(EachUnusableRead, PresenceHiccup,
                         testing::Values(PresenceFault::Status500, PresenceFault::TooDeep,
                                         PresenceFault::Undecodable, PresenceFault::NotListed,
                                         PresenceFault::Unrecognised),
                         [](const auto& info) { return std::string(fault_name(info.param)); });

// One unusable read more than are bridged: the player counts as out of the match, as before, and
// only then are live state and auto-clipping off.
TEST_F(WatchScenarioTest, UnusableReadsLongerThanTheBoundEndTheMatch) {
  match_under_way();
  riot.spoil_step_presence(PresenceFault::Unrecognised, kKeptPresenceTurns + 1);
  for (std::uint32_t i = 0; i < kKeptPresenceTurns; ++i) {
    ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    EXPECT_TRUE(real->recording_running());
  }
  EXPECT_EQ(logged(kFormatLine), 0);
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_FALSE(real->recording_running());
  EXPECT_EQ(logged_starting("Match over"), 1);
  EXPECT_EQ(logged("Game closed."), 1);
  EXPECT_EQ(logged(kFormatLine), 1);

  // Read again in the match: a recording of its own from now, as after any end of a match.
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(real->recording_running());
  EXPECT_EQ(logged_starting("This match is already under way"), 1);
}

// A client that went away right after an unusable read ends the match on the next turn, as
// before.
TEST_F(WatchScenarioTest, AClientThatWentAwayStillEndsTheMatch) {
  match_under_way();
  riot.spoil_step_presence(PresenceFault::Status500);
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(real->recording_running());
  riot.stop();
  EXPECT_EQ(loop.turn(), TurnOutcome::NoClient);
  EXPECT_FALSE(real->recording_running());
  EXPECT_EQ(logged_starting("Match over"), 1);
  EXPECT_EQ(presence_states().back(), "offline");
}

// Hitches in a row in the middle of a recorded match, each turn's outcome given. A loopback call
// answered too late is a failed read, bridged like an unusable presence read and counted with
// it; only a client that is gone (its port refusing, its lockfile removed) or more such turns in
// a row than are bridged end the match.
struct HitchesInARow {
  std::string name;
  std::vector<std::pair<Hitch, TurnOutcome>> turns;
  bool ends = false;  // the last of them ends the match
};
void PrintTo(const HitchesInARow& c, std::ostream* os) { *os << c.name; }
class HitchesInAMatch : public WatchScenarioTest,
                        public testing::WithParamInterface<HitchesInARow> {};

TEST_P(HitchesInAMatch, EndItOnlyWhenTheClientIsGone) {
  match_under_way();
  const auto& turns = GetParam().turns;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto [hitch, outcome] = turns[i];
    EXPECT_EQ(turn_with(hitch), outcome) << "turn " << i + 1 << ": " << testing::PrintToString(hitch);
    const bool ended = GetParam().ends && i + 1 == turns.size();
    EXPECT_EQ(real->recording_running(), !ended) << "after turn " << i + 1;
  }
  EXPECT_EQ(logged_starting("This match is already under way"), 0);
  if (GetParam().ends) {
    EXPECT_EQ(logged_starting("Match over"), 1);
    EXPECT_EQ(logged("Game closed."), 1);
    EXPECT_EQ(load_state().pendingClips.size(), 1u);
    return;
  }
  riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 1, 0));
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  EXPECT_TRUE(real->recording_running());
  riot.set_presence(PresenceState::menus());
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
  expect_one_whole_match();
  // The identity stood: no post again after a turn that only answered late.
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/identity").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, HitchesInAMatch,
    testing::Values(
        HitchesInARow{"chat_session_late", {{Hitch::ChatLate, TurnOutcome::Bridged}}},
        HitchesInARow{"entitlements_late", {{Hitch::TokensLate, TurnOutcome::Bridged}}},
        HitchesInARow{"late_and_unusable_up_to_the_bound",
                      {{Hitch::ChatLate, TurnOutcome::Bridged},
                       {Hitch::Presence500, TurnOutcome::Succeeded},
                       {Hitch::TokensLate, TurnOutcome::Bridged}}},
        HitchesInARow{"late_beyond_the_bound",
                      {{Hitch::TokensLate, TurnOutcome::Bridged},
                       {Hitch::PresenceUndecodable, TurnOutcome::Succeeded},
                       {Hitch::ChatLate, TurnOutcome::Bridged},
                       {Hitch::ChatLate, TurnOutcome::Unreachable}},
                      true},
        HitchesInARow{"port_refusing_after_a_late_answer",
                      {{Hitch::ChatLate, TurnOutcome::Bridged},
                       {Hitch::PortRefuses, TurnOutcome::NoClient}},
                      true},
        HitchesInARow{"lockfile_gone_after_a_late_answer",
                      {{Hitch::TokensLate, TurnOutcome::Bridged},
                       {Hitch::LockfileGone, TurnOutcome::NoClient}},
                      true}),
    [](const auto& info) { return info.param.name; });

// A match of 190 s with a hitch at 72 s and another at 104 s: a 500 and then a presence that
// does not decode from the step's presence read, or the chat session and then the entitlements
// token answered after the loopback call's limit. Split, each piece was under the aim job's two
// minutes and the match got no review; whole, it is queued, read and entered in Film. The
// recording's HUD is read by a stand-in (the scripted capture draws no game); the queue, the aim
// job's pass, its report and Film's entry step are the program's own.
struct TwoHitches {
  std::string name;
  std::pair<Hitch, TurnOutcome> first, second;
};
void PrintTo(const TwoHitches& c, std::ostream* os) { *os << c.name; }
class AMatchWithTwoHitches : public WatchScenarioTest,
                             public testing::WithParamInterface<TwoHitches> {};

TEST_P(AMatchWithTwoHitches, GetsItsAimReportAndFilmEntry) {
  update_state([](State& s) { s.aimAnalysis = true; });
  aim::install_aim_store_services();
  film::install_film_store();
  aim::aim_hooks().free_disk_bytes = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(100ull << 30);
  };
  struct Reset {
    ~Reset() {
      aim::reset_aim_job_services();
      aim::reset_aim_hooks();
      reset_core_services();
    }
  } reset;

  match_under_way();
  const std::int64_t start = clock.now_ms();
  int rounds = 0;
  auto play_until = [&](std::int64_t ms) {
    while (clock.now_ms() - start < ms) {
      clock.advance(6000);
      riot.set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", ++rounds, 0));
      ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);
    }
  };
  play_until(72'000);
  EXPECT_EQ(turn_with(GetParam().first.first), GetParam().first.second);
  play_until(104'000);
  EXPECT_EQ(turn_with(GetParam().second.first), GetParam().second.second);
  play_until(190'000);
  EXPECT_EQ(riot.spoils_left(), 0);
  riot.set_presence(PresenceState::menus());
  ASSERT_EQ(loop.turn(), TurnOutcome::Succeeded);

  EXPECT_EQ(logged_starting("Match over"), 1);
  EXPECT_EQ(logged("Game closed."), 0);
  State s = load_state();
  ASSERT_EQ(s.pendingClips.size(), 1u);
  const Pending& rec = s.pendingClips[0];
  EXPECT_GE(rec.stopped_at_ms - rec.started_at_ms, 190'000);
  auto queued = aim::list_aim_jobs(data_dir());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].file, rec.file);

  aim::aim_job_services().read_recording_hud =
      [](const std::string&, const aim::RecordingFacts& r, std::optional<aim::Progress>&,
         aim::AimProgressContext&) -> Result<aim::HudReading> {
    return aim::HudReading{aim::new_aim_report(r, 60, aim::geometry_for(1920, 1080), std::nullopt),
                           std::nullopt};
  };
  aim::aim_job_services().enter_film = [](const std::filesystem::path& data, const aim::Job& j) {
    film::enter_film(data, j.file);
  };
  std::vector<std::string> aim_log;
  aim::AimJobIo io{[&](std::string_view line) { aim_log.emplace_back(line); },
                   [] { return std::optional<std::filesystem::path>("/usr/bin/ffmpeg"); }};
  aim::aim_pass(io);
  auto report = aim::read_aim_report(aim::aim_report_path(data_dir(), rec.file));
  ASSERT_TRUE(report) << testing::PrintToString(aim_log);
  EXPECT_TRUE(report->readable);
  EXPECT_EQ(report->recording.started_at_ms, rec.started_at_ms);
  auto entry = film::read_film_entry(data_dir(), std::filesystem::path(rec.file).stem().string());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->recording, rec.file);
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, AMatchWithTwoHitches,
    testing::Values(TwoHitches{"unusable_reads",
                               {Hitch::Presence500, TurnOutcome::Succeeded},
                               {Hitch::PresenceUndecodable, TurnOutcome::Succeeded}},
                    TwoHitches{"late_answers",
                               {Hitch::ChatLate, TurnOutcome::Bridged},
                               {Hitch::TokensLate, TurnOutcome::Bridged}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace brenx
