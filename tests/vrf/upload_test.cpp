// The track and utility upload against the fake service: request bodies, the service's answers,
// the IPC command with `replaysSent`, and the full sync round sending a replay through the real
// reader and the test library that stands in for the vendor's decompressor.
#include "vrf/upload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <new>

#include "app/state.hpp"
#include "common/config.hpp"
#include "platform/protect.hpp"
#include "sync/full_round.hpp"
#include "sync/sync_fixture.hpp"
#include "kit/ipc_call.hpp"
#include "vrf/replay_builder.hpp"
#include "vrf/replays.hpp"

namespace brenx::vrf {
namespace {

using brenx::test::Received;
using brenx::test::Reply;
using test::BitWriter;

// Exercises the replay upload at three levels, each built on the one before. The lowest calls
// upload_replay_tracks directly with reader tools chosen by the test; the next calls the command
// upload_replay_track, which takes its replays and decompressor from the environment and notes a
// sent match in the stored state; the highest runs send_replays or a full sync round. Replies are
// set on the fake service first, then the upload runs, then requests, log lines and stored state
// are checked. The decompressor choice is held between calls, so a test that changes its variable
// must reset it before reading again.
constexpr std::string_view kMatch = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// One player moving for three frames, and a smoke projectile that the player's character owns.
std::string scene_with_smoke() {
  // The upload must follow a chain of ids through this scene: player state 100 carries the account
  // and points at character 200, and smoke 300 names 200 as its owner. That chain is what puts the
  // account on both the track and the smoke event.
  std::vector<test::SceneFrame> frames;
  BitWriter ps = test::spawn(100, test::kPlayerStateArchetype);
  ps.append(test::player_state_block(test::kAccount, 200));
  BitWriter smoke = test::spawn(300, 7, {1, -2.6, 3});
  BitWriter owner;
  owner.packed_int(200);
  smoke.append(test::actor_block(true, test::property_list({{0, owner}})));
  frames.push_back({0, {test::opening(10, ps), test::opening(30, test::spawn(200, test::kCharacterArchetype))}});
  // Frame 0 only opens the actors, so movement starts at one second. The smoke opens in frame 1,
  // which gives its event the time 1000.
  for (int f = 1; f <= 3; ++f) {
    test::MoveSpec m;
    m.location = {100.0 * f, 0, 0};
    test::SceneFrame frame{static_cast<float>(f), {test::on_channel(30, test::movement_block(200, {m}))}};
    if (f == 1) frame.bunches.push_back(test::opening(50, smoke));
    frames.push_back(frame);
  }
  return test::scene_replay(frames);
}

class Upload : public brenx::test::ServiceTest {
 protected:
  // tools_ is passed afresh on each call to upload(), so a test can swap the decompressor or
  // remove it before calling.
  Upload() {
    sign_in_as("a1");
    tools_.decompressor = std::make_shared<test::CopyCodec>();
  }
  // The scene builders are given no match id, so the file name is where the id comes from: a
  // replay written as kMatch.vrf is sent with that riotMatchId.
  std::filesystem::path write_replay(const std::string& bytes, std::string_view id = kMatch) {
    auto p = dir_.path() / (std::string(id) + ".vrf");
    brenx::test::write_text(p, bytes);
    return p;
  }
  // Log lines gather in lines_ across all uploads of one test, so a count or an exact comparison
  // must be made before a later upload adds to them.
  std::expected<UploadSummary, UploadFailure> upload(const std::filesystem::path& p) {
    return upload_replay_tracks(p, test::kAccount, [this](const std::string& l) { lines_.push_back(l); },
                                tools_);
  }
  brenx::test::TempDir dir_;
  ReaderTools tools_;
  std::vector<std::string> lines_;
};

TEST_F(Upload, BodiesInKeyOrderWithBase64Points) {
  brenx.reply("POST", "/api/kelvane/tracks", Reply::json({{"ok", true}}));
  brenx.reply("POST", "/api/kelvane/utility", Reply::json({{"ok", true}}));
  auto sent = upload(write_replay(scene_with_smoke()));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->match_id, kMatch);
  EXPECT_EQ(sent->players, 1u);
  EXPECT_EQ(sent->positions, 3u);
  EXPECT_EQ(sent->utility, 1u);
  // Comparing the whole vector also proves that an upload with nothing refused logs no other line.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        fmt::format("Sending 1 players, 3 positions, from match {}\u2026", kMatch)}));

  auto tracks = brenx.requests("POST", "/api/kelvane/tracks");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].header("authorization"), "Bearer a1");
  // One track of three samples a second apart: x 100, 200, 300 cm as 10, 20, 30 dm.
  std::string points;
  // The explicit length keeps the zero bytes, which would otherwise end the literal. Read as
  // little-endian 32-bit numbers the eight bytes are 1000 and 3: the first sample's time in
  // milliseconds and the number of samples.
  points += std::string("\xE8\x03\x00\x00\x03\x00\x00\x00", 8);
  for (int k = 0; k < 3; ++k) {
    // The gap since the sample before: 0x64 is 100 for one second, so it counts hundredths of a
    // second. The first gap is 0 because the header already holds the start time.
    points += std::string(k == 0 ? "\x00\x00" : "\x64\x00", 2);
    // The values 10, 20 and 30 fit in the low byte. The five zeros after it complete the position,
    // since y and z are 0 in every move.
    points += static_cast<char>(10 * (k + 1));
    points += std::string(5, '\0');
    points += '\0';
  }
  // The body is compared as text, not as parsed JSON, so a change in key order, spacing or number
  // format fails here. Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(tracks[0].body,
            fmt::format(R"({{"appVersion":"0.19.9","buildBranch":"++Ares-Core+release-13.08",)"
                        R"("hz":10,"points":"{}","puuid":"{}","riotMatchId":"{}"}})",
                        base64_encode(points), test::kAccount, kMatch));
  auto utility = brenx.requests("POST", "/api/kelvane/utility");
  ASSERT_EQ(utility.size(), 1u);
  // The spawn point {1, -2.6, 3} arrives as 1.0,-3.0,3.0, so coordinates are rounded to the
  // nearest whole number and still written with a decimal. The last element is the account reached
  // through the smoke's owner.
  EXPECT_EQ(utility[0].body,
            fmt::format(R"({{"appVersion":"0.19.9","buildBranch":"++Ares-Core+release-13.08",)"
                        R"("events":[[1000,"Projectile_Wraith_4_Smoke_C",1.0,-3.0,3.0,null,"{}"]],)"
                        R"("riotMatchId":"{}"}})",
                        test::kAccount, kMatch));
}

TEST_F(Upload, ServiceAnswers) {
  const auto replay = write_replay(test::match_replay({.players = 3, .seconds = 1}));
  // One of three accepted: the upload succeeds. The utility is not asked for without events.
  brenx.reply("POST", "/api/kelvane/tracks", Reply::json({{"error", "busy"}}, 500));
  // Queued replies are used up in order, one per track, so the accepted track sits between two
  // refused ones. This shows that a refusal neither stops the tracks after it nor undoes an
  // earlier success.
  brenx.reply("POST", "/api/kelvane/tracks", Reply::json({{"ok", true}}));
  brenx.reply("POST", "/api/kelvane/tracks", Reply::json({{"error", "busy"}}, 500));
  auto one = upload(replay);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->players, 1u);
  // Positions count what was read from the replay, not what was accepted: 3 players with 10
  // samples each make 30, though only one track got through.
  EXPECT_EQ(one->positions, 30u);
  EXPECT_EQ(one->utility, 0u);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "One player's track was not accepted: busy"), 2);
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/utility").empty());

  // All refused for good: kind 0 with the last message.
  for (auto why : {"bad 1", "bad 2", "bad 3"})
    brenx.reply("POST", "/api/kelvane/tracks", Reply::json({{"error", why}}, 422));
  // A 422 is taken as final, so the failure is Unreadable and not Retry. The queue from the first
  // upload is empty by now, so these three replies meet the three tracks in turn and "bad 3" is
  // the last.
  auto refused = upload(replay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UploadFailure::Unreadable);
  EXPECT_EQ(refused.error().message, "no track in that replay was accepted (bad 3)");

  // All 401 (the renewal refused too): worth trying again.
  brenx.on("POST", "/api/kelvane/tracks", [](const Received&) {
    // A handler set with on() keeps answering, unlike a queued reply, so it covers all three
    // tracks and whatever is sent again after a renewal attempt.
    return Reply::json({{"error", "expired"}}, 401);
  });
  brenx.on("POST", "/api/kelvane/auth/refresh", [](const Received&) {
    return Reply::json({{"error", "expired"}}, 401);
  });
  auto unsigned_in = upload(replay);
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().kind, UploadFailure::Retry);
}

// Utility is secondary to the tracks: once a track is accepted, a refused utility body costs only
// a log line and a count of 0, and the result is still a success.
TEST_F(Upload, RefusedUtilityStillSends) {
  brenx.reply("POST", "/api/kelvane/tracks", Reply::json({{"ok", true}}));
  brenx.reply("POST", "/api/kelvane/utility", Reply::json({{"error", "no"}}, 400));
  auto sent = upload(write_replay(scene_with_smoke()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->utility, 0u);
  EXPECT_EQ(lines_.back(), "The replay's utility was not accepted: no");
}

TEST_F(Upload, ReadFailuresByKind) {
  test::ReplayPlan plan;
  plan.branch = "++Ares-Core+release-13.10";
  // A header chunk alone is enough, because the build is judged from the branch before any replay
  // data is needed.
  auto unknown = upload(write_replay(test::ReplayBuilder(plan).header_chunk().build()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, UploadFailure::UnknownBuild);
  EXPECT_EQ(unknown.error().message,
            "this replay is from VALORANT 13.10, which this version of Brenx Kelvane cannot read "
            "yet. A kelvane update follows each VALORANT patch, and the replay is sent once it "
            "arrives");

  // Default tools have no decompressor, only the text that explains why. That can change without
  // the replay changing, hence Retry.
  ReaderTools none;
  none.no_decompressor = "The replay decompressor is not set up.";
  tools_ = none;
  auto no_decoder = upload(write_replay(scene_with_smoke()));
  ASSERT_FALSE(no_decoder);
  EXPECT_EQ(no_decoder.error().kind, UploadFailure::Retry);
  // Covers both uploads above: neither failure may reach the service.
  EXPECT_TRUE(brenx.requests().empty());
}

// A decompressor that runs out of memory, as one might on a huge chunk.
class Exhausted final : public Decompressor {
 public:
  Result<std::size_t> decompress(std::span<const std::uint8_t>, std::span<std::uint8_t>) const override {
    throw std::bad_alloc();
  }
};

// The exception must be turned into an UploadFailure inside the upload and not escape to the
// caller. It says nothing lasting about the replay, so the kind is Retry, and the exception's own
// text is kept in the message.
TEST_F(Upload, AThrownErrorIsADecodeThatDidNotFinish) {
  tools_.decompressor = std::make_shared<Exhausted>();
  auto r = upload(write_replay(scene_with_smoke()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UploadFailure::Retry);
  EXPECT_EQ(r.error().message, "the decode did not finish: std::bad_alloc");
}

// The program's own tools: replays in LOCALAPPDATA, the vendor's decompressor named by its
// variable (the test library here).
class ProgramReplays {
 protected:
  ProgramReplays() {
    setenv("LOCALAPPDATA", local_.path().c_str(), 1);
    setenv(kOodleLibraryVariable, BRENX_FAKE_OODLE, 1);
    unsetenv(kPayloadTablesVariable);
    // The resets come after the variables are set, because the decompressor chosen by an earlier
    // test would otherwise stay in use. Clearing the undecodable tally keeps one test's failed
    // tries from counting in the next.
    reset_replay_decompressor();
    reset_undecodable_replays();
    reset_program_payload_transform();
    std::filesystem::create_directories(demos());
  }
  // Drops the decompressor chosen under this test's environment so that the next test does not
  // inherit it.
  ~ProgramReplays() { reset_replay_decompressor(); }
  std::filesystem::path demos() const { return local_.path() / "VALORANT" / "Saved" / "Demos"; }
  std::filesystem::path put(std::string_view id, int players = 2) {
    auto p = demos() / (std::string(id) + ".vrf");
    // One second gives 10 positions per player, which is where totals such as 20 for two players
    // and 30 for three come from.
    brenx::test::write_text(p, test::match_replay({.players = players, .seconds = 1, .vendor = true}));
    return p;
  }
  // As a member it is built before the constructor body runs, so it sees the three variables
  // before setenv and unsetenv change them.
  brenx::test::EnvGuard env_{"LOCALAPPDATA", kOodleLibraryVariable, kPayloadTablesVariable};
  brenx::test::TempDir local_;
};

class Command : public Upload, public ProgramReplays {
 protected:
  std::vector<std::string> logs() { return brenx::test::log_lines(ui); }
  UiState ui;
};

TEST_F(Command, PicksTheReplayAndRecordsItOnce) {
  // The account is checked before the replays: the folder is empty here too, yet the missing
  // account is what gets reported.
  auto r = upload_replay_track(ui, std::nullopt);
  EXPECT_EQ(r.error().message(), "start VALORANT once so Brenx can bind your Riot account");
  update_state([](State& s) { s.boundPuuid = std::string(test::kAccount); });
  r = upload_replay_track(ui, std::nullopt);
  EXPECT_EQ(r.error().message(), "this PC has no VALORANT replays saved");
  EXPECT_EQ(logs().back(), "Could not send that replay: this PC has no VALORANT replays saved");

  const std::string older = "00000000-0000-4000-8000-000000000001";
  put(older);
  const auto newer = put(kMatch);
  // Both files are written moments apart, so their times could tie. Moving one an hour ahead makes
  // the choice of the newest certain.
  std::filesystem::last_write_time(newer, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  brenx.on("POST", "/api/kelvane/tracks", [](const Received&) { return Reply::json({{"ok", true}}); });

  r = upload_replay_track(ui, "  ");  // blank: the newest
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"players", 2}, {"points", 20}, {"utility", 0}}));
  EXPECT_EQ(load_state().replaysSent, (std::vector<std::string>{std::string(kMatch)}));
  auto l = logs();
  EXPECT_NE(std::find(l.begin(), l.end(), "Reading your replay\u2026"), l.end());
  EXPECT_EQ(l.back(), "Replay sent. 2 players, 20 positions, 0 utility.");

  std::string upper = std::string(kMatch);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched by exact case, and the error repeats the id as it was typed.
  r = upload_replay_track(ui, upper);
  EXPECT_EQ(r.error().message(), "no saved replay for match " + upper);

  // Sent again: the settings file is left as it is.
  const auto state_file = std::filesystem::path(data_.path()) / "state.json";
  const auto before = std::filesystem::last_write_time(state_file);
  const std::string text = brenx::test::read_text(state_file);
  r = upload_replay_track(ui, std::string(" ") + std::string(kMatch));
  ASSERT_TRUE(r);
  // The time check catches a rewrite with identical content, which the text comparison below would
  // miss. The leading space in the id shows that it is trimmed.
  EXPECT_EQ(std::filesystem::last_write_time(state_file), before);
  EXPECT_EQ(brenx::test::read_text(state_file), text);

  r = upload_replay_track(ui, older);
  ASSERT_TRUE(r);
  // A newly sent match is added at the end, so the list follows the order of sending and not the
  // age of the replays.
  EXPECT_EQ(load_state().replaysSent, (std::vector<std::string>{std::string(kMatch), older}));
}

// Without the decompressor the command says why, and the log never says that reading began.
TEST_F(Command, WithoutTheDecompressorNothingIsRead) {
  update_state([](State& s) { s.boundPuuid = std::string(test::kAccount); });
  put(kMatch);
  // A relative path is not accepted as the library, which leaves the program without a
  // decompressor. The reset on the next line makes it look at the variable again.
  setenv(kOodleLibraryVariable, "relative/lib.so", 1);
  reset_replay_decompressor();
  const std::string why = replay_reading_available().error().message();
  auto r = upload_replay_track(ui, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), why);
  // Comparing the whole log, not just its last line, is what proves that no reading line came
  // first.
  EXPECT_EQ(logs(), std::vector<std::string>{"Could not send that replay: " + why});
}

// The full sync round with the replay reader installed.
class RoundWithReplays : public brenx::test::SyncTest, public ProgramReplays {
 protected:
  RoundWithReplays() {
    install_replay_services([this](const std::string& line) { ui.log_line(line); });
    identity.puuid = kPuuid;
    tokens.access_token = "riot-access";
    tokens.entitlements_token = "riot-entitlements";
    shard = shard_info_for("eu");
    riot.set_mmr(kPuuid, {{"QueueSkills", Json::object()}});
    // Riot's answers hold no matches, so the round has nothing new to sync and the requests to the
    // tracks address come from replays alone.
    riot.set_competitive_updates(kPuuid, {{"Matches", Json::array()}});
    riot.set_history(kPuuid, {});
  }
  // Settings with the match synced and the one-time resends and the builds done with.
  static void settled(const std::string& wanted) {
    update_state([&](State& s) {
      s.synced = {wanted};
      // The upload looks for this account inside the replay, so it must be the one the test
      // replays are built with, whatever identity the round runs under.
      s.boundPuuid = std::string(test::kAccount);
      s.trackClockFixed = s.omenLandingsSent = true;
      s.decoderBuilds = known_replay_builds();
    });
  }
  RiotIdentity identity;
  RiotTokens tokens;
  ShardInfo shard;
};

TEST_F(RoundWithReplays, SendsAWantedReplayEndToEnd) {
  const std::string wanted = brenx::test::match_id(1);
  const std::string unsynced = brenx::test::match_id(2);
  put(wanted, 3);
  put(unsynced, 3);
  settled(wanted);
  brenx.on("POST", "/api/kelvane/tracks", [](const Received&) { return Reply::json({{"ok", true}}); });

  ASSERT_TRUE(run_full_sync_round({ui, tokens, shard, identity, "menus"}));

  auto tracks = bodies("/api/kelvane/tracks");
  ASSERT_EQ(tracks.size(), 3u);
  // Both replays are on disk, but only the match listed in synced may go: three bodies for three
  // players, none of them for the unsynced match.
  for (const auto& t : tracks) EXPECT_EQ(t["riotMatchId"], wanted);
  EXPECT_TRUE(logged(fmt::format("Sent the replay for match {} on its own: 3 players, 30 positions.", wanted)));
  EXPECT_EQ(load_state().replaysSent, (std::vector<std::string>{wanted}));

  // Sent already: the next round leaves it.
  brenx.clear_requests();
  ASSERT_TRUE(run_full_sync_round({ui, tokens, shard, identity, "menus"}));
  EXPECT_TRUE(bodies("/api/kelvane/tracks").empty());
}

TEST_F(RoundWithReplays, ATransientFailureNeverMarksAReplaySent) {
  const std::string wanted = brenx::test::match_id(1);
  put(wanted, 2);
  settled(wanted);
  // Every track gets a 503, which counts as passing trouble, where a 422 would be final. The match
  // must stay out of replaysSent, or no later round would offer it again.
  brenx.on("POST", "/api/kelvane/tracks", [](const Received&) { return Reply::json({{"error", "down"}}, 503); });
  send_replays(ui);
  EXPECT_TRUE(logged("A replay did not send; trying again later: no track in that replay was accepted (down)"));
  EXPECT_TRUE(load_state().replaysSent.empty());
}

TEST_F(RoundWithReplays, WithoutTheDecompressorNothingIsOfferedAndWhyIsLoggedOnce) {
  const std::string wanted = brenx::test::match_id(1);
  put(wanted, 2);
  settled(wanted);
  setenv(kOodleLibraryVariable, "relative/lib.so", 1);
  reset_replay_decompressor();
  const std::string why = replay_reading_available().error().message();
  // The second call is the point of the test: the reason is still true, but it must not be logged
  // again each time replays are looked at.
  send_replays(ui);
  send_replays(ui);
  auto all = logs();
  EXPECT_EQ(std::count(all.begin(), all.end(), why), 1);
  EXPECT_TRUE(bodies("/api/kelvane/tracks").empty());
  EXPECT_TRUE(load_state().replaysSent.empty());
}

// A library that loads but refuses every chunk (a wrong or broken copy of the vendor's) fails
// every replay alike, so such a failure is never a verdict on the replay: it is tried for a few
// rounds, then left for the rest of the run, and never recorded as sent. Once a working library
// is in place and the program starts again, the replay is sent.
TEST_F(RoundWithReplays, AReplayThatDoesNotDecompressWaitsForAWorkingLibrary) {
  const std::string wanted = brenx::test::match_id(1);
  put(wanted, 2);
  settled(wanted);
  brenx.on("POST", "/api/kelvane/tracks", [](const Received&) { return Reply::json({{"ok", true}}); });
  setenv(kOodleLibraryVariable, BRENX_REFUSING_OODLE, 1);
  reset_replay_decompressor();

  // One round more than the limit: with a limit of N, rounds 1 to N each log a failure and round
  // N+1 skips the replay, so N lines are expected. State is checked in every round because a
  // single wrong entry would keep the replay from ever being sent.
  for (int round = 1; round <= kUndecodableTriesPerRun + 1; ++round) {
    ASSERT_TRUE(run_full_sync_round({ui, tokens, shard, identity, "menus"}));
    EXPECT_TRUE(load_state().replaysSent.empty()) << "round " << round;
  }
  std::vector<std::string> failures;
  for (const auto& line : logs())
    if (line.starts_with("A replay did not send; trying again later: none of the replay's data could be "
                         "decompressed: "))
      failures.push_back(line);
  ASSERT_EQ(failures.size(), std::size_t(kUndecodableTriesPerRun)) << "the last round leaves it";
  // Only the failure that uses up the last try carries the suffix; the first must not, since more
  // tries follow it.
  EXPECT_TRUE(failures.back().ends_with(" (left until Brenx Kelvane starts again)")) << failures.back();
  EXPECT_FALSE(failures.front().ends_with(" (left until Brenx Kelvane starts again)"));
  EXPECT_TRUE(bodies("/api/kelvane/tracks").empty());

  // The working library, in the next run.
  setenv(kOodleLibraryVariable, BRENX_FAKE_OODLE, 1);
  reset_replay_decompressor();
  // Stands in for a restart: the tally of failed tries lives in memory, and without clearing it
  // the replay would still be skipped although the library now works.
  reset_undecodable_replays();
  ASSERT_TRUE(run_full_sync_round({ui, tokens, shard, identity, "menus"}));
  EXPECT_EQ(bodies("/api/kelvane/tracks").size(), 2u);
  EXPECT_TRUE(logged(fmt::format("Sent the replay for match {} on its own: 2 players, 20 positions.", wanted)));
  EXPECT_EQ(load_state().replaysSent, (std::vector<std::string>{wanted}));
}

}  // namespace
}  // namespace brenx::vrf
