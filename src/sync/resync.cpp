// Offering older matches to the service again, so that it can ask for data it learnt to store
// after they were first sent.
#include <fmt/format.h>

#include <algorithm>

#include "app/ui_state.hpp"
#include "brenx/endpoints.hpp"
#include "sync/downloads.hpp"
#include "common/json_path.hpp"
#include "sync/sync_pass.hpp"

namespace brenx {

void offer_resyncs(UiState& ui, const RiotCall& riot, std::span<const HistoryEntry> history,
                   State& s) {
  constexpr std::size_t kOffer = 25;
  constexpr std::size_t kFetch = 5;
  constexpr std::size_t kAskedKept = 500;

  // Clearing the asked list makes the whole history eligible again, and the flag in the state
  // keeps that to one time. This must come before the offer is built, which skips ids in that
  // list.
  if (!s.patch1306Offered) {
    s.replayAsked.clear();
    s.patch1306Offered = true;
    ui.log_line(
        "Older matches will be offered to Brenx again once, to add VALORANT 13.06's Performance "
        "Score.");
  }
  if (!s.abilityCastsOffered) {
    s.replayAsked.clear();
    s.abilityCastsOffered = true;
    ui.log_line("Recent matches will be offered to Brenx again once, to add ability casts.");
  }

  // Takes the first 25 ids, in history order, that are not in the asked list.
  std::vector<std::string> offer;
  for (const auto& e : history) {
    if (offer.size() == kOffer) break;
    if (std::find(s.replayAsked.begin(), s.replayAsked.end(), e.match_id) == s.replayAsked.end())
      offer.push_back(e.match_id);
  }
  if (offer.empty()) return;

  // A failed check returns before the ids are noted as asked, so a later call can offer them
  // again.
  auto check = check_matches(offer);
  if (!check) return;
  s.replayAsked.insert(s.replayAsked.end(), offer.begin(), offer.end());
  // New ids go to the end, so the oldest are dropped from the front: 490 kept plus 25 offered
  // makes 515, and the first 15 go.
  if (s.replayAsked.size() > kAskedKept)
    s.replayAsked.erase(s.replayAsked.begin(),
                        s.replayAsked.end() - static_cast<std::ptrdiff_t>(kAskedKept));

  std::vector<std::string> wanted =
      keep_match_ids(check->replayWanted, [&ui](const std::string& line) { ui.log_line(line); });
  if (wanted.size() > kFetch) wanted.resize(kFetch);
  Downloads got = download_matches(riot, wanted);

  std::int64_t with_positions = 0;
  for (const auto& slice : slices<Json>(got.kept, 5)) {
    auto reply = upload_matches(slice);
    const Json* results = reply ? array_at(*reply, {"results"}) : nullptr;
    // A failed upload, or a reply without a results array, skips just this slice.
    if (!results) continue;
    // Counts what the service confirms with a true `replay`, not what was sent.
    for (const auto& r : *results)
      if (is_true_at(r, {"replay"})) ++with_positions;
  }
  if (with_positions > 0)
    ui.log_line(
        fmt::format("Added positions to {} older matches for Brenx Coach.", with_positions));
}

}  // namespace brenx
