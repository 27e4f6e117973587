// The sync pass against fakes of Riot's services and the maker's service: paging, pacing, the
// service check, downloads, uploads, names, the synced list, and its rate-limit pauses.
#include "sync/sync_pass.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "sync/sync_fixture.hpp"

namespace brenx {
namespace {

using test::HistoryMatch;
using test::match_id;
using test::Reply;

// Adds to the shared fixture a way to run one pass and two views of its traffic, both in request
// order, so tests can assert batches and pages as well as totals.
class SyncPass : public test::SyncTest {
 protected:
  Result<void> run() { return run_sync_pass(ui, riot_call(), kPuuid); }
  // Gives one array of ids per upload request rather than a flat list, which keeps the batch
  // boundaries visible.
  std::vector<Json> uploaded_ids() const {
    std::vector<Json> out;
    for (const auto& body : bodies("/api/kelvane/sync/matches")) {
      Json ids = Json::array();
      for (const auto& m : body["matches"]) ids.push_back(m["matchInfo"]["matchId"]);
      out.push_back(ids);
    }
    return out;
  }
  std::vector<std::string> history_pages() const {
    std::vector<std::string> out;
    for (const auto& r : riot.requests("/match-history/")) out.push_back(r.query);
    return out;
  }
};

TEST_F(SyncPass, StoresUnseenMatchesAndEndsUpToDate) {
  auto matches = history(1, 4);
  riot.set_history(kPuuid, matches);
  serve_matches(matches);
  // Match 4 is the oldest of the four and already synced, so it must be neither checked nor
  // downloaded again.
  update_state([&](State& s) { s.synced = {match_id(4)}; });
  riot.set_name(kPuuid, "Ace", "EUW");

  ASSERT_TRUE(run());

  // One short page of history, one check of the three unseen ids, three paced downloads.
  EXPECT_EQ(history_pages(), std::vector<std::string>{"startIndex=0&endIndex=20"});
  auto checks = bodies("/api/kelvane/sync/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["matchIds"], (Json{match_id(1), match_id(2), match_id(3)}));
  // The wait comes after a completed download, the last one included, hence three sleeps for three
  // downloads.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{1500, 1500, 1500}));
  EXPECT_EQ(uploaded_ids(), std::vector<Json>{(Json{match_id(1), match_id(2), match_id(3)})});

  // The player's agent and rank from the newest match.
  const Json details = match_details(match_id(1), 1);
  std::string agent = details["players"][0]["characterId"];
  std::int64_t tier = details["players"][0]["competitiveTier"];
  auto inner = ui.read();
  EXPECT_EQ(inner.agent, agent);
  EXPECT_EQ(inner.tier, tier);
  // No total was set on the fake, so this counts the upload results marked as stored.
  EXPECT_EQ(inner.stored, 3);
  EXPECT_EQ(inner.remaining, 0);
  EXPECT_EQ(inner.status, UiStatus::Connected);
  EXPECT_EQ(inner.detail, "Up to date.");

  // The names of everyone met went to the service.
  auto names = bodies("/api/kelvane/sync/names");
  // Only the signed-in player was given a name, so the other players of these matches add no
  // entries.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]["names"],
            (Json{{{"gameName", "Ace"}, {"puuid", kPuuid}, {"tagLine", "EUW"}}}));

  State s = load_state();
  // The history arrives newest first but the synced list is kept oldest first, so the new ids
  // follow match 4 in reverse order.
  EXPECT_EQ(s.synced,
            (std::vector<std::string>{match_id(4), match_id(3), match_id(2), match_id(1)}));
  EXPECT_EQ(s.lastStored, 3);
  EXPECT_EQ(s.lastAgent, agent);
  EXPECT_EQ(s.lastTier, tier);
  // The fake clock moves only by the pass's own sleeps: 4500 ms after kNow, which integer division
  // cuts to 4 whole seconds.
  EXPECT_EQ(s.lastSyncAt, (kNow + 3 * 1500) / 1000);
  EXPECT_TRUE(logged("Riot's history reaches back to 2025-06-15 (4 matches)."));

  // The next pass finds nothing new: it only offers older matches once and is up to date.
  clock.clear_sleeps();
  // Runs on the state and the held matches the first pass left, so it also proves that these were
  // saved.
  ASSERT_TRUE(run());
  EXPECT_EQ(uploaded_ids().size(), 1u);
  EXPECT_EQ(bodies("/api/kelvane/sync/check").size(), 2u);  // the resync offer
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(ui.read().detail, "Up to date.");
}

TEST_F(SyncPass, PagesThroughTheHistory) {
  struct Case {
    int entries;
    std::size_t pages;
  };
  // A page holds 20 entries and a short page ends the paging. 19 entries need one request; 20 fill
  // a page, so a second, empty one is needed to see the end; 40 need three. 230 would need twelve,
  // but the pass stops after ten.
  for (const Case c : {Case{19, 1}, Case{20, 2}, Case{40, 3}, Case{230, 10}}) {
    SCOPED_TRACE(c.entries);
    // The fake server keeps its requests across the loop, so without this each case would also
    // count the pages of the earlier ones.
    riot.server().clear_requests();
    auto matches = history(1, c.entries);
    riot.set_history(kPuuid, matches);
    // All synced already, so the pass ends after the history.
    update_state([&](State& s) {
      s.synced.clear();
      for (const auto& m : matches) s.synced.push_back(m.match_id);
    });
    ASSERT_TRUE(run());
    auto pages = history_pages();
    ASSERT_EQ(pages.size(), c.pages);
    // The range asked for is a full page even when fewer entries exist. For 230 entries the last
    // request is startIndex=180&endIndex=200.
    EXPECT_EQ(pages.back(),
              fmt::format("startIndex={}&endIndex={}", 20 * (c.pages - 1), 20 * c.pages));
  }
  // Ten pages give 200 matches, and the oldest of them lies 199 hours before kNow, which is 7
  // June.
  EXPECT_TRUE(logged("Riot's history reaches back to 2025-06-07 (200 matches)."));
}

TEST_F(SyncPass, RateLimitOnTheFirstHistoryPageEndsThePassQuietly) {
  riot.set_history(kPuuid, history(1, 3));
  riot.rate_limit("/match-history/");
  // Set beforehand so the test can tell that the pass left the status alone and did not merely
  // fail to write one.
  ui.set_status(UiStatus::Syncing, "Syncing your matches.");
  ASSERT_TRUE(run());
  EXPECT_EQ(logs(), std::vector<std::string>{"Riot rate limit — pausing this pass."});
  EXPECT_EQ(ui.read().detail, "Syncing your matches.");
  // A pass that learnt nothing must not save state, nor turn to the service.
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_TRUE(brenx.requests().empty());
}

TEST_F(SyncPass, RateLimitDuringDownloadsStopsThemWithoutAPause) {
  auto matches = history(1, 4);
  riot.set_history(kPuuid, matches);
  serve_matches(matches);
  // Only match 3 is limited. Matches 1 and 2 come through, the third request fails, and match 4
  // must never be asked for.
  riot.rate_limit("/match-details/v1/matches/" + match_id(3));

  ASSERT_TRUE(run());
  EXPECT_EQ(riot.requests("/match-details/").size(), 3u);
  // Two sleeps for three requests: the refused one is not followed by a wait.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{1500, 1500}));
  EXPECT_TRUE(logged("Riot rate limit — pausing this pass."));
  // What was downloaded before the limit is still uploaded, so the next pass need not fetch it
  // again.
  EXPECT_EQ(uploaded_ids(), std::vector<Json>{(Json{match_id(1), match_id(2)})});
  auto inner = ui.read();
  EXPECT_EQ(inner.remaining, 2);
  EXPECT_EQ(inner.detail, "More matches still to download.");
  // The two not downloaded stay unseen for the next pass.
  EXPECT_EQ(load_state().synced, (std::vector<std::string>{match_id(2), match_id(1)}));
}

TEST_F(SyncPass, DownloadsAtMost25AndUploadsFiveARequest) {
  auto matches = history(1, 40);
  riot.set_history(kPuuid, matches);
  // Details exist just for the 25 newest matches, the most one pass may download.
  serve_matches(std::span(matches).first(25));
  // One match the filter refuses (a deathmatch) joins the synced list without an upload.
  Json dm = match_details(match_id(2), 2);
  dm["matchInfo"]["queueID"] = "deathmatch";
  // Must come after serve_matches, whose entry for match 2 it replaces.
  riot.set_match(match_id(2), dm);
  // Results the service gives besides "stored".
  brenx.reply("POST", "/api/kelvane/sync/matches",
              Reply::json({{"results",
                            {{{"matchId", match_id(1)}, {"stored", false}, {"reason", "duplicate"}},
                             {{"matchId", match_id(3)}, {"reason", "corroborated_by_2"}},
                             {{"matchId", match_id(4)}, {"reason", "rejected"}},
                             {{"matchId", "../../x"}, {"stored", true}},
                             {{"matchId", match_id(5)}, {"stored", true}}}}}));

  ASSERT_TRUE(run());
  EXPECT_EQ(bodies("/api/kelvane/sync/check")[0]["matchIds"].size(), 40u);
  EXPECT_EQ(riot.requests("/match-details/").size(), 25u);
  EXPECT_EQ(clock.sleeps().size(), 25u);
  auto uploads = uploaded_ids();
  // 25 downloads less the deathmatch leave 24 to upload, sent as 5, 5, 5, 5 and 4.
  ASSERT_EQ(uploads.size(), 5u);
  // Match 2 is filtered out before batching, so match 6 moves up to fill the first request.
  EXPECT_EQ(uploads[0], (Json{match_id(1), match_id(3), match_id(4), match_id(5), match_id(6)}));
  EXPECT_EQ(uploads[4].size(), 4u);

  auto inner = ui.read();
  // 19 stored by the fake's own route, 2 from the first reply ("../../x" and match 5).
  EXPECT_EQ(inner.stored, 21);
  // 40 unknown, 24 downloaded for upload and 1 refused by the filter: 15 left for later passes.
  EXPECT_EQ(inner.remaining, 15);
  EXPECT_EQ(inner.detail, "More matches still to download.");
  // The malformed id still counts as stored, but it is logged and kept off the synced list.
  EXPECT_TRUE(logged("Skipped a match id that is not a Riot match id: \"../../x\""));
  State s = load_state();
  auto in = [&](int n) {
    return std::find(s.synced.begin(), s.synced.end(), match_id(n)) != s.synced.end();
  };
  EXPECT_TRUE(in(1));   // duplicate: the service holds it
  EXPECT_TRUE(in(2));   // refused by the filter
  EXPECT_TRUE(in(3));   // corroborated
  EXPECT_FALSE(in(4));  // rejected: asked again next time
  EXPECT_TRUE(in(5));
  EXPECT_FALSE(in(26));  // not downloaded yet
  // Of the 25 downloaded, match 4 was rejected and match 6 got no result in the first reply, so
  // neither is recorded. The refused deathmatch is, which gives 25 - 2 = 23.
  EXPECT_EQ(s.synced.size(), 23u);
  EXPECT_EQ(s.lastStored, 21);
}

TEST_F(SyncPass, StatusWhileDownloading) {
  riot.set_history(kPuuid, history(1, 40));
  // Every download fails; what the UI showed meanwhile is kept.
  std::vector<std::string> shown;
  // Reads the UI from inside each download request, the one moment at which the progress text can
  // be seen before the final status replaces it. The remaining count must be set before the first
  // download, since it is dereferenced here.
  riot.server().on("GET", "/match-details/v1/matches/*", [&](const test::Received&) {
    auto inner = ui.read();
    shown.push_back(fmt::format("{} {}", *inner.remaining, inner.detail));
    return Reply::json({{"httpStatus", 404}}, 404);
  });
  ASSERT_TRUE(run());
  ASSERT_EQ(shown.size(), 25u);
  EXPECT_EQ(shown.front(), "40 Downloading 25 of 40 remaining.");
  EXPECT_EQ(ui.read().status, UiStatus::Connected);
  // A failed download does not lower the count, so all 40 stay open for later passes.
  EXPECT_EQ(ui.read().remaining, 40);
  EXPECT_EQ(ui.read().detail, "More matches still to download.");
  EXPECT_TRUE(bodies("/api/kelvane/sync/matches").empty());
}

TEST_F(SyncPass, FailedUploadStopsTheUploadsButNotTheNames) {
  auto matches = history(1, 12);
  riot.set_history(kPuuid, matches);
  serve_matches(matches);
  int n = 0;
  // Takes the place of the fixture's upload route. Twelve matches make batches of 5, 5 and 2; the
  // second gets the 503, so the third must not be sent.
  brenx.on("POST", "/api/kelvane/sync/matches", [&n](const test::Received& r) {
    if (++n == 2) return Reply::json({{"error", "Service busy"}}, 503);
    Json results = Json::array();
    const Json body = r.json();
    for (const auto& m : body["matches"])
      results.push_back({{"matchId", m["matchInfo"]["matchId"]}, {"stored", true}});
    return Reply::json({{"results", results}});
  });
  riot.set_name(kPuuid, "Ace", "EUW");

  ASSERT_TRUE(run());
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/sync/matches").size(), 2u);
  EXPECT_TRUE(logged("Upload failed: Service busy"));
  // The name service was asked about the players of all twelve matches.
  auto asked = riot.requests("/name-service/");
  ASSERT_FALSE(asked.empty());
  std::size_t puuids = 0;
  for (const auto& r : asked) puuids += r.json().size();
  // 12 * 9 + 1 = 109. The signed-in player is in every match but is asked about once, so ids are
  // made unique across matches.
  EXPECT_EQ(puuids, 12u * 9 + 1);  // nine others a match, and the player once
  EXPECT_EQ(ui.read().stored, 5);
  // Only the first batch was confirmed. The other seven downloaded matches stay off the list and
  // are tried again by a later pass.
  EXPECT_EQ(load_state().synced.size(), 5u);
}

TEST_F(SyncPass, ChecksInSlicesOf100) {
  auto matches = history(1, 150);
  riot.set_history(kPuuid, matches);
  held = {};
  for (const auto& m : matches) held.insert(m.match_id);
  // Differs from the 150 held so the assertions can tell the service's own total from a count of
  // known ids.
  held_count = 321;
  ASSERT_TRUE(run());
  auto checks = bodies("/api/kelvane/sync/check");
  // A lower bound, because offering older matches again can add further checks after the two
  // slices.
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0]["matchIds"].size(), 100u);
  EXPECT_EQ(checks[1]["matchIds"].size(), 50u);
  EXPECT_EQ(ui.read().stored, 321);
  State s = load_state();
  EXPECT_EQ(s.lastStored, 321);
  // Known ids join the synced list straight from the check, without a download.
  EXPECT_EQ(s.synced.size(), 150u);
  EXPECT_EQ(ui.read().detail, "Up to date.");
}

TEST_F(SyncPass, FailedCheckSavesWhatTheClipCuttingChangedAndReturnsTheError) {
  // A match synced earlier whose recording still waits for its clips, and a new one.
  auto matches = history(1, 2);
  riot.set_history(kPuuid, matches);
  test::TempDir raw;
  // Runs from one minute before match 2 to forty minutes after its start, so it covers the whole
  // 30-minute match.
  Pending rec = test::pending_at((raw / "m2.mp4").string(), matches[1].start_ms - 60'000,
                                 matches[1].start_ms + 40 * 60'000);
  test::write_text(rec.file, "video");
  // Its times lie at the very start of the epoch, far from any match, so it must still be pending
  // afterwards.
  Pending other = test::pending_at((raw / "elsewhere.mp4").string(), 1, 2);
  update_state([&](State& s) {
    s.synced = {match_id(2)};
    s.pendingClips = {other, rec};
    s.autoClip = true;
  });
  // startedAt is match 2's start, one hour before kNow. The single event gives the pass one clip
  // to cut.
  highlights[match_id(2)] = {
      {"events",
       {{{"kind", "ace"},
         {"label", "Ace"},
         {"round", 3},
         {"startMs", 60'000},
         {"endMs", 70'000},
         {"score", 9}}}},
      {"match", {{"startedAt", "2025-06-15T14:06:40Z"}, {"durationMs", 30 * 60'000}}}};
  brenx.reply("POST", "/api/kelvane/sync/check", Reply::json({{"error", "Maintenance"}}, 503));
  // Another writer changes a setting while the pass runs.
  clips->on_cut = [] { update_state([](State& s) { s.autoClip = false; }); };

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_api_status(r.error(), 503));
  EXPECT_EQ(r.error().message(), "Maintenance");
  ASSERT_EQ(clips->cuts.size(), 1u);
  State s = load_state();
  // The cut recording is gone from the list even though the pass failed. Losing that change would
  // have the same recording cut again.
  EXPECT_EQ(s.pendingClips, std::vector<Pending>{other});
  EXPECT_EQ(s.synced, std::vector<std::string>{match_id(2)});
  // The pass began with autoClip true. Saving its whole copy would undo the other writer's false,
  // so only its own changes may be written.
  EXPECT_EQ(s.autoClip, false);
  EXPECT_NE(ui.read().detail, "Up to date.");
}

TEST_F(SyncPass, TiesEarlierAimReportsToTheirMatches) {
  auto matches = history(1, 3);
  riot.set_history(kPuuid, matches);
  update_state([&](State& s) {
    for (const auto& m : matches) s.synced.push_back(m.match_id);
    s.pendingClips = {
        test::pending_at("/raw/still-pending.mp4", matches[0].start_ms, matches[0].start_ms + 1)};
  });
  capture->has_tools = false;  // the pending recording's cutting waits for ffmpeg
  const std::filesystem::path aim_dir = data_ / "aim";
  // The file on disk gives the pass something to find in the aim folder. Its facts come from the
  // fake, which looks them up by file name and never reads the contents.
  auto report = [&](std::string name, std::string recording, std::int64_t start,
                    std::int64_t duration) {
    test::write_text(aim_dir / name, "{}");
    aim->reports[name] = {recording, start, duration, true, std::nullopt};
  };
  report("a.json", "a.mp4", matches[1].start_ms - 60'000, 2'100'000);
  report("b.json", "b.mp4", matches[2].start_ms, 100'000);
  // This report and the four after it must give no link: the recording still waits for its clips,
  // a link file exists, the name ends in .replay.json, the start is an hour after the newest
  // match, or the report is unreadable.
  report("pending.json", "still-pending.mp4", matches[0].start_ms, 100'000);
  report("linked.json", "linked.mp4", matches[0].start_ms, 100'000);
  test::write_text(aim_dir / "linked.match.json", "{}");
  report("x.replay.json", "x.mp4", matches[0].start_ms, 100'000);
  report("far.json", "far.mp4", matches[0].start_ms + 3'600'000, 100'000);
  report("unread.json", "u.mp4", matches[0].start_ms, 100'000);
  aim->reports["unread.json"].readable = false;
  highlights[match_id(2)] = {{"match", {{"durationMs", 2'000'000}}}};
  highlights[match_id(3)] = {{"match", {{"durationMs", 1.5}}}};

  ASSERT_TRUE(run());
  // The zero point is estimated as recording length less match length less 32'000. For a.mp4 that
  // is 2'100'000 - 2'000'000 - 32'000 = 68'000. The 1.5 given for match 3 is not a whole number
  // and counts as 0. Comparing the full list also proves that no other report was linked.
  EXPECT_EQ(aim->links, (std::vector<test::FakeAim::Link>{
                            {"a.mp4", match_id(2), 68'000, true},
                            {"b.mp4", match_id(3), 100'000 - 32'000, true},
                        }));
  EXPECT_TRUE(
      logged("Film: matched an earlier recording to its match, so its fights can be set "
             "beside Riot's record."));
}

TEST(SyncPassParts, HistoryEntries) {
  // Each field is tried under its capitalised key first, then under the other, and a value of the
  // wrong type counts as absent. A time must be a whole number that fits a signed 64-bit integer:
  // 9223372036854775808 is one too large. Without a usable time the entry gets 0, while without an
  // id, or when it is not an object, there is no entry.
  const std::pair<const char*, std::optional<HistoryEntry>> cases[] = {
      {R"({"MatchID": "m", "GameStartTime": 5})", HistoryEntry{"m", 5}},
      {R"({"matchId": "m", "gameStartTime": 6})", HistoryEntry{"m", 6}},
      {R"({"MatchID": 3, "matchId": "m"})", HistoryEntry{"m", 0}},
      {R"({"MatchID": "m", "GameStartTime": 1.5, "gameStartTime": 7})", HistoryEntry{"m", 7}},
      {R"({"MatchID": "m", "GameStartTime": 1.5})", HistoryEntry{"m", 0}},
      {R"({"MatchID": "m", "GameStartTime": -4})", HistoryEntry{"m", -4}},
      {R"({"MatchID": "m", "GameStartTime": 9223372036854775808, "gameStartTime": 8})",
       HistoryEntry{"m", 8}},
      {R"({"MatchID": "m", "gameStartTime": 18446744073709551615})", HistoryEntry{"m", 0}},
      {R"({"GameStartTime": 5})", std::nullopt},
      {R"(["m", 5])", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(history_entry(Json::parse(text)), want) << text;
}

TEST(SyncPassParts, SyncedListKeepsTheRecentMatches) {
  // 600 stored ids, the player's current history among the oldest stored: those stay, and of
  // the rest the most recently learnt.
  std::vector<std::string> stored;
  for (int i = 0; i < 600; ++i) stored.push_back(match_id(i));
  std::vector<HistoryEntry> history;
  for (int i = 19; i >= 0; --i) history.push_back({match_id(i), 0});  // newest first
  SyncedSet set(stored);
  set.add(match_id(1000));
  auto list = set.to_list(history);
  // The list is capped at 500. The 20 history ids are kept, leaving 480 places for the other 581,
  // so the 101 learnt earliest, 20 to 120, drop out and 121 comes first.
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), match_id(121));
  EXPECT_EQ(list[478], match_id(599));
  EXPECT_EQ(list[479], match_id(1000));
  EXPECT_EQ(list[480], match_id(0));     // the oldest of the history
  EXPECT_EQ(list.back(), match_id(19));  // its newest

  // A repeated id keeps its first place, and an empty history reserves nothing.
  EXPECT_EQ(SyncedSet({"a", "b", "a"}).to_list({}), (std::vector<std::string>{"a", "b"}));
}

TEST(SyncPassParts, OwnChangesAreAppliedOverOtherWriters) {
  Pending a = test::pending_at("a", 1, 2), b = test::pending_at("b", 3, 4),
          c = test::pending_at("c", 5, 6);
  // Three states are merged: `before` as the pass loaded it, `mine` as the pass changed it, and
  // `now` as others have since saved it. What differs between the first two is carried over to the
  // third.
  State before;
  before.pendingClips = {a, b};
  before.synced = {"x"};
  State mine = before;
  mine.pendingClips = {b};
  // The entry is changed as well as kept, so the merge has to recognise it as the same recording
  // despite the new attempt count.
  mine.pendingClips[0].cut_attempts = 1;
  mine.synced = {"x", "y"};
  mine.patch1306Offered = true;
  State now = before;
  now.pendingClips.push_back(c);  // a recording stored meanwhile
  now.autoClip = true;
  now.lastTier = 9;

  apply_sync_changes(now, before, mine);
  Pending b1 = b;
  b1.cut_attempts = 1;
  // a was removed by the pass, b takes over its new count, and c survives because the pass never
  // knew of it.
  EXPECT_EQ(now.pendingClips, (std::vector<Pending>{b1, c}));
  EXPECT_EQ(now.synced, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(now.patch1306Offered);
  // The pass left autoClip and lastTier as they were, so the values saved meanwhile stand.
  EXPECT_EQ(now.autoClip, true);
  EXPECT_EQ(now.lastTier, 9);
}

TEST_F(SyncPass, AFirstSyncThatSkipsDeathmatchesEndsUpToDate) {
  auto matches = history(1, 4);
  riot.set_history(kPuuid, matches);
  serve_matches(matches);
  // The pass refuses these itself: they join the synced list and are never fetched again.
  for (int n : {2, 4}) {
    // Uses the seed serve_matches gave this match, so the replacement differs from the served
    // details in its queue alone.
    Json dm = match_details(match_id(n), static_cast<std::uint64_t>(n));
    for (const char* key : {"queueID", "queueId"})
      if (dm["matchInfo"].contains(key)) dm["matchInfo"][key] = "deathmatch";
    riot.set_match(match_id(n), dm);
  }
  ASSERT_TRUE(run());
  EXPECT_EQ(uploaded_ids(), std::vector<Json>{(Json{match_id(1), match_id(3)})});
  auto inner = ui.read();
  // Two uploaded and two refused account for all four. If refused matches still counted as
  // remaining, the pass would never reach "Up to date."
  EXPECT_EQ(inner.remaining, 0);
  EXPECT_EQ(inner.detail, "Up to date.");
  State s = load_state();
  EXPECT_EQ(s.synced.size(), 4u);
}

}  // namespace
}  // namespace brenx
