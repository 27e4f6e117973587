/*
 * Maps an affinity to its shard and region through a fixed table, and holds the one replaceable
 * full-round callback behind a mutex.
 */
#include "sync/session_types.hpp"

#include <mutex>

#include "common/text.hpp"

namespace brenx {

ShardInfo shard_info_for(std::string_view affinity) {
  const std::string lower = ascii_lower(affinity);
  struct Row {
    std::string_view affinity, shard, region;
  };
  static constexpr Row kTable[] = {
      {"na", "na", "na"}, {"br", "na", "br"}, {"latam", "na", "latam"}, {"eu", "eu", "eu"},
      {"ap", "ap", "ap"}, {"kr", "kr", "kr"}, {"pbe", "pbe", "na"},
  };
  // Matches the lowered copy but returns the caller's spelling: "LATAM" gives affinity "LATAM",
  // shard "na", region "latam".
  for (const auto& r : kTable)
    if (r.affinity == lower) return {std::string(affinity), std::string(r.shard), std::string(r.region), true};
  return {std::string(affinity), lower, lower, false};
}

namespace {
std::mutex g_round_mu;
// Never starts empty, since calling an empty std::function throws.
FullRoundFn g_round = [](const FullRoundInputs&) -> Result<void> { return {}; };
}  // namespace

void set_full_round(FullRoundFn fn) {
  std::lock_guard l(g_round_mu);
  g_round = std::move(fn);
}

FullRoundFn full_round() {
  std::lock_guard l(g_round_mu);
  // Copied under the lock, so the caller runs the round without holding it.
  return g_round;
}

}  // namespace brenx
