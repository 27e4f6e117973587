/*
 * Builds the world the sync tests run in. The constructor signs in, installs the five fake
 * subsystems as the process-wide sync services and registers stateful replies for the service's
 * endpoints. The check and upload routes share `held`, so a match uploaded by one pass is reported
 * as known to the next check. The helpers make a history and matching match details to serve, then
 * read back the request bodies and log lines a pass left behind.
 */
#include "sync/sync_fixture.hpp"

#include <fmt/format.h>

#include "kit/ipc_call.hpp"

namespace brenx::test {

std::string match_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

Pending pending_at(std::string file, std::int64_t start_ms, std::int64_t stop_ms) {
  Pending p;
  p.file = std::move(file);
  p.started_at_ms = start_ms;
  p.stopped_at_ms = stop_ms;
  return p;
}

SyncTest::SyncTest() {
  sign_in_as("a1");
  sync_services() = {capture, clips, aim, cap, replays};
  riot.set_client_version("release-10.00-shipping-1-1");
  // Taken from riot_call() so that the tokens the fake expects cannot drift from those a pass is
  // given.
  riot.expect_tokens(riot_call().auth.access_token, riot_call().auth.entitlements_token);

  brenx.on("POST", "/api/kelvane/sync/check", [this](const Received& r) {
    Json ids = r.json().value("matchIds", Json::array());
    Json known = Json::array(), unknown = Json::array();
    for (const auto& id : ids)
      (held.contains(id.get<std::string>()) ? known : unknown).push_back(id);
    Json reply = {{"known", known}, {"unknown", unknown}, {"replayWanted", Json::array()}};
    // Without a count set by the test the field is left out, so both shapes of the reply can be
    // tried.
    if (held_count) reply["stored"] = *held_count;
    return Reply::json(reply);
  });
  brenx.on("POST", "/api/kelvane/sync/matches", [this](const Received& r) {
    Json results = Json::array();
    for (const auto& m : r.json().value("matches", Json::array())) {
      std::string id = m["matchInfo"].value("matchId", "");
      held.insert(id);
      results.push_back({{"matchId", id}, {"stored", true}, {"replay", false}});
    }
    return Reply::json({{"results", results}});
  });
  brenx.on("POST", "/api/kelvane/highlights", [this](const Received& r) {
    auto it = highlights.find(r.json().value("matchId", ""));
    return it == highlights.end() ? Reply::json({{"error", "No such match"}}, 404)
                                  : Reply::json(it->second);
  });
  brenx.on("POST", "/api/kelvane/sync/names", [](const Received& r) {
    Json names = r.json().value("names", Json::array());
    return Reply::json({{"needed", Json::array()}, {"updated", names.size()}});
  });
  brenx.on("POST", "/api/kelvane/sync/career", [](const Received&) { return Reply::json({}); });
}

// The global services hold shared pointers to this test's fakes, so they must be cleared before
// the next test.
SyncTest::~SyncTest() { reset_sync_services(); }

RiotCall SyncTest::riot_call() const {
  return {{"riot-access", "riot-entitlements"}, "release-10.00-shipping-1-1", "eu"};
}

std::vector<std::string> SyncTest::logs() const { return log_lines(ui); }

bool SyncTest::logged(std::string_view line) const {
  auto all = logs();
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::vector<HistoryMatch> SyncTest::history(int first, int count, std::int64_t newest_ms) const {
  std::vector<HistoryMatch> out;
  // The index is widened before multiplying, because 597 hours in milliseconds no longer fit in 32
  // bits.
  for (int i = 0; i < count; ++i)
    out.push_back({match_id(first + i), newest_ms - static_cast<std::int64_t>(i) * 3'600'000});
  return out;
}

Json SyncTest::match_details(const std::string& id, std::uint64_t seed) const {
  // The first player is the signed-in one.
  return make_player_match({.rounds = 1, .seed = seed}, id, kPuuid);
}

void SyncTest::serve_matches(std::span<const HistoryMatch> matches) {
  // Seeds count up from 1, so with history(1, n) match k has seed k and a test can rebuild its
  // exact details.
  std::uint64_t seed = 1;
  for (const auto& m : matches) riot.set_match(m.match_id, match_details(m.match_id, seed++));
}

std::vector<Json> SyncTest::bodies(const std::string& path) const {
  std::vector<Json> out;
  for (const auto& r : brenx.requests("POST", path)) out.push_back(r.json());
  return out;
}

}  // namespace brenx::test
