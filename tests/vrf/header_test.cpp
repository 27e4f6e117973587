/*
 * Checks how a replay's header chunk is decoded and which headers are refused. A ReplayPlan
 * describes a replay, ReplayBuilder turns it into bytes, and the helpers here split those bytes
 * into chunks and hand them to read_header_chunk with an account to look for. The table of
 * refusals changes one part of a fresh default plan per case, so an error can be tied to that
 * part. The last test calls find_players directly on text, without a file around it.
 */
#include "vrf/header.hpp"

#include <gtest/gtest.h>

#include "vrf/replay_builder.hpp"

namespace brenx::vrf {
namespace {

using test::kAccount;
using test::ReplayBuilder;
using test::ReplayPlan;

// The chunk entries are offsets and sizes into the file, so the bytes are kept with them; used
// with another file's bytes they would point at the wrong places.
struct Parsed {
  std::string file;
  std::vector<ReplayChunk> chunks;
};

Parsed parse(const std::string& file) {
  auto h = read_replay_header(as_bytes(file));
  EXPECT_TRUE(h);
  return {file, read_replay_chunks(as_bytes(file), h->header_end)};
}

// Takes a plan through the whole path of building, splitting and reading. The unknown pointer is
// handed on for tests that look at the details of a refused build, and stays null for the others.
Result<HeaderChunkInfo> read(const ReplayPlan& plan, std::string_view account = kAccount,
                             std::optional<UnknownBranch>* unknown = nullptr) {
  Parsed p = parse(ReplayBuilder(plan).header_chunk().build());
  return read_header_chunk(as_bytes(p.file), p.chunks, account, unknown);
}

TEST(HeaderChunk, ReadsVersionsFlagsAndBuild) {
  for (std::uint32_t version : {11u, 12u}) {
    ReplayPlan plan;
    plan.version = version;
    plan.flags = 2 | 16;
    auto info = read(plan);
    ASSERT_TRUE(info) << version << ": " << info.error().message();
    EXPECT_EQ(info->version, version);
    EXPECT_EQ(info->engine_network_version, 12u);
    EXPECT_EQ(info->flags, 18u);
    EXPECT_EQ(info->branch, "++Ares-Core+release-13.08");
    // The index is the build's place in the known list, counted from 0: release-13.08 is the last
    // of nine, and release-12.10 below is the first.
    EXPECT_EQ(info->branch_index, 8);
  }
  ReplayPlan oldest;
  oldest.branch = "++Ares-Core+release-12.10";
  EXPECT_EQ(read(oldest)->branch_index, 0);
}

TEST(HeaderChunk, FoundAfterADataChunkAndOnlyTheFirstIsRead) {
  ReplayPlan good;
  ReplayPlan bad;
  // This name would be refused if the second header chunk were read, so success shows that reading
  // stopped at the first.
  bad.branch = "broken";
  std::string file = ReplayBuilder(good)
                         .raw_chunk(1, "not a header")
                         .raw_chunk(0, test::header_chunk_data(good))
                         .raw_chunk(0, test::header_chunk_data(bad))
                         .build();
  Parsed p = parse(file);
  EXPECT_TRUE(read_header_chunk(as_bytes(p.file), p.chunks, kAccount));
  Parsed none = parse(ReplayBuilder().raw_chunk(1, "x").build());
  EXPECT_EQ(read_header_chunk(as_bytes(none.file), none.chunks, kAccount).error().message(),
            "replay has no header chunk");
}

TEST(HeaderChunk, Refusals) {
  struct Case {
    const char* what;
    ReplayPlan plan;
    std::string error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto change, std::string error) {
    ReplayPlan s;
    change(s);
    cases.push_back({what, s, std::move(error)});
  };
  add("branch", [](ReplayPlan& s) { s.branch = "Ares\n1"; },
      "header desynced: branch reads \"Ares\\n1\"");
  add("nine levels", [](ReplayPlan& s) { s.levels.assign(9, "/Game/Maps/A"); },
      "header desynced: 9 levels");
  add("no levels", [](ReplayPlan& s) { s.levels.clear(); }, "header desynced: 0 levels");
  add("level", [](ReplayPlan& s) { s.levels = {"Maps/Ascent"}; },
      "header desynced: level reads \"Maps/Ascent\"");
  // release-13.03 lies between two known builds, so this shows that builds are matched by name and
  // not by range.
  add("unknown build", [](ReplayPlan& s) { s.branch = "++Ares-Core+release-13.03"; },
      "no payload transform is registered for replay branch '++Ares-Core+release-13.03'; known "
      "branches: ++Ares-Core+release-12.10, ++Ares-Core+release-12.11, ++Ares-Core+release-13.00, "
      "++Ares-Core+release-13.01, ++Ares-Core+release-13.02, ++Ares-Core+release-13.04, "
      "++Ares-Core+release-13.05, ++Ares-Core+release-13.06, ++Ares-Core+release-13.08");
  // A known name with one more letter is refused: the whole name must match, not just its start.
  add("longer build", [](ReplayPlan& s) { s.branch = "++Ares-Core+release-13.08x"; },
      "no payload transform is registered for replay branch '++Ares-Core+release-13.08x'; known "
      "branches: ++Ares-Core+release-12.10, ++Ares-Core+release-12.11, ++Ares-Core+release-13.00, "
      "++Ares-Core+release-13.01, ++Ares-Core+release-13.02, ++Ares-Core+release-13.04, "
      "++Ares-Core+release-13.05, ++Ares-Core+release-13.06, ++Ares-Core+release-13.08");
  add("no players", [](ReplayPlan& s) { s.players_json = "{}"; },
      "that replay does not have this account in it");
  for (const auto& c : cases) {
    auto r = read(c.plan);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // Besides the message, the caller can get the refused branch and the list of known ones as data.
  std::optional<UnknownBranch> unknown;
  ReplayPlan s;
  s.branch = "++Ares-Core+release-13.03";
  EXPECT_FALSE(read(s, kAccount, &unknown));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->branch, "++Ares-Core+release-13.03");
  EXPECT_EQ(unknown->known.size(), 9u);
}

TEST(HeaderChunk, LevelsPastTheFirstAreNotChecked) {
  ReplayPlan s;
  // The map path may start further into the first level's text; it need not be at the front.
  s.levels = {"prefix /Game/Maps/Bind", "anything", "at all"};
  EXPECT_TRUE(read(s));
  s.levels = {"/Game/Maps/Bind"};
  EXPECT_TRUE(read(s));
}

TEST(HeaderChunk, FlagsMustEndInsideTheChunk) {
  ReplayPlan s;
  // The JSON is a single byte, so that removing one byte brings the flags' end to the chunk's end.
  s.players_json = "x";
  std::string data = test::header_chunk_data(s);
  data.resize(data.size() - 1);  // cut the JSON: the flags now end at the chunk's end
  Parsed ends = parse(ReplayBuilder(s).raw_chunk(0, data).build());
  // Failing on the account shows that the flags were accepted: a field may end exactly where the
  // chunk does.
  EXPECT_EQ(read_header_chunk(as_bytes(ends.file), ends.chunks, kAccount).error().message(),
            "that replay does not have this account in it");
  data.resize(data.size() - 1);  // and now one byte past it, though the file has more
  Parsed past = parse(ReplayBuilder(s).raw_chunk(0, data).raw_chunk(1, "more bytes").build());
  EXPECT_EQ(read_header_chunk(as_bytes(past.file), past.chunks, kAccount).error().message(),
            "header fields run past the chunk");
}

TEST(HeaderChunk, AccountIsComparedWithoutLetterCase) {
  ReplayPlan s;
  std::string upper(kAccount);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(read(s, upper));
  EXPECT_EQ(read(s, upper.substr(1)).error().message(), "that replay does not have this account in it");
}

TEST(Players, FoundInTheGameText) {
  // The text is scanned rather than parsed as one JSON value, as these objects stand in no array.
  // The first character of a repeated subject wins, a key in between is passed over, and a subject
  // without a character is left out.
  auto players = find_players(
      R"({"subject":"a","characterId":"x"},{"subject":"a","characterId":"y"},)"
      R"({"subject":"b","name":"n","characterId":"z"},{"subject":"c"})");
  EXPECT_EQ(players, (std::vector<Player>{{"a", "x"}, {"b", "z"}}));
  std::string twelve;
  for (int i = 0; i < 12; ++i)
    twelve += R"({"subject":"p)" + std::to_string(i) + R"(","characterId":"c"})";
  // At most ten players come back, in text order: p0 to p9 of the twelve.
  auto ten = find_players(twelve);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back().subject, "p9");
  EXPECT_TRUE(find_players(R"({"subject":"lonely"})").empty());
}

}  // namespace
}  // namespace brenx::vrf
