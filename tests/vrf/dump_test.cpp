// The developer tool run on builder-made files, as a developer runs it on real ones.
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "kit/temp_dir.hpp"
#include "vrf/decompress.hpp"
#include "vrf/replay_builder.hpp"

namespace brenx::vrf {
namespace {

// Runs the tool as a separate process with a 30 second limit and gives back its exit code and
// captured output. A non-zero exit still comes back as a result, which the bad file case below
// relies on.
RunResult dump(const std::filesystem::path& file) {
  Command c;
  c.program = BRENX_VRF_DUMP;
  c.arg(file.string());
  RunOptions o;
  o.timeout_ms = 30'000;
  auto r = run_process(c, o);
  EXPECT_TRUE(r);
  return *r;
}

TEST(VrfDump, PrintsHeaderChunksBuildAndPlayers) {
  brenx::test::TempDir dir;
  test::ReplayPlan plan;
  plan.players_json = test::players_json(1);
  std::string file = test::ReplayBuilder(plan)
                         .header_chunk()
                         .data_chunk("abc")
                         .event_chunk("e1", "characterDeath", 61000)
                         .build();
  brenx::test::write_text(dir / "r.vrf", file);
  RunResult r = dump(dir / "r.vrf");
  ASSERT_TRUE(r.ok()) << r.err_tail;
  EXPECT_NE(r.out.find("file version: 7\nlength: 2400000 ms\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("chunks: 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": header, "), std::string::npos);
  // 27 and not 3: the size shown is that of the whole chunk body that data_chunk builds around the
  // three bytes.
  EXPECT_NE(r.out.find(": replay data, 27 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("event \"characterDeath\" \"e1\" at 61000 ms\n"), std::string::npos);
  EXPECT_NE(r.out.find("branch: ++Ares-Core+release-13.08 (known build 8)\n"), std::string::npos);
  EXPECT_NE(r.out.find("players: 2\n  " + std::string(test::kAccount) +
                       " add6443a-41bd-e414-f6ad-e58d267f4e95\n  00000001-0000-0000-0000-000000000000 c0\n"),
            std::string::npos)
      << r.out;

  // An unknown build is reported, not refused: the tool still exits with success, and it prints
  // the name in quotes, unlike a known one.
  plan.branch = "++Ares-Core+release-14.01";
  brenx::test::write_text(dir / "new.vrf", test::ReplayBuilder(plan).header_chunk().build());
  RunResult n = dump(dir / "new.vrf");
  ASSERT_TRUE(n.ok());
  EXPECT_NE(n.out.find("branch: \"++Ares-Core+release-14.01\" (not a known build)\n"), std::string::npos);

  brenx::test::write_text(dir / "bad.vrf", "nope");
  RunResult bad = dump(dir / "bad.vrf");
  EXPECT_EQ(bad.exit_code, 1);
  // The four letters are read as a little-endian word: 'n' (0x6e) is the lowest byte and 'e'
  // (0x65) the highest.
  EXPECT_NE(bad.err_tail.find("header: not a VALORANT replay: magic 0x65706f6e"), std::string::npos)
      << bad.err_tail;
}

TEST(VrfDump, PrintsMovesPerStreamAndPlayersStates) {
  brenx::test::TempDir dir;
  brenx::test::EnvGuard env{kOodleLibraryVariable};
  const auto file = dir / "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.vrf";
  brenx::test::write_text(file, test::match_replay({.players = 2, .seconds = 1, .vendor = true}));
  // With no library named, the tool says why the data was not read but still succeeds.
  unsetenv(kOodleLibraryVariable);
  RunResult none = dump(file);
  ASSERT_TRUE(none.ok()) << none.err_tail;
  EXPECT_NE(none.out.find("data: not read: "), std::string::npos) << none.out;

  setenv(kOodleLibraryVariable, BRENX_FAKE_OODLE, 1);
  RunResult r = dump(file);
  ASSERT_TRUE(r.ok()) << r.err_tail;
  // Two players at 30 frames a second for one second give 60 moves; frame 1 falls at 1000 / 30 =
  // 33 ms and frame 30 at 1000 ms. The streams are keyed by the character's actor, 200 and 202,
  // not by the player state's, 100.
  EXPECT_NE(r.out.find("moves: 60 in 2 streams\n"
                       "  stream 200: 30 moves, 33..1000 ms\n"
                       "  stream 202: 30 moves, 33..1000 ms\n"
                       "player states: 2\n"
                       "  actor 100: subject " + std::string(test::kAccount) +
                       ", character 200, characters 200@0ms\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace brenx::vrf
