#pragma once
// The match-history sync pass: one full sync of the signed-in player's matches with the service,
// and the offer of older matches that the service may want again.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "sync/riot_remote.hpp"

namespace brenx {

class UiState;

// What each call of the player's Riot services in a pass carries.
struct RiotCall {
  RiotAuth auth;
  std::string client_version;
  std::string shard;  // the player-data host's shard
};

// One match of the player's history: its id and start (ms since the epoch, 0 when unknown).
struct HistoryEntry {
  std::string match_id;
  std::int64_t start_ms = 0;
  bool operator==(const HistoryEntry&) const = default;
};

// One history item: the id is "MatchID", else "matchId" (texts); the start is "GameStartTime"
// when it is an integer in the signed 64-bit range, else "gameStartTime" when it is (an integer
// above that range counts as 0), else 0. None when the item is no object or has no text id.
std::optional<HistoryEntry> history_entry(const Json& item);

// The match ids that need no further work: the stored `synced` list and what a pass adds.
class SyncedSet {
 public:
  static constexpr std::size_t kKeep = 500;

  explicit SyncedSet(const std::vector<std::string>& stored);
  bool contains(const std::string& id) const { return ids_.contains(id); }
  void add(const std::string& id);

  // The list to store, oldest first, at most kKeep ids: the ids that are not in `history` in the
  // order they were learnt, then those of `history` from its oldest match to its newest. When
  // there are more, the oldest go, so the player's recent matches are never dropped and checked
  // again on every pass.
  std::vector<std::string> to_list(std::span<const HistoryEntry> history) const;

 private:
  std::unordered_set<std::string> ids_;
  std::vector<std::string> order_;
};

// The history's ids, in order, that are not in the set.
std::vector<std::string> unseen_match_ids(std::span<const HistoryEntry> history,
                                          const SyncedSet& synced);

// For every match in order, the text "puuid" of each element of its "players"; repeats stay.
std::vector<std::string> player_puuids(std::span<const Json> matches);

// The names post's entries {"puuid", "gameName", "tagLine"}, in the collection's order.
Json name_entries(const std::map<std::string, ResolvedName>& names);

// Applies what a long piece of work changed in its own copy of the settings (from `before` to
// `after`) to the record as it is now: the sync keys, and the pending recordings it released or
// changed (matched by file), leaving every other key and recording as the other writers left it.
void apply_sync_changes(State& now, const State& before, const State& after);

// Offers matches of the history that the service has not been offered yet, at most 25, and sends
// the service the ones it wants again (at most 5). Changes `replayAsked` and the one-time flags
// of `s` (the caller saves it); never fails.
void offer_resyncs(UiState& ui, const RiotCall& riot, std::span<const HistoryEntry> history,
                   State& s);

// One full match sync of the player `puuid`. Fails only when the service's match check fails,
// after saving what the pass had changed up to then.
Result<void> run_sync_pass(UiState& ui, const RiotCall& riot, std::string_view puuid);

}  // namespace brenx
