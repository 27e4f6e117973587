// The replay step of the aim job: which recording it tries, the notes and log lines of every
// answer of the alignment, a report that cannot be saved, and a match link written while a
// replay is read.
#include "aim/services.hpp"
#include "aim/replay_step.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/job.hpp"
#include "aim/replay_made.hpp"
#include "aim/report_sample.hpp"
#include "app/busy.hpp"
#include "app/state.hpp"
#include "kit/temp_dir.hpp"
#include "memory_dir.hpp"
#include "vrf/decompress.hpp"
#include "vrf/replay_builder.hpp"
#include "vrf/replays.hpp"

namespace brenx::aim {
namespace {

using brenx::test::read_text;
using brenx::test::write_text;

std::string match(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

ReplayAlignment alignment(std::uint32_t agreeing, std::uint32_t windows, std::optional<double> error_ms) {
  return ReplayAlignment{"", 1523.4, 0, 0.612, agreeing, windows, error_ms};
}

class ReplayStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
    fs::create_directories(demos());
    update_state([](State& s) {
      s.aimAnalysis = true;
      s.boundPuuid = "Me-Puuid";
    });
  }
  void TearDown() override {
    vrf::reset_undecodable_replays();
    reset_replay_save_failures();
    set_in_match(false);
    reset_aim_job_services();
  }
  fs::path demos() const { return local.path() / "VALORANT" / "Saved" / "Demos"; }
  static std::string rec(const std::string& stem) { return "C:\\rec\\" + stem + ".mp4"; }

  // A read recording of match `id` whose report still lacks the replay: its turn file, match
  // link and report, and (with `replay_file`) the game's replay of the match.
  void recording(const std::string& stem, const std::string& id, bool replay_file = true) {
    write_text(turn_path(data, rec(stem)), serialize_turn(Turn{60, {TurnWindow{1000, {0.5f, std::nullopt}}}}));
    write_text(match_link_path(data, rec(stem)), serialize_match_note({id, 1000, false}));
    AimReport r = samples::full_report();
    r.match_id = id;
    r.game_zero_ms = 1000;
    r.game_zero_estimated.reset();
    r.replay.reset();
    ASSERT_TRUE(write_aim_report(data, rec(stem), r));
    if (replay_file) write_text(demos() / (id + ".vrf"), "replay");
  }
  std::optional<ReplayNote> note(const std::string& stem) {
    return read_replay_note(replay_note_path(data, rec(stem)));
  }
  void set_note(const std::string& stem, const ReplayNote& n) {
    write_text(replay_note_path(data, rec(stem)), serialize_replay_note(n));
  }
  AimReport report(const std::string& stem) {
    auto r = read_aim_report(aim_report_path(data, rec(stem)));
    EXPECT_TRUE(r);
    return r.value_or(AimReport{});
  }
  void step() { replay_step(data, log, aligner); }

  brenx::test::EnvGuard env{"LOCALAPPDATA"};
  brenx::test::DataDir dir;
  fs::path data = dir.path();
  brenx::test::TempDir local;
  const std::string builds = vrf::known_replay_builds();
  std::vector<std::string> logged;
  AimLog log = [this](std::string_view line) { logged.emplace_back(line); };
  // What the alignment answers; by default that the replay does not line up.
  std::function<AlignAnswer(AimReport&)> answer = [](AimReport&) { return AlignAnswer(std::nullopt); };
  std::vector<std::string> tried;  // the replays the step lined up, by file name
  std::vector<std::string> accounts;
  ReplayAligner aligner = [this](AimReport& r, const Turn& turn, const fs::path& replay, std::string_view account) {
    EXPECT_EQ(turn.windows.size(), 1u);
    tried.push_back(replay.filename().string());
    accounts.emplace_back(account);
    return answer(r);
  };
};

TEST_F(ReplayStep, NotesDecideWhetherARecordingIsTriedAgain) {
  const struct {
    const char* name;
    std::optional<ReplayNote> note;
    std::string raw;  // a note file that does not parse, when set
    bool tried;
  } cases[] = {
      {"no note", std::nullopt, "", true},
      {"unreadable, same builds", ReplayNote{match(1), builds, "unreadable", "x", 1, 5}, "", false},
      {"unreadable, the decoder learnt builds", ReplayNote{match(1), "old", "unreadable", "x", 1, 5}, "", true},
      {"refused", ReplayNote{match(1), builds, "refused", "x", 1, 5}, "", false},
      {"not aligned", ReplayNote{match(1), "old", "not_aligned", std::nullopt, 1, 5}, "", false},
      {"applied to another match", ReplayNote{match(2), builds, "applied", std::nullopt, 1, 5}, "", true},
      {"an older aim version", ReplayNote{match(1), builds, "applied", std::nullopt, 1, 4}, "", true},
      {"a damaged note", std::nullopt, "{\"match_id\":", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(aim_dir(data));
    tried.clear();
    recording("game", match(1));
    if (c.note) set_note("game", *c.note);
    if (!c.raw.empty()) write_text(replay_note_path(data, rec("game")), c.raw);
    const std::string before = read_text(replay_note_path(data, rec("game")));
    step();
    if (c.tried) {
      EXPECT_EQ(tried, std::vector<std::string>{match(1) + ".vrf"});
      ASSERT_TRUE(note("game"));
      EXPECT_EQ(note("game")->outcome, "not_aligned");
      EXPECT_EQ(note("game")->match_id, match(1));
      EXPECT_EQ(note("game")->decoder_builds, builds);
    } else {
      EXPECT_TRUE(tried.empty());
      EXPECT_EQ(read_text(replay_note_path(data, rec("game"))), before);
    }
  }
  EXPECT_EQ(accounts.front(), "Me-Puuid");
}

TEST_F(ReplayStep, EntriesWithoutReplayLinkOrReportArePassedInTheSamePass) {
  recording("a", match(1), false);  // no replay file
  recording("b", match(2));
  recording("c", match(3));
  fs::remove(aim_report_path(data, rec("c")));
  recording("d", match(4));
  fs::remove(match_link_path(data, rec("d")));
  write_text(aim_dir(data) / "e.turn.json", "{}");  // a link to a match id that names no file
  write_text(aim_dir(data) / "e.match.json", serialize_match_note({"../../x", 1, false}));
  write_text(aim_dir(data) / "e.json", "{}");
  step();
  EXPECT_EQ(tried, std::vector<std::string>{match(2) + ".vrf"});
  EXPECT_TRUE(note("b"));
  for (const char* other : {"a", "c", "d", "e"}) EXPECT_FALSE(note(other)) << other;
  step();
  EXPECT_EQ(tried.size(), 1u) << "nothing else is due";
}

TEST_F(ReplayStep, StemsWithDotsKeepTheirOwnFiles) {
  recording("Match 1", match(1));
  recording("Match 1.2", match(2));
  fs::remove(demos() / (match(1) + ".vrf"));
  step();
  EXPECT_EQ(tried, std::vector<std::string>{match(2) + ".vrf"});
  ASSERT_TRUE(note("Match 1.2"));
  EXPECT_EQ(note("Match 1.2")->match_id, match(2));
  EXPECT_FALSE(note("Match 1"));
}

TEST_F(ReplayStep, DoesNothingWhenItMustNot) {
  const struct {
    const char* name;
    std::function<void()> set;
  } cases[] = {
      {"empty account", [] { update_state([](State& s) { s.boundPuuid = ""; }); }},
      {"no account", [] { update_state([](State& s) { s.boundPuuid.reset(); }); }},
      {"analysis off", [] { update_state([](State& s) { s.aimAnalysis = false; }); }},
      {"analysis unset", [] { update_state([](State& s) { s.aimAnalysis.reset(); }); }},
      {"in a match", [] { set_in_match(true); }},
      {"no replay folder", [this] { fs::remove_all(local.path() / "VALORANT"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove_all(aim_dir(data));
    recording("game", match(1));
    c.set();
    step();
    EXPECT_TRUE(tried.empty());
    EXPECT_FALSE(note("game"));
    set_in_match(false);
  }
}

TEST_F(ReplayStep, ReportsThatNeedNoReplayAreNotedWithoutAligning) {
  recording("done", match(1));
  AimReport r = report("done");
  r.replay = alignment(5, 7, 3.0);
  ASSERT_TRUE(write_aim_report(data, rec("done"), r));
  step();
  recording("other", match(2));
  r = report("other");
  r.match_id = match(9);  // the report belongs to another match than the link says
  ASSERT_TRUE(write_aim_report(data, rec("other"), r));
  step();
  EXPECT_TRUE(tried.empty());
  for (const char* stem : {"done", "other"}) {
    ASSERT_TRUE(note(stem)) << stem;
    EXPECT_EQ(note(stem)->outcome, "applied");
    EXPECT_EQ(note(stem)->detail, std::nullopt);
  }
  EXPECT_TRUE(logged.empty());

  // An older report version, or one without a crosshair height, still needs the step.
  for (auto change : {+[](AimReport& x) { x.version = 4; }, +[](AimReport& x) { x.crosshair_height.reset(); }}) {
    fs::remove_all(aim_dir(data));
    recording("old", match(1));
    r = report("old");
    r.replay = alignment(5, 7, 3.0);
    change(r);
    ASSERT_TRUE(write_aim_report(data, rec("old"), r));
    tried.clear();
    step();
    EXPECT_EQ(tried.size(), 1u);
  }
}

TEST_F(ReplayStep, TurnOrReportThatCannotBeReadIsRefused) {
  recording("game", match(1));
  write_text(turn_path(data, rec("game")), R"({"fps":60})");
  step();
  ASSERT_TRUE(note("game"));
  EXPECT_EQ(note("game")->outcome, "refused");
  EXPECT_EQ(note("game")->detail, "the facts or the turn could not be read");
  EXPECT_TRUE(tried.empty());
  EXPECT_TRUE(logged.empty());

  recording("game2", match(2));
  write_text(aim_report_path(data, rec("game2")), "{");
  step();
  ASSERT_TRUE(note("game2"));
  EXPECT_EQ(note("game2")->outcome, "refused");

  // A turn written as a positional array reads as well.
  recording("game3", match(3));
  write_text(turn_path(data, rec("game3")), R"([60,[[1000,[0.5,null]]]])");
  step();
  EXPECT_EQ(tried, std::vector<std::string>{match(3) + ".vrf"});
}

TEST_F(ReplayStep, EachAnswerHasItsNoteAndLogLine) {
  const CrosshairHeight height{9000, 8000, 500, 500, 1.5, 2.75, "replay"};
  const struct {
    const char* name;
    std::function<AlignAnswer(AimReport&)> answer;
    std::string outcome;
    std::optional<std::string> detail;
    std::vector<std::string> log;
    bool report_changes;
  } cases[] = {
      {"unknown build",
       [](AimReport&) { return AlignAnswer(std::unexpect, AlignFailure{Error("no payload transform for it"), true}); },
       "unreadable", "no payload transform for it", {}, false},
      {"other failure",
       [](AimReport&) { return AlignAnswer(std::unexpect, AlignFailure{Error("replay has no header chunk")}); },
       "refused", "replay has no header chunk",
       {"Aim: the replay for this match could not be read: replay has no header chunk"}, false},
      {"not aligned without a crosshair height",
       [](AimReport& r) {
         r.crosshair_height.reset();
         return AlignAnswer(std::nullopt);
       },
       "not_aligned", std::nullopt,
       {"Aim: your replay could not be lined up with the match recording, so movement stays as it was."}, false},
      {"not aligned with a crosshair height",
       [&](AimReport& r) {
         r.crosshair_height = height;
         return AlignAnswer(std::nullopt);
       },
       "not_aligned", std::nullopt,
       {"Aim: your replay could not be lined up with the match recording, so movement stays as it was."}, true},
      {"aligned",
       [](AimReport& r) {
         r.replay = alignment(7, 9, 12.46);
         return AlignAnswer(r.replay);
       },
       "applied", std::nullopt,
       {"Aim: lined your replay up with the match recording (7 of 9 fight windows agree, to 12 ms); crouches and "
        "movement now come from it."},
       true},
      {"aligned without an error",
       [](AimReport& r) {
         r.replay = alignment(1, 9, std::nullopt);
         return AlignAnswer(r.replay);
       },
       "applied", std::nullopt,
       {"Aim: lined your replay up with the match recording (1 of 9 fight windows agree, to ? ms); crouches and "
        "movement now come from it."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(aim_dir(data));
    logged.clear();
    recording("game", match(1));
    const AimReport before = report("game");
    answer = c.answer;
    AimReport want = before;
    (void)c.answer(want);
    step();
    ASSERT_TRUE(note("game"));
    EXPECT_EQ(note("game")->outcome, c.outcome);
    EXPECT_EQ(note("game")->detail, c.detail);
    EXPECT_EQ(logged, c.log);
    EXPECT_EQ(report("game"), c.report_changes ? want : before);
  }
}

TEST_F(ReplayStep, ReplayFactsOfEveryFightReachTheReport) {
  recording("game", match(1));
  answer = [](AimReport& r) {
    r.replay = alignment(7, 9, 2.0);
    r.crosshair_height.reset();
    r.fights[0].preaim.reset();
    r.fights[0].crouch = std::vector<Crouch>{};
    r.won[0].movement = Movement{};
    r.won[0].movement->moving_bullets = 99;
    r.won[0].crouch_source = "replay";
    return AlignAnswer(r.replay);
  };
  AimReport want = report("game");
  (void)answer(want);
  step();
  EXPECT_EQ(report("game"), want);
}

// A report that cannot be saved (a disk nearly full: the small note would still fit) leaves no
// note, so the recording is tried again once the disk has room.
TEST_F(ReplayStep, AReportThatCannotBeSavedLeavesNoNote) {
  recording("game", match(1));
  answer = [](AimReport& r) {
    r.replay = alignment(7, 9, 2.0);
    return AlignAnswer(r.replay);
  };
  ASSERT_GT(fs::file_size(aim_report_path(data, rec("game"))), 1024u);
  {
    brenx::test::NoFileGrowth nearly_full(1024);
    step();
  }
  EXPECT_FALSE(note("game"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Aim: could not save the replay's movement: ", 0), 0u) << logged[0];
  EXPECT_FALSE(report("game").replay);
  ASSERT_TRUE(fs::exists(demos()));

  step();
  EXPECT_EQ(tried.size(), 2u) << "tried again";
  ASSERT_TRUE(note("game"));
  EXPECT_EQ(note("game")->outcome, "applied");
  EXPECT_TRUE(report("game").replay);
}

// The sync pass may tie the recording to its match while the replay is read: the link's change
// and the replay's both stay; a link to another match keeps the replay of the old one out.
TEST_F(ReplayStep, AMatchLinkWrittenMeanwhileIsKept) {
  recording("game", match(1));
  answer = [this](AimReport& r) {
    save_match_link(data, rec("game"), match(1), 4242, false);
    r.replay = alignment(7, 9, 2.0);
    return AlignAnswer(r.replay);
  };
  step();
  AimReport now = report("game");
  EXPECT_EQ(now.game_zero_ms, 4242);
  ASSERT_TRUE(now.replay);
  EXPECT_EQ(now.replay->windows, 9u);
  EXPECT_EQ(note("game")->outcome, "applied");

  recording("moved", match(2));
  answer = [this](AimReport& r) {
    save_match_link(data, rec("moved"), match(3), 1, false);
    r.replay = alignment(7, 9, 2.0);
    return AlignAnswer(r.replay);
  };
  logged.clear();
  step();
  EXPECT_EQ(report("moved").match_id, match(3));
  EXPECT_FALSE(report("moved").replay);
  EXPECT_FALSE(note("moved"));
  EXPECT_EQ(logged, std::vector<std::string>{"Aim: could not save the replay's movement: the recording was tied to "
                                             "another match while its replay was read"});
}

// The replay step on the aim thread against the sync pass's link writer on another: whichever
// comes first, the report ends with both changes.
TEST_F(ReplayStep, RaceWithTheMatchLinkWriterLosesNeither) {
  brenx::test::TempDir memory = samples::memory_dir_or_temp();
  data = memory.path();
  for (int round = 0; round < 300; ++round) {
    fs::remove_all(aim_dir(data));
    recording("game", match(1));
    const auto windows = static_cast<std::uint32_t>(round + 1);
    answer = [&](AimReport& r) {
      r.replay = alignment(1, windows, std::nullopt);
      return AlignAnswer(r.replay);
    };
    std::atomic<bool> go{false};
    std::thread link([&] {
      while (!go.load()) {
      }
      save_match_link(data, rec("game"), match(1), 5000 + round, false);
    });
    go.store(true);
    step();
    link.join();
    const AimReport r = report("game");
    ASSERT_EQ(r.game_zero_ms, 5000 + round) << "round " << round;
    ASSERT_TRUE(r.replay) << "round " << round;
    ASSERT_EQ(r.replay->windows, windows) << "round " << round;
  }
}

// Installed as the aim job's step, it reads with the program's replay reader: without the
// decompressor it leaves the recording untried; with it, a replay file that is not one is refused
// with the reader's words.
TEST_F(ReplayStep, TheInstalledStepReadsWithTheReplayReader) {
  brenx::test::EnvGuard library{vrf::kOodleLibraryVariable};
  install_aim_services();
  recording("game", match(1));
  ::setenv(vrf::kOodleLibraryVariable, (local.path() / "missing.so").c_str(), 1);
  vrf::reset_replay_decompressor();
  aim_job_services().replay_step(data, log);
  EXPECT_FALSE(note("game"));
  EXPECT_TRUE(logged.empty());

  // A copy in a folder of ours: the loader refuses a library that others can change.
  const fs::path lib = local.path() / "liboo2corelinux64.so.9";
  fs::copy_file(BRENX_FAKE_OODLE, lib);
  fs::permissions(lib, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  ::setenv(vrf::kOodleLibraryVariable, lib.c_str(), 1);
  vrf::reset_replay_decompressor();
  aim_job_services().replay_step(data, log);
  vrf::reset_replay_decompressor();
  ASSERT_TRUE(note("game"));
  EXPECT_EQ(note("game")->outcome, "refused");
  ASSERT_TRUE(note("game")->detail);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Aim: the replay for this match could not be read: " + *note("game")->detail);
}

// A library that loads but refuses every chunk (a wrong or broken copy of the vendor's) says
// nothing about the replay: no note is written, so the recording is tried again; after a few
// tries it is passed over for the rest of the run. A working library in the next run reads it.
TEST_F(ReplayStep, AReplayThatDoesNotDecompressGetsNoNote) {
  brenx::test::EnvGuard library{vrf::kOodleLibraryVariable};
  install_aim_services();
  update_state([](State& s) { s.boundPuuid = std::string(vrf::test::kAccount); });
  recording("game", match(1));
  write_text(demos() / (match(1) + ".vrf"), vrf::test::match_replay({.players = 2, .seconds = 1, .vendor = true}));
  ::setenv(vrf::kOodleLibraryVariable, BRENX_REFUSING_OODLE, 1);
  vrf::reset_replay_decompressor();
  for (int pass = 0; pass <= vrf::kUndecodableTriesPerRun; ++pass) aim_job_services().replay_step(data, log);
  EXPECT_FALSE(note("game"));
  ASSERT_EQ(logged.size(), std::size_t(vrf::kUndecodableTriesPerRun)) << "the last pass leaves it";
  for (const auto& line : logged)
    EXPECT_TRUE(line.starts_with(
        "Aim: the replay for this match could not be read: none of the replay's data could be decompressed: "))
        << line;

  ::setenv(vrf::kOodleLibraryVariable, BRENX_FAKE_OODLE, 1);
  vrf::reset_replay_decompressor();
  vrf::reset_undecodable_replays();
  logged.clear();
  aim_job_services().replay_step(data, log);
  vrf::reset_replay_decompressor();
  ASSERT_TRUE(note("game"));
  EXPECT_NE(note("game")->outcome, "refused") << note("game")->detail.value_or("");
}

// The whole step over the alignment with a stand-in replay reader: the made match lines up.
TEST_F(ReplayStep, LinesAMadeReplayUp) {
  test::Wander made("me-puuid");
  const std::string id(test::kReplayMatch);
  recording("game", id);
  write_text(turn_path(data, rec("game")), serialize_turn(made.turn));
  AimReport r = report("game");
  r.fights.resize(1);
  r.fights[0].start_ms = 73'412 + 60'000;
  r.fights[0].death_ms = r.fights[0].start_ms + 4000;
  r.won.clear();
  ASSERT_TRUE(write_aim_report(data, rec("game"), r));
  replay_step(data, log, [&](AimReport& report, const Turn& turn, const fs::path& path, std::string_view account) {
    return align_replay(report, turn, path, account, made.replay);
  });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Aim: lined your replay up with the match recording (", 0), 0u)
      << logged[0];
  const AimReport now = report("game");
  ASSERT_TRUE(now.replay);
  EXPECT_EQ(now.replay->match_id, id);
  EXPECT_NEAR(now.replay->offset_ms, 73'412.3, 1.0);
  EXPECT_EQ(now.fights[0].movement->source, "replay");
  EXPECT_EQ(note("game")->outcome, "applied");
}

}  // namespace
}  // namespace brenx::aim
