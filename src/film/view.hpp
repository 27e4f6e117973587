#pragma once
// The match review view: everything the Film screen shows of one match in one JSON object (keys
// sorted): its stage in the Film store, its lost-fight clips with thumbnails, seen frames and
// previews, its won clips, and its review, the service's stored one or, without one, the review
// built here from each lost fight's facts. It only reads: the report, the stored review, the
// entry and the fight files.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/json.hpp"
#include "film/fights.hpp"
#include "film/store.hpp"

namespace brenx::film {

// The review built here when the service has sent none: {"ok", "offline", "rulesVersion",
// "recordingKey", "match", "fights"}, one facts object per entry of the report's `fights`.
Json offline_review(const Json& report, std::string_view key);

// What the view takes of a match's report, kept by the Film list between calls so that an
// unchanged report is not read again.
struct MatchInputs {
  struct Lost {
    FightWindow window;
    Json seen;      // the seen frame's view without its "thumb"; null without the offset
    Json seen_ms;
    Json dealt;
  };
  Json recording;
  Json match_id;
  Json report_won;
  Json weapons;
  bool replay = false;
  std::vector<Lost> lost;
  std::vector<WonFight> won;
  Json offline;  // the offline review
};
MatchInputs match_inputs(const Json& report, std::string_view key);

// The view of an entry from its report's inputs and its stored review (none, or any value: only
// an object with a `fights` list is used); without the aim facts. Beside a stored review it carries
// the offline review too ("offlineReview", with the report's won fights as "won").
Json match_view(const fs::path& data, const Entry& entry, const MatchInputs& in, const Json* stored);

// The view of an entry; with `with_facts` it also carries the report's measured facts ("facts").
// None when the match's report cannot be read or is not JSON.
std::optional<Json> film_match_detail(const fs::path& data, const Entry& entry, bool with_facts);

// film_match: the view of one match, with its facts.
void register_film_view_commands(Dispatcher& d, const App& app);

}  // namespace brenx::film
