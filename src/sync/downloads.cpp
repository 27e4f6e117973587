/*
 * Takes each id through fetch, normalisation and the completeness filter in turn, so both result
 * lists follow the order of `ids`.
 */
#include "sync/downloads.hpp"

#include "common/clock.hpp"
#include "sync/normalize.hpp"

namespace brenx {

Downloads download_matches(const RiotCall& riot, std::span<const std::string> ids) {
  constexpr std::int64_t kPaceMs = 1500;
  Downloads out;
  for (const auto& id : ids) {
    auto details = fetch_match_details(riot.auth, riot.client_version, riot.shard, id);
    if (!details && riot_status(details.error()) == 429) {
      out.rate_limited = true;
      return out;
    }
    if (details) {
      auto match = normalize_match(*details);
      // Details that fail to normalise are refused just as an incomplete match is.
      if (match && is_complete_match(*match))
        out.kept.push_back(std::move(*match));
      else
        out.refused.push_back(id);
    }
    clock().sleep_ms(kPaceMs);
  }
  return out;
}

}  // namespace brenx
