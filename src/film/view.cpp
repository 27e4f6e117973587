#include "film/view.hpp"

#include <cmath>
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

// Moves a member out of the report once nothing else needs it: the facts carry the report's
// largest parts, and a copy of them would cost about as much as reading the file.
Json taken(Json& report, std::string_view key) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(key);
  return it == report.end() ? Json(nullptr) : std::move(*it);
}

Json path_or_null(const fs::path& p) {
  auto text = existing_path_text(p);
  return text ? Json(std::move(*text)) : Json(nullptr);
}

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

Json seen_view(const fs::path& data, std::string_view key, std::int64_t life, const Json* fight) {
  if (!fight) return nullptr;
  const Json* offset = json_at(*fight, {"sight", "offset_at_seen"});
  const Json* dx = offset ? json_at(*offset, {"dx"}) : nullptr;
  const Json* dy = offset ? json_at(*offset, {"dy"}) : nullptr;
  if (!dx || !dy || !dx->is_number() || !dy->is_number()) return nullptr;
  auto thumb = existing_path_text(seen_image_path(data, key, life));
  if (!thumb) return nullptr;
  return {{"thumb", std::move(*thumb)},
          {"dx", finite_or_null(*dx)},
          {"dy", finite_or_null(*dy)},
          {"headDy", copied(*fight, {"sight", "head_dy_at_seen"})},
          {"hx", copied(*offset, {"hx"})},
          {"hy", copied(*offset, {"hy"})},
          {"ty", copied(*offset, {"ty"})}};
}

Json clip_views(const fs::path& data, std::string_view key, const Json& report) {
  Json out = Json::array();
  for (const FightWindow& w : fight_windows(report)) {
    const Json* f = fight_of_life(report, w.life);
    out.push_back({{"life", w.life},
                   {"fromMs", w.from_ms},
                   {"toMs", w.to_ms},
                   {"file", path_or_null(fight_clip_path(data, key, w.life))},
                   {"thumb", path_or_null(fight_image_path(data, key, w.life))},
                   {"preview", path_or_null(preview_clip_path(data, key, std::to_string(w.life)))},
                   {"seen", seen_view(data, key, w.life, f)},
                   {"seenMs", f ? copied(*f, {"sight", "enemy_seen_ms"}) : Json(nullptr)},
                   {"dealt", f ? copied(*f, {"report", "dealt"}) : Json(nullptr)}});
  }
  return out;
}

Json won_clip_views(const fs::path& data, std::string_view key, const Json& report) {
  Json out = Json::array();
  for (const WonFight& w : won_fights(report, nullptr)) {
    std::string name = w.name();
    auto file = existing_path_text(named_fight_clip_path(data, key, name));
    if (!file) continue;
    out.push_back({{"id", name},
                   {"life", w.life},
                   {"n", w.number},
                   {"startMs", w.start_ms},
                   {"endMs", w.end_ms},
                   {"fromMs", w.from_ms},
                   {"toMs", w.to_ms},
                   {"file", std::move(*file)},
                   {"thumb", path_or_null(named_fight_image_path(data, key, name))},
                   {"preview", path_or_null(preview_clip_path(data, key, name))}});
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

// The review's own list of won fights when it has one, else the report's.
Json won_list(const Json& review, const Json& report) {
  if (const Json* w = array_at(review, {"wonFights"})) return *w;
  if (const Json* w = array_at(review, {"won"})) return *w;
  return copied(report, {"won"});
}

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

std::optional<Json> film_match_detail(const fs::path& data, const Entry& entry, bool with_facts) {
  std::optional<Json> read = read_json_file(aim_report_path_for_key(data, entry.key));
  if (!read) return std::nullopt;
  Json& report = *read;
  std::optional<Json> stored = read_json_file(review_path(data, entry.key));
  Json review = stored && stored->is_object() && array_at(*stored, {"fights"}) ? std::move(*stored)
                                                                               : offline_review(report, entry.key);

  Json view = Json::object();
  view["key"] = entry.key;
  view["createdMs"] = entry.created_ms;
  view["playedMs"] = entry.played_ms > kBelievableAfterMs ? entry.played_ms : entry.created_ms;
  view["recording"] = copied(report, {"recording"});
  view["cutting"] = !entry.cut;
  view["uploaded"] = entry.uploaded;
  view["stage"] = !entry.cut ? "cutting" : !entry.uploaded ? "sending" : "ready";
  view["inMatch"] = in_match();
  view["offline"] = is_true_at(review, {"offline"});
  view["matchId"] = copied(report, {"match_id"});
  view["replay"] = has_replay(report);
  view["won"] = won_list(review, report);
  view["clips"] = clip_views(data, entry.key, report);
  view["wonClips"] = won_clip_views(data, entry.key, report);
  view["review"] = std::move(review);
  if (!with_facts) {
    view["weapons"] = copied(report, {"weapons"});
    return view;
  }
  Json facts = Json::object();
  facts["errors"] = shot_errors(report);
  facts["weapons"] = taken(report, "weapons");
  view["weapons"] = facts["weapons"];
  for (std::string_view name : {"fights", "won", "version", "outline", "geometry", "crosshair_height"})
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
