// The main window asks for `snapshot` every two seconds and the overlay every 400 ms: this
// measures building and serialising the reply in its worst case, with the log full at 200 lines,
// a full lobby of ten players and an account answer with twenty recent matches.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/snapshot.hpp"
#include "app/ui_state.hpp"

namespace {

// The index completes the last group of the puuid to twelve digits, so it has to stay between 0
// and 9. Indexes 0 to 4 are Blue and the others Red, which splits ten players five against five,
// and index 0 is the user.
brenx::OJson player(int i) {
  return {{"puuid", "9f1c2d3e-4b5a-4c6d-8e7f-00112233445" + std::to_string(i)},
          {"team", i < 5 ? "Blue" : "Red"}, {"isYou", i == 0},
          {"agentId", "add6443a-41bd-e414-f6ad-e58d267f4e95"}, {"agentName", "Jett"},
          {"mainAgent", "Jett"}, {"riotId", "Player " + std::to_string(i) + "#EUW"},
          {"hidden", false}, {"rank", {{"tier", 18}, {"label", "Diamond 1"}, {"rr", 42}}},
          {"rankFrom", "riot"}, {"rankUnavailable", false},
          {"brenx", {{"username", "p" + std::to_string(i)}, {"avatarUrl", "/avatars/p.png"}}},
          {"known", true}, {"thin", false}, {"kd", 1.23}, {"winRate", 0.54}, {"avgAcs", 231.5},
          {"hsPct", 0.27}, {"matches", 140}};
}

// Every third row, starting with row 0, is a loss, so twenty rows hold 7 losses and 13 wins. The
// figures agree with each other: a combat score of 5400 over 22 rounds is the acs of 245.
brenx::OJson recent(int i) {
  return {{"riotMatchId", "0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a" + std::to_string(i)},
          {"outcome", i % 3 ? "win" : "loss"}, {"startedAt", "2026-05-01T18:00:00.000Z"},
          {"durationMs", 2'100'000}, {"score", "13-9"}, {"map", "Ascent"},
          {"queue", "competitive"}, {"agentId", "add6443a-41bd-e414-f6ad-e58d267f4e95"},
          {"agentName", "Jett"}, {"kills", 21}, {"deaths", 14}, {"assists", 5},
          {"combatScore", 5400}, {"roundsPlayed", 22}, {"acs", 245}, {"damage", 3300},
          {"shots", 400}, {"headshots", 90}, {"rrEarned", 18}, {"hasReplay", true}};
}

// Builds the player and match arrays first, then puts them into the state along with the log,
// names and status. It appends to the log, so it expects a fresh state and one call.
void fill_worst_case(brenx::UiState& ui) {
  brenx::OJson players = brenx::OJson::array();
  for (int i = 0; i < 10; ++i) players.push_back(player(i));
  brenx::OJson rows = brenx::OJson::array();
  for (int i = 0; i < 20; ++i) rows.push_back(recent(i));
  ui.update([&](brenx::UiInner& in) {
    // The seconds run from 10 to 59 and start over, four times in 200 lines, so they keep two
    // digits and the time stays well formed.
    for (int i = 0; i < 200; ++i)
      in.log.push_back("15:03:" + std::to_string(10 + i % 50) +
                       "  Sync pass failed: could not reach pd.eu.a.pvp.net (retrying in " +
                       std::to_string(i) + "s)");
  });
  ui.set_status(brenx::UiStatus::Connected, "Synced.");
  ui.set_user_name("ana");
  ui.set_riot_id("Ace#EUW");
  ui.set_roster(brenx::OJson{{"players", players}, {"you", {{"map", "Ascent"}, {"agents", {"Jett"}}}}});
  ui.set_account(brenx::OJson{{"profile", {{"username", "ana"}, {"displayName", "Ana"}}},
                              {"link", {{"riotId", "Ace#EUW"}}}, {"recent", rows},
                              {"rank", {{"tier", 18}, {"label", "Diamond 1"}, {"rr", 42}}}});
  // The same content as the first recent row, so it is a loss.
  ui.set_last_match(recent(0));
}

}  // namespace

// The state is filled once outside the loop, so the timing covers only building the reply and
// turning it into text. The variable is set before the state exists, and lookups under that folder
// find nothing.
static void BM_SnapshotReply(benchmark::State& st) {
  ::setenv("LOCALAPPDATA", "/nonexistent", 1);
  brenx::UiState ui;
  fill_worst_case(ui);
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = brenx::snapshot(ui).dump();
    bytes = text.size();
    // Marks the text as used, so the compiler cannot drop the work that made it.
    benchmark::DoNotOptimize(text.data());
  }
  // A plain counter, not a rate or a sum: the size of the last reply.
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotReply)->Unit(benchmark::kMicrosecond);
