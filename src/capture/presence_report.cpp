/*
 * Turns a presence into what the rest of the program shows or sends: a JSON body, a log line and
 * the game fields of UiState. An absent presence means the game is closed, and each function
 * handles that case before it looks at a field.
 */
#include "capture/presence_report.hpp"

#include <fmt/format.h>

#include "app/paths.hpp"

namespace brenx {

namespace {

std::string last_segment(const std::string& path) {
  // A map path such as "/Game/Maps/Ascent/Ascent" gives "Ascent"; a text without a slash is
  // returned whole.
  auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

bool in_match_phase(const Presence& p) { return p.phase == "ingame" || p.phase == "pregame"; }

bool same_presence(const std::optional<Presence>& a, const std::optional<Presence>& b) {
  if (!a || !b) return !a && !b;
  return a->product == b->product && a->phase == b->phase && a->map == b->map &&
         a->queue_id == b->queue_id;
}

Json presence_report(const std::optional<Presence>& p) {
  if (!p) return Json{{"state", "offline"}};
  return Json{{"game", p->product},
              {"state", p->phase},
              {"mapId", p->map ? Json(*p->map) : Json(nullptr)},
              {"queue", p->queue_id ? Json(*p->queue_id) : Json(nullptr)}};
}

std::string presence_status_line(const std::optional<Presence>& p) {
  if (!p) return "Game closed.";
  if (p->phase == "queue") return "In queue.";
  if (in_match_phase(*p))
    return p->map ? fmt::format("In a match on {}.", last_segment(*p->map)) : "In a match.";
  return fmt::format("{} is open.", p->product == "league" ? "League of Legends" : "VALORANT");
}

void update_game_fields(UiState& ui, const std::optional<Presence>& p) {
  const std::int64_t now_s = now_unix_secs();
  ui.update([&](UiInner& in) {
    if (!p) {
      in.game = GameFacts{};
      return;
    }
    // Read before in.game is replaced below, since the old phase decides whether the match start
    // is carried over.
    const bool was_match =
        in.game.game_state && (*in.game.game_state == "ingame" || *in.game.game_state == "pregame");
    GameFacts g;
    g.game = p->product;
    g.game_state = p->phase;
    if (p->map) g.game_map = last_segment(*p->map);
    g.game_queue = p->queue_id;
    // Going from pregame to ingame keeps the first time, while entering from another phase takes
    // the current one. Outside a match the field keeps its default.
    if (in_match_phase(*p)) g.game_since = was_match ? in.game.game_since : now_s;
    in.game = std::move(g);
  });
}

}  // namespace brenx
