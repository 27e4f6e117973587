#pragma once
// What Film makes from a cut match besides its clips: the seen frames of its lost fights and
// its fight previews, from the clips; and the reviews that may be asked for again under newer
// review rules.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "film/job.hpp"
#include "film/store.hpp"

namespace brenx::film {

// One still per lost fight at the moment the enemy was first seen, from its clip, when the
// moment lies in the clip's window and the still is not there yet. Stops when a match starts,
// when the user deleted the match meanwhile (film_entry_deleted), and after a run that stalled
// (no progress for its bound).
void make_seen_images(const fs::path& data, std::string_view key, const Json& report, const FilmTool& tool);

// The three-second previews of the match's fights that are not there yet; gives how many were
// made. Stops when a match starts, after a run that stalled, and when the user deleted the
// match meanwhile (then none counts as made).
int make_fight_previews(const fs::path& data, std::string_view key, const Json& report, const FilmTool& tool);

// The uploaded entries whose stored review is the service's (not offline), with the review's
// rules version (0 when it states none), in entry order.
std::vector<std::pair<std::string, std::int64_t>> review_rule_versions(const std::vector<Entry>& entries,
                                                                        const fs::path& data);

}  // namespace brenx::film
