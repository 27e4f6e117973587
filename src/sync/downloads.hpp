#pragma once
// Fetching and normalising match details one after another, as both the sync pass and the offer
// of older matches do. Internal to the sync.
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "sync/sync_pass.hpp"

namespace brenx {

struct Downloads {
  std::vector<Json> kept;            // complete normalised matches, in order
  std::vector<std::string> refused;  // ids whose details the filter refused
  bool rate_limited = false;         // Riot answered 429; nothing was fetched after it
};

// Fetches each match's details and keeps the complete normalised ones, waiting 1.5 s after each
// attempt (on the program's clock) but not after a 429, which ends the downloads at once. Other
// failures are dropped: the match is asked for again another time.
Downloads download_matches(const RiotCall& riot, std::span<const std::string> ids);

// `items` cut into runs of at most `size`, in order.
template <class T>
std::vector<std::vector<T>> slices(std::span<const T> items, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t at = 0; at < items.size(); at += size)
    out.emplace_back(
        items.begin() + static_cast<std::ptrdiff_t>(at),
        items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + size)));
  return out;
}

}  // namespace brenx
