#include "film/view.hpp"

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/wrappers.hpp"
#include "common/files.hpp"
#include "common/json_path.hpp"
#include "film/entries.hpp"
#include "film/facts.hpp"
#include "film/fights.hpp"

namespace brenx::film {

namespace {

// The member moved out of the report (null when missing).
Json taken(Json& report, std::string_view key) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(key);
  return it == report.end() ? Json(nullptr) : std::move(*it);
}

// The names in a match's Film folder, listed once: a view asks after a few files per fight, and
// the Film list asks for every match every few seconds.
class FolderFiles {
 public:
  explicit FolderFiles(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A link counts only when what it leads to is there.
      if (it->is_symlink(ec) && !exists_at(it->path())) continue;
      names_.insert(it->path().filename().string());
    }
  }
  // The path's text when its file is there, else null.
  Json path_or_null(const fs::path& p) const {
    return names_.contains(p.filename().string()) ? Json(p.string()) : Json(nullptr);
  }

 private:
  std::unordered_set<std::string> names_;
};

Json finite_or_null(const Json& v) {
  double d = v.get<double>();
  return std::isfinite(d) ? Json(d) : Json(nullptr);
}

bool is_replay(const Json* v) { return v && *v == "replay"; }

// Whether the report carries measurements taken from the game's replay.
bool has_replay(const Json& report) {
  const Json* replay = json_at(report, {"replay"});
  if (replay && replay->is_object()) return true;
  const Json* fights = array_at(report, {"fights"});
  if (!fights) return false;
  for (const Json& f : *fights) {
    if (is_replay(json_at(f, {"crouch_source"})) || is_replay(json_at(f, {"movement", "source"})) ||
        is_replay(json_at(f, {"movement", "stop", "source"})))
      return true;
    if (const Json* crouch = array_at(f, {"crouch"}))
      for (const Json& c : *crouch)
        if (is_replay(json_at(c, {"source"}))) return true;
  }
  return false;
}

// The seen frame's numbers, when the offset at the first sight has them.
Json seen_numbers(const Json* fight) {
  if (!fight) return nullptr;
  const Json* offset = json_at(*fight, {"sight", "offset_at_seen"});
  const Json* dx = offset ? json_at(*offset, {"dx"}) : nullptr;
  const Json* dy = offset ? json_at(*offset, {"dy"}) : nullptr;
  if (!dx || !dy || !dx->is_number() || !dy->is_number()) return nullptr;
  return {{"dx", finite_or_null(*dx)},
          {"dy", finite_or_null(*dy)},
          {"headDy", copied(*fight, {"sight", "head_dy_at_seen"})},
          {"hx", copied(*offset, {"hx"})},
          {"hy", copied(*offset, {"hy"})},
          {"ty", copied(*offset, {"ty"})}};
}

Json clip_views(const fs::path& data, std::string_view key, const MatchInputs& in, const FolderFiles& files) {
  Json out = Json::array();
  for (const MatchInputs::Lost& l : in.lost) {
    const std::int64_t life = l.window.life;
    Json seen = nullptr;
    if (!l.seen.is_null()) {
      Json thumb = files.path_or_null(seen_image_path(data, key, life));
      if (!thumb.is_null()) {
        seen = l.seen;
        seen["thumb"] = std::move(thumb);
      }
    }
    out.push_back({{"life", life},
                   {"fromMs", l.window.from_ms},
                   {"toMs", l.window.to_ms},
                   {"deathMs", l.window.death_ms},
                   {"file", files.path_or_null(fight_clip_path(data, key, life))},
                   {"thumb", files.path_or_null(fight_image_path(data, key, life))},
                   {"preview", files.path_or_null(preview_clip_path(data, key, std::to_string(life)))},
                   {"seen", std::move(seen)},
                   {"seenMs", l.seen_ms},
                   {"dealt", l.dealt}});
  }
  return out;
}

Json won_clip_views(const fs::path& data, std::string_view key, const MatchInputs& in, const FolderFiles& files) {
  Json out = Json::array();
  for (const WonFight& w : in.won) {
    std::string name = w.name();
    Json file = files.path_or_null(named_fight_clip_path(data, key, name));
    if (file.is_null()) continue;
    out.push_back({{"id", name},
                   {"life", w.life},
                   {"n", w.number},
                   {"startMs", w.start_ms},
                   {"endMs", w.end_ms},
                   {"fromMs", w.from_ms},
                   {"toMs", w.to_ms},
                   {"file", std::move(file)},
                   {"thumb", files.path_or_null(named_fight_image_path(data, key, name))},
                   {"preview", files.path_or_null(preview_clip_path(data, key, name))}});
  }
  return out;
}

// The shooting error of each shot event that has one.
Json shot_errors(const Json& report) {
  Json out = Json::array();
  const Json* events = array_at(report, {"events"});
  if (!events) return out;
  for (const Json& e : *events) {
    const Json* kind = json_at(e, {"kind"});
    const Json* deg = json_at(e, {"error_deg"});
    if (!kind || *kind != "shot" || !deg || !deg->is_number()) continue;
    out.push_back({{"t", copied(e, {"t"})}, {"deg", *deg}});
  }
  return out;
}

bool usable_review(const Json* stored) { return stored && stored->is_object() && array_at(*stored, {"fights"}); }

}  // namespace

Json offline_review(const Json& report, std::string_view key) {
  Json fights = Json::array();
  std::int64_t bullets = 0;
  std::int64_t without_firing = 0;
  if (const Json* list = array_at(report, {"fights"}))
    for (const Json& f : *list) {
      Json facts = fight_facts(report, f);
      if (auto n = int_at(facts, {"result", "bullets"}); n && *n > 0) bullets += *n;
      if (is_true_at(f, {"died_without_firing"})) ++without_firing;
      fights.push_back(std::move(facts));
    }
  Json match = {{"matchId", copied(report, {"match_id"})},
                {"map", nullptr},
                {"queue", nullptr},
                {"playedAt", copied(report, {"recording", "started_at_ms"})},
                {"lostFights", fights.size()},
                {"bullets", bullets},
                {"hits", nullptr},
                {"diedWithoutFiring", without_firing},
                {"pulls",
                 {{"tap", copied(report, {"totals", "pulls", "tap"})},
                  {"burst", copied(report, {"totals", "pulls", "burst"})},
                  {"spray", copied(report, {"totals", "pulls", "spray"})}}}};
  return {{"ok", true},
          {"offline", true},
          {"rulesVersion", 0},
          {"recordingKey", std::string(key)},
          {"match", std::move(match)},
          {"fights", std::move(fights)}};
}

MatchInputs match_inputs(const Json& report, std::string_view key) {
  MatchInputs in;
  in.recording = copied(report, {"recording"});
  in.match_id = copied(report, {"match_id"});
  in.report_won = copied(report, {"won"});
  in.weapons = copied(report, {"weapons"});
  in.replay = has_replay(report);
  for (const FightWindow& w : fight_windows(report)) {
    const Json* f = fight_of_life(report, w.life);
    in.lost.push_back({w, seen_numbers(f), f ? copied(*f, {"sight", "enemy_seen_ms"}) : Json(nullptr),
                       f ? copied(*f, {"report", "dealt"}) : Json(nullptr)});
  }
  in.won = won_fights(report, nullptr);
  in.offline = offline_review(report, key);
  return in;
}

Json match_view(const fs::path& data, const Entry& entry, const MatchInputs& in, const Json* stored) {
  const Json& review = usable_review(stored) ? *stored : in.offline;
  FolderFiles files(film_dir(data, entry.key));
  Json view = Json::object();
  view["key"] = entry.key;
  view["createdMs"] = entry.created_ms;
  view["playedMs"] = entry.played_ms > kBelievableAfterMs ? entry.played_ms : entry.created_ms;
  view["recording"] = in.recording;
  view["cutting"] = !entry.cut;
  view["uploaded"] = entry.uploaded;
  view["stage"] = !entry.cut ? "cutting" : !entry.uploaded ? "sending" : "ready";
  view["inMatch"] = in_match();
  view["offline"] = is_true_at(review, {"offline"});
  view["matchId"] = in.match_id;
  view["replay"] = in.replay;
  // The review's own list of won fights when it has one, else the report's.
  if (const Json* w = array_at(review, {"wonFights"})) view["won"] = *w;
  else if (const Json* w = array_at(review, {"won"})) view["won"] = *w;
  else view["won"] = in.report_won;
  view["weapons"] = in.weapons;
  view["clips"] = clip_views(data, entry.key, in, files);
  view["wonClips"] = won_clip_views(data, entry.key, in, files);
  view["review"] = review;
  // The service's review need not carry every figure this PC read of a fight (the death's time,
  // the headline, the bullets): the review built here goes beside it, with the report's won
  // fights, so that the pages can still show them.
  if (&review != &in.offline) {
    Json offline = in.offline;
    offline["won"] = in.report_won;
    view["offlineReview"] = std::move(offline);
  }
  return view;
}

std::optional<Json> film_match_detail(const fs::path& data, const Entry& entry, bool with_facts) {
  std::optional<Json> read = read_json_file(aim_report_path_for_key(data, entry.key));
  if (!read) return std::nullopt;
  Json& report = *read;
  std::optional<Json> stored = read_json_file(review_path(data, entry.key));
  Json view = match_view(data, entry, match_inputs(report, entry.key), stored ? &*stored : nullptr);
  if (!with_facts) return view;
  // The facts carry the report's largest parts: they are moved out of it, not copied, once
  // nothing else needs the report.
  Json facts = Json::object();
  facts["errors"] = shot_errors(report);
  for (std::string_view name : {"fights", "won", "weapons", "version", "outline", "geometry", "crosshair_height"})
    facts[std::string(name)] = taken(report, name);
  view["facts"] = std::move(facts);
  return view;
}

void register_film_view_commands(Dispatcher& d, const App&) {
  // A long match's report is several megabytes: it is read and parsed on the task pool, not on the
  // window's thread.
  add_async(d, "film_match", {"key"}, [](const std::string& key) -> Result<Json> {
    // The key becomes a folder name: nothing is looked up before it is known to be one.
    if (!valid_film_key(key)) return fail("That is not a match on this PC.");
    fs::path data = data_dir();
    auto entry = read_film_entry(data, key);
    if (!entry) return fail("That match's film is no longer on this PC.");
    auto view = film_match_detail(data, *entry, true);
    if (!view) return fail("That match's film could not be read.");
    return std::move(*view);
  });
}

}  // namespace brenx::film
