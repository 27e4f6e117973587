// The lobby's ranks of the current act: the match payload carries a rank only for some players
// and the service stamps ranks only for players it knows, so every player's MMR record is asked
// too, a few at a time.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/json_path.hpp"
#include "sync/lobby.hpp"

namespace brenx {

namespace {

// The age must be strictly below this: an id read 1,799,999 ms ago is still used, one of 1,800,000
// ms is fetched again.
constexpr std::int64_t kActCacheMs = 1'800'000;
// Ten players, for example, go out as groups of 4, 4 and 2.
constexpr std::size_t kLookupsInFlight = 4;

struct ActCache {
  std::mutex mu;
  std::optional<std::string> id;
  std::int64_t read_at_mono_ms = 0;
};

ActCache& act_cache() {
  static ActCache cache;
  return cache;
}

// Runs on its own thread; a failed request becomes a Failure value that carries its message, so
// lookup_mmr_ranks can report it.
RankLookup fetch_player_rank(const RiotAuth& auth, const std::string& version,
                             const ShardInfo& shard, const std::string& act,
                             const std::string& puuid) {
  auto mmr = fetch_player_mmr(auth, version, shard.shard, puuid);
  if (!mmr) return {.kind = RankLookup::Kind::Failure, .error = mmr.error().message()};
  return rank_from_mmr(*mmr, act);
}

}  // namespace

std::optional<std::string> act_from_content(const Json& content) {
  const Json* seasons = json_at(content, {"Seasons"});
  if (!seasons || !seasons->is_array()) return std::nullopt;
  for (const Json& s : *seasons) {
    if (!s.is_object()) continue;
    const Json* active = json_at(s, {"IsActive"});
    auto type = string_at(s, {"Type"});
    if (!active || !active->is_boolean() || !active->get<bool>()) continue;
    if (!type || ascii_lower(*type) != "act") continue;
    // The first active act settles it: if its ID is not a text the result is none, and later
    // entries are not tried.
    return string_at(s, {"ID"});
  }
  return std::nullopt;
}

CurrentAct current_act_id(const RiotAuth& auth, std::string_view client_version,
                          const ShardInfo& shard) {
  ActCache& cache = act_cache();
  {
    // The lock covers the cache check but not the request, so a slow reply doesn't block other
    // users of the cache. Two callers that both miss may both ask, and the later write stays.
    // Failures return before the write, so the next call asks again.
    std::lock_guard l(cache.mu);
    if (cache.id && clock().mono_ms() - cache.read_at_mono_ms < kActCacheMs) return {cache.id, {}};
  }
  auto url = content_url(shard.shard);
  Result<Json> content = url ? riot_remote_get(*url, auth, client_version, kContentMaxBytes)
                             : Result<Json>(std::unexpected(url.error()));
  if (!content)
    return {std::nullopt,
            fmt::format("the current act could not be read ({})", content.error().message())};
  auto id = act_from_content(*content);
  if (!id) return {std::nullopt, "Riot did not say which act is running"};
  std::lock_guard l(cache.mu);
  cache.id = id;
  cache.read_at_mono_ms = clock().mono_ms();
  return {id, {}};
}

void forget_current_act() {
  ActCache& cache = act_cache();
  std::lock_guard l(cache.mu);
  cache.id.reset();
  cache.read_at_mono_ms = 0;
}

RankLookup rank_from_mmr(const Json& mmr, std::string_view act) {
  const Json* latest = json_at(mmr, {"LatestCompetitiveUpdate"});
  // A missing SeasonID is an empty optional and never equals the act. A matching update without a
  // readable tier falls through to the seasonal entry.
  if (latest && string_at(*latest, {"SeasonID"}) == act) {
    if (auto tier = int_at(*latest, {"TierAfterUpdate"}))
      return {.kind = RankLookup::Kind::Rank,
              .tier = *tier,
              .rr = int_at(*latest, {"RankedRatingAfterUpdate"})};
  }
  const Json* seasons = json_at(mmr, {"QueueSkills", "competitive", "SeasonalInfoBySeasonID"});
  if (seasons && seasons->is_object()) {
    auto entry = seasons->find(act);
    if (entry != seasons->end()) {
      if (auto tier = int_at(*entry, {"CompetitiveTier"}))
        return {
            .kind = RankLookup::Kind::Rank, .tier = *tier, .rr = int_at(*entry, {"RankedRating"})};
    }
  }
  return {};
}

void lookup_mmr_ranks(std::vector<Json>& rows, std::span<const std::string> puuids,
                      const std::string& act, const RiotAuth& auth,
                      const std::string& client_version, const ShardInfo& shard,
                      RosterCounts& counts) {
  const std::size_t n = std::min(rows.size(), puuids.size());
  // An empty slot means the lookup never started or threw; that row keeps the rank it had, and no
  // reason is recorded.
  std::vector<std::optional<RankLookup>> answers(n);
  // Groups of four: each lookup gets its own copies and hands back its player's index.
  for (std::size_t first = 0; first < n; first += kLookupsInFlight) {
    std::vector<std::pair<std::size_t, std::future<RankLookup>>> group;
    for (std::size_t i = first; i < std::min(n, first + kLookupsInFlight); ++i) {
      try {
        group.emplace_back(i, std::async(std::launch::async, fetch_player_rank, auth,
                                         client_version, shard, act, puuids[i]));
      } catch (const std::system_error&) {
        // No thread for this lookup: its player stays without an answer.
      }
    }
    // Waits for the whole group before the next one starts, which is what keeps the limit of four.
    // get() rethrows what a lookup threw; catching it here keeps the other answers.
    for (auto& [i, f] : group) {
      try {
        answers[i] = f.get();
      } catch (...) {
        // A lookup that produced nothing leaves its player without an answer.
      }
    }
  }

  // Rows are changed on the calling thread once the lookups are done, so the workers never touch
  // them and no lock is needed.
  for (std::size_t i = 0; i < n; ++i) {
    if (!answers[i]) continue;
    const RankLookup& a = *answers[i];
    if (a.kind == RankLookup::Kind::Failure) {
      if (!counts.reason) counts.reason = a.error;
      continue;
    }
    if (a.kind == RankLookup::Kind::NoRank) continue;
    Json& row = rows[i];
    auto from = row.find("rankFrom");
    // This row's payload rank is being replaced, so its count moves over: 3 payload and 0 MMR
    // become 2 and 1. Otherwise finish_roster would subtract the row twice and report too few
    // service stamps.
    if (from != row.end() && *from == "riot" && counts.payload > 0) --counts.payload;
    row["rank"] = {{"tier", a.tier}, {"rr", a.rr ? Json(*a.rr) : Json()}, {"label", nullptr}};
    row["rankFrom"] = "riot-mmr";
    ++counts.mmr;
  }
}

}  // namespace brenx
